// The Randomize window as drawn, state by state: where its parts lie in the UI probe's
// "randomize.tsv", what its rows, buttons and messages say, and which controls take a click.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../common/probe_file.hpp"
#include "emu_os/folders.hpp"
#include "keys/keys.hpp"
#include "probe/probe.hpp"
#include "randomize_window/randomize_window.hpp"
#include "support.hpp"
#include "window_support.hpp"
#include "theme/theme.hpp"
#include "uifw/test.hpp"

namespace rw = kivrel::randomize_window;
namespace rnd = kivrel::randomizer;
namespace probe = kivrel::probe;
using namespace randomizer_test;

namespace {

constexpr float W = 520, H = 560;

float bottom(const probe::PartBounds& b) { return b.y + b.height; }
float right(const probe::PartBounds& b) { return b.x + b.width; }

std::vector<rnd::Candidate> three_games() {
    return {{"/g/red.gb", "Red", std::nullopt, false, 1, true},
            {"/g/emerald.gba", "Emerald", 123456, false, 3, false},
            {"/g/fan", "Fan", std::nullopt, true, 0, false}};
}

class Drawing : public ::testing::Test {
protected:
    kivrel_test::TempDir dir;
    kivrel_test::ScopedEnv home{"KIVREL_HOME", (dir / "home").string()};
    uifw::test::TestApp t;
    uifw::WindowHandle<rw::RandomizeWindow> h;

    void SetUp() override {
        fs::create_directories(dir / "probe");
        probe::detail::set_folder((dir / "probe").string());
    }
    void TearDown() override { probe::detail::set_folder(std::nullopt); }

    void open(const std::vector<rnd::Candidate>& list) { h = open_randomize_window(t, list, std::nullopt); }
    uifw::Window& win() { return t.window(h.id()); }
    const rw::RandomizeWindow& view() { return h.root().read(t.app()); }
    template <class F>
    void update(F f) {
        (void)h.update(t.app(), [&](rw::RandomizeWindow& v, uifw::Window&, rw::RandomizeWindow::Cx& cx) {
            f(v);
            cx.notify();
        });
        t.draw();
    }
    probe::Parts parts() {
        t.draw();
        return kivrel_test::read_probe_parts(dir / "probe" / "randomize.tsv");
    }
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& [name, b] : parts()) out.insert(name);
        return out;
    }
    // Each text is an element's own text in the tree.
    void expect_texts(std::initializer_list<std::string> texts) {
        const std::string tree = t.dump_tree(win());
        for (const auto& text : texts) EXPECT_NE(tree.find("\"" + text + "\""), std::string::npos) << text << "\n" << tree;
    }
    // The bounds of the element whose id ends in `id` ("changes#3"), read from the tree.
    std::optional<probe::PartBounds> element(const std::string& id) {
        std::istringstream tree(t.dump_tree(win()));
        std::string line;
        while (std::getline(tree, line)) {
            size_t at = line.find("/" + id + " ");
            if (at == std::string::npos) at = line.find("#" + id + " ");
            if (at == std::string::npos) continue;
            std::istringstream rest(line.substr(line.find(' ', at)));
            probe::PartBounds b;
            rest >> b.x >> b.y >> b.width >> b.height;
            return b;
        }
        return std::nullopt;
    }
    // The pointer comes to the middle of the box, then presses there.
    void click(const probe::PartBounds& b) {
        const uifw::Point at{b.x + b.width / 2, b.y + b.height / 2};
        t.mouse_move(win(), at);
        t.draw();
        t.click(win(), at);
        t.run_until_parked();
    }
    // What is painted in a part's box (1 px of slack for the snapping to whole pixels): the opacities
    // of its fills and glyphs, and the colours of its text.
    template <class F>
    void painted_in(const probe::PartBounds& b, F f) {
        t.draw();
        for (const auto& p : win().scene().primitives) {
            uifw::Point at;
            if (const auto* q = std::get_if<uifw::Quad>(&p.kind)) at = q->bounds.origin;
            else if (const auto* g = std::get_if<uifw::GlyphPrim>(&p.kind)) at = g->origin;
            else continue;
            if (at.x >= b.x - 1 && at.x < right(b) + 1 && at.y >= b.y - 1 && at.y < bottom(b) + 1) f(p);
        }
    }
    std::set<float> opacities(const probe::PartBounds& b) {
        std::set<float> out;
        painted_in(b, [&](const uifw::Primitive& p) { out.insert(p.opacity); });
        return out;
    }
    std::set<uint32_t> text_colours(const probe::PartBounds& b) {
        std::set<uint32_t> out;
        painted_in(b, [&](const uifw::Primitive& p) {
            if (const auto* g = std::get_if<uifw::GlyphPrim>(&p.kind)) {
                auto byte = [](float c) { return static_cast<uint32_t>(std::lround(c * 255)); };
                out.insert(byte(g->color.r) << 16 | byte(g->color.g) << 8 | byte(g->color.b));
            }
        });
        return out;
    }
};

const std::set<std::string> NORMAL = {"header.title", "heading:Game", "games", "game:0", "game:1", "game:2",
                                      "heading:What Changes", "track:changes", "description", "heading:Start",
                                      "track:start", "status", "button:randomize", "hint"};

}  // namespace

TEST_F(Drawing, SectionsAndFooterWhereTheyBelong) {
    open(three_games());
    auto p = parts();
    std::set<std::string> got;
    for (const auto& [name, b] : p) got.insert(name);
    ASSERT_EQ(got, NORMAL);

    // The title bar: 40 px across the top.
    EXPECT_EQ(p["header.title"], (probe::PartBounds{0, 0, W, 40}));
    // The body: 16 px in from each side, its items 0.5 rem apart, a 12 px space before each later heading.
    EXPECT_EQ(p["heading:Game"].x, 16);
    EXPECT_EQ(p["heading:Game"].y, 40);
    EXPECT_EQ(p["games"].x, 16);
    EXPECT_EQ(p["games"].width, W - 32);
    EXPECT_EQ(p["games"].y, bottom(p["heading:Game"]) + 8);
    EXPECT_EQ(p["games"].height, 3 * 36 + 2 * 4 + 2 * 1);  // rows, padding, border
    for (int i = 0; i < 3; ++i) {
        auto row = p[fmt::format("game:{}", i)];
        EXPECT_EQ(row, (probe::PartBounds{16 + 1 + 4, p["games"].y + 1 + 4 + 36.f * i, W - 32 - 10, 36})) << i;
    }
    EXPECT_EQ(p["heading:What Changes"].y, bottom(p["games"]) + 8 + 12 + 8);
    EXPECT_EQ(p["track:changes"].y, bottom(p["heading:What Changes"]) + 8);
    EXPECT_EQ(p["description"].y, bottom(p["track:changes"]) + 8);
    EXPECT_EQ(p["heading:Start"].y, bottom(p["description"]) + 8 + 12 + 8);
    EXPECT_EQ(p["track:start"].y, bottom(p["heading:Start"]) + 8);
    for (const char* part : {"heading:What Changes", "track:changes", "description", "heading:Start", "track:start"})
        EXPECT_EQ(p[part].x, 16) << part;

    // The footer at the bottom: the status line and the button in one row, the hint 0.75 rem below it,
    // 16 px from the window's edges.
    const auto& status = p["status"];
    const auto& button = p["button:randomize"];
    const auto& hint = p["hint"];
    EXPECT_EQ(hint.x, 16);
    EXPECT_EQ(bottom(hint), H - 16);
    EXPECT_EQ(status.x, 16);
    EXPECT_EQ(status.height, 45);
    EXPECT_EQ(hint.y, bottom(status) + 12);
    EXPECT_EQ(button.height, 32);
    EXPECT_NEAR(right(button), W - 16, 0.01);
    EXPECT_NEAR(button.x, right(status) + 16, 0.01);
    EXPECT_EQ(button.y + 16, status.y + 45.f / 2);  // centred in the row
    EXPECT_GE(status.y, bottom(p["track:start"]) + 16 + 16 + 1);  // margin, padding and the rule above it

    // What it says: the games with their details, the choices, and the first game's texts.
    expect_texts({"Randomize", "Game", "What Changes", "Start", "Red", "GB · Gen 1", "Emerald", "GBA · Gen 3 · Seed 123456",
                  "Fan", "PC · Fan game", "Wild Pokémon", "Classic", "Everything", "New Game", "Copy My Save",
                  rw::description(rw::Preset::Classic),
                  "Your game keeps its own save. Trade evolutions happen by level.",
                  fmt::format("↑↓ game · ←→ what changes · ⇥ start · {} paste settings · ↩ randomize",
                              kivrel::keys::shortcut("secondary-v"))});

    // The chosen row: a filled marker and its title in ink; the others in muted.
    EXPECT_EQ(text_colours(p["game:0"]), (std::set<uint32_t>{kivrel::theme::INK, kivrel::theme::MUTED}));
    EXPECT_EQ(text_colours(p["game:1"]), (std::set<uint32_t>{kivrel::theme::MUTED}));
}

TEST_F(Drawing, RowsPillsAndTheMainButtonTakeClicks) {
    open(three_games());
    auto p = parts();
    // A row chooses its game; Emerald has a run: "New Seed" and the seed it takes the place of.
    click(p["game:1"]);
    EXPECT_EQ(view().chosen, 1u);
    expect_texts({"New Seed", "Takes the place of seed 123456, which is kept if it was played."});
    // Emerald has no save: Copy My Save is faded and takes no click; Red's takes one.
    auto copy = element("start#1");
    ASSERT_TRUE(copy);
    EXPECT_EQ(opacities(*copy), std::set<float>{0.4f});
    click(*copy);
    EXPECT_FALSE(view().copy_save);
    click(p["game:0"]);
    EXPECT_EQ(opacities(*copy), std::set<float>{1});
    click(*copy);
    EXPECT_TRUE(view().copy_save);
    // A pill chooses what changes; a pasted string adds a fourth, described in a cut form.
    click(*element("changes#2"));
    EXPECT_EQ(view().changes, rw::Changes::of(rw::Preset::Everything));
    update([](rw::RandomizeWindow& v) { v.pasted = "123456789012345"; });
    auto pasted = element("changes#3");
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->y, parts()["track:changes"].y + 1 + 2);  // inside the track's border and padding
    click(*pasted);
    EXPECT_EQ(view().changes, rw::Changes::paste("123456789012345"));
    expect_texts({"Pasted", "The settings pasted, 1234567…2345. Whatever they say changes."});

    // The fan game: two pills, its own status line and no paste part in the hint.
    click(p["game:2"]);
    EXPECT_TRUE(element("changes#1"));
    EXPECT_FALSE(element("changes#2"));
    expect_texts({"Your game keeps its own save, and its files are not changed.",
                  "↑↓ game · ←→ what changes · ↩ randomize"});

    // While busy the main button is faded and nothing reacts; the status line pulses.
    update([](rw::RandomizeWindow& v) { v.state.kind = rw::State::Kind::Randomizing; });
    p = parts();
    EXPECT_EQ(names(), NORMAL);
    EXPECT_EQ(opacities(p["button:randomize"]), std::set<float>{0.4f});
    click(p["button:randomize"]);
    click(p["game:0"]);
    EXPECT_EQ(view().chosen, 2u);
    EXPECT_EQ(view().state.kind, rw::State::Kind::Randomizing);
    expect_texts({"Randomizing…"});
    EXPECT_EQ(text_colours(p["status"]), (std::set<uint32_t>{kivrel::theme::MUTED}));
    std::set<float> pulse = opacities(p["status"]);
    t.advance_clock(std::chrono::milliseconds(275));
    for (float o : opacities(p["status"])) pulse.insert(o);
    ASSERT_EQ(pulse.size(), 2u) << "the status line's opacity changes over time";
    EXPECT_GE(*pulse.begin(), 0.45f);
}

TEST_F(Drawing, StatesOfTheFooter) {
    open(three_games());
    struct Case {
        rw::State state;
        std::string status;
        uint32_t colour;
        std::set<std::string> buttons;
        float main_opacity;  // of "button:randomize"; 0: not drawn
    };
    const std::string downloading = fmt::format("Downloading the randomizer, FVX {} ({} MB)…", rnd::FVX_VERSION, 41);
    const Case cases[] = {
        {rw::State::ready("That is not a randomizer settings string"), "That is not a randomizer settings string",
         kivrel::theme::INK, {"button:randomize"}, 1},
        {{rw::State::Kind::Installing, {}, {}, {}}, downloading, kivrel::theme::MUTED, {"button:randomize"}, 0.4f},
        {{rw::State::Kind::Reading, {}, {}, {}}, "Reading your games…", kivrel::theme::MUTED, {"button:randomize"}, 0.4f},
        {{rw::State::Kind::Done, "Red is randomized.", "/h/red.gb", std::nullopt}, "Red is randomized.",
         kivrel::theme::INK, {"button:play"}, 0},
        {{rw::State::Kind::Done, "Red is randomized.", "/h/red.gb", fs::path("/h/red.log")}, "Red is randomized.",
         kivrel::theme::INK, {"button:log", "button:play"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        update([&](rw::RandomizeWindow& v) { v.state = c.state; });
        auto p = parts();
        std::set<std::string> buttons;
        for (const auto& [name, b] : p)
            if (name.starts_with("button:")) buttons.insert(name);
        EXPECT_EQ(buttons, c.buttons);
        expect_texts({c.status});
        EXPECT_EQ(text_colours(p["status"]), std::set<uint32_t>{c.colour});
        if (c.main_opacity > 0) {
            EXPECT_EQ(opacities(p["button:randomize"]), std::set<float>{c.main_opacity});
        }
        // The last button ends 16 px from the right edge; the buttons stand 0.5 rem apart.
        EXPECT_NEAR(right(p[*buttons.rbegin()]), W - 16, 0.01);
        if (buttons.count("button:log")) {
            EXPECT_NEAR(right(p["button:log"]) + 8, p["button:play"].x, 0.01);
            EXPECT_EQ(p["button:log"].height, 32);
            expect_texts({"Spoiler Log", "Play"});
        }
        if (c.state.kind == rw::State::Kind::Done) expect_texts({"↩ play · choose again to make another"});
    }

    // A status text over two lines is cut after the second; the line keeps its height.
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "the randomizer said something long ";
    update([&](rw::RandomizeWindow& v) { v.state = rw::State::ready(long_text); });
    auto status = parts()["status"];
    EXPECT_EQ(status.height, 45);
    std::set<float> baselines;
    painted_in(status, [&](const uifw::Primitive& p) {
        if (const auto* g = std::get_if<uifw::GlyphPrim>(&p.kind)) baselines.insert(g->origin.y);
    });
    EXPECT_EQ(baselines.size(), 2u);
}

TEST_F(Drawing, ReadingKeepsTheLayoutAndNoGameExplains) {
    open({});
    update([](rw::RandomizeWindow& v) { v.state.kind = rw::State::Kind::Reading; });
    EXPECT_EQ(names(), (std::set<std::string>{"header.title", "heading:Game", "games", "heading:What Changes",
                                              "track:changes", "description", "heading:Start", "track:start",
                                              "status", "button:randomize", "hint"}));
    expect_texts({"Reading your games…"});

    // Reading ends with no game: the explanation alone, centred, without footer.
    update([](rw::RandomizeWindow& v) { v.state = rw::State::ready(); });
    auto p = parts();
    EXPECT_EQ(names(), (std::set<std::string>{"header.title", "no-games"}));
    expect_texts({"No Pokémon game to randomize", "Add your own copy of a Pokémon game, from Red",
                  "to White 2, to the library, then come back."});
    EXPECT_FLOAT_EQ(p["no-games"].x + p["no-games"].width / 2, W / 2);
    EXPECT_GT(p["no-games"].y, 40 + (H - 40) / 2 - 40);
    EXPECT_EQ(text_colours(p["no-games"]), std::set<uint32_t>{kivrel::theme::MUTED});
}

TEST_F(Drawing, TheMainButtonMakesARunAndPlayTakesItsPlace) {
    auto data = *emu_os::data_dir();
    fake_fvx(data / "kivrel/Randomizer");
    gba(dir / "Emerald.gba", "BPEE");
    open({{dir / "Emerald.gba", "Emerald", std::nullopt, false, 3, false}});
    expect_texts({"Randomize"});
    click(parts()["button:randomize"]);
    ASSERT_TRUE(t.settle_until([&] { return view().state.kind == rw::State::Kind::Done; }, std::chrono::seconds(20)))
        << view().state.text.value_or("");
    auto p = parts();
    EXPECT_TRUE(p.count("button:log"));
    EXPECT_TRUE(p.count("button:play"));
    EXPECT_FALSE(p.count("button:randomize"));
    expect_texts({*view().state.text, "Play", "Spoiler Log", fmt::format("GBA · Gen 3 · Seed {}", *view().candidates[0].seed)});
}
