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
    // Edge marking and fog on, so the band's margin rows are read as edge marking's neighbours.
    bool effects = false;
    // No polygon writes translucent depths, so polygons that only blend leave margin rows alone.
    bool no_translucent_depth = false;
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
    if (c.effects) {
        config.edge_marking = true;
        for (auto& e : config.edge_colours) e = static_cast<uint16_t>(below(0x8000));
        config.fog = true;
        config.fog_alpha_only = below(4) == 0;
        config.fog_colour = below(0x8000) | below(32) << 16;
        config.fog_shift = static_cast<uint8_t>(between(4, 10));
        config.fog_offset = static_cast<uint16_t>(below(0x4000));
        for (auto& d : config.fog_table) d = static_cast<uint8_t>(below(128));
    }

    int group_x = 0, group_y = 0;
    for (uint32_t p = 0; p < 400; ++p) {
        Polygon polygon;
        polygon.first_vertex = static_cast<uint32_t>(scene.vertices.size());
        polygon.vertex_count = static_cast<uint8_t>(below(8) == 0 ? between(4, 10) : 3);
        const uint32_t mode = below(4), alpha = below(6) == 0 ? 0 : below(3) == 0 ? between(1, 30) : 31;
        const uint32_t id = below(5) == 0 ? 0 : below(64);
        const uint32_t translucent_depth = c.no_translucent_depth ? 0 : below(2);
        polygon.attributes = mode << 4 | alpha << 16 | id << 24 | translucent_depth << 11 | (below(5) == 0) << 14 |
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
        // The band's own rows in full; of the margin rows around them, which are never shown, what
        // edge marking reads (so only filled with it on): the top layer's depths, opaque IDs and
        // edge coverages.
        const size_t width = 256 * static_cast<size_t>(scale);
        const auto [own_first, own_end] = got.own_rows();
        ASSERT_EQ(own_end - own_first, drawn[i].end - drawn[i].start) << what << " band " << i;
        for (size_t k = 0; k < got.pixels; ++k) {
            const size_t row = k / width;
            const bool own = row >= static_cast<size_t>(own_first) && row < static_cast<size_t>(own_end);
            if (!own && !scene.config.edge_marking) continue;
            for (size_t at : {k, k + got.pixels}) {
                if (!own && at != k) continue;
                if (own) { ASSERT_EQ(got.colour[at], want.colour[at]) << what << " band " << i << " pixel " << at; }
                ASSERT_EQ(got.depth[at], want.depth[at]) << what << " band " << i << " pixel " << at;
                if (own) {
                    ASSERT_EQ(got.attributes[at], want.attributes[at]) << what << " band " << i << " pixel " << at;
                }
                ASSERT_EQ(got.attributes[at][1], want.attributes[at][1]) << what << " band " << i << " pixel " << at;
                ASSERT_EQ(got.attributes[at][3], want.attributes[at][3]) << what << " band " << i << " pixel " << at;
            }
        }
        ASSERT_TRUE(std::equal(got.stencil.begin() + own_first * width, got.stencil.begin() + own_end * width,
                               want.stencil.begin() + own_first * width))
            << what << " band " << i;
        for (size_t k = 0; k < got.pixels; ++k) covered += got.attributes[k][1] != 5 || got.attributes[k][2] != 0xFF;
    }
    // The scene drew over a good part of the frame, so the comparison saw many polygons' pixels.
    size_t pixels = 0;
    for (const auto& band : drawn) pixels += band.buffers->pixels;
    EXPECT_GT(covered * 5, pixels) << what;
}

// Appends an opaque polygon (an outline with `alpha` 0) with the points `points`, all at `depth`.
void add_flat(render::Scene& scene, const std::vector<std::pair<int, int>>& points, uint32_t depth, uint32_t id,
              uint32_t alpha = 31) {
    Polygon polygon;
    polygon.first_vertex = static_cast<uint32_t>(scene.vertices.size());
    polygon.vertex_count = static_cast<uint8_t>(points.size());
    polygon.attributes = alpha << 16 | id << 24 | 0xC0;
    polygon.top = 1 << 20;
    polygon.bottom = -(1 << 20);
    for (const auto& [x, y] : points) {
        ScreenVertex vertex;
        vertex.x = x;
        vertex.y = y;
        vertex.depth = depth;
        vertex.w = 0x1000;
        vertex.r = static_cast<uint8_t>(x & 63);
        vertex.g = static_cast<uint8_t>(y & 63);
        vertex.b = static_cast<uint8_t>(id);
        polygon.top = std::min(polygon.top, y);
        polygon.bottom = std::max(polygon.bottom, y);
        scene.vertices.push_back(vertex);
    }
    scene.order.push_back(static_cast<uint32_t>(scene.polygons.size()));
    scene.polygons.push_back(polygon);
}

// One frame of `scene` drawn by the renderer's workers at `scale` (and natively).
void draw_on_workers(render::Renderer& renderer, int scale, const render::Scene& scene) {
    renderer.set_scale(scale);
    renderer.bands = render::bands(1, 8);
    renderer.writable_scene() = scene;
    renderer.dispatch();
    renderer.receive_all();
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
        {.scale = 1, .workers = 1, .anti_aliasing = true, .seed = 29, .effects = true},
        {.scale = 1, .workers = 4, .depth_from_w = true, .seed = 30, .effects = true},
        {.scale = 2, .workers = 4, .anti_aliasing = true, .same_w = true, .seed = 31, .effects = true},
        {.scale = 3, .workers = 1, .anti_aliasing = true, .seed = 32, .effects = true},
        {.scale = 2, .workers = 1, .seed = 33, .receding = true, .effects = true},
        {.scale = 1, .workers = 4, .anti_aliasing = true, .seed = 34, .effects = true, .no_translucent_depth = true},
        {.scale = 2, .workers = 1, .seed = 35, .effects = true, .no_translucent_depth = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", scale " << c.scale << ", " << c.workers
                                        << " workers" << (c.flat_depths ? ", flat depths" : "")
                                        << (c.receding ? ", receding" : "")
                                        << (c.equal_steps ? ", equal steps" : "")
                                        << (c.effects ? ", edge marking and fog" : "")
                                        << (c.no_translucent_depth ? ", no translucent depths" : ""));
        const render::Scene scene = random_scene(c);
        render::Renderer renderer(c.workers);
        draw_on_workers(renderer, c.scale, scene);
        expect_same_as_general(scene, renderer.bands, 1, "native");
        if (c.scale > 1) expect_same_as_general(scene, renderer.scaled_bands, c.scale, "scaled");
    }
}

// Polygons lying behind an opaque wall over their rows and columns except for a few pixels: in
// their leftmost or rightmost columns, beyond a block border, or in the rows at either end, across
// band borders. Whatever peeks out is drawn as by the general path.
TEST(Gpu3dRenderPaths, PolygonsBehindAWallShowWhatPeeksOut) {
    struct Shape {
        const char* what;
        bool anti_aliasing;
        int wall[4];  // left, right, top, bottom
        int points[3][2];
    };
    const Shape shapes[] = {
        {"leftmost columns", false, {64, 256, 0, 192}, {{61, 30}, {250, 40}, {61, 48}}},
        {"rightmost columns", false, {0, 192, 0, 192}, {{10, 100}, {194, 100}, {194, 108}}},
        {"bottom rows", false, {0, 256, 0, 100}, {{20, 80}, {200, 90}, {60, 121}}},
        {"top rows", true, {0, 256, 95, 192}, {{20, 70}, {200, 90}, {60, 121}}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        render::Scene scene;
        scene.config.anti_aliasing = shape.anti_aliasing;
        scene.config.edge_marking = true;
        scene.config.clear_colour = 0x1084 | 31u << 16 | 5u << 24;
        scene.config.clear_depth = 0x7FFF00;
        auto add = [&](std::vector<std::pair<int, int>> points, uint32_t depth, uint32_t id) {
            add_flat(scene, points, depth, id);
        };
        const auto [left, right, top, bottom] = shape.wall;
        add({{left, top}, {right, top}, {right, bottom}, {left, bottom}}, 0x100000, 9);
        const auto& p = shape.points;
        add({{p[0][0], p[0][1]}, {p[1][0], p[1][1]}, {p[2][0], p[2][1]}}, 0x200000, 7);
        render::Renderer renderer(1);
        draw_on_workers(renderer, 1, scene);
        expect_same_as_general(scene, renderer.bands, 1, shape.what);
        // The polygon behind shows some pixels, the ones that must not be left out.
        auto whole = render::pixel::Buffers::make(1, 0, 192);
        render::draw_band(scene, whole, render::Path::general);
        EXPECT_GT(std::count_if(whole.attributes.begin(), whole.attributes.begin() + 256 * 192,
                                [](const auto& a) { return a[1] == 7; }),
                  0);
    }
}

// Bands see the rows around their own only through their margins: the lines every band shows
// (drawn by the workers, margins without colours, or not at all without edge marking) are those of
// the frame drawn whole as one band, with edge marking, fog and anti-aliasing over polygons that
// cross the bands' borders.
TEST(Gpu3dRenderPaths, BandsShowTheFrameDrawnWhole) {
    const Case cases[] = {
        {.scale = 1, .workers = 4, .anti_aliasing = true, .seed = 41, .effects = true},
        {.scale = 1, .workers = 1, .seed = 42, .receding = true, .effects = true},
        {.scale = 2, .workers = 4, .anti_aliasing = true, .same_w = true, .seed = 43, .effects = true},
        {.scale = 3, .workers = 4, .anti_aliasing = true, .seed = 44, .effects = true},
        {.scale = 2, .workers = 4, .anti_aliasing = true, .seed = 45},  // margins not filled
        {.scale = 1, .workers = 1, .anti_aliasing = true, .seed = 46, .effects = true, .no_translucent_depth = true},
        {.scale = 3, .workers = 4, .seed = 47, .effects = true, .no_translucent_depth = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", scale " << c.scale);
        const render::Scene scene = random_scene(c);
        render::Renderer renderer(c.workers);
        draw_on_workers(renderer, c.scale, scene);
        const auto& list = c.scale > 1 ? renderer.scaled_bands : renderer.bands;
        auto whole = render::pixel::Buffers::make(c.scale, 0, 192 * c.scale);
        render::draw_band(scene, whole, render::Path::general);
        const size_t width = 256 * static_cast<size_t>(c.scale);
        size_t marked = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& b = *list[i].buffers;
            for (int line = list[i].start; line < list[i].end; ++line)
                for (size_t x = 0; x < width; ++x) {
                    const uint32_t got = b.colour[static_cast<size_t>(line - b.first_row) * width + x];
                    const uint32_t want = whole.colour[static_cast<size_t>(line) * width + x];
                    ASSERT_EQ(got, want) << "band " << i << " line " << line << " column " << x;
                    marked += whole.attributes[static_cast<size_t>(line) * width + x][3] == 16;
                }
        }
        // Edge marking coloured many pixels (with anti-aliasing, those it marked carry coverage 16).
        if (c.anti_aliasing && c.effects) { EXPECT_GT(marked, 1000u); }
    }
}

// A band's margin rows hold what edge marking compares its first and last lines with, so polygons
// whose first or last row is a margin row are drawn there: a nearer polygon starting on the line
// below a band and a nearer outline ending on the line above the next band keep the far polygons
// beside them unmarked, as in the frame drawn whole.
TEST(Gpu3dRenderPaths, PolygonsStartingOrEndingInABandsMarginRows) {
    render::Scene scene;
    scene.config.edge_marking = true;
    scene.config.clear_colour = 0x1084 | 31u << 16 | 5u << 24;
    scene.config.clear_depth = 0x7FFF00;
    for (uint16_t& colour : scene.config.edge_colours) colour = 0x7C1F;
    render::Renderer renderer(1);
    renderer.bands = render::bands(1, 8);
    for (size_t i = 0; i + 1 < renderer.bands.size(); ++i) {
        const int line = renderer.bands[i].end, x = 8 + static_cast<int>(i) * 32;
        auto square = [](int left, int top, int bottom) {
            return std::vector<std::pair<int, int>>{{left, top}, {left + 12, top}, {left + 12, bottom}, {left, bottom}};
        };
        // The far polygon ends on the band's last line, the near one starts below it.
        add_flat(scene, square(x, line - 6, line), 0x300000, 8);
        add_flat(scene, square(x, line, line + 6), 0x100000, 16);
        // The far polygon starts on the next band's first line, the near outline ends above it.
        add_flat(scene, square(x + 16, line, line + 6), 0x300000, 24);
        add_flat(scene, square(x + 16, line - 6, line - 1), 0x100000, 32, 0);
    }
    draw_on_workers(renderer, 1, scene);
    auto whole = render::pixel::Buffers::make(1, 0, 192);
    render::draw_band(scene, whole, render::Path::general);
    for (const auto& band : renderer.bands) {
        const auto& b = *band.buffers;
        for (int line = band.start; line < band.end; ++line)
            for (size_t x = 0; x < 256; ++x)
                ASSERT_EQ(b.colour[static_cast<size_t>(line - b.first_row) * 256 + x],
                          whole.colour[static_cast<size_t>(line) * 256 + x])
                    << "line " << line << " column " << x;
    }
    // The far polygons' edges away from the near ones are marked, those beside them are not.
    const size_t line = static_cast<size_t>(renderer.bands[0].end), x = 8 + 5;
    const auto colour = [&](size_t row, size_t column) { return whole.colour[row * 256 + column] & 0x3FFFF; };
    const uint32_t marked = colour(line - 6, x);
    EXPECT_NE(colour(line - 1, x), marked);
    EXPECT_NE(colour(line, x + 16), marked);
    EXPECT_EQ(colour(line + 5, x + 16), marked);
}

}  // namespace
