/*
 * Tests the small records shared by the cores. These cover system number and name mapping, the
 * pixels of a new Frame, error message and debug texts, and button name parsing with the Buttons
 * bit set. The last test covers what a Core gets by default when it implements only the required
 * methods.
 */
#include <gtest/gtest.h>

#include "emu_core/core.hpp"
#include "emu_core/input.hpp"
#include "emu_core/media.hpp"
#include "emu_core/system.hpp"
#include "emu_core/video.hpp"

using namespace emu_core;

TEST(Records, SystemNames) {
    struct Case { uint8_t number; const char* display; const char* debug; };
    // Numbers 1 to 5 are the only ones mapped; 0 and 6 below must give none.
    const Case cases[] = {{1, "gb", "Gb"}, {2, "gba", "Gba"}, {3, "nds", "Nds"}, {4, "rpgmaker", "RpgMaker"}, {5, "3ds", "N3ds"}};
    for (const auto& c : cases) {
        auto s = system::from_number(c.number);
        ASSERT_TRUE(s);
        EXPECT_EQ(system::to_string(*s), c.display);
        EXPECT_EQ(system::debug_name(*s), c.debug);
    }
    EXPECT_FALSE(system::from_number(0));
    EXPECT_FALSE(system::from_number(6));
}

TEST(Records, FrameStartsOpaqueBlack) {
    // Either dimension being zero leaves no pixels.
    video::Frame none(0, 5);
    EXPECT_TRUE(none.pixels.empty());
    EXPECT_TRUE(video::Frame(5, 0).pixels.empty());
    video::Frame one(1, 1);
    // A new frame is filled with 0xFF000000.
    EXPECT_EQ(one.pixels, std::vector<uint32_t>{0xFF000000u});
    video::Frame f(3, 2);
    f.at(2, 1) = 0xFFFF00FF;
    // Pixels are row-major: (2, 1) in a width of 3 is index 1 × 3 + 2 = 5.
    EXPECT_EQ(f.pixels[5], 0xFFFF00FFu);
    EXPECT_EQ(f.size(), (video::ScreenSize{3, 2}));
}

TEST(Records, ErrorMessages) {
    struct Case { std::string message; std::string want; };
    const Case cases[] = {
        {LoadError::invalid_rom(System::Gba, "the header is damaged").message(), "not a valid gba rom: the header is damaged"},
        {LoadError::unsupported("a second cartridge slot").message(), "unsupported: a second cartridge slot"},
        {StateError::truncated().message(), "state data ended early"},
        {StateError::version(3, 7).message(), "state version 3 is not supported (expected 7)"},
        {StateError::malformed("not a Game Boy state").message(), "malformed state: not a Game Boy state"},
        {LoadError::invalid_rom(System::Nds, "x").debug(), "InvalidRom { system: Nds, reason: \"x\" }"},
        {StateError::version(3, 7).debug(), "Version { found: 3, expected: 7 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.want);
    // The reason is compared by its text, so a literal equals the same characters taken from a
    // temporary string's c_str.
    EXPECT_EQ(LoadError::unsupported("a"), LoadError::unsupported(std::string("a").c_str()));
}

TEST(Records, ButtonNames) {
    struct Case { const char* text; std::optional<input::Button> button; };
    // Names match with ASCII case ignored, but a trailing space, non-ASCII letters or extra
    // characters are refused. A refusal carries the input text as its error.
    const Case cases[] = {
        {"Start", input::Button::Start}, {"START", input::Button::Start}, {"start", input::Button::Start},
        {"a", input::Button::A}, {"ZR", input::Button::Zr}, {"Down", input::Button::Down},
        {"start ", std::nullopt}, {"", std::nullopt}, {"st\xc3\xa1rt", std::nullopt}, {"zl2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = input::button_from_str(c.text);
        if (c.button) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.button);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.text);
        }
    }
    // Every button's own name must parse back to that button.
    for (int i = 0; i < input::BUTTON_COUNT; ++i) {
        auto b = static_cast<input::Button>(i);
        EXPECT_EQ(input::button_from_str(input::name(b)).value(), b);
    }
    // The two single-button masks OR together into one value with two bits set.
    Buttons held = Buttons::of(input::Button::Start) | Buttons::of(input::Button::A);
    EXPECT_EQ(held.bits, 0x0009);
    EXPECT_TRUE(held.held(input::Button::A));
    EXPECT_FALSE(held.held(input::Button::B));
}

namespace {
// Implements only the required methods, so every other answer comes from the Core defaults. Its
// save_state appends the single byte 42.
class Minimal : public core::Core {
public:
    CoreInfo info() const override { return {}; }
    void run_frame(std::span<const PlayerInput>, core::Samples&) override {}
    std::vector<video::Frame> screens() const override { return {}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>& out) const override { out.push_back(42); }
    Result<void, StateError> load_state(std::span<const uint8_t>) override { return ok; }
};
class NoRewind : public Minimal {
public:
    bool saves_every_frame() const override { return false; }
};
}  // namespace

TEST(Records, CoreDefaults) {
    Minimal m;
    EXPECT_EQ(m.peek(0, 0), std::nullopt);
    EXPECT_FALSE(m.poke(0, 0, 1));
    EXPECT_FALSE(m.poke_bank(0, 1, 0, 1));
    EXPECT_FALSE(m.poke_io_16(0, 0, 1));
    EXPECT_EQ(m.ended(), std::nullopt);
    EXPECT_EQ(m.debugger(), nullptr);
    EXPECT_EQ(m.memory(0), std::nullopt);
    EXPECT_EQ(m.backup_generation(0), std::nullopt);
    EXPECT_TRUE(m.saves_every_frame());
    EXPECT_FALSE(m.checkpoints_while_playing());
    // try_save_state appends to what `out` already holds rather than replacing it.
    std::vector<uint8_t> out{1};
    EXPECT_TRUE(m.try_save_state(out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 42}));
    // Turning saves_every_frame off makes checkpoints_while_playing answer true.
    EXPECT_TRUE(NoRewind().checkpoints_while_playing());
}
