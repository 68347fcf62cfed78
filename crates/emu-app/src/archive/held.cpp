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
#include <unordered_map>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/checks.hpp"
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

// What the reader said went wrong, as the player's text.
IoError damaged(struct archive* a, std::string_view entry = {}) {
    const char* said = archive_error_string(a);
    std::string why = said && *said ? shown(said) : "the archive is damaged or ends early";
    if (entry.empty()) return other(std::move(why));
    return other(fmt::format("{}: {}", shown(entry), why));
}

constexpr size_t kBlock = 64 * 1024;

// A reader from the archive's start. Only formats and filters read within this process are
// known: none starts another program, and none reads files the archive names (mtree).
emu_core::Result<Reader, IoError> open_reader(int fd) {
    Reader a(archive_read_new());
    if (!a) return err(IoError::from_errno(ENOMEM));
    for (auto filter : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                        archive_read_support_filter_xz, archive_read_support_filter_lzma,
                        archive_read_support_filter_lzip, archive_read_support_filter_zstd,
                        archive_read_support_filter_lz4, archive_read_support_filter_compress})
        filter(a.get());
    for (auto format : {archive_read_support_format_7zip, archive_read_support_format_rar,
                        archive_read_support_format_rar5, archive_read_support_format_tar,
                        archive_read_support_format_cpio, archive_read_support_format_zip,
                        archive_read_support_format_iso9660, archive_read_support_format_cab,
                        archive_read_support_format_lha, archive_read_support_format_xar,
                        archive_read_support_format_ar, archive_read_support_format_warc,
                        archive_read_support_format_empty})
        format(a.get());
    if (::lseek(fd, 0, SEEK_SET) < 0) return err(IoError::last());
    if (archive_read_open_fd(a.get(), fd, kBlock) != ARCHIVE_OK) return err(damaged(a.get()));
    return a;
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
    // A RAR 4 archive's file headers, whose CRC-32 the reader does not check.
    std::optional<std::vector<checks::RarFile>> rar;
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
    auto opened = open_reader(fd);
    if (!opened) return err(std::move(opened).error());
    struct archive* a = opened->get();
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
    for (uint64_t index = 0;; ++index) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(damaged(a));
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
    // The reader has been through the whole stream; the sums of its packing are read as well.
    if (const int filters = archive_filter_count(a); filters >= 2) {
        const int outer = archive_filter_code(a, filters - 2);
        if (outer == ARCHIVE_FILTER_GZIP || outer == ARCHIVE_FILTER_LZ4)
            if (auto damage = checks::stream_damage(fd, outer == ARCHIVE_FILTER_LZ4)) return err(other(std::move(*damage)));
    }
    if (archive_format(a) == ARCHIVE_FORMAT_RAR) p.rar = checks::rar_files(fd);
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
    auto opened = open_reader(fd);
    if (!opened) return err(std::move(opened).error());
    struct archive* a = opened->get();
    const uint64_t last = p.sources.rbegin()->first;
    std::vector<uint8_t> buffer(kBlock);
    std::vector<uint32_t> crcs(p.taken.size());
    uint64_t done = 0;
    for (uint64_t index = 0; index <= last; ++index) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return err(other("the archive changed while it was read"));
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(damaged(a));
        const bool read_through = archive_format(a) == ARCHIVE_FORMAT_7ZIP;
        const Header h = header_of(e);
        auto source = p.sources.find(index);
        if (source == p.sources.end()) {
            // Passed over: the next header moves past its data, but for 7z, whose reader then gives
            // a later entry of the same packed stream as truncated: its data is read and dropped.
            if (read_through)
                for (la_ssize_t n; (n = archive_read_data(a, buffer.data(), buffer.size())) != 0;)
                    if (n < 0) return err(damaged(a, h.name));
            if (h.regular) done = sat_add(done, h.size.value_or(0));
            progress.done.store(done, std::memory_order_relaxed);
            continue;
        }
        if (h.name != source->second.name || !h.regular)
            return err(other("the archive changed while it was read"));
        Outputs outputs;
        for (size_t number : source->second.numbers)
            if (auto made = outputs.open(root / std::to_string(number)); !made) return err(std::move(made).error());
        const Plan::Taken& taken = p.taken[source->second.numbers.front()];
        // The RAR 4 header of the same place, name and size holds the data's CRC-32.
        const checks::RarFile* rar = nullptr;
        if (p.rar && index < p.rar->size()) {
            const checks::RarFile& f = (*p.rar)[index];
            if (f.checked && h.size == f.size && (f.name.empty() || f.name == h.name)) rar = &f;
        }
        uLong crc = crc32(0L, Z_NULL, 0);
        uint64_t count = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            // A warning here is the archive's own check failing (a CRC, say): the data is wrong.
            if (n < 0) return err(damaged(a, h.name));
            if (n == 0) break;
            count += static_cast<uint64_t>(n);
            if (taken.size && count > *taken.size) return err(IoError::with_text(EFBIG, "it unpacks to more than it lists"));
            if (!taken.size)
                if (auto fits = within_cap(taken.inner, count); !fits) return err(std::move(fits).error());
            if (auto wrote = outputs.write(buffer.data(), static_cast<size_t>(n)); !wrote) return err(std::move(wrote).error());
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            progress.done.store(sat_add(done, count), std::memory_order_relaxed);
        }
        if (taken.size && count < *taken.size) return err(other("it unpacks to less than it lists"));
        if (rar && static_cast<uint32_t>(crc) != rar->crc) return err(other(fmt::format("{}: File CRC error", shown(h.name))));
        for (size_t number : source->second.numbers) crcs[number] = static_cast<uint32_t>(crc);
        done = sat_add(done, count);
    }
    return crcs;
}

}  // namespace

emu_core::Result<Paths, IoError> unpack_held(const fs::path& archive, const fs::path& games, const fs::path& patches,
                                             Progress& progress, const Take& how) {
    int fd;
    do fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(IoError::last());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return err(IoError::last());
    if (S_ISDIR(st.st_mode)) return err(IoError::from_errno(EISDIR));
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
        const std::string name(p.taken[k].inner.substr(p.taken[k].inner.rfind('/') + 1));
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
