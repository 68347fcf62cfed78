#include "adding/adding.hpp"
#include "fixtures.hpp"
#include "keys/keys.hpp"
#include "leftovers/leftovers.hpp"
#include "library/file.hpp"
#include "library/saver.hpp"

using namespace import_test;
namespace adding = kivrel::adding;
namespace library = kivrel::library;

namespace {

Bytes gba_game(const std::string& title, const std::string& code) {
    Bytes b = rom(0x400, uint8_t(title.size()));
    for (size_t i = 0; i < 12; ++i) b[0xA0 + i] = i < title.size() ? uint8_t(title[i]) : 0;
    for (size_t i = 0; i < 4; ++i) b[0xAC + i] = uint8_t(code[i]);
    return b;
}

class Adding : public Sandbox {
protected:
    std::vector<adding::Added> add(const fs::path& p, const library::Library& lib = {}) {
        return adding::add_games({p, adding::checksums(lib), std::nullopt}, progress);
    }
    static const library::Game& game(const adding::Added& a) {
        EXPECT_TRUE(std::holds_alternative<library::Game>(a)) << std::get<std::string>(a);
        return std::get<library::Game>(a);
    }
    static std::string message(const adding::Added& a) {
        return std::holds_alternative<std::string>(a) ? std::get<std::string>(a) : std::string("(a game)");
    }
    kivrel::archive::Progress progress;
};

TEST_F(Adding, ZipOfAGbaGameEndsUpInTheLibraryFile) {
    Bytes g = gba_game("POKEMON EMER", "BPEE");
    fs::path z = put("in/Emerald.zip", zip({{"Pokemon Emerald (USA)/Pokemon Emerald.gba", g, true}}));
    auto results = add(z);
    ASSERT_EQ(results.size(), 1u);
    const library::Game& added = game(results[0]);
    EXPECT_EQ(added.path, games() / "Pokemon Emerald.gba");
    EXPECT_EQ(added.platform, kivrel::rom_info::Platform::Gba);
    EXPECT_EQ(added.crc32, crc(g));

    const auto file = library::library_path();
    ASSERT_TRUE(file);
    library::Library lib;
    library::Saver saver(*file, lib, std::nullopt);
    lib.add_all({added});
    ASSERT_TRUE(saver.hand(lib));
    auto written = saver.write();
    ASSERT_TRUE(written.report.written) << (written.report.toasts.empty() ? "" : written.report.toasts[0]);
    auto loaded = library::load(*file);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].path, games() / "Pokemon Emerald.gba");
    EXPECT_EQ((*loaded)[0].crc32, crc(g));
    EXPECT_EQ(read_file((*loaded)[0].path), g);
}

TEST_F(Adding, ZipWithAGameAndItsPatchGivesTwoGamesInOrder) {
    Bytes base = gba_game("EMERALD", "BPEE"), patched = gba_game("KAIZO", "BPEE");
    fs::path z = put("in/Set.zip", zip({{"Kaizo.bps", bps(base, patched)}, {"Emerald.gba", base}}));
    auto results = add(z);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(game(results[0]).path, games() / "Emerald.gba");
    EXPECT_EQ(game(results[1]).path, hacks() / "Kaizo.gba");
    EXPECT_EQ(read_file(hacks() / "Kaizo.gba"), patched);
}

TEST_F(Adding, PatchesFindGamesAlreadyInTheLibrary) {
    Bytes base = gba_game("EMERALD", "BPEE");
    fs::path owned = put("lib/Emerald.gba", base);
    library::Library lib;
    library::Game g;
    g.path = owned;
    g.crc32 = crc(base);
    lib.add_all({g});
    auto results = add(put("in/Hack.bps", bps(base, gba_game("HACK", "BPEE"))), lib);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(game(results[0]).path, hacks() / "Hack.gba");
    EXPECT_EQ(read_file(owned), base);
}

TEST_F(Adding, Messages) {
    const std::string open = kivrel::keys::shortcut("secondary-o");
    struct Case {
        fs::path path;
        std::string text;
    };
    fs::path lone = put("in/Kaizo.ips", ips(0, {1}));
    fs::path only_patch = put("in/Only.zip", zip({{"inner/Unknown.bps", bps(rom(64, 1), rom(64, 2))}}));
    fs::path folder = dir / "in/Folder";
    fs::create_directories(folder);
    fs::path empty = put("in/Empty.zip", zip({{"a.txt", bytes_of("a")}}));
    const Case cases[] = {
        {lone, "To add Kaizo.ips, open it with " + open + " and choose the game it patches"},
        {only_patch, "To add Only.zip, open it with " + open + " and choose the game it patches"},
        {empty, empty.string() + " holds no .gb, .gbc, .gba, .nds or .3ds game, or patch for one"},
    };
    for (const Case& c : cases) {
        auto results = add(c.path);
        ASSERT_EQ(results.size(), 1u) << c.path;
        EXPECT_EQ(message(results[0]), c.text);
    }
    auto not_a_game = add(folder);
    ASSERT_EQ(not_a_game.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::string>(not_a_game[0]));
}

// What is in a folder, by name (none when it is missing).
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// An archive is added whole or not at all: a later entry that fails takes back the games placed before it.
TEST_F(Adding, AnArchiveThatFailsPartWayLeavesNoGameBehind) {
    fs::path z = put("in/Pair.zip", zip({{"First.gba", gba_game("FIRST", "AFSE")},
                                         {"Second.gba", gba_game("SECOND", "ASCE"), false, 0xFFFF, false, 0, -1, true}}));
    auto results = add(z);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::string>(results[0])) << message(results[0]);
    EXPECT_EQ(names_in(games()), std::set<std::string>{});
}

// Once the program quits nothing more is placed: an unpack under way and a file about to be moved into
// place leave nothing in the games folder. (In a child process: placing never starts again in a run.)
TEST_F(Adding, OncePlacingStoppedNothingIsPlaced) {
    fs::path z = put("in/One.zip", zip({{"One.gba", gba_game("ONE", "AONE")}}));
    auto placed_nothing = [&] {
        kivrel::leftovers::stop_placing();
        auto results = add(z);
        bool refused = results.size() == 1 && std::holds_alternative<std::string>(results[0]);
        fs::create_directories(games());
        auto partial = kivrel::leftovers::Unfinished::create(games() / "Two.gba.partial");
        if (!partial) return false;
        auto finished = kivrel::leftovers::Unfinished::finish(std::move(partial).value(), games() / "Two.gba");
        bool cancelled = !finished && finished.error().code == ECANCELED;
        return refused && cancelled && names_in(games()).empty();
    };
    EXPECT_EXIT(std::exit(placed_nothing() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
