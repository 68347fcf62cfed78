// The Randomize window under the headless driver: choices, keys, pasted settings and a run made
// with the fake FVX.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "emu_os/folders.hpp"
#include "randomize_window/randomize_window.hpp"
#include "library_view/library_view.hpp"
#include "view/emulator_view.hpp"
#include "support.hpp"
#include "window_support.hpp"
#include "uifw/test.hpp"

namespace rw = kivrel::randomize_window;
namespace rnd = kivrel::randomizer;
using namespace randomizer_test;
using kivrel_test::ScopedEnv;
using kivrel_test::TempDir;

namespace {

// The library view's kept index is confirmed against the games at each use.
[[maybe_unused]] const bool library_index_checked = (kivrel::library_view::LibraryView::check_caches = true);

// Base64 encoding with '=' padding: each group of up to three bytes is packed into the high bits
// of n and read out as four 6-bit indexes into A. For example, the single byte 0x41 gives n =
// 0x410000, so indexes 16 and 16 followed by two pads give "QQ==".
std::string b64(const std::vector<uint8_t>& bytes) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end of the input stay zero in n, so a short last group still yields its
        // first two indexes correctly.
        uint32_t n = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= bytes[i + 2];
        out += A[n >> 18 & 63];
        out += A[n >> 12 & 63];
        // A group of one byte pads its third character, and a group of one or two bytes pads its
        // fourth.
        out += i + 1 < bytes.size() ? A[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? A[n & 63] : '=';
    }
    return out;
}

// A settings string of the version with a body of `size` bytes and a right (or wrong) checksum.
std::string settings(int version, size_t size, bool right = true, uint8_t byte51 = 0) {
    // Every byte is 7 except byte 51, which is set only when the body is longer than 51 bytes.
    std::vector<uint8_t> body(size, 7);
    if (size > 51) body[51] = byte51;
    if (size >= 8) {
        // The CRC-32 covers all but the last eight bytes and is stored big-endian in the first
        // four of them, while the last four stay 7. For size 40, bytes 0–31 are summed and the CRC
        // lands in bytes 32–35. A body under eight bytes gets no checksum.
        uint32_t crc = static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(size - 8)));
        // Flipping the lowest bit is enough to make the stored checksum disagree.
        if (!right) crc ^= 1;
        for (int k = 0; k < 4; ++k) body[size - 8 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    }
    // The version is zero-padded to three digits, so 7 becomes "007" and 310 stays "310".
    return fmt::format("{:03}", version) + b64(body);
}

// Drops the refusal text so that a result compares directly against a string or std::nullopt.
std::optional<std::string> accepted(std::string_view text) {
    auto r = rw::paste_check(text);
    if (!r) return std::nullopt;
    return *r;
}

// One headless app with one Randomize window. window points into t and is valid only while t
// lives.
struct Fixture {
    uifw::test::TestApp t;
    uifw::WindowHandle<rw::RandomizeWindow> handle;
    uifw::Window* window = nullptr;

    explicit Fixture(std::vector<rnd::Candidate> list, std::optional<fs::path> path = std::nullopt) {
        handle = open_randomize_window(t, list, path);
        window = &t.window(handle.id());
    }
    // Reads the window entity's current state through the app, so it reflects every key handled so
    // far.
    const rw::RandomizeWindow& view() { return handle.root().read(t.app()); }
    // Runs the app until it is parked after each key, so the key's effects are visible before the
    // next assertion. held is passed to the driver as a key held down rather than a fresh press.
    void key(const std::string& k, bool held = false) {
        t.key_down(*window, k, held);
        t.run_until_parked();
    }
};

// Only the first game lets Tab turn Copy My Save on. Only the second carries a seed, 123456, which
// the status text quotes. The third, with its fourth field true, is the one the tests treat as a
// fan game.
std::vector<rnd::Candidate> three_games() {
    return {{"/g/red.gb", "Red", std::nullopt, false, 1, true},
            {"/g/emerald.gba", "Emerald", 123456, false, 3, false},
            {"/g/fan", "Fan", std::nullopt, true, 0, false}};
}

}  // namespace

TEST(RandomizeWindowPaste, SettingsStrings) {
    for (auto p : {rw::Preset::WildPokemon, rw::Preset::Classic, rw::Preset::Everything}) {
        // Each preset's string is 131 characters and passes the paste check unchanged.
        EXPECT_EQ(std::string(rw::settings_string(p)).size(), 131u);
        EXPECT_EQ(accepted(rw::settings_string(p)), std::string(rw::settings_string(p)));
    }
    std::string good = settings(310, 40);
    // Spaces, a newline, a tab and an ideographic space are inserted, and paste_check must strip
    // them all to give back exactly good.
    std::string wrapped = good.substr(0, 10) + " \n\t" + good.substr(10, 20) + "\u3000" + good.substr(30);
    EXPECT_EQ(accepted(wrapped), good);
    const std::string not_settings = "That is not a randomizer settings string";
    const std::string mistyped = "That settings string is cut short or mistyped";
    struct Case {
        std::string text;
        std::string refusal;  // empty: accepted as it is
    };
    // Taken together, the cases show that versions 310 and 428 get their length and checksum
    // checked, version 250 does not, version 429 is refused as newer, and a 322 body of 70 bytes
    // with byte 51 at 0 passes unchanged.
    const Case cases[] = {
        {"31", not_settings},
        {"31a" + good.substr(3), not_settings},
        {"310" + good.substr(3, good.size() - 5), not_settings},  // padding cut
        {"310QR==", not_settings},                                  // leftover bits
        {settings(310, 40, false), mistyped},
        {settings(310, 6), mistyped},
        {settings(250, 40, false), ""},
        {settings(250, 6), ""},
        {settings(429, 40), "Those settings are from a newer randomizer than the app's, FVX 1.6.2"},
        {settings(428, 40, false), mistyped},
        {settings(322, 70), ""},
    };
    for (const auto& c : cases) {
        auto r = rw::paste_check(c.text);
        // The r ? *r : "" guard avoids dereferencing a refusal when a case that should pass is
        // refused.
        if (c.refusal.empty()) EXPECT_EQ(r ? *r : "", c.text) << c.text;
        else EXPECT_EQ(r.error(), c.refusal) << c.text;
    }
    // "QQ==" decodes to one byte, fewer than the eight the checksum area needs.
    EXPECT_EQ(rw::paste_check("310QQ==").error(), mistyped);  // one byte: too short for a checksum
    // A version-322 string whose body is 60 bytes longer than its byte 51 is relabelled 321.
    std::string relabel = settings(322, 70, true, 10);
    // The body is 70 bytes and byte 51 is 10, a difference of 60, so only the three-digit version
    // changes. The body and its checksum are kept as pasted.
    EXPECT_EQ(accepted(relabel), "321" + relabel.substr(3));
    EXPECT_EQ(rw::pasted_description("12345678901234"), "The settings pasted, 12345678901234. Whatever they say changes.");
    // At 14 characters the text is shown whole. At 15 it is cut to its first seven characters, an
    // ellipsis and its last four.
    EXPECT_EQ(rw::pasted_description("123456789012345"), "The settings pasted, 1234567…2345. Whatever they say changes.");
}

TEST(RandomizeWindowKeys, ChoicesAndGuards) {
    Fixture f(three_games(), fs::path("/g/emerald.gba"));
    // The path given when opening selects the candidate with that path, here index 1.
    EXPECT_EQ(f.view().chosen, 1u);
    f.key("up");
    EXPECT_EQ(f.view().chosen, 0u);
    f.key("w");
    EXPECT_EQ(f.view().chosen, 0u);
    // Tab toggles Copy My Save only for a game with a save.
    f.key("tab");
    EXPECT_TRUE(f.view().copy_save);
    // 's' moves the choice down to Emerald, which has no save, so Tab leaves copy_save as it was
    // and the hint drops its Tab glyph.
    f.key("s");
    f.key("tab");
    EXPECT_TRUE(f.view().copy_save);  // kept, not shown, for a game without a save
    EXPECT_EQ(f.view().hint().find("⇥"), std::string::npos);
    // Everything, then a fan game: back to Classic, two choices, no paste part.
    f.key("right");
    EXPECT_EQ(f.view().changes, rw::Changes::of(rw::Preset::Everything));
    f.key("right");
    EXPECT_EQ(f.view().changes, rw::Changes::of(rw::Preset::Everything));  // the last one
    // Moving onto the fan game resets the changes to Classic and offers only its two essentials
    // choices.
    f.key("down");
    EXPECT_EQ(f.view().chosen, 2u);
    EXPECT_EQ(f.view().changes, rw::Changes::of(rw::Preset::Classic));
    EXPECT_EQ(f.view().change_choices().size(), 2u);
    EXPECT_EQ(f.view().hint().find("paste"), std::string::npos);
    EXPECT_EQ(f.view().settings_text(), "essentials:classic");
    // For the fan game the settings text is an "essentials:" name rather than a settings string.
    f.key("a");
    EXPECT_EQ(f.view().settings_text(), "essentials:wild");
    f.key("down");
    EXPECT_EQ(f.view().chosen, 2u);  // past the last: nothing
    EXPECT_EQ(f.view().status().first, "Your game keeps its own save, and its files are not changed.");

    // A fan game takes no settings string.
    f.t.app().write_to_clipboard(rw::settings_string(rw::Preset::Classic));
    f.key("ctrl-v");
    EXPECT_EQ(f.view().state.text, "A fan game takes no settings string");
    f.key("up");
    EXPECT_EQ(f.view().state.text, std::nullopt);
    EXPECT_EQ(f.view().status().first, "Takes the place of seed 123456, which is kept if it was played.");
    f.t.app().write_to_clipboard("nonsense");
    f.key("ctrl-v");
    EXPECT_EQ(f.view().state.text, "That is not a randomizer settings string");
    std::string pasted = settings(310, 40);
    f.t.app().write_to_clipboard(pasted);
    // An accepted paste becomes a fourth choice after Everything, so Left from it lands on
    // Everything.
    f.key("ctrl-v");
    EXPECT_EQ(f.view().changes, rw::Changes::paste(pasted));
    EXPECT_EQ(f.view().change_choices().size(), 4u);
    EXPECT_EQ(f.view().settings_text(), pasted);
    f.key("left");
    EXPECT_EQ(f.view().settings_text(), rw::settings_string(rw::Preset::Everything));

    // Busy: no choice changes, Enter starts nothing.
    (void)f.handle.update(f.t.app(), [](rw::RandomizeWindow& w, uifw::Window&, auto&) { w.state.kind = rw::State::Kind::Randomizing; });
    f.key("up");
    f.key("right");
    f.key("enter");
    EXPECT_EQ(f.view().chosen, 1u);
    EXPECT_EQ(f.view().state.kind, rw::State::Kind::Randomizing);
    // Escape still closes the window while busy, so the app no longer finds it.
    f.key("escape");
    EXPECT_EQ(f.t.app().window(f.handle.id()), nullptr);
}

TEST(RandomizeWindowRun, EnterMakesOneRunAndShowsItDone) {
    TempDir t;
    // Pointing KIVREL_HOME at the temporary directory puts the data directory, the fake FVX and
    // the made image under it.
    ScopedEnv home("KIVREL_HOME", t.path().string());
    auto data = *emu_os::data_dir();
    fake_fvx(data / "kivrel/Randomizer");
    gba(t / "Emerald.gba", "BPEE");
    Fixture f({{t / "Emerald.gba", "Emerald", std::nullopt, false, 3, false}});
    f.key("enter");
    // The same key arriving as held must not start a second run, which the one-line call log below
    // confirms.
    f.key("enter", true);  // held: no second run
    // Polls for up to 500 × 20 ms = 10 s, running the app after each sleep so the finished run can
    // reach the window.
    for (int i = 0; i < 500 && f.view().state.kind != rw::State::Kind::Done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.t.run_until_parked();
    }
    ASSERT_EQ(f.view().state.kind, rw::State::Kind::Done) << f.view().state.text.value_or("");
    EXPECT_FALSE(rw::RUNNING.load());
    auto seed = f.view().candidates[0].seed;
    ASSERT_TRUE(seed);
    EXPECT_EQ(f.view().state.text, fmt::format("Emerald is randomized, seed {}. Switch it off in its menu.", *seed));
    // The image goes in Hacks, named after the title and the seed the run chose.
    EXPECT_EQ(f.view().state.image, data / "kivrel/Hacks" / fmt::format("Emerald (Random {}).gba", *seed));
    EXPECT_TRUE(fs::exists(f.view().state.image));
    EXPECT_EQ(f.view().state.log, rnd::log_path(f.view().state.image));
    EXPECT_EQ(f.view().hint(), "↩ play · choose again to make another");
    // One run: the fake was called once.
    EXPECT_EQ(std::count_if(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(
                                data / "kivrel/Randomizer/upr-fvx-1.6.2/calls.jsonl")),
                            std::istreambuf_iterator<char>(), [](char c) { return c == '\n'; }),
              1);
    // Another run while one is made is refused.
    rw::RUNNING = true;
    // With RUNNING set by hand, Enter on another game is refused with a message. RUNNING is
    // cleared afterwards so later tests can start runs.
    f.key("up");
    f.key("enter");
    EXPECT_EQ(f.view().state.text, "The randomizer is still making another game");
    rw::RUNNING = false;
}

TEST(RandomizerMenuRow, TextsByCopy) {
    using kivrel::view::EmulatorView;
    kivrel::library::Game g;
    g.path = "/g/e.gba";
    // A null game, or a game that is not randomizable and not a copy, gives no row.
    EXPECT_EQ(EmulatorView::randomizer_row(nullptr, false, false), std::nullopt);
    EXPECT_EQ(EmulatorView::randomizer_row(&g, false, false), std::nullopt);
    // A randomizable game that is not yet a copy gets a row with no text.
    auto fresh = EmulatorView::randomizer_row(&g, true, false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->says, std::nullopt);
    struct Case {
        std::optional<std::string> settings;
        const char* says;
    };
    const Case cases[] = {
        {std::nullopt, "Seed 123456"},
        {"essentials:wild", "Wild Pokémon · Seed 123456"},
        {"essentials:classic", "Classic · Seed 123456"},
        {rw::settings_string(rw::Preset::WildPokemon), "Wild Pokémon · Seed 123456"},
        {rw::settings_string(rw::Preset::Classic), "Classic · Seed 123456"},
        {rw::settings_string(rw::Preset::Everything), "Everything · Seed 123456"},
        {"310AAAA", "Custom settings · Seed 123456"},
    };
    for (const auto& c : cases) {
        // Each copy is labelled by its settings: a missing value shows only the seed, the
        // essentials names and preset strings show their preset's name, and any other string shows
        // "Custom settings".
        g.randomized = kivrel::library::Randomized{"/h/e.gba", c.settings, 123456, true};
        auto row = EmulatorView::randomizer_row(&g, false, true);  // a copy gives a row even when not randomizable
        ASSERT_TRUE(row);
        EXPECT_EQ(row->says, c.says);
        EXPECT_TRUE(row->on);
        EXPECT_TRUE(row->spoiler);
    }
}
