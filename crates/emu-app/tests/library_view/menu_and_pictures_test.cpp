// The game menu's facts, resume pictures, the folding of randomized copies, the game look-up and
// the import progress line.

#include <cstdlib>

#include "boxart/boxart.hpp"
#include "emu_state/state.hpp"
#include "fixture.hpp"
#include "../import/fixtures.hpp"
#include "leftovers/leftovers.hpp"
#include "kivrel_test/testroms.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Tests of the library view, most of them driving a live fixture window through `lv::LibraryView`:
// the game menu's texts and the facts gathered for it, resume pictures read from state thumbnails
// or picture files, the folding of randomized copies into their base games, the box-art look-up
// job, the offline notice, the randomized row, and the import tiles with their progress line. The
// fixture runs work such as gathering facts, reading pictures and looking up games on background
// workers, so most checks wait with `wait_for` and then read state through `with`. Some tests set
// a global probe folder; the drawing then writes the box of each named part to main.tsv there, and
// `centre_of` turns a box into a click point. Those tests clear the probe folder again at their
// end.
void write(const fs::path& p, size_t bytes, char fill = 'x') {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
}

// Writes the bytes exactly as given, creating parent folders first; `ofstream::write` takes `const
// char*`, hence the cast of the `uint8_t` data.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Encodes a state whose thumbnail has w×h pixels of three bytes each, every pixel the same colour,
// so 4×3 gives 36 bytes. The first byte, 0xC0, is later used to tell a thumbnail picture from the
// 1×1 picture file, whose first byte is 1.
std::vector<uint8_t> state_with_thumbnail(uint16_t w, uint16_t h) {
    std::vector<uint8_t> payload{1, 2, 3, 4};
    // `size_t{w}` makes the whole product `size_t`, so the multiplication is not done in the
    // promoted `int` of two `uint16_t` values.
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 0xC0;
        rgb[i + 1] = 0x10;
        rgb[i + 2] = 0x20;
    }
    return emu_state::encode({0x1234, 1, 2}, payload, emu_state::Thumbnail{rgb, w, h});
}

// The window's element tree as text; tests look for labels in it with `find`.
std::string tree(Fixture& f) { return f.t.dump_tree(f.t.window(f.h.id())); }

// The centre of a probe part, from the probe file of the last drawing.
uifw::Point centre_of(const fs::path& probes, const std::string& part) {
    // Each probe part is a box of x, y, width and height, so the centre is x + width/2, y +
    // height/2; for example {10, 20, 100, 40} gives {60, 40}. The probe file only holds the boxes
    // of the last drawing, so a part must have been drawn before it is clicked.
    auto parts = probe_parts(probes / "main.tsv");
    EXPECT_TRUE(parts.count(part)) << part;
    auto b = parts[part];
    return {b[0] + b[2] / 2, b[1] + b[3] / 2};
}

// Play time drops seconds once it reaches a minute, so 7322 s (2 h 2 min 2 s) reads "2 h 2 min".
// Zero reads "None yet", but any time above zero and below 60 s, even 300 ms, reads "Under a
// minute".
TEST(LibraryMenu, TextsOfPlayTimeSizesAndStates) {
    const std::vector<std::pair<long long, std::string>> times = {
        {0, "None yet"}, {59, "Under a minute"}, {60, "1 min"}, {3600, "1 h"}, {3660, "1 h 1 min"}, {7322, "2 h 2 min"}};
    for (const auto& [s, text] : times) EXPECT_EQ(lv::play_time_text(std::chrono::seconds(s)), text) << s;
    EXPECT_EQ(lv::play_time_text(std::chrono::milliseconds(300)), "Under a minute");
    // Sizes use steps of 1000 with one decimal below 10 in a unit: 9949 rounds to "9.9 KB" and
    // 9950 to "10 KB". 999500 would round to 1000 KB, so it moves up to "1.0 MB". Terabytes are
    // the last unit, so 5·10¹⁸ bytes reads "5000 TB".
    const std::vector<std::pair<uint64_t, std::string>> sizes = {
        {999, "999 bytes"},  {1000, "1.0 KB"},       {9949, "9.9 KB"},          {9950, "10 KB"},
        {999499, "999 KB"}, {999500, "1.0 MB"},    {123456789, "123 MB"}, {5'000'000'000'000'000ull, "5000 TB"}};
    for (const auto& [n, text] : sizes) EXPECT_EQ(lv::size_text(n), text) << n;
    // The first count is given out of four slots and the second is told apart as script states;
    // when both are zero the text is "None".
    EXPECT_EQ(lv::states_text(3, 1), "3 of 4, and 1 from scripts");
    EXPECT_EQ(lv::states_text(2, 0), "2 of 4");
    EXPECT_EQ(lv::states_text(0, 2), "2 from scripts");
    EXPECT_EQ(lv::states_text(0, 0), "None");
}

TEST(LibraryMenu, FactsOfAGameWithStateSlots) {
    TempDir dir, probes;
    // Drawing writes part boxes to main.tsv in this folder; `centre_of` needs that to find the
    // menu's action rows.
    kivrel::probe::detail::set_folder(probes.path().string());
    fs::path rom = dir.path() / "Quest.gba";
    write(rom, 1500);
    write(dir.path() / "Quest.sav", 10);
    // Slot files 1, 2, 3 and 6 are written, along with a folder named like slot 4 and a state with
    // a thumbnail in .ss0. The facts must count three states and one script state, and the folder
    // must count as neither.
    for (int slot : {1, 2, 3, 6}) write(dir.path() / ("Quest.ss" + std::to_string(slot)), 8);
    fs::create_directories(dir.path() / "Quest.ss4");  // a folder is not a state
    write_bytes(dir.path() / "Quest.ss0", state_with_thumbnail(2, 2));

    // `gather_facts` is called directly here before any window exists; the size is the ROM's 1500
    // bytes, and the .sav file gives a save time.
    Game g = game("Quest", Platform::Gba, rom.string());
    lv::Facts facts = lv::gather_facts(g);
    EXPECT_TRUE(facts.found);
    EXPECT_EQ(facts.size, 1500u);
    EXPECT_EQ(facts.states, 3u);
    EXPECT_EQ(facts.script_states, 1u);
    EXPECT_TRUE(facts.save_time.has_value());
    EXPECT_FALSE(facts.randomizable);

    g.play_time = std::chrono::seconds(3660);
    g.serial = "AGB-QUST";
    // No file is written for "Gone", so its menu shows the missing-file case further down.
    Fixture f({g, game("Gone", Platform::Gb, (dir.path() / "Gone.gb").string())}, {800, 600});
    // Pictures are read in the background, and the .ss0 state gives the first game a played time,
    // which later shows as "just now" in the menu.
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.pictures_of(v.library[0].path)->played.has_value(); }));
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu(rom, {40, 40}, cx); return 0; });
    // Facts are gathered after the menu opens, so just after `open_menu` the menu exists without
    // facts; the next wait lets them arrive.
    EXPECT_FALSE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu->facts.has_value(); }));
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu && v.menu->facts; }));
    std::string text = tree(f);
    // "1.5 KB" is the 1500-byte ROM through `size_text`, and the platform line joins the platform
    // name and the serial set above.
    for (const char* s : {"Resume", "just now", "1 h 1 min", "3 of 4, and 1 from scripts", "1.5 KB", "Game Boy Advance · AGB-QUST",
                          lv::REVEAL_LABEL, "Remove from Library"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
    // No Randomize row is shown, matching `facts.randomizable` being false for a game with no
    // randomized copy.
    EXPECT_EQ(text.find("Randomize"), std::string::npos);

    // Show in Files reveals the file and closes the menu.
    f.t.click(f.t.window(f.h.id()), centre_of(probes.path(), "menu.action:reveal"));
    // Lets the click's effects run before the recorded calls and the menu state are read.
    f.t.run_until_parked();
    const auto& calls = f.t.recorded_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reveal " + rom.string()), calls.end());
    EXPECT_FALSE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu.has_value(); }));

    // A missing file: "Missing" in place of the size, Play does nothing.
    fs::path gone = dir.path() / "Gone.gb";
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu(gone, {40, 40}, cx); return 0; });
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu && v.menu->facts; }));
    text = tree(f);
    EXPECT_NE(text.find("Missing"), std::string::npos);
    EXPECT_NE(text.find("Never"), std::string::npos);
    EXPECT_NE(text.find("None yet"), std::string::npos);
    // Play on a missing file must send no event and leave the menu open, so the event count before
    // the click is kept for comparison.
    size_t before = f.events().size();
    f.t.click(f.t.window(f.h.id()), centre_of(probes.path(), "menu.action:play"));
    f.t.run_until_parked();
    EXPECT_EQ(f.events().size(), before);
    EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu.has_value(); }));
    // The probe folder is a global setting, so it is cleared before the test ends.
    kivrel::probe::detail::set_folder(std::nullopt);
}

TEST(LibraryMenu, RpgMakerFolderSumsItsFilesAndHasNoSaveRows) {
    TempDir dir;
    fs::path folder = dir.path() / "Quest";
    write(folder / "Game.ini", 10);
    write(folder / "Data" / "Map001.rxdata", 20);
    // The link points at the 10-byte Game.ini; following it would make the sum 40, so the expected
    // 30 (10 + 20) shows that links are skipped.
    fs::create_symlink(folder / "Game.ini", folder / "link.ini");  // links are not counted
    Game g = game("Quest", Platform::RpgMaker, folder.string());
    lv::Facts facts = lv::gather_facts(g);
    EXPECT_TRUE(facts.found);
    EXPECT_EQ(facts.size, 30u);
    Fixture f({g}, {800, 600});
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu(folder, {40, 40}, cx); return 0; });
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu && v.menu->facts; }));
    std::string text = tree(f);
    // For this platform the menu shows no in-game save or state rows, while the summed size still
    // shows as "30 bytes".
    EXPECT_EQ(text.find("In-game save"), std::string::npos);
    EXPECT_EQ(text.find("Save states"), std::string::npos);
    EXPECT_NE(text.find("30 bytes"), std::string::npos);
}

TEST(LibraryMenu, AnotherGamesMenuNeverShowsTheFirstGamesFacts) {
    TempDir dir;
    write(dir.path() / "a.gb", 100);
    write(dir.path() / "b.gb", 2000);
    Fixture f({game("a", Platform::Gb, (dir.path() / "a.gb").string()), game("b", Platform::Gb, (dir.path() / "b.gb").string())},
              {800, 600});
    // Both menus open in one update, so the gather started for a.gb (100 bytes) is still running
    // when b.gb's menu takes its place.
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.open_menu(dir.path() / "a.gb", {40, 40}, cx);
        v.open_menu(dir.path() / "b.gb", {40, 40}, cx);
        return 0;
    });
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu && v.menu->facts; }));
    // The wait and the parked run give the stale gather for a.gb time to finish, so the size check
    // below shows its result was dropped and b.gb's 2000 bytes remain.
    std::this_thread::sleep_for(50ms);
    f.t.run_until_parked();
    EXPECT_EQ(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu->facts->size; }), 2000u);
    // A path that is not a library game opens nothing.
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.menu.reset(); v.open_menu("/nowhere.gb", {1, 1}, cx); return 0; });
    EXPECT_FALSE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu.has_value(); }));
}

TEST(LibraryPictures, ResumePictureOfTheResumePoint) {
    TempDir dir;
    // A 1×1 RGBA picture used as the picture file in the cases below.
    auto png = kivrel::boxart::encode_png(1, 1, std::vector<uint8_t>{1, 2, 3, 255});
    ASSERT_TRUE(png);
    struct Case {
        const char* name;
        // The state is written only when this vector is non-empty; "only-file" uses that to have a
        // picture file with no state.
        std::vector<uint8_t> state;  // empty: no state file
        bool picture_file;
        std::optional<std::pair<uint32_t, uint32_t>> size;  // of the resume picture
    };
    // One byte short of a valid encoded state, so decoding the thumbnail must fail.
    auto truncated = state_with_thumbnail(4, 3);
    truncated.pop_back();
    // Cases: a thumbnail alone gives 4×3; a picture file beside the state takes precedence and
    // gives 1×1; a picture file alone also gives 1×1. A 1025-wide thumbnail, a truncated state and
    // a state encoded without a thumbnail give no picture.
    const std::vector<Case> cases = {
        {"thumb", state_with_thumbnail(4, 3), false, std::pair<uint32_t, uint32_t>{4, 3}},
        {"file", state_with_thumbnail(4, 3), true, std::pair<uint32_t, uint32_t>{1, 1}},  // the picture file first
        {"only-file", {}, true, std::pair<uint32_t, uint32_t>{1, 1}},
        {"huge", state_with_thumbnail(1025, 1), false, std::nullopt},
        {"short", truncated, false, std::nullopt},
        {"none", emu_state::encode({1, 1, 2}, std::vector<uint8_t>{9}, std::nullopt), false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::path rom = dir.path() / (std::string(c.name) + ".gba");
        write(rom, 16);
        fs::path state = dir.path() / (std::string(c.name) + ".ss0");
        if (!c.state.empty()) write_bytes(state, c.state);
        // The picture file's name is the state's path with ".png" added, so "file.ss0" pairs with
        // "file.ss0.png".
        if (c.picture_file) write_bytes(fs::path(state.string() + ".png"), *png);
        lv::Pictures p = lv::read_pictures(game(c.name, Platform::Gba, rom.string()), std::nullopt);
        // Every case has a played time, including "only-file" with no state and the cases whose
        // thumbnail is rejected.
        EXPECT_TRUE(p.played.has_value()) << c.name;
        ASSERT_EQ(p.resume_picture.has_value(), c.size.has_value()) << c.name;
        if (!c.size) continue;
        ASSERT_TRUE(p.resume_picture->ok()) << c.name;
        EXPECT_EQ(p.resume_picture->width(), c.size->first) << c.name;
        EXPECT_EQ(p.resume_picture->height(), c.size->second) << c.name;
        if (!c.picture_file) {
            // Only thumbnail cases are checked here: a first byte of 0xC0 shows the picture came
            // from the state, and the RGB thumbnail keeps red first once it is RGBA.
            EXPECT_EQ(p.resume_picture->rgba()[0], 0xC0) << c.name;
        }
    }
    // A picture file older than its state is stale: the state's thumbnail wins, and the later time counts.
    fs::path state = dir.path() / "file.ss0";
    // Moves the "file" case's picture file 30 s before its state, which makes it stale.
    fs::last_write_time(fs::path(state.string() + ".png"), fs::last_write_time(state) - std::chrono::seconds(30));
    lv::Pictures stale = lv::read_pictures(game("file", Platform::Gba, (dir.path() / "file.gba").string()), std::nullopt);
    ASSERT_TRUE(stale.resume_picture && stale.resume_picture->ok());
    EXPECT_EQ(stale.resume_picture->width(), 4u);
    // The expected time goes from file clock to system clock and is cast to `Clock::duration`, so
    // it is the state's write time in the same form `played` holds.
    EXPECT_EQ(stale.played, std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(fs::last_write_time(state))));
    // A game with neither a state nor a picture file gets no played time and no picture.
    lv::Pictures none = lv::read_pictures(game("x", Platform::Gb, (dir.path() / "x.gb").string()), std::nullopt);
    EXPECT_FALSE(none.played || none.resume_picture);
}

TEST(LibraryPictures, HeroShowsTheResumePictureOfTheLastGamePlayed) {
    TempDir dir;
    kivrel::probe::detail::set_folder(dir.path().string());
    fs::path games = dir.path() / "games";
    write(games / "a.gb", 16);
    write(games / "b.gba", 16);
    // Only b.gba has a state, so it is the last game played and the one the hero shows.
    write_bytes(games / "b.ss0", state_with_thumbnail(8, 6));
    Fixture f({game("a", Platform::Gb, (games / "a.gb").string()), game("b", Platform::Gba, (games / "b.gba").string())},
              {632, 600});
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) {
        const lv::Pictures* p = v.pictures_of(games / "b.gba");
        return p && p->resume_picture;
    }));
    auto parts = probe_parts(dir.path() / "main.tsv");
    ASSERT_TRUE(parts.count("hero"));
    // With this 632-wide window, the hero's probe box is expected to be 232 tall.
    EXPECT_FLOAT_EQ(parts["hero"][3], 232);
    EXPECT_TRUE(f.with([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.chosen == games / "b.gba"; }));
    std::string text = tree(f);
    EXPECT_NE(text.find("CONTINUE PLAYING"), std::string::npos);
    EXPECT_NE(text.find("Game Boy Advance · Played just now"), std::string::npos);

    // An unchanged resume point keeps its decoded picture; a rewritten one replaces it.
    uifw::Image first = *f.with([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.pictures_of(games / "b.gba")->resume_picture; });
    // A 4-byte a.ss0 still gives a.gb a played time; waiting for that time shows the refresh has
    // finished before b.gba's picture is compared.
    write(games / "a.ss0", 4);  // shows when the refresh is done
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.refresh(cx); return 0; });
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.pictures_of(games / "a.gb")->played.has_value(); }));
    EXPECT_TRUE(first == *f.with([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.pictures_of(games / "b.gba")->resume_picture; }));
    // A 3×3 thumbnail replaces the 8×6 one, so after the refresh the picture width becomes 3.
    write_bytes(games / "b.ss0", state_with_thumbnail(3, 3));
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.refresh(cx); return 0; });
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) {
        return v.pictures_of(games / "b.gba")->resume_picture->width() == 3;
    }));
    EXPECT_FALSE(first == *f.with([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.pictures_of(games / "b.gba")->resume_picture; }));
    kivrel::probe::detail::set_folder(std::nullopt);
}

TEST(LibraryFolding, RandomizedCopiesJoinTheirOnlyBaseGame) {
    // This folder path is only compared against game paths; nothing is read from disk in this
    // test.
    fs::path hacks = "/data/kivrel/Hacks";
    auto copy = [&](std::string stem, Platform p) { return game(stem, p, (hacks / (stem + ".gb")).string()); };
    std::map<std::string, Clock::time_point> times;
    // The played time comes from the `times` table, which each case fills with a copy time and a
    // base time.
    auto played = [&](const Game& g) -> std::optional<Clock::time_point> {
        auto it = times.find(g.path.string());
        return it == times.end() ? std::nullopt : std::optional(it->second);
    };
    // when the copy and the base were last played -> whether the copy is switched on
    struct Case {
        std::optional<int> copy_time, base_time;
        bool on;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 5, false}, {std::nullopt, std::nullopt, false}, {5, std::nullopt, true},
                                           {5, 5, true}, {6, 5, true}, {4, 5, false}}) {
        std::vector<Game> games = {game("Pokémon Red", Platform::Gb, "/g/red.gb"), copy("Pokémon Red (Random 42)", Platform::Gb),
                                   game("Other", Platform::Gb, "/g/other.gb")};
        games[0].play_time = 10s;
        games[1].play_time = 5s;
        kivrel::library::Library lib(games);
        times.clear();
        // The copy's key is read from `lib[1]` because its path is built under the Hacks folder by
        // `copy`.
        if (c.copy_time) times[lib[1].path.string()] = Clock::time_point(std::chrono::seconds(*c.copy_time));
        if (c.base_time) times["/g/red.gb"] = Clock::time_point(std::chrono::seconds(*c.base_time));
        // One copy folds, so the three games become two, with the base first.
        EXPECT_EQ(lv::fold_randomized(lib, hacks, played), 1u);
        ASSERT_EQ(lib.size(), 2u);
        ASSERT_TRUE(lib[0].randomized);
        EXPECT_EQ(lib[0].randomized->image, hacks / "Pokémon Red (Random 42).gb");
        // The seed is the number in "(Random 42)", and the folded play time adds the copy's 5 s to
        // the base's 10 s.
        EXPECT_EQ(lib[0].randomized->seed, 42u);
        EXPECT_FALSE(lib[0].randomized->settings);
        EXPECT_EQ(lib[0].randomized->on, c.on);
        EXPECT_EQ(lib[0].play_time, 15s);
    }
    times.clear();
    {  // two matching base games: nothing folds; another platform does not match
        kivrel::library::Library lib({game("Quest", Platform::Gb, "/g/q1.gb"), game("Quest", Platform::Gb, "/g/q2.gb"),
                                      copy("Quest (Random 7)", Platform::Gb), copy("Quest (Random 8)", Platform::Gba)});
        EXPECT_EQ(lv::fold_randomized(lib, hacks, played), 0u);
        EXPECT_EQ(lib.size(), 4u);
    }
    {  // serials decide when both have one; a copy outside the Hacks folder stays
        std::vector<Game> games = {game("Quest", Platform::Gb, "/g/q1.gb"), game("Other name", Platform::Gb, "/g/q2.gb"),
                                   copy("Quest (Random 7)", Platform::Gb),
                                   game("Quest (Random 9)", Platform::Gb, "/g/Quest (Random 9).gb")};
        games[0].serial = "AAAA";
        games[1].serial = "BBBB";
        games[2].serial = "BBBB";
        kivrel::library::Library lib(games);
        EXPECT_EQ(lv::fold_randomized(lib, hacks, played), 1u);
        ASSERT_EQ(lib.size(), 3u);
        EXPECT_FALSE(lib[0].randomized);
        ASSERT_TRUE(lib[1].randomized);
        EXPECT_EQ(lib[1].randomized->seed, 7u);
    }
}

TEST(LibraryFolding, ConstructionFoldsSavesAndCleansUpAtQuit) {
    TempDir dir;
    // KIVREL_HOME points into the temp folder for the fixture's lifetime, and `ScopedEnv` restores
    // it afterwards.
    kivrel_test::ScopedEnv home("KIVREL_HOME", dir.path().string());
    fs::path hacks = dir.path() / "Hacks";
    fs::path file = dir.path() / "config" / "library.toml";
    write(dir.path() / "red.gb", 16);
    write(hacks / "Red (Random 3).gb", 16);
    fs::path work = dir.path() / "work";
    fs::create_directories(work);
    // The work folder is registered with `leftovers::hold`; the checks around `quit` show it
    // survives while the view runs and is gone after quitting.
    kivrel::leftovers::hold(work);
    {
        Fixture f({game("Red", Platform::Gb, (dir.path() / "red.gb").string()),
                   game("Red (Random 3)", Platform::Gb, (hacks / "Red (Random 3).gb").string())},
                  {800, 600}, file, std::nullopt, {.housekeeping = true, .hacks = hacks});
        EXPECT_EQ(f.shown_titles(), (std::vector<std::string>{"Red"}));
        std::string saved = read_file(file);
        // The saved library file keeps the folded copy under its base, so its name still appears
        // in the file.
        EXPECT_NE(saved.find("Random 3"), std::string::npos);
        EXPECT_TRUE(fs::exists(work));
        f.t.app().quit();
        EXPECT_FALSE(fs::exists(work));
    }
}

// A look-up job that answers from a table: a name (with box art written to the cache) or a failure.
struct FakeLookUp {
    // The two alternatives have the same type, so only `index()` tells a name (0) from a failure
    // (1); the test builds them with `std::in_place_index`.
    std::map<std::string, std::variant<std::string, std::string>> answers;  // index 0: name, 1: failure
    // Shared pointers let the job lambda and the test see the same call list and lock after
    // `job()` has copied them; the job runs on a worker, hence the mutex.
    std::shared_ptr<std::vector<std::vector<std::string>>> calls = std::make_shared<std::vector<std::vector<std::string>>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    // Each run records its titles in the order it was given, then reports one result per game. A
    // name answer also writes a 2×2 box-art picture into the cache under the game's crc. A failure
    // answer sets `failure`, and a title missing from the table reports neither a name nor a
    // failure.
    lv::LookUpJob job() {
        auto table = answers;
        auto seen = calls;
        auto m = mutex;
        return [table, seen, m](const fs::path& root, const std::vector<Game>& games, kivrel::boxart::LoadedDatabases&,
                                const std::function<void(kivrel::boxart::LookUpResult)>& report) {
            std::vector<std::string> titles;
            for (const auto& g : games) titles.push_back(g.title);
            {
                std::lock_guard l(*m);
                seen->push_back(titles);
            }
            for (const auto& g : games) {
                kivrel::boxart::LookUpResult r{g.path, g.crc32, std::nullopt, std::nullopt};
                auto it = table.find(g.title);
                if (it != table.end() && it->second.index() == 0) {
                    r.name = std::get<0>(it->second);
                    auto png = kivrel::boxart::encode_png(2, 2, std::vector<uint8_t>(16, 0x80));
                    (void)kivrel::boxart::save_art(root, g.crc32, *png);
                } else if (it != table.end()) {
                    r.failure = kivrel::boxart::Error::of(std::get<1>(it->second));
                }
                report(std::move(r));
            }
        };
    }
    // Locks because the job may be adding a run's titles on a worker at the same time.
    size_t count() {
        std::lock_guard l(*mutex);
        return calls->size();
    }
};

TEST(LibraryLookUp, ResultsNameGamesAndGiveTilesTheirBoxArt) {
    TempDir dir;
    fs::path cache = dir.path() / "cache";
    fs::path file = dir.path() / "kivrel" / "library.toml";
    auto with_crc = [](Game g, uint32_t crc, bool looked_up) {
        g.crc32 = crc;
        g.looked_up = looked_up;
        return g;
    };
    // "done" was looked up and has its box art: it is not asked for again.
    auto art = kivrel::boxart::encode_png(1, 1, std::vector<uint8_t>{0, 0, 0, 255});
    // "done" is already looked up and has box art under crc 0x44 in the cache, so the look-up must
    // skip it.
    ASSERT_TRUE(kivrel::boxart::save_art(cache, 0x44, *art).ok());
    FakeLookUp fake;
    fake.answers["zelda"] = std::variant<std::string, std::string>(std::in_place_index<0>, "Legend of Zelda, The (USA)");
    fake.answers["broken"] = std::variant<std::string, std::string>(std::in_place_index<1>, "cannot reach the server");
    fake.answers["broken too"] = std::variant<std::string, std::string>(std::in_place_index<1>, "second failure");
    Fixture f({with_crc(game("done", Platform::Gb, "/g/done.gb"), 0x44, true), with_crc(game("broken", Platform::Gb, "/g/b.gb"), 0x22, false),
               with_crc(game("zelda", Platform::Gb, "/g/z.gb"), 0x11, false), with_crc(game("nameless", Platform::Gb, "/g/n.gb"), 0x33, true),
               with_crc(game("broken too", Platform::Gb, "/g/c.gb"), 0x55, false)},
              {800, 600}, file, cache, {.housekeeping = false, .look_up_job = fake.job()});
    // Done once z.gb has been sent and the look-up task has ended, which means every result for
    // the first run has been reported.
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.look_up_sent.contains("/g/z.gb") ? false : !v.look_up_task; }));
    ASSERT_EQ(fake.count(), 1u);
    // Not yet looked up first, then looked up without box art.
    EXPECT_EQ((*fake.calls)[0], (std::vector<std::string>{"broken", "zelda", "broken too", "nameless"}));
    auto titles = f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        std::vector<std::string> out;
        for (const auto& g : v.library.games()) out.push_back(g.title + (g.looked_up ? "+" : "-"));
        return out;
    });
    // A found name is shown reordered, "Legend of Zelda, The (USA)" as "The Legend of Zelda".
    // Games whose look-up failed stay not looked up ("-"). "nameless" had no answer and keeps its
    // earlier "+".
    EXPECT_EQ(titles, (std::vector<std::string>{"done+", "broken-", "The Legend of Zelda+", "nameless+", "broken too-"}));
    EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        const lv::Pictures* p = v.pictures_of("/g/z.gb");
        return p && p->box_art && !v.pictures_of("/g/b.gb")->box_art;
    }));
    std::vector<std::string> toasts;
    // Both broken games fail, but only the first failure's text reaches a "No box art" toast.
    for (const auto& e : f.events())
        if (e.text.starts_with("No box art")) {
            toasts.push_back(e.text);
            EXPECT_EQ(e.notice, kivrel::ui::NoticeKind::News);  // news: it never hides an answer or failure
        }
    EXPECT_EQ(toasts, (std::vector<std::string>{"No box art: cannot reach the server"}));
    // The library file keeps the full looked-up name, not the shown title.
    EXPECT_NE(read_file(file).find("Legend of Zelda, The (USA)"), std::string::npos);
    // The tile for crc 0x11 refers to the box-art file named with the crc as eight hex digits,
    // "00000011.png".
    EXPECT_NE(tree(f).find((cache / "boxart" / "00000011.png").string()), std::string::npos);

    // A game is looked up once per run; a game added later is looked up on its own.
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        // The two failed games are not sent again in the same run; the second run holds only the
        // newly added game.
        v.library.add_all({with_crc(game("new", Platform::Gba, "/g/new.gba"), 0x66, false)});
        v.refresh(cx);
        return 0;
    });
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return fake.count() == 2 && !v.look_up_task; }));
    EXPECT_EQ((*fake.calls)[1], (std::vector<std::string>{"new"}));
}

TEST(LibraryLookUp, NoCacheNoLookUp) {
    FakeLookUp fake;
    // The third and fourth fixture arguments are absent, so there is no library file and no cache
    // folder; with no cache the job must never run.
    Fixture f({game("a", Platform::Gb, "/a.gb")}, {800, 600}, std::nullopt, std::nullopt,
              {.housekeeping = false, .look_up_job = fake.job()});
    f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.pictures.empty(); });
    // Gives any look-up that would start after the pictures a chance to reach the job before the
    // count is checked.
    std::this_thread::sleep_for(50ms);
    f.t.run_until_parked();
    EXPECT_EQ(fake.count(), 0u);
}

TEST(LibraryLookUp, AnUnreachableNetworkIsToldOncePerRunInOneLine) {
    // A download that finds no network fails with the one short text.
    auto endpoints = kivrel::boxart::default_endpoints();
    // The endpoints are global, so they are saved and restored right after the one fetch, before
    // any assertion could end the test.
    auto saved = kivrel::boxart::endpoints();
    endpoints.transport = [](const std::string&, uint32_t, uint64_t) {
        return emu_core::Result<kivrel::boxart::Bytes, kivrel::boxart::DownloadFailure>(emu_core::err(
            kivrel::boxart::DownloadFailure{kivrel::boxart::DownloadFailure::Kind::Offline, "",
                                            "curl: (6) Could not resolve host: thumbnails.example"}));
    };
    kivrel::boxart::set_endpoints(endpoints);
    auto got = kivrel::boxart::fetch_up_to("https://thumbnails.example/x.png", 5, 1024);
    kivrel::boxart::set_endpoints(saved);
    ASSERT_FALSE(got.ok());
    // The error text is only "offline"; the transport's longer message is not part of it.
    EXPECT_EQ(got.error().full_text(), "offline");
    // Texts that are "offline" or end in ": offline" count as offline; "went offline" and a
    // timeout do not.
    for (auto [text, offline] : std::vector<std::pair<std::string, bool>>{
             {"offline", true}, {"reading the game database for GB: offline", true}, {"went offline", false},
             {"cannot download x: curl: (28) Operation timed out", false}})
        EXPECT_EQ(kivrel::boxart::is_offline(text), offline) << text;

    TempDir dir;
    FakeLookUp fake;
    for (const char* t : {"a", "b", "c"})
        fake.answers[t] = std::variant<std::string, std::string>(std::in_place_index<1>, "no game database for GB: offline");
    auto fresh = [](Game g, uint32_t crc) {
        g.crc32 = crc;
        return g;
    };
    Fixture f({fresh(game("a", Platform::Gb, "/g/a.gb"), 1), fresh(game("b", Platform::Gb, "/g/b.gb"), 2)}, {800, 600},
              dir.path() / "library.toml", dir.path() / "cache", {.housekeeping = false, .look_up_job = fake.job()});
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return fake.count() == 1 && !v.look_up_task; }));
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.library.add_all({fresh(game("c", Platform::Gb, "/g/c.gb"), 3)});
        v.refresh(cx);
        return 0;
    });
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) { return fake.count() == 2 && !v.look_up_task; }));
    std::vector<std::string> toasts;
    for (const auto& e : f.events())
        if (e.text.starts_with("No box art")) toasts.push_back(e.text);
    EXPECT_EQ(toasts, std::vector<std::string>{"No box art: offline"});
}

TEST(LibraryMenu, RandomizedRowSwitchesTheCopyAndReopens) {
    TempDir dir, probes;
    kivrel::probe::detail::set_folder(probes.path().string());
    write(dir.path() / "red.gb", 16);
    write(dir.path() / "Red (Random 3).gb", 16);
    Game g = game("Red", Platform::Gb, (dir.path() / "red.gb").string());
    // The copy has no settings, seed 3, and starts switched off, so the menu shows "Off".
    g.randomized = kivrel::library::Randomized{dir.path() / "Red (Random 3).gb", std::nullopt, 3, false};
    Fixture f({g}, {800, 600});
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu(g.path, {60, 70}, cx); return 0; });
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu && v.menu->facts; }));
    std::string text = tree(f);
    EXPECT_NE(text.find("Randomized"), std::string::npos);
    EXPECT_NE(text.find("Off"), std::string::npos);
    EXPECT_NE(text.find("New Seed…"), std::string::npos);
    // Switching the row turns the copy on and reopens the menu at the same place, {60, 70}, with
    // the platform line now saying "Randomized".
    f.t.click(f.t.window(f.h.id()), centre_of(probes.path(), "menu.action:randomized"));
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu && v.menu->facts; }));
    EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        return v.library[0].randomized->on && v.menu->position.x == 60 && v.menu->position.y == 70;
    }));
    EXPECT_NE(tree(f).find("Game Boy · Randomized"), std::string::npos);
    auto ev = f.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), (lv::LibraryEvent{lv::LibraryEvent::Kind::RandomizedSwitched, g.path, {}}));
    // "menu.action:randomize" (the "New Seed…" row) sends the randomize event and closes the menu.
    f.t.click(f.t.window(f.h.id()), centre_of(probes.path(), "menu.action:randomize"));
    f.t.run_until_parked();
    EXPECT_EQ(f.events().back(), lv::LibraryEvent::randomize(g.path));
    EXPECT_FALSE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.menu.has_value(); }));
    kivrel::probe::detail::set_folder(std::nullopt);
}

TEST(LibraryAdding, AZipOfGamesAddsThemInOrder) {
    // Needs the shared test ROMs; the macro is there because the zip is built from them.
    KIVREL_NEEDS_TESTROMS();
    TempDir dir;
    kivrel_test::ScopedEnv home("KIVREL_HOME", (dir.path() / "home").string());
    // TMPDIR points into the test's folder, so whatever the import unpacks is kept under the
    // folder that is removed afterwards.
    kivrel_test::ScopedEnv tmp("TMPDIR", dir.path().string());
    fs::path roms = fs::path(KIVREL_SHARED_DIR) / "testroms";
    std::vector<import_test::Member> members;
    for (const char* name : {"gb/dmg-acid2/dmg-acid2.gb", "nds/armwrestler-fixed/armwrestler.nds", "gb/cgb-acid2/cgb-acid2.gbc"})
        members.push_back({fs::path(name).filename().string(), import_test::read_file(roms / name), true});
    write_bytes(dir.path() / "in" / "three.zip", import_test::zip(members));
    fs::path file = dir.path() / "library.toml";
    {
        Fixture f({}, {800, 600}, file);
        // `add_paths` registers the import at once: one entry named after the zip's stem, "three",
        // whose stage starts with "Unpacking".
        f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.add_paths({dir.path() / "in" / "three.zip"}, cx); return 0; });
        EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
            return v.adding.size() == 1 && v.adding[0].second.name == "three" && v.adding[0].second.stage().starts_with("Unpacking");
        }));
        ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.adding.empty(); }));
        auto files = f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
            std::vector<std::string> out;
            for (const auto& g : v.library.games()) out.push_back(g.path.filename().string());
            return out;
        });
        // Games are added in the order of the zip's members, and the first of them becomes the
        // chosen game.
        EXPECT_EQ(files, (std::vector<std::string>{"dmg-acid2.gb", "armwrestler.nds", "cgb-acid2.gbc"}));
        EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.chosen && v.chosen->filename() == "dmg-acid2.gb"; }));
        EXPECT_EQ(f.events().back(), lv::LibraryEvent::toast("Added 3 games to the library"));
        EXPECT_NE(read_file(file).find("armwrestler.nds"), std::string::npos);
    }
}

TEST(LibraryAdding, ImportTilesShowAfterAQuarterSecond) {
    TempDir probes;
    kivrel::probe::detail::set_folder(probes.path().string());
    // `release` lets the blocked worker finish, and `counted` tells the test that the zip's
    // progress has been set.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto counted = std::make_shared<std::atomic<bool>>(false);
    Fixture f({}, {800, 600});
    // Draws without waiting for the workers (the test driver's own drawing waits for them).
    auto draw_now = [&] {
        f.t.app().flush_effects();
        f.t.app().draw_dirty_windows();
        return f.t.window(f.h.id()).dump_tree();
    };
    f.with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.import_worker = [release, counted](const fs::path& p, const std::optional<fs::path>&,
                                             const std::vector<std::pair<uint32_t, fs::path>>&,
                                             const std::shared_ptr<lv::AddingProgress>& progress) {
            // Only the zip sets progress, 10 of 1000, which later reads "Unpacking · 1%"; the
            // worker then waits up to about 5 s for `release`.
            if (p.extension() == ".zip") progress->total = 1000, progress->done = 10, *counted = true;
            for (int i = 0; i < 5000 && !*release; ++i) std::this_thread::sleep_for(1ms);
            std::vector<lv::Imported> out;
            // Each dropped path yields one Gb game named after its stem, so "first.zip" and
            // "second.gba" give two games.
            out.emplace_back(game(p.stem().string(), Platform::Gb, (p.parent_path() / (p.stem().string() + ".gb")).string()));
            return out;
        };
        v.add_paths({"/drop/first.zip", "/drop/second.gba"}, cx);
        // Started an hour from now, so that however slow this machine is the tiles are too young.
        for (auto& [id, a] : v.adding) a.started += 1h;
        return 0;
    });
    // Waits up to about 20 s for the zip's worker to set its progress.
    for (int i = 0; i < 20000 && !*counted; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*counted);
    EXPECT_NE(draw_now().find("No games yet"), std::string::npos);  // too young to show
    EXPECT_FALSE(probe_parts(probes.path() / "main.tsv").count("adding:0"));
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        // Moving the start back by an hour and 300 ms makes the tiles 300 ms old, past the quarter
        // second; `notify` asks for a redraw.
        for (auto& [id, a] : v.adding) a.started -= 1h + 300ms;
        cx.notify();
        return 0;
    });
    std::string text = draw_now();
    auto parts = probe_parts(probes.path() / "main.tsv");
    EXPECT_TRUE(parts.count("adding:0") && parts.count("adding:1") && parts.count("adding.stage:1"));
    // The tile's probe box must be 144 wide and 184 tall.
    EXPECT_FLOAT_EQ(parts["adding:0"][2], 144);  // as wide and tall as a game tile
    EXPECT_FLOAT_EQ(parts["adding:0"][3], 184);
    for (const char* s : {"All Games", "2 adding", "first", "Unpacking · 1%", "Adding…"}) EXPECT_NE(text.find(s), std::string::npos) << s;
    *release = true;
    // After release both imports finish, their tiles go away and the two games are in the library.
    ASSERT_TRUE(f.wait_for([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.adding.empty() && v.library.size() == 2; }));
    EXPECT_FALSE(probe_parts(probes.path() / "main.tsv").count("adding:0"));
    EXPECT_NE(tree(f).find("2 games"), std::string::npos);
    kivrel::probe::detail::set_folder(std::nullopt);
}

TEST(LibraryAdding, ProgressLine) {
    struct Case {
        const char* path;
        uint64_t done, total;
        const char* stage;
    };
    // The percent is done/total rounded down (199/200 gives 99%). A total of 0 gives no percent,
    // and done at or past the total reads "Adding…". Archive extensions match in any case
    // (".ZIP"), a patch reads "Patching…" and a plain ROM reads "Adding…".
    for (const auto& c : std::vector<Case>{{"/a/games.zip", 0, 0, "Unpacking…"},
                                           {"/a/games.ZIP", 50, 200, "Unpacking · 25%"},
                                           {"/a/games.7z", 199, 200, "Unpacking · 99%"},
                                           {"/a/games.rar", 200, 200, "Adding…"},
                                           {"/a/games.zip", 300, 200, "Adding…"},
                                           {"/a/fix.ips", 5, 10, "Patching…"},
                                           {"/a/game.gb", 5, 10, "Adding…"}}) {
        auto progress = std::make_shared<lv::AddingProgress>();
        progress->done = c.done;
        progress->total = c.total;
        // The name "x" and the empty third member are not used by `stage()` in these cases; only
        // the path and the shared progress decide the text.
        lv::Adding a{c.path, "x", {}, progress};
        EXPECT_EQ(a.stage(), c.stage) << c.path << " " << c.done;
    }
}

}  // namespace
