#pragma once
// The checks an archive carries that libarchive leaves unread: the CRC-32 of each RAR 4 file, the
// CRC-32 or BLAKE2sp hash of each stored RAR 5 file, the sum of each file of a cpio "crc" archive,
// and the sums of a gzip stream around an archive.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivrel::archive::checks {

// An archive's bytes, read forward from its start: the file itself, or the stream it unpacks to.
// Nothing behind what was read can be asked for, so a stream is read once, as it comes.
class Source {
public:
    virtual ~Source() = default;
    // The next `n` bytes; fewer at the end or on an error.
    size_t read(uint8_t* out, size_t n) {
        const size_t got = take(out, n);
        at_ += got;
        return got;
    }
    // Passes on to `to`, counted from the start; false when `to` lies behind what was read.
    bool skip_to(uint64_t to) {
        if (to < at_) return false;
        pass(to - at_);
        at_ = to;
        return true;
    }
    // Where the next read begins.
    uint64_t at() const { return at_; }

private:
    virtual size_t take(uint8_t* out, size_t n) = 0;
    // Passes over the next `n` bytes, or as many as are left.
    virtual void pass(uint64_t n) = 0;

    uint64_t at_ = 0;
};

// The file's bytes from `from` on.
class FileSource : public Source {
public:
    explicit FileSource(int fd, uint64_t from = 0) : fd_(fd), from_(from) {}

private:
    size_t take(uint8_t* out, size_t n) override;
    void pass(uint64_t) override {}

    int fd_;
    uint64_t from_;
};

// How a header's sum is made from its file's data.
enum class Sum {
    Crc32,  // RAR
    Bytes,  // cpio "crc": the bytes added up, modulo 2^32
};

// What can be checked of a file's data.
enum class Check {
    Sum,        // its header's sum
    Hash,       // its header's BLAKE2sp hash (RAR 5's other kind of sum)
    Reader,     // no sum here, but the reader checks the data itself
    Encrypted,  // its data is encrypted: nothing of it can be read without a password
    None,       // nothing: split across volumes, or without a sum that is read
};

// A file header, in the order of the archive.
struct Header {
    std::string name;  // as stored, with '/' between folders; empty when RAR stores it in its Unicode form
    uint64_t size = 0;
    uint32_t sum = 0;
    Check check = Check::None;
    std::array<uint8_t, 32> hash{};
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

// BLAKE2sp: eight BLAKE2s leaves taking the data's 64-byte blocks in turn, and a root hashing their
// hashes; what RAR 5 may keep of a file in place of its CRC-32.
class Blake2sp {
public:
    Blake2sp();
    void update(const uint8_t* data, size_t size);
    std::array<uint8_t, 32> digest();

    // BLAKE2s with the tree parameters of one node.
    class Node {
    public:
        Node(uint32_t node_offset, uint8_t node_depth, bool last_node);
        void update(const uint8_t* data, size_t size);
        std::array<uint8_t, 32> digest();

    private:
        void compress(bool last);
        uint32_t h_[8];
        uint8_t block_[64] = {};
        size_t size_ = 0;     // bytes in `block_`
        uint64_t count_ = 0;  // bytes compressed before it
        bool last_node_;
    };

private:
    std::vector<Node> leaves_;
    uint64_t count_ = 0;
};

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
