#pragma once
// The checks an archive carries that libarchive leaves unread: the CRC-32 of each RAR 4 file and
// of each stored RAR 5 file, the sum of each file of a cpio "crc" archive, and the sums of a gzip
// stream around an archive.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivrel::archive::checks {

// An archive's bytes, read forward from its start: the file itself, or the stream it unpacks to.
class Source {
public:
    virtual ~Source() = default;
    // Up to `n` bytes at `at`, which is never before the end of the last read; fewer at the end or
    // on an error.
    virtual size_t read_at(uint64_t at, uint8_t* out, size_t n) = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    size_t read_at(uint64_t at, uint8_t* out, size_t n) override;

private:
    int fd_;
};

// How a header's sum is made from its file's data.
enum class Sum {
    Crc32,  // RAR
    Bytes,  // cpio "crc": the bytes added up, modulo 2^32
};

// What can be checked of a file's data.
enum class Check {
    Sum,     // its header's sum
    Reader,  // no sum here, but the reader checks the data itself
    None,    // nothing: split across volumes, encrypted, or without a sum that is read
};

// A file header, in the order of the archive.
struct Header {
    std::string name;  // as stored, with '/' between folders; empty when RAR stores it in its Unicode form
    uint64_t size = 0;
    uint32_t sum = 0;
    Check check = Check::None;
};
struct Headers {
    Sum sum = Sum::Crc32;
    std::vector<Header> files;
};

// The file headers of the RAR 4 or 5 archive, or of the cpio "crc" archive, that the source
// holds, as far as they can be read (none when the archive is not of the kind, or its headers are
// encrypted). A file whose header is not there, or does not match it, cannot be checked.
Headers rar_files(Source& source);
Headers rar5_files(Source& source);
Headers cpio_files(Source& source);

// Checks a gzip stream's members as its bytes go by (their CRC-32 and length): fed the file from
// its start, in order, it tells why the stream is damaged, once it has seen its end.
class GzipSums {
public:
    GzipSums();
    ~GzipSums();
    GzipSums(const GzipSums&) = delete;
    GzipSums& operator=(const GzipSums&) = delete;

    void feed(const uint8_t* data, size_t size);
    // Whether anything after what it was fed still matters: false once a member has ended with
    // something other than another member after it, or the stream was found damaged.
    bool wants_more() const { return state_ == State::Member || state_ == State::Between; }
    // At the end of the file: why the stream is damaged, or none.
    std::optional<std::string> end() const;

private:
    enum class State { Member, Between, Done, Damaged };
    void inflate_given();

    z_stream z_{};
    State state_ = State::Member;
    uint8_t magic_[2] = {};
    size_t magic_size_ = 0;  // the bytes after a member, until they tell whether another follows
    std::string damage_;
    std::vector<uint8_t> out_;
};

}  // namespace kivrel::archive::checks
