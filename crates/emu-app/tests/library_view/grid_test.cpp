// The grid of a large library: a drawing builds the rows near the visible area only, keys carry
// the choice into rows that were off screen, and the page above the rows keeps its places.

#include <fmt/format.h>

#include "fixture.hpp"

namespace {

using Parts = std::map<std::string, std::array<float, 4>>;

// "Game 00000" …: the titles sort as their numbers; odd games are GBA, even ones GB.
std::vector<Game> many(size_t n) {
    std::vector<Game> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(game(fmt::format("Game {:05}", i), i % 2 ? Platform::Gba : Platform::Gb, fmt::format("/g/{}.gb", i)));
    return out;
}

// The probe's parts of each drawing, written to a folder of the test's own.
struct Probe {
    TempDir dir;
    Probe() { kivrel::probe::detail::set_folder(dir.path().string()); }
    ~Probe() { kivrel::probe::detail::set_folder(std::nullopt); }
    Parts parts() const { return probe_parts(dir.path() / "main.tsv"); }
};

// Game tiles in the element tree: elements whose id is the library's "game" id itself.
size_t tiles_in(const std::string& tree) {
    size_t count = 0;
    std::istringstream in(tree);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("#library/game#");
        if (at == std::string::npos) continue;
        auto end = line.find(' ', at);
        if (line.substr(at, end - at).find('/', 9) == std::string::npos) ++count;
    }
    return count;
}

size_t lines_in(const std::string& tree) { return static_cast<size_t>(std::count(tree.begin(), tree.end(), '\n')); }

std::string chosen_path(Fixture& f) {
    return f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.chosen ? v.chosen->string() : std::string(); });
}

std::optional<uifw::Bounds> chosen_bounds(Fixture& f) {
    return f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return *v.chosen_bounds; });
}

void redraw(Fixture& f) {
    f.with([](lv::LibraryView&, lv::LibraryView::Cx& cx) { cx.notify(); return 0; });
    f.t.draw();
}

TEST(LibraryGrid, ADrawingBuildsTheRowsNearTheScreenWhateverTheGames) {
    std::vector<size_t> tiles, lines;
    for (size_t n : {200, 2000}) {
        Fixture f(many(n), {800, 600});
        redraw(f);
        std::string tree = f.t.dump_tree(f.t.window(f.h.id()));
        tiles.push_back(tiles_in(tree));
        lines.push_back(lines_in(tree));
        EXPECT_NE(tree.find("#library/game#0 "), std::string::npos) << n;
        EXPECT_EQ(tree.find(fmt::format("#library/game#{} ", n - 1)), std::string::npos) << n;
    }
    // Five columns of tiles; a few rows show in 600 px.
    EXPECT_GT(tiles[0], 0u);
    EXPECT_LE(tiles[0], 40u);
    EXPECT_EQ(tiles[1], tiles[0]);
    EXPECT_EQ(lines[1], lines[0]);
}

TEST(LibraryGrid, KeysCarryTheChoiceIntoRowsOffScreenAndBack) {
    Probe probe;
    Fixture f(many(2000), {800, 600});  // five columns
    auto grid = probe.parts()["grid"];
    float grid_top = grid[1], grid_bottom = grid[1] + grid[3];
    // Down, row by row, far past the first screen; then up again to the top.
    std::vector<std::pair<std::string, size_t>> steps;
    for (size_t row = 1; row <= 40; ++row) steps.emplace_back("down", row * 5);
    for (size_t row = 40; row-- > 0;) steps.emplace_back("up", row * 5);
    for (const auto& [key, index] : steps) {
        f.key(key);
        SCOPED_TRACE(fmt::format("{} to {}", key, index));
        ASSERT_EQ(chosen_path(f), fmt::format("/g/{}.gb", index));
        auto parts = probe.parts();
        std::string name = fmt::format("tile:{}", index);
        ASSERT_TRUE(parts.count(name));
        auto tile = parts[name];
        // Drawn in view, and drawn chosen: its play button shows.
        EXPECT_GE(tile[1], grid_top - 0.5f);
        EXPECT_LE(tile[1] + tile[3], grid_bottom + 0.5f);
        ASSERT_TRUE(parts.count("button:play"));
        auto play = parts["button:play"];
        EXPECT_GE(play[0], tile[0]);
        EXPECT_LE(play[1] + play[3], tile[1] + tile[3]);
        auto b = chosen_bounds(f);
        ASSERT_TRUE(b);
        EXPECT_FLOAT_EQ(b->origin.y, tile[1]);
        EXPECT_FLOAT_EQ(b->origin.x, tile[0]);
        // Moving on from the first screen: a row that comes in from below has its bottom at the grid's
        // bottom, one from above its top at the grid's top.
        if (key == "down" && index >= 20) {
            EXPECT_NEAR(tile[1] + tile[3] + 12, grid_bottom, 0.5f);
        }
        if (key == "up" && index < 150 && index >= 5) {
            EXPECT_NEAR(tile[1], grid_top, 0.5f);
        }
    }
    // A game far away, chosen from outside the keys, is scrolled to as well.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.chosen = fs::path("/g/1234.gb");
        v.scroll_to_chosen();
        cx.notify();
        return 0;
    });
    f.t.draw();
    auto parts = probe.parts();
    ASSERT_TRUE(parts.count("tile:1234"));
    EXPECT_NEAR(parts["tile:1234"][1] + parts["tile:1234"][3] + 12, grid_bottom, 0.5f);
    EXPECT_TRUE(parts.count("button:play"));
}

TEST(LibraryGrid, TheChosenTileIsPlacedWhenScrolledAway) {
    Fixture f(many(2000), {800, 600});
    auto first = chosen_bounds(f);
    ASSERT_TRUE(first);
    auto& w = f.t.window(f.h.id());
    for (int i = 0; i < 30; ++i) f.t.scroll(w, {400, 400}, uifw::ScrollDelta{false, 0, -100});
    f.t.draw();
    std::string tree = f.t.dump_tree(w);
    EXPECT_NE(tree.find("#library/game#80 "), std::string::npos);  // row 16 is in view
    // The chosen tile is out of sight: where it lies still serves the game menu's key.
    auto b = chosen_bounds(f);
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->origin.y, first->origin.y - 3000);
    EXPECT_FLOAT_EQ(b->origin.x, first->origin.x);
    EXPECT_FLOAT_EQ(b->size.width, first->size.width);
    EXPECT_FLOAT_EQ(b->size.height, first->size.height);
}

// A text's width, left to the font.
constexpr float SIZED = -1;

struct Place {
    const char* part;
    std::array<float, 4> bounds;
};

void expect_places(const Parts& parts, const std::vector<Place>& places) {
    for (const auto& p : places) {
        auto it = parts.find(p.part);
        ASSERT_NE(it, parts.end()) << p.part;
        for (size_t k = 0; k < 4; ++k) {
            if (p.bounds[k] != SIZED) {
                EXPECT_FLOAT_EQ(it->second[k], p.bounds[k]) << p.part << " " << k;
            }
        }
    }
}

TEST(LibraryGrid, HeroPlatformsSearchAndImportsKeepTheirPlaces) {
    Probe probe;
    Fixture f(many(2000), {800, 600});
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.pictures[kivrel::library::path_key("/g/7.gb")].played = std::chrono::system_clock::now();
        v.chosen.reset();
        cx.notify();
        return 0;
    });
    f.t.draw();
    EXPECT_EQ(chosen_path(f), "/g/7.gb");  // the game last played
    // Hero, platform bar, title, then the rows of tiles.
    expect_places(probe.parts(), {{"hero", {16, 84, 768, 232}},
                                  {"segment:platform.0", {19, 335, SIZED, 21}},
                                  {"section.title", {16, 373, SIZED, 18.75f}},
                                  {"tile:0", {16, 399.75f, 144, 184}},
                                  {"tile:7", {328, 595.75f, 144, 184}}});
    auto tree = f.t.dump_tree(f.t.window(f.h.id()));
    EXPECT_NE(tree.find("CONTINUE PLAYING"), std::string::npos);
    EXPECT_NE(tree.find("2000 games"), std::string::npos);

    // An import shows first, the games after it.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.start_adding("/drop/new.gb", cx); return 0; });
    f.t.advance_clock(std::chrono::milliseconds(300));
    f.t.draw();
    expect_places(probe.parts(), {{"adding:0", {16, 399.75f, 144, 184}}, {"tile:0", {172, 399.75f, 144, 184}}});
    tree = f.t.dump_tree(f.t.window(f.h.id()));
    EXPECT_NE(tree.find("2000 games · 1 adding"), std::string::npos);
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.adding.clear(); cx.notify(); return 0; });
    f.t.draw();

    // A platform: no hero, its games alone.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.set_platform(Platform::Gba, cx); return 0; });
    f.t.draw();
    auto parts = probe.parts();
    EXPECT_FALSE(parts.count("hero"));
    expect_places(parts, {{"section.title", {16, 125, SIZED, 18.75f}}, {"tile:0", {16, 151.75f, 144, 184}}});
    EXPECT_EQ(chosen_path(f), "/g/7.gb");  // still the game last played
    tree = f.t.dump_tree(f.t.window(f.h.id()));
    EXPECT_NE(tree.find("Game Boy Advance"), std::string::npos);
    EXPECT_NE(tree.find("1000 games"), std::string::npos);

    // A search: the results alone.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.set_platform(std::nullopt, cx); return 0; });
    for (char c : std::string("game 0001")) f.key("x", std::string(1, c));
    parts = probe.parts();
    EXPECT_FALSE(parts.count("hero"));
    expect_places(parts, {{"section.title", {16, 125, SIZED, 18.75f}},
                          {"tile:0", {16, 151.75f, 144, 184}},
                          {"tile:9", {640, 347.75f, 144, 184}}});
    EXPECT_FALSE(parts.count("tile:10"));
    tree = f.t.dump_tree(f.t.window(f.h.id()));
    EXPECT_NE(tree.find("Results"), std::string::npos);
    EXPECT_NE(tree.find("10 games"), std::string::npos);
    EXPECT_EQ(chosen_path(f), "/g/10.gb");
}

}  // namespace
