#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_os::file {

// The most a whole-file read of one kind of file takes, and what that kind is called when a larger
// file is refused: "it is too big to be {what}".
struct Cap {
    uint64_t bytes;
    std::string_view what;  // "a settings file", "a state" ...
};

// An open file descriptor, closed on destruction.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    // Opens an existing file for reading.
    static emu_core::Result<File, IoError> open_read(const std::filesystem::path& path);
    // Opens a file a user named for reading, refusing anything that is not a regular file before it
    // can block: opened without waiting (a named pipe with no writer, a device), then checked by its
    // type. A folder is EISDIR; a pipe, socket or device is EINVAL with "it is a named pipe, not a
    // file" and the like, also when open() itself refuses it (a socket, a device without a driver).
    // The descriptor is blocking again once the file is known to be regular.
    static emu_core::Result<File, IoError> open_regular(const std::filesystem::path& path);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // The file's size in bytes.
    emu_core::Result<uint64_t, IoError> size() const;
    // Exactly `n` bytes at `offset`, the descriptor's place untouched; false when fewer could be read.
    bool read_at(uint64_t offset, uint8_t* out, size_t n) const;
    // Reads from the current place to the end. More than `most` bytes, by the file's size before
    // reading or as read, is EFBIG; no memory is set aside beyond `most`.
    emu_core::Result<std::vector<uint8_t>, IoError> read_to_end(uint64_t most) const;
    // At most `most` bytes from the current place: fewer only when the file ends first.
    emu_core::Result<std::vector<uint8_t>, IoError> read_up_to(uint64_t most) const;
    // Writes every byte (repeating partial and interrupted writes).
    emu_core::Result<void, IoError> write_all(std::span<const uint8_t> bytes);
    // A full flush of the file's data to the disk, repeated when interrupted.
    emu_core::Result<void, IoError> sync();
    // Closes now; reports the error of close().
    emu_core::Result<void, IoError> close();
    int release() { int f = fd_; fd_ = -1; return f; }

private:
    int fd_ = -1;
};

// The whole of a file, opened with File::open_regular; a file larger than the cap is EFBIG with
// "it is too big to be {cap.what}", told before anything is read.
emu_core::Result<std::vector<uint8_t>, IoError> read_regular(const std::filesystem::path& path, Cap cap);

// Whether a file of `size` bytes stays within the cap its reader takes: EFBIG "it would be larger than
// 32 MiB" otherwise. A writer checks the whole text first, so that it never leaves a file its own reader
// refuses.
emu_core::Result<void, IoError> fits(Cap cap, uint64_t size);

// The process-wide count of atomic writes, which makes temporary names distinct.
extern std::atomic<uint32_t> WRITES;

// A new temporary name beside the target, "<target>.<pid>-<n>.tmp": the name the start-up
// clean-up removes once its process has ended.
std::filesystem::path temporary_name(const std::filesystem::path& target);

// Replaces the file whole: a temporary sibling "<path>.<pid>-<n>.tmp" is written, flushed to the
// disk and renamed over the path, and the folder is flushed so the rename lasts. On failure the temporary file is removed and the path keeps its
// old content (or stays absent).
emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// The same with the temporary file made by create() with the mode (exact, unaffected by the umask).
emu_core::Result<void, IoError> write_atomic_with(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                  std::optional<uint32_t> mode);
// The same with a step that writes the content into the temporary file (for content made while
// it is written, such as a copy of another file); its error ends the write like any other.
emu_core::Result<void, IoError> write_atomic_with(const std::filesystem::path& path, std::optional<uint32_t> mode,
                                                  const std::function<emu_core::Result<void, IoError>(File&)>& step);

// Removes the temporary files of atomic writes that a killed process left in the folder (names
// "<file>.<pid>-<n>.tmp" whose process no longer runs); the number removed.
size_t remove_stale_temporaries(const std::filesystem::path& folder);

// Removes the file when present and creates it new for writing, with mode 0666 less the umask,
// or exactly the mode given.
emu_core::Result<File, IoError> create(const std::filesystem::path& path, std::optional<uint32_t> mode);

}  // namespace emu_os::file
