/*
 * Identifies game files. is_game goes by extension, read tells a file's kind from magic values and
 * pulls out its IDs, display title and product code, and identity hashes the file into a
 * fingerprint. read dispatches by container: CIA through cia::layout, NCSD images by following
 * their partition offset, a bare NCCH at offset 0, 3DSX homebrew through its icon block, and
 * compressed extensions with only their kind. executable does the work shared by the first three.
 * When a partition is not encrypted, it finds the "icon" entry in the exefs table and hands it to
 * icon_title, which decodes UTF-16 titles through utf16_text. Every read goes through read_at,
 * which returns fewer bytes at end of file instead of failing.
 */
#include "emu_3ds/header.hpp"

#include "emu_core/utf8.hpp"

#include <cerrno>
#include <string_view>
#include <unistd.h>
#include <zlib.h>

#include "bytes.hpp"
#include "emu_3ds/cia.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace emu_3ds {

namespace {

// The extension of the last component, or empty when it has none.
std::string extension_of(const fs::path& path) {
    // On POSIX, native() is already a std::string. dot == 0 means a name like ".cia" counts as
    // having no extension. Example: "Game.CIA" gives "cia".
    std::string name = path.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Reads bytes 0x150 up to 0x15F, stopping at the first zero, so b must hold at least 0x160 bytes;
// callers check for 512. Unicode spaces at either end are trimmed, then every code point left must
// lie in '!'..'~', so "  ABC-X " gives "ABC-X" while "AB C", an empty field or an all-space field
// gives nullopt.
std::optional<std::string> product_code(std::span<const uint8_t> b) {
    std::string code;
    for (size_t i = 0x150; i < 0x160 && b[i] != 0; ++i) code += static_cast<char>(b[i]);
    if (!emu_core::utf8::valid(code)) return std::nullopt;
    std::u32string points;
    for (size_t i = 0; i < code.size();) points += emu_core::utf8::decode(code, i);
    size_t a = 0, z = points.size();
    while (a < z && emu_core::utf8::is_space(points[a])) ++a;
    while (z > a && emu_core::utf8::is_space(points[z - 1])) --z;
    if (a == z) return std::nullopt;
    std::string out;
    for (size_t i = a; i < z; ++i) {
        if (points[i] < U'!' || points[i] > U'~') return std::nullopt;
        out += static_cast<char>(points[i]);
    }
    return out;
}

// The first non-zero of the three 20-bit fields of v, taken from the top.
uint64_t first_field(uint64_t v) {
    // Example: 0x0000000000012345 has its top two fields zero and yields 0x12345. Only the low 60
    // bits are looked at.
    for (int shift : {40, 20, 0})
        if (uint64_t f = v >> shift & 0xFFFFF) return f;
    return 0;
}

const char* kInvalidExecutable = "the game's executable partition is missing or cut short";

}  // namespace

// Goes by extension only, case-insensitively; the content is not opened.
bool is_game(const fs::path& path) {
    static constexpr std::string_view kinds[] = {"3ds", "cci", "cxi", "cia", "3dsx", "zcci", "zcxi", "z3dsx"};
    std::string ext = extension_of(path);
    for (auto k : kinds)
        if (ext == k) return true;
    return false;
}

}  // namespace emu_3ds

namespace emu_3ds::header {

// Fills the buffer with repeated pread calls, retrying on EINTR and continuing after short reads.
// It stops at end of file and returns the shorter vector. The first check keeps the starting
// offset within the signed range of off_t, and the buffer of `most` bytes is allocated up front.
IoResult<std::vector<uint8_t>> read_at(const File& file, uint64_t offset, size_t most) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return err(invalid_data("offset out of range"));
    std::vector<uint8_t> out(most);
    size_t got = 0;
    while (got < most) {
        ssize_t n = ::pread(file.fd(), out.data() + got, most - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::from_errno(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// Decodes up to the first zero unit among the 64. A valid surrogate pair becomes one code point,
// and a lone surrogate becomes U+FFFD. Every run of whitespace collapses to one space, and leading
// and trailing whitespace is dropped. Example: "Foo\n  Bar " gives "Foo Bar".
std::optional<std::string> utf16_text(std::span<const uint16_t, 64> units) {
    std::string decoded;
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        // NUL works as the marker because decoding stops at a zero unit, so no other NUL can reach
        // decoded.
        if (emu_core::utf8::is_space(u)) decoded += '\0';  // word break marker
        else emu_core::utf8::append(decoded, u);
    }
    std::string out;
    size_t pos = 0;
    // Using <= lets the last segment be handled even when it is empty; pos = end + 1 then pushes
    // pos past the size and ends the loop.
    while (pos <= decoded.size()) {
        size_t end = decoded.find('\0', pos);
        if (end == std::string::npos) end = decoded.size();
        if (end > pos) {
            if (!out.empty()) out += ' ';
            out.append(decoded, pos, end - pos);
        }
        pos = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A block that does not start with "SMDH" gives an empty title, not an error. Entries sit 0x200
// bytes apart starting at byte 8, each with 64 UTF-16 units. The first entry that decodes to
// non-empty text wins, with index 1 tried before 0, and entries beyond the bytes read are skipped.
IoResult<std::optional<std::string>> icon_title(const File& file, uint64_t offset, uint64_t size) {
    auto data = read_at(file, offset, static_cast<size_t>(std::min<uint64_t>(size, 14016)));
    if (!data) return err(std::move(data).error());
    const auto& b = *data;
    if (b.size() < 4 || !bytes::magic(b, 0, "SMDH")) return std::optional<std::string>();
    auto entry = [&](size_t i) -> std::optional<std::string> {
        size_t at = 8 + 0x200 * i;
        if (b.size() < at + 0x80) return std::nullopt;
        std::array<uint16_t, 64> units;
        for (size_t k = 0; k < 64; ++k) units[k] = bytes::le16(b, at + 2 * k);
        return utf16_text(units);
    };
    static constexpr size_t order[] = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i : order)
        if (auto t = entry(i)) return t;
    return std::optional<std::string>();
}

// b holds the first 512 bytes of the partition at file offset ncch. When bit 0x04 of byte 0x18F is
// clear, the partition counts as encrypted and only the title ID and product code are read.
IoResult<Header> executable(const File& file, std::span<const uint8_t> b, uint64_t ncch, Kind kind) {
    if (b.size() < 512 || !bytes::magic(b, 0x100, "NCCH")) return err(invalid_data(kInvalidExecutable));
    Header h;
    h.kind = kind;
    h.encrypted = (b[0x18F] & 0x04) == 0;
    if (!h.encrypted) {
        uint64_t exefs_units = bytes::le32(b, 0x1A0), exefs_size = bytes::le32(b, 0x1A4);
        // The exefs offset is counted in 512-byte units from ncch; for example, 2 units gives ncch
        // + 1024. The start >= ncch test rejects a sum that wrapped around.
        uint64_t start = ncch + exefs_units * 512;
        if (exefs_size != 0 && start >= ncch) {
            auto exefs = read_at(file, start, 512);
            if (!exefs) return err(std::move(exefs).error());
            const auto& e = *exefs;
            // Scans up to 10 entries of 16 bytes each: an 8-byte name, then an offset at +8 and a
            // size at +12. File data begins 512 bytes after the table's start.
            for (size_t i = 0; i < 10 && (i + 1) * 16 <= e.size(); ++i) {
                static constexpr uint8_t icon[8] = {'i', 'c', 'o', 'n', 0, 0, 0, 0};
                if (!std::equal(icon, icon + 8, e.begin() + static_cast<ptrdiff_t>(i * 16))) continue;
                uint64_t at = start + 512 + bytes::le32(e, i * 16 + 8);
                auto t = icon_title(file, at, bytes::le32(e, i * 16 + 12));
                if (!t) return err(std::move(t).error());
                h.title = *t;
                break;
            }
        }
        // Reads 1024 bytes right after the 512-byte header. The extdata ID comes from 0x230,
        // unless bit 0x02 of byte 0x24F is set: then first_field of the value at 0x240 is
        // preferred, with first_field of the 0x230 value as the fallback. A zero result leaves
        // extdata_id unset.
        if (bytes::le32(b, 0x180) >= 1024) {
            auto ex = read_at(file, ncch + 512, 1024);
            if (!ex) return err(std::move(ex).error());
            const auto& x = *ex;
            if (x.size() >= 592) {
                uint64_t id = bytes::le64(x, 0x230);
                if (x[0x24F] & 0x02) {
                    uint64_t f = first_field(bytes::le64(x, 0x240));
                    id = f ? f : first_field(id);
                }
                if (id) h.extdata_id = id;
            }
        }
    }
    if (uint64_t pid = bytes::le64(b, 0x118)) h.title_id = pid;
    h.product_code = product_code(b);
    return h;
}

IoResult<Header> read(const fs::path& path) {
    auto opened = File::open_regular(path);
    if (!opened) return err(std::move(opened).error());
    const File& file = *opened;
    if (cia::is_cia(path)) {
        auto lay = cia::layout(file, path);
        // Errors from the container layout are converted to IoError.
        if (!lay) return err(lay.error().to_io());
        // An encrypted CIA gets only its title ID and kind; its content is not read.
        if (lay->encrypted) {
            Header h;
            h.title_id = lay->title_id;
            h.encrypted = true;
            h.kind = Kind::Cia;
            return h;
        }
        auto first = read_at(file, lay->offset, 512);
        if (!first) return err(std::move(first).error());
        auto h = executable(file, *first, lay->offset, Kind::Cia);
        // The CIA's own title ID fills in only when the partition gave none.
        if (h && !h->title_id) h->title_id = lay->title_id;
        return h;
    }
    auto first = read_at(file, 0, 512);
    if (!first) return err(std::move(first).error());
    const auto& b = *first;
    // When the header is too short for the partition field, part is 0 and the read starts at the
    // NCSD header again. The 0x100 magic there is "NCSD", so executable fails with
    // kInvalidExecutable. A non-zero ID at 0x108 overrides the partition's title ID.
    if (b.size() >= 260 && bytes::magic(b, 0x100, "NCSD")) {
        uint64_t media = b.size() >= 272 ? bytes::le64(b, 0x108) : 0;
        uint64_t part = b.size() >= 292 ? uint64_t(bytes::le32(b, 0x120)) * 512 : 0;
        auto exe = read_at(file, part, 512);
        if (!exe) return err(std::move(exe).error());
        auto h = executable(file, *exe, part, Kind::CartridgeImage);
        if (h && media) h->title_id = media;
        return h;
    }
    // A bare executable is its own partition, so the partition offset is 0.
    if (b.size() >= 260 && bytes::magic(b, 0x100, "NCCH")) return executable(file, b, 0, Kind::Executable);
    if (b.size() >= 4 && bytes::magic(b, 0, "3DSX")) {
        Header h;
        h.kind = Kind::Homebrew;
        // The icon offset and size at 0x20 and 0x24 are used only when the 16-bit value at offset
        // 4 is at least 44.
        if (b.size() >= 40 && bytes::le16(b, 4) >= 44) {
            auto t = icon_title(file, bytes::le32(b, 0x20), bytes::le32(b, 0x24));
            if (!t) return err(std::move(t).error());
            h.title = *t;
        }
        return h;
    }
    std::string ext = extension_of(path);
    // Compressed files are recognised by extension alone and carry only their kind, with no IDs or
    // title.
    if (ext == "z3dsx" || ext == "zcci" || ext == "zcxi") {
        Header h;
        h.kind = Kind::Compressed;
        return h;
    }
    return err(invalid_data(path.string() +
                                     " is not a 3DS game: it is not a cartridge image, an executable or homebrew"));
}

// For files up to 64 MiB this is the CRC-32 of the whole file. A larger file hashes its first 1
// MiB and then its size as 8 little-endian bytes. Example: a 100 MiB file hashes 1 MiB plus the 8
// size bytes, so two large files of equal size that differ only after the first MiB get the same
// value.
IoResult<uint32_t> identity(const fs::path& path) {
    auto opened = File::open_regular(path);
    if (!opened) return err(std::move(opened).error());
    auto size = opened->size();
    if (!size) return err(std::move(size).error());
    constexpr uint64_t kLarge = 64ull << 20, kHead = 1ull << 20, kPiece = 64 << 10;
    uint64_t want = *size > kLarge ? kHead : *size;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<uint8_t> buf(kPiece);
    uint64_t done = 0;
    while (done < want) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, want - done));
        ssize_t got = ::read(opened->fd(), buf.data(), n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return err(IoError::from_errno(errno));
        }
        if (got == 0) break;  // the file shrank; what was there counts
        crc = crc32(crc, buf.data(), static_cast<uInt>(got));
        done += static_cast<uint64_t>(got);
    }
    if (*size > kLarge) {
        uint8_t le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(*size >> (8 * i));
        crc = crc32(crc, le, 8);
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace emu_3ds::header
