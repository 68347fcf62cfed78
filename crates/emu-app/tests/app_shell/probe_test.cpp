/*
 * Tests the layout probe: how it prints numbers and part lists, and how a window that holds probe
 * elements writes its parts' bounds to a file named after the window. The folder is global state
 * set through probe::detail::set_folder, so each test sets it, and the writing test turns it off
 * at its end. With no folder the probe gives no elements at all.
 */
#include <gtest/gtest.h>

#include "probe/probe.hpp"
#include "shell_fixture.hpp"
#include "uifw/test.hpp"

namespace probe = kivrel::probe;

namespace {

TEST(Probe, NumbersAreShortestAndWithoutExponent) {
    const std::vector<std::pair<float, std::string>> cases = {
        {12.0f, "12"}, {12.5f, "12.5"}, {-1.0f, "-1"}, {0.1f, "0.1"}, {0.0f, "0"},
        {21.656113f, "21.656113"}, {1e20f, "100000000000000000000"}, {1.5e-7f, "0.00000015"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(probe::format_number(v), text);
        // The text must also parse back to exactly the same float, so shortest means the fewest
        // digits that still round-trip.
        EXPECT_EQ(std::strtof(probe::format_number(v).c_str(), nullptr), v);
    }
    probe::Parts parts{{"tabs", {1, 2, 3.5f, 4}}, {"Zed", {0, 0, 1, 1}}, {"a", {-1, 0, 10, 10}}};
    // Parts come out sorted by name in byte order, so "Zed" comes before "a", with one
    // tab-separated, newline-ended line each.
    EXPECT_EQ(probe::format_parts(parts), "Zed\t0\t0\t1\t1\na\t-1\t0\t10\t10\ntabs\t1\t2\t3.5\t4\n");
}

// A probed window with a named box whose width and visibility the test changes.
struct Probed {
    float width = 100;
    bool second = true;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Probed>&) {
        using namespace uifw;
        Div root = div().size_full().flex_col();
        if (auto b = probe::begin()) root = std::move(root).child(std::move(*b));
        // The part reports the whole border box: x 10 and y 5 from the margins, the full width,
        // and 20 high.
        Div boxed = div().ml(px(10)).mt(px(5)).w(px(width)).h(px(20)).border(px(2));
        if (auto p = probe::bordered_part("box", 2)) boxed = std::move(boxed).child(std::move(*p));
        root = std::move(root).child(std::move(boxed));
        // The duplicate boxes stack below the first box, which ends at 5 + 20 = 25; the second
        // duplicate starts at 25 + 30 = 55.
        Div dup1 = div().w(px(30)).h(px(30));
        if (auto p = probe::bordered_part("dup", 0)) dup1 = std::move(dup1).child(std::move(*p));
        root = std::move(root).child(std::move(dup1));
        if (second) {
            Div dup2 = div().w(px(40)).h(px(40));
            if (auto p = probe::bordered_part("dup", 0)) dup2 = std::move(dup2).child(std::move(*p));
            root = std::move(root).child(std::move(dup2));
        }
        if (auto e = probe::end("main")) root = std::move(root).child(std::move(*e));
        return root;
    }
};

TEST(Probe, WritesSortedPartsOnlyWhenTheyChange) {
    shell_test::TempDir dir;
    probe::detail::set_folder(dir.path().string());
    uifw::test::TestApp t;
    auto h = t.open_window<Probed>({300, 200}, 1, [](uifw::Window&, uifw::App& app) {
        return app.new_entity<Probed>([](uifw::Context<Probed>&) { return Probed{}; });
    });
    t.draw();
    auto file = dir.path() / "main.tsv";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The part covers the whole border box; the later "dup" wins.
    EXPECT_EQ(shell_test::read_file(file), "box\t10\t5\t100\t20\ndup\t0\t55\t40\t40\n");

    std::filesystem::remove(file);
    // A redraw with unchanged parts must not write the file again, so its removal stays visible.
    t.window(h.id()).refresh();
    t.draw();
    EXPECT_FALSE(std::filesystem::exists(file));

    (void)h.update(t.app(), [](Probed& p, uifw::Window&, uifw::Context<Probed>& cx) {
        p.width = 50;
        p.second = false;
        cx.notify();
    });
    t.draw();
    EXPECT_EQ(shell_test::read_file(file), "box\t10\t5\t50\t20\ndup\t0\t25\t30\t30\n");

    // A folder that does not exist is neither created nor treated as an error.
    probe::detail::set_folder((dir.path() / "missing").string());
    (void)h.update(t.app(), [](Probed& p, uifw::Window&, uifw::Context<Probed>& cx) {
        p.width = 70;
        cx.notify();
    });
    t.draw();  // nothing written, nothing fails
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    // Turning the probe off keeps later tests from writing files.
    probe::detail::set_folder(std::nullopt);
}

TEST(Probe, OffMeansNoElements) {
    probe::detail::set_folder(std::nullopt);
    EXPECT_FALSE(probe::begin());
    EXPECT_FALSE(probe::bordered_part("x", 1));
    EXPECT_FALSE(probe::end("main"));
}

}  // namespace
