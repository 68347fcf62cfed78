// Answer blocks laid out in a headless window: table widths, picture cell sizes and element ids.

#include <gtest/gtest.h>

#include <sstream>

#include "guide/answer/blocks.hpp"
#include "uifw/test.hpp"

using namespace kivrel::guide;
using namespace kivrel::guide::answer;
using emu_guide::markdown::Document;

namespace {

// Draws each parsed block with draw_block into a column 40 narrower than the host width, inside 20
// of padding, which is what the widths below are measured against.
struct Answer {
    Document doc;
    Host host;
    std::map<std::string, pictures::Shown> shown;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Answer>&) {
        // The pictures pointer is reset on every render, so it always points at this entity's own
        // map.
        host.pictures = &shown;
        DrawContext cx;
        // Message 1 is the "1" after each prefix in the ids below, and cx.block gives the number
        // after it.
        cx.message = 1;
        cx.now = Clock::now();
        cx.ink = Ink::from(palette::Palette::from_parts({0.07f, 0.07f, 0.07f}, {0.34f, 0.34f, 0.38f}));
        auto column = uifw::div().flex_col().gap(uifw::px(8)).w(uifw::px(host.width - 40));
        for (size_t i = 0; i < doc.blocks.size(); ++i) {
            cx.block = i;
            column = std::move(column).child(draw_block(host, doc.blocks[i], cx));
        }
        return uifw::div().size_full().p(uifw::px(20)).child(std::move(column));
    }
};

struct Fixture {
    uifw::test::TestApp t;
    uifw::WindowHandle<Answer> h;
    // Shared with the copy callback, so the clicks record into the vector the test reads back.
    std::shared_ptr<std::vector<std::string>> copies = std::make_shared<std::vector<std::string>>();
    explicit Fixture(std::string markdown, std::map<std::string, pictures::Shown> shown = {}) {
        h = t.open_window<Answer>({400, 1400}, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<Answer>([&](uifw::Context<Answer>&) {
                Answer a;
                a.doc.source = markdown;
                a.doc.reparse(0, false);
                a.shown = shown;
                auto copies_seen = copies;
                a.host.copy = [copies_seen](const std::string& text, uint64_t, int kind, size_t block, uifw::App&) {
                    // Each copy is recorded as text/kind/block.
                    copies_seen->push_back(text + "/" + std::to_string(kind) + "/" + std::to_string(block));
                };
                return a;
            });
        });
        // One draw lays the window out, so bounds_of can find elements by id.
        t.draw();
    }
    // The bounds of the element with this id, or nullopt if it was not drawn.
    std::optional<uifw::Bounds> at(const std::string& id) { return t.bounds_of(t.window(h.id()), id); }
};

}  // namespace

// Ids read guide-table-message-block, and each cell adds -row-column.
TEST(GuideBlocks, TableWidthsAndIds) {
    // links give the cells' texts their ids
    Fixture f("| [" + std::string(30, 'x') + "](https://a.b) | [b](https://a.b) | [abcde](https://a.b) |\n|---|---|---|\n"
              "| [y](https://a.b) |\n");
    auto table = f.at("guide-table-1-0");
    ASSERT_TRUE(table);
    // cell texts are named inside the table's id
    auto head = f.at("guide-table-1-0/guide-table-1-0-0-0");
    auto row_cell = f.at("guide-table-1-0/guide-table-1-0-1-0");
    ASSERT_TRUE(head && row_cell);
    EXPECT_FALSE(f.at("guide-table-1-0/guide-table-1-0-1-1"));  // a short row leaves its other cells empty
    // The third column's x equals the two widths before it added up, 220 + 64.
    auto c2 = f.at("guide-table-1-0/guide-table-1-0-0-2");
    ASSERT_TRUE(c2);
    // cells are 220, 64 and 66 wide with 8 of padding on each side
    EXPECT_NEAR(c2->origin.x - head->origin.x, 220 + 64, 0.5);
}

TEST(GuideBlocks, PictureCellsAndIds) {
    // A 400 × 200 image filled with grey, shown ready for the wiki:Ready picture.
    std::vector<uint8_t> bgra(400 * 200 * 4, 128);
    auto image = uifw::Image::from_bgra(400, 200, bgra);
    ASSERT_TRUE(image.ok());
    std::map<std::string, pictures::Shown> shown;
    shown["wiki:Ready"] = pictures::Ready{pictures::Decoded{"https://p", image.value(), 400, 200, false}, Clock::now()};
    // A failed picture is not drawn at all.
    shown["wiki:Gone"] = pictures::Failed{};
    Fixture f("![A](wiki:A) ![B](wiki:B)\n\n> ![C](wiki:C) ![D](wiki:D)\n\n![R](wiki:Ready)\n\n![G](wiki:Gone) ![L](wiki:L)\n",
              shown);
    auto a = f.at("guide-picture-1-0-0");
    auto b = f.at("guide-picture-1-0-1");
    ASSERT_TRUE(a && b);
    // Two pictures share the 360 budget: (360 − 8) / 2 = 176 wide, and the next one starts 176 + 8
    // = 184 further on.
    EXPECT_NEAR(a->size.width, 176, 0.5);
    EXPECT_NEAR(a->size.height, 150, 0.5);
    EXPECT_NEAR(b->origin.x - a->origin.x, 184, 0.5);
    // The picture in the quote gets path 1.0 and the smaller budget of one nesting level, 163.
    auto c = f.at("guide-picture-1-1.0-0");
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->size.width, 163, 0.5);
    auto ready = f.at("guide-picture-1-2-0");
    ASSERT_TRUE(ready);
    EXPECT_NEAR(ready->size.width, 360, 0.5);  // 400 x 200 at 0.9, frame included
    EXPECT_NEAR(ready->size.height, 180, 0.5);
    // the failed one is left out; the other is alone and a placeholder of 62 % by 140
    auto lone = f.at("guide-picture-1-3-0");
    ASSERT_TRUE(lone);
    EXPECT_NEAR(lone->size.width, 360 * 0.62, 0.5);
    EXPECT_NEAR(lone->size.height, 140, 0.5);
    EXPECT_FALSE(f.at("guide-picture-1-3-1"));
}

// List texts get nested paths (block 1, item 1, second paragraph), while code blocks get ids with
// a # number in place of a path.
TEST(GuideBlocks, TextAndCodeIds) {
    Fixture f("[Intro](https://a.b)\n\n1. one\n2. two\n\n   [more](https://a.b)\n\n```lua\nx\n\n\n```\n");
    EXPECT_TRUE(f.at("guide-text-1-0"));
    EXPECT_TRUE(f.at("guide-text-1-1.1.1"));
    // Only texts with links get an id, so the first item's plain text has none.
    EXPECT_FALSE(f.at("guide-text-1-1.0.0"));  // text without links is plain
    EXPECT_TRUE(f.at("guide-code#1002"));
    EXPECT_TRUE(f.at("guide-code-copy#1002"));
}

TEST(GuideBlocks, TwoCodeBlocksOfOneBlockBothCopy) {
    Fixture f("- one\n\n  ```\n  first\n  ```\n- two\n\n  ```\n  second\n  ```\n");
    // Both copy buttons have the same id, so their positions come from the dumped element tree
    // rather than from bounds_of.
    std::string tree = f.t.dump_tree(f.t.window(f.h.id()));
    // both buttons carry the same id; click the middle of each
    std::vector<uifw::Point> centres;
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find("#guide-code-copy#1000 ");
        if (at == std::string::npos) continue;
        // 22 is the length of "#guide-code-copy#1000 "; x, y, width and height follow it.
        std::istringstream nums(line.substr(at + 22));
        float x, y, w, h;
        nums >> x >> y >> w >> h;
        centres.push_back({x + w / 2, y + h / 2});
    }
    ASSERT_EQ(centres.size(), 2u) << tree;
    for (auto p : centres) f.t.click(f.t.window(f.h.id()), p);
    // Each click copies its own code, with kind 1 and block 0, since both sit in the first block.
    EXPECT_EQ(*f.copies, (std::vector<std::string>{"first/1/0", "second/1/0"}));
}
