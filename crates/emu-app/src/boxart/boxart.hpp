#pragma once
// Box art, icons and the game look-up: the picture cache, downloads from libretro's thumbnail server
// (with its mirror), the cached game databases, and the look-up run that names library games.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/channel.hpp"
#include "emu_core/result.hpp"
#include "game_db/game_db.hpp"
#include "library/library.hpp"
#include "library/pictures.hpp"
#include "rom_info/rom_info.hpp"

namespace kivrel::boxart {

using rom_info::Platform;
using Bytes = std::vector<uint8_t>;

// A failure with a message and an optional cause; its full text is the message, ": " and the cause's.
struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;

    static Error of(std::string message) { return {std::move(message), nullptr}; }
    static Error caused(std::string message, Error cause) {
        return {std::move(message), std::make_shared<const Error>(std::move(cause))};
    }
    std::string full_text() const;
};

template <class T>
using Result = emu_core::Result<T, Error>;

// The text of a download that failed because no network answers, and whether a failure's full text is
// (or ends in) it.
inline constexpr std::string_view OFFLINE = "offline";
inline bool is_offline(std::string_view full_text) {
    return full_text == OFFLINE ||
           (full_text.size() > OFFLINE.size() + 2 && full_text.ends_with(OFFLINE) &&
            full_text.substr(full_text.size() - OFFLINE.size() - 2, 2) == ": ");
}

// ---- Downloads ----------------------------------------------------------------------------------

// How one download failed below the box-art module.
struct DownloadFailure {
    enum class Kind : uint8_t { Spawn, Status, Offline, Other };
    Kind kind = Kind::Other;
    std::string status;  // Status: the code as the server gave it
    std::string text;    // the download error's text
};
// Fetches an address into memory within a time limit (seconds) and a size cap (bytes).
using Transport =
    std::function<emu_core::Result<Bytes, DownloadFailure>(const std::string& address, uint32_t seconds, uint64_t cap)>;

// Where the databases and pictures come from, and how they are fetched.
struct Endpoints {
    std::string database;    // ends in "/metadat/no-intro"
    std::string thumbnails;  // the thumbnail server's host
    std::string mirror;      // a raw-file host followed by "/libretro-thumbnails"
    Transport transport;     // curl through emu_os::fetch, https only
};
// Downloads through the system's curl (emu_os::fetch), https only unless `loopback` also admits
// plain-http addresses of 127.0.0.1.
Transport curl_transport(bool loopback);
Endpoints default_endpoints();
Endpoints endpoints();
// Replaces the endpoints for the whole process (tests point them at a loopback server), forgetting
// which hosts were found unreachable.
void set_endpoints(Endpoints e);

// One download: the body, none when the server answered 404, or a failure ("offline", without asking,
// once the host is known unreachable).
Result<std::optional<Bytes>> fetch_up_to(const std::string& address, uint32_t seconds, uint64_t cap);
// Percent-encodes a text as one segment of an address path.
std::string encode(std::string_view text);

// libretro's name of a platform's system (none for RPG Maker).
std::optional<std::string_view> libretro_system(Platform p);
// The databases a game is looked for in, in order.
std::vector<Platform> candidates(Platform p);

// ---- The picture cache ----------------------------------------------------------------------------

// The cache itself belongs to the library; box art fills it.
using library::app_icon_saver;
using library::AppIconSaver;
using library::art_path;
using library::cache_root;
using library::encode_png;
using library::icon_path;
using library::is_png;
using library::set_app_icon_saver;
Result<void> save_art(const std::filesystem::path& root, uint32_t crc32, std::span<const uint8_t> bytes);
// Stores a 32x32 RGBA icon as a 128x128 PNG; answers its path.
Result<std::filesystem::path> save_icon(const std::filesystem::path& root, uint32_t crc32, const rom_info::Icon& rgba);

// ---- Thumbnail listings and pictures --------------------------------------------------------------

inline constexpr std::string_view kBoxarts = "Named_Boxarts";
inline constexpr std::string_view kTitles = "Named_Titles";

std::filesystem::path listing_path(const std::filesystem::path& root, Platform p, std::string_view kind);
// The picture file names of a listing page, in page order.
std::vector<std::string> parse_listing(std::string_view page);
// The cached listing when fresh (under 30 days), else refreshed; a stale one when refreshing fails.
Result<std::vector<std::string>> listing(const std::filesystem::path& root, Platform p, std::string_view kind);
// A database name as the thumbnail server names its picture ("&*/:`<>?\|\"" become '_', ".png" added).
std::string picture_name(std::string_view name);
// One picture from the server, or from the mirror when the server fails (not when it answers 404).
Result<std::optional<Bytes>> picture(Platform p, std::string_view kind, std::string_view file);
// The picture names tried for a database name, in order, without repeats.
std::vector<std::string> wanted_names(std::string_view name);
// The box-art step of one game.
void find_art(const std::filesystem::path& root, const library::Game& game, const std::optional<std::string>& name,
              const std::vector<Platform>& platforms);
// The icon step of one game: a DS banner icon, or an RPG Maker player app's icon through the app icon saver.
void make_icon(const std::filesystem::path& root, const library::Game& game);

// ---- Game databases and the look-up ---------------------------------------------------------------

// Databases loaded in this run of the program, shared by the look-up runs.
struct LoadedDatabases {
    std::mutex mutex;
    std::map<Platform, std::shared_ptr<const game_db::GameDb>> map;
};

std::filesystem::path database_path(const std::filesystem::path& root, Platform p);
// The platform's database from the cache, downloaded first when it is missing.
Result<std::shared_ptr<const game_db::GameDb>> load_database(const std::filesystem::path& root, Platform p);
// The database name of a game in one database, by CRC-32, serial, then file name.
std::optional<std::string> identify(const game_db::GameDb& db, const library::Game& game);

struct LookUpResult {
    std::filesystem::path path;
    uint32_t crc32 = 0;
    std::optional<std::string> name;  // the database name, when there is one
    std::optional<Error> failure;     // the game cannot be looked up now
};

// Looks up every game (blocking): loads the needed databases (one thread each), then names and fetches
// pictures on up to 8 worker threads, reporting each game from the thread that handled it. Once `stop`
// is set no further game is started.
void look_up_all(const std::filesystem::path& root, const std::vector<library::Game>& games,
                 LoadedDatabases& databases, const std::function<void(LookUpResult)>& report,
                 const std::atomic<bool>* stop = nullptr);

// Applies one result to its game's record (of the result's path and crc32): a name sets the title (its
// display title), the name and looked_up; no name clears the name and sets looked_up; a failure changes
// nothing. Answers the record and, for a failure on a record not yet looked up, the failure's full text.
struct Applied {
    library::Game* game = nullptr;
    std::optional<std::string> failure;
};
Applied apply(library::Game& game, const LookUpResult& result);

// Runs look_up_all on a thread named "box-art"; each result arrives on the receiver, which closes
// when the run is over. Dropping the receiver discards later results (the run still finishes).
// Fails with the error text when the thread cannot be started.
emu_core::Result<emu_core::Receiver<LookUpResult>, std::string> start_look_up(
    std::filesystem::path root, std::vector<library::Game> games, std::shared_ptr<LoadedDatabases> databases);

}  // namespace kivrel::boxart
