/*
 * Tests the guide's picture pipeline from markdown to screen. It finds picture targets in parsed
 * blocks, decodes PNG and GIF bytes under size limits, and checks scaling and transparency on raw
 * pixels. It also fetches through a fake wiki, caps the runner's threads, and covers the sizing,
 * fading and naming used when pictures are drawn. Small helpers build PNG files with stb, flat
 * pixel buffers and parsed documents, so each test feeds known inputs and compares exact outputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include "fake_server.hpp"
#include "guide/pictures/pictures.hpp"

using namespace kivrel::guide::pictures;
using emu_guide::markdown::Document;

namespace {

// Encodes a w by h PNG in which every channel is 200 and every alpha 255, except the first pixel's
// alpha, which is corner_alpha; decode tests read that byte back to check that alpha survives.
std::vector<uint8_t> png(uint32_t w, uint32_t h, uint8_t corner_alpha = 255) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 200);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    rgba[3] = corner_alpha;
    std::vector<uint8_t> out;
    // stb passes the encoded bytes to the callback, and each call's bytes are appended to out
    // through the opaque pointer.
    stbi_write_png_to_func(
        [](void* into, void* data, int size) {
            auto* v = static_cast<std::vector<uint8_t>*>(into);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, static_cast<int>(w), static_cast<int>(h), 4, rgba.data(), static_cast<int>(w * 4));
    return out;
}

// Every byte is set to alpha, colour channels included, so transparent() sees one uniform alpha
// across the picture.
Pixels pixels(uint32_t w, uint32_t h, uint8_t alpha) {
    return Pixels{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, alpha)};
}

Document doc(std::string text) {
    Document d;
    d.source = std::move(text);
    d.reparse(0, false);
    return d;
}

}  // namespace

TEST(GuidePictures, TargetsOfBlocks) {
    // Three blocks are expected. The first is a paragraph of two pictures. The second is a list,
    // with C in an item and D inside a quote in an item. The third is a paragraph where a picture
    // shares its line with words, which the test expects to count as having no pictures.
    auto d = doc("![A](wiki:A) ![B](wiki:B)\n\n- x\n\n  ![C](wiki:C)\n- > ![D](wiki:D)\n\ntext ![E](wiki:E)\n");
    ASSERT_EQ(d.blocks.size(), 3u);
    EXPECT_EQ(targets(d.blocks[0]), (std::vector<std::string>{"wiki:A", "wiki:B"}));
    EXPECT_EQ(targets(d.blocks[1]), (std::vector<std::string>{"wiki:C", "wiki:D"}));
    EXPECT_TRUE(has_pictures(d.blocks[1]));
    EXPECT_FALSE(has_pictures(d.blocks[2]));
    EXPECT_TRUE(targets(d.blocks[2]).empty());

    // A target cut off mid-stream still marks the block as having a picture, but yields no target
    // while it is unfinished.
    Document streaming;
    streaming.push("![A](wiki:Rou");
    EXPECT_TRUE(has_pictures(streaming.blocks[0]));
    EXPECT_TRUE(targets(streaming.blocks[0]).empty());
}

TEST(GuidePictures, ScalingAndTransparency) {
    struct Case {
        uint32_t w, h, want_w, want_h;
    } cases[] = {{96, 96, 576, 576}, {320, 200, 640, 400}, {321, 100, 321, 100}, {3200, 1000, 1600, 500},
                 {5000, 2, 1600, 1}, {1, 1, 8, 8},       {1600, 1600, 1600, 1600}};
    // The table expects small pictures grown by a whole factor: 96 to 576 is six, 1 to 8 is eight,
    // and 320x200 is doubled. 321x100 is left as is. Wide ones are brought to 1600 wide keeping
    // their ratio, so 3200x1000 becomes 1600x500 and 5000x2 rounds to 1600x1.
    for (const auto& c : cases) {
        Pixels s = scaled(pixels(c.w, c.h, 255));
        EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
        EXPECT_EQ(s.rgba.size(), static_cast<size_t>(s.width) * s.height * 4);
    }
    Pixels p = pixels(4, 4, 15);
    EXPECT_TRUE(transparent(p));
    // Index (3*4+3)*4+3 = 63 is the alpha byte of the last pixel of the 4x4 image; raising that
    // single alpha from 15 to 16 makes the picture count as not transparent.
    p.rgba[(3 * 4 + 3) * 4 + 3] = 16;
    EXPECT_FALSE(transparent(p));

    // nearest neighbour keeps a sprite's pixels crisp
    Pixels two{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
    // Red then blue grows eightfold to 16 wide, so pixels 0 to 7 stay red and 8 to 15 blue; a
    // blending scaler would mix the two around the middle.
    Pixels big = scaled(two);
    EXPECT_EQ(big.width, 16u);
    EXPECT_EQ(big.rgba[7 * 4], 255);
    EXPECT_EQ(big.rgba[7 * 4 + 2], 0);
    EXPECT_EQ(big.rgba[8 * 4 + 2], 255);
}

TEST(GuidePictures, DecodeRefusesOversizedHeaders) {
    auto ok = decode(png(5, 3, 10));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 5u);
    EXPECT_EQ(ok->height, 3u);
    // The first pixel's alpha of 10 must come back unchanged.
    EXPECT_EQ(ok->rgba[3], 10);

    // a small file declaring 100000 x 100000 pixels: the header alone refuses it
    auto huge = png(4, 4);
    // Writes v big-endian at offset at, the byte order PNG uses for its numbers.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // In a PNG the IHDR width sits at byte 16 and the height at 20. Its CRC at 29 covers the 17
    // bytes from the chunk type at 12, so it is recomputed after each edit and only the declared
    // size can cause the refusal.
    put32(16, 100000);
    put32(20, 100000);
    put32(29, static_cast<uint32_t>(crc32(0, huge.data() + 12, 17)));
    EXPECT_FALSE(decode(huge));
    // A long, thin header must be refused as well.
    put32(16, 16385);
    put32(20, 1);
    put32(29, static_cast<uint32_t>(crc32(0, huge.data() + 12, 17)));
    EXPECT_FALSE(decode(huge));
    put32(16, 9000);
    put32(20, 9000);  // 81 megapixels
    put32(29, static_cast<uint32_t>(crc32(0, huge.data() + 12, 17)));
    EXPECT_FALSE(decode(huge));

    const uint8_t junk[] = {'n', 'o', 'p', 'e'};
    EXPECT_FALSE(decode(junk));
    // Four bytes of junk and an empty buffer both give an empty result.
    EXPECT_FALSE(decode({}));
}

// Wikis serve GIFs as well as PNG and JPEG: one red pixel, a two-colour palette.
TEST(GuidePictures, DecodesAGif) {
    const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
                           0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    auto red = decode(gif);
    ASSERT_TRUE(red);
    EXPECT_EQ(red->width, 1u);
    EXPECT_EQ(red->height, 1u);
    EXPECT_EQ(red->rgba, (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST(GuidePictures, WorkerAgainstTheFakeWiki) {
    guide_test::FakeOpenRouter fake;
    emu_guide::pictures::Wiki wiki{"Fake", fake.base() + "/w/api.php"};
    emu_guide::pictures::PictureStore store{guide_test::temp_folder("app-pictures")};
    // Route_210 is expected back 576 wide and opaque, with its page link built from the fake
    // server's base.
    auto route = work(store, wiki, "wiki:Route_210");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->width, 576u);
    EXPECT_EQ(route->image.width(), 576u);
    EXPECT_FALSE(route->transparent);
    EXPECT_EQ(route->page, fake.base() + "/wiki/Route_210");
    // the fake's pictures are RGBA (200, 100, 50): BGRA in the image's bytes is read back as RGBA
    EXPECT_EQ(route->image.rgba()[0], 200);
    EXPECT_EQ(route->image.rgba()[2], 50);

    auto big = work(store, wiki, "wiki:Big_Map");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 1600u);
    EXPECT_EQ(big->height, 500u);
    // Huge, Broken and Nowhere each make work() return nothing instead of a picture.
    EXPECT_FALSE(work(store, wiki, "wiki:Huge"));
    EXPECT_FALSE(work(store, wiki, "wiki:Broken"));
    EXPECT_FALSE(work(store, wiki, "wiki:Nowhere"));
}

TEST(GuidePictures, RunnerKeepsAtMostFourThreads) {
    Runner runner;
    std::mutex m;
    std::condition_variable cv;
    int active = 0, most = 0, done = 0;
    bool open = false;
    std::atomic<bool> named{true};
    // Each of the twelve jobs records how many run at once, then blocks until open is set, so
    // without a cap all twelve would be active together.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(runner.start([&] {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (std::string(name) != "guide-picture") named = false;
            std::unique_lock g(m);
            most = std::max(most, ++active);
            cv.notify_all();
            cv.wait(g, [&] { return open; });
            --active;
            ++done;
            cv.notify_all();
        }));
    }
    // This is checked straight after starting, before any job may have begun; the wait below is
    // what shows four running together.
    EXPECT_LE(runner.running(), 4u);
    {
        std::unique_lock g(m);
        // Waits for four jobs to be active, then releases every job. The remaining eight can only
        // run as earlier ones finish, so most must stay at 4.
        cv.wait_for(g, std::chrono::seconds(5), [&] { return active == 4; });
        EXPECT_EQ(active, 4);
        open = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(10), [&] { return done == 12; });
    }
    EXPECT_EQ(done, 12);
    EXPECT_EQ(most, 4);
    EXPECT_TRUE(named);
}

TEST(GuidePictures, CellSizes) {
    struct Case {
        uint32_t w, h;
        float max_w, max_h;
        uint32_t want_w, want_h;
    } cases[] = {{400, 200, 320, 240, 320, 160}, {400, 200, 1600, 1200, 1200, 600}, {1000, 1000, 320, 240, 240, 240},
                 {576, 576, 176, 150, 150, 150}};
    // 400x200 is limited by width to 320x160, and 1000x1000 by height to 240. 400x200 in a
    // 1600x1200 box is expected at 1200x600, not the 1600x800 a plain fit would give.
    for (const auto& c : cases)
        EXPECT_EQ(drawn_size(c.w, c.h, c.max_w, c.max_h), (std::pair<uint32_t, uint32_t>{c.want_w, c.want_h}));
    // 0.11 s into a fade the opacity is 0.75; with reduced motion it is 1 from the start.
    EXPECT_FLOAT_EQ(fade_opacity(std::chrono::duration<double>(0.11), false), 0.75f);
    EXPECT_FLOAT_EQ(fade_opacity(std::chrono::duration<double>(1), false), 1.f);
    EXPECT_FLOAT_EQ(fade_opacity(std::chrono::duration<double>(0), true), 1.f);
    // The id joins the first number, the dotted numbers and the last number with dashes.
    EXPECT_EQ(picture_id(3, {2, 1, 0}, 1), "guide-picture-3-2.1.0-1");
}
