// The owner of the library file's writes at its edges: another copy's games taken over while the
// library changes on, a quit before the library took them in, a file never read whole, and two
// copies writing the same file at the same moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <fstream>
#include <iterator>
#include <thread>

#include <emu_os/lock.hpp>
#include <fmt/format.h>

#include "../common/temp_dir.hpp"
#include "library/file.hpp"
#include "library/saver.hpp"

namespace fs = std::filesystem;
using namespace kivrel::library;

namespace {

Game game(const std::string& path, uint32_t crc = 1) {
    Game g;
    g.path = path;
    g.crc32 = crc;
    g.title = fs::path(path).stem().string();
    return g;
}

std::vector<std::string> paths_in(const fs::path& file) {
    auto lib = load(file);
    EXPECT_TRUE(lib) << lib.error().message();
    std::vector<std::string> out;
    if (lib)
        for (const auto& g : lib->games()) out.push_back(g.path.string());
    return out;
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A running copy of the program over the file as it is now: its library and its saver.
struct Copy {
    Library lib;
    std::unique_ptr<Saver> saver;

    explicit Copy(const fs::path& file) {
        auto loaded = load_stamped(file);
        EXPECT_TRUE(loaded);
        lib = std::move(loaded->library);
        saver = std::make_unique<Saver>(file, lib, loaded->stamp);
    }
    // A change and its save, as the library window makes them, the answer taken in.
    void add(const std::string& path) {
        lib.add_all({game(path)});
        saver->hand(lib);
        take(saver->write());
    }
    void take(Saver::Written w) {
        if (!w.taken) return;
        saver->hand(lib);
        lib.append(w.taken->games);
        saver->take_in(lib, w.taken->token, true);
    }
};

class LibrarySaver : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(file, std::ios::binary) << *to_text({game("/g/A.gb")});
    }
    kivrel_test::TempDir dir;
    fs::path file = dir.path() / "library.toml";
};

// Another copy adds X; this copy's save takes X over, and before the answer reaches the library a
// second change is made and the program quits: every record is whole and X is kept, whether the
// library took X in before the quit or not.
TEST_F(LibrarySaver, GamesTakenOverAreWrittenWhateverTheLibraryChangedMeanwhile) {
    struct Case {
        const char* what;
        std::function<void(Library&)> second;  // the change made before the answer arrives
        std::vector<std::string> after;         // the file after the quit
    };
    const std::vector<Case> cases = {
        {"a game added", [](Library& l) { l.add_all({game("/g/Y.gb")}); }, {"/g/A.gb", "/g/B.gb", "/g/Y.gb", "/g/X.gb"}},
        {"a game put in first", [](Library& l) { l.insert(0, game("/g/Y.gb")); }, {"/g/Y.gb", "/g/A.gb", "/g/B.gb", "/g/X.gb"}},
        {"a game removed", [](Library& l) { l.remove(0); }, {"/g/B.gb", "/g/X.gb"}},
        {"every game replaced", [](Library& l) { l.assign({game("/g/Y.gb")}); }, {"/g/Y.gb", "/g/X.gb"}},
    };
    for (bool answered : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (answered ? ", the answer taken in" : ", the answer lost"));
            SetUp();
            Copy mine(file), other(file);
            other.add("/g/X.gb");

            mine.lib.add_all({game("/g/B.gb")});
            mine.saver->hand(mine.lib);
            Saver::Written w = mine.saver->write();
            ASSERT_TRUE(w.taken);
            ASSERT_EQ(w.taken->games.size(), 1u);
            c.second(mine.lib);
            if (answered) mine.take(std::move(w));
            (void)mine.saver->finish(mine.lib);

            auto back = load(file);
            ASSERT_TRUE(back);
            for (const auto& g : back->games()) {
                EXPECT_FALSE(g.path.empty());
                EXPECT_FALSE(g.title.empty());
            }
            if (answered) {
                // Taken in at the end of the library, before the second change's record.
                std::vector<std::string> in_library;
                for (const auto& g : mine.lib.games()) in_library.push_back(g.path.string());
                EXPECT_EQ(paths_in(file), in_library);
            } else {
                EXPECT_EQ(paths_in(file), c.after);
            }
        }
    }
}

// Taking the games in leaves the file as written: nothing more to write, and a later change writes
// them in the library's order, once.
TEST_F(LibrarySaver, TakingInWritesNothingMoreAndKeepsOneRecordEach) {
    Copy mine(file), other(file);
    other.add("/g/X.gb");
    mine.lib.add_all({game("/g/B.gb")});
    mine.saver->hand(mine.lib);
    Saver::Written w = mine.saver->write();
    ASSERT_TRUE(w.report.written);
    const std::string written = bytes_of(file);
    mine.take(std::move(w));
    EXPECT_FALSE(mine.saver->write().report.written);
    EXPECT_FALSE(mine.saver->finish(mine.lib).report.written);
    EXPECT_EQ(bytes_of(file), written);

    mine.add("/g/C.gb");
    EXPECT_EQ(paths_in(file), (std::vector<std::string>{"/g/A.gb", "/g/B.gb", "/g/X.gb", "/g/C.gb"}));
}

// A saver over a file that was never read whole (its reading failed or was stopped) writes nothing,
// at the quit either: the file stays byte for byte.
TEST_F(LibrarySaver, NothingIsWrittenBeforeTheFileWasReadWhole) {
    std::ofstream(file, std::ios::binary) << "[[game]]\ntitle = 5\n";
    const std::string damaged = bytes_of(file);
    Saver saver(file);
    Library lib;
    lib.add_all({game("/g/B.gb")});
    saver.hand(lib);
    EXPECT_FALSE(saver.write().report.written);
    lib.add_all({game("/g/C.gb")});
    EXPECT_FALSE(saver.finish(lib).report.written);
    EXPECT_EQ(bytes_of(file), damaged);
    EXPECT_FALSE(fs::exists(dir.path() / "library.toml.lock"));
}

// Another copy that wrote the file without this copy's additions (it read the file before this
// copy's write and replaced it after): the quit writes them again, with the other copy's games; a
// quit with nothing lost reads and writes nothing.
TEST_F(LibrarySaver, TheQuitWritesAgainWhatAnotherCopysWriteLost) {
    Copy mine(file);
    const std::string before_mine = bytes_of(file);
    mine.add("/g/B.gb");
    mine.add("/g/C.gb");
    // The other copy's write over this copy's, made from the file as it was before them.
    std::ofstream(file.string() + ".other", std::ios::binary) << *to_text({game("/g/A.gb"), game("/g/X.gb")});
    fs::rename(file.string() + ".other", file);
    (void)mine.saver->finish(mine.lib);
    auto now = paths_in(file);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (std::vector<std::string>{"/g/A.gb", "/g/B.gb", "/g/C.gb", "/g/X.gb"}));

    // Unchanged since: the quit leaves the file alone.
    Copy quiet(file);
    const auto stamp = stamp_of(file);
    EXPECT_FALSE(quiet.saver->finish(quiet.lib).report.written);
    EXPECT_EQ(stamp_of(file), stamp);
    (void)before_mine;
}

// Another copy holding the file's lock while it writes: this copy's write waits for it, so that it
// reads what the other wrote instead of replacing it.
TEST_F(LibrarySaver, AWriteWaitsForAnotherCopysWrite) {
    Copy mine(file);
    auto locked = emu_os::lock::lock(file.string() + ".lock");
    ASSERT_TRUE(locked);
    std::optional<emu_os::file::File> held(std::move(*locked));
    mine.lib.add_all({game("/g/B.gb")});
    mine.saver->hand(mine.lib);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        mine.take(mine.saver->write());
        done = true;
    });
    // The other copy's write, made while it holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(file.string() + ".other", std::ios::binary) << *to_text({game("/g/A.gb"), game("/g/X.gb")});
    fs::rename(file.string() + ".other", file);
    EXPECT_FALSE(done.load());
    held.reset();  // the other copy's write is done
    writer.join();
    EXPECT_EQ(paths_in(file), (std::vector<std::string>{"/g/A.gb", "/g/B.gb", "/g/X.gb"}));
}

// A copy that never lets the lock go stops nobody's save: the write goes on without it.
TEST_F(LibrarySaver, ALockNeverLetGoDoesNotStopTheWrite) {
    Copy mine(file);
    auto held = emu_os::lock::lock(file.string() + ".lock");
    ASSERT_TRUE(held);
    mine.add("/g/B.gb");
    EXPECT_EQ(paths_in(file), (std::vector<std::string>{"/g/A.gb", "/g/B.gb"}));
}

// Two copies in one process adding games one at a time, each saving after each game, at the same
// moment: after both quit the file holds every game both added.
TEST_F(LibrarySaver, TwoCopiesAddingAtOnceKeepEveryGame) {
    const int n = 40;
    Copy a(file), b(file);
    std::atomic<int> ready{0};
    auto run = [&](Copy& c, const char* who) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < n; ++i) c.add(fmt::format("/{}/{}.gb", who, i));
        (void)c.saver->finish(c.lib);
    };
    std::thread ta([&] { run(a, "a"); });
    std::thread tb([&] { run(b, "b"); });
    ta.join();
    tb.join();
    auto kept = paths_in(file);
    std::set<std::string> held(kept.begin(), kept.end());
    EXPECT_EQ(held.size(), kept.size());  // no record twice
    for (const char* who : {"a", "b"})
        for (int i = 0; i < n; ++i) EXPECT_TRUE(held.contains(fmt::format("/{}/{}.gb", who, i))) << who << i;
}

}  // namespace
