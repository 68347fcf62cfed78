/*
 * Finds names, icons and box art for library games. Game databases and thumbnail listings are
 * downloaded through the shared endpoints' transport and cached under a root folder, and pictures
 * are saved into the library's cache keyed by CRC-32. Every download goes through fetch_up_to,
 * which shares one mutex with set_endpoints; that mutex guards the endpoints, the hosts found
 * unreachable and a generation counter. look_up_all first loads each missing database on its own
 * thread, then names games with identify and runs make_icon and find_art on up to eight workers.
 * start_look_up runs it on a detached thread and forwards each result over a channel, and apply
 * writes one result into a game record.
 */
#include "boxart/boxart.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <set>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <emu_mkxp/folders.hpp>
#include <emu_os/file.hpp>
#include <emu_os/folders.hpp>

#include "game_db/unicode.hpp"
#include "library/atomic.hpp"
#include "emu_core/utf8.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::boxart {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kListingLife = 2592000;  // 30 days in seconds

std::mutex g_endpoints_mutex;
// Created lazily from default_endpoints by whichever of endpoints() or fetch_up_to first finds it
// empty. It, g_unreachable and g_generation are only touched under g_endpoints_mutex.
std::shared_ptr<const Endpoints> g_endpoints;
// The hosts a download found unreachable (no name resolution or no connection) since the endpoints
// were set: they are not asked again in this run.
std::set<std::string> g_unreachable;
uint64_t g_generation = 0;  // counts set_endpoints calls

// "scheme://authority" of an address, or the whole address without a scheme.
std::string host_of(std::string_view address) {
    auto scheme = address.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto slash = address.find('/', from);
    return std::string(address.substr(0, slash));
}

std::string display(const fs::path& p) { return unicode::lossy(p.native()); }

// A listing or a database as it was downloaded: no larger than its download may be.
constexpr emu_os::file::Cap kListingCap{32 * kMiB, "a list of box art"};
constexpr emu_os::file::Cap kDatabaseCap{32 * kMiB, "a game database"};

// Reads the whole file; the error's text on failure.
emu_core::Result<std::string, std::string> read_file(const fs::path& p, emu_os::file::Cap cap) {
    auto bytes = emu_os::file::read_regular(p, cap);
    // A read failure comes back as its message text only, so callers can wrap it in an Error of
    // their own.
    if (!bytes) return err(bytes.error().message());
    return std::string(bytes->begin(), bytes->end());
}

Result<void> store(const fs::path& file, std::span<const uint8_t> bytes) {
    if (auto e = library::detail::replace_file(file, bytes)) return err(Error::of(*e));
    return {};
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Succeeds for anything stat can see at the path, whatever its type or content, so an empty or
// non-PNG file still counts as present.
bool has_metadata(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool has_png_signature(std::span<const uint8_t> b) {
    static constexpr uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return b.size() >= 8 && std::equal(sig, sig + 8, b.begin());
}

// Answers -1 for any character outside 0-9, a-f and A-F, which parse_listing treats as a malformed
// escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string system_of(Platform p) { return std::string(libretro_system(p).value_or("")); }

std::string picture_address(Platform p, std::string_view kind, std::string_view file) {
    return fmt::format("{}/{}/{}/{}", endpoints().thumbnails, encode(system_of(p)), kind, encode(file));
}

std::string mirror_address(Platform p, std::string_view kind, std::string_view file) {
    std::string system = system_of(p);
    // The mirror's folders use underscores for spaces, so "Nintendo - Game Boy" becomes
    // "Nintendo_-_Game_Boy", and its paths carry an extra "master" segment.
    std::replace(system.begin(), system.end(), ' ', '_');
    return fmt::format("{}/{}/master/{}/{}", endpoints().mirror, encode(system), kind, encode(file));
}

enum class Attempt { Found, Nothing };

// Tries the wanted picture names of a database name on each platform in turn.
Result<Attempt> exact_name(const fs::path& root, uint32_t crc, std::string_view kind,
                           const std::optional<std::string>& name, const std::vector<Platform>& platforms) {
    if (!name || platforms.empty()) return Attempt::Nothing;
    std::vector<std::string> wanted = wanted_names(*name);
    for (Platform p : platforms) {
        auto list = listing(root, p, kind);
        std::vector<std::string> tries;
        // With a listing, only the wanted names it contains are tried, in wanted order, and an
        // empty listing skips the platform. When the listing cannot be had, every wanted name is
        // tried blind.
        if (list) {
            if (list->empty()) continue;
            for (const auto& w : wanted)
                if (std::find(list->begin(), list->end(), w) != list->end()) tries.push_back(w);
        } else {
            tries = wanted;
        }
        for (const auto& file : tries) {
            auto got = picture(p, kind, file);
            // A download failure other than a 404 ends the whole search with that error instead of
            // trying the next name. A 404 moves on to the next name.
            if (!got) return err(std::move(got).error());
            if (!got.value()) continue;
            // The first picture found is saved and ends the search, so earlier wanted names and
            // earlier platforms take priority.
            auto saved = save_art(root, crc, **got);
            if (!saved) return err(std::move(saved).error());
            return Attempt::Found;
        }
    }
    return Attempt::Nothing;
}

// The text before the last dot of a file name, where a leading only dot and ".." keep the whole name.
std::string file_stem(const fs::path& path) {
    std::string name = library::final_name(path);
    // When final_name is empty for a path ending in "..", the name is restored so ".." comes back
    // whole instead of going through stem_of.
    if (name.empty() && path.filename() == "..") name = "..";
    if (name == "..") return name;
    return std::string(library::stem_of(name));
}

}  // namespace

std::string Error::full_text() const {
    std::string text = message;
    // Walks the cause chain: "reading f" caused by "x" caused by "y" gives "reading f: x: y".
    for (const Error* c = cause.get(); c; c = c->cause.get()) text += ": " + c->message;
    return text;
}

Endpoints endpoints() {
    std::lock_guard lock(g_endpoints_mutex);
    // Answers a copy of the shared endpoints, so the caller keeps using them even if set_endpoints
    // replaces them meanwhile.
    if (!g_endpoints) g_endpoints = std::make_shared<const Endpoints>(default_endpoints());
    return *g_endpoints;
}

void set_endpoints(Endpoints e) {
    std::lock_guard lock(g_endpoints_mutex);
    g_endpoints = std::make_shared<const Endpoints>(std::move(e));
    // Clearing the set and bumping the generation keeps a download started under the old endpoints
    // from marking a host unreachable for the new ones.
    g_unreachable.clear();
    ++g_generation;
}

Result<std::optional<Bytes>> fetch_up_to(const std::string& address, uint32_t seconds, uint64_t cap) {
    const std::string host = host_of(address);
    Transport transport;
    uint64_t generation = 0;
    {
        std::lock_guard lock(g_endpoints_mutex);
        // A host already found unreachable is refused at once, without calling the transport.
        if (g_unreachable.count(host)) return err(Error::of(std::string(OFFLINE)));
        if (!g_endpoints) g_endpoints = std::make_shared<const Endpoints>(default_endpoints());
        // The transport is copied out so the download itself runs without holding the mutex.
        transport = g_endpoints->transport;
        generation = g_generation;
    }
    auto got = transport(address, seconds, cap);
    if (got) return std::optional<Bytes>(std::move(got).value());
    const DownloadFailure& f = got.error();
    if (f.kind == DownloadFailure::Kind::Offline) {
        std::lock_guard lock(g_endpoints_mutex);
        // The host is marked only when no set_endpoints call happened during the download. Later
        // downloads to it then fail immediately as offline.
        if (generation == g_generation) g_unreachable.insert(host);
    }
    switch (f.kind) {
        case DownloadFailure::Kind::Status:
            // A 404 is the only status answered as an empty optional; every other status becomes
            // an error naming it.
            if (f.status == "404") return std::optional<Bytes>();
            return err(Error::of(fmt::format("cannot download {}: HTTP status \"{}\"", address, f.status)));
        case DownloadFailure::Kind::Spawn: return err(Error::of(f.text));
        case DownloadFailure::Kind::Offline: return err(Error::of(std::string(OFFLINE)));
        case DownloadFailure::Kind::Other: break;
    }
    return err(Error::of(fmt::format("cannot download {}: {}", address, f.text)));
}

std::string encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Keeps letters, digits and "-._~" and writes every other byte as %XX in upper-case hex,
        // including each byte of a multibyte UTF-8 character. "Game Boy" becomes "Game%20Boy".
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string_view> libretro_system(Platform p) {
    switch (p) {
        case Platform::Gb: return "Nintendo - Game Boy";
        case Platform::Gbc: return "Nintendo - Game Boy Color";
        case Platform::Gba: return "Nintendo - Game Boy Advance";
        case Platform::Nds: return "Nintendo - Nintendo DS";
        case Platform::N3ds: return "Nintendo - Nintendo 3DS";
        case Platform::RpgMaker: return std::nullopt;
    }
    return std::nullopt;
}

std::vector<Platform> candidates(Platform p) {
    switch (p) {
        // Game Boy and Game Boy Color games are looked for in their own system's database first,
        // then in the other's. RPG Maker games are looked for in none.
        case Platform::Gb: return {Platform::Gb, Platform::Gbc};
        case Platform::Gbc: return {Platform::Gbc, Platform::Gb};
        case Platform::Gba: return {Platform::Gba};
        case Platform::Nds: return {Platform::Nds};
        case Platform::N3ds: return {Platform::N3ds};
        case Platform::RpgMaker: return {};
    }
    return {};
}

Result<void> save_art(const fs::path& root, uint32_t crc, std::span<const uint8_t> bytes) {
    auto saved = library::save_art(root, crc, bytes);
    if (!saved) return err(Error::of(std::move(saved).error()));
    return {};
}

Result<fs::path> save_icon(const fs::path& root, uint32_t crc, const rom_info::Icon& rgba) {
    auto saved = library::save_icon(root, crc, rgba);
    if (!saved) return err(Error::of(std::move(saved).error()));
    return std::move(saved).value();
}

fs::path listing_path(const fs::path& root, Platform p, std::string_view kind) {
    // Example: Game Boy box art listings are kept at root/listings/"Nintendo - Game Boy -
    // Named_Boxarts.txt".
    return root / "listings" / fmt::format("{} - {}.txt", system_of(p), kind);
}

std::vector<std::string> parse_listing(std::string_view page) {
    constexpr std::string_view marker = "href=\"";
    std::vector<std::string> names;
    // Each piece runs from just after one href=" to the next marker, and only the text up to its
    // first quote is the link. A piece with no quote is skipped.
    size_t pos = page.find(marker);
    while (pos != std::string_view::npos) {
        size_t start = pos + marker.size();
        size_t next = page.find(marker, start);
        std::string_view piece = page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        pos = next;
        size_t quote = piece.find('"');
        if (quote == std::string_view::npos) continue;
        std::string link(piece.substr(0, quote));
        // &amp; becomes & before percent-decoding, so "A&amp;B.png" yields "A&B.png".
        for (size_t at; (at = link.find("&amp;")) != std::string::npos;) link.replace(at, 5, "&");
        std::string decoded;
        bool ok = true;
        for (size_t i = 0; i < link.size(); ++i) {
            // A '%' within the last two characters is kept literally. A '%' followed by a non-hex
            // digit drops the whole link.
            if (link[i] == '%' && i + 2 < link.size()) {
                int hi = hex_digit(link[i + 1]), lo = hex_digit(link[i + 2]);
                if (hi < 0 || lo < 0) {
                    ok = false;
                    break;
                }
                // Example: "A%20B.png" turns the digits 2 and 0 into 2*16+0 = 32, a space, giving
                // "A B.png".
                decoded += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                decoded += link[i];
            }
        }
        // Only valid UTF-8 names ending in ".png" with no '/' are kept, so folder links are
        // dropped.
        if (!ok || !unicode::valid_utf8(decoded)) continue;
        if (decoded.size() < 4 || decoded.compare(decoded.size() - 4, 4, ".png") != 0) continue;
        if (decoded.find('/') != std::string::npos) continue;
        names.push_back(std::move(decoded));
    }
    return names;
}

Result<std::vector<std::string>> listing(const fs::path& root, Platform p, std::string_view kind) {
    fs::path file = listing_path(root, p, kind);
    std::optional<std::vector<std::string>> cached;
    // The cache is used only when it can be read within the cap, is valid UTF-8 and is not blank.
    if (auto text = read_file(file, kListingCap); text && unicode::valid_utf8(*text) && !unicode::trim(*text).empty()) {
        std::vector<std::string> lines;
        std::string_view t = *text;
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            std::string_view line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            // Lines split at '\n' lose one trailing '\r'; the last line, with no newline after it,
            // keeps any '\r'.
            if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.emplace_back(line);
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        cached = std::move(lines);
    }
    if (cached) {
        std::error_code ec;
        auto when = fs::last_write_time(file, ec);
        if (!ec) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - when).count();
            // Fresh means written between 0 and 30 days ago. A future or unreadable modification
            // time is refreshed like a stale listing.
            if (age >= 0 && age < kListingLife) return *cached;
        }
    }

    std::string system = system_of(p);
    auto refresh = [&]() -> Result<std::vector<std::string>> {
        std::string address = fmt::format("{}/{}/{}/", endpoints().thumbnails, encode(system), kind);
        // Listings get 120 seconds and the listing cap. A 404 is an error here, reported as the
        // system having no pictures of this kind.
        auto got = fetch_up_to(address, 120, kListingCap.bytes);
        if (!got) return err(std::move(got).error());
        if (!got.value())
            return err(Error::of(fmt::format("libretro lists no {} for {}", kind, system)));
        const Bytes& body = **got;
        std::string text = unicode::lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        auto names = parse_listing(text);
        // An empty parse is refused before storing, so a garbled page never replaces the cache.
        if (names.empty())
            return err(Error::of(fmt::format("libretro's list of {} for {} came down empty or garbled", kind, system)));
        // Stored one name per line with no trailing newline, the form the cache reader above
        // splits back apart.
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) joined += '\n';
            joined += names[i];
        }
        auto saved = store(file, as_bytes(joined));
        if (!saved) return err(std::move(saved).error());
        return names;
    };
    auto fresh = refresh();
    if (fresh) return fresh;
    // A failed refresh still answers the stale cached names when there are any, otherwise the
    // refresh error.
    if (cached) return *cached;
    return fresh;
}

std::string picture_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (std::string_view("&*/:`<>?\\|\"").find(c) != std::string_view::npos) c = '_';
    return out + ".png";
}

Result<std::optional<Bytes>> picture(Platform p, std::string_view kind, std::string_view file) {
    std::string address = picture_address(p, kind, file);
    auto got = fetch_up_to(address, 60, 16 * kMiB);
    if (!got) {
        auto mirrored = fetch_up_to(mirror_address(p, kind, file), 60, 16 * kMiB);
        // When the mirror also fails, the thumbnail server's error is answered, not the mirror's.
        if (!mirrored) return got;
        got = std::move(mirrored);
    }
    // A 404 from whichever source answered gives none. A server 404 never reaches the mirror,
    // because only errors do.
    if (!got.value()) return std::optional<Bytes>();
    // The body's first eight bytes must match the signature table. Otherwise the error names the
    // server address even when the mirror supplied the body.
    if (!has_png_signature(**got)) return err(Error::of(fmt::format("{} is not a PNG", address)));
    return got;
}

std::vector<std::string> wanted_names(std::string_view name) {
    std::vector<std::string> out;
    // Each candidate becomes a picture file name before the repeat check, so names differing only
    // in replaced characters count once.
    auto add = [&](std::string n) {
        n = picture_name(n);
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
    };
    add(std::string(name));
    // Example: "Foo (USA) (Rev 1)" adds "Foo (USA) (Rev 1).png", then "Foo (USA).png" because " ("
    // comes before the first ')', then the base name with each of the five regions.
    if (auto close = name.find(')'); close != std::string_view::npos) {
        if (name.substr(0, close).find(" (") != std::string_view::npos) add(std::string(name.substr(0, close + 1)));
    }
    std::string_view base = game_db::base_name(name);
    for (auto region : {"USA", "USA, Europe", "World", "Europe", "Japan"})
        add(fmt::format("{} ({})", base, region));
    return out;
}

void find_art(const fs::path& root, const library::Game& game, const std::optional<std::string>& name,
              const std::vector<Platform>& platforms) {
    if (is_png(art_path(root, game.crc32))) return;
    auto exact = exact_name(root, game.crc32, kBoxarts, name, platforms);
    // A download error in the exact search stops the whole step; the fuzzy match and the titles
    // are not tried.
    if (!exact || exact.value() == Attempt::Found) return;

    std::vector<std::string> keys;
    // Keys come from the game's title and its database name, with empty keys dropped. A listing
    // entry matches when its key, without ".png", equals either.
    if (auto k = game_db::title_key(game.title); !k.empty()) keys.push_back(std::move(k));
    if (name)
        if (auto k = game_db::title_key(*name); !k.empty()) keys.push_back(std::move(k));
    if (!keys.empty()) {
        for (Platform p : platforms) {
            auto list = listing(root, p, kBoxarts);
            if (!list) continue;
            const std::string* best = nullptr;
            unsigned best_value = 0;
            for (const auto& entry : *list) {
                std::string_view bare = entry;
                if (bare.size() >= 4 && bare.substr(bare.size() - 4) == ".png") bare.remove_suffix(4);
                std::string key = game_db::title_key(bare);
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
                unsigned value = game_db::preference(bare);
                // The lowest preference value wins, and on a tie the earlier entry stays because
                // the comparison is strict.
                if (!best || value < best_value) {
                    best = &entry;
                    best_value = value;
                }
            }
            if (!best) continue;
            auto got = picture(p, kBoxarts, *best);
            // A download error ends the step, and a 404 moves on to the next platform. The save's
            // result is ignored.
            if (!got) return;
            if (!got.value()) continue;
            (void)save_art(root, game.crc32, **got);
            return;
        }
    }
    (void)exact_name(root, game.crc32, kTitles, name, platforms);
}

void make_icon(const fs::path& root, const library::Game& game) {
    // Anything already at the icon path, even a non-PNG, skips the icon step.
    if (has_metadata(icon_path(root, game.crc32))) return;
    if (game.platform == Platform::RpgMaker) {
        // An RPG Maker icon needs both an app icon saver and a player app found for the game's
        // path; otherwise nothing is made.
        if (auto saver = app_icon_saver())
            if (auto app = emu_mkxp::player_app(game.path)) saver(*app, icon_path(root, game.crc32));
        return;
    }
    if (game.platform != Platform::Nds) return;
    auto opened = emu_os::file::File::open_regular(game.path);
    if (!opened) return;
    auto read_at = [&f = *opened](uint64_t offset, uint8_t* out, size_t n) { return f.read_at(offset, out, n); };
    uint8_t head[108];
    std::vector<uint8_t> banner(rom_info::kBannerSize);
    bool ok = read_at(0, head, sizeof head);
    // Header bytes 0x68-0x6B form a little-endian offset: bytes 00 12 34 00 give 0x341200, where
    // the banner is read next. Zero means no banner is read.
    uint32_t offset = ok ? uint32_t(head[0x68]) | uint32_t(head[0x69]) << 8 | uint32_t(head[0x6A]) << 16 |
                               uint32_t(head[0x6B]) << 24
                         : 0;
    ok = ok && offset != 0 && read_at(offset, banner.data(), banner.size());
    // The ROM file is closed, by assigning an empty File, before the icon is decoded and saved.
    opened = emu_os::file::File();
    if (ok) (void)save_icon(root, game.crc32, rom_info::icon_in_banner(banner));
}

fs::path database_path(const fs::path& root, Platform p) { return root / "databases" / (system_of(p) + ".dat"); }

Result<std::shared_ptr<const game_db::GameDb>> load_database(const fs::path& root, Platform p) {
    std::string system = system_of(p);
    fs::path file = database_path(root, p);
    std::error_code ec;
    // A database is downloaded only when nothing exists at its path; an existing file is never
    // refreshed here.
    if (!has_metadata(file)) {
        std::string address = fmt::format("{}/{}.dat", endpoints().database, encode(system));
        auto got = fetch_up_to(address, 60, kDatabaseCap.bytes);
        if (!got) return err(std::move(got).error());
        if (!got.value()) return err(Error::of(fmt::format("no game database for {}", system)));
        const Bytes& body = **got;
        std::string text = unicode::lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        // The body is parsed before storing, so an empty or garbled download is never cached.
        if (game_db::GameDb::parse(text).empty())
            return err(Error::of(fmt::format("the game database for {} came down empty or garbled", system)));
        // The raw bytes are stored and then read back through the same path below, like any cached
        // database.
        auto saved = store(file, body);
        if (!saved) return err(std::move(saved).error());
    }
    auto text = read_file(file, kDatabaseCap);
    if (!text) return err(Error::caused(fmt::format("reading {}", display(file)), Error::of(text.error())));
    if (!unicode::valid_utf8(*text))
        return err(Error::caused(fmt::format("reading {}", display(file)),
                                 Error::of("stream did not contain valid UTF-8")));
    auto db = std::make_shared<const game_db::GameDb>(game_db::GameDb::parse(*text));
    if (db->empty()) {
        // An unusable cached file is deleted so the next load downloads it again.
        fs::remove(file, ec);
        return err(Error::of(fmt::format("the game database for {} was empty or garbled", system)));
    }
    return std::shared_ptr<const game_db::GameDb>(std::move(db));
}

std::optional<std::string> identify(const game_db::GameDb& db, const library::Game& game) {
    if (auto* n = db.by_crc32(game.crc32)) return *n;
    if (game.serial)
        if (auto* n = db.by_serial(*game.serial)) return *n;
    std::string file = unicode::lossy(file_stem(game.path));
    // Underscores become spaces, so "Foo_Bar (USA)" becomes "Foo Bar (USA)"; its lower-cased base
    // name picks the candidate list.
    std::replace(file.begin(), file.end(), '_', ' ');
    auto* list = db.by_title(unicode::to_lower(game_db::base_name(file)));
    if (!list || list->empty()) return std::nullopt;
    // A candidate equal to the file name apart from ASCII case wins outright. Otherwise the lowest
    // preference value wins, the first one on ties.
    for (const auto& n : *list)
        if (emu_core::utf8::ascii_iequal(n, file)) return n;
    const std::string* best = &list->front();
    unsigned best_value = game_db::preference(*best);
    for (const auto& n : *list) {
        unsigned v = game_db::preference(n);
        if (v < best_value) {
            best = &n;
            best_value = v;
        }
    }
    return *best;
}

void look_up_all(const fs::path& root, const std::vector<library::Game>& games, LoadedDatabases& databases,
                 const std::function<void(LookUpResult)>& report, const std::atomic<bool>* stop) {
    auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    // The workers read a snapshot of the shared map, so identifying a game needs no lock.
    std::map<Platform, std::shared_ptr<const game_db::GameDb>> have;
    {
        std::lock_guard lock(databases.mutex);
        have = databases.map;
    }
    // Only platforms still missing for games not yet looked up are loaded.
    std::set<Platform> needed;
    for (const auto& g : games)
        if (!g.looked_up)
            for (Platform p : candidates(g.platform))
                if (!have.count(p)) needed.insert(p);

    std::map<Platform, std::string> failures;
    {
        std::vector<std::pair<Platform, std::thread>> loaders;
        // The slots are sized before any thread starts, so each thread's pointer into the vector
        // stays valid, and each thread writes only its own slot.
        std::vector<std::optional<Result<std::shared_ptr<const game_db::GameDb>>>> loaded(needed.size());
        size_t i = 0;
        for (Platform p : needed) {
            auto* slot = &loaded[i++];
            loaders.emplace_back(p, std::thread([&root, p, slot] { slot->emplace(load_database(root, p)); }));
        }
        i = 0;
        // Threads are joined in start order, matching slot index i. Loaded databases go into the
        // shared map under its mutex, and each failure's full text is kept for every game of that
        // platform.
        for (auto& [p, t] : loaders) {
            t.join();
            auto& r = *loaded[i++];
            if (r) {
                std::lock_guard lock(databases.mutex);
                databases.map[p] = r.value();
            } else {
                failures[p] = r.error().full_text();
            }
        }
    }
    {
        std::lock_guard lock(databases.mutex);
        // The snapshot is taken again so the workers see the databases just loaded.
        have = databases.map;
    }
    if (games.empty()) return;

    std::atomic<size_t> next{0};
    auto work = [&] {
        // Each worker checks the stop flag, then claims the next index, so a game already claimed
        // still finishes and is reported.
        for (size_t i; !stopped() && (i = next.fetch_add(1)) < games.size();) {
            const library::Game& g = games[i];
            LookUpResult result{g.path, g.crc32, std::nullopt, std::nullopt};
            std::vector<Platform> platforms = candidates(g.platform);
            // A game looked up before keeps its name and consults no database.
            if (g.looked_up) {
                result.name = g.name;
            } else {
                for (Platform p : platforms) {
                    auto db = have.find(p);
                    // A missing database fails the game and ends its search even if a later
                    // candidate is loaded. A Game Boy game that its Game Boy database cannot name
                    // reports the Game Boy Color load's failure if that load failed.
                    if (db == have.end()) {
                        auto f = failures.find(p);
                        result.failure = Error::of(f != failures.end() ? f->second
                                                                       : fmt::format("no game database for {}",
                                                                                     system_of(p)));
                        break;
                    }
                    if (auto n = identify(*db->second, g)) {
                        result.name = std::move(n);
                        break;
                    }
                }
            }
            // A failed game gets neither icon nor art. A game with no name still gets both, with
            // art searched by title alone.
            if (!result.failure) {
                make_icon(root, g);
                find_art(root, g, result.name, platforms);
            }
            report(std::move(result));
        }
    };
    // At most eight workers run, fewer when there are fewer games, and report is called from all
    // of them concurrently.
    size_t count = std::min<size_t>(games.size(), 8);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < count; ++i) workers.emplace_back(work);
    for (auto& t : workers) t.join();
}

Applied apply(library::Game& g, const LookUpResult& result) {
    Applied out;
    out.game = &g;
    if (result.failure) {
        if (!g.looked_up) out.failure = result.failure->full_text();
    } else if (result.name) {
        g.title = game_db::display_title(*result.name);
        g.name = result.name;
        g.looked_up = true;
    } else {
        g.name.reset();
        g.looked_up = true;
    }
    return out;
}

emu_core::Result<emu_core::Receiver<LookUpResult>, std::string> start_look_up(
    fs::path root, std::vector<library::Game> games, std::shared_ptr<LoadedDatabases> databases) {
    // The sender moves into the detached thread and the receiver goes to the caller.
    auto [tx, rx] = emu_core::channel<LookUpResult>();
    try {
        std::thread([root = std::move(root), games = std::move(games), databases = std::move(databases),
                     tx = std::move(tx)]() mutable {
            pthread_setname_np(pthread_self(), "box-art");
            // No stop flag is passed, so the run always goes through every game.
            look_up_all(root, games, *databases, [&tx](LookUpResult r) { tx.send(std::move(r)); });
            tx.close();
        }).detach();
    } catch (const std::system_error& e) {
        return err(std::string(e.what()));
    }
    return std::move(rx);
}

}  // namespace kivrel::boxart
