// The libretro callbacks the helper hands the core, the core options and the screens cut from a picture.

#include <gtest/gtest.h>

#include "emu_3ds/host.hpp"

namespace host = emu_3ds::host;
namespace lr = emu_3ds::libretro;

namespace {
// Resets the shared state the callbacks read to a software or hardware setup with default options
// and a fixed folder.
void fresh(bool software) {
    // shared() returns a guard that holds the state's lock as long as it lives.
    auto s = host::shared();
    *s = host::Shared{};
    s->software = software;
    s->options = host::initial_options(software, nullptr);
    s->folder = "/consoles/one";
}
// Returns the value on success; on failure "not null" if the value was left as it was and nullptr
// if the call cleared it.
const char* variable(const char* key) {
    lr::Variable v{key, "unset"};
    return host::environment(lr::ENV_GET_VARIABLE, &v) ? v.value : v.value ? "not null" : nullptr;
}
}  // namespace

TEST(Callbacks, EnvironmentTable) {
    fresh(true);
    bool flag = false;
    EXPECT_TRUE(host::environment(lr::ENV_GET_CAN_DUPE, &flag));
    EXPECT_TRUE(flag);
    const char* dir = nullptr;
    // Both the system and the save directory are the console folder.
    EXPECT_TRUE(host::environment(lr::ENV_GET_SYSTEM_DIRECTORY, &dir));
    EXPECT_STREQ(dir, "/consoles/one");
    dir = nullptr;
    EXPECT_TRUE(host::environment(lr::ENV_GET_SAVE_DIRECTORY, &dir));
    EXPECT_STREQ(dir, "/consoles/one");
    // Pixel format 0 is refused; 1 and 2 are accepted.
    for (int format : {0, 1, 2}) {
        int f = format;
        EXPECT_EQ(host::environment(lr::ENV_SET_PIXEL_FORMAT, &f), format != 0);
    }
    EXPECT_FALSE(host::environment(lr::ENV_SET_PIXEL_FORMAT, nullptr));
    lr::HwRenderCallback hw{};
    hw.context_type = lr::HW_CONTEXT_VULKAN;
    EXPECT_FALSE(host::environment(lr::ENV_SET_HW_RENDER, &hw));  // software drawing
    unsigned preferred = 0;
    // In software the preferred renderer query fails, yet it still writes 6.
    EXPECT_FALSE(host::environment(lr::ENV_GET_PREFERRED_HW_RENDER, &preferred));
    EXPECT_EQ(preferred, 6u);
    fresh(false);
    hw.context_type = lr::HW_CONTEXT_OPENGL;
    // With hardware drawing only a Vulkan context is accepted.
    EXPECT_FALSE(host::environment(lr::ENV_SET_HW_RENDER, &hw));
    hw.context_type = lr::HW_CONTEXT_VULKAN;
    EXPECT_TRUE(host::environment(lr::ENV_SET_HW_RENDER, &hw));
    EXPECT_TRUE(host::environment(lr::ENV_GET_PREFERRED_HW_RENDER, &preferred));
    const lr::HwRenderInterfaceVulkan* iface = nullptr;
    // No Vulkan render interface is handed out.
    EXPECT_FALSE(host::environment(lr::ENV_GET_HW_RENDER_INTERFACE, &iface));
    int av = 0;
    EXPECT_TRUE(host::environment(lr::ENV_GET_AUDIO_VIDEO_ENABLE, &av));
    EXPECT_EQ(av, 3);
    int anything = 0;
    for (unsigned ignored : {lr::ENV_SET_VARIABLES, lr::ENV_SET_SYSTEM_AV_INFO, lr::ENV_SET_GEOMETRY,
                             lr::ENV_SET_SERIALIZATION_QUIRKS, lr::ENV_SET_HW_SHARED_CONTEXT, lr::ENV_GET_INPUT_BITMASKS})
        EXPECT_TRUE(host::environment(ignored, &anything)) << ignored;
    // Unknown commands are refused.
    for (unsigned unknown : {27u, 52u, 2u, 0x10000u | 45u}) EXPECT_FALSE(host::environment(unknown, &anything)) << unknown;

    lr::Message m{"Insert the game card.", 60};
    EXPECT_TRUE(host::environment(lr::ENV_SET_MESSAGE, &m));
    // A message from the core replaces the fallback as the refusal text.
    EXPECT_EQ(host::refusal("fallback"), "Insert the game card.");
}

TEST(Callbacks, OptionsAndTheirUpdateFlag) {
    // Spaces around keys and values are trimmed, an entry without '=' is skipped, and user values
    // replace defaults while the count stays 12.
    auto opts = host::initial_options(false, " citra_swap_screen = Bottom ,oops, citra_resolution_factor=2");
    ASSERT_EQ(opts.size(), 12u);
    auto value = [&](const std::string& key) {
        for (const auto& [k, v] : opts)
            if (k == key) return v;
        return std::string("(none)");
    };
    EXPECT_EQ(value("citra_swap_screen"), "Bottom");
    EXPECT_EQ(value("citra_resolution_factor"), "2");
    EXPECT_EQ(value("citra_graphics_api"), "Vulkan");
    // A key that is not valid text changes nothing; in software the first option's value is
    // Software.
    EXPECT_EQ(host::initial_options(true, "\xff=1").front().second, "Software");
    EXPECT_EQ(host::initial_options(true, "\xff=1").size(), 12u);

    fresh(true);
    host::set_option("citra_texture_filter", "MMPX");
    EXPECT_STREQ(variable("citra_texture_filter"), "MMPX");
    bool updated = false;
    // The update flag is reported once and cleared by the query.
    EXPECT_TRUE(host::environment(lr::ENV_GET_VARIABLE_UPDATE, &updated));
    EXPECT_TRUE(updated);
    EXPECT_TRUE(host::environment(lr::ENV_GET_VARIABLE_UPDATE, &updated));
    EXPECT_FALSE(updated);
    host::set_option("citra_texture_filter", "MMPX");  // unchanged: no update
    host::set_option("citra_texture_filter", std::string("a\0b", 3));  // a NUL: ignored
    EXPECT_TRUE(host::environment(lr::ENV_GET_VARIABLE_UPDATE, &updated));
    EXPECT_FALSE(updated);
    // An unknown key yields a null value.
    EXPECT_EQ(variable("no_such_key"), nullptr);
}

TEST(Callbacks, InputPortsAndPointerMapping) {
    fresh(true);
    {
        auto s = host::shared();
        // Read back below as touching at (0, 0), joypad bits 0 and 8, and an analog stick at -5,
        // 7.
        s->input = host::Input{1, 0, 0, 0x0101, -5, 7};
    }
    // Only port 0 reports anything.
    EXPECT_EQ(host::input_state(1, lr::DEVICE_JOYPAD, 0, lr::DEVICE_ID_JOYPAD_MASK), 0);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_JOYPAD, 0, lr::DEVICE_ID_JOYPAD_MASK), 0x0101);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_JOYPAD, 0, 0), 1);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_JOYPAD, 0, 1), 0);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_JOYPAD, 0, 8), 1);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_ANALOG, 0, 0), -5);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_ANALOG, 0, 1), 7);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_ANALOG, 1, 0), 0);
    // The values agree with pixel centres across a 400 by 480 stacked picture: x 0 sits 40 in,
    // (40.5/400)·65534 − 32767 ≈ −26132, and y 0 is row 240, giving 68.
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 0), -26132);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 1), 68);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 2), 1);
    {
        auto s = host::shared();
        s->input = host::Input{1, 319, 239, 0, 0, 0};
    }
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 0), 26132);
    // Likewise 359.5/400 and 479.5/480 of 65534, less 32767, round to 26132 and 32699.
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 1), 32699);
    {
        auto s = host::shared();
        s->input = host::Input{};
    }
    // Not touching: the last touched place, not pressed.
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 0), 26132);
    EXPECT_EQ(host::input_state(0, lr::DEVICE_POINTER, 0, 2), 0);
    // An unknown device, here 3, reads as 0.
    EXPECT_EQ(host::input_state(0, 3, 0, 0), 0);
}

TEST(Callbacks, VideoRefreshKeepsFramesAndSkipsDupes) {
    fresh(true);
    // The top byte of each 32-bit pixel is dropped and stored as FF.
    uint32_t px[4] = {0x00112233, 0x00445566, 0x77889900, 0};
    host::video_refresh(px, 2, 1, 16);
    {
        auto s = host::shared();
        EXPECT_TRUE(s->shown);
        ASSERT_EQ(s->picture.pixels.size(), 2u);
        EXPECT_EQ(s->picture.pixels[0], 0xFF112233u);
        s->shown = false;
    }
    // A null frame is a dupe: the last picture stays and shown is not set.
    host::video_refresh(nullptr, 2, 1, 16);
    host::video_refresh(px, 2, 1, 4);  // pitch under width × 4
    {
        auto s = host::shared();
        EXPECT_FALSE(s->shown);
        EXPECT_EQ(s->picture.pixels[1], 0xFF445566u);
    }
    int rgb565 = lr::PIXEL_FORMAT_RGB565;
    host::environment(lr::ENV_SET_PIXEL_FORMAT, &rgb565);
    uint16_t narrow[2] = {0xF800, 0x07E0};
    // RGB565 is widened to full 8-bit channels: 0xF800 gives FF0000 and 0x07E0 gives 00FF00.
    host::video_refresh(narrow, 2, 1, 4);
    {
        auto s = host::shared();
        EXPECT_EQ(s->picture.pixels[0], 0xFFFF0000u);
        EXPECT_EQ(s->picture.pixels[1], 0xFF00FF00u);
    }
    // A hardware frame records only that it arrived and its size.
    host::video_refresh(lr::HW_FRAME_BUFFER_VALID, 800, 960, 0);
    auto s = host::shared();
    EXPECT_TRUE(s->hw_frame);
    EXPECT_EQ(s->hw_width, 800u);
    int16_t sound[4] = {1, 2, 3, 4};
    // The lock is released before the audio calls and the last shared() call, which take it again.
    s.lock.unlock();
    host::audio_sample(9, 8);
    EXPECT_EQ(host::audio_sample_batch(sound, 2), 2u);
    // A null batch still reports its frames as taken but adds nothing.
    EXPECT_EQ(host::audio_sample_batch(nullptr, 5), 5u);
    EXPECT_EQ(host::shared()->sound, (std::vector<int16_t>{9, 8, 1, 2, 3, 4}));
}

TEST(Screens, CutFromTheStackedPictureOrOpaqueBlack) {
    host::Picture p;
    // 800 by 960 is an 800 by 480 top above a 640 by 480 bottom; each pixel holds its own y and x,
    // so a copied one shows where it came from.
    p.resize(800, 960);
    for (uint32_t y = 0; y < 960; ++y)
        for (uint32_t x = 0; x < 800; ++x) p.pixels[y * 800 + x] = 0xFF000000u | y << 12 | x;
    auto sc = host::screens_of(p);
    EXPECT_EQ(sc.top_w, 800);
    EXPECT_EQ(sc.bottom_h, 480);
    std::vector<uint32_t> out(size_t(800) * 480 + size_t(640) * 480);
    host::cut_screens(p, sc, reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_EQ(out[0], p.pixels[0]);
    EXPECT_EQ(out[800 * 480], p.pixels[480 * 800 + 80]);  // the bottom screen starts 40·s in
    // The last bottom pixel is row 959, 80 in plus 639.
    EXPECT_EQ(out.back(), p.pixels[959 * 800 + 80 + 639]);

    host::Picture gb;
    // A picture fitting no stacked layout gives default one-times screens, filled with opaque
    // black over the 7s.
    gb.resize(160, 144);
    std::fill(gb.pixels.begin(), gb.pixels.end(), 0xFFFFFFFFu);
    auto small = host::screens_of(gb);
    EXPECT_EQ(small.top_w, 400);
    std::vector<uint32_t> black(size_t(400) * 240 + size_t(320) * 240, 7);
    host::cut_screens(gb, small, reinterpret_cast<uint8_t*>(black.data()));
    for (uint32_t v : black) ASSERT_EQ(v, 0xFF000000u);

    host::Picture tiny;
    tiny.pixels = {1, 2, 3};
    // resize keeps the leading pixels in order and zero-fills the rest; rows are not laid out
    // again.
    tiny.resize(1, 2);
    EXPECT_EQ(tiny.pixels, (std::vector<uint32_t>{1, 2}));
    tiny.resize(2, 2);
    EXPECT_EQ(tiny.pixels, (std::vector<uint32_t>{1, 2, 0, 0}));
}
