// Installing the core from a local HTTPS file server: only what is missing is fetched, downloads
// that do not match their pins are deleted and never unpacked, and the patch re-seals its page.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "emu_3ds/install.hpp"
#include "emu_os/fetch.hpp"
#include "kivrel_test/file_server.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace install = emu_3ds::install;
using emu_3ds_test::read_file;
using emu_3ds_test::ScopedEnv;
using emu_3ds_test::TempDir;
using emu_3ds_test::write_file;

namespace {

// Lowercase hex SHA-256 of the bytes, computed with OpenSSL's one-shot digest. The 32 bytes become
// 64 characters.
std::string sha256(const std::string& bytes) {
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    std::string s;
    for (unsigned char c : d) s += fmt::format("{:02x}", c);
    return s;
}

// The HTTPS file server; its files live in state/files.
using Server = kivrel_test::FileServer;

// An archive of the files (name, contents) made with bsdtar: ZIP or tar by the name's extension.
std::string archive(const TempDir& work, const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    // The files are written under src-<name>. bsdtar's -a picks ZIP or tar from the extension, and
    // -C keeps member paths relative to that folder. Failure aborts, because no test can go on
    // without its archive.
    fs::path src = work / ("src-" + name);
    std::vector<std::string> args{"-a", "-cf", (work / name).string(), "-C", src.string()};
    for (const auto& [path, text] : files) {
        write_file(src / path, text);
        args.push_back(path);
    }
    auto r = install::run("bsdtar", {"/usr/bin/bsdtar", args});
    if (!r) std::abort();
    return read_file(work / name);
}

// Puts the bytes on the server and returns a pin whose digest and size match them exactly, so
// tests spoil a copy to trigger refusals. With tar set, the library is a nested member,
// lib/vk/libvk.so, and a licence member is named too.
install::Download download(const Server& s, const std::string& file, const std::string& bytes, bool tar) {
    install::Download d;
    d.name = tar ? "MoltenVK for the 3DS core" : "the 3DS core";
    d.address = s.url(file);
    d.digest = sha256(bytes);
    d.size = bytes.size();
    d.folder = tar ? "vulkan-1" : "core-1";
    d.library = tar ? "lib/vk/libvk.so" : "core_libretro.so";
    if (tar) d.licence = "lib/LICENSE";
    d.tar = tar;
    write_file(s.files() / file, bytes);
    return d;
}

// The archives are built in the member initialisers. They rely on `work` being declared, and
// therefore constructed, before `zip` and `tar`.
struct Fixture {
    Server server;
    TempDir work, data;
    std::string zip = archive(work, "core.zip", {{"core_libretro.so", "CORE"}, {"README", "x"}});
    std::string tar = archive(work, "vk.tar", {{"lib/vk/libvk.so", "VK"}, {"lib/LICENSE", "MIT"}, {"lib/other", "o"}});
    // Rewrites both files on the server and returns fresh pins. Tests call it again to undo their
    // changes.
    install::Pins pins() {
        install::Pins p;
        p.core = download(server, "core.zip", zip, false);
        p.moltenvk = download(server, "vk.tar", tar, true);
        return p;
    }
};

// Permission bits only. If stat fails, the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// Before installing, both archive sizes count as missing. The library is placed without its
// archive folders (vulkan-1/libvk.so), the licence is copied, and other members are left out. The
// library gets mode 0755 and the licence 0644. There are two requests, one per download, and
// nothing whose name starts with ".install-" is left behind.
TEST(Install, FetchesOnlyWhatIsMissingAndPlacesIt) {
    Fixture f;
    auto pins = f.pins();
    EXPECT_EQ(pins.missing_bytes(f.data.path()), f.zip.size() + f.tar.size());
    auto parts = install::ensure(f.data.path(), pins);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->core, f.data / "core-1" / "core_libretro.so");
    EXPECT_EQ(parts->moltenvk, f.data / "vulkan-1" / "libvk.so");
    EXPECT_EQ(read_file(parts->core), "CORE");
    EXPECT_EQ(read_file(f.data / "vulkan-1" / "LICENSE"), "MIT");
    EXPECT_FALSE(fs::exists(f.data / "vulkan-1" / "other"));
    EXPECT_EQ(mode_of(parts->core), 0755u);
    EXPECT_EQ(mode_of(f.data / "vulkan-1" / "LICENSE"), 0644u);
    EXPECT_EQ(f.server.requests(), 2u);
    EXPECT_EQ(pins.installed(f.data.path()), *parts);
    EXPECT_EQ(pins.missing_bytes(f.data.path()), 0u);
    for (const auto& e : fs::directory_iterator(f.data.path()))
        EXPECT_NE(e.path().filename().string().rfind(".install-", 0), 0u) << e.path();

    ASSERT_TRUE(install::ensure(f.data.path(), pins));
    EXPECT_EQ(f.server.requests(), 2u);
    fs::remove_all(f.data / "vulkan-1");
    ASSERT_TRUE(install::ensure(f.data.path(), pins));
    // Only vulkan-1 was removed, so only its archive is fetched again, bringing the count from 2
    // to 3.
    EXPECT_EQ(f.server.requests(), 3u);  // only the missing part
}

// Two installs into the same folder at once still make only two requests between them.
TEST(Install, TwoProcessesDownloadOnce) {
    Fixture f;
    auto pins = f.pins();
    auto a = std::async(std::launch::async, [&] { return install::install(f.data.path(), pins); });
    auto b = std::async(std::launch::async, [&] { return install::install(f.data.path(), pins); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(f.server.requests(), 2u);
}

// Three refusals. A wrong digest makes the error report the real SHA-256. A wrong size reports
// both sizes, and no core.zip is left anywhere. Pins marked unverified fail as Unpinned before any
// fetch. The count of 2 comes from the two earlier failed downloads.
TEST(Install, RefusedDownloadsAreDeletedAndNeverUnpacked) {
    Fixture f;
    auto pins = f.pins();
    pins.moltenvk.reset();
    pins.core.digest = sha256("something else");
    auto wrong = install::ensure(f.data.path(), pins);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "the download of the 3DS core, core.zip, is not the file expected, so it was "
                                       "deleted (its SHA-256 is " + sha256(f.zip) + ")");
    EXPECT_FALSE(fs::exists(f.data / "core-1"));

    pins = f.pins();
    pins.moltenvk.reset();
    pins.core.size += 1;  // the download is one byte short
    auto shorter = install::ensure(f.data.path(), pins);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message(), fmt::format("the download of the 3DS core, core.zip, is not the file expected, "
                                                     "so it was deleted (it is {} bytes, not {})",
                                                     f.zip.size(), f.zip.size() + 1));
    for (const auto& e : fs::recursive_directory_iterator(f.data.path()))
        EXPECT_NE(e.path().filename(), "core.zip") << e.path();

    pins = f.pins();
    pins.verified = false;
    auto unpinned = install::ensure(f.data.path(), pins);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().kind, install::InstallError::Kind::Unpinned);
    EXPECT_EQ(f.server.requests(), 2u);  // nothing fetched for pins not yet checked
}

// Three more failures. A library name missing from the archive. A tar program path that does not
// exist, which reports the system's error text after the core has already been placed. An address
// the server answers with 404.
TEST(Install, MissingMembersUnpackersAndAddresses) {
    Fixture f;
    auto pins = f.pins();
    pins.moltenvk.reset();
    pins.core.library = "azahar_libretro.so";
    auto missing = install::ensure(f.data.path(), pins);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "the download of the 3DS core has no azahar_libretro.so in it");

    pins = f.pins();
    install::Programs programs;
    programs.tar = (f.work / "no-tar").string();
    auto no_tar = install::ensure(f.data.path(), pins, programs);
    ASSERT_FALSE(no_tar);
    EXPECT_EQ(no_tar.error().message(),
              "could not unpack MoltenVK for the 3DS core: could not run tar: No such file or directory");
    EXPECT_TRUE(fs::exists(f.data / "core-1" / "core_libretro.so"));  // the core was placed before

    pins = f.pins();
    pins.core.address = f.server.url("nothing.zip");
    fs::remove_all(f.data / "core-1");
    auto absent = install::ensure(f.data.path(), pins);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "could not download the 3DS core: the server answered with HTTP status 404");
}

// A full [core] table with a patch parses and counts as verified. A table with no address, or a
// folder leading up out of the data folder, is refused. The built-in pins are not verified, and a
// pins file named by KIVREL_3DS_PINS that holds only [core] gives no pins.
TEST(Install, PinsFromAFile) {
    auto parsed = install::parse_pins(R"(
[core]
name = "the 3DS core"
address = "https://example.org/core.zip"
digest = "00"
folder = "core-1"
library = "core_libretro.so"
size = 12
[core.patch]
before = "aa"
after = "bb"
offsets = [16, 32]
table = 4096
expected = 1
replacement = 2
)");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_FALSE(parsed->moltenvk);
    EXPECT_TRUE(parsed->verified);
    ASSERT_TRUE(parsed->core.patch);
    EXPECT_EQ(parsed->core.patch->offsets, (std::vector<uint64_t>{16, 32}));
    auto bad = install::parse_pins("[core]\nname = \"x\"\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "[core] has no text address");
    auto escape = install::parse_pins(
        "[core]\nname='x'\naddress='https://a/b'\ndigest='0'\nfolder='../up'\nlibrary='l'\nsize=1\n");
    ASSERT_FALSE(escape);
    EXPECT_FALSE(install::builtin().verified);
    TempDir dir;
    ScopedEnv env("KIVREL_3DS_PINS", write_file(dir / "pins.toml", "[core]\n").string());
    EXPECT_FALSE(install::pins());
}

TEST(Install, PinNumbersOutOfRangeAreNotGiven) {
    const std::string core = "[core]\nname='x'\naddress='https://a/b'\ndigest='0'\nfolder='f'\nlibrary='l'\n";
    // Values that are not whole numbers, or that fall outside the range, all read as having no
    // size. 9.3e18 fits in uint64_t, yet it is refused: it is above the largest signed 64-bit
    // value, about 9.22e18.
    for (const char* size : {"1e300", "-1e300", "9.3e18", "nan", "12.5"}) {
        auto refused = install::parse_pins(core + "size = " + size + "\n");
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error(), "[core] has no size");
    }
    // 12.0 is accepted as 12. In the patch, an out-of-range table or expected value becomes 0, and
    // offsets that are out of range or not whole are dropped, leaving 16, 32 and 48.
    auto whole = install::parse_pins(core + "size = 12.0\n[core.patch]\ntable = 4.5e300\nexpected = -1e30\n"
                                            "offsets = [16, 2.5e300, 32.0, -inf, 48]\n");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->core.size, 12u);
    ASSERT_TRUE(whole->core.patch);
    EXPECT_EQ(whole->core.patch->table, 0u);
    EXPECT_EQ(whole->core.patch->expected, 0u);
    EXPECT_EQ(whole->core.patch->offsets, (std::vector<uint64_t>{16, 32, 48}));
}

// A library of three pages plus 64 bytes, with a table after page 2 that holds one 32-byte SHA-256
// slot per page. The two words sit in page 1, so page 1's slot is at table + 32. The expected
// result swaps both words and puts page 1's new hash in that slot.
TEST(Install, PatchReplacesTheWordsAndResealsThePage) {
    TempDir dir;
    std::string lib(3 * 4096 + 64, '\0');
    for (size_t i = 0; i < lib.size(); ++i) lib[i] = char(i * 7);
    // Writes a word little-endian at the given offset.
    auto put = [&](size_t at, uint32_t w) { for (int i = 0; i < 4; ++i) lib[at + i] = char(w >> (8 * i)); };
    const uint32_t expected = 0x72AFC428, replacement = 0x72ABC428;
    put(4096 + 0x7B0, expected);
    put(4096 + 0x880, expected);
    install::Patch patch;
    patch.offsets = {4096 + 0x7B0, 4096 + 0x880};
    patch.table = 3 * 4096;  // page p's slot at table + 32 p
    patch.expected = expected;
    patch.replacement = replacement;
    patch.before = sha256(lib);
    std::string after = lib;
    for (size_t at : patch.offsets) for (int i = 0; i < 4; ++i) after[at + i] = char(replacement >> (8 * i));
    unsigned char d[32];
    unsigned n;
    // Hashes only page 1, bytes 4096 to 8191, which contains both offsets 0x7B0 and 0x880.
    EVP_Digest(after.data() + 4096, 4096, d, &n, EVP_sha256(), nullptr);
    std::memcpy(after.data() + 3 * 4096 + 32, d, 32);
    patch.after = sha256(after);

    fs::path path = write_file(dir / "core.so", lib);
    std::string wrong_after = patch.after;
    // A target hash that no patched file can match, so the file has to stay as it was.
    patch.after = sha256("no");
    ASSERT_TRUE(install::apply_patch(path, patch, dir.path()));
    EXPECT_EQ(read_file(path), lib);  // would not match after patching: left alone
    patch.after = wrong_after;
    ASSERT_TRUE(install::apply_patch(path, patch, dir.path()));
    EXPECT_EQ(read_file(path), after);
    EXPECT_EQ(mode_of(path), 0755u);
    EXPECT_EQ(std::string(after.data() + 3 * 4096 + 32, 32), std::string(reinterpret_cast<char*>(d), 32));
    ASSERT_TRUE(install::apply_patch(path, patch, dir.path()));  // patched already: untouched
    EXPECT_EQ(read_file(path), after);

    // Changing the last 10 bytes alters the whole-file hash, so the file no longer matches
    // `before` and its words stay unchanged.
    fs::path other = write_file(dir / "other.so", std::string(lib.begin(), lib.end() - 10) + "changed..!");
    ASSERT_TRUE(install::apply_patch(other, patch, dir.path()));  // another build: left alone
    EXPECT_EQ(read_file(other).substr(4096 + 0x7B0, 4), lib.substr(4096 + 0x7B0, 4));
    // The file ends 2 bytes into the first word, and apply_patch still succeeds.
    fs::path cut = write_file(dir / "cut.so", lib.substr(0, 4096 + 0x7B2));
    ASSERT_TRUE(install::apply_patch(cut, patch, dir.path()));  // ends before the word
}
