// A library of thousands of games: what one change reads, writes and asks for stays with what
// changed, the box-art look-up stops asking hosts found unreachable, and quitting stops the work
// under way. The view runs without a window here, so nothing is drawn.


#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "../common/file_events.hpp"
#include "boxart/boxart.hpp"
#include "fixture.hpp"
#include "library/file.hpp"

namespace {

using namespace std::chrono_literals;

// Games at paths that do not exist, none looked up yet.
std::vector<Game> many(size_t n, const fs::path& folder = "/library") {
    std::vector<Game> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Game g = game("Game " + std::to_string(i), Platform::Gba, (folder / ("game " + std::to_string(i) + ".gba")).string());
        g.crc32 = static_cast<uint32_t>(i + 1);
        out.push_back(std::move(g));
    }
    return out;
}

// The library view alone in a test app, with the events it emits.
struct Windowless {
    struct Listener {
        std::vector<lv::LibraryEvent> events;
        uifw::Subscription subscription;
    };
    std::optional<uifw::test::TestApp> t{std::in_place};
    std::optional<uifw::Entity<lv::LibraryView>> screen;
    std::optional<uifw::Entity<Listener>> listener;

    Windowless(std::vector<Game> games, std::optional<fs::path> file, std::optional<fs::path> cache,
               lv::LibraryView::Options options) {
        kivrel::library::Library lib(std::move(games));
        screen = t->app().new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& cx) {
            return lv::LibraryView::create(std::move(lib), file, cache, std::move(options), cx);
        });
        listener = t->app().new_entity<Listener>([&](uifw::Context<Listener>& cx) {
            Listener l;
            l.subscription = cx.subscribe(*screen, [](Listener& self, uifw::Entity<lv::LibraryView>,
                                                      const lv::LibraryEvent& e, uifw::Context<Listener>&) {
                self.events.push_back(e);
            });
            return l;
        });
    }
    template <class F>
    auto with(F f) {
        return screen->update(t->app(), [&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { return f(v, cx); });
    }
    // Runs the app until the condition holds on the view, for up to a minute.
    template <class P>
    bool wait_for(P pred) {
        return t->settle_until([&] { return with(pred); }, std::chrono::seconds(60));
    }
    std::vector<std::string> toasts(const std::string& start) {
        std::vector<std::string> out;
        for (const auto& e : listener->read(t->app()).events)
            if (e.text.starts_with(start)) out.push_back(e.text);
        return out;
    }
    // Quits as the player does, and ends the app: its background pool ends with it.
    void quit() {
        t->app().quit();
        listener.reset();
        screen.reset();
        t.reset();
    }
};

// Counts the games a refresh reads, by path.
struct CountingReader {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<fs::path>> read = std::make_shared<std::vector<fs::path>>();
    std::chrono::microseconds pause{0};

    lv::PicturesReader reader() {
        return [m = mutex, read = read, pause = pause](const Game& g, const std::optional<fs::path>& cache) {
            {
                std::lock_guard l(*m);
                read->push_back(g.path);
            }
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            return lv::read_pictures(g, cache);
        };
    }
    size_t count() const {
        std::lock_guard l(*mutex);
        return read->size();
    }
    std::vector<fs::path> since(size_t from) const {
        std::lock_guard l(*mutex);
        return {read->begin() + static_cast<std::ptrdiff_t>(from), read->end()};
    }
};

// An import worker that makes one game of each path, counting its calls and the checksum lists it
// was given.
struct CountingImports {
    struct Seen {
        std::mutex mutex;
        size_t calls = 0;
        std::set<const void*> lists;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::chrono::milliseconds pause{0};

    lv::ImportWorker worker() {
        return [seen = seen, pause = pause](const fs::path& p, const std::optional<fs::path>&,
                                            const std::vector<std::pair<uint32_t, fs::path>>& sums,
                                            const std::shared_ptr<lv::AddingProgress>&) {
            {
                std::lock_guard l(seen->mutex);
                ++seen->calls;
                seen->lists.insert(&sums);
            }
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            std::vector<lv::Imported> out;
            Game g = game(p.stem().string(), Platform::Gb, p.string());
            g.crc32 = 0xC0DE;
            out.emplace_back(std::move(g));
            return out;
        };
    }
    size_t calls() const {
        std::lock_guard l(seen->mutex);
        return seen->calls;
    }
    size_t lists() const {
        std::lock_guard l(seen->mutex);
        return seen->lists.size();
    }
};

TEST(LargeLibrary, ARefreshAfterAChangeReadsTheChangedGamesOnly) {
    CountingReader pictures;
    CountingImports imports;
    const size_t n = 20000;
    Windowless w(many(n), std::nullopt, std::nullopt, {.housekeeping = false, .pictures_reader = pictures.reader()});
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.refresh_running; }));
    ASSERT_EQ(pictures.count(), n);

    // One game added: its pictures are read, no other game's.
    w.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.import_worker = imports.worker();
        v.add_paths({"/new/one.gb"}, cx);
        return 0;
    });
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        return v.adding.empty() && !v.refresh_running && v.library.size() == 20001;
    }));
    EXPECT_EQ(pictures.since(n), std::vector<fs::path>{"/new/one.gb"});

    // A randomized run switched on: that game's files are read again.
    w.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.library.edit(7, [](Game& g) {
            g.randomized = kivrel::library::Randomized{"/hacks/game 7 (Random 1).gba", std::nullopt, 1, false};
        });
        v.switch_randomized(v.library[7].path, true, cx);
        return 0;
    });
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.refresh_running; }));
    EXPECT_EQ(pictures.since(n + 1), std::vector<fs::path>{"/library/game 7.gba"});

    // Refreshes asked for while one runs wait for it, and read each game they ask for once.
    w.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.refresh({v.library[1], v.library[2]}, cx);
        v.refresh({v.library[2], v.library[3]}, cx);
        v.refresh({v.library[1]}, cx);
        return 0;
    });
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.refresh_running; }));
    EXPECT_EQ(pictures.since(n + 2), (std::vector<fs::path>{"/library/game 1.gba", "/library/game 2.gba",
                                                            "/library/game 2.gba", "/library/game 3.gba",
                                                            "/library/game 1.gba"}));
}

TEST(LargeLibrary, OneCallsImportsShareTheLibrarysChecksumsAndSaveItOnce) {
    TempDir dir;
    const fs::path file = dir.path() / "library.toml";
    CountingImports imports;
    Windowless w(many(20000), file, std::nullopt, {.housekeeping = false});
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.refresh_running; }));
    // The library is replaced whole: each save moves a new file into its place.
    kivrel_test::FileEvents writes(dir.path(), IN_MOVED_TO);
    ASSERT_TRUE(writes.ok());
    std::vector<fs::path> chosen;
    for (int i = 0; i < 30; ++i) chosen.push_back(dir.path() / "in" / ("added " + std::to_string(i) + ".gb"));
    w.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.import_worker = imports.worker();
        v.add_paths(chosen, cx);
        return 0;
    });
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.adding.empty(); }));
    EXPECT_EQ(imports.calls(), 30u);
    EXPECT_EQ(imports.lists(), 1u);
    EXPECT_EQ(writes.of("library.toml"), 1u);
    auto saved = kivrel::library::load(file);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 20030u);
    EXPECT_EQ(w.toasts("Added"), std::vector<std::string>{"Added 30 games to the library"});

    // Paths the library holds, its games' randomized runs and paths given twice start nothing.
    w.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.library.edit(5, [](Game& g) { g.randomized = kivrel::library::Randomized{"/hacks/run.gba", std::nullopt, 1, false}; });
        v.add_paths({"/library//game 9.gba", "/hacks/run.gba", chosen[3], dir.path() / "in" / "late.gb",
                     dir.path() / "in" / "./late.gb"},
                    cx);
        return 0;
    });
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.adding.empty(); }));
    EXPECT_EQ(imports.calls(), 31u);
    EXPECT_EQ(writes.of("library.toml"), 1u);
}

// Background work goes on while the test waits; the app's loop is not run meanwhile (running it
// waits for every background job to end).
template <class F>
bool eventually(F done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; !done();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(LargeLibrary, QuittingStopsARefreshUnderWay) {
    CountingReader pictures;
    pictures.pause = 500us;  // 10 s for the whole library
    const size_t n = 20000;
    Windowless w(many(n), std::nullopt, std::nullopt, {.housekeeping = false, .pictures_reader = pictures.reader()});
    ASSERT_TRUE(eventually([&] { return pictures.count() >= 10; }));
    w.quit();
    EXPECT_LT(pictures.count(), n / 10);
}

// A refresh of every game reads a share of them at a time; the library changes while one share is
// read: each game there from the start to the end is read, once while what changed is known.
TEST(LargeLibrary, ARefreshOfEveryGameFollowsChangesMadeBetweenItsShares) {
    const size_t share = lv::LibraryView::REFRESH_SHARE;
    struct Case {
        const char* what;
        std::function<void(kivrel::library::Library&)> change;
        bool once;
    };
    const std::vector<Case> cases = {
        {"records taken out before and after the next one to read",
         [&](kivrel::library::Library& l) {
             l.remove(2 * share + 100);
             l.remove(share + 3);
             l.remove(5);
         },
         true},
        {"records put in before the next one to read",
         [&](kivrel::library::Library& l) {
             l.insert(0, game("first", Platform::Gb, "/put/first.gb"));
             l.insert(share + 1, game("middle", Platform::Gb, "/put/middle.gb"));
         },
         true},
        {"every record replaced, in another order",
         [](kivrel::library::Library& l) {
             std::vector<Game> reversed(l.games().rbegin(), l.games().rend());
             l.assign(std::move(reversed));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader stops at the first game of the second share until the change is made.
        auto gate = std::make_shared<std::atomic<int>>(0);  // 1: stopped, 2: let go
        CountingReader pictures;
        auto counted = pictures.reader();
        lv::PicturesReader reader = [counted, gate, share, read = pictures.read, m = pictures.mutex](
                                        const Game& g, const std::optional<fs::path>& cache) {
            bool stop;
            {
                std::lock_guard l(*m);
                stop = read->size() == share;
            }
            if (stop) {
                gate->store(1);
                while (gate->load() != 2) std::this_thread::sleep_for(1ms);
            }
            return counted(g, cache);
        };
        const auto start = many(3 * share);
        Windowless w(start, std::nullopt, std::nullopt, {.housekeeping = false, .pictures_reader = reader});
        for (auto end = std::chrono::steady_clock::now() + 60s; gate->load() != 1;) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            w.t->run_turn();
            std::this_thread::sleep_for(1ms);
        }
        w.with([&](lv::LibraryView& v, lv::LibraryView::Cx&) {
            c.change(v.library);
            return 0;
        });
        gate->store(2);
        ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.refresh_running; }));

        std::map<fs::path, size_t> reads;
        for (const auto& p : pictures.since(0)) ++reads[p];
        std::set<fs::path> there;
        for (const Game& g : start) there.insert(g.path);
        size_t checked = 0;
        w.with([&](lv::LibraryView& v, lv::LibraryView::Cx&) {
            for (const Game& g : v.library.games()) {
                if (!there.contains(g.path)) continue;
                ++checked;
                if (c.once)
                    EXPECT_EQ(reads[g.path], 1u) << g.path;
                else
                    EXPECT_GE(reads[g.path], 1u) << g.path;
            }
            return 0;
        });
        EXPECT_GE(checked, start.size() - 3);
        w.quit();
    }
}

// Add Games of many paths, then a quit: the imports that ended are in the file, also those whose games
// had not reached the library yet and those that end while the quit waits for them, with what was added
// otherwise; those still waiting never start.
TEST(LargeLibrary, QuittingLeavesWaitingImportsAndSavesWhatWasAdded) {
    TempDir dir;
    const fs::path file = dir.path() / "library.toml";
    // The first two imports end at once; the others that start wait until the quit has begun.
    struct Gate {
        std::mutex mutex;
        std::condition_variable open_up;
        bool open = false;
        size_t calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    lv::ImportWorker worker = [gate](const fs::path& p, const std::optional<fs::path>&,
                                     const std::vector<std::pair<uint32_t, fs::path>>&,
                                     const std::shared_ptr<lv::AddingProgress>&) {
        std::unique_lock lock(gate->mutex);
        if (++gate->calls > 2) gate->open_up.wait(lock, [&] { return gate->open; });
        Game g = game(p.stem().string(), Platform::Gb, p.string());
        g.crc32 = 0xC0DE;
        return std::vector<lv::Imported>{g};
    };
    Windowless w(many(20000), file, std::nullopt, {.housekeeping = false});
    ASSERT_TRUE(w.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.refresh_running; }));
    const size_t threads = w.t->app().background_threads();
    std::vector<fs::path> chosen;
    for (int i = 0; i < 200; ++i) chosen.push_back(dir.path() / "in" / ("added " + std::to_string(i) + ".gb"));
    w.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.import_worker = worker;
        v.add_paths(chosen, cx);
        // Games of imports that ended while others of their call still run are saved when the last
        // one ends, or at the quit.
        v.library.add_all({game("ended", Platform::Gb, "/in/ended.gb")});
        return 0;
    });
    // The two that ended wait for the UI thread, which is not run: only the quit takes them in.
    ASSERT_TRUE(eventually([&] { return w.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.imports_ended(); }) == 2; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(gate->mutex);
        return gate->calls > 2;
    }));
    // Those under way end while the quit waits for them.
    std::thread opener([gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->open_up.notify_all();
    });
    w.t->app().quit();
    opener.join();
    w.quit();
    auto saved = kivrel::library::load(file);
    ASSERT_TRUE(saved);
    std::set<fs::path> added;
    for (size_t i = 20000; i < saved->size(); ++i) added.insert((*saved)[i].path);
    EXPECT_TRUE(added.contains("/in/ended.gb"));
    size_t imported = 0;
    for (const auto& p : chosen) imported += added.count(p);
    // Every import that started is in the file; those waiting for a thread never started: at most one
    // per thread was under way.
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(imported, gate->calls);
    EXPECT_EQ(saved->size(), 20001u + gate->calls);
    EXPECT_LE(gate->calls, 2 + threads);
}

// Offline, the box art of each game was asked for on its own: a host found unreachable is asked no
// more in the run, and the player is told once.
TEST(LargeLibrary, OfflineTheLookUpAsksAFewTimesAndTellsItOnce) {
    TempDir dir;
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    auto saved = kivrel::boxart::endpoints();
    auto endpoints = saved;
    endpoints.transport = [calls](const std::string&, uint32_t, uint64_t) {
        ++*calls;
        return emu_core::Result<kivrel::boxart::Bytes, kivrel::boxart::DownloadFailure>(emu_core::err(
            kivrel::boxart::DownloadFailure{kivrel::boxart::DownloadFailure::Kind::Offline, "",
                                            "curl: (6) Could not resolve host"}));
    };
    kivrel::boxart::set_endpoints(endpoints);
    auto games = many(2000);
    for (size_t i = 0; i < games.size(); i += 2) {
        games[i].looked_up = true;  // named: its box art is asked for
        games[i].name = games[i].title + " (USA)";
    }
    {
        Windowless w(games, dir.path() / "library.toml", dir.path() / "cache", {.housekeeping = false});
        auto sent_all = [](lv::LibraryView& v, lv::LibraryView::Cx&) {
            return v.look_up_sent.size() == v.library.size() && !v.look_up_task;
        };
        ASSERT_TRUE(w.wait_for(sent_all));
        const size_t asked = calls->load();
        EXPECT_GE(asked, 1u);
        EXPECT_LE(asked, 30u);
        EXPECT_EQ(w.toasts("No box art"), std::vector<std::string>{"No box art: offline"});

        // A game added later is looked up without asking.
        w.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
            Game g = game("late", Platform::Gb, "/library/late.gb");
            v.library.add_all({g});
            v.refresh({g}, cx);
            return 0;
        });
        ASSERT_TRUE(w.wait_for(sent_all));
        EXPECT_EQ(calls->load(), asked);
        EXPECT_EQ(w.toasts("No box art"), std::vector<std::string>{"No box art: offline"});
    }
    kivrel::boxart::set_endpoints(saved);
}

}  // namespace
