// The library inside the main window: its add button opens the file dialog and adds what was chosen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "../common/temp_dir.hpp"
#include "boxart/boxart.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "kivrel_test/testroms.hpp"

namespace fs = std::filesystem;
namespace lv = kivrel::library_view;
using kivrel::view::EmulatorView;

namespace {

// The centre of the element whose identifier path ends in `id`, from the window's tree.
std::optional<uifw::Point> centre_of(const std::string& tree, const std::string& id) {
    std::regex line("#(?:\\S*/)?" + id + " ([-0-9.]+) ([-0-9.]+) ([-0-9.]+) ([-0-9.]+)");
    std::smatch m;
    if (!std::regex_search(tree, m, line)) return std::nullopt;
    return uifw::Point{std::stof(m[1]) + std::stof(m[3]) / 2, std::stof(m[2]) + std::stof(m[4]) / 2};
}

TEST(LibraryInMainWindow, AddButtonAddsTheChosenGames) {
    KIVREL_NEEDS_TESTROMS();
    kivrel_test::TempDir temp;
    const fs::path dir = temp.path();
    kivrel_test::ScopedEnv home("KIVREL_HOME", (dir / "home").string());
    kivrel_test::ScopedEnv tmp("TMPDIR", dir.string());
    // The look-up that follows the addition stays off the network.
    auto endpoints = kivrel::boxart::default_endpoints();
    endpoints.transport = [](const std::string&, uint32_t, uint64_t) {
        return emu_core::Result<kivrel::boxart::Bytes, kivrel::boxart::DownloadFailure>(
            emu_core::err(kivrel::boxart::DownloadFailure{kivrel::boxart::DownloadFailure::Kind::Other, "", "offline"}));
    };
    kivrel::boxart::set_endpoints(endpoints);
    fs::create_directories(dir / "in");
    fs::copy_file(fs::path(KIVREL_SHARED_DIR) / "testroms/gb/dmg-acid2/dmg-acid2.gb", dir / "in" / "dmg-acid2.gb");
    {
        uifw::test::TestApp t;
        auto h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>([&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
        auto at = centre_of(t.dump_tree(t.window(h.id())), "add");
        ASSERT_TRUE(at);
        uifw::PromptAnswer answer;
        answer.kind = uifw::PromptAnswer::Kind::Paths;
        answer.paths = {(dir / "in" / "dmg-acid2.gb").string()};
        t.queue_prompt_answer(answer);
        t.click(t.window(h.id()), *at);
        const auto& calls = t.recorded_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "prompt_for_paths directories multiple"), calls.end());
        auto screen = *h.root().read(t.app()).library_screen;
        bool added = false;
        for (int i = 0; i < 300 && !added; ++i) {
            t.run_until_parked();
            added = screen.read(t.app()).library.games.size() == 1;
            if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(added);
        EXPECT_EQ(screen.read(t.app()).library.games[0].path, dir / "in" / "dmg-acid2.gb");
        std::ifstream in(dir / "home/Library/Application Support/kivrel/library.toml");
        std::string saved((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(saved.find("dmg-acid2.gb"), std::string::npos);
    }
}

}  // namespace
