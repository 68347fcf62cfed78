// Real windows under Xvfb (llvmpipe): a composite picture against a golden one, sampled pixels, idle CPU.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "../src/internal.hpp"
#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/jpeg_writer.hpp"
#include "kivrel_test/tools.hpp"

using namespace uifw;

namespace {

// Pairs KIVREL_NEEDS_TOOL with the Xvfb probe and the tool's name, so each real-window test states
// that need in one line.
#define NEED_XVFB() KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb")

// The path's fill is currentColor, so the svg element's text_color decides what colour the
// triangle is drawn in.
const char* kIcon = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<path fill="currentColor" d="M4 2 L14 8 L4 14 Z"/></svg>)";

// Only "icons/play.svg" loads; it yields kIcon's bytes without a trailing NUL, because strlen
// stops before it. Any other path gives nullopt, and list reports that one path whatever directory
// is asked.
AssetSource test_assets() {
    AssetSource a;
    a.load = [](const std::string& path) -> std::optional<std::vector<uint8_t>> {
        if (path == "icons/play.svg") return std::vector<uint8_t>(kIcon, kIcon + strlen(kIcon));
        return std::nullopt;
    };
    a.list = [](const std::string&) { return std::vector<std::string>{"icons/play.svg"}; };
    return a;
}

// A 32x16 RGBA checkerboard of 4x4 squares. For example, x=5, y=2 gives (1+0)%2 = 1, the
// 230,120,30 colour; x=5, y=5 gives (1+1)%2 = 0, the 20,40,200 colour.
Image checker() {
    std::vector<uint8_t> px(32 * 16 * 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &px[(y * 32 + x) * 4];
            bool on = ((x / 4) + (y / 4)) % 2;
            p[0] = on ? 230 : 20;
            p[1] = on ? 120 : 40;
            p[2] = on ? 30 : 200;
            p[3] = 255;
        }
    // The buffer holds exactly 32*16*4 bytes, matching the dimensions passed to from_rgba.
    return *Image::from_rgba(32, 16, px);
}

// Root view shared by three tests. The "card" and "grad" ids let SampledPixels read their laid-out
// bounds back through bounds_of instead of hard-coding coordinates. Each Demo{} builds its own
// checker image.
struct Demo {
    Image image = checker();
    AnyElement render(Window&, Context<Demo>&) {
        // 16 px padding and a 12 px gap between rows. The last row puts a 300 px black child
        // inside a 100 px box that hides overflow, so only 100x30 of it shows, at half opacity
        // over the light backdrop.
        return div().size_full().bg(rgb(0xf4f4f5)).flex_col().gap(px(12)).p(px(16)).child(
            div().flex().gap(px(16)).items_center()
                .child(div().id("card").w(px(120)).h(px(60)).rounded(px(10)).bg(rgb(0xffffff)).border(px(2))
                           .border_color(rgb(0x2563eb)).shadow({BoxShadow{rgba(0x00000060), {0, 4}, 8, 0}}))
                .child(div().id("grad").w(px(60)).h(px(60)).rounded_full()
                           .bg(linear_gradient(180, {rgb(0xef4444), 0}, {rgb(0x22c55e), 1})))
                .child(svg().path("icons/play.svg").size(px(24)).text_color(rgb(0x9333ea)))
                .child(img(image).w(px(64)).h(px(32)).rounded(px(4)).sampling(Sampling::Nearest)))
            .child(div().text_size(px(18)).font_weight(600).text_color(rgb(0x18181b)).child("Corvane 0123"))
            .child(div().w(px(160)).text_size(px(13)).text_color(rgb(0x52525b)).whitespace_nowrap().text_ellipsis()
                       .child("A line too long to fit the box it sits in"))
            .child(div().w(px(100)).h(px(30)).overflow_hidden().opacity(0.5f).child(div().w(px(300)).h(px(30)).bg(rgb(0x000000))));
    }
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which the
// callers catch through the decoded image's ok().
std::vector<uint8_t> read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// at() indexes row-major RGBA by the image's own width. For example, (2,1) in a 360-wide image is
// byte (360+2)*4 = 1448.
struct Pixels {
    Image im;
    const uint8_t* at(int x, int y) const { return im.rgba() + ((size_t)y * im.width() + x) * 4; }
};

// A failed capture is recorded without stopping the test, and the file is still read back. Callers
// therefore check im.ok() or the size before sampling.
Pixels capture(Window& w, const std::string& name) {
    std::string path = std::string(KIVREL_BINARY_DIR) + "/" + name;
    auto r = w.capture_png(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return {Image::from_encoded(read_file(path))};
}

TEST(Draw, DemoMatchesGoldenPicture) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    app->with_assets(test_assets());
    WindowOptions o;
    o.bounds = WindowBounds::centered({360, 200});
    o.title = "demo";
    auto h = app->open_window<Demo>(o, [](Window&, App& a) { return a.new_entity<Demo>([](Context<Demo>&) { return Demo{}; }); });
    ASSERT_TRUE(h.ok()) << h.error().message();
    Window& w = *app->window(h->id());
    Pixels got = capture(w, "uifw_demo.png");
    ASSERT_TRUE(got.im.ok());
    ASSERT_EQ(got.im.width(), 360u);
    ASSERT_EQ(got.im.height(), 200u);

    std::string golden = std::string(UIFW_GOLDEN_DIR) + "/demo.png";
    // When UIFW_REWRITE_GOLDEN is set, the fresh capture first replaces the golden picture, so the
    // comparison that follows runs against the capture itself.
    if (UIFW_REWRITE_GOLDEN) {
        std::filesystem::copy_file(std::string(KIVREL_BINARY_DIR) + "/uifw_demo.png", golden,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    Pixels want{Image::from_encoded(read_file(golden))};
    ASSERT_TRUE(want.im.ok()) << "missing golden picture " << golden;
    // The widths must match because at() offsets rows by each image's own width.
    ASSERT_EQ(want.im.width(), got.im.width());
    // Only RGB is compared; alpha is ignored. bad counts channel samples off by more than 2 (200
    // against 203 counts, 202 does not), and worst only feeds the failure message.
    int worst = 0, bad = 0;
    for (uint32_t y = 0; y < got.im.height(); ++y)
        for (uint32_t x = 0; x < got.im.width(); ++x)
            for (int c = 0; c < 3; ++c) {
                int d = std::abs(got.at(x, y)[c] - want.at(x, y)[c]);
                worst = std::max(worst, d);
                bad += d > 2;
            }
    EXPECT_EQ(bad, 0) << "worst channel difference " << worst;
}

TEST(Draw, SampledPixels) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    app->with_assets(test_assets());
    WindowOptions o;
    o.bounds = WindowBounds::centered({360, 200});
    auto h = app->open_window<Demo>(o, [](Window&, App& a) { return a.new_entity<Demo>([](Context<Demo>&) { return Demo{}; }); });
    ASSERT_TRUE(h.ok());
    Window& w = *app->window(h->id());
    Pixels px = capture(w, "uifw_sampled.png");
    auto card = *w.bounds_of("card");
    auto grad = *w.bounds_of("grad");
    // Splits a 0xRRGGBB value into bytes by shifting, then allows tol on each channel. For
    // example, 0x2563eb becomes 0x25, 0x63, 0xeb.
    auto is = [&](int x, int y, uint32_t rgb, int tol = 3) {
        const uint8_t* p = px.at(x, y);
        return std::abs(p[0] - (int)(rgb >> 16 & 255)) <= tol && std::abs(p[1] - (int)(rgb >> 8 & 255)) <= tol &&
               std::abs(p[2] - (int)(rgb & 255)) <= tol;
    };
    // The card is 120x60, so cx+60 is its middle column and cy+30 its middle row. The origins are
    // truncated to ints.
    int cx = (int)card.origin.x, cy = (int)card.origin.y;
    // Border band (2 px) is blue, the inside white, the very corner blended with the shadowed backdrop.
    EXPECT_TRUE(is(cx + 60, cy, 0x2563eb));
    // cy+1 is still inside the 2 px border band.
    EXPECT_TRUE(is(cx + 60, cy + 1, 0x2563eb));
    EXPECT_TRUE(is(cx + 60, cy + 30, 0xffffff));
    // With a 10 px radius the exact corner falls outside the curve, so it must miss the border
    // blue by more than 40 on some channel.
    EXPECT_FALSE(is(cx, cy, 0x2563eb, 40));
    // The shadow darkens below the card (offset 4, blur 8) and fades before blur + offset + a margin.
    const uint8_t* below = px.at(cx + 60, cy + 62);
    // The red channel must sit at least 10 under the backdrop's 0xf4.
    EXPECT_LT(below[0], 0xf4 - 10);
    // That row is cy+78, past offset, blur and a 6 px margin, so it must match the backdrop within
    // 2.
    EXPECT_TRUE(is(cx + 60, cy + 60 + 4 + 8 + 6, 0xf4f4f5, 2));
    // Gradient: red at the top end, green at the bottom end (180 degrees points down).
    const uint8_t* top = px.at((int)grad.center().x, (int)grad.origin.y + 3);
    const uint8_t* bottom = px.at((int)grad.center().x, (int)grad.bottom() - 4);
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[1], 120);
    EXPECT_GT(bottom[1], 150);
    EXPECT_LT(bottom[0], 120);
}

// Styled runs: a background, run colours, a wavy underline and a strike line, on a real window.
struct Runs {
    // render applies 8 px padding and a 24 px line height, so the text line spans x from 8 and
    // rows 8 to 32.
    std::vector<TextRun> runs;
    AnyElement render(Window&, Context<Runs>&) {
        return div().size_full().bg(rgb(0xffffff)).p(px(8)).text_size(px(16)).line_height(px(24)).child(
            styled_text("Hello wavy struck").with_runs(runs));
    }
};

TEST(Draw, StyledRunsPaintTheirDecorations) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    // The three lengths, 6+5+6, cover the 17 bytes of "Hello wavy struck": "Hello ", "wavy " and
    // "struck".
    std::vector<TextRun> runs(3);
    runs[0].len = 6;
    runs[0].color = rgb(0xff0000);
    runs[0].background = rgb(0xffff00);
    runs[1].len = 5;
    runs[1].color = rgb(0x0000ff);
    runs[1].underline = UnderlineStyle{1.5f, rgb(0x00c000), true};
    runs[2].len = 6;
    runs[2].color = rgb(0x000000);
    runs[2].strikethrough = StrikethroughStyle{2, rgb(0xff00ff)};
    WindowOptions o;
    o.bounds = WindowBounds::centered({300, 48});
    auto h = app->open_window<Runs>(o, [&](Window&, App& a) { return a.new_entity<Runs>([&](Context<Runs>&) { return Runs{runs}; }); });
    ASSERT_TRUE(h.ok());
    Window& w = *app->window(h->id());
    Pixels px = capture(w, "uifw_runs.png");
    // The same string, size and runs are shaped again here, so x(i) follows what was drawn. x(i)
    // adds the 8 px padding and rounds the run offset.
    auto line = w.text_system().shape_line("Hello wavy struck", 16, runs);
    auto x = [&](size_t i) { return 8 + (int)std::lround(line->x_for_index(i)); };
    // Counts pixels matching pred in the half-open box [x0,x1) by [y0,y1).
    auto count = [&](int x0, int x1, int y0, int y1, auto pred) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int xx = x0; xx < x1; ++xx) n += pred(px.at(xx, y)) ? 1 : 0;
        return n;
    };
    // The 60-per-channel slack admits the anti-aliased edges of glyphs and lines.
    auto near = [](const uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) < 60 && std::abs(p[1] - g) < 60 && std::abs(p[2] - b) < 60;
    };
    // The first run: red ink on its yellow background, which ends where the run does.
    EXPECT_TRUE(near(px.at(x(0) + 1, 9), 255, 255, 0));
    EXPECT_GT(count(x(0), x(6), 8, 32, [&](const uint8_t* p) { return near(p, 255, 0, 0); }), 10);
    // Two pixels past the first run, row 9 must be white, which shows the yellow background stops
    // where the run ends.
    EXPECT_TRUE(near(px.at(x(6) + 2, 9), 255, 255, 255));
    // The second: blue ink, and a green wave that moves up and down across the run.
    EXPECT_GT(count(x(6), x(11), 8, 32, [&](const uint8_t* p) { return near(p, 0, 0, 255); }), 10);
    // The start values lie beyond every scanned row, so the first green row sets both bounds. Rows
    // 20 to 39 are searched.
    int wave_top = 48, wave_bottom = 0;
    for (int y = 20; y < 40; ++y)
        if (count(x(6), x(11), y, y + 1, [&](const uint8_t* p) { return near(p, 0, 192, 0); }) > 0) {
            wave_top = std::min(wave_top, y);
            wave_bottom = std::max(wave_bottom, y);
        }
    // A straight line would cover fewer than 3 rows; a wave spans at least that many between its
    // highest and lowest green rows.
    EXPECT_GE(wave_bottom - wave_top, 3) << "no wave";
    // The third: a magenta line through the middle of the run, across its whole width.
    int widest = 0;
    for (int y = 8; y < 32; ++y)
        widest = std::max(widest, count(x(11) + 1, x(17) - 1, y, y + 1, [&](const uint8_t* p) { return near(p, 255, 0, 255); }));
    // The best row may fall short of the run's width by at most 4. For example, a 50 px run needs
    // 46 of the 48 px counted.
    EXPECT_GE(widest, x(17) - x(11) - 4);
}

// A game screen fed from another thread: posts wake the loop, each new image replaces the last.
struct Screen {
    // When frame is empty, render draws only black.
    std::optional<Image> frame;
    int frames = 0;
    AnyElement render(Window&, Context<Screen>&) {
        auto root = div().size_full().bg(rgb(0x000000));
        // The builder is consumed by std::move and its result reassigned, so the optional child is
        // chained onto root.
        if (frame) root = std::move(root).child(img(*frame).size_full().sampling(Sampling::Nearest));
        return root;
    }
};

TEST(Draw, FramesPostedFromAnotherThreadRedrawTheWindow) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    WindowOptions o;
    o.bounds = WindowBounds::centered({64, 48});
    std::optional<WindowHandle<Screen>> handle;
    std::thread emulator;
    std::vector<uint8_t> last_pixel;
    app->run([&](App& a) {
        auto h = a.open_window<Screen>(o, [](Window&, App& b) { return b.new_entity<Screen>([](Context<Screen>&) { return Screen{}; }); });
        ASSERT_TRUE(h.ok());
        handle = *h;
        auto poster = a.poster();
        uint64_t wid = h->id();
        // The thread holds the root entity only in its downgraded form and uses it solely inside
        // posted closures, which run with an App.
        auto root = h->root().downgrade();
        emulator = std::thread([poster, wid, root] {
            for (int i = 1; i <= 20; ++i) {
                std::vector<uint8_t> px(16 * 12 * 4);
                for (size_t k = 0; k < px.size(); k += 4) {
                    // Frame i fills every pixel with red i*12. The twentieth frame gives 240, the
                    // value checked at the end, and frames are posted 10 ms apart.
                    px[k] = (uint8_t)(i * 12);
                    px[k + 1] = 200;
                    px[k + 2] = 50;
                    px[k + 3] = 255;
                }
                Image im = *Image::from_rgba(16, 12, std::move(px));
                poster.post([im, wid, root](App& app) {
                    Window* w = app.window(wid);
                    root.update(app, [&](Screen& s, Context<Screen>& cx) {
                        // Before each replacement, the previous frame is handed to drop_image. The
                        // window pointer is tested because app.window(wid) may return null.
                        if (s.frame && w) w->drop_image(*s.frame);
                        s.frame = im;
                        ++s.frames;
                        // notify marks the entity changed so the window renders the new frame.
                        cx.notify();
                    });
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Posted after all twenty frames; it captures the window and then ends run.
            poster.post([wid](App& app) {
                Window* w = app.window(wid);
                std::string path = std::string(KIVREL_BINARY_DIR) + "/uifw_screen.png";
                auto r = w->capture_png(path);
                EXPECT_TRUE(r.ok());
                app.quit();
            });
        });
    });
    // run has returned by now; joining is required before the std::thread object is destroyed.
    emulator.join();
    Image shot = Image::from_encoded(read_file(std::string(KIVREL_BINARY_DIR) + "/uifw_screen.png"));
    ASSERT_TRUE(shot.ok());
    // (32,24) is the centre of the 64x48 window, at byte (24*64+32)*4.
    const uint8_t* p = shot.rgba() + (24 * 64 + 32) * 4;
    EXPECT_EQ(p[0], 240);
    EXPECT_EQ(p[1], 200);
    EXPECT_EQ(p[2], 50);
}

// Six of many pictures made from encoded bytes, one under the other, from `first` on.
struct Strip {
    std::vector<Image> images;
    // A shared_ptr, so the test's copy and the entity's copy of Strip both see the index the test
    // moves. render clamps the six slots to images.size().
    std::shared_ptr<size_t> first = std::make_shared<size_t>(0);
    AnyElement render(Window&, Context<Strip>&) {
        Div d = div().size_full().bg(rgb(0xffffff)).flex_col();
        for (size_t i = *first; i < std::min(*first + 6, images.size()); ++i)
            d = std::move(d).child(img(images[i]).w(px(32)).h(px(32)).flex_none());
        return d;
    }
};

// Each component wraps through uint8_t. For example, i=5 gives 265→9, 525→13 and 209.
std::array<uint8_t, 3> strip_colour(size_t i) { return {uint8_t(i * 53), uint8_t(i * 97 + 40), uint8_t(i * 29 + 64)}; }

// Under a small image budget the renderer lets the pictures' pixels go once they are on the GPU and
// their textures go once they are off the screen: brought back, each draws its own colours again.
TEST(Draw, PicturesLetGoAndShownAgainDrawTheirOwnPixels) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    WindowOptions o;
    o.bounds = WindowBounds::centered({64, 200});
    Strip strip;
    // Sixty solid 32x32 RGB pictures are round-tripped through JPEG, which is lossy; hence the
    // tolerance of 12 below.
    for (size_t i = 0; i < 60; ++i) {
        std::vector<uint8_t> px;
        const auto c = strip_colour(i);
        for (int k = 0; k < 32 * 32; ++k) px.insert(px.end(), c.begin(), c.end());
        strip.images.push_back(Image::from_encoded(kivrel_test::write_jpeg(px, {32, 32})));
    }
    // Copied before strip is copied into the entity, so this pointer and the entity's share one
    // index.
    auto first = strip.first;
    auto h = app->open_window<Strip>(o, [&](Window&, App& a) { return a.new_entity<Strip>([&](Context<Strip>&) { return strip; }); });
    ASSERT_TRUE(h.ok());
    Window& w = *app->window(h->id());
    // The first figure equals eight 32x32 RGBA pictures (4*32*32*8 = 32768 bytes), far below the
    // sixty loaded.
    w.state().images.set_budget(4 * 32 * 32 * 8, 4096);
    // f runs 0, 2, …, 54, so the last window shows pictures 54 to 59 and every picture is drawn at
    // least once.
    for (size_t f = 0; f + 6 <= 60; f += 2) {
        *first = f;
        w.refresh();
        w.draw();
    }
    // After the scroll, every picture must report nothing left for pixels_to_let_go.
    for (const auto& im : strip.images) EXPECT_EQ(detail::pixels_to_let_go(im), 0u);
    // Pictures 30 and 0 scrolled away earlier. Row r's centre is (16, r*32+16), which must show
    // picture f+r's own colour.
    for (size_t f : {30u, 0u}) {
        *first = f;
        Pixels shot = capture(w, "uifw_strip.png");
        for (size_t r = 0; r < 6; ++r) {
            const uint8_t* p = shot.at(16, (int)r * 32 + 16);
            const auto want = strip_colour(f + r);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], 12) << "picture " << f + r;
        }
    }
}

// Upscaler-style passes: frames into textures, a fragment pass, fenced read-back, the result drawn like an image.
struct Canvas {
    // render copies tex into the paint closure. The prepaint closure returns 0 as the per-frame
    // state, which paint ignores.
    GpuTexture tex;
    AnyElement render(Window&, Context<Canvas>&) {
        auto t = tex;
        return div().size_full().bg(rgb(0xffffff)).child(
            canvas([](Bounds, Window&, App&) { return 0; },
                   [t](Bounds b, int&, Window& w, App&) { w.paint_texture(b, t, {}, Sampling::Nearest); })
                .w(px(40)).h(px(20)));
    }
};

TEST(Draw, GpuPassesReadBackAndPaint) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    WindowOptions o;
    o.bounds = WindowBounds::centered({64, 48});
    auto h = app->open_window<Canvas>(o, [](Window&, App& a) { return a.new_entity<Canvas>([](Context<Canvas>&) { return Canvas{}; }); });
    ASSERT_TRUE(h.ok());
    Window& w = *app->window(h->id());
    Gpu* gpu = w.gpu();
    ASSERT_NE(gpu, nullptr);
    // 2x1 frame: opaque red, opaque blue (0xAARRGGBB).
    uint32_t frame[2] = {0xffff0000u, 0xff0000ffu};
    auto src = gpu->create_texture(2, 1);
    ASSERT_TRUE(src.ok());
    ASSERT_TRUE(gpu->upload_argb(*src, frame).ok());
    auto dst = gpu->create_texture(2, 1);
    // An undeclared name must fail with the fixed message and at least one cause.
    auto bad = gpu->compile_pass("void main() { frag = nope; }");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "the pass does not compile");
    EXPECT_FALSE(bad.error().causes.empty());
    // The pass outputs 1 - colour*gain. With gain 1, red (1,0,0) becomes (0,1,1) and blue becomes
    // (1,1,0), matching the RGBA bytes expected from the read-back.
    auto pass = gpu->compile_pass("uniform float gain;\n"
                                  "void main() { vec4 c = texture(input0, uv); frag = vec4(vec3(1.0) - c.rgb * gain, 1.0); }");
    ASSERT_TRUE(pass.ok()) << pass.error().causes.at(0);
    ASSERT_TRUE(gpu->run_pass(*pass, {*src}, *dst, {{"gain", {1.0f}}}, Sampling::Nearest).ok());
    // The same texture as input and output is refused.
    EXPECT_FALSE(gpu->run_pass(*pass, {*dst}, *dst, {}).ok());  // reading its own output
    auto read = gpu->begin_read(*dst);
    ASSERT_TRUE(read.ok());
    auto px = gpu->finish_read(*read, true);
    ASSERT_TRUE(px.has_value());
    EXPECT_EQ(std::vector<uint8_t>(px->begin(), px->end()), (std::vector<uint8_t>{0, 255, 255, 255, 255, 255, 0, 255}));
    h->update(*app, [&](Canvas& c, Window&, Context<Canvas>& cx) {
         c.tex = *dst;
         cx.notify();
     }).ok();
    Pixels shot = capture(w, "uifw_gpu.png");
    // The 40x20 canvas stretches two texels with Nearest sampling, so x=5 lands on the left texel
    // and x=30 on the right.
    const uint8_t* left = shot.at(5, 10);
    const uint8_t* right = shot.at(30, 10);
    EXPECT_EQ(std::vector<int>(left, left + 3), (std::vector<int>{0, 255, 255}));
    EXPECT_EQ(std::vector<int>(right, right + 3), (std::vector<int>{255, 255, 0}));
}

// A window with nothing animating stays idle: a busy or redrawing loop takes far more than the 5 % of a core
// allowed here, which leaves room for a loaded machine's scheduling and X traffic.
TEST(Draw, IdleWindowUsesNoCpu) {
    NEED_XVFB();
    auto app = App::create(Backend::Sdl);
    app->with_assets(test_assets());
    WindowOptions o;
    o.bounds = WindowBounds::centered({360, 200});
    // The text is cut after the last ')', since the command name may itself hold spaces or
    // parentheses. close+2 starts at field 3, so the 13 tokens read are fields 3 to 15, and v[11]
    // and v[12] are fields 14 and 15, in clock ticks.
    auto cpu = [] {
        std::ifstream f("/proc/self/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto close = s.rfind(')');
        std::istringstream in(s.substr(close + 2));
        std::string field;
        long long v[15] = {};
        for (int i = 0; i < 13 && in >> field; ++i) v[i] = atoll(field.c_str());
        return v[11] + v[12];  // utime + stime (fields 14 and 15)
    };
    long long start = 0;
    std::chrono::steady_clock::time_point t0;
    app->run([&](App& a) {
        auto h = a.open_window<Demo>(o, [](Window&, App& b) { return b.new_entity<Demo>([](Context<Demo>&) { return Demo{}; }); });
        ASSERT_TRUE(h.ok());
        // Let the first frame settle, then measure.
        a.spawn_after(std::chrono::milliseconds(500), [&](App& b) {
                start = cpu();
                t0 = std::chrono::steady_clock::now();
                // Quits 10 s after measuring starts, which is why secs must reach 9.9.
                b.spawn_after(std::chrono::seconds(10), [](App& c) { c.quit(); }).detach();
            })
            .detach();
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ticks divided by _SC_CLK_TCK give seconds. For example, 30 ticks at 100 per second is 0.3 s,
    // or 3 % over 10 s, which passes.
    double used = (double)(cpu() - start) / sysconf(_SC_CLK_TCK);
    EXPECT_GE(secs, 9.9);
    EXPECT_LT(used / secs, 0.05) << used << " s of CPU in " << secs << " s";
}

}  // namespace
