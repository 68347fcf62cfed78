#pragma once
// Test helpers: a temporary folder, the fake mkxp-z player and its fixture game, environment guards.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "kivrel_test/temp_dir.hpp"

namespace mkxp_test {

namespace fs = std::filesystem;

inline fs::path source(const std::string& rel) { return fs::path(KIVREL_SOURCE_DIR) / "crates/emu-mkxp/tests" / rel; }

class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("mkxp-" + std::to_string(::getpid()) + "-" + (info ? std::string(info->name()) : "x"));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A copy of the fixture game with the fake player app inside, at root/name.
inline fs::path fixture_game(const fs::path& root, const std::string& name = "Marker Quest") {
    fs::path game = root / name;
    fs::copy(source("fake_player/game"), game, fs::copy_options::recursive);
    fs::copy(source("fake_player/Player.app"), game / "Player.app", fs::copy_options::recursive);
    return game;
}

// Sets an environment variable for the guard's life.
class Env {
public:
    Env(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The players' link sockets lie in a private "kivrel" folder of the runtime folder, or of the
// temporary folder without one, which the runner keeps. The tests' runs give it a runtime folder
// of their own, removed when the program ends.
class RuntimeFolder : public ::testing::Environment {
public:
    void SetUp() override {
        dir_.emplace();
        env_.emplace("XDG_RUNTIME_DIR", dir_->path().string());
    }
    void TearDown() override {
        env_.reset();
        dir_.reset();
    }

private:
    std::optional<kivrel_test::TempDir> dir_;
    std::optional<Env> env_;
};
inline ::testing::Environment* const runtime_folder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits up to the limit for the condition.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Processes whose command line mentions the text.
inline int processes_with(const std::string& text) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmd = read(fs::path("/proc") / e->d_name / "cmdline");
        if (cmd.find(text) != std::string::npos) ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace mkxp_test
