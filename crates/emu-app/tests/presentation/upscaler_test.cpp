// The upscaler's states, job cache and batches over a recording stand-in for the GPU.

#include "view/screens/upscaler.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace kivrel::view::screens;
using kivrel::gpu_upscale::GpuError;
using emu_core::video::Frame;

namespace {

// Finishes every pass at once; reads and fences answer after `delay` polls.
class FakeGpu : public uifw::Gpu {
public:
    // made counts created textures so reuse can be checked; every texture, pass, read and fence id
    // comes from the shared counter next, so no two are alike.
    uifw::Result<uifw::GpuTexture> create_texture(uint32_t w, uint32_t h, const uint8_t*) override {
        ++made;
        return uifw::GpuTexture{++next, w, h};
    }
    uifw::Result<void> upload_rgba(const uifw::GpuTexture&, const uint8_t*) override { return emu_core::ok; }
    uifw::Result<void> upload_argb(const uifw::GpuTexture&, const uint32_t*) override { return emu_core::ok; }
    uifw::Result<uint64_t> compile_pass(const std::string& body) override {
        // A broken GPU fails every compile with a log line, which the upscaler joins into its
        // set-up error.
        if (broken) return emu_core::err(uifw::Error{"the pass did not compile", {"0:1: syntax error"}});
        (void)body;
        return ++next;
    }
    uifw::Result<void> run_pass(uint64_t pass, const std::vector<uifw::GpuTexture>&, const uifw::GpuTexture&,
                                const std::vector<uifw::GpuUniform>&, uifw::Sampling) override {
        passes.push_back(pass);
        return emu_core::ok;
    }
    // A read remembers the texture size and the delay; finish_read without waiting returns nothing
    // until that many polls have passed, then w × h × 4 bytes of 7, and an unknown read id returns
    // nothing.
    uifw::Result<uint64_t> begin_read(const uifw::GpuTexture& t) override {
        reads[++next] = {t.width, t.height, delay};
        return next;
    }
    std::optional<std::vector<uint8_t>> finish_read(uint64_t read, bool wait) override {
        auto it = reads.find(read);
        if (it == reads.end()) return std::nullopt;
        if (!wait && it->second.polls_left > 0) {
            --it->second.polls_left;
            return std::nullopt;
        }
        std::vector<uint8_t> px(size_t(it->second.w) * it->second.h * 4, 7);
        reads.erase(it);
        return px;
    }
    uifw::Result<uint64_t> fence() override {
        fences[++next] = delay;
        return next;
    }
    // An unknown fence counts as done; a known one counts down its delay like a read, unless the
    // caller waits.
    bool fence_done(uint64_t fence, bool wait) override {
        auto it = fences.find(fence);
        if (it == fences.end()) return true;
        if (!wait && it->second > 0) {
            --it->second;
            return false;
        }
        fences.erase(it);
        return true;
    }
    void release(const uifw::GpuTexture&) override { ++released; }
    void release_pass(uint64_t) override {}

    struct Read {
        uint32_t w, h;
        int polls_left;
    };
    bool broken = false;
    int delay = 0;
    uint64_t next = 0;
    int made = 0, released = 0;
    std::vector<uint64_t> passes;
    std::map<uint64_t, Read> reads;
    std::map<uint64_t, int> fences;
};

// Requests are for screen 0 at factor 1 unless given otherwise.
GpuRequest request(const Frame& f, uint32_t w, uint32_t h, Kernel k = Kernel::Sharp, uint32_t factor = 1) {
    return {0, &f, factor, w, h, k};
}

}  // namespace

// The set-up error is kept in the upscaler and returned by only the first take_start_error; a null
// GPU also leaves it failed, with an empty error.
TEST(Upscaler, SetUpFailureIsKeptAndHandedOutOnce) {
    FakeGpu gpu;
    gpu.broken = true;
    Upscaler up;
    up.set_up(&gpu);
    EXPECT_TRUE(up.failed());
    auto e = up.take_start_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "cannot set up the GPU: the pass did not compile: 0:1: syntax error");
    EXPECT_FALSE(up.take_start_error());

    Upscaler none;
    none.set_up(nullptr);
    EXPECT_TRUE(none.failed());
    EXPECT_EQ(none.take_start_error(), GpuError{});
}

// With a delay of 2 the batch is not done at once; a second submit while busy starts nothing, a
// zero wait returns no textures, and a 50 ms wait returns both in request order.
TEST(Upscaler, BatchesComeBackInOrderAndOneAtATime) {
    FakeGpu gpu;
    gpu.delay = 2;
    Upscaler up;
    up.set_up(&gpu);
    ASSERT_TRUE(up.ready());
    const Frame a(8, 6), b(8, 6);
    const GpuRequest both[] = {request(a, 16, 12), request(b, 24, 18)};
    EXPECT_FALSE(up.submit(both));
    EXPECT_TRUE(up.busy());
    EXPECT_FALSE(up.submit(both));  // a batch is still on the GPU: nothing new
    EXPECT_EQ(up.cached().size(), 2u);
    EXPECT_FALSE(up.take(std::chrono::microseconds(0)).textures);  // not done yet
    auto t = up.take(std::chrono::milliseconds(50));
    ASSERT_TRUE(t.textures);
    ASSERT_EQ(t.textures->size(), 2u);
    EXPECT_EQ((*t.textures)[0].width, 16u);
    EXPECT_EQ((*t.textures)[0].height, 12u);
    EXPECT_EQ((*t.textures)[1].width, 24u);
    EXPECT_EQ((*t.textures)[1].height, 18u);
    EXPECT_FALSE(up.busy());
}

// Handed-out textures stay lent until recycled, so the second batch draws into a new one; a second
// recycle of the same texture is ignored, and the next batch reuses the returned texture without
// creating one.
TEST(Upscaler, HandedOutTexturesAreNeverDrawnIntoUntilGivenBack) {
    FakeGpu gpu;
    Upscaler up;
    up.set_up(&gpu);
    const Frame f(8, 6);
    const GpuRequest one[] = {request(f, 16, 12)};
    ASSERT_FALSE(up.submit(one));
    auto first = up.take(std::chrono::milliseconds(10)).textures;
    ASSERT_TRUE(first);
    ASSERT_FALSE(up.submit(one));
    auto second = up.take(std::chrono::milliseconds(10)).textures;
    ASSERT_TRUE(second);
    EXPECT_NE(first->front().id, second->front().id);  // the first is still shown
    EXPECT_EQ(up.lent(), 2u);
    up.recycle(first->front());
    up.recycle(first->front());  // twice: no effect
    EXPECT_EQ(up.lent(), 1u);
    const int made = gpu.made;
    ASSERT_FALSE(up.submit(one));
    auto third = up.take(std::chrono::milliseconds(10)).textures;
    ASSERT_TRUE(third);
    EXPECT_EQ(third->front().id, first->front().id);  // the given-back texture, reused
    EXPECT_EQ(gpu.made, made);
}

// After jobs of widths 10 to 17, reusing width 10 moves it to the back, so the ninth job, width
// 30, evicts width 11; the front is then 12, position 6 holds 10 and the back holds 30.
TEST(Upscaler, TheCacheKeepsEightJobsAndNeverDropsOneOfTheBatch) {
    FakeGpu gpu;
    Upscaler up;
    up.set_up(&gpu);
    const Frame f(8, 6);
    for (uint32_t i = 0; i < 8; ++i) {
        const GpuRequest one[] = {request(f, 10 + i, 10)};
        ASSERT_FALSE(up.submit(one));
        ASSERT_TRUE(up.take(std::chrono::milliseconds(10)).textures);
    }
    ASSERT_EQ(up.cached().size(), 8u);
    // Reusing the oldest moves it to the end; a ninth job then evicts the second oldest.
    const GpuRequest oldest[] = {request(f, 10, 10)};
    ASSERT_FALSE(up.submit(oldest));
    (void)up.take(std::chrono::milliseconds(10));
    const GpuRequest ninth[] = {request(f, 30, 10)};
    ASSERT_FALSE(up.submit(ninth));
    (void)up.take(std::chrono::milliseconds(10));
    auto keys = up.cached();
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys.front().out_width, 12u);
    EXPECT_EQ(keys[6].out_width, 10u);
    EXPECT_EQ(keys.back().out_width, 30u);

    // One batch needing more than eight jobs keeps them all.
    std::vector<Frame> frames(10, Frame(8, 6));
    // A batch of ten distinct jobs lets the cache grow to ten rather than evict a job the batch
    // needs.
    std::vector<GpuRequest> many;
    for (uint32_t i = 0; i < 10; ++i) many.push_back(request(frames[i], 50 + i, 10));
    ASSERT_FALSE(up.submit(many));
    EXPECT_EQ(up.cached().size(), 10u);
}

// A 20000-wide output is beyond 16384, so submit returns the error and the upscaler stays failed;
// since submit already returned it, take_start_error has nothing, and later submits start nothing.
TEST(Upscaler, AnOutputOutOfRangeFailsTheUpscalerForGood) {
    FakeGpu gpu;
    Upscaler up;
    up.set_up(&gpu);
    const Frame f(256, 192);
    const GpuRequest wide[] = {request(f, 20000, 100)};
    auto e = up.submit(wide);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "cannot upscale to 20000\u00d7100");
    EXPECT_TRUE(up.failed());
    EXPECT_FALSE(up.take_start_error());  // nothing left to report
    const GpuRequest fine[] = {request(f, 512, 384)};
    EXPECT_FALSE(up.submit(fine));
    EXPECT_FALSE(up.busy());
}

// request_cell gives the factor as the cell when the frame divides by it, 512 over 2, and 1 for
// 511; a Rounded request with cell 2 runs four passes and records cell 2 in its cached job, while
// at factor 1 it runs one pass.
TEST(Upscaler, RoundedPixelsOfA3dFrameTakeTheThreePassRoad) {
    FakeGpu gpu;
    Upscaler up;
    up.set_up(&gpu);
    const Frame f(512, 384);  // a DS screen at render scale 2
    EXPECT_EQ(request_cell(f, 2), 2u);
    EXPECT_EQ(request_cell(Frame(511, 384), 2), 1u);
    const GpuRequest r[] = {request(f, 1024, 768, Kernel::Rounded, 2)};
    ASSERT_FALSE(up.submit(r));
    // split_cells, near_3d, the smooth picture, beside_3d.
    EXPECT_EQ(gpu.passes.size(), 4u);
    EXPECT_EQ(up.cached().front().cell, 2u);
    gpu.passes.clear();
    (void)up.take(std::chrono::milliseconds(10));
    const Frame small(256, 192);
    const GpuRequest plain[] = {request(small, 1024, 768, Kernel::Rounded, 1)};
    ASSERT_FALSE(up.submit(plain));
    EXPECT_EQ(gpu.passes.size(), 1u);
}
