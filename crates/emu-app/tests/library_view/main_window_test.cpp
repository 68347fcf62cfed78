// The library inside the main window: its add button opens the file dialog and adds what was chosen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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
    // Matches "#", an optional slash-ended path prefix, the id, then four numbers taken as x, y,
    // width and height; "#a/add 10 20 100 30" gives the centre (60, 35). The id goes into the
    // pattern unescaped, so it must hold no regex special characters.
    std::regex line("#(?:\\S*/)?" + id + " ([-0-9.]+) ([-0-9.]+) ([-0-9.]+) ([-0-9.]+)");
    std::smatch m;
    if (!std::regex_search(tree, m, line)) return std::nullopt;
    return uifw::Point{std::stof(m[1]) + std::stof(m[3]) / 2, std::stof(m[2]) + std::stof(m[4]) / 2};
}

// The main window in a private home, with the box-art look-up that follows an addition kept offline.
struct AddingWindow {
    kivrel_test::TempDir temp;
    // Members start in declaration order, so `temp` exists before `dir` reads its path.
    const fs::path dir = temp.path();
    kivrel_test::ScopedEnv home{"KIVREL_HOME", (dir / "home").string()};
    kivrel_test::ScopedEnv tmp{"TMPDIR", dir.string()};
    // Both are optional so the destructor can close the window before the app.
    std::optional<uifw::test::TestApp> t;
    std::optional<uifw::WindowHandle<EmulatorView>> h;

    AddingWindow() {
        auto endpoints = kivrel::boxart::default_endpoints();
        // Every download fails as offline, so the box-art look-up after an addition never reaches
        // the network.
        endpoints.transport = [](const std::string&, uint32_t, uint64_t) {
            return emu_core::Result<kivrel::boxart::Bytes, kivrel::boxart::DownloadFailure>(emu_core::err(
                kivrel::boxart::DownloadFailure{kivrel::boxart::DownloadFailure::Kind::Other, "", "offline"}));
        };
        kivrel::boxart::set_endpoints(endpoints);
        fs::create_directories(dir / "in");
        t.emplace();
        h = t->open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>([&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
    }
    ~AddingWindow() {
        h.reset();
        t.reset();
    }
    const EmulatorView& view() { return h->root().read(t->app()); }
    // Chooses the paths in Add Games' dialog, through the library's add button.
    void choose(const std::vector<fs::path>& paths) {
        auto at = centre_of(t->dump_tree(t->window(h->id())), "add");
        ASSERT_TRUE(at);
        uifw::PromptAnswer answer;
        answer.kind = uifw::PromptAnswer::Kind::Paths;
        for (const auto& p : paths) answer.paths.push_back(p.string());
        t->queue_prompt_answer(answer);
        t->click(t->window(h->id()), *at);
    }
    // Runs the app until every import has ended.
    bool imported(size_t games) {
        auto screen = *view().library_screen;
        // Up to 500 rounds of 10 ms, about five seconds, before giving up.
        for (int i = 0; i < 500; ++i) {
            t->run_until_parked();
            const auto& lib = screen.read(t->app());
            if (lib.library.size() == games && lib.adding.empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    fs::path random_file(const std::string& name) {
        // Seeding from the name's hash gives the same bytes for the same name each time the test
        // runs.
        std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(name)));
        std::string bytes(200, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        std::ofstream(dir / "in" / name, std::ios::binary) << bytes;
        return dir / "in" / name;
    }
};

TEST(LibraryInMainWindow, AddButtonAddsTheChosenGames) {
    KIVREL_NEEDS_TESTROMS();
    AddingWindow a;
    fs::copy_file(fs::path(KIVREL_SHARED_DIR) / "testroms/gb/dmg-acid2/dmg-acid2.gb", a.dir / "in" / "dmg-acid2.gb");
    a.choose({a.dir / "in" / "dmg-acid2.gb"});
    const auto& calls = a.t->recorded_calls();
    // The dialog must allow directories and several choices at once.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "prompt_for_paths directories multiple"), calls.end());
    ASSERT_TRUE(a.imported(1));
    auto screen = *a.view().library_screen;
    EXPECT_EQ(screen.read(a.t->app()).library[0].path, a.dir / "in" / "dmg-acid2.gb");
    // The library is saved under the private home set through KIVREL_HOME.
    std::ifstream in(a.dir / "home/Library/Application Support/kivrel/library.toml");
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(saved.find("dmg-acid2.gb"), std::string::npos);
}

// Several files chosen at once: one notice tells what was added and every refusal, long, for its whole
// time; beyond a few refusals it tells how many more.
TEST(LibraryInMainWindow, AddGamesTellsWhatItAddedAndEveryRefusal) {
    KIVREL_NEEDS_TESTROMS();
    struct Case {
        std::vector<std::string> refused;
        bool good;
        std::string more;
    };
    for (const Case& c : {Case{{"Alpha.zip", "Bravo.7z", "Charlie.txt"}, false, ""},
                          Case{{"Alpha.zip", "Bravo.7z"}, true, ""},
                          Case{{"A.zip", "B.zip", "C.zip", "D.7z", "E.rar", "F.zip"}, true, " · and 2 more not added"}}) {
        AddingWindow a;
        std::vector<fs::path> chosen;
        if (c.good) {
            fs::copy_file(fs::path(KIVREL_SHARED_DIR) / "testroms/gb/dmg-acid2/dmg-acid2.gb", a.dir / "in" / "Good.gb");
            chosen.push_back(a.dir / "in" / "Good.gb");
        }
        for (const auto& name : c.refused) chosen.push_back(a.random_file(name));
        a.choose(chosen);
        ASSERT_TRUE(a.imported(c.good ? 1 : 0));
        a.t->draw();
        const std::string told = a.view().notice().value_or("(none)");
        SCOPED_TRACE(told);
        EXPECT_EQ(told.starts_with("Added "), c.good);
        EXPECT_TRUE(told.ends_with(c.more));
        const size_t listed = std::min(c.refused.size(), lv::AddOutcome::MOST_LISTED);
        for (size_t i = 0; i < c.refused.size(); ++i)
            EXPECT_EQ(told.find(c.refused[i]) != std::string::npos, i < listed) << c.refused[i];
        EXPECT_TRUE(a.view().notice_long());
        // The notice is unchanged after 11.9 s and gone or replaced after 12.1 s.
        a.t->advance_clock(std::chrono::milliseconds(11900));
        EXPECT_EQ(a.view().notice(), told);
        a.t->advance_clock(std::chrono::milliseconds(200));
        EXPECT_NE(a.view().notice(), told);
    }
}

}  // namespace
