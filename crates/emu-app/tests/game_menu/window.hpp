/*
 * Test fixture for the in-game menu: it opens an EmulatorView in the headless test app with
 * KIVREL_HOME pointed at a per-test folder. run can then start a session from small files written
 * there. run also installs a command tap, so every command sent after it is recorded in sent as
 * the short text that describe gives. Tests call run before checking sent, because no command is
 * recorded until the tap is installed, and the list is cleared after the first draw.
 */
#pragma once
// The main window under the headless driver with a session that records what it is sent.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "../common/temp_dir.hpp"
#include "emulator/command.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

namespace menu_test {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::view::EmulatorView;

// Input carries the button bits, Release the console, and Cheats the console and the cheat count.
// Debug requests other than Pause and Continue read "Debug", and any kind not listed reads
// "other".
inline std::string describe(const Command& c) {
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, Command::Input>) return "Input " + std::to_string(k.input.buttons.bits);
            if constexpr (std::is_same_v<T, Command::Turbo>) return "Turbo";
            if constexpr (std::is_same_v<T, Command::Release>) return "Release " + std::to_string(k.console);
            if constexpr (std::is_same_v<T, Command::Debug>) {
                if (std::holds_alternative<kivrel::debugger::Command::Pause>(k.request.kind)) return "Pause";
                if (std::holds_alternative<kivrel::debugger::Command::Continue>(k.request.kind)) return "Continue";
                return "Debug";
            }
            if constexpr (std::is_same_v<T, Command::SaveCheckpoint>) return "SaveCheckpoint " + std::to_string(k.slot);
            if constexpr (std::is_same_v<T, Command::Cheats>)
                return "Cheats " + std::to_string(k.console) + " " + std::to_string(k.cheats.size());
            if constexpr (std::is_same_v<T, Command::RunScript>) return "RunScript " + k.name;
            if constexpr (std::is_same_v<T, Command::StopScript>) return "StopScript";
            return "other";
        },
        c.kind);
}

inline void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the whole file as bytes, or an empty string if it cannot be opened.
inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("menu-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        // KIVREL_HOME is set before the view is created and is undone in TearDown.
        home_env.emplace("KIVREL_HOME", (dir / "home").string());
        h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
    }
    // The environment is restored before the folder is removed, and the error_code keeps a failed
    // removal from throwing.
    void TearDown() override {
        home_env.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    uifw::Window& window() { return *t.app().window(h.id()); }
    const EmulatorView& view() { return h.root().read(t.app()); }
    template <class F>
    void update(F f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { f(v, w, cx); });
        // Lets any work started by the update finish before the test checks its effects.
        t.run_until_parked();
    }

    // A running game of `system` from files in the test folder; one entry per console.
    void run(emu_core::System system, std::vector<std::string> games, uint32_t players = 1) {
        update([&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
            auto s = std::make_unique<kivrel::view::Session>();
            s->info.system = system;
            s->info.players = players;
            // Every session gets one 160x144 screen, whatever the system.
            s->info.screens = {{160, 144}};
            for (const auto& g : games) {
                fs::path p = dir / g;
                write(p, "game");
                s->paths.push_back(p);
                s->console_paths.push_back(p);
                // The game's files are based on its path without the extension, so dir/Quest.gba
                // gives dir/Quest.
                s->files.push_back(kivrel::persist::GameFiles{p.parent_path() / p.stem()});
            }
            s->cheats = kivrel::game::CheatFiles(system, s->files);
            // front() needs at least one entry in games.
            s->states.base = s->files.front().base;
            s->states.system = system;
            v.game.run(std::move(s));
            v.command_tap = [this](const Command& c) { sent.push_back(describe(c)); };
            w.focus(v.focus);
            cx.notify();
        });
        t.draw();
        // Commands sent while starting the session and during the first draw are dropped, so each
        // test starts from an empty list.
        sent.clear();
    }
    std::string notice() { return view().notice().value_or(""); }
    // True once any recorded call starts with prompt_for_paths.
    bool prompted() {
        for (const auto& c : t.recorded_calls())
            if (c.rfind("prompt_for_paths", 0) == 0) return true;
        return false;
    }

    fs::path dir;
    std::optional<kivrel_test::ScopedEnv> home_env;
    uifw::test::TestApp t;
    uifw::WindowHandle<EmulatorView> h;
    std::vector<std::string> sent;
};

}  // namespace menu_test
