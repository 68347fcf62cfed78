/*
 * Finds and copies out a package's first executable content. layout reads the fixed header, places
 * each section at the next 64-byte boundary to find the title metadata and the contents, and walks
 * the content records to the present index-0 record. extract then checks that the content's own
 * header passes the encryption and size tests, and writes it as a .cxi in the folder. If a file of
 * the same name already holds the same bytes, that file is reused; if it holds different bytes, a
 * numbered name is tried instead.
 */
#include "emu_3ds/cia.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "bytes.hpp"
#include "emu_core/utf8.hpp"
#include "emu_3ds/header.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace emu_3ds::cia {

namespace {

// This is the header length read from offset 0, and also the smallest header size field that is
// accepted.
constexpr uint64_t kHeader = 0x2020;
// This caps how much title metadata is read, whatever its size field says.
constexpr size_t kMostTmd = 3148756;

CiaError invalid(const fs::path& path, const char* why) {
    CiaError e;
    e.kind = CiaError::Kind::Invalid;
    e.path = path;
    e.why = why;
    return e;
}

CiaError io(const fs::path& path, const char* action, IoError source) {
    CiaError e;
    e.kind = CiaError::Kind::Io;
    e.path = path;
    e.action = action;
    e.source = std::move(source);
    return e;
}

// The next multiple of 64 at or after x, or none on overflow.
std::optional<uint64_t> a64(uint64_t x) {
    // Rounds up to the next multiple of 64, so a64(65) = 128 and a64(64) = 64. Larger inputs would
    // wrap, so they give none.
    if (x > UINT64_MAX - 63) return std::nullopt;
    return (x + 63) & ~uint64_t(63);
}

std::optional<uint64_t> add(std::optional<uint64_t> a, uint64_t b) {
    // A missing input or a sum that would wrap gives none, so failures carry through a chain of
    // calls.
    if (!a || *a > UINT64_MAX - b) return std::nullopt;
    return *a + b;
}

}  // namespace

std::string CiaError::message() const {
    switch (kind) {
        case Kind::Encrypted: return path.string() + " is encrypted: Azahar plays only decrypted games";
        case Kind::Invalid: return path.string() + " is not a 3DS title the app can open: " + why;
        case Kind::Io: return "cannot " + action + " " + path.string();
    }
    return {};
}

IoError CiaError::to_io() const {
    if (kind == Kind::Io) return source;
    // An Io error keeps its source; the other kinds become invalid-data errors carrying the
    // message.
    return invalid_data(message());
}

bool is_cia(const fs::path& path) {
    std::string name = path.filename().native();
    auto dot = name.rfind('.');
    // The extension must be exactly three characters after a dot that is not the first character,
    // so "a.ciax" and ".cia" are rejected.
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "cia";
}

emu_core::Result<Layout, CiaError> layout(const File& package, const fs::path& path) {
    auto head = header::read_at(package, 0, kHeader);
    if (!head) return err(io(path, "read", std::move(head).error()));
    const auto& h = *head;
    // The check catches a file shorter than the header and a size field below kHeader.
    if (h.size() < kHeader || bytes::le32(h, 0) < kHeader) return err(invalid(path, "its header is cut short"));
    uint64_t header_size = bytes::le32(h, 0), certs = bytes::le32(h, 0x08), ticket = bytes::le32(h, 0x0C);
    uint64_t tmd_size = bytes::le32(h, 0x10), content_size = bytes::le64(h, 0x18);
    // Header, certificates and ticket each end at a 64-byte boundary. For example, 0x2020 →
    // 0x2040, plus 0xA00 gives 0x2A40, and plus 0x350 gives 0x2D90 → 0x2DC0. value_or(UINT64_MAX)
    // makes an overflow end in a64 returning none.
    auto tmd_at = a64(add(a64(add(a64(header_size), certs).value_or(UINT64_MAX)), ticket).value_or(UINT64_MAX));
    auto contents_at = tmd_at ? a64(add(tmd_at, tmd_size).value_or(UINT64_MAX)) : std::nullopt;
    // Also requiring that contents_at plus content_size does not wrap keeps later offsets below
    // content_size in range.
    if (!tmd_at || !contents_at || !add(contents_at, content_size))
        return err(invalid(path, "its header's sizes are out of range"));

    // A read near the end of the file may return fewer bytes than asked; the size checks below
    // cover that.
    auto tmd_read = header::read_at(package, *tmd_at, static_cast<size_t>(std::min<uint64_t>(tmd_size, kMostTmd)));
    if (!tmd_read) return err(io(path, "read", std::move(tmd_read).error()));
    const auto& t = *tmd_read;
    if (t.size() < 4) return err(invalid(path, "its title metadata is cut short"));
    size_t sig;
    // The first big-endian word picks how many bytes (sig) come before the fields read below, and
    // any unlisted word is rejected.
    switch (bytes::be32(t, 0)) {
        case 0x10000: case 0x10003: sig = 0x240; break;
        case 0x10001: case 0x10004: sig = 0x140; break;
        case 0x10002: case 0x10005: sig = 0x80; break;
        default: return err(invalid(path, "its title metadata's signature is of an unknown type"));
    }
    if (t.size() < sig + 0x54 || t.size() < sig + 0xA0) return err(invalid(path, "its title metadata is cut short"));
    size_t count = bytes::be16(t, sig + 0x9E);
    // The content records start at sig + 0x9C4 and take 0x30 bytes each, and the whole table must
    // be present before the loop reads it.
    if (t.size() < sig + 0x9C4 + 0x30 * count) return err(invalid(path, "its title metadata is cut short"));
    uint64_t title = bytes::be64(t, sig + 0x4C);

    // r is the running offset inside the contents; each present content advances it by its size
    // rounded up to 64.
    uint64_t r = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t rec = sig + 0x9C4 + 0x30 * i;
        uint16_t index = bytes::be16(t, rec + 4);
        uint16_t type = bytes::be16(t, rec + 6);
        uint64_t size = bytes::be64(t, rec + 8);
        // A 16-bit index always falls inside the header's 0x2000-byte content bitmap.
        bool present = h[0x20 + index / 8] & (0x80 >> (index % 8));
        // The bitmap is read highest bit first, so index 9 is byte 0x21 with mask 0x40. An absent
        // content takes no room and does not advance r.
        if (!present) continue;
        if (index == 0) {
            // The executable must lie entirely inside content_size, counted from offset r.
            if (size > content_size || r > content_size - size)
                return err(invalid(path, "its executable runs past its contents"));
            Layout l;
            // A title id of zero leaves title_id unset.
            if (title) l.title_id = title;
            l.offset = *contents_at + r;
            l.size = size;
            // The low bit of the record's type marks the content as encrypted.
            l.encrypted = type & 1;
            return l;
        }
        constexpr uint64_t kTop = UINT64_MAX - 63;  // 2^64 - 64
        // This bound keeps r + size at or below 2^64 − 64, so the a64 that follows cannot fail and
        // its result may be dereferenced.
        if (size > kTop || r > kTop - size) return err(invalid(path, "its contents' sizes are out of range"));
        r = *a64(r + size);
    }
    // This is reached when no present record has index 0.
    return err(invalid(path, "it holds no executable"));
}

IoResult<void> write_out(const File& package, uint64_t offset, uint64_t size, const fs::path& target) {
    return emu_os::file::write_atomic_with(target, std::nullopt, [&](emu_os::file::File& out) -> IoResult<void> {
        // Copying goes through a buffer of at most 1 MiB. A size of zero makes an empty buffer and
        // a loop that never runs.
        std::vector<uint8_t> buf(std::min<uint64_t>(size, 1 << 20));
        uint64_t done = 0;
        while (done < size) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
            ssize_t n = ::pread(package.fd(), buf.data(), want, static_cast<off_t>(offset + done));
            if (n < 0) {
                // An interrupted read is retried.
                if (errno == EINTR) continue;
                return err(IoError::last());
            }
            // A read that returns nothing means the package ended before the expected number of
            // bytes.
            if (n == 0) return err(IoError::with_text(EIO, "the title ended before its executable did"));
            auto w = out.write_all(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            if (!w) return w;
            done += static_cast<uint64_t>(n);
        }
        return emu_core::ok;
    });
}

namespace {

// Whether the file at `candidate` holds the package's executable: same size, same first MiB.
IoResult<bool> same_executable(const File& package, const Layout& l, const fs::path& candidate) {
    // Errors are passed on unchanged, including not-found, which extract takes to mean the name is
    // free. Only the size and the first MiB are compared.
    auto f = File::open_regular(candidate);
    if (!f) return err(std::move(f).error());
    auto size = f->size();
    if (!size) return err(std::move(size).error());
    if (*size != l.size) return false;
    size_t n = static_cast<size_t>(std::min<uint64_t>(l.size, 1 << 20));
    auto mine = header::read_at(*f, 0, n);
    if (!mine) return err(std::move(mine).error());
    auto theirs = header::read_at(package, l.offset, n);
    if (!theirs) return err(std::move(theirs).error());
    return *mine == *theirs;
}

}  // namespace

emu_core::Result<fs::path, CiaError> extract(const fs::path& path, const fs::path& folder) {
    auto package = File::open_regular(path);
    if (!package) return err(io(path, "read", std::move(package).error()));
    auto l = layout(*package, path);
    if (!l) return err(std::move(l).error());
    // This is the encryption bit taken from the title metadata's record.
    if (l->encrypted) {
        CiaError e;
        e.kind = CiaError::Kind::Encrypted;
        e.path = path;
        return err(e);
    }
    auto total = package->size();
    if (!total) return err(io(path, "read", std::move(total).error()));
    // The executable's byte range must fit within the package file.
    if (!add(l->offset, l->size) || l->offset + l->size > *total) return err(invalid(path, "it is cut short"));
    auto first = header::read_at(*package, l->offset, 512);
    if (!first) return err(io(path, "read", std::move(first).error()));
    const auto& n = *first;
    // The "NCCH" tag is required at 0x100 of the content's first 512 bytes.
    if (n.size() < 260 || !bytes::magic(n, 0x100, "NCCH")) return err(invalid(path, "its first content is not a 3DS executable"));
    // A content header shorter than 400 bytes, or one with bit 0x04 clear at 0x18F, is reported as
    // encrypted.
    if (n.size() < 400 || !(n[0x18F] & 0x04)) {
        CiaError e;
        e.kind = CiaError::Kind::Encrypted;
        e.path = path;
        return err(e);
    }
    // The 32-bit field at 0x104, counted in 512-byte units, must equal the size in the title
    // metadata.
    if (uint64_t(bytes::le32(n, 0x104)) * 512 != l->size)
        return err(invalid(path, "its executable's size differs from its title metadata's"));

    std::string stem = emu_core::utf8::lossy(path.stem().string());
    // Names are tried in order: "stem.cxi", then "stem (2).cxi", and so on. A file with the same
    // executable is reused, one with a different executable is skipped, and the first name that
    // does not exist is written. Any other read error stops the search.
    for (uint32_t number = 1;; ++number) {
        fs::path candidate = folder / (number == 1 ? stem + ".cxi" : fmt::format("{} ({}).cxi", stem, number));
        auto same = same_executable(*package, *l, candidate);
        if (same) {
            if (*same) return candidate;
            continue;
        }
        if (!same.error().not_found()) return err(io(candidate, "read", std::move(same).error()));
        std::error_code ec;
        // The folder is created only once a free name has been found.
        fs::create_directories(folder, ec);
        if (ec) return err(io(candidate, "write", IoError::from_errno(ec.value())));
        auto w = write_out(*package, l->offset, l->size, candidate);
        if (!w) return err(io(candidate, "write", std::move(w).error()));
        return candidate;
    }
}

}  // namespace emu_3ds::cia
