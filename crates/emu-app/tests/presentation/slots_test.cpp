#include "view/screens/slots.hpp"

#include <gtest/gtest.h>

#include "filter/filter.hpp"

using namespace kivrel;
using namespace kivrel::view::screens;
using emu_core::video::Frame;
using emu_core::video::ScreenSize;
using layout::Placement;
using layout::Rotation;

namespace {

Frame checker(uint16_t w, uint16_t h) {
    Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) f.at(x, y) = (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u | (x * 16 << 8) | y * 16;
    return f;
}

// Passes finish at once; a fence is passed on its first poll.
class InstantGpu : public uifw::Gpu {
public:
    uifw::Result<uifw::GpuTexture> create_texture(uint32_t w, uint32_t h, const uint8_t*) override {
        return uifw::GpuTexture{++next, w, h};
    }
    uifw::Result<void> upload_rgba(const uifw::GpuTexture&, const uint8_t*) override { return emu_core::ok; }
    uifw::Result<void> upload_argb(const uifw::GpuTexture&, const uint32_t*) override { return emu_core::ok; }
    uifw::Result<uint64_t> compile_pass(const std::string&) override { return ++next; }
    uifw::Result<void> run_pass(uint64_t, const std::vector<uifw::GpuTexture>&, const uifw::GpuTexture&,
                                const std::vector<uifw::GpuUniform>&, uifw::Sampling) override {
        return emu_core::ok;
    }
    uifw::Result<uint64_t> begin_read(const uifw::GpuTexture&) override { return ++next; }
    std::optional<std::vector<uint8_t>> finish_read(uint64_t, bool) override { return std::nullopt; }
    uifw::Result<uint64_t> fence() override { return ++next; }
    bool fence_done(uint64_t, bool) override { return true; }
    void release(const uifw::GpuTexture&) override { ++released; }
    void release_pass(uint64_t) override {}
    uint64_t next = 0;
    int released = 0;
};

}  // namespace

TEST(Slots, UpscaledPicturesAreShownFromTheirTexturesAndGivenBackWhenReplaced) {
    const Frame top = checker(8, 6);
    const Frame* frames[] = {&top};
    const ScreenSize native[] = {{8, 6}};
    std::vector<Placement> places = {{0, 0, 0, 20, 15, Rotation::Upright}};
    InstantGpu gpu;
    Upscaler up;
    up.set_up(&gpu);
    ASSERT_TRUE(up.ready());
    Slots slots;
    Source src{frames, native, 1};
    auto r = slots.refresh(places, src, up);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.in_flight);
    ASSERT_EQ(slots.slots().size(), 1u);
    const Slot& slot = slots.slots()[0];
    ASSERT_TRUE(slot.texture);  // the batch was done in time: no processor stand-in
    EXPECT_FALSE(slot.image);
    EXPECT_EQ(slot.texture->width, 20u);
    EXPECT_EQ(slot.texture->height, 15u);
    const uint64_t first = slot.texture->id;
    EXPECT_EQ(up.lent(), 1u);

    src.serial = 2;
    (void)slots.refresh(places, src, up);
    ASSERT_TRUE(slots.slots()[0].texture);
    EXPECT_NE(slots.slots()[0].texture->id, first);
    EXPECT_EQ(up.lent(), 1u);  // the first went back

    // A processor style replaces it; the texture goes back too.
    src.serial = 3;
    src.style = DrawingStyle::LcdGrid;
    (void)slots.refresh(places, src, up);
    EXPECT_TRUE(slots.slots()[0].image);
    EXPECT_FALSE(slots.slots()[0].texture);
    EXPECT_EQ(up.lent(), 0u);
}

TEST(Slots, RebuildOnlyWhenTheKeyChanges) {
    const Frame top = checker(8, 6), bottom = checker(8, 6);
    const Frame* frames[] = {&top, &bottom};
    const ScreenSize native[] = {{8, 6}, {8, 6}};
    std::vector<Placement> places = {{0, 0, 0, 16, 12, Rotation::Upright}, {1, 0, 12, 16, 12, Rotation::Upright}};
    Slots slots;
    Source src{frames, native, 1};
    EXPECT_TRUE(slots.refresh(places, src).empty());
    ASSERT_EQ(slots.slots().size(), 2u);
    const auto first = *slots.slots()[0].image;
    EXPECT_EQ(first.width(), 16u);  // k = 2
    EXPECT_TRUE(slots.refresh(places, src).empty());
    EXPECT_EQ(*slots.slots()[0].image, first);  // unchanged key: same image

    src.serial = 2;  // a new frame rebuilds every slot showing one
    EXPECT_EQ(slots.refresh(places, src).size(), 2u);
    EXPECT_FALSE(*slots.slots()[0].image == first);

    slots.invalidate();
    EXPECT_EQ(slots.refresh(places, src).size(), 2u);

    places.pop_back();  // a removed slot hands its image back
    EXPECT_EQ(slots.refresh(places, src).size(), 1u);

    // A placement without a frame keeps what it shows.
    const Frame* none[] = {nullptr, nullptr};
    Source gone{none, native, 3};
    const auto shown = *slots.slots()[0].image;
    EXPECT_TRUE(slots.refresh(places, gone).empty());
    EXPECT_EQ(*slots.slots()[0].image, shown);
}

TEST(Slots, QuickPicturesPerStyle) {
    const Frame f = checker(4, 4);
    EXPECT_EQ(quick_picture(f, DrawingStyle::Sharp, 3, 1, Rotation::Upright, false), filter::enlarge(f, 3));
    // Rounded uses the plain enlargement while the upscaler may still come, EPX once it failed.
    EXPECT_EQ(quick_picture(f, DrawingStyle::Rounded, 2, 1, Rotation::Upright, false), filter::enlarge(f, 2));
    EXPECT_EQ(quick_picture(f, DrawingStyle::Rounded, 2, 1, Rotation::Upright, true), filter::scale2x(f));
    EXPECT_EQ(quick_picture(f, DrawingStyle::Rounded, 5, 1, Rotation::Upright, true), filter::scale3x(f));
    EXPECT_EQ(quick_picture(f, DrawingStyle::Rounded, 2, 2, Rotation::Upright, true), filter::enlarge(f, 2));
    // LCD grid at k = 3 on a native frame; a cell of 1 is plain.
    EXPECT_EQ(quick_picture(f, DrawingStyle::LcdGrid, 3, 1, Rotation::Upright, false),
              filter::shade(f, 3, filter::lcd_grid(3)));
    EXPECT_EQ(quick_picture(f, DrawingStyle::LcdGrid, 1, 1, Rotation::Upright, false), f);
    // A 2x render-scale frame at k = 1 still gets a cell of 2.
    EXPECT_EQ(quick_picture(f, DrawingStyle::Scanlines, 1, 2, Rotation::Upright, false),
              filter::shade(f, 1, filter::scanlines(2)));

    // Scanlines on a screen turned 90°: dark columns, every row alike.
    Frame white(2, 2);
    white.pixels.assign(4, 0xFFC8C8C8u);
    const Frame turned = quick_picture(prepare(white, nullptr, Rotation::Cw90), DrawingStyle::Scanlines, 3, 1,
                                       Rotation::Cw90, false);
    for (uint32_t y = 1; y < turned.height; ++y)
        for (uint32_t x = 0; x < turned.width; ++x) ASSERT_EQ(turned.at(x, y), turned.at(x, 0));
    EXPECT_LT(turned.at(0, 0) & 0xFF, 0xC8u);  // dark column
    EXPECT_EQ(turned.at(1, 0) & 0xFF, 0xD4u);  // bright: 200 × 272 ÷ 256
}
