#pragma once
// The library screen: the main window's home view with the platform filter, type-to-search, the
// grid of game tiles, the "CONTINUE PLAYING" hero, imports in progress and the empty page. It
// reaches the main window only through the LibraryEvents it emits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "archive/archive.hpp"
#include "boxart/boxart.hpp"
#include "library/file.hpp"
#include "library/library.hpp"
#include "library/saver.hpp"
#include "store_view/store_view.hpp"
#include "ui/notice.hpp"
#include "uifw/app.hpp"
#include "uifw/image.hpp"
#include "uifw/list.hpp"
#include "worker/outcomes.hpp"

namespace kivrel::library_view {

namespace fs = std::filesystem;
using kivrel::library::Game;
using kivrel::library::Library;
using kivrel::rom_info::Platform;

struct Pictures {
    std::optional<fs::path> box_art;
    std::optional<fs::path> icon;
    std::optional<std::chrono::system_clock::time_point> played;
    // Kept encoded; decoded when first drawn.
    std::optional<uifw::Image> resume_picture;
    // The SHA-256 of the picture's encoded bytes: a refresh that reads the same picture keeps the
    // image already decoded.
    std::optional<std::array<uint8_t, 32>> resume_digest;
};

// The pictures by library::path_key of the game's path, with a count of the accesses that can
// change them: what is worked out from them (the last played game) is kept until the count moves.
// The entries that have a played time are also kept ordered by it, so that the last played game is
// found among the latest few; put() and set_art() keep that order, while a reference handed out for
// changing an entry has it made again when next asked for.
class PictureMap {
public:
    using Map = std::map<std::string, Pictures>;
    using Played = std::set<std::pair<std::chrono::system_clock::time_point, std::string>>;

    PictureMap& operator=(Map map) {
        map_ = std::move(map);
        touched();
        return *this;
    }
    Pictures& operator[](const std::string& key) {
        touched();
        return map_[key];
    }
    Map::iterator find(const std::string& key) {
        touched();
        return map_.find(key);
    }
    Map::const_iterator find(const std::string& key) const { return map_.find(key); }
    Map::iterator erase(Map::iterator it) {
        touched();
        return map_.erase(it);
    }
    Map::iterator begin() {
        touched();
        return map_.begin();
    }
    Map::iterator end() { return map_.end(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    bool empty() const { return map_.empty(); }
    size_t size() const { return map_.size(); }
    // Moves at every access that can change the pictures.
    uint64_t version() const { return version_; }

    // Sets a game's pictures.
    void put(const std::string& key, Pictures p);
    // Sets a game's box art and icon, its entry made when it has none.
    void set_art(const std::string& key, std::optional<fs::path> box_art, std::optional<fs::path> icon);
    // Takes a game's entry out.
    void drop(const std::string& key);
    // The keys of the entries with a played time, by that time.
    const Played& by_played() const;

private:
    void touched() {
        ++version_;
        played_stale_ = true;
    }
    Map map_;
    uint64_t version_ = 0;
    mutable Played played_;
    mutable bool played_stale_ = false;
};

// The game menu's item that shows the file in the platform's file manager.
#ifdef __APPLE__
inline constexpr const char* REVEAL_LABEL = "Show in Finder";
#else
inline constexpr const char* REVEAL_LABEL = "Show in Files";
#endif

// Byte counters an import writes while it unpacks and the view reads for its progress line.
using AddingProgress = kivrel::archive::Progress;

struct Adding {
    fs::path path;
    std::string name;
    uifw::Instant started;
    std::shared_ptr<AddingProgress> progress;

    // The progress line of an import tile.
    std::string stage() const;
};

// What the game menu tells about a game beyond its record, gathered from the disk.
struct Facts {
    std::optional<std::chrono::system_clock::time_point> save_time;  // the in-game save's
    uint64_t size = 0;           // the game file's bytes, or the sum over a game folder's files
    uint32_t states = 0;         // player slots 1 to 4 in use
    uint32_t script_states = 0;  // script slots 5 to 9 in use
    bool found = false;          // the game's file or folder could be examined
    bool randomizable = false;   // a randomizer takes the game

    bool operator==(const Facts&) const = default;
};

// Reads a game's facts (blocking; run on the background pool).
Facts gather_facts(const Game& game);

// The open game menu: its game, its facts once gathered, the gathering (dropping it cancels) and
// where it was asked for.
struct ContextMenu {
    fs::path path;
    std::optional<Facts> facts;
    uifw::Task task;
    uifw::Point position;
};

// One game's pictures and times, gathered by a refresh.
Pictures read_pictures(const Game& game, const std::optional<fs::path>& cache);
// How a refresh reads one game's pictures (read_pictures; tests count the games read).
using PicturesReader = std::function<Pictures(const Game&, const std::optional<fs::path>&)>;
// The base a game's side files are named from (the randomized copy's while it is played).
fs::path files_base(const Game& game);
// The picture of a resume point: "<state>.png" beside it, else the state's own thumbnail as a PNG
// (none above 1024x1024 or when the file is too short for it).
std::optional<std::vector<uint8_t>> resume_picture(const fs::path& state);

// Menu texts.
std::string play_time_text(std::chrono::nanoseconds played);
std::string size_text(uint64_t bytes);
std::string states_text(uint32_t states, uint32_t script_states);

struct LibraryEvent {
    enum class Kind : uint8_t { Play, AddGames, OpenSettings, Randomize, RandomizedSwitched, Toast };
    Kind kind = Kind::Toast;
    fs::path path;     // Play, Randomize, RandomizedSwitched
    std::string text;  // Toast
    kivrel::ui::NoticeKind notice = kivrel::ui::NoticeKind::Answer;  // Toast
    bool long_notice = false;                                         // Toast

    static LibraryEvent play(fs::path p) { return {Kind::Play, std::move(p), {}}; }
    static LibraryEvent randomize(fs::path p) { return {Kind::Randomize, std::move(p), {}}; }
    static LibraryEvent toast(std::string t, kivrel::ui::NoticeKind k = kivrel::ui::NoticeKind::Answer,
                              bool long_notice = false) {
        return {Kind::Toast, {}, std::move(t), k, long_notice};
    }
    bool operator==(const LibraryEvent&) const = default;
};

// One result of adding a path: a game, or a message for the player.
using Imported = std::variant<Game, std::string>;

// What one call to add paths added and refused, gathered as its imports end and told once by the last.
struct AddOutcome {
    // Refusals listed in the notice; beyond, only their number.
    static constexpr size_t MOST_LISTED = 4;
    size_t pending = 0;  // imports still running
    size_t added = 0;
    std::string title;  // the last game added
    std::vector<std::pair<size_t, std::string>> refusals;  // the index of the path each came from
    std::vector<std::string> save_problems;  // what the library's saves after each import told
    std::optional<std::string> note;         // told after what was added
    // "Added {} to the library", when announced and anything was added.
    std::optional<std::string> done(bool announce) const;
    // The refusals (the first few, then how many more), then the saves' problems, each once.
    std::vector<std::string> problems() const;
};
// The (CRC-32, path) of every library game at one moment, as imports are given them. It shares the
// view's chunks, so that taking one costs a pointer per chunk; the list itself is made once, by the
// first import that reads it, on its own thread.
class ChecksumSnapshot {
public:
    using Entry = std::pair<uint32_t, fs::path>;
    using Chunk = std::vector<Entry>;
    explicit ChecksumSnapshot(std::vector<std::shared_ptr<const Chunk>> chunks) : chunks_(std::move(chunks)) {}
    const std::vector<Entry>& list() const;

private:
    std::vector<std::shared_ptr<const Chunk>> chunks_;
    mutable std::once_flag made_;
    mutable std::vector<Entry> list_;
};

// The worker that turns one path into games, run on the background pool. Given the path, the cache
// folder, the (crc32, path) pairs of the library's games and the shared counters.
using ImportWorker = std::function<std::vector<Imported>(const fs::path&, const std::optional<fs::path>&,
                                                          const std::vector<std::pair<uint32_t, fs::path>>&,
                                                          const std::shared_ptr<AddingProgress>&)>;
// Adds one path: a game file, RPG Maker folder, archive of games or patch.
std::vector<Imported> import_games(const fs::path& path, const std::optional<fs::path>& cache,
                               const std::vector<std::pair<uint32_t, fs::path>>& checksums,
                               const std::shared_ptr<AddingProgress>& progress);

// The look-up job run on the "box-art" thread: the cache, the games, the shared databases and a
// callback per game. The view's own job (boxart::look_up_all) stops early once the view is gone.
using LookUpJob = std::function<void(const fs::path&, const std::vector<Game>&, kivrel::boxart::LoadedDatabases&,
                                     const std::function<void(kivrel::boxart::LookUpResult)>&)>;

// Folds randomized copies kept as separate games in the Hacks folder into their base games;
// answers how many were folded. `played` gives a game's last-played time.
size_t fold_randomized(Library& library, const fs::path& hacks,
                       const std::function<std::optional<std::chrono::system_clock::time_point>(const Game&)>& played);
// The modification time of the game's resume point.
std::optional<std::chrono::system_clock::time_point> last_played(const Game& game);

// One look-up answer with the game's box art and icon as the cache holds them.
struct LookedUp {
    kivrel::boxart::LookUpResult result;
    std::optional<fs::path> box_art;
    std::optional<fs::path> icon;
};

// What the UI thread takes of work that comes in many pieces, a batch at a time: at most ITEMS
// pieces, and none after BUDGET has passed, so that input and frames come between batches.
class Batch {
public:
    static constexpr size_t ITEMS = 256;
    static constexpr std::chrono::milliseconds BUDGET{4};
    // Counts the piece just taken; whether another fits in the batch.
    bool more() { return ++taken_ < ITEMS && std::chrono::steady_clock::now() - started_ < BUDGET; }

private:
    size_t taken_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class LibraryView {
public:
    using Cx = uifw::Context<LibraryView>;

    struct Options {
        // Folds old randomized copies, cleans up what earlier runs left and registers the quit
        // clean-up; tests of the view alone leave this off.
        bool housekeeping = true;
        std::optional<fs::path> hacks = std::nullopt;  // the Hacks folder (default: romhack::hacks_dir)
        LookUpJob look_up_job = nullptr;             // default: boxart::look_up_all
        PicturesReader pictures_reader = nullptr;    // default: read_pictures
    };

    // The view over an already loaded library. `file` absent: nothing is ever saved. `cache`
    // absent: no pictures and no look-up.
    static LibraryView create(Library library, std::optional<fs::path> file, std::optional<fs::path> cache, Cx& cx);
    static LibraryView create(Library library, std::optional<fs::path> file, std::optional<fs::path> cache,
                              Options options, Cx& cx);
    // What a view is made over: a library read already, with the file's version as it was read;
    // or, with `read` set, the file to be read, on a thread of its own while the view shows the
    // games read so far (the page says it is reading while none is in yet). Nothing is saved before
    // the file was read whole; a file that fails to be read is told ("{}; the library is not saved",
    // at length, and on standard error) and the view goes on with no games, no file and no saver.
    struct Source {
        Library library;
        std::optional<kivrel::library::FileStamp> stamp;
        bool read = false;
        size_t piece_bytes = 512 * 1024;  // how much of the file each piece read holds
    };
    static LibraryView create(Source from, std::optional<fs::path> file, std::optional<fs::path> cache,
                              Options options, Cx& cx);

    uifw::AnyElement render(uifw::Window& window, Cx& cx);

    // The model.
    void set_platform(std::optional<Platform> p, Cx& cx);
    // The games shown, in order: kept while the games, the platform and the search stay as they are.
    const std::vector<const Game*>& shown() const;
    size_t chosen_at(const std::vector<const Game*>& shown) const;
    // Brings the chosen tile into view at the next drawing.
    void scroll_to_chosen();
    void played(const std::vector<fs::path>& opened, Cx& cx);
    void added(uint64_t id, Cx& cx);
    void remove(const fs::path& path, Cx& cx);
    std::optional<fs::path> switch_randomized(const fs::path& path, bool on, Cx& cx);
    static std::vector<std::pair<uint32_t, fs::path>> checksums(const std::vector<Game>& games);
    // The library's checksums now, for imports; its cost follows what changed since the last one.
    std::shared_ptr<const ChecksumSnapshot> checksum_snapshot();
    bool key_down(const uifw::KeyDownEvent& event, Cx& cx);
    // Shows the store in the library's place, making it the first time.
    void open_store(Cx& cx);
    void store_event(const kivrel::store_view::StoreEvent& event, Cx& cx);
    void open_menu(const fs::path& path, uifw::Point position, Cx& cx);
    // save_then, telling what went wrong on its own.
    void save(Cx& cx);
    // One notice for one action's outcome: what it did, then what went wrong, joined by " · "; a failure
    // when anything went wrong, long when it tells more than one thing.
    void tell_outcome(std::optional<std::string> done, const std::vector<std::string>& problems, Cx& cx);
    // Gathers pictures and last-played times in the background, for every game.
    void refresh(Cx& cx);
    // The same for these games only: records new to the library, or games whose files changed.
    // Refreshes run one at a time, in the order asked.
    void refresh(std::vector<Game> games, Cx& cx);
    // A refresh runs a share of its games at a time: each share is read in the background and its
    // pictures taken in one turn of the UI thread, so that its cost there stays the same whatever
    // the library's size.
    static constexpr size_t REFRESH_SHARE = 1024;
    // The same for the games played from these paths (their own or their randomized runs').
    void refresh_played(const std::vector<fs::path>& paths, Cx& cx);
    // Starts an import per new path: not in the library, not being added. Announced imports show
    // a tile, choose the first game added and tell what was added.
    void add_paths(const std::vector<fs::path>& paths, Cx& cx) { add_paths(paths, true, cx); }
    // `note`: told with what was added (in one notice with it).
    void add_paths(const std::vector<fs::path>& paths, bool announce, Cx& cx,
                   std::optional<std::string> note = std::nullopt);
    // Names games from the game databases and fetches their box art, on a thread of its own: every
    // game not looked up in this run.
    void look_up(Cx& cx);
    // The same for these games (their records as a refresh read them).
    void look_up(std::vector<Game> games, Cx& cx);
    // Registers an import shown as a tile; its id and the counters its worker writes.
    std::pair<uint64_t, std::shared_ptr<AddingProgress>> start_adding(const fs::path& path, Cx& cx);

    // The most recently played library game, the later one on equal times.
    const Game* last_played_game() const;

    // Tests set this: each use of the kept index is confirmed against an index made anew from the
    // games, and a difference stops the program.
    static inline bool check_caches = false;

    Library library;
    std::optional<fs::path> library_file;
    std::optional<fs::path> cache;
    std::optional<Platform> platform;
    std::string search;
    bool search_active = false;
    std::optional<fs::path> chosen;
    std::shared_ptr<std::optional<uifw::Bounds>> chosen_bounds = std::make_shared<std::optional<uifw::Bounds>>();
    size_t columns = 1;
    size_t rows_before = 0;
    size_t tiles_before = 0;
    // The grid's virtual list: the hero, the platform bar and the section title, then a row of tiles
    // per item; only the items near the visible area are built at a drawing.
    uifw::ListState scroll{0, uifw::ListAlignment::Top, 240};
    bool store_open = false;
    // The store view, made by the first open_store and kept for the view's life.
    struct Store {
        uifw::Entity<kivrel::store_view::StoreView> view;
        uifw::Subscription subscription;
    };
    std::optional<Store> store;
    std::optional<ContextMenu> menu;
    std::optional<std::pair<size_t, Game>> undo;
    std::vector<std::pair<uint64_t, Adding>> adding;
    uint64_t next_adding = 0;
    uifw::Task adding_task;
    uifw::Task refreshing;  // the reading of the running refresh's current share of games
    bool refresh_running = false;
    // What the next refresh reads: every game, or these games (by path key).
    struct RefreshQueue {
        bool all = false;
        std::vector<Game> games;
        std::unordered_map<std::string, size_t> at;
    } refresh_queue;
    // Writes the library file, away from the UI thread; absent when nothing is ever saved.
    std::shared_ptr<kivrel::library::Saver> saver;
    PictureMap pictures;
    PicturesReader pictures_reader = read_pictures;
    ImportWorker import_worker = import_games;
    std::map<uint64_t, uifw::Task> import_tasks;
    std::optional<uifw::Task> look_up_task;  // present while a look-up runs
    kivrel::library::PathSet look_up_sent;
    // Games waiting for the running look-up to end, with their path keys.
    std::vector<std::pair<std::string, Game>> look_up_queue;
    kivrel::library::PathSet look_up_queued;
    bool told_offline = false;  // "No box art: offline" is said once per run
    std::shared_ptr<kivrel::boxart::LoadedDatabases> databases = std::make_shared<kivrel::boxart::LoadedDatabases>();
    LookUpJob look_up_job;
    uifw::Subscription quit_subscription;
    uifw::Subscription save_at_quit;
    // Set once the view is dropped or the app quits: the refreshes, imports and look-ups it started
    // stop at the next game instead of running to their end.
    class StopFlag {
    public:
        StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
        StopFlag(StopFlag&& o) noexcept : flag_(std::move(o.flag_)) {}
        StopFlag& operator=(StopFlag&& o) noexcept {
            stop();
            flag_ = std::move(o.flag_);
            return *this;
        }
        ~StopFlag() { stop(); }
        void stop() {
            if (flag_) flag_->store(true);
        }
        const std::shared_ptr<std::atomic<bool>>& shared() const { return flag_; }

    private:
        std::shared_ptr<std::atomic<bool>> flag_;
    };
    StopFlag stopping;
    // Whether a randomizer takes the game at a path; none is installed until the randomizer is.
    static inline std::function<bool(const fs::path&)> randomizer_takes = nullptr;

    const Pictures* pictures_of(const fs::path& p) const;
    // The platform choices of the library's games: All first, then the platforms present in the
    // platform bar's order; none with fewer than two platforms. Kept with the index.
    const std::vector<std::optional<Platform>>& choices() const { return index().choices; }

    // What is told once a save has written what changed before it (its problems: none when it
    // went well or nothing was to be written).
    using Saved = std::function<void(LibraryView&, std::vector<std::string> problems, Cx&)>;
    // Writes what changed since the last save, in the background; `then` runs when it is written.
    // Without a change nothing is written and `then` runs at once.
    void save_then(Cx& cx, Saved then);
    // Whether a save is under way.
    bool saving() const { return saver && saver->running(); }
    // Imports whose worker ended and whose games this thread has not taken in yet.
    size_t imports_ended() const { return ended_imports_->waiting(); }
    // The file was read whole (a view made over a library already read is so from the start).
    bool loaded() const { return loaded_; }
    // Runs `f` once the library file has been read whole (at once when it has).
    void when_loaded(std::function<void(LibraryView&, Cx&)> f, Cx& cx);
    // Adds play time to the games at these paths (their own or their randomized runs'), and saves.
    void add_play_time(const std::vector<fs::path>& paths, std::chrono::nanoseconds played, Cx& cx);

private:
    // What the drawing and the keys read of each game, in library order, kept in step with the
    // library's changes.
    struct Indexed {
        std::string lowered;  // the title in lower case
        Platform platform = Platform::Gb;
        bool placed = false;  // counted and in `order`
    };
    struct Index {
        std::vector<Indexed> games;
        std::vector<size_t> order;  // the games by lowered title, equal ones in library order
        std::array<size_t, 6> platforms{};  // games per platform
        std::vector<std::optional<Platform>> choices;
    };
    const Index& index() const;
    // The index made anew from the games.
    Index make_index() const;
    // The index brought up to date with what changed.
    void follow(Index& x, const kivrel::library::Replay& r) const;
    mutable Index index_;
    // Set while a drawing runs: the games do not change then, so the index is checked once.
    mutable bool index_held_ = false;
    mutable std::optional<uint64_t> index_at_;  // the library's version the index follows
    mutable uint64_t index_version_ = 0;        // moves each time the index changes
    // Starts a write of what was handed to the saver, unless one runs.
    void start_write(Cx& cx);
    void run_write(Cx& cx);
    // What a write did, on this thread: the games it took over from another copy are taken in,
    // and those waiting for it are told.
    void take_over(kivrel::library::Saver::Taken taken, Cx& cx);
    // At the quit, on this thread: the imports that ended are taken in, then the saver finishes.
    void save_now(Cx& cx);
    // Imports whose worker ended, left by the worker for the UI thread or the quit to take.
    struct Ended {
        std::optional<uint64_t> id;
        size_t index = 0;
        bool announce = false;
        std::shared_ptr<AddOutcome> outcome;
        std::vector<Imported> results;
    };
    // The imports that ended, and those under way, which the quit waits for.
    std::shared_ptr<kivrel::worker::Outcomes<Ended>> ended_imports_ =
        std::make_shared<kivrel::worker::Outcomes<Ended>>();
    // Takes in the games of the imports that ended; `quitting`: only that.
    void take_ended_imports(bool quitting, Cx& cx);
    // Reading the file: what waits for its end.
    struct Reading;
    std::shared_ptr<Reading> reading_;
    bool loaded_ = true;
    uint64_t read_version_ = 0;  // the library's version when the reading started
    size_t read_pieces_ = 0;     // pieces taken
    std::vector<std::function<void(LibraryView&, Cx&)>> after_load_;
    bool housekeeping_ = true;
    std::optional<fs::path> hacks_;
    void read_file(size_t piece_bytes, Cx& cx);
    // Takes the pieces read; `wait`: until the reading ends.
    void take_pieces(bool wait, Cx& cx);
    // Whether anything changed the library, or waits for it, besides the pieces read.
    bool changed_while_reading() const;
    void stop_reading();
    void finish_load(Cx& cx);
    // The shown games, kept with what they were chosen by, and each game's place among them.
    struct Shown {
        uint64_t index_version = 0;
        const Game* data = nullptr;
        std::optional<Platform> platform;
        std::string search;
        std::shared_ptr<const std::vector<const Game*>> list;
        std::vector<size_t> place;  // by library index; NOT_SHOWN for a game filtered out
    };
    static constexpr size_t NOT_SHOWN = static_cast<size_t>(-1);
    mutable std::optional<Shown> shown_;
    bool shown_current() const;
    const std::shared_ptr<const std::vector<const Game*>>& shown_list() const;
    // The last played game's library index, kept with the index and the pictures it was found in.
    struct LastPlayed {
        uint64_t index_version = 0;
        uint64_t pictures_version = 0;
        std::optional<size_t> at;
    };
    mutable std::optional<LastPlayed> last_played_;
    // The checksums in chunks of about CHUNK games, following the library's changes; a chunk an
    // import still holds is copied before it changes.
    static constexpr size_t CHUNK = 1024;
    std::vector<std::shared_ptr<ChecksumSnapshot::Chunk>> sums_;
    std::optional<uint64_t> sums_at_;
    std::optional<size_t> find_last_played(const Index& x) const;
    // The same found by looking at every game (the checks of check_caches).
    std::optional<size_t> walk_last_played() const;

    // What the last drawing's grid shows; its rows are built from it while the list is drawn.
    struct Grid {
        // Shown, in order.
        std::shared_ptr<const std::vector<const Game*>> games = std::make_shared<const std::vector<const Game*>>();
        std::vector<std::pair<uint64_t, const Adding*>> imports;
        std::vector<std::optional<Platform>> choices;
        const Game* hero = nullptr;
        size_t at = 0;       // the chosen game's place in `games`
        size_t columns = 1;
        size_t before = 0;   // items above the rows
        size_t rows = 0;
        float tile = 0;      // a tile's width
        float content = 0;   // the hero's width
    };
    // What the list's measured heights depend on.
    struct Shape {
        size_t items = 0;
        size_t before = 0;
        bool hero = false;
        bool platforms = false;
        float width = 0;
        bool operator==(const Shape&) const = default;
    };
    // A scroll asked for, carried out by the next drawing once it knows the rows.
    enum class Reveal : uint8_t { None, Chosen, FirstRow };
    Grid grid;
    std::optional<Shape> grid_shape;
    Reveal reveal = Reveal::None;
    uifw::AnyElement grid_item(size_t ix, uifw::Window& window, Cx& cx);
    uifw::AnyElement tile(size_t index, const Game& game, bool chosen, uifw::Window& window, Cx& cx, float width);
    uifw::AnyElement hero(const Game& game, uifw::Window& window, Cx& cx, float width);
    uifw::AnyElement import_tile(uint64_t id, const Adding& a, uifw::Window& window, float width);
    uifw::AnyElement header(Cx& cx);
    uifw::AnyElement search_field(Cx& cx);
    uifw::AnyElement empty_page(uifw::Window& window, Cx& cx);
    // In the empty page's place while the file is read and no game is in yet.
    uifw::AnyElement reading_page();
    uifw::AnyElement game_menu(const Game& game, const std::optional<Facts>& facts, uifw::Window& window, Cx& cx);
    // `index`: the path's place among those of its call.
    void start_import(const fs::path& path, size_t index, bool announce, std::shared_ptr<AddOutcome> outcome,
                      std::shared_ptr<const ChecksumSnapshot> sums, Cx& cx);
    // Starts the next refresh when none runs and one is asked for.
    void start_refresh(Cx& cx);
    struct RefreshRun {
        bool all = false;
        std::vector<Game> games;  // a refresh of some games: those not read yet
        size_t next = 0;          // of every game: the next record to read
        uint64_t at = 0;          // the library's version `next` counts in
        std::optional<fs::path> before;  // the last played game when the run started
    };
    std::optional<RefreshRun> refresh_run_;
    void refresh_share(Cx& cx);
    void end_refresh(Cx& cx);
    // Queues a game read by a refresh for a look-up, unless it has nothing to gain from one.
    void want_look_up(std::string key, Game game);
    // Hands the saver what changed, for the next save to write; what changes in many steps is so
    // handed over a step at a time.
    void stage_changes();
    // Starts a look-up of the queued games when none runs.
    void start_look_up(Cx& cx);
    bool store_key_down(const uifw::KeyDownEvent& event, Cx& cx);
};

// Platform names and labels.
const char* platform_name(Platform p);
const char* platform_label(Platform p);

}  // namespace kivrel::library_view
