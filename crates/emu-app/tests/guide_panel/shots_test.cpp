// Pictures of a question: the scaling before sending, and picture files by extension.

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "capture/capture.hpp"
#include "fixture.hpp"
#include "guide/shots.hpp"
#include "picture_fixtures.hpp"
#include "view/dialogs.hpp"

namespace shots = kivrel::guide::shots;
using emu_core::video::Frame;
using guide_panel_test::Panel;
using kivrel::guide::GuideEvent;
using kivrel::guide::GuidePanel;

// Each case is a source size and the size for_sending gives; both sides change by one whole
// factor, truncating when shrinking: 3200x1800 over 2 is 1600x900, 4000x10 over 3 is 1333x3, and
// 20000x5 over 13 is 1538x0, raised to 1.
TEST(GuideShots, ScalingTable) {
    struct Case {
        uint16_t w, h, sent_w, sent_h;
    };
    const Case cases[] = {
        {256, 384, 512, 768},  // two stacked DS screens: factor 2
        {512, 192, 512, 192},  // side by side: 512 gives factor 1
        {240, 160, 720, 480}, {160, 144, 480, 432}, {400, 480, 400, 480},
        {1600, 900, 1600, 900}, {3200, 1800, 1600, 900}, {4000, 10, 1333, 3},
        {20000, 5, 1538, 1},  // a side would shrink to 0: it stays 1
    };
    for (const auto& c : cases) {
        Frame f(c.w, c.h);
        auto out = shots::for_sending(f);
        EXPECT_EQ(out.width, c.sent_w) << c.w << "x" << c.h;
        EXPECT_EQ(out.height, c.sent_h) << c.w << "x" << c.h;
    }
    // Enlarging repeats pixels; shrinking takes each block's mean with opaque alpha.
    Frame small(2, 1);
    // An opaque pixel, then one with zero alpha.
    small.pixels = {0xFF112233, 0x00445566};
    auto big = shots::for_sending(small);
    // These points put the factor at 3: column 2 still holds the first pixel and column 3 the
    // second; enlarging keeps alpha, 0x00 here.
    EXPECT_EQ(big.at(2, 2), 0xFF112233u);
    EXPECT_EQ(big.at(3, 0), 0x00445566u);
    Frame wide(3200, 2);
    // Columns alternate black and white with zero alpha, so each 2x2 block holds two of each.
    for (uint32_t x = 0; x < 3200; ++x) wide.at(x, 0) = wide.at(x, 1) = x % 2 ? 0x00FFFFFF : 0x00000000;
    auto shrunk = shots::for_sending(wide);
    ASSERT_EQ(shrunk.width, 1600);
    // The mean of 0, 255, 0 and 255 is 127.5, truncated to 0x7F per channel, and alpha becomes
    // 0xFF though every source pixel had 0.
    EXPECT_EQ(shrunk.at(0, 0), 0xFF7F7F7Fu);
}

// read_picture picks a decoder by extension alone, in any case, and gives an empty result for an
// unknown extension or bytes that do not decode.
TEST(GuideShots, FilesByExtension) {
    kivrel_test::TempDir dir;
    Frame f(2, 2);
    f.pixels = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
    auto png = kivrel::capture::encode_png(f);
    auto write = [&](const std::string& name, const std::string& bytes) {
        kivrel_test::write_file(dir / name, bytes);
        return dir / name;
    };
    const std::string png_bytes(png.begin(), png.end());
    auto read = shots::read_picture(write("shot.PNG", png_bytes));  // upper-case extension
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pixels, f.pixels);
    EXPECT_FALSE(shots::read_picture(write("shot.dat", png_bytes)));  // unknown kind: not sniffed
    EXPECT_FALSE(shots::read_picture(write("noext", png_bytes)));
    EXPECT_FALSE(shots::read_picture(write("shot.jpg", "not a picture")));

    // Farbfeld, 16-bit big-endian RGBA; alpha is dropped.
    std::string ff = "farbfeld";
    // A 1x1 image: width and height as 32-bit big-endian numbers.
    ff += std::string("\0\0\0\1\0\0\0\1", 8);
    ff += std::string("\x12\x00\x34\x00\x56\x00\x00\x00", 8);
    auto farb = shots::read_picture(write("a.ff", ff));
    ASSERT_TRUE(farb);
    // Each 16-bit channel keeps its high byte, so 0x1200 gives 0x12, and the zero alpha still
    // comes out opaque.
    EXPECT_EQ(farb->pixels[0], 0xFF123456u);

    // The ASCII PNM family and PAM.
    auto ppm = shots::read_picture(write("a.ppm", "P3\n# comment\n2 1\n255\n255 0 0  0 0 255\n"));
    // The # line is skipped as a comment and 255 is full scale, so red and blue come back exact.
    ASSERT_TRUE(ppm);
    EXPECT_EQ(ppm->pixels, (std::vector<uint32_t>{0xFFFF0000, 0xFF0000FF}));
    auto pbm = shots::read_picture(write("a.pbm", "P1 2 1 1 0"));
    ASSERT_TRUE(pbm);
    // In P1 a 1 is black and a 0 white.
    EXPECT_EQ(pbm->pixels, (std::vector<uint32_t>{0xFF000000, 0xFFFFFFFF}));
    auto pgm = shots::read_picture(write("a.pgm", "P2 1 1 15 15"));
    ASSERT_TRUE(pgm);
    // A maximum of 15 scales the sample 15 up to 255.
    EXPECT_EQ(pgm->pixels[0], 0xFFFFFFFFu);
    auto pam = shots::read_picture(
        write("a.pam", std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
                           std::string("\x10\x20\x30\x00", 4)));
    ASSERT_TRUE(pam);
    EXPECT_EQ(pam->pixels[0], 0xFF102030u);

    // A header declaring more than the limits is refused before decoding.
    std::string huge = png_bytes;
    // IHDR width and height live at bytes 16..23.
    const char big[8] = {0, 1, (char)0x86, (char)0xA0, 0, 1, (char)0x86, (char)0xA0};
    huge.replace(16, 8, std::string(big, 8));
    // Only the header changed, so the refusal comes from the declared size, not from bad data.
    EXPECT_FALSE(shots::read_picture(write("huge.png", huge)));
    std::string ff_huge = "farbfeld" + std::string("\0\1\x86\xA0\0\1\x86\xA0", 8);
    EXPECT_FALSE(shots::read_picture(write("huge.ff", ff_huge)));
}

// The add-picture prompt: a file that is refused adds nothing and says nothing; only a failed
// prompt is reported.
TEST_F(Panel, PictureFromAFilePrompt) {
    namespace fx = picture_fixtures;
    // Queues the prompt's answer, asks the panel to add a picture, then runs the app until parked
    // so the read has finished before any check.
    auto pick = [&](uifw::PromptAnswer answer) {
        t.queue_prompt_answer(std::move(answer));
        update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_picture(cx); });
        t.run_until_parked();
    };
    // Writes the bytes under dir and answers the prompt with that one path.
    auto pick_file = [&](const std::string& name, const std::string& bytes) {
        kivrel_test::write_file(dir / name, bytes);
        uifw::PromptAnswer a;
        a.kind = uifw::PromptAnswer::Kind::Paths;
        a.paths = {(dir / name).string()};
        pick(std::move(a));
    };
    std::string huge = fx::png();
    // Bytes 16..23 of the PNG hold its width and height; both become 20000.
    huge.replace(16, 8, fx::be32(20000) + fx::be32(20000));
    const std::pair<const char*, std::string> refused[] = {
        {"photo.jpg", fx::png()},  // a PNG under a JPEG name
        {"photo.dat", fx::png()},
        {"notes.png", "hello"},
        {"huge.png", huge},
    };
    for (const auto& [name, bytes] : refused) pick_file(name, bytes);
    uifw::PromptAnswer gone;
    gone.kind = uifw::PromptAnswer::Kind::Paths;
    gone.paths = {(dir / "gone.png").string()};
    pick(gone);
    pick(uifw::PromptAnswer{});  // cancelled
    // No refused file, missing file or cancelled prompt adds a shot or raises an event.
    EXPECT_TRUE(p().shots.empty());
    EXPECT_TRUE(events.empty());

    // A 100x50 grey PNG under an upper-case extension is taken: the shot's frame is 300x150, three
    // times the file, while its image stays 100 wide.
    pick_file("photo.PNG", fx::grey_png(100, 50));
    ASSERT_EQ(p().shots.size(), 1u);
    EXPECT_EQ(p().shots[0].frame.width, 300);
    EXPECT_EQ(p().shots[0].frame.height, 150);
    EXPECT_EQ(p().shots[0].image.width(), 100u);
    EXPECT_TRUE(events.empty());

    uifw::PromptAnswer failed;
    failed.kind = uifw::PromptAnswer::Kind::Error;
    failed.error = uifw::Error("cannot call xdg-desktop-portal");
    pick(failed);
    // Only the prompt's own error becomes an event, a single Notice with the dialog_failed text,
    // and the earlier shot stays.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, GuideEvent::Kind::Notice);
    EXPECT_EQ(events[0].text, kivrel::view::dialog_failed(failed.error));
    EXPECT_EQ(p().shots.size(), 1u);
}
