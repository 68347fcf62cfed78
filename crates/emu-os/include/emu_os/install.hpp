#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace emu_os::install {

// A temporary folder inside an install folder, removed with its contents on destruction.
class Temp {
public:
    explicit Temp(std::filesystem::path path) : path_(std::move(path)) {}
    Temp(Temp&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    Temp& operator=(Temp&&) = delete;
    Temp(const Temp&) = delete;
    ~Temp();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An install folder held under the lock of its "install.lock" file while this lives.
class Install {
public:
    // Creates the folder (and parents) and waits for its lock.
    static emu_core::Result<Install, IoError> begin(const std::filesystem::path& folder);
    // Removes the leftovers of earlier installs (".install-*") and makes ".install-<pid>".
    emu_core::Result<Temp, IoError> temp() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    Install(std::filesystem::path folder, file::File lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}
    std::filesystem::path folder_;
    file::File lock_;
};

// What a downloaded file failed to match.
struct Mismatch {
    enum class Kind : uint8_t { Size, Digest };
    Kind kind = Kind::Digest;
    uint64_t found_size = 0;
    uint64_t expected_size = 0;
    std::string found_digest;

    // "it is {} bytes, not {}" or "its SHA-256 is {}".
    std::string message() const;
    bool operator==(const Mismatch&) const = default;
};

// The failure of verify: a mismatch or an operating system error.
struct VerifyError {
    std::optional<Mismatch> mismatch;
    IoError os;
    std::string message() const { return mismatch ? mismatch->message() : os.message(); }
};

struct Pinned {
    std::optional<uint64_t> size;
    std::string sha256;  // 64 lower-case hexadecimal digits

    // Checks the file's size, then its digest; a file that does not match is deleted.
    emu_core::Result<void, VerifyError> verify(const std::filesystem::path& path) const;
};

// The file's SHA-256 as 64 lower-case hexadecimal digits.
emu_core::Result<std::string, IoError> sha256(const std::filesystem::path& path);

// Removes `to` with everything under it, then renames `from` to `to`.
emu_core::Result<void, IoError> place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace emu_os::install
