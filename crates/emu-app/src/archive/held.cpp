// Archives other than ZIP (7z, RAR, tar, cpio…) read in-process with libarchive. A first reading of
// the headers holds the archive to its limits and chooses the entries taken, each held to its cap;
// a second reading writes only those entries' data, checked by the archive's own checks, into a
// locked work folder and stops after the last of them; then they are placed.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/checks.hpp"
#include "emu_os/file.hpp"
#include "game_db/unicode.hpp"
#include "game_path/game_path.hpp"
#include "leftovers/leftovers.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::archive {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// libarchive names entries in the thread's locale: UTF-8 here, whatever the user's, so that no
// name is refused or changed for want of a character.
class Utf8Names {
public:
    Utf8Names() : mine_(::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0))) {
        if (mine_) before_ = ::uselocale(mine_);
    }
    ~Utf8Names() {
        if (!mine_) return;
        ::uselocale(before_);
        ::freelocale(mine_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t mine_;
    locale_t before_ = LC_GLOBAL_LOCALE;
};

struct Free {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, Free>;

std::string shown(std::string_view text) { return unicode::lossy(std::string(text)); }

// What a reader said went wrong.
std::string said(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? shown(text) : "the archive is damaged or ends early";
}

IoError damaged(std::string why, std::string_view entry = {}) {
    if (entry.empty()) return other(std::move(why));
    return other(fmt::format("{}: {}", shown(entry), why));
}

// An entry whose data is encrypted, told in the words of the ZIP reader.
IoError encrypted(std::string_view entry) { return damaged("Password required to decrypt file", entry); }

constexpr size_t kBlock = 64 * 1024;

// The filters and formats read within this process: none starts another program, and none reads
// files the archive names (mtree).
void support_filters(struct archive* a) {
    for (auto filter : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                        archive_read_support_filter_xz, archive_read_support_filter_lzma,
                        archive_read_support_filter_lzip, archive_read_support_filter_zstd,
                        archive_read_support_filter_lz4, archive_read_support_filter_compress})
        filter(a);
}

void support_formats(struct archive* a) {
    for (auto format : {archive_read_support_format_7zip, archive_read_support_format_rar,
                        archive_read_support_format_rar5, archive_read_support_format_tar,
                        archive_read_support_format_cpio, archive_read_support_format_zip,
                        archive_read_support_format_iso9660, archive_read_support_format_cab,
                        archive_read_support_format_lha, archive_read_support_format_xar,
                        archive_read_support_format_ar, archive_read_support_format_warc,
                        archive_read_support_format_empty})
        format(a);
}

// An archive opened for reading from its start. A packed file (gzip, xz, LZ4…) is read by two
// readers: one of the filters alone, which unpacks it into one stream, and one of the formats,
// reading that stream; so the stream can be read to its end after the archive's last header,
// where the filters check their sums (the archive's own end may come long before). A gzip
// stream's sums, which libarchive does not check, are checked as its bytes go by.
class Opened {
public:
    // With `sums`, `finish` checks the stream's sums.
    static emu_core::Result<std::unique_ptr<Opened>, IoError> open(int fd, bool sums) {
        std::unique_ptr<Opened> o(new Opened(fd, sums));
        if (auto unpacked = o->open_stream(); !unpacked) return err(std::move(unpacked).error());
        Reader a(archive_read_new());
        if (!a) return err(IoError::from_errno(ENOMEM));
        support_formats(a.get());
        if (o->stream_) {
            if (archive_read_open(a.get(), o.get(), nullptr, read_stream, nullptr) != ARCHIVE_OK)
                return err(damaged(o->why(a.get())));
        } else {
            // Not packed, or not readable as a stream (the filters' reader opens any stream that
            // holds a byte): read as it is, which tells why.
            support_filters(a.get());
            if (::lseek(fd, 0, SEEK_SET) < 0) return err(IoError::last());
            if (archive_read_open_fd(a.get(), fd, kBlock) != ARCHIVE_OK) return err(damaged(said(a.get())));
        }
        o->archive_ = std::move(a);
        return o;
    }
    // The unpacked stream of a packed file alone, from its start; none for a file not packed.
    static emu_core::Result<std::unique_ptr<Opened>, IoError> stream_of(int fd) {
        std::unique_ptr<Opened> o(new Opened(fd, false));
        if (auto unpacked = o->open_stream(); !unpacked) return err(std::move(unpacked).error());
        if (!o->stream_) return std::unique_ptr<Opened>();
        return o;
    }

    struct archive* get() const { return archive_.get(); }
    bool packed() const { return stream_ != nullptr; }
    // Why the archive's reader failed: the stream's own reason when it was the stream that did.
    std::string why(struct archive* a) const { return stream_failed_.empty() ? said(a) : stream_failed_; }
    std::string why() const { return why(archive_.get()); }

    // The next bytes of the unpacked stream; none at its end, or on an error (`why` tells).
    emu_core::Result<std::span<const uint8_t>, IoError> next() {
        for (;;) {
            const void* data = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(stream_.get(), &data, &size, &offset);
            if (r == ARCHIVE_EOF) return std::span<const uint8_t>();
            if (r != ARCHIVE_OK) {
                stream_failed_ = said(stream_.get());
                return err(damaged(stream_failed_));
            }
            if (size > 0) return std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
        }
    }

    // After the archive's last header: the rest of the stream, its sums checked.
    emu_core::Result<void, IoError> finish() {
        if (!stream_ || !sums_) return emu_core::ok;
        for (;;) {
            auto block = next();
            if (!block) return err(std::move(block).error());
            if (block->empty()) break;
        }
        if (!gzip_) return emu_core::ok;
        // The file's bytes after what the stream's reader took.
        checks::FileSource rest(fd_, at_);
        while (gzip_->wants_more()) {
            const size_t n = rest.read(block_.data(), block_.size());
            if (n == 0) break;
            gzip_->feed(block_.data(), n);
            at_ += n;
        }
        if (auto damage = gzip_->end()) return err(other(std::move(*damage)));
        return emu_core::ok;
    }

private:
    Opened(int fd, bool sums) : fd_(fd), sums_(sums), block_(kBlock) {}

    // The filters' reader, kept when the file is packed.
    emu_core::Result<void, IoError> open_stream() {
        Reader stream(archive_read_new());
        if (!stream) return err(IoError::from_errno(ENOMEM));
        support_filters(stream.get());
        archive_read_support_format_raw(stream.get());
        if (archive_read_open(stream.get(), this, nullptr, read_file, nullptr) != ARCHIVE_OK ||
            archive_filter_count(stream.get()) < 2) {
            gzip_.reset();
            return emu_core::ok;
        }
        // The outermost filter is the file's own packing: only gzip's sums are left to check here.
        if (archive_filter_code(stream.get(), archive_filter_count(stream.get()) - 2) != ARCHIVE_FILTER_GZIP) gzip_.reset();
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(stream.get(), &e);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(damaged(said(stream.get())));
        stream_ = std::move(stream);
        return emu_core::ok;
    }

    static la_ssize_t read_file(struct archive* a, void* self, const void** buffer) {
        Opened& o = *static_cast<Opened*>(self);
        ssize_t n;
        do n = ::pread(o.fd_, o.block_.data(), o.block_.size(), static_cast<off_t>(o.at_));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            archive_set_error(a, errno, "%s", std::strerror(errno));
            return -1;
        }
        if (o.at_ == 0 && o.sums_ && n >= 2 && o.block_[0] == 0x1F && o.block_[1] == 0x8B) o.gzip_.emplace();
        if (o.gzip_) o.gzip_->feed(o.block_.data(), static_cast<size_t>(n));
        o.at_ += static_cast<uint64_t>(n);
        *buffer = o.block_.data();
        return n;
    }

    static la_ssize_t read_stream(struct archive* a, void* self, const void** buffer) {
        Opened& o = *static_cast<Opened*>(self);
        auto block = o.next();
        if (!block) {
            archive_set_error(a, EIO, "%s", o.stream_failed_.c_str());
            return -1;
        }
        *buffer = block->data();
        return static_cast<la_ssize_t>(block->size());
    }

    int fd_;
    bool sums_;
    uint64_t at_ = 0;  // the file's bytes the stream's reader has taken
    std::vector<uint8_t> block_;
    std::optional<checks::GzipSums> gzip_;
    std::string stream_failed_;
    Reader stream_;   // the filters' reader, for a packed file
    Reader archive_;  // the formats' reader, over the stream or the file
};

// A packed archive's unpacked stream as a source of its headers, read forward as it comes.
class StreamSource : public checks::Source {
public:
    explicit StreamSource(Opened& stream) : stream_(stream) {}

private:
    size_t take(uint8_t* out, size_t n) override {
        size_t got = 0;
        while (got < n && fill()) {
            const size_t k = std::min(n - got, block_.size());
            std::memcpy(out + got, block_.data(), k);
            block_ = block_.subspan(k);
            got += k;
        }
        return got;
    }
    void pass(uint64_t n) override {
        while (n > 0 && fill()) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, block_.size()));
            block_ = block_.subspan(k);
            n -= k;
        }
    }
    // Whether bytes are left, the next block taken when the last is used up.
    bool fill() {
        while (block_.empty() && !ended_) {
            auto next = stream_.next();
            if (!next || next->empty()) ended_ = true;
            else block_ = *next;
        }
        return !block_.empty();
    }

    Opened& stream_;
    std::span<const uint8_t> block_;  // what is left of the last block
    bool ended_ = false;
};

// Whether the format holds sums of its files' data that libarchive does not check.
bool holds_sums(int format) {
    return format == ARCHIVE_FORMAT_RAR || format == ARCHIVE_FORMAT_RAR_V5 || format == ARCHIVE_FORMAT_CPIO_SVR4_CRC;
}

// An entry's header as it matters here.
struct Header {
    std::string_view name;         // as the archive holds it
    std::string_view hard_link;    // the name it links to, for a hard link
    bool folder = false;
    bool regular = false;          // a file, or a hard link carrying data of its own
    std::optional<uint64_t> size;  // none when the archive does not tell
};

Header header_of(archive_entry* e) {
    Header h;
    if (const char* name = archive_entry_pathname(e)) h.name = name;
    if (const char* link = archive_entry_hardlink(e)) h.hard_link = link;
    if (archive_entry_size_is_set(e)) h.size = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
    const auto type = archive_entry_filetype(e);
    h.folder = type == AE_IFDIR;
    // A hard link's data, where the format gives it one, is that of the file it names. An entry
    // without type bits (an ar member's mode) is a file.
    h.regular = h.hard_link.empty() ? type == AE_IFREG || type == 0 : h.size.value_or(0) > 0;
    return h;
}

// What the headers say an unpack takes.
struct Plan {
    uint64_t listed = 0;  // the sizes of every entry carrying data
    struct Taken {
        std::string inner;  // the plain path
        std::optional<uint64_t> size;
    };
    // In the order they are placed; each is written into the work folder under its number here.
    std::vector<Taken> taken;
    // By the position of the entry in the archive: the numbers of the taken files its data
    // becomes, and its name (checked again when its data is read).
    struct Source {
        std::string name;
        std::vector<size_t> numbers;
    };
    std::map<uint64_t, Source> sources;
    // The file headers of a RAR or cpio "crc" archive, whose sums the reader does not check.
    std::optional<checks::Headers> sums;
};

// Orders plain paths by their components, bytes within a component: '/' comes before any byte.
bool by_components(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    // Long shared starts (the same folders) are passed over a block at a time.
    while (i + 32 <= n && std::memcmp(a.data() + i, b.data() + i, 32) == 0) i += 32;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) return a.size() < b.size();
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(a[i]) < rank(b[i]);
}

// Reads every header, holding the archive to its limits, and each entry taken to its cap. A
// header the reader warns about (a name it cannot convert, say) is taken as it reads it.
emu_core::Result<Plan, IoError> plan(int fd, bool first_only) {
    auto opened = Opened::open(fd, true);
    if (!opened) return err(std::move(opened).error());
    Opened& o = **opened;
    struct archive* a = o.get();
    struct File {
        std::string inner;  // the plain path
        std::string held;   // the name of the entry whose data it is, when that is not `inner`
        std::optional<uint64_t> size;
        uint64_t source;      // the entry whose data it is
        bool bare = false;    // came without data, and not as a hard link
        bool linked = false;  // given a later hard link's data
    };
    std::vector<File> files;
    // Hard links carrying data, each given to the first file of its path that came without data
    // before it (cpio keeps the data of files linked together with the last of their names).
    struct Link {
        std::string target;
        std::optional<uint64_t> size;
        uint64_t source;
        std::string name;
        size_t before;  // the files that came before it
    };
    std::vector<Link> links;
    Tally tally;
    Plan p;
    int sums_format = 0;
    for (uint64_t index = 0;; ++index) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(damaged(o.why()));
        if (holds_sums(archive_format(a))) sums_format = archive_format(a);
        const Header h = header_of(e);
        Name name = plain(h.name);
        if (auto counted = tally.add(h.name.size(), name.depth(h.folder), h.size.value_or(0)); !counted)
            return err(std::move(counted).error());
        if (!h.regular) continue;
        p.listed = sat_add(p.listed, h.size.value_or(0));
        if (!h.hard_link.empty())
            if (Name target = plain(h.hard_link); target.inside())
                links.push_back({std::move(target.path), h.size, index, std::string(h.name), files.size()});
        if (!name.inside() || !wanted(name.path)) continue;
        File f{std::move(name.path), {}, h.size, index};
        if (f.inner != h.name) f.held = h.name;
        f.bare = h.hard_link.empty() && h.size == uint64_t{0};
        files.push_back(std::move(f));
    }
    if (!links.empty()) {
        std::unordered_map<std::string_view, size_t> first_bare;
        for (const Link& l : links) first_bare.emplace(l.target, files.size());
        for (size_t i = 0; i < files.size(); ++i)
            if (auto it = first_bare.find(files[i].inner); files[i].bare && it != first_bare.end() && it->second == files.size())
                it->second = i;
        for (const Link& l : links) {
            const size_t i = first_bare.find(l.target)->second;
            if (i >= l.before || files[i].linked) continue;
            File& f = files[i];
            f.size = l.size;
            f.source = l.source;
            f.held = l.name == f.inner ? std::string() : l.name;
            f.linked = true;
        }
    }
    // The reader has been through the whole archive; the stream it was packed in is read to its
    // end, and the sums the reader leaves out are read from the headers.
    if (auto finished = o.finish(); !finished) return err(std::move(finished).error());
    if (sums_format != 0) {
        auto parse = sums_format == ARCHIVE_FORMAT_RAR      ? checks::rar_files
                     : sums_format == ARCHIVE_FORMAT_RAR_V5 ? checks::rar5_files
                                                            : checks::cpio_files;
        if (!o.packed()) {
            checks::FileSource source(fd);
            p.sums = parse(source);
        } else {
            auto stream = Opened::stream_of(fd);
            if (!stream) return err(std::move(stream).error());
            if (!*stream) return err(other("the archive changed while it was read"));
            StreamSource source(**stream);
            p.sums = parse(source);
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const File& x, const File& y) { return by_components(x.inner, y.inner); });
    std::vector<std::string_view> paths;
    paths.reserve(files.size());
    for (const File& f : files) paths.push_back(f.inner);
    for (size_t k : chosen(paths, first_only)) {
        File& f = files[k];
        if (f.size)
            if (auto fits = within_cap(f.inner, *f.size); !fits) return err(std::move(fits).error());
        Plan::Source& source = p.sources[f.source];
        source.name = f.held.empty() ? f.inner : f.held;
        source.numbers.push_back(p.taken.size());
        p.taken.push_back({std::move(f.inner), f.size});
    }
    return p;
}

// The work folder's files of one entry's data.
class Outputs {
public:
    ~Outputs() {
        for (int fd : fds_) ::close(fd);
    }
    emu_core::Result<void, IoError> open(const fs::path& path) {
        int fd;
        do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return err(IoError::last());
        fds_.push_back(fd);
        return emu_core::ok;
    }
    emu_core::Result<void, IoError> write(const uint8_t* data, size_t size) {
        for (int fd : fds_) {
            for (size_t at = 0; at < size;) {
                ssize_t n = ::write(fd, data + at, size - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return err(n < 0 ? IoError::last() : IoError::from_errno(EIO));
                at += static_cast<size_t>(n);
            }
        }
        return emu_core::ok;
    }

private:
    std::vector<int> fds_;
};

// Writes the taken entries' data into the work folder, each file under its number, and stops
// reading after the last of them; the CRC-32 of each file, by its number.
emu_core::Result<std::vector<uint32_t>, IoError> write_taken(int fd, const Plan& p, const fs::path& root,
                                                             Progress& progress) {
    auto opened = Opened::open(fd, false);
    if (!opened) return err(std::move(opened).error());
    Opened& o = **opened;
    struct archive* a = o.get();
    const uint64_t last = p.sources.rbegin()->first;
    std::vector<uint8_t> buffer(kBlock);
    std::vector<uint32_t> crcs(p.taken.size());
    uint64_t done = 0;
    for (uint64_t index = 0; index <= last; ++index) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return err(other("the archive changed while it was read"));
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(damaged(o.why()));
        const bool read_through = archive_format(a) == ARCHIVE_FORMAT_7ZIP;
        const Header h = header_of(e);
        auto source = p.sources.find(index);
        if (source == p.sources.end()) {
            // Passed over: the next header moves past its data, but for 7z, whose reader then gives
            // a later entry of the same packed stream as truncated: its data is read and dropped.
            if (read_through)
                for (la_ssize_t n; (n = archive_read_data(a, buffer.data(), buffer.size())) != 0;)
                    if (n < 0) return err(damaged(o.why(), h.name));
            if (h.regular) done = sat_add(done, h.size.value_or(0));
            progress.done.store(done, std::memory_order_relaxed);
            continue;
        }
        if (h.name != source->second.name || !h.regular)
            return err(other("the archive changed while it was read"));
        // Encrypted data cannot be read. The reader marks it for most kinds; for RAR 5 the header
        // read here tells.
        if (archive_entry_is_data_encrypted(e)) return err(encrypted(h.name));
        // The header of the same place, name and size holds the sum of the data, where the format
        // has one the reader does not check; a file that cannot be checked is not taken.
        const checks::Header* held = nullptr;
        if (holds_sums(archive_format(a))) {
            const checks::Header* f = p.sums && index < p.sums->files.size() ? &p.sums->files[index] : nullptr;
            const bool matches = f && h.size == f->size && (f->name.empty() || f->name == h.name);
            if (matches && f->check == checks::Check::Encrypted) return err(encrypted(h.name));
            if (!matches || f->check == checks::Check::None)
                return err(other(fmt::format("{}: its checksum cannot be read", shown(h.name))));
            if (f->check == checks::Check::Sum || f->check == checks::Check::Hash) held = f;
        }
        const bool add_bytes = held && held->check == checks::Check::Sum && p.sums->sum == checks::Sum::Bytes;
        std::optional<checks::Blake2sp> hash;
        if (held && held->check == checks::Check::Hash) hash.emplace();
        Outputs outputs;
        for (size_t number : source->second.numbers)
            if (auto made = outputs.open(root / std::to_string(number)); !made) return err(std::move(made).error());
        const Plan::Taken& taken = p.taken[source->second.numbers.front()];
        uLong crc = crc32(0L, Z_NULL, 0);
        uint32_t bytes_sum = 0;
        uint64_t count = 0;
        // The reader gives a WARC record's data with four zero bytes after it, where the record's
        // closing line ends lie; bytes past the listed size are taken for nothing else.
        const std::string_view record_end = archive_format(a) == ARCHIVE_FORMAT_WARC ? std::string_view("\0\0\0\0", 4) : "";
        size_t past = 0;  // bytes given past the listed size
        for (;;) {
            // Nothing unpacked now could be placed.
            if (leftovers::placing_stopped()) return err(IoError::from_errno(ECANCELED));
            const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
            // A warning here is the archive's own check failing (a CRC, say): the data is wrong.
            if (got < 0) return err(damaged(o.why(), h.name));
            if (got == 0) break;
            size_t n = static_cast<size_t>(got);
            if (taken.size && count + n > *taken.size) {
                const size_t over = static_cast<size_t>(count + n - *taken.size);
                for (size_t i = n - std::min(over, n); i < n; ++i, ++past)
                    if (past >= record_end.size() || buffer[i] != static_cast<uint8_t>(record_end[past]))
                        return err(IoError::with_text(EFBIG, "it unpacks to more than it lists"));
                n -= std::min(over, n);
            }
            count += n;
            if (!taken.size)
                if (auto fits = within_cap(taken.inner, count); !fits) return err(std::move(fits).error());
            if (auto wrote = outputs.write(buffer.data(), n); !wrote) return err(std::move(wrote).error());
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            if (add_bytes)
                for (size_t i = 0; i < n; ++i) bytes_sum += buffer[i];
            if (hash) hash->update(buffer.data(), n);
            progress.done.store(sat_add(done, count), std::memory_order_relaxed);
        }
        if (taken.size && count < *taken.size) return err(other("it unpacks to less than it lists"));
        if (hash) {
            if (hash->digest() != held->hash) return err(other(fmt::format("{}: Checksum error: BLAKE2", shown(h.name))));
        } else if (held && (add_bytes ? bytes_sum : static_cast<uint32_t>(crc)) != held->sum) {
            return err(other(fmt::format("{}: {}", shown(h.name), add_bytes ? "File checksum error" : "File CRC error")));
        }
        for (size_t number : source->second.numbers) crcs[number] = static_cast<uint32_t>(crc);
        done = sat_add(done, count);
    }
    return crcs;
}

}  // namespace

emu_core::Result<Paths, IoError> unpack_held(const fs::path& archive, const fs::path& games, const fs::path& patches,
                                             Progress& progress, const Take& how) {
    // Anything but a regular file is refused before it can block (a named pipe with no writer).
    auto opened = emu_os::file::File::open_regular(archive);
    if (!opened) return err(std::move(opened).error());
    const emu_os::file::File file = std::move(opened).value();
    const int fd = file.fd();
    Utf8Names names;

    auto planned = plan(fd, how.first_only);
    if (!planned) return err(std::move(planned).error());
    const Plan& p = *planned;
    progress.done.store(0, std::memory_order_relaxed);
    progress.total.store(p.listed, std::memory_order_relaxed);
    // The headers show nothing worth taking: there is nothing to unpack.
    if (p.taken.empty()) return Paths{};

    auto made = leftovers::WorkFolder::create("unpack");
    if (!made) return err(std::move(made).error());
    leftovers::WorkFolder work = std::move(made).value();
    auto crcs = write_taken(fd, p, work.path(), progress);
    if (!crcs) return err(std::move(crcs).error());

    Paths out;
    for (size_t k = 0; k < p.taken.size(); ++k) {
        const std::string name(file_of(p.taken[k].inner));
        fs::path file = work.path() / std::to_string(k);
        bool written = false;
        if (game_path::is_patch(name)) {
            const IoError over = too_big(unicode::lossy(name));
            auto bytes = read_capped(file, over.text);
            if (!bytes) {
                if (bytes.error().text == over.text) return err(over);
                return err(std::move(bytes).error());
            }
            auto kept = keep_patch(*bytes, patches, name, &written);
            if (!kept) return err(std::move(kept).error());
            if (written && how.wrote) how.wrote->push_back(*kept);
            out.push_back(*kept);
            continue;
        }
        auto placed = place_free(games, name, (*crcs)[k], [&](const fs::path& cand) { return move_capped(file, cand, name); },
                                 &written);
        if (!placed) return err(std::move(placed).error());
        if (written && how.wrote) how.wrote->push_back(*placed);
        out.push_back(*placed);
    }
    return out;
}

}  // namespace kivrel::archive
