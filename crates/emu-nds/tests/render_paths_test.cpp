// The band jobs' specialised filling (spans stepped per pixel, tests and shading fitted to each
// polygon) against the general path (every pixel's values from the formulas, shading modes looked
// up per pixel) on random scenes: random polygons in every texture format and shading mode, with
// and without perspective, at scales 1 and 2, drawn by one and by four workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "emu_nds/gpu3d/render.hpp"

namespace {

namespace render = emu_nds::gpu3d::render;
using emu_nds::gpu3d::polygon::Polygon;
using emu_nds::gpu3d::polygon::ScreenVertex;

struct Case {
    int scale;
    unsigned workers;
    bool anti_aliasing;
    bool depth_from_w;
    bool same_w;  // every vertex of a polygon at one w (screen-linear spans)
    uint32_t seed;
    // Each polygon flat at one of a few depths around the clear depth and the ends of the range, so
    // the depth test meets equal depths.
    bool flat_depths = false;
    // Each polygon behind the ones before it, so that many of a polygon's rows lie wholly or at
    // either end behind pixels already drawn.
    bool receding = false;
    // Groups of four polygons over one place at depths D, D + 0x40, D + 0x100 (passing the
    // depth-equal test over D and writing a farther depth) and D + 0x80 (in front of that again).
    bool equal_steps = false;
};

render::Scene random_scene(const Case& c) {
    std::mt19937 random(c.seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto between = [&](int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint32_t>(hi - lo + 1))); };
    render::Scene scene;
    for (auto& b : scene.texture) b = static_cast<uint8_t>(random());
    for (auto& b : scene.palette) b = static_cast<uint8_t>(random());
    for (auto& t : scene.toon)
        for (auto& channel : t) channel = static_cast<uint8_t>(below(64));
    auto& config = scene.config;
    config.texture_mapping = 1;
    config.highlight_shading = below(2);
    config.alpha_test = below(2);
    config.alpha_test_ref = static_cast<uint8_t>(below(32));
    config.alpha_blending = below(4) != 0;
    config.anti_aliasing = c.anti_aliasing;
    config.clear_colour = 0x1084 | 31u << 16 | 5u << 24;
    config.clear_depth = 0x7FFF00 + below(0x100);
    scene.depth_from_w = c.depth_from_w;

    int group_x = 0, group_y = 0;
    for (uint32_t p = 0; p < 400; ++p) {
        Polygon polygon;
        polygon.first_vertex = static_cast<uint32_t>(scene.vertices.size());
        polygon.vertex_count = static_cast<uint8_t>(below(8) == 0 ? between(4, 10) : 3);
        const uint32_t mode = below(4), alpha = below(6) == 0 ? 0 : below(3) == 0 ? between(1, 30) : 31;
        const uint32_t id = below(5) == 0 ? 0 : below(64);
        polygon.attributes = mode << 4 | alpha << 16 | id << 24 | below(2) << 11 | (below(5) == 0) << 14 |
                             below(2) << 15 | 0xC0;
        // Every format, a small texture of any size, with random wrapping, flipping and transparency.
        const uint32_t format = p % 8;
        polygon.texture_parameters = format << 26 | below(4) << 20 | below(4) << 23 | below(16) << 16 |
                                     below(2) << 29 | below(0x10000);
        polygon.palette_base = below(0x2000);
        polygon.translucent = alpha > 0 && alpha < 31;
        polygon.zero_area = below(30) == 0;
        // A small polygon around a random centre, some crossing the screen's edges.
        int cx = between(-20, 275), cy = between(-20, 211), size = between(2, 60);
        if (c.equal_steps) {
            if (p % 4 == 0) group_x = cx, group_y = cy;
            cx = group_x, cy = group_y, size = between(30, 60);
            const uint32_t no_shadow = (polygon.attributes >> 4 & 3) == 3 ? 3u << 4 : 0;
            polygon.attributes = (polygon.attributes & ~(1u << 14) & ~no_shadow) | (p % 4 == 2 ? 1u << 14 : 0);
        }
        const int32_t w = between(1, 0xFFFF);
        polygon.top = 1 << 20;
        polygon.bottom = -(1 << 20);
        for (int v = 0; v < polygon.vertex_count; ++v) {
            ScreenVertex vertex;
            vertex.x = cx + between(-size, size);
            vertex.y = cy + between(-size, size);
            vertex.depth = below(0x1000000);
            static constexpr uint32_t STEPS[4] = {0, 0x40, 0x100, 0x80};
            if (c.equal_steps) vertex.depth = 0x400000 + (p / 4 % 8) * 0x1000 + STEPS[p % 4];
            if (c.receding) vertex.depth = std::min<uint32_t>(p * 0x9000 + below(0x20000), 0xFFFFFF);
            if (c.flat_depths) {
                const uint32_t levels[] = {0, 1, config.clear_depth - 1, config.clear_depth, 0xFFFFFE, 0xFFFFFF};
                vertex.depth = levels[p % 6];
            }
            vertex.w = c.same_w ? w : below(12) == 0 ? between(0x10000, 0x3FFFFF) : between(1, 0xFFFF);
            vertex.r = static_cast<uint8_t>(below(64));
            vertex.g = static_cast<uint8_t>(below(64));
            vertex.b = static_cast<uint8_t>(below(64));
            vertex.s = between(-4096, 4096);
            vertex.t = between(-4096, 4096);
            vertex.subpixel = std::pair{vertex.x * 256 + between(0, 255), vertex.y * 256 + between(0, 255)};
            polygon.top = std::min(polygon.top, vertex.y);
            polygon.bottom = std::max(polygon.bottom, vertex.y);
            scene.vertices.push_back(vertex);
        }
        scene.order.push_back(static_cast<uint32_t>(scene.polygons.size()));
        scene.polygons.push_back(polygon);
    }
    return scene;
}

// The bands of a list drawn again through the general path.
void expect_same_as_general(const render::Scene& scene, const std::vector<render::Band>& drawn, int scale,
                            const char* what) {
    const auto reference = render::bands(scale, static_cast<int>(drawn.size()));
    size_t covered = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
        ASSERT_TRUE(drawn[i].buffers.has_value());
        const auto& got = *drawn[i].buffers;
        auto want = *reference[i].buffers;
        render::draw_band(scene, want, render::Path::general);
        ASSERT_EQ(got.pixels, want.pixels);
        for (size_t k = 0; k < got.colour.size(); ++k) {
            ASSERT_EQ(got.colour[k], want.colour[k]) << what << " band " << i << " pixel " << k;
            ASSERT_EQ(got.depth[k], want.depth[k]) << what << " band " << i << " pixel " << k;
            ASSERT_EQ(got.attributes[k], want.attributes[k]) << what << " band " << i << " pixel " << k;
        }
        ASSERT_EQ(got.stencil, want.stencil) << what << " band " << i;
        for (size_t k = 0; k < got.pixels; ++k) covered += got.attributes[k][1] != 5 || got.attributes[k][2] != 0xFF;
    }
    // The scene drew over a good part of the frame, so the comparison saw many polygons' pixels.
    size_t pixels = 0;
    for (const auto& band : drawn) pixels += band.buffers->pixels;
    EXPECT_GT(covered * 5, pixels) << what;
}

TEST(Gpu3dRenderPaths, SpecialisedFillingMatchesTheGeneralPath) {
    const Case cases[] = {
        {1, 1, false, false, false, 11}, {1, 4, true, false, false, 12}, {1, 1, true, true, false, 13},
        {1, 4, false, true, true, 14},   {1, 4, true, false, true, 15},  {2, 1, true, false, false, 16},
        {2, 4, false, true, false, 17},  {2, 4, true, true, true, 18},   {2, 1, false, false, true, 19},
        {1, 1, true, false, false, 20, true}, {2, 4, false, false, true, 21, true},
        {1, 1, true, false, false, 22, false, true}, {1, 4, false, true, false, 23, false, true},
        {2, 1, true, false, true, 24, false, true}, {2, 4, false, false, false, 25, false, true},
        {1, 1, false, false, true, 26, false, false, true}, {1, 4, true, false, true, 27, false, false, true},
        {2, 1, false, false, true, 28, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", scale " << c.scale << ", " << c.workers
                                        << " workers" << (c.flat_depths ? ", flat depths" : "")
                                        << (c.receding ? ", receding" : "")
                                        << (c.equal_steps ? ", equal steps" : ""));
        const render::Scene scene = random_scene(c);
        render::Renderer renderer(c.workers);
        renderer.set_scale(c.scale);
        renderer.bands = render::bands(1, 8);
        renderer.writable_scene() = scene;
        renderer.dispatch();
        renderer.receive_all();
        expect_same_as_general(scene, renderer.bands, 1, "native");
        if (c.scale > 1) expect_same_as_general(scene, renderer.scaled_bands, c.scale, "scaled");
    }
}

}  // namespace
