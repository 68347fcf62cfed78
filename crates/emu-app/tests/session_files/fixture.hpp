#pragma once
// Temporary game folders and a core whose battery saves and state the tests control.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "emu_core/core.hpp"

namespace session_files {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void put(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline void put(const fs::path& p, const std::string& s) { put(p, bytes(s)); }

inline std::optional<std::string> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder, sorted.
inline std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The test's folder, and a temporary folder of its own for the test's while. What the
// code under test leaves in the temporary folder goes with it, and so does the folder of a death
// test's child, which runs the test again from its start and ends without tearing it down.
class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("session-files-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // A short name, since the RPG Maker link's socket lies inside; open to all, since a death
        // test's child may run as another user.
        tmp.emplace();
        fs::permissions(tmp->path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
        tmp_env.emplace("TMPDIR", tmp->path().string());
    }
    void TearDown() override {
        tmp_env.reset();
        tmp.reset();
        std::error_code ec;
        fs::permissions(dir, fs::perms::all, ec);
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::optional<kivrel_test::TempDir> tmp;
    std::optional<kivrel_test::ScopedEnv> tmp_env;
};

// A console whose state is its RAM and battery saves, so that loading a state replaces the
// battery saves as a real core's load does. Each battery save has a change counter.
class SaveCore final : public emu_core::Core {
public:
    explicit SaveCore(size_t saves = 1, emu_core::System system = emu_core::System::Nds)
        : backups(saves), generation(saves, 0), system_(system) {}

    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.players = players;
        i.clock_hz = 60;
        i.cycles_per_frame = 1;
        i.screens = {{4, 2}};
        i.state_version = version;
        i.system = system_;
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput>, emu_core::core::Samples&) override {}
    std::vector<emu_core::video::Frame> screens() const override {
        if (!with_screen) return {};
        emu_core::video::Frame f(4 * scale, 2 * scale);
        for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 0x010203);
        return {f};
    }
    void reset() override {}
    void save_state(Bytes& out) const override {
        auto put32 = [&](uint32_t v) {
            for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
        };
        put32(static_cast<uint32_t>(ram.size()));
        out.insert(out.end(), ram.begin(), ram.end());
        for (const auto& b : backups) {
            put32(static_cast<uint32_t>(b.size()));
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> p) override {
        size_t at = 0;
        auto take = [&](Bytes& into) {
            if (p.size() - at < 4) return false;
            uint32_t n = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
            at += 4;
            if (p.size() - at < n) return false;
            into.assign(p.begin() + at, p.begin() + at + n);
            at += n;
            return true;
        };
        Bytes r;
        std::vector<Bytes> b(backups.size());
        if (!take(r)) return emu_core::err(emu_core::StateError::truncated());
        for (auto& x : b)
            if (!take(x)) return emu_core::err(emu_core::StateError::truncated());
        ram = std::move(r);
        backups = std::move(b);
        for (auto& g : generation) ++g;
        return emu_core::ok;
    }
    std::optional<uint64_t> backup_generation(uint32_t i) const override {
        if (i >= backups.size() || !has_save) return std::nullopt;
        return generation[i];
    }
    void save_backup(uint32_t i, Bytes& out) const override {
        if (i < backups.size() && has_save) out.insert(out.end(), backups[i].begin(), backups[i].end());
    }
    bool saves_every_frame() const override { return every_frame; }

    // The game writes its battery save.
    void write_save(size_t i, Bytes b) {
        backups[i] = std::move(b);
        ++generation[i];
    }

    Bytes ram = bytes("ram");
    std::vector<Bytes> backups;
    std::vector<uint64_t> generation;
    uint32_t players = 1;
    uint16_t version = 7;
    uint16_t scale = 1;
    bool with_screen = true;
    bool has_save = true;
    bool every_frame = true;

private:
    emu_core::System system_;
};

}  // namespace session_files
