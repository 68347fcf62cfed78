/*
 * Executes geometry commands. Matrix commands go to Matrices, and attribute commands update
 * colour, texture coordinates and lighting. Vertex commands transform positions through the clip
 * matrix and gather them into the current primitive. Each complete primitive goes to emit, which
 * culls, clips and maps it to the viewport, then appends it to the back list unless a polygon or
 * vertex limit sets overflow. Test commands store results for register reads.
 */
#include <algorithm>

#include "emu_nds/gpu3d/geometry.hpp"

namespace emu_nds::gpu3d::geometry {

using clip::ClipVertex;
using matrix::Matrices;
using matrix::Matrix;

namespace {

// Sign-extends the 10-bit field at shift: 0x3FF gives −1 and 0x1FF gives 511.
int32_t s10(uint32_t word, int shift) {
    return static_cast<int32_t>(static_cast<uint32_t>(word >> shift) << 22) >> 22;
}
int16_t s16(uint64_t word, int shift) { return static_cast<int16_t>(word >> shift); }
// Maps a 5-bit channel to 0–63 as 2n+1, keeping 0 at 0, so 31 becomes 63.
int32_t widen(int c5) { return c5 == 0 ? 0 : 2 * c5 + 1; }

template <typename T>
T clamp(T v, T lo, T hi) {
    return std::min(std::max(v, lo), hi);
}

// Packs three coordinates into 16-bit fields at bits 0, 16 and 32, and vertex sign-extends each
// one back out.
uint64_t pack(int64_t x, int64_t y, int64_t z) {
    return (static_cast<uint64_t>(x) & 0xFFFF) | ((static_cast<uint64_t>(y) & 0xFFFF) << 16) |
           ((static_cast<uint64_t>(z) & 0xFFFF) << 32);
}

}  // namespace

namespace lighting {
Rgb rgb(uint32_t word, int shift) {
    word >>= shift;
    return {static_cast<uint8_t>(word & 31), static_cast<uint8_t>((word >> 5) & 31),
            static_cast<uint8_t>((word >> 10) & 31)};
}
}  // namespace lighting

void Geometry::execute(uint8_t command, const uint32_t* p) {
    switch (command) {
    case 0x10: matrices.set_mode(p[0]); break;
    case 0x11: matrices.push(); break;
    case 0x12: matrices.pop(p[0]); break;
    case 0x13: matrices.store(p[0]); break;
    case 0x14: matrices.restore(p[0]); break;
    case 0x15: matrices.load_identity(); break;
    case 0x16: matrices.load(Matrices::from_4x4(p)); break;
    case 0x17: matrices.load(Matrices::from_4x3(p)); break;
    case 0x18: matrices.multiply(Matrices::from_4x4(p)); break;
    case 0x19: matrices.multiply(Matrices::from_4x3(p)); break;
    case 0x1A: matrices.multiply(Matrices::from_3x3(p)); break;
    case 0x1B: matrices.scale(Matrices::from_scale(p)); break;
    case 0x1C: matrices.multiply(Matrices::from_translation(p)); break;
    case 0x20: colour = static_cast<uint16_t>(p[0] & 0x7FFF); break;
    case 0x21: normal(p[0]); break;
    case 0x22: texcoord(p[0]); break;
    case 0x23: vertex(pack(s16(p[0], 0), s16(p[0], 16), s16(p[1], 0))); break;
    case 0x24:
        // Each 10-bit field is shifted into the top of 16 bits and read back as signed, so 0x200
        // becomes −32768.
        vertex(pack(((p[0] >> 0) & 0x3FF) << 6, ((p[0] >> 10) & 0x3FF) << 6, ((p[0] >> 20) & 0x3FF) << 6));
        break;
    // Commands 0x25–0x27 replace two coordinates and reuse the third from the previous vertex.
    case 0x25: vertex(pack(s16(p[0], 0), s16(p[0], 16), last_z)); break;
    case 0x26: vertex(pack(s16(p[0], 0), last_y, s16(p[0], 16))); break;
    case 0x27: vertex(pack(last_x, s16(p[0], 0), s16(p[0], 16))); break;
    case 0x28:
        // Adds signed 10-bit offsets to the last position, and pack truncates each sum to 16 bits.
        vertex(pack(last_x + s10(p[0], 0), last_y + s10(p[0], 10), last_z + s10(p[0], 20)));
        break;
    // Attributes wait here and take effect only at the next 0x40.
    case 0x29: pending_attributes = p[0]; break;
    case 0x2A: texture_parameters = p[0]; break;
    case 0x2B: palette_base = static_cast<uint16_t>(p[0] & 0x1FFF); break;
    case 0x30:
        material.diffuse = lighting::rgb(p[0]);
        material.ambient = lighting::rgb(p[0], 16);
        // When bit 15 is set, the diffuse value also becomes the current vertex colour.
        if (p[0] & 0x8000) colour = static_cast<uint16_t>(p[0] & 0x7FFF);
        break;
    case 0x31:
        material.specular = lighting::rgb(p[0]);
        material.emission = lighting::rgb(p[0], 16);
        material.table_on = (p[0] & 0x8000) != 0;
        break;
    case 0x32: light_vector(p[0]); break;
    // The top two bits select one of four lights.
    case 0x33: lights[p[0] >> 30].colour = lighting::rgb(p[0]); break;
    case 0x34:
        // 32 words fill 128 shininess bytes, low byte first.
        for (int k = 0; k < 32; ++k)
            for (int j = 0; j < 4; ++j) material.shininess[4 * k + j] = static_cast<uint8_t>(p[k] >> (8 * j));
        break;
    case 0x40:
        // Begin resets the strip state, so a new primitive never shares vertices with the previous
        // one.
        attributes = pending_attributes;
        primitive = static_cast<uint8_t>(p[0] & 3);
        active = true;
        pending_count = 0;
        parity = false;
        shared = false;
        break;
    case 0x60:
        viewport_x1 = static_cast<uint8_t>(p[0]);
        viewport_y1 = static_cast<uint8_t>(p[0] >> 8);
        viewport_x2 = static_cast<uint8_t>(p[0] >> 16);
        viewport_y2 = static_cast<uint8_t>(p[0] >> 24);
        break;
    case 0x70: box_test(p); break;
    case 0x71: position_test(p[0], p[1]); break;
    case 0x72: vector_test(p[0]); break;
    default: break;
    }
}

// Rotates the 10-bit direction, times 8, by the vector matrix and shifts the products right by 12.
// It then stores half: x and y halved, and z minus 4096, halved.
void Geometry::light_vector(uint32_t p0) {
    lighting::Light& light = lights[p0 >> 30];
    const Matrix& v = matrices.vector;
    int64_t l[3] = {s10(p0, 0) * 8, s10(p0, 10) * 8, s10(p0, 20) * 8};
    for (int j = 0; j < 3; ++j)
        light.direction[j] = static_cast<int32_t>((v.at(0, j) * l[0] + v.at(1, j) * l[1] + v.at(2, j) * l[2]) >> 12);
    light.half[0] = light.direction[0] >> 1;
    light.half[1] = light.direction[1] >> 1;
    light.half[2] = static_cast<int32_t>(static_cast<uint32_t>(light.direction[2]) - 4096u) >> 1;
}

void Geometry::normal(uint32_t p0) {
    int64_t n[3] = {s10(p0, 0), s10(p0, 10), s10(p0, 20)};
    const Matrix& tm = matrices.texture;
    // With texgen 2, the normal offsets s and t through the texture matrix, shifted right by 21.
    if (texgen() == 2) {
        s = static_cast<int16_t>(raw_s + ((tm.at(0, 0) * n[0] + tm.at(1, 0) * n[1] + tm.at(2, 0) * n[2]) >> 21));
        t = static_cast<int16_t>(raw_t + ((tm.at(0, 1) * n[0] + tm.at(1, 1) * n[1] + tm.at(2, 1) * n[2]) >> 21));
    }
    const Matrix& v = matrices.vector;
    int64_t normal[3];
    for (int j = 0; j < 3; ++j)
        normal[j] = static_cast<int32_t>((v.at(0, j) * 8 * n[0] + v.at(1, j) * 8 * n[1] + v.at(2, j) * 8 * n[2]) >> 12);
    int64_t sum[3] = {0, 0, 0};
    const auto& m = material;
    // For each light enabled in attribute bits 0–3, adds light colour times the sum of
    // ambient·4096, clamped diffuse and specular.
    for (int i = 0; i < 4; ++i) {
        if (!((attributes >> i) & 1)) continue;
        const lighting::Light& light = lights[i];
        int64_t dot_d = normal[0] * light.direction[0] + normal[1] * light.direction[1] + normal[2] * light.direction[2];
        int64_t diffuse = clamp<int64_t>((-dot_d) >> 12, 0, 4096);
        int64_t dot_h = normal[0] * light.half[0] + normal[1] * light.half[1] + normal[2] * light.half[2];
        int64_t h = clamp<int64_t>((-dot_h) >> 12, 0, 4096);
        int64_t q = h * h;
        // Uses q = h². With the table on, q>>17 indexes the shininess bytes; otherwise q>>16 is
        // used directly. For example, h 4096 gives q 2^24, so the index caps at 127 and the direct
        // value at 255.
        int64_t specular = 16 * (m.table_on ? m.shininess[std::min<int64_t>(q >> 17, 127)] : std::min<int64_t>(q >> 16, 255));
        const uint8_t lc[3] = {light.colour.r, light.colour.g, light.colour.b};
        const uint8_t amb[3] = {m.ambient.r, m.ambient.g, m.ambient.b};
        const uint8_t dif[3] = {m.diffuse.r, m.diffuse.g, m.diffuse.b};
        const uint8_t spe[3] = {m.specular.r, m.specular.g, m.specular.b};
        for (int c = 0; c < 3; ++c) sum[c] += lc[c] * (amb[c] * 4096 + diffuse * dif[c] + specular * spe[c]);
    }
    const uint8_t emi[3] = {m.emission.r, m.emission.g, m.emission.b};
    uint16_t out = 0;
    // Each channel is the emission plus sum>>17, capped at 31. For example, one light of colour 31
    // with ambient 31 gives 31·31·4096 >> 17 = 30.
    for (int c = 0; c < 3; ++c) out |= static_cast<uint16_t>(std::min<int64_t>(emi[c] + (sum[c] >> 17), 31) << (5 * c));
    colour = out;
}

// Keeps the raw coordinates. With texgen 1, the texture matrix maps them in wrapping 32-bit
// arithmetic and keeps bits 12–27 as a signed 16-bit value; otherwise they pass through unchanged.
void Geometry::texcoord(uint32_t p0) {
    raw_s = static_cast<int16_t>(p0);
    raw_t = static_cast<int16_t>(p0 >> 16);
    if (texgen() == 1) {
        const Matrix& tm = matrices.texture;
        auto row = [&](int column) {
            uint32_t r = static_cast<uint32_t>(tm.at(0, column)) * static_cast<uint32_t>(raw_s) +
                         static_cast<uint32_t>(tm.at(1, column)) * static_cast<uint32_t>(raw_t) +
                         static_cast<uint32_t>(tm.at(2, column)) + static_cast<uint32_t>(tm.at(3, column));
            return static_cast<int32_t>(static_cast<int16_t>(r >> 12));
        };
        s = row(0);
        t = row(1);
    } else {
        s = raw_s;
        t = raw_t;
    }
}

// Multiplies by the clip matrix, refreshed first when needed, shifts by 12 and adds row 3. Only
// the four position slots are filled.
ClipVertex Geometry::transform(int64_t x, int64_t y, int64_t z) {
    const Matrix& c = matrices.refresh_clip();
    ClipVertex v;
    for (int j = 0; j < 4; ++j)
        v.v[j] = static_cast<int32_t>(((x * c.at(0, j) + y * c.at(1, j) + z * c.at(2, j)) >> 12) + c.at(3, j));
    return v;
}

void Geometry::vertex(uint64_t xyz) {
    // The last position is recorded even outside a begin, so later relative and partial vertex
    // commands can build on it.
    last_x = s16(xyz, 0);
    last_y = s16(xyz, 16);
    last_z = s16(xyz, 32);
    if (!active) return;
    if (texgen() == 3) {
        const Matrix& tm = matrices.texture;
        int64_t x = last_x, y = last_y, z = last_z;
        s = static_cast<int16_t>(raw_s + ((tm.at(0, 0) * x + tm.at(1, 0) * y + tm.at(2, 0) * z) >> 24));
        t = static_cast<int16_t>(raw_t + ((tm.at(0, 1) * x + tm.at(1, 1) * y + tm.at(2, 1) * z) >> 24));
    }
    ClipVertex v = transform(last_x, last_y, last_z);
    v.v[4] = s;
    v.v[5] = t;
    v.v[6] = widen(colour & 31);
    v.v[7] = widen((colour >> 5) & 31);
    v.v[8] = widen((colour >> 10) & 31);
    pending[pending_count++] = v;
    // Gives the vertices needed per primitive. After the first emit, strips keep two vertices, so
    // a triangle strip emits on each new vertex and a quad strip on each second one.
    static constexpr uint8_t SIZES[4] = {3, 4, 3, 4};
    if (pending_count < SIZES[primitive]) return;
    auto& p = pending;
    switch (primitive) {
    case 0:
        emit(p.data(), 3, 0);
        pending_count = 0;
        break;
    case 1:
        emit(p.data(), 4, 0);
        pending_count = 0;
        break;
    case 2: {
        // Alternate strip triangles swap their first two vertices, so successive triangles keep
        // one winding direction.
        ClipVertex tri[3] = {parity ? p[1] : p[0], parity ? p[0] : p[1], p[2]};
        emit(tri, 3, 2);
        parity = !parity;
        p[0] = p[1];
        p[1] = p[2];
        pending_count = 2;
        break;
    }
    default: {
        // Quad strip vertices arrive in zigzag order, so 0, 1, 3, 2 gives the outline order.
        ClipVertex quad[4] = {p[0], p[1], p[3], p[2]};
        emit(quad, 4, 2);
        p[0] = p[2];
        p[1] = p[3];
        pending_count = 2;
    }
    }
}

namespace {

// Computes the determinant of x, y and w for three vertices in 128-bit arithmetic. Its sign gives
// the facing, and zero means the vertices are degenerate.
__int128 determinant(const ClipVertex& a, const ClipVertex& b, const ClipVertex& c) {
    auto m = [](const ClipVertex& v, int i) -> __int128 { return i == 0 ? v.x() : i == 1 ? v.y() : v.w(); };
    return m(a, 0) * (m(b, 1) * m(c, 2) - m(b, 2) * m(c, 1)) - m(a, 1) * (m(b, 0) * m(c, 2) - m(b, 2) * m(c, 0)) +
           m(a, 2) * (m(b, 0) * m(c, 1) - m(b, 1) * m(c, 0));
}

}  // namespace

void Geometry::emit(const ClipVertex* vertices, size_t n, int shared_count) {
    bool previous = shared;
    shared = false;
    __int128 d = determinant(vertices[0], vertices[1], vertices[2]);
    // A quad whose first three vertices give zero is tested on its other triangle instead.
    if (n == 4 && d == 0) d = determinant(vertices[0], vertices[2], vertices[3]);
    // A positive determinant is dropped unless attribute 0x80 is set, and a negative one unless
    // 0x40 is set. Zero is never culled here.
    if (d > 0 && !(attributes & 0x80)) return;
    if (d < 0 && !(attributes & 0x40)) return;
    // Unless attribute 0x1000 is set, any vertex with z > w discards the whole polygon instead of
    // clipping it.
    if (!(attributes & 0x1000))
        for (size_t i = 0; i < n; ++i)
            if (vertices[i].z() > vertices[i].w()) return;
    clip::ClipPolygon poly;
    for (size_t i = 0; i < n; ++i) poly.vertices[i] = vertices[i];
    poly.count = n;
    bool cut = clip::clip(poly);
    if (poly.count == 0) return;
    // Clipping may add vertices, and only the first 10 are kept.
    size_t k = std::min<size_t>(poly.count, 10);

    std::array<polygon::ScreenVertex, 10> out{};
    const int64_t x1 = viewport_x1, y1 = viewport_y1;
    const int64_t width = int64_t{viewport_x2} - x1 + 1, height = int64_t{viewport_y2} - y1 + 1;
    for (size_t i = 0; i < k; ++i) {
        const ClipVertex& v = poly.vertices[i];
        polygon::ScreenVertex& sv = out[i];
        int64_t x = v.x(), y = v.y(), z = v.z(), w = v.w();
        int64_t ix = x1, iy = y1;
        // Vertices with w below 1 keep zero depth and land on the corner (x1, y1).
        if (w >= 1) {
            // Depth is w itself or z/w scaled to 24 bits and clamped. For example, z 0 gives
            // 0x7FFE00 and z = w gives 0xFFFE00.
            int64_t depth = back.depth_from_w ? w : ((z * (1 << 14)) / w) * (1 << 9) + 0x7FFE00;
            sv.depth = static_cast<uint32_t>(clamp<int64_t>(depth, 0, 0xFFFFFF));
            // Maps −w..w across the viewport, so x 0 in a 0–255 viewport gives 128.
            ix = x1 + ((x + w) * width) / (2 * w);
            iy = y1 + ((y + w) * height) / (2 * w);
            int64_t sub_x = 256 * x1 + ((x + w) * width * 256) / (2 * w);
            int64_t sub_y = 256 * (192 - y1) - ((y + w) * height * 256) / (2 * w);
            sv.subpixel = std::pair{static_cast<int32_t>(clamp<int64_t>(sub_x, -0x40000, 0x40000)),
                                    static_cast<int32_t>(clamp<int64_t>(sub_y, -0x40000, 0x40000))};
        }
        sv.x = static_cast<int32_t>(clamp<int64_t>(ix, -1024, 1024));
        // Screen y counts down from 192.
        sv.y = static_cast<int32_t>(clamp<int64_t>(192 - iy, -1024, 1024));
        sv.w = v.w();
        sv.r = static_cast<uint8_t>(clamp(v.v[6], 0, 63));
        sv.g = static_cast<uint8_t>(clamp(v.v[7], 0, 63));
        sv.b = static_cast<uint8_t>(clamp(v.v[8], 0, 63));
        sv.s = v.v[4];
        sv.t = v.v[5];
    }

    // Unless attribute 0x2000 is set, the polygon is dropped when every vertex lands on one pixel
    // and every w exceeds one_dot_depth·512.
    if (!(attributes & 0x2000)) {
        bool dot = true;
        for (size_t i = 0; i < k; ++i)
            if (out[i].x != out[0].x || out[i].y != out[0].y || int64_t{out[i].w} <= int64_t{one_dot_depth} * 512)
                dot = false;
        if (dot) return;
    }

    // A strip polygon after a kept, unclipped one is charged only for its new vertices, so a quad
    // strip charges 4 − 2 = 2. After any clip, all k vertices are charged.
    uint64_t charged = (previous && !cut) ? static_cast<uint64_t>(std::max<int64_t>(int64_t(k) - shared_count, 0)) : k;
    // At either limit nothing is stored and overflow is set. Because shared is already false, the
    // next strip polygon is charged in full.
    if (back.polygons.size() >= polygon::MAX_POLYGONS || back.charged + charged > polygon::MAX_VERTICES) {
        overflow = true;
        return;
    }

    // Takes a shoelace sum of twice the area, where only zero versus nonzero matters, and tracks
    // the minimum and maximum screen y.
    int64_t area = 0;
    int32_t top = out[0].y, bottom = out[0].y;
    for (size_t i = 0; i < k; ++i) {
        const auto& cur = out[i];
        const auto& prev = out[(i + k - 1) % k];
        area += int64_t{cur.y} * prev.x - int64_t{cur.x} * prev.y;
        top = std::min(top, cur.y);
        bottom = std::max(bottom, cur.y);
    }
    uint32_t format = (texture_parameters >> 26) & 7;
    uint32_t alpha = (attributes >> 16) & 31;

    polygon::Polygon poly_out;
    poly_out.first_vertex = static_cast<uint32_t>(back.vertices.size());
    poly_out.vertex_count = static_cast<uint8_t>(k);
    poly_out.attributes = attributes;
    poly_out.texture_parameters = texture_parameters;
    poly_out.palette_base = palette_base;
    // The polygon is translucent for texture format 1 or 6, or for an alpha of 1–30.
    poly_out.translucent = (format == 1 || format == 6 || (alpha >= 1 && alpha <= 30)) ? 1 : 0;
    poly_out.zero_area = area == 0 ? 1 : 0;
    poly_out.top = top;
    poly_out.bottom = bottom;
    back.polygons.push_back(poly_out);
    back.vertices.insert(back.vertices.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(k));
    back.charged += charged;
    // Only a stored, unclipped polygon lets the next one share its vertex charge.
    shared = !cut;
}

void Geometry::position_test(uint32_t p0, uint32_t p1) {
    // Updating the last position here makes following relative vertices start from the tested
    // point.
    last_x = s16(p0, 0);
    last_y = s16(p0, 16);
    last_z = s16(p1, 0);
    ClipVertex v = transform(last_x, last_y, last_z);
    for (int i = 0; i < 4; ++i) position_result[i] = v.v[i];
}

// Multiplies in wrapping 32-bit arithmetic. r<<7 followed by >>19 keeps bits 12–24 of r,
// sign-extended from bit 24.
void Geometry::vector_test(uint32_t p0) {
    uint32_t v[3] = {static_cast<uint32_t>(s10(p0, 0) * 8), static_cast<uint32_t>(s10(p0, 10) * 8),
                     static_cast<uint32_t>(s10(p0, 20) * 8)};
    const Matrix& m = matrices.vector;
    for (int j = 0; j < 3; ++j) {
        uint32_t r = static_cast<uint32_t>(m.at(0, j)) * v[0] + static_cast<uint32_t>(m.at(1, j)) * v[1] +
                     static_cast<uint32_t>(m.at(2, j)) * v[2];
        vector_result[j] = static_cast<int16_t>(static_cast<int32_t>(r << 7) >> 19);
    }
}

// Transforms the eight corners, where corner bits 0, 1 and 2 add width, height and depth.
// box_visible is set as soon as any face survives clipping.
void Geometry::box_test(const uint32_t* p) {
    int64_t x = s16(p[0], 0), y = s16(p[0], 16), z = s16(p[1], 0);
    int64_t width = s16(p[1], 16), height = s16(p[2], 0), depth = s16(p[2], 16);
    std::array<ClipVertex, 8> corners;
    for (int k = 0; k < 8; ++k)
        corners[k] = transform(x + ((k & 1) ? width : 0), y + ((k & 2) ? height : 0), z + ((k & 4) ? depth : 0));
    static constexpr int FACES[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                        {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    box_visible = false;
    for (const auto& face : FACES) {
        clip::ClipPolygon poly;
        for (int i = 0; i < 4; ++i) poly.vertices[i] = corners[face[i]];
        poly.count = 4;
        clip::clip(poly);
        if (poly.count > 0) {
            box_visible = true;
            return;
        }
    }
}

}  // namespace emu_nds::gpu3d::geometry
