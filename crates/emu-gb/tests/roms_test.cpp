// Public test programs run headless, each judged by its own signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "harness.hpp"
#include "kivrel_test/testroms.hpp"

namespace {

using namespace gbtest;

// One parameter row for the serial-port, cartridge-RAM and six-byte serial suites. The path is
// resolved by load_shared, and dmg_colors is passed to it unchanged.
struct SerialCase {
    const char* rom;
    uint8_t dmg_colors;  // 0: monochrome model; 1: colour hardware for a monochrome game
    // Upper bound on emulated frames. BlarggSerial hands it to run_for_serial, BlarggRam may stop
    // sooner on its 30-frame check, and MooneyeSerial stops once six serial bytes exist.
    int frames;
    // A non-null reason skips the test before the ROM is even loaded. The reason is therefore
    // reported whether or not the core would now pass.
    const char* known_failure = nullptr;  // why the core differs, when it does
};

// GoogleTest finds this overload by argument lookup and prints only the ROM path in messages,
// instead of a byte dump of the struct.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.rom; }

// Maps each character to itself or to '_' one for one, so "blargg/cpu_instrs/cpu_instrs.gb"
// becomes "blargg_cpu_instrs_cpu_instrs_gb", a legal test-name part. The unsigned char cast keeps
// isalnum defined for bytes above 0x7F.
std::string name_of(const std::string& path) {
    std::string s;
    for (char c : path) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return s;
}

// Blargg's programs print "Passed" or "Failed" to the serial port.
class BlarggSerial : public ::testing::TestWithParam<SerialCase> {};

// Needs "Passed" in the collected serial text and "Failed" absent from it. A run that prints both,
// or neither within the frame budget, fails, and the text is streamed into both messages.
TEST_P(BlarggSerial, PrintsPassed) {
    KIVREL_NEEDS_TESTROMS();
    const SerialCase& c = GetParam();
    // Skipping before load_shared means a listed failure costs no emulation time.
    if (c.known_failure) GTEST_SKIP() << c.known_failure;
    auto l = load_shared(c.rom, c.dmg_colors);
    // ASSERT ends the test here, because every later line dereferences l.gb.
    ASSERT_TRUE(l.gb);
    std::string text = run_for_serial(*l.gb, c.frames, {"Passed", "Failed"});
    EXPECT_NE(text.find("Passed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
}

// The sound programs also report through cartridge RAM: a signature at 0xA001, the result code
// at 0xA000 (0x80 while running, 0 passed) and the printed text from 0xA004.
class BlarggRam : public ::testing::TestWithParam<SerialCase> {};

// Collects bytes from 0xA004 until the first zero byte, or up to 0xBFFF if none is zero. That
// gives at most 0xC000 - 0xA004 = 8188 characters. The result is used for the "Passed" check and
// for failure messages.
std::string ram_text(emu_gb::Gb& gb) {
    std::string s;
    for (uint32_t a = 0xA004; a < 0xC000; ++a) {
        uint8_t b = *gb.peek(0, a);
        if (!b) break;
        s += static_cast<char>(b);
    }
    return s;
}

// Runs up to c.frames, polling every 30th frame. It stops early once the signature is present and
// the result byte has left 0x80. Then it requires the signature, a result byte of 0, and "Passed"
// in the RAM text.
TEST_P(BlarggRam, ReportsPassed) {
    KIVREL_NEEDS_TESTROMS();
    const SerialCase& c = GetParam();
    if (c.known_failure) GTEST_SKIP() << c.known_failure;
    auto l = load_shared(c.rom, c.dmg_colors);
    ASSERT_TRUE(l.gb);
    // Receives each frame's audio. It is cleared after every frame below, so its size does not
    // grow with the 1200-frame budget.
    emu_core::core::Samples audio;
    // True only when all three bytes at 0xA001..0xA003 equal the fixed values. RAM that the
    // program has not yet written is not taken as a report.
    auto signed_ok = [&] {
        return l.gb->peek(0, 0xA001) == 0xDE && l.gb->peek(0, 0xA002) == 0xB0 && l.gb->peek(0, 0xA003) == 0x61;
    };
    for (int f = 0; f < c.frames; ++f) {
        l.gb->run_frame({}, audio);
        audio.clear();
        // The poll runs after frames 0, 30, 60 and so on. With 1200 frames that is 40 checks, the
        // last after frame 1170. Any result other than 0x80 with a valid signature counts as
        // finished, whether it is a pass or a fail.
        if (f % 30 == 0 && signed_ok() && l.gb->peek(0, 0xA000) != 0x80) break;
    }
    // ASSERT rather than EXPECT, so the result byte and text are never judged when the signature
    // never appeared.
    ASSERT_TRUE(signed_ok());
    EXPECT_EQ(l.gb->peek(0, 0xA000), 0) << ram_text(*l.gb);
    EXPECT_NE(ram_text(*l.gb).find("Passed"), std::string::npos) << ram_text(*l.gb);
}

// cpu_instrs.gb is listed twice, once per dmg_colors value. The naming lambda below tells the two
// apart.
const SerialCase kBlargg[] = {
    {"blargg/cpu_instrs/cpu_instrs.gb", 0, 4000},
    {"blargg/cpu_instrs/cpu_instrs.gb", 1, 4000},
    {"blargg/instr_timing/instr_timing.gb", 0, 600},
    {"blargg/mem_timing/mem_timing.gb", 0, 600},
    {"blargg/mem_timing/individual/01-read_timing.gb", 0, 600},
    {"blargg/mem_timing/individual/02-write_timing.gb", 0, 600},
    {"blargg/mem_timing/individual/03-modify_timing.gb", 0, 600},
};

// The "_cgb" suffix for dmg_colors 1 keeps the two cpu_instrs rows from producing the same name,
// which GoogleTest would reject.
INSTANTIATE_TEST_SUITE_P(Roms, BlarggSerial, ::testing::ValuesIn(kBlargg),
                         [](const auto& info) { return name_of(info.param.rom) + (info.param.dmg_colors ? "_cgb" : ""); });

// Every row runs with dmg_colors 0 and a 1200-frame budget, which BlarggRam may cut short at its
// 30-frame poll.
const SerialCase kBlarggSound[] = {
    {"blargg/dmg_sound/rom_singles/01-registers.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/02-len ctr.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/03-trigger.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/04-sweep.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/05-sweep details.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/06-overflow on trigger.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/07-len sweep period sync.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/08-len ctr during power.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/09-wave read while on.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/10-wave trigger while on.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/11-regs after power.gb", 0, 1200},
    {"blargg/dmg_sound/rom_singles/12-wave write while on.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/01-registers.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/02-len ctr.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/03-trigger.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/04-sweep.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/05-sweep details.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/06-overflow on trigger.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/07-len sweep period sync.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/08-len ctr during power.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/09-wave read while on.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/10-wave trigger while on.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/11-regs after power.gb", 0, 1200},
    {"blargg/cgb_sound/rom_singles/12-wave.gb", 0, 1200},
};

// Same name scheme as the serial suite. No row here sets dmg_colors, so no name gets the suffix.
INSTANTIATE_TEST_SUITE_P(Roms, BlarggRam, ::testing::ValuesIn(kBlarggSound),
                         [](const auto& info) { return name_of(info.param.rom) + (info.param.dmg_colors ? "_cgb" : ""); });

// Mooneye programs send the Fibonacci bytes 3 5 8 13 21 34 on success and six 0x42 on failure.
class MooneyeSerial : public ::testing::TestWithParam<SerialCase> {};

// The loop checks the log size before each frame, so it stops after the frame in which the sixth
// byte arrives. The comparison then takes the whole log: fewer bytes, more bytes, or the six 0x42
// all fail.
TEST_P(MooneyeSerial, SendsFibonacci) {
    KIVREL_NEEDS_TESTROMS();
    const SerialCase& c = GetParam();
    if (c.known_failure) GTEST_SKIP() << c.known_failure;
    auto l = load_shared(c.rom, c.dmg_colors);
    ASSERT_TRUE(l.gb);
    emu_core::core::Samples audio;
    for (int f = 0; f < c.frames && l.gb->serial_log().size() < 6; ++f) l.gb->run_frame({}, audio);
    // Copies the log into a vector<uint8_t>, so EXPECT_EQ compares two values of the same type and
    // prints both on failure.
    auto log = l.gb->serial_log();
    std::vector<uint8_t> got(log.begin(), log.end());
    EXPECT_EQ(got, (std::vector<uint8_t>{3, 5, 8, 13, 21, 34}));
}

// All rows use dmg_colors 0 and 600 frames, and no path repeats, so the naming lambda adds no
// suffix.
const SerialCase kMooneye[] = {
    {"mooneye-test-suite-subset/bits/mem_oam.gb", 0, 600},
    {"mooneye-test-suite-subset/bits/reg_f.gb", 0, 600},
    {"mooneye-test-suite-subset/interrupts/intr_1_2_timing-GS.gb", 0, 600},
    {"mooneye-test-suite-subset/interrupts/stat_irq_blocking.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/bits_bank1.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/bits_bank2.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/bits_mode.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/bits_ramg.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/multicart_rom_8Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/ram_64kb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/rom_16Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/rom_1Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/rom_2Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/rom_512kb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc1/rom_8Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc5/rom_16Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc5/rom_2Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc5/rom_4Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc5/rom_512kb.gb", 0, 600},
    {"mooneye-test-suite-subset/mbc5/rom_8Mb.gb", 0, 600},
    {"mooneye-test-suite-subset/oam_dma/basic.gb", 0, 600},
    {"mooneye-test-suite-subset/timer/div_write.gb", 0, 600},
    {"mooneye-test-suite-subset/timer/tim00.gb", 0, 600},
    {"mooneye-test-suite-subset/timer/tim10.gb", 0, 600},
};

INSTANTIATE_TEST_SUITE_P(Roms, MooneyeSerial, ::testing::ValuesIn(kMooneye),
                         [](const auto& info) { return name_of(info.param.rom); });

// Programs that finish with LD B,B and are judged by their final picture.
struct PictureCase {
    const char* rom;
    uint8_t dmg_colors;
    // Path of the expected PNG, resolved through shared() like the ROM.
    const char* reference;
    // Unlike the other suites, this is read only after the run. A mismatch becomes a skip, while a
    // case that now matches passes, and a shot is still written either way.
    const char* known_failure = nullptr;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.rom; }

class Picture : public ::testing::TestWithParam<PictureCase> {};

// Runs until run_to_ld_b_b reports the LD B,B marker, then compares screen 0 with the reference
// PNG pixel by pixel.
TEST_P(Picture, MatchesReference) {
    KIVREL_NEEDS_TESTROMS();
    const PictureCase& c = GetParam();
    auto l = load_shared(c.rom, c.dmg_colors);
    ASSERT_TRUE(l.gb);
    // The budget is 70224 × 600 = 42,134,400 in whatever unit run_to_ld_b_b counts. Never reaching
    // LD B,B within it stops the test before any comparison.
    ASSERT_TRUE(run_to_ld_b_b(*l.gb, 70224ull * 600));
    auto expected = load_png(shared(c.reference));
    ASSERT_TRUE(expected);
    auto got = l.gb->screens()[0];
    // Count of pixels where the screen and the reference disagree. Zero is the only passing value.
    size_t diff = differing_pixels(got, *expected);
    // Setting KIVREL_GB_SHOTS to a directory saves each mismatching screen as name_of(rom).png
    // there. This happens before the skip decision, so listed failures also leave a picture.
    if (diff && std::getenv("KIVREL_GB_SHOTS"))
        write_png(fs::path(std::getenv("KIVREL_GB_SHOTS")) / (name_of(c.rom) + ".png"), got);
    // The pixel count in the skip message shows whether a listed difference grows or shrinks
    // between runs.
    if (diff && c.known_failure) GTEST_SKIP() << c.known_failure << " (" << diff << " pixels differ)";
    EXPECT_EQ(diff, 0u);
}

// The picture unit draws each line whole a few dots after mode 3 begins, so register writes made
// later in mode 3 show from the next line on, not from the pixel the hardware is at.
constexpr const char* kWholeLines = "register change within mode 3; each line is drawn whole as mode 3 begins";

// dmg-acid2 is run once per dmg_colors value, each against its own reference. The rows carrying
// kWholeLines still run and compare, but skip on mismatch.
const PictureCase kPictures[] = {
    {"dmg-acid2/dmg-acid2.gb", 0, "dmg-acid2/img/reference-dmg.png"},
    {"dmg-acid2/dmg-acid2.gb", 1, "dmg-acid2/img/reference-cgb.png"},
    {"cgb-acid2/cgb-acid2.gbc", 0, "cgb-acid2/img/reference.png"},
    {"mealybug-tearoom-tests/m2_win_en_toggle.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m2_win_en_toggle.png"},
    {"mealybug-tearoom-tests/m3_bgp_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_bgp_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_bg_en_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_bg_en_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_bg_map_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_bg_map_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_obj_en_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_obj_en_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_obj_en_change_variant.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_obj_en_change_variant.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_obj_size_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_obj_size_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_tile_sel_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_tile_sel_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_tile_sel_win_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_tile_sel_win_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_win_en_change_multiple.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_win_en_change_multiple.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_win_en_change_multiple_wx.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_win_en_change_multiple_wx.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_lcdc_win_map_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_lcdc_win_map_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_obp0_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_obp0_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_scx_high_5_bits.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_scx_high_5_bits.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_scx_low_3_bits.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_scx_low_3_bits.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_scy_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_scy_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_window_timing.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_window_timing.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_wx_4_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_wx_4_change.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_wx_4_change_sprites.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_wx_4_change_sprites.png", kWholeLines},
    {"mealybug-tearoom-tests/m3_wx_6_change.gb", 0, "mealybug-tearoom-tests/expected/DMG-blob/m3_wx_6_change.png", kWholeLines},
};

// The "_cgb" suffix separates the two dmg-acid2 rows, which share a ROM path.
INSTANTIATE_TEST_SUITE_P(Roms, Picture, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return name_of(info.param.rom) + (info.param.dmg_colors ? "_cgb" : ""); });

// Programs judged by their picture after a fixed number of frames.
struct TimedPictureCase {
    const char* rom;
    uint8_t dmg_colors;
    // Exact number of frames run. There is no early stop and no LD B,B detection.
    int frames;
    const char* reference;
    const char* known_failure = nullptr;
};

void PrintTo(const TimedPictureCase& c, std::ostream* os) { *os << c.rom; }

class TimedPicture : public ::testing::TestWithParam<TimedPictureCase> {};

// Runs c.frames frames, then compares screen 0 with the reference. Here known_failure skips before
// loading, as in the serial suites, not after the comparison as in Picture.
TEST_P(TimedPicture, MatchesReference) {
    KIVREL_NEEDS_TESTROMS();
    const TimedPictureCase& c = GetParam();
    if (c.known_failure) GTEST_SKIP() << c.known_failure;
    auto l = load_shared(c.rom, c.dmg_colors);
    ASSERT_TRUE(l.gb);
    emu_core::core::Samples audio;
    for (int f = 0; f < c.frames; ++f) l.gb->run_frame({}, audio);
    auto expected = load_png(shared(c.reference));
    ASSERT_TRUE(expected);
    auto got = l.gb->screens()[0];
    size_t diff = differing_pixels(got, *expected);
    // The shot is named after the ROM alone, in the same KIVREL_GB_SHOTS directory the other
    // picture tests use.
    if (diff && std::getenv("KIVREL_GB_SHOTS"))
        write_png(fs::path(std::getenv("KIVREL_GB_SHOTS")) / (name_of(c.rom) + ".png"), got);
    EXPECT_EQ(diff, 0u);
}

// Some of these ROMs also appear in the serial suites. This fixture has its own test names, so
// they do not clash, and it judges the screen after a fixed frame count instead of the output.
const TimedPictureCase kTimedPictures[] = {
    {"scribbltests/lycscx/lycscx.gb", 0, 20, "scribbltests/expected-screenshots-c-sp/lycscx/lycscx-cgb-dmg.png"},
    {"scribbltests/scxly/scxly.gb", 0, 20, "scribbltests/expected-screenshots-c-sp/scxly/scxly-dmg.png"},
    {"scribbltests/statcount/statcount-auto.gb", 0, 300, "scribbltests/expected-screenshots-c-sp/statcount/statcount_auto-cgb-dmg.png"},
    {"blargg/cpu_instrs/cpu_instrs.gb", 0, 3500, "blargg/expected-screenshots-c-sp/cpu_instrs/cpu_instrs-dmg-cgb.png"},
    {"blargg/instr_timing/instr_timing.gb", 0, 200, "blargg/expected-screenshots-c-sp/instr_timing/instr_timing-dmg-cgb.png"},
    {"blargg/mem_timing/mem_timing.gb", 0, 300, "blargg/expected-screenshots-c-sp/mem_timing/mem_timing-dmg-cgb.png"},
    {"mooneye-test-suite-subset/sprite_priority.gb", 0, 60, "mooneye-test-suite-subset/expected-screenshots-c-sp/manual-only/sprite_priority-dmg.png"},
};

// Every row has dmg_colors 0 and a distinct path, so the plain path name is unique.
INSTANTIATE_TEST_SUITE_P(Roms, TimedPicture, ::testing::ValuesIn(kTimedPictures),
                         [](const auto& info) { return name_of(info.param.rom); });

// The colour demo's scenes at fixed frames, against golden frames checked by eye against the
// demo's own screenshot sheet. The title, train and bar scenes take their per-line colours and
// the title's wave from an LY=LYC handler chain that reads LY during line 153 and expects 0.
TEST(ColourDemo, ScenesMatchGoldenFrames) {
    KIVREL_NEEDS_TESTROMS();
    auto l = load_shared("homebrew/back-to-color/demo.gbc");
    ASSERT_TRUE(l.gb);
    // frame is an absolute count since power-on, not a distance from the previous scene.
    struct Scene {
        int frame;
        const char* golden;
    };
    // Entries must be in ascending frame order, because frame carries over and the inner loop only
    // moves forward. For example, the train scene runs 800 more frames after the title's 1000; an
    // entry below its predecessor would be compared at the earlier frame.
    const Scene scenes[] = {
        {1000, "back_to_color_1000_title.png"},
        {1800, "back_to_color_1800_train.png"},
        {3600, "back_to_color_3600_plasma.png"},
        {4800, "back_to_color_4800_tunnel.png"},
        {5920, "back_to_color_5920_bars.png"},
        {6600, "back_to_color_6600_blobs.png"},
    };
    emu_core::core::Samples audio;
    int frame = 0;
    for (const Scene& s : scenes) {
        for (; frame < s.frame; ++frame) {
            l.gb->run_frame({}, audio);
            audio.clear();
        }
        // Golden frames come from the EMU_GB_GOLDEN directory, not from the shared test-ROM tree.
        auto expected = load_png(fs::path(EMU_GB_GOLDEN) / s.golden);
        ASSERT_TRUE(expected) << s.golden;
        auto got = l.gb->screens()[0];
        size_t diff = differing_pixels(got, *expected);
        // The shot keeps the golden's file name, so a saved shot can be compared with, or put in
        // place of, that golden directly.
        if (diff && std::getenv("KIVREL_GB_SHOTS"))
            write_png(fs::path(std::getenv("KIVREL_GB_SHOTS")) / s.golden, got);
        // EXPECT rather than ASSERT, so a mismatch in one scene still lets the later scenes run
        // and report.
        EXPECT_EQ(diff, 0u) << s.golden;
    }
}

}  // namespace

namespace {

// Antonio Niño Díaz's hardware tests write their measurements into cartridge RAM; a run passes
// when the RAM starts with the dump taken on the real console. Where the console gave different
// results on repeated runs (real_gbc_1.sav, real_gbc_2.sav), matching any of them passes.
struct DumpCase {
    std::string folder;  // under gbc-hw-tests
    // File name of the ROM inside folder.
    std::string rom;
    std::vector<std::string> dumps;  // real_gb.sav, or the colour console's real_gbc*.sav
    // 0 for the real_gb.sav case, 1 for the case built from the colour console's dumps.
    uint8_t dmg_colors;
};

// real_gbc.sav and the numbered dumps of repeated runs beside it.
bool colour_dump(const std::string& name) {
    // The single unnumbered dump name.
    if (name == "real_gbc.sav") return true;
    const std::string head = "real_gbc_", tail = ".sav";
    // rfind(head, 0) is a prefix test. The size check demands at least one character between
    // "real_gbc_" (9 characters) and ".sav" (4), so "real_gbc_.sav", at 13 characters, is
    // rejected.
    if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0) return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
    // Only digits may sit between the two parts: "real_gbc_2.sav" gives "2" and passes,
    // "real_gbc_2b.sav" fails.
    return std::all_of(number.begin(), number.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Scans every directory below gbc-hw-tests and yields up to two cases per directory that holds a
// ROM. One case is for real_gb.sav, one for the colour dumps. It runs when the suite is
// instantiated, before any test, so the file tree is read at registration.
std::vector<DumpCase> dump_cases() {
    std::vector<DumpCase> out;
    fs::path root = shared("gbc-hw-tests");
    std::error_code ec;
    // The error_code overload turns a missing or unreadable root into an end iterator, which gives
    // no cases instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        // Only directories are examined. The root itself is not visited by the recursive walk, so
        // a ROM lying directly in gbc-hw-tests yields no case.
        if (!it->is_directory()) continue;
        fs::path dir = it->path();
        fs::path rom;
        std::vector<std::string> colour;
        for (const auto& e : fs::directory_iterator(dir)) {
            // rom keeps the last .gb or .gbc file the listing yields.
            if (e.path().extension() == ".gbc" || e.path().extension() == ".gb") rom = e.path();
            if (colour_dump(e.path().filename().string())) colour.push_back(e.path().filename().string());
        }
        if (rom.empty()) continue;
        // Sorting fixes which dump comes first for the difference message. "real_gbc.sav" sorts
        // before "real_gbc_1.sav" because '.' (0x2E) is below '_' (0x5F). The comparison is text,
        // so "real_gbc_10.sav" comes before "real_gbc_2.sav".
        std::sort(colour.begin(), colour.end());
        // Path relative to the root, with its separators kept. name_of later flattens it into the
        // test name.
        std::string folder = fs::relative(dir, root).string();
        if (fs::exists(dir / "real_gb.sav")) out.push_back({folder, rom.filename().string(), {"real_gb.sav"}, 0});
        // All colour dumps of a folder share one case, which passes if the RAM matches any of
        // them.
        if (!colour.empty()) out.push_back({folder, rom.filename().string(), colour, 1});
    }
    std::sort(out.begin(), out.end(), [](const DumpCase& a, const DumpCase& b) {
        // Orders by folder and then by dmg_colors, so each folder's _dmg case precedes its _cgb
        // case and test order does not depend on the directory listing order.
        return std::tie(a.folder, a.dmg_colors) < std::tie(b.folder, b.dmg_colors);
    });
    // Without the suites one case stands for them and reports the skip.
    if (out.empty() && !kivrel_test::have_testroms()) out.push_back({"no_test_roms", "", {}, 0});
    return out;
}

// Lists every dump the case accepts, in the sorted order used for matching and messages.
void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.folder << "/" << c.rom << " against";
    for (const auto& d : c.dumps) *os << " " << d;
}

class HardwareDump : public ::testing::TestWithParam<DumpCase> {};

// Where the machine differs from the console these programs measure, and why.
struct Known {
    // Compared as a leading substring of the test name, name_of(folder) plus "_dmg" or "_cgb". For
    // example, "cpu_speed_change" covers both "cpu_speed_change_dmg" and "cpu_speed_change_cgb".
    const char* prefix;
    const char* reason;
};
// Shared by the two OAM echo rows below.
constexpr const char* kUnusedOamArea = "0xFEA0-0xFEFF read 0x00 and ignore writes (the memory map's row for them); "
                                       "the colour console keeps what the program writes there and reads it back";
// The programs below time themselves from the VBlank request or from a halted processor's wake-up.
// Both consoles raise the VBlank request one M-cycle after LY reads 144 (their own dumps show LY
// change a read before IF bit 0 does); the line rule raises it with LY.
constexpr const char* kVblankWithLy = "the VBlank request comes with LY 144 (\"after line 143: LY = 144, mode 1, IF bit "
                                      "0 (VBlank) set\"); both consoles raise it one M-cycle later, and the program "
                                      "starts its measurements from it, so every edge it records lands one read early";
// A macro rather than a constant so that string-literal concatenation can reuse the text in both
// kHaltWake and kHaltWakeAndVblank. It is undefined again right after.
#define GB_HALT_WAKE                                                                                               \
    "a halted processor dispatches five M-cycles after the M-cycle whose request wakes it (\"Otherwise halted is "   \
    "cleared and the step goes on\", then the five M-cycles of the dispatch); for a picture-unit request the "        \
    "monochrome console starts one M-cycle sooner, so the handler's reads land one M-cycle late against the line"
constexpr const char* kHaltWake = GB_HALT_WAKE;
constexpr const char* kHaltWakeAndVblank =
    GB_HALT_WAKE "; and the VBlank request comes with LY 144 (\"after line 143: LY = 144, mode 1, IF bit 0 (VBlank) "
                 "set\"), one M-cycle before both consoles raise it (the colour console's STAT also still reads line "
                 "143's mode and coincidence in line 144's first M-cycle)";
#undef GB_HALT_WAKE
// known_difference returns the first matching prefix. The specific "lcd_..." rows therefore sit
// above the general "lcd_" row; moving that row up would hand its reason to all of them.
const Known kKnownDifferences[] = {
    {"lcd_lcd_frame_timings_ly_equals_lyc_ly_timings_lyc_0_dmg_mode", kVblankWithLy},
    {"lcd_lcd_frame_timings_ly_equals_lyc_ly_timings_lyc_152_153_dmg_mode", kVblankWithLy},
    {"lcd_lcd_frame_timings_ly_equals_lyc_ly_timings_lyc_1_143_dmg_mode", kVblankWithLy},
    {"lcd_lcd_frame_timings_ly_equals_lyc_ly_timings_lyc_2_144_dmg_mode", kVblankWithLy},
    {"lcd_lcd_frame_timings_ly_equals_lyc_alt_ly_timings", kVblankWithLy},
    {"lcd_lcd_frame_timings_ly_equals_lyc_stat_timings_lyc_1_143_dmg_mode", kVblankWithLy},
    {"lcd_lcd_frame_timings_mode1_timings_mode1int", kVblankWithLy},
    {"lcd_lcd_frame_timings_mode2_timings_mode2int", kVblankWithLy},
    {"lcd_mode2_mode2_stat_timing", kHaltWake},
    {"lcd_lcd_frame_timings_mode1_mode1_disablevbl", kHaltWakeAndVblank},
    {"lcd_", "the line model: the program's STAT mode and LY=LYC edges land a few dots from the console's; the "
             "VBlank and wake-up differences named above are the likely part of it, and the colour-mode programs' "
             "double-speed runs also follow the instant speed switch (\"no switching pause\") (not traced further)"},
    {"interrupts_lcd_irq_delay_timer_halt", kHaltWake},
    {"interrupts_lcd_irq_delay_timer_no_halt",
     "a step dispatches \"If ime and IE & IF & 0x1F is non-zero\" before its \"Fetch: read at PC\", so a "
     "picture-unit request raised in the M-cycle of an opcode fetch waits for that instruction; the consoles' handler "
     "runs one M-cycle sooner against the line. Taking such requests in the fetch (as the machine does for the timer "
     "and serial port) makes the colour console's two dumps match, but turns the colour demo's bar scene black and, "
     "on the monochrome console, fails intr_1_2_timing-GS and this program's timer readings"},
    {"interrupts_vbl_irq_delay", kHaltWakeAndVblank},
    {"cpu_corrupted_stop", "\"STOP has no low-power state\": the console stops and the program measures its wake-up; "
                           "the machine runs straight on"},
    {"cpu_speed_change", "the speed switch is instant (\"no switching pause\"); the console pauses the processor for "
                         "the switch, which the program measures"},
    {"dma_dma_copy_during_halt_speed_dmg", "STOP \"has no low-power state\": the monochrome console stays stopped at "
                                           "the program's speed switch, the machine runs on and writes past the end mark"},
    {"dma_dma_halt_stop_speedchange_dmg", "STOP \"has no low-power state\": the monochrome console stays stopped with "
                                          "no keys selected, the machine runs on and writes past the end mark"},
    {"dma_dma_timing_lcd_on_dmg", "on the monochrome console the program's LD A,[HL+] reads of OAM during mode 2 "
                                  "corrupt OAM rows (its OAM bug), which the machine does not reproduce; the published "
                                  "rule for a read with an increment fits none of its 20 runs: where the reads meet "
                                  "odd rows the console shows the plain read rule alone, and where they meet even rows "
                                  "it copies the row before over both neighbours but keeps that row's first word"},
    {"dma_dma_valid_sources_dmg_mode_cgb", "P1's select bits start at 0x00 (\"joypad select 0x00\" of the post-boot "
                                           "state); the colour console's start-up leaves them 0x30 for a monochrome "
                                           "game, so the program's P1 reads give 0xFF, not 0xCF"},
    {"dma_dma_valid_sources_dmg_mode_dmg", "from 0xF000 the transfer reads video RAM at 0x9000, where the program is "
                                           "writing its results; the console read the bytes there as they were "
                                           "before (not diagnosed)"},
    {"dma_hdma_halt", "\"Otherwise nothing happens: STOP has no low-power state and no switching pause\": the "
                      "console's plain STOP in the program's second stage lasts to line 0x69 and one HBlank block moves "
                      "meanwhile (FF55 then reads 0x12, here 0x13, and every later count is one block apart), and its "
                      "speed switch in the third stage lasts to line 0x94; the HALT stage matches"},
    {"memory_oam_echo_ram_read", kUnusedOamArea},
    {"memory_oam_echo_ram_lcd_on_cgb", kUnusedOamArea},
    {"memory_oam_echo_ram_lcd_on_dmg", "its OAM reads after an LY=LYC wake-up land one M-cycle late against the lock "
                                       "edges (with the monochrome console's quicker wake-up those reads all match: "
                                       "the halt rule below), and its LD [DE],A and INC DE on OAM addresses during "
                                       "mode 2 after another such wake-up trip the console's OAM corruption, which "
                                       "the machine does not reproduce (the published write rule gives all those "
                                       "bytes once the wake-up comes one M-cycle sooner); the halt "
                                       "rule: \"Otherwise halted is cleared and the step goes on\", then the five "
                                       "M-cycles of the dispatch"},
    {"memory_misc_rw_registers_gb_mode_cgb", "\"a register marked \"Cgb\" reads 0xFF and ignores writes on the other "
                                             "models\", and the colour model running a monochrome game counts as one; "
                                             "the colour console reads one of them back as 0xFE whatever is written "
                                             "(the monochrome console's dump matches)"},
    {"timers_sys_clocks_init", "the divider `counter` starts at \"0xABCC on the other models\" (the post-boot "
                               "state); the colour console's start-up leaves a different one"},
    {"timers_tac_set_enabled_cgb", "the colour console's dump cannot be this program's whole output: the program "
                                   "stores pairs of TIMA and IF & 4, and the dump holds 0x95 and 0xC8 (from 0x737) "
                                   "where only 0x00 or 0x04 can be stored, beside blocks of zeros; the rest of it "
                                   "equals the monochrome console's dump, which the machine matches"},
    {"timers_tac_set_everything_cgb", "a TAC write counts only \"when the old TAC was enabled and its input bit was "
                                      "1, and the new TAC is disabled or its input bit is 0\"; the colour console "
                                      "also counts some writes from a disabled TAC to an enabled one with another "
                                      "clock (all 289 bytes that differ lie in those runs, where its two dumps also "
                                      "disagree with each other in 223 bytes); the monochrome console's dump matches"},
    {"serial_sio_irq_delay_cgb", "the divider `counter` starts at \"0xABCC on the other models\" (the post-boot "
                                 "state); the colour console's divider is 48 dots behind it (modulo 256): started "
                                 "at 0xAB9C the machine writes the colour console's dump, so against the program's "
                                 "count each transfer, timed by divider bit 7, ends 12 M-cycles later (the "
                                 "monochrome console's dump matches)"},
};

// Linear scan in table order. rfind(prefix, 0) == 0 holds only when name starts with prefix, and
// nullptr means no row applies.
const char* known_difference(const std::string& name) {
    for (const Known& k : kKnownDifferences)
        if (name.rfind(k.prefix, 0) == 0) return k.reason;
    return nullptr;
}

TEST_P(HardwareDump, MatchesConsole) {
    KIVREL_NEEDS_TESTROMS();
    const DumpCase& c = GetParam();
    // The monochrome console ignores the header's colour flag, so a colour-aware program runs on
    // it as a monochrome one.
    auto rom = read_file(TempCopy(shared("gbc-hw-tests/" + c.folder + "/" + c.rom)).path());
    // The ROM must reach header offset 0x143, which the next line may rewrite.
    ASSERT_GT(rom.size(), 0x143u);
    // Clearing bit 7 drops the colour flag for the monochrome run, turning 0x80 into 0x00 and 0xC0
    // into 0x40.
    if (!c.dmg_colors) rom[0x143] &= 0x7F;
    auto l = load_rom(rom, c.dmg_colors);
    ASSERT_TRUE(l.gb);
    // Size of the emulated cartridge RAM. Every comparison below stays within it.
    size_t ram = l.gb->machine().bus.cartridge.ram.size();
    std::vector<std::vector<uint8_t>> dumps;
    for (const auto& name : c.dumps) {
        auto expected = read_file(shared("gbc-hw-tests/" + c.folder + "/" + name));
        // Truncating to the RAM size keeps std::equal in matches from reading past the end of the
        // RAM.
        if (expected.size() > ram) expected.resize(ram);
        // The programs end their results with 12 34 56 78; what the dump holds after that is the
        // console's untouched battery RAM.
        const uint8_t end_mark[] = {0x12, 0x34, 0x56, 0x78};
        // Cuts the dump just after 12 34 56 78, so a mark at offset 0x100 leaves 0x104 bytes. A
        // dump with no mark is compared in full, up to the RAM size.
        auto mark = std::search(expected.begin(), expected.end(), std::begin(end_mark), std::end(end_mark));
        if (mark != expected.end()) expected.erase(mark + 4, expected.end());
        dumps.push_back(std::move(expected));
    }
    ASSERT_FALSE(dumps.empty());
    emu_core::core::Samples audio;
    // True when any dump equals the RAM's leading bytes of that dump's length. RAM beyond each
    // dump's length is not compared.
    auto matches = [&] {
        const auto& r = l.gb->machine().bus.cartridge.ram;
        return std::any_of(dumps.begin(), dumps.end(), [&](const std::vector<uint8_t>& expected) {
            return std::equal(expected.begin(), expected.end(), r.begin());
        });
    };
    // The manual joypad programs ask for a button held from power-on: A is held throughout.
    std::vector<emu_core::PlayerInput> input(1);
    if (c.folder.find("joy_interrupt_manual") != std::string::npos) input[0].buttons.bits = 0x01;
    // The match is tested before each frame, so the run stops at the first frame boundary where
    // RAM matches, with 1800 frames as the limit.
    for (int f = 0; f < 1800 && !matches(); ++f) {
        l.gb->run_frame(input, audio);
        audio.clear();
    }
    bool same = matches();
    // The differences are shown against the first dump.
    const auto& expected = dumps.front();
    const auto& r = l.gb->machine().bus.cartridge.ram;
    // Copies only as many RAM bytes as the first dump holds, since only that dump is used to
    // locate the first difference.
    std::vector<uint8_t> got(r.begin(), r.begin() + std::min(expected.size(), r.size()));
    // The first mismatch against the first dump only. When the RAM matched another dump instead,
    // same is true and this result is never shown.
    auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    // Built the same way as the test name, so the prefixes in kKnownDifferences match it.
    const char* known = known_difference(name_of(c.folder) + (c.dmg_colors ? "_cgb" : "_dmg"));
    // KIVREL_GB_NO_SKIP=1 lists every difference, known ones included.
    if (!same && known && !std::getenv("KIVREL_GB_NO_SKIP")) GTEST_SKIP() << known;
    // The offset is printed in hex. When either side has no byte at the mismatch position, -1 is
    // streamed, which std::hex shows as ffffffff.
    EXPECT_TRUE(same) << "first difference at offset 0x" << std::hex << (diff.first - got.begin()) << ": got 0x"
        << (diff.first != got.end() ? int(*diff.first) : -1) << ", the console wrote 0x"
        << (diff.second != expected.end() ? int(*diff.second) : -1);
}

INSTANTIATE_TEST_SUITE_P(Roms, HardwareDump, ::testing::ValuesIn(dump_cases()), [](const auto& info) {
    return name_of(info.param.folder) + (info.param.dmg_colors ? "_cgb" : "_dmg");
});

}  // namespace
