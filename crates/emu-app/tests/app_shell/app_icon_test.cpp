/*
 * Tests the app icon helpers. icon_file builds an icon path inside a bundle's Contents/Resources
 * from a name. run runs a program and gives its output or a trimmed error. save turns a bundle's
 * icon into a PNG through plutil and sips. The built-in dock pictures are also checked. The
 * SaveIcon fixture puts fake plutil and sips scripts first on PATH, so save runs them.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "app_icon/app_icon.hpp"
#include "shell_fixture.hpp"

namespace app_icon = kivrel::app_icon;

namespace {

// .icns is added only when the name has no extension, and a leading dot does not count as one.
// Names that climb out with .., are absolute, are empty, are a lone dot or hold a slash give no
// path.
TEST(AppIcon, IconFileStaysInsideTheBundleResources) {
    std::filesystem::path bundle = "/games/Player.app";
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"AppIcon", "/games/Player.app/Contents/Resources/AppIcon.icns"},
        {"AppIcon.png", "/games/Player.app/Contents/Resources/AppIcon.png"},
        {".hidden", "/games/Player.app/Contents/Resources/.hidden.icns"},
    };
    for (const auto& [name, path] : ok) {
        auto got = app_icon::icon_file(bundle, name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->string(), path);
    }
    for (const char* name : {"../../../../etc/passwd", "/etc/passwd", "..", ".", "", "a/b.icns"})
        EXPECT_FALSE(app_icon::icon_file(bundle, name)) << name;
}

// Success returns stdout untouched, spaces and newline kept. Failure returns stderr trimmed, with
// the non-UTF-8 byte \377 replaced. A program that cannot be found is reported as not installed.
TEST(AppIcon, RunGivesOutputOrTrimmedErrors) {
    auto out = app_icon::run({"sh", {"-c", "printf ' out \\n'"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, " out \n");
    auto failed = app_icon::run({"sh", {"-c", "printf '  bad \\377 thing \\n' >&2; exit 3"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "bad \xEF\xBF\xBD thing");
    auto missing = app_icon::run({"kivrel-no-such-program", {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "kivrel-no-such-program isn't installed");
}

// Fake plutil and sips on PATH.
class SaveIcon : public ::testing::Test {
protected:
    // The fake scripts' folder goes first on PATH so they are found before any other plutil or
    // sips. TearDown restores the old PATH for later tests.
    void SetUp() override {
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
    void fake(const std::string& name, const std::string& body) {
        auto p = dir.path() / name;
        shell_test::write_file(p, "#!/bin/sh\n" + body + "\n");
        // owner_all makes each script executable so the shell can run it.
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    shell_test::TempDir dir;
    std::string old_path;
};

TEST_F(SaveIcon, ConvertsTheNamedIconAndReportsFailures) {
    auto bundle = dir.path() / "Game.app";
    auto png = dir.path() / "cache" / "icons" / "game.png";
    // plutil's output is trimmed to the name Icon and gets .icns added. The fake sips writes its
    // fourth argument, the icns path, into its sixth, the PNG path, so the PNG's text shows which
    // icon was converted.
    fake("plutil", "echo ' Icon '");
    fake("sips", "echo \"$4\" > \"$6\"");
    ASSERT_TRUE(app_icon::save(bundle, png));
    EXPECT_EQ(shell_test::read_file(png), (bundle / "Contents/Resources/Icon.icns").string() + "\n");

    // A sips that succeeds without writing leaves no PNG, and save reports that as a failed
    // conversion.
    fake("sips", "exit 0");
    auto no_png = app_icon::save(bundle, png);
    ASSERT_FALSE(no_png);
    EXPECT_EQ(no_png.error().message(),
              "cannot convert " + (bundle / "Contents/Resources/Icon.icns").string() + " to a PNG");
    EXPECT_FALSE(std::filesystem::exists(png));  // the old picture went first

    // A failing plutil's trimmed stderr becomes the error message.
    fake("plutil", "echo 'Could not extract value' >&2; exit 1");
    auto no_key = app_icon::save(bundle, png);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "Could not extract value");

    // An icon name that climbs out of Resources is refused, as in icon_file.
    fake("plutil", "echo '../../../secret'");
    EXPECT_FALSE(app_icon::save(bundle, png));
}

TEST(AppIcon, DockPicturesArePngsOf1024Pixels) {
    for (auto icon : {app_icon::AppIcon::Classic, app_icon::AppIcon::Founder}) {
        const auto& png = app_icon::picture(icon);
        ASSERT_GT(png.size(), 33u);
        // Bytes 1 to 3 of a PNG signature spell PNG.
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        // Reads a big-endian 32-bit value. In a PNG header, bytes 16 and 20 hold the width and
        // height.
        auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
        EXPECT_EQ(be32(16), 1024);
        EXPECT_EQ(be32(20), 1024);
        EXPECT_EQ(png[25], 6);  // RGBA
    }
    // Night gives a different picture from Classic.
    EXPECT_NE(app_icon::picture(app_icon::AppIcon::Classic), app_icon::picture(app_icon::AppIcon::Night));
}

}  // namespace
