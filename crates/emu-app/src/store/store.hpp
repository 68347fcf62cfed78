#pragma once
// The homebrew store's data side: offers read from the Homebrew Hub and Universal-DB catalogs,
// the built-in compatibility verdicts, getting and installing an offer, offer pictures, and the
// catalog thread with its cache. Nothing here touches the UI.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "boxart/boxart.hpp"
#include "emu_core/channel.hpp"
#include "emu_core/result.hpp"
#include "library/library.hpp"
#include "rom_info/rom_info.hpp"

namespace kivrel::store {

namespace fs = std::filesystem;
using rom_info::Platform;
// A failure with its chain of causes; `full_text` joins them outermost first with ": ".
using Error = boxart::Error;
template <class T>
using Result = emu_core::Result<T, Error>;

// ---- Offers ---------------------------------------------------------------------------------------

enum class Source : uint8_t { HomebrewHub = 0, UniversalDb = 1 };
// "hh" / "udb".
std::string_view prefix(Source s);
// "Homebrew Hub" / "Universal-DB".
std::string_view display_name(Source s);
// "homebrew-hub.json" / "universal-db.json".
std::string_view cache_file(Source s);

enum class Kind : uint8_t { Game = 0, Demo = 1, Music = 2, Tool = 3 };
// A Homebrew Hub "typetag": "demo", "music", "tool" and "homebrew" name their kinds; anything
// else (or none) is a game.
Kind from_typetag(std::optional<std::string_view> typetag);

struct Offer {
    std::string slug;
    std::string title;
    std::string developers;
    std::string description;
    std::vector<std::string> tags;
    std::string added;
    std::string url;
    std::string file;
    std::vector<std::string> pictures;  // the first is the cover
    std::optional<std::string> licence;
    std::optional<std::string> website;
    Source source = Source::HomebrewHub;
    bool checked = false;
    Kind kind = Kind::Game;
    Platform platform = Platform::Gb;

    // "{prefix}:{slug}".
    std::string key() const;
    bool operator==(const Offer&) const = default;
};

struct Catalog {
    std::vector<Offer> offers;
    bool fresh = false;
};

// What the catalog thread sends: a catalog or a failure text.
using CatalogMessage = std::variant<Catalog, std::string>;

// Offer keys never offered, in byte order.
extern const std::vector<std::string_view> HIDDEN;
bool hidden(std::string_view key);

// Reads a catalog text. `homebrew_hub` is the Homebrew Hub origin the entries' files live under.
Result<std::vector<Offer>> parse(std::string_view text, Source source);
Result<std::vector<Offer>> parse(std::string_view text, Source source, std::string_view homebrew_hub);

// Kept characters (Unicode letters and numbers, space, ".", "_", "-", "(", ")"), every other one
// as "_", trimmed, without leading dots. Never holds a path separator, never "." or "..".
std::string safe_name(std::string_view text);
// safe_name of the last "/"-separated piece; none when that is empty.
std::optional<std::string> file_name(std::string_view text);
// The runs of ASCII letters and digits of a name's file stem.
std::vector<std::string> words(std::string_view name);
// GB / GBC / GBA by the extension of the last component.
std::optional<Platform> platform_of_file(std::string_view name);
// Whether a download name is taken for the DS (`also_3ds`: the entry is for the 3DS as well) and
// its score.
std::pair<bool, int32_t> download_score_ds(std::string_view name, bool also_3ds);
std::pair<bool, int32_t> download_score_3ds(std::string_view name);

// ---- Verdicts ---------------------------------------------------------------------------------------

namespace verdicts {
using Map = std::unordered_map<std::string, std::string>;
// The built-in list, a TOML document.
extern const std::string_view TEXT;
// The "verdicts" table of a TOML text; empty when the text does not read as one table of strings.
Map read(std::string_view text);
// The built-in verdicts, read once per process.
const Map& VERDICTS();
}  // namespace verdicts

// ---- Addresses --------------------------------------------------------------------------------------

inline constexpr std::string_view HOMEBREW_HUB = "https://hh3.gbdev.io";
inline constexpr std::string_view UNIVERSAL_DB = "https://db.universal-team.net/data/full.json";
// The addresses in use: the constants, or KIVREL_STORE_HOMEBREW_HUB / KIVREL_STORE_UNIVERSAL_DB
// when they hold an https address (any other value is ignored with a warning, once per value).
std::string homebrew_hub();
std::string universal_db();

// ---- Getting an offer -------------------------------------------------------------------------------

// games/Store/{prefix}/{safe slug}.
fs::path install_dir(const fs::path& games, const Offer& offer);
// Only the best 3DS game of a list: .3dsx, then .cia, then other 3DS files, then the rest.
std::vector<fs::path> best_3ds_game(std::vector<fs::path> paths);

// The installed games, or a message for the player.
using GetResult = std::variant<std::vector<library::Game>, std::string>;
// Downloads, installs and reads one offer (blocking). `placed`, when given, is asked once the games are
// in place: false (the app quits and will not keep them) removes them again and ends the get.
GetResult get_offer(const Offer& offer, const fs::path& games, const std::optional<fs::path>& cache,
                    const std::function<bool()>& placed = {});

// ---- Pictures ---------------------------------------------------------------------------------------

struct Picture {
    enum class State : uint8_t { Waiting, Missing, Ready };
    State state = State::Waiting;
    fs::path path;  // Ready: the cached PNG file

    static Picture waiting() { return {}; }
    static Picture missing() { return {State::Missing, {}}; }
    static Picture ready(fs::path p) { return {State::Ready, std::move(p)}; }
    bool operator==(const Picture&) const = default;
};

// "{crc32:08X}-{length}.png" of an address.
std::string picture_name(std::string_view address);
// The picture cache: store/pictures in the cache folder.
fs::path pictures_dir(const fs::path& cache);
// The whole-number enlargement of a w × h picture.
uint32_t enlargement(uint32_t w, uint32_t h);
// The cached PNG of an address, downloaded and enlarged when not cached yet; none when the address
// gives no picture.
Result<std::optional<fs::path>> download_picture(const fs::path& cache, const std::string& address);

// The addresses waiting for a picture thread; the newest is served first. Closing it ends the
// threads once they are idle.
struct Wanted {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::string> stack;
    bool closed = false;

    void push(std::string address);
    void close();
    // The newest address, waiting while there is none; none once closed.
    std::optional<std::string> take();
};

using PictureMessage = std::pair<std::string, Picture>;
// One picture thread: answers addresses until the queue closes or the receiver is gone.
// `send` answers false once the receiver is gone.
void serve_pictures(const fs::path& cache, const std::shared_ptr<Wanted>& wanted,
                    const std::function<bool(PictureMessage)>& send);

// ---- Catalogs -----------------------------------------------------------------------------------------

inline constexpr uint32_t HH_PAGE_SIZE = 500;
inline constexpr uint32_t HH_MAX_PAGES = 40;
inline constexpr int64_t FRESH_SECONDS = 86400;

fs::path store_dir(const fs::path& cache);
// The catalog the two cache files hold.
Catalog cached(const fs::path& cache);
// The text kept as "homebrew-hub.json": every entry of the search pages.
Result<std::string> fetch_homebrew_hub();
// The Universal-DB list as UTF-8 text.
Result<std::string> fetch_universal_db();
// The catalog run: the cached catalog, then a refresh when stale or asked for (blocking).
void fetch(const fs::path& cache, bool refresh, const std::function<bool(CatalogMessage)>& send);

// ---- Threads ------------------------------------------------------------------------------------------

// Threads started for a view; going away closes the picture queue and waits for every thread, so
// none runs on while the process exits.
class Threads {
public:
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads();
    // Starts a named thread; the error text when it cannot be started.
    emu_core::Result<void, std::string> start(std::string name, std::function<void()> body);
    // Closed (and its sleepers woken) before joining.
    std::shared_ptr<Wanted> wanted = std::make_shared<Wanted>();

private:
    struct Running {
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };
    std::vector<Running> running_;
};

}  // namespace kivrel::store
