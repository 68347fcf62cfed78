// Every change to the library's games reaches what the view works out from them, however it is made;
// the library file is written once per change and never without one; a large file is read while the
// view shows what was read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../common/file_events.hpp"
#include "fixture.hpp"
#include "library/file.hpp"

namespace {

using namespace std::chrono_literals;
using View = lv::LibraryView;
using Cx = lv::LibraryView::Cx;

// The kept index unchecked, as players run the program: what the view shows then comes from it alone.
struct Unchecked {
    bool was = lv::LibraryView::check_caches;
    Unchecked() { lv::LibraryView::check_caches = false; }
    ~Unchecked() { lv::LibraryView::check_caches = was; }
};

std::vector<std::string> typed(Fixture& f, const std::string& text) {
    for (char c : text) f.key(std::string(1, c), std::string(1, c));
    auto out = f.shown_titles();
    f.key("escape");
    return out;
}

// A look-up that names the games found in its table and answers "no name" for the others.
lv::LookUpJob naming(std::map<std::string, std::string> names) {
    return [names](const fs::path&, const std::vector<Game>& games, kivrel::boxart::LoadedDatabases&,
                   const std::function<void(kivrel::boxart::LookUpResult)>& report) {
        for (const auto& g : games) {
            kivrel::boxart::LookUpResult r{g.path, g.crc32, std::nullopt, std::nullopt};
            if (auto it = names.find(g.title); it != names.end()) r.name = it->second;
            report(std::move(r));
        }
    };
}

bool quiet(View& v, Cx&) { return v.adding.empty() && !v.refresh_running && !v.look_up_task && !v.saving(); }

TEST(LibraryChanges, WhatTheViewShowsFollowsChangesMadeAnywhere) {
    Unchecked unchecked;
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::vector<std::string> shown;
        std::vector<std::string> deluxe;  // shown while "deluxe" is typed
    };
    const std::vector<Case> cases = {
        // The store installs over a game of the same path, in a view that has no file to save to.
        {"store install without a file",
         [](Fixture& f) {
             Game again = game("Zulu Deluxe", Platform::Gb, "/a");
             f.with([&](View& v, Cx& cx) {
                 v.store_event(kivrel::store_view::StoreEvent::installed({again}), cx);
                 return 0;
             });
         },
         {"Bravo", "Charlie", "Zulu Deluxe"}, {"Zulu Deluxe"}},
        // The look-up names a game after the database.
        {"renamed by the look-up",
         [](Fixture& f) {
             f.with([](View& v, Cx& cx) {
                 v.cache = fs::temp_directory_path() / "kivrel-changes-test-cache";
                 v.look_up_job = naming({{"Alpha", "Zulu Deluxe (USA)"}});
                 v.look_up(cx);
                 return 0;
             });
             ASSERT_TRUE(f.wait_for([](View& v, Cx&) { return !v.look_up_task; }));
         },
         {"Bravo", "Charlie", "Zulu Deluxe"}, {"Zulu Deluxe"}},
        // Play time and a removal through the main window's and the menu's ways.
        {"played then removed",
         [](Fixture& f) {
             f.with([](View& v, Cx& cx) {
                 v.add_play_time({"/b"}, 5s, cx);
                 v.remove("/c", cx);
                 return 0;
             });
         },
         {"Alpha", "Bravo"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({game("Alpha", Platform::Gb, "/a"), game("Bravo", Platform::Gb, "/b"), game("Charlie", Platform::Gb, "/c")},
                  {800, 600});
        f.key("right");  // the index, the shown list and the places in use
        c.change(f);
        f.t.run_until_parked();
        f.t.draw();
        EXPECT_EQ(f.shown_titles(), c.shown);
        EXPECT_EQ(typed(f, "deluxe"), c.deluxe);
    }
    fs::remove_all(fs::temp_directory_path() / "kivrel-changes-test-cache");
}

// The file is replaced whole at each write: each write moves a new file into its place.
TEST(LibrarySaves, OneWritePerChangeAndNoneWithout) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> act;
        size_t writes;
        size_t games;
    };
    auto choose = [](std::vector<lv::Imported> results) {
        return [results](Fixture& f) {
            f.with([&](View& v, Cx& cx) {
                v.import_worker = [results](const fs::path&, const std::optional<fs::path>&,
                                            const std::vector<std::pair<uint32_t, fs::path>>&,
                                            const std::shared_ptr<lv::AddingProgress>&) { return results; };
                v.add_paths({"/in/one.gb", "/in/two.gb", "/in/three.gb"}, cx);
                return 0;
            });
        };
    };
    // Games the look-up already named: the look-up that follows the import finds nothing new.
    auto made = [](const char* title, const char* path) {
        Game g = game(title, Platform::Gb, path);
        g.crc32 = 0x77;
        g.looked_up = true;
        return std::vector<lv::Imported>{g};
    };
    const std::vector<Case> cases = {
        {"start, with the look-up finding nothing new", [](Fixture&) {}, 0, 2},
        {"a change made at start", [](Fixture& f) {
             f.with([](View& v, Cx& cx) { v.add_play_time({"/g/a.gb"}, 3s, cx); return 0; });
         }, 1, 2},
        {"Add Games of three paths", [&](Fixture& f) {
             f.with([&](View& v, Cx& cx) {
                 v.import_worker = [made](const fs::path& p, const std::optional<fs::path>&,
                                          const std::vector<std::pair<uint32_t, fs::path>>&,
                                          const std::shared_ptr<lv::AddingProgress>&) {
                     return made("New", p.c_str());
                 };
                 v.add_paths({"/in/one.gb", "/in/two.gb", "/in/three.gb"}, cx);
                 return 0;
             });
         }, 1, 5},
        {"Add Games that adds nothing", choose({std::string("not a game")}), 0, 2},
        {"Add Games of games held already", choose(made("A", "/g/a.gb")), 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "kivrel" / "library.toml";
        std::vector<Game> games = {game("A", Platform::Gb, "/g/a.gb"), game("B", Platform::Gba, "/g/b.gba")};
        for (auto& g : games) {
            g.crc32 = 0x77;
            g.looked_up = true;  // looked up before, without box art: the look-up asks again and finds the same
        }
        fs::create_directories(file.parent_path());
        std::ofstream(file) << *kivrel::library::to_text(games);
        kivrel_test::FileEvents writes(file.parent_path(), IN_MOVED_TO);
        ASSERT_TRUE(writes.ok());
        Fixture f(games, {800, 600}, file, dir.path() / "cache", {.housekeeping = false, .look_up_job = naming({})});
        ASSERT_TRUE(f.wait_for([](View& v, Cx& cx) { return quiet(v, cx) && v.look_up_sent.size() == 2; }));
        c.act(f);
        ASSERT_TRUE(f.wait_for(quiet));
        EXPECT_EQ(writes.of("library.toml"), c.writes);
        auto saved = kivrel::library::load(file);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->size(), c.games);
    }
}

// A library file of many games, read piece by piece while the view shows what was read.
struct Reading {
    TempDir dir;
    fs::path file = dir.path() / "kivrel" / "library.toml";
    std::vector<Game> games;
    std::string text;

    explicit Reading(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            Game g = game("Game " + std::to_string(i), i % 2 ? Platform::Gb : Platform::Gba,
                          "/games/" + std::to_string(i) + ".gb");
            g.crc32 = static_cast<uint32_t>(i + 1);
            g.looked_up = true;
            games.push_back(std::move(g));
        }
        fs::create_directories(file.parent_path());
        text = *kivrel::library::to_text(games);
        std::ofstream(file) << text;
    }
    std::unique_ptr<Fixture> open(size_t piece_bytes = 4096, lv::LibraryView::Options options = {.housekeeping = false}) {
        lv::LibraryView::Source from;
        from.read = true;
        from.piece_bytes = piece_bytes;
        return std::make_unique<Fixture>(std::vector<Game>{}, uifw::Size{800, 600}, file, std::nullopt, options,
                                         std::move(from));
    }
};

TEST(LibraryReading, AFileIsShownAsItIsReadAndNothingIsWrittenBeforeItsEnd) {
    Reading r(30000);
    kivrel_test::FileEvents writes(r.file.parent_path(), IN_MOVED_TO);
    ASSERT_TRUE(writes.ok());
    auto f = r.open(64 * 1024);
    ASSERT_TRUE(f->wait_for([](View& v, Cx&) { return v.library.size() > 0; }));
    // Meanwhile a game shown is removed and another played: both wait for no reading.
    const bool reading = f->with([](View& v, Cx& cx) {
        v.remove(v.library[0].path, cx);
        v.add_play_time({"/games/29999.gb"}, 7s, cx);
        return !v.loaded();
    });
    if (!reading) GTEST_SKIP() << "the file was read whole before the changes";
    ASSERT_TRUE(f->wait_for([](View& v, Cx& cx) { return v.loaded() && quiet(v, cx); }));
    EXPECT_EQ(f->with([](View& v, Cx&) { return v.library.size(); }), 29999u);
    EXPECT_EQ(writes.of("library.toml"), 1u);
    auto saved = kivrel::library::load(r.file);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 29999u);
    EXPECT_EQ((*saved)[0].path, "/games/1.gb");
    EXPECT_EQ(saved->games().back().play_time, 7s);

    // A file read whole and left unchanged is not written.
    auto again = r.open(64 * 1024);
    ASSERT_TRUE(again->wait_for([](View& v, Cx& cx) { return v.loaded() && quiet(v, cx); }));
    EXPECT_EQ(again->with([](View& v, Cx&) { return v.library.size(); }), 29999u);
    EXPECT_EQ(writes.of("library.toml"), 0u);
}

TEST(LibraryReading, ADamagedFileIsToldAndNeverWrittenOver) {
    Reading r(2000);
    // Damaged near its end: the games before are shown first, then none.
    std::string damaged = r.text;
    damaged.insert(damaged.rfind("[[game]]"), "[[game]]\ntitle = 5\n");
    std::ofstream(r.file) << damaged;
    auto f = r.open();
    ASSERT_TRUE(f->wait_for([](View& v, Cx&) { return v.loaded(); }));
    f->with([](View& v, Cx& cx) {
        v.add_play_time({"/games/1.gb"}, 7s, cx);
        v.library.add_all({game("Later", Platform::Gb, "/later.gb")});
        v.save(cx);
        return 0;
    });
    f->t.run_until_parked();
    EXPECT_EQ(f->shown_titles(), std::vector<std::string>{"Later"});
    EXPECT_EQ(read_file(r.file), damaged);
    std::vector<lv::LibraryEvent> told;
    for (const auto& e : f->events())
        if (e.text.ends_with("; the library is not saved")) told.push_back(e);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].text.starts_with("invalid library file: ")) << told[0].text;
    // The games are gone from the window for the whole run: told for a long failure's time.
    EXPECT_TRUE(told[0].long_notice);
    EXPECT_EQ(told[0].notice, kivrel::ui::NoticeKind::Failure);
}

}  // namespace

namespace {

// Quitting while the file is read: a change made meanwhile is written with every game of the file,
// read to its end first; with no change nothing is written.
TEST(LibraryReading, QuittingWhileReadingWritesTheWholeLibraryOrNothing) {
    for (bool change : {true, false}) {
        SCOPED_TRACE(change ? "a game removed" : "nothing changed");
        Reading r(30000);
        kivrel_test::FileEvents writes(r.file.parent_path(), IN_MOVED_TO);
        ASSERT_TRUE(writes.ok());
        auto f = r.open(64 * 1024);
        ASSERT_TRUE(f->wait_for([](View& v, Cx&) { return v.library.size() > 0; }));
        const bool reading = f->with([&](View& v, Cx& cx) {
            if (change) v.remove(v.library[0].path, cx);
            return !v.loaded();
        });
        f->t.app().quit();
        f.reset();
        if (!reading) GTEST_SKIP() << "the file was read whole before the quit";
        EXPECT_EQ(writes.of("library.toml"), change ? 1u : 0u);
        auto saved = kivrel::library::load(r.file);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->size(), change ? 29999u : 30000u);
        if (change) {
            EXPECT_EQ((*saved)[0].path, "/games/1.gb");
        }
    }
}

}  // namespace

namespace {

// A library file held from being read past its first game: the first game's box art in the cache is
// a named pipe, which the reading opens and waits on until it is let go.
struct HeldReading {
    Reading r;
    fs::path cache;
    fs::path pipe;
    std::optional<std::thread> letting_go;

    HeldReading(size_t n, const fs::path& cache_folder) : r(n), cache(cache_folder) {
        fs::create_directories(cache / "boxart");
        pipe = cache / "boxart" / fmt::format("{:08X}.png", r.games[0].crc32);
        EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    }
    std::unique_ptr<Fixture> open(lv::LibraryView::Options options = {.housekeeping = false}) {
        lv::LibraryView::Source from;
        from.read = true;
        from.piece_bytes = 4096;
        return std::make_unique<Fixture>(std::vector<Game>{}, uifw::Size{800, 600}, r.file, cache, options,
                                         std::move(from));
    }
    // Lets the reading go on: the pipe, opened for writing and closed, reads as empty; it is gone
    // before it is closed, so that nothing else waits on it.
    void let_go() {
        letting_go.emplace([p = pipe] {
            int fd = ::open(p.c_str(), O_WRONLY);
            ::unlink(p.c_str());
            if (fd >= 0) ::close(fd);
        });
    }
    ~HeldReading() {
        if (!letting_go) let_go();
        letting_go->join();
    }
};

// Until its first games are read, a library being read shows that it is read, not the empty
// library's page with its offer to add games.
TEST(LibraryReading, AnEmptyPageWhileReadingSaysItIsReading) {
    TempDir dir;
    HeldReading held(3000, dir.path() / "cache");
    auto f = held.open({.housekeeping = false, .look_up_job = naming({})});
    ASSERT_FALSE(f->with([](View& v, Cx&) { return v.loaded() || !v.library.empty(); }));
    f->t.draw();
    const std::string tree = f->t.dump_tree(f->t.window(f->h.id()));
    EXPECT_NE(tree.find("Reading the library…"), std::string::npos);
    EXPECT_EQ(tree.find("No games yet"), std::string::npos);
    EXPECT_EQ(tree.find("Add Games"), std::string::npos);
    held.let_go();
    ASSERT_TRUE(f->wait_for([](View& v, Cx&) { return v.loaded(); }));
    EXPECT_EQ(f->with([](View& v, Cx&) { return v.library.size(); }), 3000u);
}

// A damaged file whose reading ends only at the quit, with games added meanwhile waiting for it:
// the quit ends cleanly and the file stays byte for byte.
TEST(LibraryReading, AQuitWhileADamagedFileIsReadLeavesItAsItWas) {
    TempDir dir;
    HeldReading held(3000, dir.path() / "cache");
    std::string damaged = held.r.text;
    damaged.insert(damaged.rfind("[[game]]"), "[[game]]\ntitle = 5\n");
    std::ofstream(held.r.file, std::ios::binary) << damaged;
    auto f = held.open({.housekeeping = false, .look_up_job = naming({})});
    f->with([&](View& v, Cx& cx) {
        v.import_worker = [](const fs::path& p, const std::optional<fs::path>&,
                             const std::vector<std::pair<uint32_t, fs::path>>&,
                             const std::shared_ptr<lv::AddingProgress>&) {
            return std::vector<lv::Imported>{game("New", Platform::Gb, p.string())};
        };
        v.add_paths({dir.path() / "new.gb"}, cx);
        return 0;
    });
    ASSERT_FALSE(f->with([](View& v, Cx&) { return v.loaded(); }));
    held.let_go();
    f->t.app().quit();
    f.reset();
    EXPECT_EQ(read_file(held.r.file), damaged);
    EXPECT_FALSE(fs::exists(held.r.file.string() + ".lock"));
}

// This copy's save took over a game another copy added, and before its answer came back a second
// change was made and the program quit: every record of the file is whole, and the other copy's
// game is kept.
TEST(LibrarySaves, AQuitRightAfterChangesWhileASaveRunsKeepsEveryRecord) {
    Reading r(3);
    auto f = std::make_unique<Fixture>(r.games, uifw::Size{800, 600}, r.file, std::nullopt,
                                       lv::LibraryView::Options{.housekeeping = false});
    ASSERT_TRUE(f->wait_for(quiet));
    // The other copy's addition.
    auto with_x = r.games;
    with_x.push_back(game("X", Platform::Gb, "/other/x.gb"));
    std::ofstream(r.file.string() + ".other") << *kivrel::library::to_text(with_x);
    fs::rename(r.file.string() + ".other", r.file);

    f->with([](View& v, Cx& cx) {
        v.library.add_all({game("B", Platform::Gb, "/mine/b.gb")});
        v.save(cx);
        return 0;
    });
    // The save is written (the app's loop is not run, so its answer waits).
    for (auto end = std::chrono::steady_clock::now() + 60s;
         read_file(r.file).find("/mine/b.gb") == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(1ms);
    }
    f->with([](View& v, Cx& cx) {
        v.library.add_all({game("Y", Platform::Gb, "/mine/y.gb")});
        v.save(cx);
        return 0;
    });
    f->t.app().quit();
    f.reset();
    auto saved = kivrel::library::load(r.file);
    ASSERT_TRUE(saved);
    std::vector<std::string> paths;
    for (const auto& g : saved->games()) {
        EXPECT_FALSE(g.path.empty());
        EXPECT_FALSE(g.title.empty());
        paths.push_back(g.path.string());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/games/0.gb", "/games/1.gb", "/games/2.gb", "/mine/b.gb", "/mine/y.gb",
                                               "/other/x.gb"}));
}

}  // namespace
