// What the library view reads from the disk: pictures and times of resume points, a game's facts
// for its menu, and the folding of old randomized copies.

#include <fmt/format.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "boxart/boxart.hpp"
#include "emu_os/file.hpp"
#include "library/files.hpp"
#include "library_view/library_view.hpp"
#include "persist/persist.hpp"

namespace kivrel::library_view {

namespace lib = kivrel::library;
using Clock = std::chrono::system_clock;

namespace {

// Converts the file clock to the system clock so the result compares with Clock times; any error
// reading the time gives none.
std::optional<Clock::time_point> modified(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

// Little-endian reads: the bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The thumbnail a save state carries, as a PNG. Only the header and the picture are read; a
// picture above 1024x1024 or one the file's length cannot hold counts as none.
std::optional<std::vector<uint8_t>> state_thumbnail(const fs::path& state) {
    auto opened = emu_os::file::File::open_regular(state);
    if (!opened) return std::nullopt;
    // Reads are positioned, so the header and the picture are read without seeking.
    auto read_at = [&f = *opened](uint64_t offset, uint8_t* out, size_t n) { return f.read_at(offset, out, n); };
    uint8_t h[28];
    if (!read_at(0, h, sizeof h)) return std::nullopt;
    if (std::memcmp(h, "EMUSTATE", 8) != 0 || get16(h + 8) != 2) return std::nullopt;
    uint64_t payload = get32(h + 20);
    uint32_t w = get16(h + 24), hgt = get16(h + 26);
    if (w == 0 || hgt == 0 || w > 1024 || hgt > 1024) return std::nullopt;
    uint64_t pic = uint64_t{w} * hgt * 3;
    auto length = opened->size();
    // The file must be exactly header, payload, RGB picture and four further bytes long. A 160x144
    // picture with a 1000-byte payload needs 28 + 1000 + 69120 + 4 = 70152 bytes.
    if (!length || *length != 28 + payload + pic + 4) return std::nullopt;
    std::vector<uint8_t> rgb(pic);
    if (!read_at(28 + payload, rgb.data(), rgb.size())) return std::nullopt;
    std::vector<uint8_t> rgba(uint64_t{w} * hgt * 4);
    // Widens RGB to RGBA with full opacity for the PNG encoder.
    for (uint64_t i = 0, n = uint64_t{w} * hgt; i < n; ++i) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 0xFF;
    }
    return kivrel::boxart::encode_png(w, hgt, rgba);
}

bool inside(const fs::path& path, const fs::path& folder) {
    // Compares lexically normalized components without touching the disk. The answer is true only
    // when path has at least one component beyond folder, so the folder itself is not inside.
    fs::path p = path.lexically_normal(), f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return pi != p.end();
}

}  // namespace

fs::path files_base(const Game& game) {
    // The files follow the image being played: a randomized copy that is on has its own files.
    const fs::path& played = game.randomized && game.randomized->on ? game.randomized->image : game.path;
    std::error_code ec;
    // RPG Maker games and folder games take their files from the library; other games take them
    // from the played image's path.
    if (game.platform == Platform::RpgMaker || fs::is_directory(played, ec)) return lib::files_of(game);
    return kivrel::persist::GameFiles::of(played).base;
}

std::optional<Clock::time_point> last_played(const Game& game) {
    // The played time is the modification time of the ss0 state.
    return modified(kivrel::persist::GameFiles::named(files_base(game), "ss0"));
}

std::optional<std::vector<uint8_t>> resume_picture(const fs::path& state) {
    // A separate picture file is preferred; without one, the state's own thumbnail is used.
    if (auto bytes = kivrel::persist::read_file(kivrel::persist::state_picture_path(state), kivrel::persist::kStatePictureCap); bytes.ok())
        return std::move(bytes.value());
    return state_thumbnail(state);
}

Pictures read_pictures(const Game& game, const std::optional<fs::path>& cache) {
    Pictures p;
    if (cache) {
        auto c = lib::cached_pictures(cache, game.crc32);
        p.box_art = c.boxart;
        p.icon = c.icon;
    }
    fs::path state = kivrel::persist::GameFiles::named(files_base(game), "ss0");
    auto t1 = modified(state);
    auto t2 = modified(kivrel::persist::state_picture_path(state));
    // Played is the later of the state and its picture; when only one of them exists, its time is
    // used.
    if (t1 && t2)
        p.played = std::max(*t1, *t2);
    else
        p.played = t1 ? t1 : t2;
    if (!p.played) return p;
    // A picture file older than its state was not rewritten with it: the state's own thumbnail
    // is then the newer picture.
    std::optional<std::vector<uint8_t>> bytes;
    if (t1 && t2 && *t2 < *t1) bytes = state_thumbnail(state);
    if (!bytes) bytes = resume_picture(state);
    if (bytes) {
        std::array<uint8_t, 32> digest{};
        unsigned int size = 0;
        // The digest is set only when SHA-256 succeeds with 32 bytes; the picture is loaded either
        // way.
        if (EVP_Digest(bytes->data(), bytes->size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
            size == digest.size())
            p.resume_digest = digest;
        p.resume_picture = uifw::Image::from_encoded(std::move(*bytes));
    }
    return p;
}

Facts gather_facts(const Game& game) {
    Facts f;
    std::error_code ec;
    auto status = fs::status(game.path, ec);
    if (ec || !fs::exists(status)) return f;
    if (fs::is_directory(status)) {
        // Walks the folder with an explicit stack. symlink_status keeps links from being followed,
        // so a link is neither entered nor counted.
        std::vector<fs::path> stack{game.path};
        while (!stack.empty()) {
            fs::path folder = std::move(stack.back());
            stack.pop_back();
            fs::directory_iterator it(folder, ec), end;
            // An unreadable folder is skipped, and an error mid-listing ends only that folder;
            // sizes already counted stay.
            if (ec) continue;
            for (; it != end; it.increment(ec)) {
                if (ec) break;
                std::error_code e2;
                auto s = it->symlink_status(e2);
                if (e2) continue;
                if (fs::is_directory(s))
                    stack.push_back(it->path());
                else if (fs::is_regular_file(s)) {
                    uint64_t n = fs::file_size(it->path(), e2);
                    if (!e2) f.size += n;
                }
            }
        }
    } else {
        uint64_t n = fs::file_size(game.path, ec);
        f.size = ec ? 0 : n;
    }
    f.found = true;
    // RPG Maker games get only presence and size; the save, state and randomizer checks are
    // skipped.
    if (game.platform == Platform::RpgMaker) return f;
    fs::path base = files_base(game);
    f.save_time = modified(kivrel::persist::GameFiles::named(base, "sav"));
    // States are counted in two ranges, 1 to 4 and 5 to 9, which states_text shows apart.
    f.states = kivrel::persist::count_states(base, 1, 4);
    f.script_states = kivrel::persist::count_states(base, 5, 9);
    auto takes = LibraryView::randomizer_takes;
    // With no randomizer_takes installed, no game is randomizable.
    f.randomizable = takes && takes(game.path);
    return f;
}

size_t fold_randomized(Library& library, const fs::path& hacks,
                       const std::function<std::optional<Clock::time_point>(const Game&)>& played) {
    size_t folded = 0;
    const auto& games = library.games();
    size_t k = 0;
    // k advances only when the game at k is not folded; a fold removes k, so the next game moves
    // into its place.
    while (k < games.size()) {
        const Game& g = games[k];
        std::optional<lib::RandomName> parsed;
        if (inside(g.path, hacks)) parsed = lib::random_name(g.path);
        if (!parsed) {
            ++k;
            continue;
        }
        std::vector<size_t> candidates;
        for (size_t i = 0; i < games.size(); ++i) {
            const Game& b = games[i];
            // Candidates are games outside hacks, not randomized already and on the same platform.
            // They match by serial when both have one, and otherwise by file title against the
            // parsed title.
            if (i == k || inside(b.path, hacks) || b.randomized || b.platform != g.platform) continue;
            bool match = b.serial && g.serial ? *b.serial == *g.serial : lib::file_title(b.title) == parsed->title;
            if (match) candidates.push_back(i);
        }
        // Zero or several matches leave the copy as it is, so an ambiguous copy is never folded
        // into the wrong game.
        if (candidates.size() != 1) {
            ++k;
            continue;
        }
        Game copy = library.remove(k);
        // Removing k shifts later games down one: a candidate at 7 with k 3 is now at 6.
        size_t at = candidates[0] > k ? candidates[0] - 1 : candidates[0];
        auto g_time = played(copy);
        auto b_time = played(games[at]);
        // The copy is on when it was played and not before the base; a tie favours the copy.
        bool on = g_time && (!b_time || *g_time >= *b_time);
        library.edit(at, [&](Game& b) {
            // The base takes the copy's image and seed and adds the copy's play time; the copy's
            // own record is already removed.
            b.randomized = lib::Randomized{copy.path, std::nullopt, parsed->seed, on};
            b.play_time += copy.play_time;
        });
        ++folded;
    }
    return folded;
}

// ---- menu texts ----

std::string play_time_text(std::chrono::nanoseconds played) {
    // Only exactly zero is "None yet"; a nonzero time under a minute gives "Under a minute".
    if (played.count() == 0) return "None yet";
    long long s = std::chrono::duration_cast<std::chrono::seconds>(played).count();
    long long h = s / 3600, m = (s / 60) % 60;
    // 5400 s gives "1 h 30 min"; 7200 s gives "2 h".
    if (s >= 3600) return m > 0 ? fmt::format("{} h {} min", h, m) : fmt::format("{} h", h);
    return m > 0 ? fmt::format("{} min", m) : "Under a minute";
}

std::string size_text(uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1000;
    size_t u = 0;
    // Divides while the value would round to 1000 on display, so 999600 bytes shows "1.0 MB"
    // rather than "1000 KB"; TB is the last unit.
    while (v >= 999.5 && u < 3) {
        v /= 1000;
        ++u;
    }
    // One decimal is kept below 9.95, since 9.95 would round to 10.0: 2500 bytes gives "2.5 KB"
    // and 12300 gives "12 KB".
    return v < 9.95 ? fmt::format("{:.1f} {}", v, units[u]) : fmt::format("{:.0f} {}", v, units[u]);
}

std::string states_text(uint32_t states, uint32_t script_states) {
    // The 4 matches the range of states 1 to 4 counted in gather_facts.
    if (states > 0 && script_states > 0) return fmt::format("{} of {}, and {} from scripts", states, 4, script_states);
    if (states > 0) return fmt::format("{} of {}", states, 4);
    if (script_states > 0) return fmt::format("{} from scripts", script_states);
    return "None";
}

}  // namespace kivrel::library_view
