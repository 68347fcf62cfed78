// The shared UI blocks: grid steps, web addresses, the icon set, tints and the pills.

#include <gtest/gtest.h>

#include "icons/icons.hpp"
#include "links/links.hpp"
#include "theme/theme.hpp"
#include "ui/ui.hpp"
#include "uifw/test.hpp"

using namespace kivrel;

namespace {

// moved clamps instead of wrapping. An empty grid stays at 0, and an index past the end is pulled
// back to the last item: 5 of 3 goes to 2. Down from 3 in a 7-item, 4-column grid stays at 3
// because 3 + 4 = 7 is past the end. Keys other than the four lower-case arrows leave the index
// alone.
TEST(Blocks, GridCursorNeverWraps) {
    struct Case {
        size_t index, count, columns;
        const char* key;
        size_t result;
    };
    const std::vector<Case> cases = {
        {0, 0, 4, "up", 0},   {0, 0, 4, "down", 0}, {0, 0, 4, "left", 0}, {0, 0, 4, "right", 0},
        {5, 3, 4, "right", 2}, {2, 7, 4, "down", 6}, {3, 7, 4, "down", 3}, {1, 7, 4, "up", 1},
        {5, 7, 4, "up", 1},   {0, 7, 4, "left", 0}, {4, 7, 4, "left", 3}, {6, 7, 4, "right", 6},
        {2, 7, 4, "Down", 2}, {2, 7, 4, "enter", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::moved(c.index, c.count, c.columns, c.key), c.result)
            << c.index << " " << c.count << " " << c.columns << " " << c.key;
}

// Only http and https pass, in any letter case and with something after the scheme. Tab, newline,
// DEL, \xc2\x85 and a leading space fail, while non-ASCII letters pass. Each case is also opened,
// and only the five accepted ones record an open_url call.
TEST(Blocks, OnlyPlainWebAddressesOpen) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.org", true}, {"HTTPS://EXAMPLE.ORG/x", true}, {"http://a", true}, {"HtTp://a", true},
        {"https://", false},            {"http://", false},              {"ftp://example.org", false},
        {"mailto:a@b.c", false},        {"file:///etc/passwd", false},   {"https://a\tb", false},
        {"https://a\nb", false},        {"https://a\x7f", false},        {"https://a\xc2\x85", false},
        {"https://caf\xc3\xa9.fr", true}, {"", false},                   {" https://a", false},
    };
    uifw::test::TestApp t;
    for (const auto& [url, ok] : cases) {
        EXPECT_EQ(links::acceptable_web_url(url), ok) << url;
        links::open_web_url(t.app(), url);
    }
    size_t opened = 0;
    for (const auto& c : t.recorded_calls()) opened += c.rfind("open_url ", 0) == 0;
    EXPECT_EQ(opened, 5u);
}

// load matches the full path case-sensitively and returns a view into the entry's own bytes. list
// matches by prefix in entry order, and an empty prefix lists all 32. Every svg must have a
// 24-unit viewBox, a currentColor stroke and a 1.5 stroke width.
TEST(Blocks, IconSetServesItsEntriesExactly) {
    auto entries = icons::Icons::entries();
    ASSERT_EQ(entries.size(), 32u);
    EXPECT_EQ(entries[0].path, "icons/add.svg");
    EXPECT_EQ(entries[31].path, "icons/window/close.svg");
    auto add = icons::Icons::load("icons/add.svg");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->data(), entries[0].svg.data());  // served in place
    EXPECT_FALSE(icons::Icons::load("icons/Add.svg"));
    EXPECT_FALSE(icons::Icons::load("icons"));
    EXPECT_EQ(icons::Icons::list("icons/window/"),
              (std::vector<std::string>{"icons/window/minimize.svg", "icons/window/maximize.svg",
                                        "icons/window/restore.svg", "icons/window/close.svg"}));
    EXPECT_TRUE(icons::Icons::list("nothing/").empty());
    EXPECT_EQ(icons::Icons::list("").size(), 32u);
    for (const auto& e : entries) {
        EXPECT_NE(e.svg.find("viewBox=\"0 0 24 24\""), std::string_view::npos) << e.path;
        EXPECT_NE(e.svg.find("stroke=\"currentColor\""), std::string_view::npos) << e.path;
        EXPECT_NE(e.svg.find("stroke-width=\"1.5\""), std::string_view::npos) << e.path;
    }
}

TEST(Blocks, AccentsAndTints) {
    const std::vector<std::pair<theme::Accent, uint32_t>> accents = {
        {theme::Accent::Blue, 0x0070B5}, {theme::Accent::Teal, 0x00796B}, {theme::Accent::Green, 0x1E7B34},
        {theme::Accent::Gold, 0x8A6A00}, {theme::Accent::Violet, 0x6D4AD6}};
    for (const auto& [a, c] : accents) EXPECT_EQ(theme::accent_color(a), c);
    // accent_from_name rejects the capitalised "Blue"; tint gives each platform a pair of colours.
    EXPECT_FALSE(theme::accent_from_name("Blue"));
    using P = rom_info::Platform;
    EXPECT_EQ(theme::tint(P::Gb), std::make_pair(0x4FAE4Cu, 0x2A6B24u));
    EXPECT_EQ(theme::tint(P::Nds), std::make_pair(0xEC4A2Eu, 0xA8290Fu));
    EXPECT_EQ(theme::tint(P::N3ds), std::make_pair(0xC83314u, 0x7A1D09u));
}

// Draws one tab at a given width.
struct TabView {
    float width = 320;
    // Draws an unselected and a selected tab, both given the same width.
    uifw::AnyElement render(uifw::Window&, uifw::Context<TabView>&) {
        return uifw::div().size_full().child(ui::tabs(ui::tab(false, false, width), ui::tab(true, false, width)));
    }
};

// At 319 pixels the tabs show icons instead of the Library and Store labels, and at 320 they show
// labels. The library tab is 22 pixels tall either way.
TEST(Blocks, TabsShowLabelsFrom320PixelsOnly) {
    for (float width : {319.0f, 320.0f}) {
        // A fresh TestApp for each width keeps the two windows' trees and calls apart.
        uifw::test::TestApp t;
        auto h = t.open_window<TabView>({600, 100}, 1, [width](uifw::Window&, uifw::App& app) {
            return app.new_entity<TabView>([width](uifw::Context<TabView>&) { return TabView{width}; });
        });
        std::string tree = t.dump_tree(t.window(h.id()));
        bool labels = tree.find("Library") != std::string::npos && tree.find("Store") != std::string::npos;
        bool icons = tree.find("icons/shop.svg") != std::string::npos;
        EXPECT_EQ(labels, width >= 320) << tree;
        EXPECT_EQ(icons, width < 320) << tree;
        auto lib = t.bounds_of(t.window(h.id()), "tab-library");
        ASSERT_TRUE(lib);
        EXPECT_EQ(lib->size.height, 22);
    }
}

TEST(Blocks, FitCutsWithAnEllipsisAndNoSpaceBeforeIt) {
    uifw::test::TestApp t;
    auto h = t.open_window<TabView>({100, 100}, 1, [](uifw::Window&, uifw::App& app) {
        return app.new_entity<TabView>([](uifw::Context<TabView>&) { return TabView{}; });
    });
    auto& w = t.window(h.id());
    EXPECT_EQ(ui::fit("Short", w, t.app(), 500, 13, 500), "Short");
    // fit drops the space that would come before the ellipsis even when nothing is cut.
    EXPECT_EQ(ui::fit("Ends with a cut …", w, t.app(), 500, 13, 500), "Ends with a cut…");
    std::string cut = ui::fit("Pokemon Mystery Dungeon Explorers of Sky", w, t.app(), 90, 13, 500);
    ASSERT_GE(cut.size(), 3u);
    // The ellipsis is three bytes in UTF-8, so the cut string's last three bytes must be it.
    EXPECT_EQ(cut.substr(cut.size() - 3), "…");
    EXPECT_EQ(cut.find(" …"), std::string::npos);
    EXPECT_LT(cut.size(), std::string("Pokemon Mystery Dungeon Explorers of Sky").size());
}

}  // namespace
