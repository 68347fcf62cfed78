/*
 * Tests the install helpers: SHA-256 digests of files, Pinned checks of a download's size and
 * digest, the Install session that locks a target folder and gives out a temporary folder, and
 * place, which moves a finished file or folder into its final spot. Each test works under a folder
 * named by pid and test name, removed before and after, and left for Install::begin to create so
 * that its creating nested folders is exercised. SecondInstallWaitsForTheFirst shows that one
 * session's lock holds any other begin on the same folder until the first is destroyed.
 */
#include "emu_os/install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace emu_os::install;

namespace {
// The digest these tests expect for the three bytes "abc", in lowercase hex.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class InstallTest : public ::testing::Test {
protected:
    // The folder is only removed here, not made: tests that need it make it, and begin must make
    // it itself.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              fmt::format("emu_os_install_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST_F(InstallTest, Sha256OfFiles) {
    fs::create_directories(dir);
    put(dir / "abc", "abc");
    put(dir / "empty", "");
    EXPECT_EQ(sha256(dir / "abc").value(), kAbc);
    EXPECT_EQ(sha256(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read chunk.
    put(dir / "big", std::string(20000, 'a'));
    // Only the length is checked: 64 hex characters for 32 bytes.
    EXPECT_EQ(sha256(dir / "big").value().size(), 64u);
    EXPECT_TRUE(sha256(dir / "missing").error().not_found());
}

TEST_F(InstallTest, VerifyChecksSizeThenDigest) {
    fs::create_directories(dir);
    // kept tells whether the file must still exist after verify; each case rewrites it first.
    struct Case { std::optional<uint64_t> size; std::string digest; std::string message; bool kept; };
    std::string upper = kAbc;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    // A known size is checked before the digest, nullopt skips the size, and an uppercase digest
    // does not match the lowercase one computed.
    const Case cases[] = {
        {3, kAbc, "", true},
        {std::nullopt, kAbc, "", true},
        {10, kAbc, "it is 3 bytes, not 10", false},
        {std::nullopt, std::string(64, '0'), "its SHA-256 is " + kAbc, false},
        {3, upper, "its SHA-256 is " + kAbc, false},
    };
    for (const auto& c : cases) {
        put(dir / "f", "abc");
        auto r = Pinned{c.size, c.digest}.verify(dir / "f");
        EXPECT_EQ(r.ok(), c.message.empty());
        if (!r) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        // A file that fails either check is deleted, and one that passes stays.
        EXPECT_EQ(fs::exists(dir / "f"), c.kept);
    }
    put(dir / "twelve", "123456789012");
    // Both size and digest are wrong here, but the size is reported, which shows it is checked
    // first.
    auto r = Pinned{10, kAbc}.verify(dir / "twelve");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().mismatch);
    EXPECT_EQ(r.error().mismatch->kind, Mismatch::Kind::Size);
    EXPECT_EQ(r.error().message(), "it is 12 bytes, not 10");
    EXPECT_FALSE(fs::exists(dir / "twelve"));
    Pinned unsized{std::nullopt, kAbc};
    // An unreadable file gives an error without a mismatch, so callers can tell a bad download
    // from a failed read.
    EXPECT_FALSE(unsized.verify(dir / "missing").error().mismatch);
}

TEST_F(InstallTest, TempClearsLeftoversAndIsRemoved) {
    // begin creates the nested folder and leaves install.lock in it.
    auto inst = Install::begin(dir / "nested" / "3DS");
    ASSERT_TRUE(inst) << inst.error().message();
    fs::path folder = dir / "nested" / "3DS";
    EXPECT_TRUE(fs::exists(folder / "install.lock"));
    // Leftovers: only names starting with ".install-" are meant to be cleared, so ".install"
    // survives, like "install-keep".
    for (const char* name : {".install-", ".install-123", ".install"})
        fs::create_directories(folder / name / "sub");
    put(folder / "install-keep", "x");
    fs::path made;
    {
        auto t = inst->temp();
        ASSERT_TRUE(t) << t.error().message();
        made = t->path();
        // The temporary is named after this process's pid.
        EXPECT_EQ(made, folder / fmt::format(".install-{}", getpid()));
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_FALSE(fs::exists(folder / ".install-"));
        EXPECT_FALSE(fs::exists(folder / ".install-123"));
        EXPECT_TRUE(fs::exists(folder / ".install"));
        EXPECT_TRUE(fs::exists(folder / "install-keep"));
        put(made / "download", "data");
    }
    // Destroying the temp removes it with everything written into it.
    EXPECT_FALSE(fs::exists(made));
}

TEST_F(InstallTest, PlaceReplacesWhateverIsThere) {
    fs::create_directories(dir / "from-file");
    put(dir / "a", "new");
    // Nothing is at the destination, so this is a plain rename and the source disappears.
    ASSERT_TRUE(place(dir / "a", dir / "b"));  // nothing there: a plain rename
    EXPECT_FALSE(fs::exists(dir / "a"));
    fs::create_directories(dir / "old" / "deep");
    fs::create_directories(dir / "fresh");
    put(dir / "fresh" / "core.so", "x");
    // The existing destination folder and all it holds are replaced by the source, so "deep" is
    // gone and "core.so" is there.
    ASSERT_TRUE(place(dir / "fresh", dir / "old"));
    EXPECT_TRUE(fs::exists(dir / "old" / "core.so"));
    EXPECT_FALSE(fs::exists(dir / "old" / "deep"));
    EXPECT_FALSE(place(dir / "missing", dir / "b"));
}

TEST_F(InstallTest, SecondInstallWaitsForTheFirst) {
    auto first = Install::begin(dir);
    ASSERT_TRUE(first);
    // A second begin on the same folder must block while the first session lives.
    auto second = std::async(std::launch::async, [&] { return Install::begin(dir).ok(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto drop = std::move(first).value(); }
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(second.get());
}
