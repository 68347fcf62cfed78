// Installing FVX from a pinned download served by a loopback HTTPS fake.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "emu_os/fetch.hpp"
#include "emu_os/install.hpp"
#include "kivrel_test/file_server.hpp"
#include "randomizer/randomizer.hpp"
#include "support.hpp"

namespace rnd = kivrel::randomizer;
using namespace randomizer_test;
using kivrel_test::TempDir;

namespace {

using Server = kivrel_test::FileServer;

// A zip of the folder's contents at its top level.
void zip(const fs::path& folder, const fs::path& archive) {
    // bsdtar runs inside the folder and archives ".", so entries carry no leading folder name. A
    // failing command fails the test.
    std::string cmd = fmt::format("cd '{}' && /usr/bin/bsdtar --format zip -cf '{}' .", folder.string(), archive.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The digest is taken from the served file itself, so the pin matches the download unless its URL
// is changed afterwards.
rnd::Pin pin_of(const Server& s, const std::string& name) {
    rnd::Pin p;
    p.url = s.url(name);
    p.pinned.sha256 = *emu_os::install::sha256(s.files() / name);
    return p;
}

}  // namespace

TEST(RandomizerInstall, DownloadsChecksUnpacksAndPlaces) {
    TempDir t;
    Server server;
    // The archive's java is stored without its execute bit; the install sets it.
    fs::path content = t / "content";
    // Moving the contents of upr-fvx-1.6.2 to "top" puts the jar and java at the archive's root,
    // yet the install still places them under upr-fvx-1.6.2.
    fake_fvx(content);
    fs::rename(content / "upr-fvx-1.6.2", t / "top");
    ::chmod((t / "top/java/bin/java").c_str(), 0644);
    zip(t / "top", server.files() / "fvx.zip");
    fs::create_directories(t / "nojar");
    write_file(t / "nojar/java/bin/java", "#!/bin/sh\n");
    zip(t / "nojar", server.files() / "nojar.zip");
    write_file(server.files() / "other.zip", "not the pinned file");

    fs::path dir = t / "Randomizer";
    // A download whose digest differs is refused and deleted; nothing is unpacked.
    rnd::Pin wrong = pin_of(server, "fvx.zip");
    // Pointing the URL at other.zip while keeping fvx.zip's digest makes the check fail.
    wrong.url = server.url("other.zip");
    auto refused = rnd::install_with(dir, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("The randomizer's download is not the file expected (its SHA-256 is ", 0), 0u)
        << refused.error();
    EXPECT_FALSE(fs::exists(dir / "upr-fvx-1.6.2"));
    EXPECT_FALSE(rnd::installed(dir));

    // This digest matches, so the archive passes the check, but it has no jar.
    auto no_jar = rnd::install_with(dir, pin_of(server, "nojar.zip"));
    ASSERT_FALSE(no_jar);
    EXPECT_EQ(no_jar.error(), "The randomizer's download has no UPR-FVX.jar in it");

    // The server answers 404 for a file it does not hold.
    auto missing = rnd::install_with(dir, rnd::Pin{server.url("gone.zip"), {std::nullopt, std::string(64, 'a')}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot download the randomizer: the server answered with HTTP status 404");

    // A failed pin lookup is reported after the same download prefix.
    auto none = rnd::install_with(dir, emu_core::Result<rnd::Pin, std::string>(emu_core::err(std::string("no pin"))));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Cannot download the randomizer: no pin");

    auto done = rnd::install_with(dir, pin_of(server, "fvx.zip"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->folder, dir / "upr-fvx-1.6.2");
    // The owner execute bit on java, cleared before zipping, is set again by the install.
    EXPECT_EQ(fs::status(dir / "upr-fvx-1.6.2/java/bin/java").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Nothing of the install's temporary folders stays.
    for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string().rfind(".install-", 0), 0u);
    // Installed: no second download.
    EXPECT_TRUE(rnd::install_with(dir, rnd::Pin{server.url("gone.zip"), {}}));
}

// read_pin takes url and sha256 from a TOML file. Sixty-four hex characters are accepted, while
// the digest "ABC" and a missing sha256 are refused.
TEST(RandomizerInstall, PinFiles) {
    TempDir t;
    write_file(t / "pin.toml", fmt::format("url = \"https://127.0.0.1:1/fvx.zip\"\nsha256 = \"{}\"\n", std::string(64, 'b')));
    auto pin = rnd::read_pin(t / "pin.toml");
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_EQ(pin->url, "https://127.0.0.1:1/fvx.zip");
    EXPECT_EQ(pin->pinned.sha256, std::string(64, 'b'));
    write_file(t / "bad.toml", "url = \"https://x\"\nsha256 = \"ABC\"\n");
    EXPECT_FALSE(rnd::read_pin(t / "bad.toml"));
    write_file(t / "half.toml", "url = \"https://x\"\n");
    EXPECT_FALSE(rnd::read_pin(t / "half.toml"));
    // With KIVREL_RANDOMIZER_PIN given as empty, pin() fails with a message that points to the
    // README.
    kivrel_test::ScopedEnv unset("KIVREL_RANDOMIZER_PIN", "");
    ASSERT_FALSE(rnd::pin());
    EXPECT_NE(rnd::pin().error().find("README"), std::string::npos);
}
