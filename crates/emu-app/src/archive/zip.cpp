// Our ZIP reader (stored and deflate, CRC-32 checked, ZIP64 records) and the in-process unpack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "emu_os/file.hpp"
#include "game_db/unicode.hpp"
#include "game_path/game_path.hpp"
#include "leftovers/leftovers.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::archive {

namespace {

// Wraps a detail in the text every malformed-archive error in this file shares.
IoError invalid(std::string_view detail) { return other(fmt::format("invalid Zip archive: {}", detail)); }
// Reports an errno by its strerror text; `fill` below uses IoError::last instead.
IoError io(int e) { return other(fmt::format("i/o error: {}", std::strerror(e))); }

// Little-endian readers; each byte is promoted before shifting, so 50 4B 05 06 reads as
// 0x06054b50.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to uint32_t before the 24-bit shift, so a set high bit never shifts into
// the sign of an int.
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// One central directory record; the sizes and offset are 64-bit so ZIP64 values replace the 32-bit
// ones in place.
struct Entry {
    std::string name;
    uint8_t made_by = 0;  // the system that made the attributes (0 MS-DOS, 3 Unix)
    // The external attributes; with a Unix `made_by` the upper 16 bits hold the file mode read by
    // is_link.
    uint32_t attributes = 0;
    // Bit 0 marks an encrypted entry, which unpack_zip refuses.
    uint16_t flags = 0;
    // 0 is stored and 8 is deflate; unpack_zip refuses every other value.
    uint16_t method = 0;
    // The directory's CRC-32, compared by EntryReader::end and handed to place_free.
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    // Where the local header starts; locate turns it into the data's offset.
    uint64_t header_offset = 0;
};

// Owns the archive's descriptor and closes it once, which is why copying is deleted; `directory`
// lists the entries and `locate` finds each one's data.
class Zip {
public:
    explicit Zip(int fd) : fd_(fd) {}
    ~Zip() {
        if (fd_ >= 0) ::close(fd_);
    }
    Zip(const Zip&) = delete;
    int fd() const { return fd_; }

    // Exactly `n` bytes at `at`; a short read is an invalid archive.
    emu_core::Result<std::vector<uint8_t>, IoError> read_at(uint64_t at, size_t n, std::string_view what) const {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            // pread takes its own offset and leaves the file position alone, so reads at scattered
            // places need no seeking.
            ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(at + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return err(io(errno));
            }
            // A zero-byte read is the end of the file, so whatever `what` names is cut short.
            if (r == 0) return err(invalid(fmt::format("{} lies beyond the end of the file", what)));
            got += static_cast<size_t>(r);
        }
        return out;
    }

    // Finds the end record by scanning back from the file's end, takes ZIP64 values when a locator
    // precedes it, then parses every central header in order.
    emu_core::Result<std::vector<Entry>, IoError> directory() {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return err(io(errno));
        const uint64_t file_size = static_cast<uint64_t>(st.st_size);
        // 22 bytes is the end record with an empty comment, the smallest there can be.
        if (file_size < 22) return err(invalid("no end of central directory record"));
        // The record plus the longest comment: a 100-byte file is read whole, while a 1 MB file
        // has only its last 65557 bytes read.
        size_t tail_len = static_cast<size_t>(std::min<uint64_t>(file_size, 22 + 65535));
        auto tail = read_at(file_size - tail_len, tail_len, "the end record");
        if (!tail) return err(std::move(tail).error());
        const std::vector<uint8_t>& t = *tail;
        std::optional<size_t> eocd;
        // Starts where a full 22-byte record still fits and walks backwards, so the signature
        // nearest the end wins; a 22-byte tail tests only i = 0.
        for (size_t i = t.size() - 22 + 1; i-- > 0;) {
            if (le32(&t[i]) == 0x06054b50) {
                eocd = i;
                break;
            }
        }
        if (!eocd) return err(invalid("no end of central directory record"));
        const uint8_t* e = &t[*eocd];
        // The record's absolute offset in the file, needed to find the locator just before it.
        const uint64_t eocd_at = file_size - tail_len + *eocd;
        uint32_t disk = le16(e + 4), cd_disk = le16(e + 6);
        uint64_t count_here = le16(e + 8), count = le16(e + 10);
        uint64_t cd_size = le32(e + 12), cd_offset = le32(e + 16);
        // A field at its largest value means the real value lives in the ZIP64 records.
        bool wide = disk == 0xFFFF || cd_disk == 0xFFFF || count == 0xFFFF || count_here == 0xFFFF ||
                    cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
        // The ZIP64 locator is the 20 bytes right before the end record, so it is looked for only
        // when there is room for it.
        if (eocd_at >= 20) {
            auto loc = read_at(eocd_at - 20, 20, "the ZIP64 locator");
            if (!loc) return err(std::move(loc).error());
            if (le32(loc->data()) == 0x07064b50) {
                // The locator's total disk count is at offset 16 and its end-record offset at
                // offset 8; the record read there has a 56-byte fixed part.
                if (le32(loc->data() + 16) > 1) return err(invalid("multi-disk archives are not supported"));
                uint64_t at = le64(loc->data() + 8);
                auto rec = read_at(at, 56, "the ZIP64 end record");
                if (!rec) return err(std::move(rec).error());
                const uint8_t* r = rec->data();
                if (le32(r) != 0x06064b50) return err(invalid("damaged ZIP64 end of central directory record"));
                disk = le32(r + 16);
                cd_disk = le32(r + 20);
                count_here = le64(r + 24);
                count = le64(r + 32);
                cd_size = le64(r + 40);
                cd_offset = le64(r + 48);
            } else if (wide && (disk == 0xFFFF || cd_disk == 0xFFFF)) {
                return err(invalid("damaged ZIP64 records"));
            }
        }
        // Only single-disk archives pass, with this disk's count equal to the total.
        if (disk != 0 || cd_disk != 0 || count_here != count) return err(invalid("multi-disk archives are not supported"));
        // Written as a subtraction so cd_offset + cd_size cannot overflow.
        if (cd_offset > file_size || cd_size > file_size - cd_offset)
            return err(invalid("the central directory lies beyond the end of the file"));
        // The whole directory is read in one piece; the check above keeps it no larger than the
        // file.
        auto cd = read_at(cd_offset, static_cast<size_t>(cd_size), "the central directory");
        if (!cd) return err(std::move(cd).error());
        std::vector<Entry> entries;
        // Each header is at least 46 bytes, so a huge count in a small directory reserves little:
        // count 2^40 with cd_size 460 reserves 11.
        entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd_size / 46 + 1)));
        size_t pos = 0;
        const std::vector<uint8_t>& d = *cd;
        for (uint64_t i = 0; i < count; ++i) {
            // Each header needs its 46 fixed bytes and its signature within what was read.
            if (pos + 46 > d.size() || le32(&d[pos]) != 0x02014b50)
                return err(invalid("bad central directory header"));
            const uint8_t* h = &d[pos];
            Entry en;
            // The high byte of "version made by", naming the system that wrote the attributes.
            en.made_by = h[5];
            en.flags = le16(h + 8);
            en.method = le16(h + 10);
            en.crc = le32(h + 16);
            en.compressed = le32(h + 20);
            en.size = le32(h + 24);
            size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
            en.attributes = le32(h + 38);
            en.header_offset = le32(h + 42);
            // The name, extra field and comment must all fit before any of them is read.
            if (pos + 46 + name_len + extra_len + comment_len > d.size())
                return err(invalid("bad central directory header"));
            en.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
            // ZIP64 sizes and offset.
            const uint8_t* x = h + 46 + name_len;
            size_t xp = 0;
            while (xp + 4 <= extra_len) {
                uint16_t id = le16(x + xp), len = le16(x + xp + 2);
                // A block running past the extra field ends the walk without an error.
                if (xp + 4 + len > extra_len) break;
                if (id == 0x0001) {
                    const uint8_t* f = x + xp + 4;
                    size_t fp = 0;
                    // Takes the block's next 8 bytes, or fails when the block is too short for
                    // them.
                    auto wide_field = [&](uint64_t& v) -> bool {
                        if (fp + 8 > len) return false;
                        v = le64(f + fp);
                        fp += 8;
                        return true;
                    };
                    // The || chain reads the fields in the order the block stores them, consuming
                    // only those that are saturated.
                    if ((en.size == 0xFFFFFFFF && !wide_field(en.size)) ||
                        (en.compressed == 0xFFFFFFFF && !wide_field(en.compressed)) ||
                        (en.header_offset == 0xFFFFFFFF && !wide_field(en.header_offset)))
                        return err(invalid("damaged ZIP64 extra field"));
                }
                xp += 4 + len;
            }
            entries.push_back(std::move(en));
            // Steps over the whole variable-length header; bytes after the last counted header are
            // never looked at.
            pos += 46 + name_len + extra_len + comment_len;
        }
        return entries;
    }

    // The offset of an entry's data, from its local header.
    emu_core::Result<uint64_t, IoError> locate(const Entry& e) const {
        auto h = read_at(e.header_offset, 30, "a local file header");
        if (!h) return err(std::move(h).error());
        if (le32(h->data()) != 0x04034b50) return err(invalid("bad local file header"));
        // The local name and extra lengths (offsets 26 and 28) can differ from the central ones,
        // so they come from here: header 1000, name 10, extra 4 puts data at 1044.
        uint64_t at = e.header_offset + 30 + le16(h->data() + 26) + le16(h->data() + 28);
        return at;
    }

private:
    int fd_;
};

// Decompresses one entry, checking its declared size and its CRC-32; raises the done counter.
class EntryReader {
public:
    // Holds references to the archive and the entry, so both must outlive the reader; negative
    // window bits select raw deflate with no zlib header.
    EntryReader(const Zip& zip, const Entry& e, uint64_t data_at, Progress& progress)
        : zip_(zip), e_(e), at_(data_at), left_(e.compressed), progress_(progress) {
        if (e.method == 8) {
            std::memset(&z_, 0, sizeof z_);
            inflateInit2(&z_, -MAX_WBITS);
            inflating_ = true;
        }
        // The empty CRC-32 that each block of output extends.
        crc_ = crc32(0L, Z_NULL, 0);
    }
    ~EntryReader() {
        if (inflating_) inflateEnd(&z_);
    }
    EntryReader(const EntryReader&) = delete;

    // Up to `n` bytes into `out`; 0 at the end (after the checks).
    emu_core::Result<size_t, IoError> read(uint8_t* out, size_t n) {
        // Once `end` has run, later calls return 0 without checking again.
        if (finished_) return size_t(0);
        size_t got = 0;
        // Stored data is copied straight out, never more than the compressed bytes left; with none
        // left, the checks run.
        if (!inflating_) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
            if (want > 0) {
                auto r = fill(out, want);
                if (!r) return err(std::move(r).error());
                got = want;
                left_ -= want;
            }
            if (got == 0) return end();
        } else {
            while (got == 0) {
                // Input is refilled from the file, up to 16 KiB at a time, only when inflate has
                // used up what it had.
                if (z_.avail_in == 0 && left_ > 0) {
                    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof in_, left_));
                    auto r = fill(in_, want);
                    if (!r) return err(std::move(r).error());
                    left_ -= want;
                    z_.next_in = in_;
                    z_.avail_in = static_cast<uInt>(want);
                }
                z_.next_out = out;
                z_.avail_out = static_cast<uInt>(n);
                int rc = inflate(&z_, Z_NO_FLUSH);
                got = n - z_.avail_out;
                if (rc == Z_STREAM_END) {
                    stream_end_ = true;
                    break;
                }
                // A buffer error is accepted when it still produced output; anything else but Z_OK
                // is a corrupt stream.
                if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0))
                    return err(invalid("corrupt deflate stream"));
                // No output, no input and no compressed bytes left means the stream ended early.
                if (got == 0 && z_.avail_in == 0 && left_ == 0) return err(invalid("corrupt deflate stream"));
            }
            // Bytes that come with the stream end are returned first; the next call, which gets
            // none, runs the checks.
            if (got == 0 && stream_end_) return end();
        }
        count_ += got;
        // Counted before the CRC, so a stream inflating past its declared size stops at the first
        // excess block.
        if (count_ > e_.size) return err(other("File is larger than its declared uncompressed size"));
        crc_ = crc32(crc_, out, static_cast<uInt>(got));
        // Raises the shared done counter by each block's decompressed bytes.
        progress_.done.fetch_add(got, std::memory_order_relaxed);
        return got;
    }

private:
    // Reads exactly `n` bytes at `at_` and moves `at_` past them; the end of the file counts as a
    // damaged archive.
    emu_core::Result<void, IoError> fill(uint8_t* into, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(zip_.fd(), into + got, n - got, static_cast<off_t>(at_));
            if (r < 0) {
                if (errno == EINTR) continue;
                return err(IoError::last());
            }
            if (r == 0) return err(invalid("file data lies beyond the end of the file"));
            got += static_cast<size_t>(r);
            at_ += static_cast<uint64_t>(r);
        }
        return emu_core::ok;
    }
    // An entry that is short of its declared size, or whose CRC differs, fails here.
    emu_core::Result<size_t, IoError> end() {
        finished_ = true;
        if (static_cast<uint32_t>(crc_) != e_.crc || count_ != e_.size) return err(other("Invalid checksum"));
        return size_t(0);
    }

    const Zip& zip_;
    const Entry& e_;
    // The file offset of the next compressed byte.
    uint64_t at_;
    // Compressed bytes still unread.
    uint64_t left_;
    Progress& progress_;
    z_stream z_{};
    bool inflating_ = false;
    bool stream_end_ = false;
    bool finished_ = false;
    uLong crc_ = 0;
    // Decompressed bytes so far, held against the declared size.
    uint64_t count_ = 0;
    uint8_t in_[16384];
};

// MS-DOS attributes carry no Unix mode; otherwise the mode's type bits are tested for 0xA000, the
// Unix symbolic-link type.
bool is_link(const Entry& e) {
    if (e.made_by == 0) return false;  // MS-DOS attributes
    uint32_t mode = e.attributes >> 16;
    return mode != 0 && (mode & 0xA000) == 0xA000;
}

// The skip rules: the path inside the archive a wanted entry is taken under, from its name made
// plain; none for a folder, a link, a name that leaves the archive's root, or an entry not wanted.
std::optional<std::string> take(const Entry& e, Name name) {
    // A trailing slash or backslash marks a folder.
    if (e.name.empty() || e.name.back() == '/' || e.name.back() == '\\') return std::nullopt;
    if (is_link(e)) return std::nullopt;
    // A NUL inside the name, or a leading backslash, is refused.
    if (e.name.find('\0') != std::string::npos || e.name.front() == '\\') return std::nullopt;
    // The Name fields come from `plain`; an empty path or one that is rooted or climbs out is not
    // taken.
    if (name.rooted || name.climbs || name.parts == 0 || !wanted(name.path)) return std::nullopt;
    return std::move(name.path);
}

}  // namespace

// Extracts in directory order only after every header is tallied, every local header located and
// every chosen entry held to its cap.
emu_core::Result<Paths, IoError> unpack_zip(const fs::path& archive, const fs::path& games, const fs::path& patches,
                                            Progress& progress, const Take& how) {
    // Anything but a regular file is refused before it can block (a named pipe with no writer).
    auto opened = emu_os::file::File::open_regular(archive);
    if (!opened) return err(std::move(opened).error());
    // `release` hands the descriptor to Zip, which closes it from then on.
    Zip zip(opened->release());
    auto dir = zip.directory();
    if (!dir) return err(std::move(dir).error());
    const std::vector<Entry>& entries = *dir;
    // Every archive's headers are held to the same limits before anything is written; each name is
    // made plain once.
    Tally tally;
    std::vector<size_t> wanted_at;
    std::vector<std::string> wanted_paths;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const bool folder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        Name name = plain(e.name);
        // Every entry is tallied, wanted or not, so the limits cover the whole archive.
        if (auto counted = tally.add(e.name.size(), name.depth(folder), e.size); !counted)
            return err(std::move(counted).error());
        if (auto p = take(e, std::move(name))) {
            wanted_at.push_back(i);
            wanted_paths.push_back(std::move(*p));
        }
    }

    // The entries taken, each checked against its cap before anything is written.
    for (const Entry& e : entries)
        if (auto at = zip.locate(e); !at) return err(std::move(at).error());
    // Views into `wanted_paths`, which must not change while these are in use.
    const std::vector<std::string_view> paths(wanted_paths.begin(), wanted_paths.end());
    constexpr size_t kNotTaken = SIZE_MAX;
    std::vector<size_t> taken(entries.size(), kNotTaken);  // the taken entry's place in `wanted_paths`
    uint64_t sum = 0;
    // `chosen` gives indices into `paths`, so `wanted_at[k]` maps each back to its entry.
    for (size_t k : chosen(paths, how.first_only)) {
        const Entry& e = entries[wanted_at[k]];
        if (auto r = within_cap(wanted_paths[k], e.size); !r) return err(std::move(r).error());
        taken[wanted_at[k]] = k;
        // The declared sizes of the taken entries make the progress total.
        sum += e.size;
    }
    progress.done.store(0, std::memory_order_relaxed);
    progress.total.store(sum, std::memory_order_relaxed);

    Paths out;
    uint64_t running = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        auto at = zip.locate(e);
        if (!at) return err(std::move(at).error());
        // Encryption and the method are checked for every entry, so an unsupported one after taken
        // entries fails with those already written.
        if (e.flags & 1) return err(other("unsupported Zip archive: Password required to decrypt file"));
        if (e.method != 0 && e.method != 8) return err(other(fmt::format("compression method not supported: {}", e.method)));
        if (taken[i] == kNotTaken) continue;
        const std::string& path = wanted_paths[taken[i]];
        const std::string name(file_of(path));
        EntryReader reader(zip, e, *at, progress);
        fs::path result;
        bool written = false;
        // A patch is gathered in memory and tested against kCap after each 64 KiB block, so at
        // most kCap plus one block is held.
        if (game_path::is_patch(name)) {
            std::vector<uint8_t> bytes;
            std::vector<uint8_t> buf(65536);
            for (;;) {
                auto n = reader.read(buf.data(), buf.size());
                if (!n) return err(std::move(n).error());
                if (*n == 0) break;
                bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
                if (bytes.size() > kCap) return err(too_big(unicode::lossy(name)));
            }
            auto kept = keep_patch(bytes, patches, name, &written);
            if (!kept) return err(std::move(kept).error());
            result = *kept;
        } else {
            const uint64_t cap = cap_of(name);
            // place_free is given the directory's CRC; the callback writes a candidate into a
            // ".partial" file beside it and finishes it there.
            auto placed = place_free(games, name, e.crc, [&](const fs::path& cand) -> emu_core::Result<void, IoError> {
                auto created = leftovers::Unfinished::create(fs::path(cand.native() + ".partial"));
                if (!created) return err(std::move(created).error());
                leftovers::Unfinished partial = std::move(created).value();
                std::vector<uint8_t> buf(8192);
                uint64_t copied = 0;
                // Reads at most cap + 1 bytes, so one byte past the cap shows: with cap 100 and
                // 100 copied, `want` is 1, and a byte that arrives makes 101.
                while (copied <= cap) {
                    // Nothing copied now could be placed.
                    if (leftovers::placing_stopped()) return err(IoError::from_errno(ECANCELED));
                    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap + 1 - copied));
                    auto n = reader.read(buf.data(), want);
                    if (!n) return err(std::move(n).error());
                    if (*n == 0) break;
                    size_t off = 0;
                    while (off < *n) {
                        // Loops over short writes, retrying on EINTR.
                        ssize_t w = ::write(partial.fd(), buf.data() + off, *n - off);
                        if (w < 0) {
                            if (errno == EINTR) continue;
                            return err(IoError::last());
                        }
                        off += static_cast<size_t>(w);
                    }
                    copied += *n;
                }
                if (copied > cap) return err(too_big(unicode::lossy(name)));
                int rc;
                // The data is flushed to disk, retrying on EINTR, before `finish` puts the file in
                // place.
                do rc = ::fsync(partial.fd());
                while (rc != 0 && errno == EINTR);
                if (rc != 0) return err(IoError::last());
                return leftovers::Unfinished::finish(std::move(partial), cand);
            }, &written);
            if (!placed) return err(std::move(placed).error());
            result = *placed;
        }
        // Only files newly written are reported through `how.wrote`.
        if (written && how.wrote) how.wrote->push_back(result);
        running += e.size;
        // Sets done to the declared sizes so far, replacing the reader's per-block additions with
        // the exact running total.
        progress.done.store(running, std::memory_order_relaxed);
        out.push_back(std::move(result));
    }
    return out;
}

}  // namespace kivrel::archive
