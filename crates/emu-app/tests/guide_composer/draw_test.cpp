// The field drawn on a real window under Xvfb: caret, selection and marked text sampled from the pixels.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "guide/composer/actions.hpp"
#include "guide/composer/composer.hpp"
#include "uifw/app.hpp"
#include "uifw/text_input.hpp"
#include "uifw/window.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using kivrel::guide::composer::Composer;
using kivrel::guide::composer::Range;

// Top-left corner of the field's box in the window; the pixel samples below are taken relative to
// it.
constexpr float kLeft = 20, kTop = 20;
// Window background; its channels 0x17, 0x17 and 0x1c sum to 74, under the 120 used below as the
// limit for "dark".
constexpr uint32_t kGround = 0x17171c;

// Root view: fills the window with the ground colour and places the field in a 260 px wide box at
// (kLeft, kTop).
struct Ground {
    uifw::Entity<Composer> composer;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Ground>&) {
        using namespace uifw;
        return div().size_full().bg(rgb(kGround)).child(
            div().absolute().left(px(kLeft)).top(px(kTop)).w(px(260)).child(view(composer)));
    }
};

struct Picture {
    uifw::Image im;
    // Row-major RGBA: pixel (x, y) starts at byte (y * width + x) * 4; callers must keep samples
    // inside the image.
    const uint8_t* at(int x, int y) const { return im.rgba() + (static_cast<size_t>(y) * im.width() + x) * 4; }
    // Sum of red, green and blue, 0 to 765; alpha is ignored.
    int brightness(int x, int y) const { return at(x, y)[0] + at(x, y)[1] + at(x, y)[2]; }
};

// Writes the window to a PNG in the build directory, reads the file back and decodes it; a failed
// capture is reported but still yields a Picture, whose image ok() then tells.
Picture capture(uifw::Window& w, const std::string& name) {
    std::string path = std::string(KIVREL_BINARY_DIR) + "/" + name;
    auto r = w.capture_png(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return {uifw::Image::from_encoded(bytes)};
}

TEST(ComposerDraw, CaretSelectionAndMarkedText) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto app = uifw::App::create(uifw::Backend::Sdl);
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({300, 80});
    auto h = app->open_window<Ground>(o, [](uifw::Window& w, uifw::App& a) {
        return a.new_entity<Ground>([&](uifw::Context<Ground>&) {
            auto c = a.new_entity<Composer>([](uifw::Context<Composer>& cx) { return Composer(cx); });
            c.update(a, [&](Composer& c, uifw::Context<Composer>& cx) {
                // set_text leaves the caret at the end, offset 9, which the caret check below
                // relies on.
                c.set_text("hello wor", cx);
                c.focus_handle.focus(w);
            });
            return Ground{c};
        });
    });
    ASSERT_TRUE(h.ok()) << h.error().message();
    uifw::Window& w = *app->window(h->id());
    auto composer = h->root().read(*app).composer;
    // Maps a byte offset in the first row to a window x, using the field's last layout.
    auto x_of = [&](size_t offset) { return kLeft + composer.read(*app).drawn->x_in_row(0, offset); };

    // Plain text with the caret after it.
    Picture plain = capture(w, "composer_plain.png");
    ASSERT_TRUE(plain.im.ok());
    int caret_x = static_cast<int>(x_of(9));
    int brightest = 0;
    // Rows are 22 px high, so kTop + 11 is the middle of the first row; the caret may fall on any
    // of four columns around its x, so the brightest one is taken.
    for (int x = caret_x - 1; x <= caret_x + 2; ++x) brightest = std::max(brightest, plain.brightness(x, kTop + 11));
    EXPECT_GE(brightest, 3 * 200) << "the caret";
    EXPECT_LE(plain.brightness(caret_x + 6, kTop + 11), 3 * 40) << "nothing right of the caret";

    // The same text with "wor" provisional: only an underline under it is new.
    composer.update(*app, [](Composer& c, uifw::Context<Composer>& cx) {
        // Bytes 6..9 are "wor".
        c.buffer.marked = Range{6, 9};
        c.buffer.selection = {9, 9};
        cx.notify();
    });
    Picture marked = capture(w, "composer_marked.png");
    int underline_rows = 0;
    for (int y = static_cast<int>(kTop); y < static_cast<int>(kTop + 22); ++y) {
        int lit = 0, span = 0;
        // The span is inset one pixel at each end, and a row counts only if every pixel in it is
        // bright now but was dark in the plain picture.
        for (int x = static_cast<int>(x_of(6)) + 1; x < static_cast<int>(x_of(9)) - 1; ++x, ++span)
            lit += marked.brightness(x, y) >= 3 * 150 && plain.brightness(x, y) < 3 * 60;
        underline_rows += lit == span;
    }
    EXPECT_GE(underline_rows, 1) << "a row lit across the marked text that was dark before";
    // "hello" must match pixel for pixel, since marking changes only the marked range.
    for (int x = static_cast<int>(x_of(0)); x < static_cast<int>(x_of(5)); ++x)
        for (int y = static_cast<int>(kTop); y < static_cast<int>(kTop + 22); ++y)
            ASSERT_EQ(marked.brightness(x, y), plain.brightness(x, y)) << "unmarked text is unchanged";

    // A selection over the space: the highlight at 0.4 alpha over the ground, and no caret.
    composer.update(*app, [](Composer& c, uifw::Context<Composer>& cx) {
        c.buffer.marked.reset();
        // {0,9} covers the whole text, the space at 5 included.
        c.buffer.selection = {0, 9};
        cx.notify();
    });
    Picture selected = capture(w, "composer_selected.png");
    // Samples the middle of the space at 5..6, where no glyph ink covers the highlight.
    const uint8_t* p = selected.at(static_cast<int>((x_of(5) + x_of(6)) / 2), static_cast<int>(kTop + 11));
    // Blends at 0.4 alpha and rounds: red 0.6·23 + 0.4·61 = 38.2, so 38; green gives 63; blue
    // 0.6·28 + 0.4·240 = 112.8, so 113.
    auto mix = [](int ground, int sel) { return static_cast<int>(0.6 * ground + 0.4 * sel + 0.5); };
    EXPECT_NEAR(p[0], mix(0x17, 61), 6);
    EXPECT_NEAR(p[1], mix(0x17, 124), 6);
    EXPECT_NEAR(p[2], mix(0x1c, 240), 6);
    // With a selection no caret is drawn, so the spot right of the old caret stays dark.
    EXPECT_LE(selected.brightness(caret_x + 6, kTop + 11), 3 * 40);
}

}  // namespace
