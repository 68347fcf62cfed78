// Making patched games in the "Hacks" folder.
#include "romhack/romhack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "emu_3ds/header.hpp"
#include "emu_cores/emu_cores.hpp"
#include "emu_os/folders.hpp"
#include "emu_patch/archipelago.hpp"
#include "emu_patch/patch.hpp"
#include "game_db/unicode.hpp"
#include "leftovers/leftovers.hpp"

namespace fs = std::filesystem;
using emu_core::err;
using emu_os::IoError;

namespace kivrel::romhack {

namespace {

// Folds only ASCII A to Z to lower case; all other bytes, including UTF-8 sequences, pass through
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// The name used in messages is the last path component, or the whole path when that component is
// empty, "." or "..", as for "/games/" whose filename is empty; both go through unicode::lossy.
std::string shown_name(const fs::path& p) {
    std::string last = p.filename().native();
    if (last.empty() || last == "." || last == "..") return unicode::lossy(p.native());
    return unicode::lossy(last);
}

MakeError failed(std::string m) { return MakeError{MakeError::Failed{std::move(m)}}; }

// zlib's crc32 takes a uInt length, so the buffer is fed in pieces of at most 1 GiB; starting from
// crc32(0, Z_NULL, 0) and chaining the calls gives the same value as one pass over the whole span.
uint32_t crc_of(std::span<const uint8_t> b) {
    uLong c = crc32(0L, Z_NULL, 0);
    for (size_t at = 0; at < b.size();) {
        size_t piece = std::min<size_t>(b.size() - at, 1u << 30);
        c = crc32(c, b.data() + at, static_cast<uInt>(piece));
        at += piece;
    }
    return static_cast<uint32_t>(c);
}

// stat follows symlinks, so a link to a regular file counts; any stat failure counts as not
// regular.
bool regular_file(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Stem and extension as text (the extension rule of names).
std::pair<std::string, std::optional<std::string>> split(const std::string& name) {
    // The last dot splits the name, so "Hack.gba.bps" gives ("Hack.gba", "bps"). A name with no
    // dot or that starts with a dot (".cfg") has no extension, and "name." gives an empty one.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

// None when the platform's data folder is unknown; make then fails with the no-folder message.
std::optional<fs::path> hacks_dir() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Hacks";
}

emu_core::Result<fs::path, MakeError> make(const fs::path& patch, const std::optional<fs::path>& game,
                                           const Candidates& candidates) {
    return make_in(hacks_dir(), patch, game, candidates);
}

emu_core::Result<fs::path, MakeError> make_in(const std::optional<fs::path>& hacks, const fs::path& patch,
                                              const std::optional<fs::path>& game, const Candidates& candidates) {
    if (!hacks) return err(failed("There is no folder to keep patched games in"));
    const std::string patch_name = shown_name(patch);
    // The patch is read whole, within the archive cap, before any game is chosen, because both
    // search paths below inspect its bytes.
    auto read = archive::read_capped(patch, "it is too big to be a patch");
    if (!read) return err(failed(fmt::format("Cannot read {}: {}", unicode::lossy(patch.native()), read.error().message())));
    const std::vector<uint8_t>& bytes = *read;

    fs::path chosen;
    // A game given by the caller skips the search entirely, and its CRC or MD5 is never compared
    // with the patch.
    if (game) {
        chosen = *game;
    } else {
        auto format = emu_patch::Format::of(bytes);
        // UPS and BPS end with three little-endian CRC-32s (source, target, patch), so the first
        // four of the last twelve bytes are the CRC of the game the patch expects. It is matched
        // against the candidates' stored CRCs without reading any game.
        if (format && (*format == emu_patch::Format::Ups || *format == emu_patch::Format::Bps) && bytes.size() >= 12) {
            const uint8_t* f = bytes.data() + bytes.size() - 12;
            uint32_t source = static_cast<uint32_t>(f[0] | f[1] << 8 | f[2] << 16 | uint32_t(f[3]) << 24);
            bool found = false;
            for (const auto& [crc, path] : candidates) {
                // Stored entries whose file has gone or is not a regular file are skipped, letting
                // a later candidate with the same CRC win.
                if (crc == source && regular_file(path)) {
                    chosen = path;
                    found = true;
                    break;
                }
            }
            if (!found) return err(MakeError{MakeError::NoGame{patch}});
        } else {
            // Other formats are matched by a source MD5 taken from the patch, and a patch without
            // one cannot pick a game. Here the stored CRCs are unused: each remaining candidate is
            // read whole and hashed.
            auto md5 = emu_patch::source_md5(bytes);
            if (!md5) return err(MakeError{MakeError::NoGame{patch}});
            auto want_ext = emu_patch::target_extension(bytes);
            bool found = false;
            for (const auto& [crc, path] : candidates) {
                if (emu_3ds::is_game(path) || !emu_cores::system_for_path(path)) continue;
                if (want_ext) {
                    auto ext = archive::extension(path);
                    if (!ext) continue;
                    std::string e = lower(*ext);
                    // Game Boy and Game Boy Color extensions stand in for each other, so a wanted
                    // "gbc" accepts "x.GB" once e is lower-cased.
                    bool gb = (e == "gb" || e == "gbc") && (*want_ext == "gb" || *want_ext == "gbc");
                    if (e != *want_ext && !gb) continue;
                }
                auto data = archive::read_capped(path, "it is too big to be a game");
                // Unreadable or oversized candidates are passed over rather than failing the
                // search.
                if (!data) continue;
                if (emu_patch::archipelago::md5_hex(*data) == *md5) {
                    chosen = path;
                    found = true;
                    break;
                }
            }
            if (!found) return err(MakeError{MakeError::NoGame{patch}});
        }
    }

    const std::string game_name = shown_name(chosen);
    auto fail = [&](const std::string& reason) {
        return err(failed(fmt::format("Cannot patch {} with {}: {}", game_name, patch_name, reason)));
    };
    // Checked again for the chosen game because a game given by the caller has passed no filter.
    if (emu_3ds::is_game(chosen)) return fail("3DS games take no patches");
    auto game_ext = archive::extension(chosen);
    if (!game_ext || !emu_cores::system_for_path(chosen)) return fail("it is not a .gb, .gbc, .gba or .nds game");
    auto rom = archive::read_capped(chosen, "it is too big to be a game");
    if (!rom) return fail(rom.error().message());
    auto patched = emu_patch::apply(bytes, *rom, archive::kReadCap);
    if (!patched) return fail(patched.error().message());
    const std::vector<uint8_t>& out = *patched;

    std::string stem = split(unicode::lossy(patch.filename().native())).first;
    // A patch named "Hack.gba.bps" has the stem "Hack.gba", which names a game itself, so one more
    // split gives "Hack". The output then takes the chosen game's extension, so patching "x.gba"
    // gives "Hack.gba".
    if (emu_cores::system_for_path(fs::path(stem))) stem = split(stem).first;
    const std::string name = fmt::format("{}.{}", stem, *game_ext);
    const uint32_t crc = crc_of(out);
    const uint64_t cap = archive::cap_of(name);
    // Names are tried in order from i = 1. A file already holding output with the same CRC is
    // returned as is, a file with other content is passed over, and the first name that does not
    // exist is written; any other error stops the search.
    for (uint64_t i = 1;; ++i) {
        fs::path cand = *hacks / archive::candidate(name, i);
        auto have = archive::file_crc32(cand);
        if (have) {
            if (*have == crc) return cand;
            continue;
        }
        if (!have.error().not_found()) return fail(have.error().message());
        std::error_code ec;
        // The folder is created only when a file must be written.
        fs::create_directories(*hacks, ec);
        if (ec) return fail(IoError::from_errno(ec.value()).message());
        // The output goes to a ".partial" sibling that finish then turns into cand, so a file
        // under the final name only ever holds complete output.
        auto created = leftovers::Unfinished::create(fs::path(cand.native() + ".partial"));
        if (!created) return fail(created.error().message());
        leftovers::Unfinished partial = std::move(created).value();
        if (out.size() > cap) return fail(archive::too_big(name).message());
        size_t at = 0;
        // write may write fewer bytes than asked for or be interrupted; the loop resumes at the
        // first unwritten byte and retries on EINTR.
        while (at < out.size()) {
            size_t piece = std::min<size_t>(out.size() - at, 8192);
            ssize_t w = ::write(partial.fd(), out.data() + at, piece);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(IoError::last().message());
            }
            at += static_cast<size_t>(w);
        }
        int rc;
        // fsync is retried on EINTR and must succeed before finish runs.
        do rc = ::fsync(partial.fd());
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return fail(IoError::last().message());
        if (auto r = leftovers::Unfinished::finish(std::move(partial), cand); !r) return fail(r.error().message());
        return cand;
    }
}

}  // namespace kivrel::romhack
