/*
 * Tests the settings record's round trip between TOML text and the Settings value. Settings::parse
 * gives either a record or a SettingsError, to_text and save write a record back, and load reads a
 * file from disk. Parsing cases cover defaults for absent keys, the exact message for each bad
 * value, the "invalid settings file" shape errors, and old keys that are read but never written.
 * Stored::open and Stored::save are checked against the KIVREL_HOME-based default path: a broken
 * file gives defaults, a problem message and no path, so nothing is ever saved over it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "settings/settings.hpp"
#include "../common/temp_dir.hpp"

using namespace kivrel::settings;
using kivrel::layout::Arrangement;
using kivrel::layout::Rotation;
using kivrel::picture::Resolution3d;
using kivrel_test::read_file;
using kivrel_test::TempDir;
using kivrel_test::write_file;

namespace {

// The exact text that Settings{}.to_text() and save produce. Several tests compare whole outputs
// against it, so any change to a default value, key order, section order or the header comment
// must be made here too. The [look] section is absent from the default text; the teal case further
// down shows it appended with both of its keys once the accent differs.
const char* const kDefaultText =
    "# Saved by kivrel whenever a setting changes.\n"
    "\n"
    "[layout]\n"
    "arrangement = \"vertical\"\n"
    "swapped = false\n"
    "rotation = 0\n"
    "gap = 0\n"
    "\n"
    "[speed]\n"
    "fast_forward = 2.0\n"
    "slow_motion = 0.5\n"
    "fast_forward_on = false\n"
    "slow_motion_on = false\n"
    "\n"
    "[video]\n"
    "resolution_3d = \"auto\"\n"
    "picture = \"auto\"\n"
    "show_fps = false\n"
    "backdrop = \"ambient\"\n"
    "color_correction = true\n"
    "\n"
    "[game_boy]\n"
    "dmg_colors = \"game-boy-color\"\n"
    "\n"
    "[states]\n"
    "slot = 1\n"
    "\n"
    "[window]\n"
    "controls = true\n"
    "fullscreen = false\n"
    "\n"
    "[guide]\n"
    "thinking = \"low\"\n"
    "lookups = true\n";

// Parses text that is expected to succeed. On failure it records a non-fatal failure showing the
// text and the error message, then returns a default Settings so the caller's comparison can still
// run.
Settings parse_ok(const std::string& text) {
    auto r = Settings::parse(text);
    EXPECT_TRUE(r.ok()) << text << "\n-> " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Settings{};
}

// Parses text that is expected to fail and returns its message. If parsing unexpectedly succeeds,
// it records the failure and returns an empty string, which matches no expected message.
std::string parse_error(const std::string& text) {
    auto r = Settings::parse(text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string() : r.error().message();
}

}  // namespace

// The default record must serialize to exactly kDefaultText both in memory and through save, and
// parsing that text must give the default record back, so writing and reading agree.
TEST(SettingsSave, DefaultRecordIsWrittenExactly) {
    EXPECT_EQ(Settings{}.to_text(), kDefaultText);
    TempDir dir;
    auto path = dir / "settings.toml";
    ASSERT_TRUE(Settings{}.save(path).ok());
    EXPECT_EQ(read_file(path), kDefaultText);
    EXPECT_EQ(parse_ok(kDefaultText), Settings{});
}

// A file that does not exist, even inside a folder that does not exist, loads as the defaults
// rather than as an error. Text made only of comments and blank lines does the same.
TEST(SettingsLoad, MissingOrEmptyFilesGiveTheDefaults) {
    TempDir dir;
    auto missing = Settings::load(dir / "none" / "settings.toml");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, Settings{});
    EXPECT_EQ(parse_ok(""), Settings{});
    EXPECT_EQ(parse_ok("# only a comment\n\n# and another\n"), Settings{});
}

// Each key present overrides only its own field, and every other field keeps its default. The
// cases also show the string "unlimited" clearing the optional fast_forward, and an inline table
// accepted in place of a [layout] header.
TEST(SettingsLoad, PartialFilesChangeOnlyTheirKeys) {
    Settings slot3;
    slot3.slot = 3;
    EXPECT_EQ(parse_ok("[states]\nslot = 3\n"), slot3);

    Settings teal;
    teal.accent = kivrel::theme::Accent::Teal;
    EXPECT_EQ(parse_ok("[look]\naccent = \"teal\"\n"), teal);

    Settings ff3;
    ff3.fast_forward = 3.0;  // an integer is taken as a float
    EXPECT_EQ(parse_ok("[speed]\nfast_forward = 3\n"), ff3);

    Settings unlimited;
    unlimited.fast_forward.reset();
    EXPECT_EQ(parse_ok("[speed]\nfast_forward = \"unlimited\"\n"), unlimited);

    Settings inline_table;
    inline_table.layout.arrangement = Arrangement::Hybrid;
    EXPECT_EQ(parse_ok("layout = { arrangement = \"hybrid\" }\n"), inline_table);
}

// Value errors, unlike shape errors, carry a readable message naming the setting and the bad
// value, sometimes followed by the allowed choices. Names are matched exactly and
// case-sensitively, so "Smooth" and "Blue" fail. A quoted "8" is refused for resolution_3d even
// though the number 8 is allowed. The limits are slots 1 to 4, factors 1 to 8 and speeds of 0.1 or
// more, and NaN is written as NaN. In the last case the value holds a quote, a backslash and a
// newline, and the message shows them escaped again.
TEST(SettingsLoad, EachBadValueHasItsMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[layout]\narrangement = \"diagonal\"\n", "unknown screen arrangement \"diagonal\" in settings"},
        {"[layout]\nrotation = 450\n", "unsupported rotation 450° in settings"},
        {"[video]\npicture = \"Smooth\"\n", "unknown picture \"Smooth\" in settings"},
        {"[video]\nfilter = \"blur\"\n", "unknown video filter \"blur\" in settings"},
        {"[video]\nbackdrop = \"\"\n", "unknown backdrop \"\" in settings"},
        {"[game_boy]\ndmg_colors = \"sepia\"\n", "unknown Game Boy colours \"sepia\" in settings"},
        {"[look]\naccent = \"Blue\"\n", "unknown accent \"Blue\" in settings; use blue, teal, green, gold or violet"},
        {"[look]\napp_icon = \"neon\"\n",
         "unknown app icon \"neon\" in settings; use classic, night, ink, chalk, blueprint, ember or founder"},
        {"[guide]\nthinking = \"max\"\n", "unknown Guide thinking \"max\" in settings; use off, low, medium or high"},
        {"[states]\nslot = 0\n", "unknown save-state slot 0 in settings; use 1 to 4"},
        {"[states]\nslot = 5\n", "unknown save-state slot 5 in settings; use 1 to 4"},
        {"[video]\nresolution_3d = \"8\"\n", "unknown 3D resolution \"8\" in settings; use \"auto\" or 1 to 8"},
        {"[video]\nresolution_3d = 9\n", "unsupported 3D resolution 9x in settings; use 1 to 8"},
        {"[video]\nresolution_3d = 0\n", "unsupported 3D resolution 0x in settings; use 1 to 8"},
        {"[speed]\nfast_forward = \"max\"\n",
         "unknown fast-forward speed \"max\" in settings; use a number or \"unlimited\""},
        {"[speed]\nfast_forward = 0.05\n", "unsupported speed fast_forward = 0.05 in settings; use 0.1 or more"},
        {"[speed]\nfast_forward = inf\n", "unsupported speed fast_forward = inf in settings; use 0.1 or more"},
        {"[speed]\nslow_motion = nan\n", "unsupported speed slow_motion = NaN in settings; use 0.1 or more"},
        {"[speed]\nslow_motion = -1\n", "unsupported speed slow_motion = -1 in settings; use 0.1 or more"},
        {"[guide]\nthinking = \"a\\\"b\\\\c\\n\"\n",
         "unknown Guide thinking \"a\\\"b\\\\c\\n\" in settings; use off, low, medium or high"},
    };
    // Each message must match exactly; the TOML text is printed on failure to identify the case.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// Checks run in a fixed order that is not file order. The arrangement is checked before the
// rotation, and the picture before the slot, even though the bad slot comes first in the second
// text.
TEST(SettingsLoad, OnlyTheFirstFailingCheckIsReported) {
    EXPECT_EQ(parse_error("[layout]\narrangement = \"x\"\nrotation = 45\n"),
              "unknown screen arrangement \"x\" in settings");
    EXPECT_EQ(parse_error("[states]\nslot = 9\n[video]\npicture = \"blurry\"\n"),
              "unknown picture \"blurry\" in settings");
}

// Structural problems all begin with "invalid settings file: " and are checked only for the listed
// fragments, since their full wording is not pinned. These are unknown keys or sections, wrong
// TOML types, integers the field cannot hold, syntax errors and duplicate keys. The fragments show
// that the message names the offending key, often its line, and for unknown keys the accepted
// ones. Rotation 70000 and slot 256 fail here, while rotation 450 and slot 5 are value errors.
TEST(SettingsLoad, ShapeErrorsAreInvalidFiles) {
    struct Case {
        const char* text;
        std::vector<const char*> mentions;  // parts the description must hold
    };
    const Case cases[] = {
        {"[video]\ncolour = true\n", {"colour", "line 2", "resolution_3d", "color_correction"}},
        {"[sound]\nvolume = 1\n", {"sound", "layout", "look"}},
        {"theme = \"dark\"\n", {"theme", "line 1"}},
        {"[layout]\nrotation = 70000\n", {"rotation", "70000"}},
        {"[layout]\ngap = -1\n", {"gap"}},
        {"[layout]\nrotation = 90.0\n", {"rotation", "float"}},
        {"[states]\nslot = 256\n", {"slot"}},
        {"[video]\nresolution_3d = 2.5\n", {"resolution_3d", "neither"}},
        {"[video]\nresolution_3d = -1\n", {"resolution_3d", "neither"}},
        {"[speed]\nfast_forward = true\n", {"fast_forward", "neither"}},
        {"[speed]\nslow_motion = \"slow\"\n", {"slow_motion"}},
        {"[window]\nkey_guide = \"yes\"\n", {"key_guide", "boolean"}},
        {"[window]\nx = \"left\"\n", {"x"}},
        {"layout = 3\n", {"LayoutSection"}},
        {"look = [\"teal\"]\n", {"LookSection"}},
        {"[layout\n", {"line 1"}},
        {"[layout]\ngap = 1\ngap = 2\n", {"line 3"}},
    };
    for (const auto& c : cases) {
        std::string m = parse_error(c.text);
        // rfind with a start position of 0 can only match at the beginning, so this asserts a
        // prefix.
        EXPECT_EQ(m.rfind("invalid settings file: ", 0), 0u) << m;
        for (auto part : c.mentions) EXPECT_NE(m.find(part), std::string::npos) << c.text << " -> " << m;
    }
}

// Read errors have Kind::Read and a message beginning "cannot read settings: ". Three causes are
// tried: a folder standing where the file should be, a string holding bytes that are not valid
// UTF-8, and a file with no permissions.
TEST(SettingsLoad, UnreadableFilesAreReadErrors) {
    TempDir dir;
    std::filesystem::create_directories(dir / "settings.toml");
    auto folder = Settings::load(dir / "settings.toml");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind, SettingsError::Kind::Read);
    EXPECT_EQ(folder.error().message().rfind("cannot read settings: ", 0), 0u);
    // Something must follow the prefix, namely the reason the read failed.
    EXPECT_GT(folder.error().message().size(), std::string("cannot read settings: ").size());

    write_file(dir / "bad.toml", "[guide]\nthinking = \"\xff\xfe\"\n");
    auto utf8 = Settings::load(dir / "bad.toml");
    ASSERT_FALSE(utf8.ok());
    EXPECT_EQ(utf8.error().kind, SettingsError::Kind::Read);

    // The root user can read a file with mode 0, so the permission case runs only for other users.
    if (::geteuid() != 0) {
        write_file(dir / "locked.toml", "");
        ::chmod((dir / "locked.toml").c_str(), 0);
        auto locked = Settings::load(dir / "locked.toml");
        ASSERT_FALSE(locked.ok());
        EXPECT_EQ(locked.error().kind, SettingsError::Kind::Read);
    }
}

// Older keys are accepted on read and translated, but to_text never writes them. A "none" filter
// with resolution 1 becomes match-display resolution with the automatic picture. Resolution 1
// alone stays fixed at 1, and a scale2x filter leaves resolution 2 unchanged.
TEST(SettingsMigration, OldKeysAreReadAndNeverWritten) {
    Settings filtered = parse_ok("[video]\nresolution_3d = 1\nfilter = \"none\"\n");
    EXPECT_EQ(filtered.resolution_3d, Resolution3d::match_display());
    EXPECT_EQ(filtered.picture, PictureStyle::Auto);

    EXPECT_EQ(parse_ok("[video]\nresolution_3d = 1\n").resolution_3d, Resolution3d::fixed(1));
    EXPECT_EQ(parse_ok("[video]\nresolution_3d = 2\nfilter = \"scale2x\"\n").resolution_3d, Resolution3d::fixed(2));
    // A valid picture key makes the filter irrelevant, even an unknown one.
    EXPECT_EQ(parse_ok("[video]\npicture = \"smooth\"\nfilter = \"blur\"\n").picture, PictureStyle::Smooth);

    // "pixel-art" is an older picture name: it reads as RoundedPixels and is written back under
    // the name "rounded-pixels".
    Settings pixel_art = parse_ok("[video]\npicture = \"pixel-art\"\n");
    EXPECT_EQ(pixel_art.picture, PictureStyle::RoundedPixels);
    EXPECT_NE(pixel_art.to_text().find("picture = \"rounded-pixels\"\n"), std::string::npos);

    // A scanlines filter and key_guide = false both leave the record at its defaults, and the
    // saved text is the default text, with neither key in it.
    Settings old = parse_ok("[video]\nfilter = \"scanlines\"\n[window]\nkey_guide = false\n");
    EXPECT_EQ(old, Settings{});
    std::string saved = old.to_text();
    EXPECT_EQ(saved, kDefaultText);
    EXPECT_EQ(saved.find("filter"), std::string::npos);
    EXPECT_EQ(saved.find("key_guide"), std::string::npos);
}

// Window placement is optional and all or nothing. It is kept only when x, y, width and height are
// all present and valid as 32-bit floats. A missing height, a width of 0.5, a NaN or a value
// beyond float range drops the whole placement instead of failing the parse.
TEST(SettingsWindow, PlacementExistsOnlyAsAWhole) {
    const std::string base = "[window]\nx = 10\ny = 20.5\nwidth = 800\nheight = 600\nfullscreen = true\n";
    Settings placed = parse_ok(base);
    ASSERT_TRUE(placed.window.has_value());
    // The fields are display, x, y, width, height and fullscreen in that order; with no display
    // key the display is empty.
    EXPECT_EQ(*placed.window, (WindowPlace{std::nullopt, 10.0f, 20.5f, 800.0f, 600.0f, true}));

    EXPECT_FALSE(parse_ok("[window]\nx = 10\ny = 20\nwidth = 800\nfullscreen = true\n").window);
    EXPECT_FALSE(parse_ok("[window]\nx = 10\ny = 20\nwidth = 0.5\nheight = 600\n").window);
    EXPECT_FALSE(parse_ok("[window]\nx = nan\ny = 20\nwidth = 800\nheight = 600\n").window);
    EXPECT_FALSE(parse_ok("[window]\nx = 1e39\ny = 20\nwidth = 800\nheight = 600\n").window);  // beyond f32

    // The display key is a hexadecimal identifier of up to 128 bits, read into an optional
    // DisplayId. An empty string, a non-hex character, a lone or negative sign, a leading space,
    // or more than 128 bits of value each give no display. A leading plus, leading zeros and
    // either letter case are accepted.
    struct Display {
        const char* text;
        std::optional<DisplayId> id;
    };
    // Built from two 64-bit halves: the high half is shifted left by 64 and ORed with the low
    // half, matching the 32 hex digits below.
    const DisplayId big = (DisplayId{0xABCDEF0123456789ull} << 64) | 0x0011223344556677ull;
    const Display displays[] = {
        {"", std::nullopt},
        {"1", DisplayId{1}},
        {"+ff", DisplayId{255}},
        {"abcdef01234567890011223344556677", big},
        {"0ABCDEF01234567890011223344556677", big},  // 33 digits, leading zero
        {"1ABCDEF01234567890011223344556677", std::nullopt},  // does not fit 128 bits
        {"12g4", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
    };
    // Every display string, valid or not, leaves the placement itself in place; only the display
    // field varies.
    for (const auto& d : displays) {
        Settings s = parse_ok(base + "display = \"" + d.text + "\"\n");
        ASSERT_TRUE(s.window.has_value()) << d.text;
        EXPECT_EQ(s.window->display, d.id) << d.text;
    }
}

// The gap is written as a whole number clamped to 0..65535: 7.5 rounds to 8, 70000 becomes 65535,
// and both -3 and NaN become 0.
TEST(SettingsSave, WrittenFormsOfValues) {
    Settings s;
    s.layout.gap = 7.5f;
    EXPECT_NE(s.to_text().find("gap = 8\n"), std::string::npos);
    s.layout.gap = 70000.0f;
    EXPECT_NE(s.to_text().find("gap = 65535\n"), std::string::npos);
    s.layout.gap = -3.0f;
    EXPECT_NE(s.to_text().find("gap = 0\n"), std::string::npos);
    s.layout.gap = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(s.to_text().find("gap = 0\n"), std::string::npos);

    // An absent fast_forward is written as the string "unlimited" and reads back as absent.
    Settings unlimited;
    unlimited.fast_forward.reset();
    EXPECT_NE(unlimited.to_text().find("fast_forward = \"unlimited\"\n"), std::string::npos);
    EXPECT_EQ(parse_ok(unlimited.to_text()), unlimited);

    // A speed too long to write plainly still reads back.
    Settings huge;
    huge.fast_forward = 1e200;
    EXPECT_EQ(parse_ok(huge.to_text()), huge);

    // A changed accent appends [look] after [guide] with both keys, the untouched app icon written
    // as "classic".
    Settings teal;
    teal.accent = kivrel::theme::Accent::Teal;
    EXPECT_EQ(teal.to_text(), std::string(kDefaultText) + "\n[look]\naccent = \"teal\"\napp_icon = \"classic\"\n");

    // A placement adds x, y, width, height and display after the window's controls and fullscreen
    // keys. Floats take their shortest form that reads back, always with a decimal part, so 120
    // becomes 120.0 and 800.1f stays 800.1. The display is zero-padded to 32 hex digits, and the
    // key is left out entirely when there is no display.
    Settings placed;
    placed.window = WindowPlace{DisplayId{1}, 120.0f, -4.25f, 1280.0f, 800.1f, false};
    std::string text = placed.to_text();
    EXPECT_NE(text.find("[window]\ncontrols = true\nfullscreen = false\nx = 120.0\ny = -4.25\nwidth = 1280.0\n"
                        "height = 800.1\ndisplay = \"00000000000000000000000000000001\"\n\n[guide]\n"),
              std::string::npos)
        << text;
    placed.window->display.reset();
    EXPECT_EQ(placed.to_text().find("display"), std::string::npos);
}

// A record with every field off its default must survive to_text and then parse unchanged. The
// placement uses edge values: the all-ones 128-bit display, the largest finite float, and
// 16777217, which as a float literal is already 16777216, so both sides hold the same float.
TEST(SettingsSave, ValidRecordsReadBackUnchanged) {
    Settings s;
    s.layout = {48.0f, Arrangement::Horizontal, Rotation::Cw270, true};
    s.fast_forward = 3.3;
    s.slow_motion = 0.1;
    s.fast_forward_on = true;
    s.slow_motion_on = true;
    s.resolution_3d = Resolution3d::fixed(8);
    s.picture = PictureStyle::Scanlines;
    s.show_fps = true;
    s.backdrop = false;
    s.color_correction = false;
    s.dmg_colors = DmgColors::of_palette(11);
    s.slot = 4;
    s.window = WindowPlace{~DisplayId{0}, 0.1f, 3.4028235e38f, 1.0f, 16777217.0f, true};
    s.controls = false;
    s.thinking = Thinking::High;
    s.lookups = false;
    s.accent = kivrel::theme::Accent::Violet;
    s.app_icon = AppIcon::Founder;
    EXPECT_EQ(parse_ok(s.to_text()), s);

    // Every palette index below PALETTE_COUNT round-trips; grey is a separate choice written as
    // "grey".
    for (uint8_t n = 0; n < PALETTE_COUNT; ++n) {
        Settings p;
        p.dmg_colors = DmgColors::of_palette(n);
        EXPECT_EQ(parse_ok(p.to_text()).dmg_colors, p.dmg_colors);
    }
    Settings grey;
    grey.dmg_colors = DmgColors::grey();
    EXPECT_NE(grey.to_text().find("dmg_colors = \"grey\"\n"), std::string::npos);
    EXPECT_EQ(parse_ok(grey.to_text()), grey);

    // The gap is held as a float but written as an integer, so 2.25 reads back as 2.0 and the
    // record differs only there.
    Settings fractional;
    fractional.layout.gap = 2.25f;
    Settings whole = fractional;
    whole.layout.gap = 2.0f;
    EXPECT_EQ(parse_ok(fractional.to_text()), whole);
}

// save creates any missing parent folders. When a parent path is an existing file, save fails with
// a non-empty message and leaves that file untouched. The final count checks that the target
// folder holds only settings.toml, so no temporary file used while writing remains.
TEST(SettingsSave, CreatesMissingFoldersAndReportsFailures) {
    TempDir dir;
    auto path = dir / "a" / "b" / "settings.toml";
    ASSERT_TRUE(Settings{}.save(path).ok());
    EXPECT_EQ(read_file(path), kDefaultText);

    write_file(dir / "file", "x");
    auto blocked = Settings{}.save(dir / "file" / "settings.toml");
    ASSERT_FALSE(blocked.ok());
    EXPECT_FALSE(blocked.error().message().empty());
    EXPECT_EQ(read_file(dir / "file"), "x");

    // No temporary file is left beside the target.
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// With KIVREL_HOME set, default_path is that folder plus Library/Application
// Support/kivrel/settings.toml. A file with a bad value makes Stored::open return the defaults, no
// path, and the value error followed by "using default settings, not saved". With no path, save
// reports success but writes nothing, so the broken file stays byte for byte. A good file gives a
// path, and save writes there.
TEST(SettingsStored, ABrokenFileIsReportedAndNeverOverwritten) {
    TempDir home;
    kivrel_test::ScopedEnv env("KIVREL_HOME", home.path().string());
    auto expected = home / "Library/Application Support/kivrel/settings.toml";
    ASSERT_EQ(default_path(), expected);

    const std::string broken = "[layout]\narrangement = \"sideways\"\n";
    write_file(expected, broken);
    Stored stored = Stored::open();
    EXPECT_EQ(stored.settings, Settings{});
    EXPECT_FALSE(stored.path.has_value());
    EXPECT_EQ(stored.problem, "unknown screen arrangement \"sideways\" in settings; using default settings, not saved");

    stored.settings.slot = 2;
    EXPECT_TRUE(stored.save().ok());
    EXPECT_EQ(read_file(expected), broken);

    write_file(expected, "[states]\nslot = 3\n");
    Stored good = Stored::open();
    EXPECT_FALSE(good.problem.has_value());
    EXPECT_EQ(good.settings.slot, 3);
    good.settings.slot = 2;
    ASSERT_TRUE(good.save().ok());
    EXPECT_EQ(Settings::load(expected)->slot, 2);
}

// An explicitly absent path is not a problem: there is just nothing to read and nowhere to save.
TEST(SettingsStored, NoPathMeansDefaultsAndNoSaving) {
    Stored s = Stored::open(std::nullopt);
    EXPECT_EQ(s.settings, Settings{});
    EXPECT_FALSE(s.path);
    EXPECT_FALSE(s.problem);
}

// Placement equality covers every field, including the optional display and fullscreen. x is
// compared with float ==, so a NaN makes a placement unequal to itself.
TEST(SettingsWindow, PlacementEquality) {
    WindowPlace a{DisplayId{7}, 1, 2, 3, 4, false};
    WindowPlace b = a;
    EXPECT_EQ(a, b);
    b.display.reset();
    EXPECT_NE(a, b);
    b = a;
    b.fullscreen = true;
    EXPECT_NE(a, b);
    b = a;
    b.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(b, b);  // floats compare as floats
}
