/*
 * Draws a Scene with OpenGL. Four programs (quads and underlines, shadows, atlas sprites, images)
 * each draw instanced copies of one unit square, with per-instance floats streamed into inst_vbo_.
 * draw walks the primitives in order and batches runs of the same kind, so painting order is kept.
 * Colours are premultiplied and blended with ONE, ONE_MINUS_SRC_ALPHA. Glyph and SVG coverage is
 * rasterised once per key and packed by place into single-channel atlas pages. Images are uploaded
 * into an ImageCache that reuses spare textures by size. init needs a current context before any
 * draw.
 */
#include "gl_renderer.hpp"

#include <cmath>
#include <cstring>
#include <iterator>

#include <epoxy/gl.h>
#include <librsvg/rsvg.h>

#include "emu_os/file.hpp"
#include "internal.hpp"

namespace uifw::detail {

namespace {

// Side of each atlas page in texels. Every tile keeps a one-texel gap to its neighbours, so linear
// filtering does not pick up their coverage.
constexpr int kPage = 1024;

// to_clip turns device pixels with y pointing down into clip space. With an 800×600 viewport, the
// point (400, 150) becomes (0, 0.5).
const char* kVertexCommon = R"(#version 330 core
layout(location = 0) in vec2 unit;
uniform vec2 viewport;
vec4 to_clip(vec2 p) { return vec4(p.x / viewport.x * 2.0 - 1.0, 1.0 - p.y / viewport.y * 2.0, 0.0, 1.0); }
)";

// a_bounds is x, y, width, height in device pixels. Everything except the position is passed flat,
// so every fragment sees its instance's values unchanged.
const char* kQuadVs = R"(
layout(location = 1) in vec4 a_bounds;
layout(location = 2) in vec4 a_radii;
layout(location = 3) in vec4 a_color0;
layout(location = 4) in vec4 a_color1;
layout(location = 5) in vec4 a_grad;
layout(location = 6) in vec4 a_border;
layout(location = 7) in vec4 a_border_color;
layout(location = 8) in vec4 a_mask;
layout(location = 9) in float a_opacity;
out vec2 v_pos;
flat out vec4 v_bounds, v_radii, v_color0, v_color1, v_grad, v_border, v_border_color, v_mask;
flat out float v_opacity;
void main() {
    v_pos = a_bounds.xy + unit * a_bounds.zw;
    v_bounds = a_bounds; v_radii = a_radii; v_color0 = a_color0; v_color1 = a_color1; v_grad = a_grad;
    v_border = a_border; v_border_color = a_border_color; v_mask = a_mask; v_opacity = a_opacity;
    gl_Position = to_clip(v_pos);
}
)";

// rrect is a signed distance to a rounded rectangle, negative inside, with radii in the order
// top-left, top-right, bottom-right, bottom-left (y points down). masked is true outside the mask
// rectangle, whose right and bottom edges are exclusive. 0.5 − distance, clamped, gives a
// one-pixel antialiased edge.
const char* kFragCommon = R"(#version 330 core
out vec4 frag;
float rrect(vec2 p, vec2 center, vec2 half_size, vec4 radii) {
    vec2 q = p - center;
    float r = q.x < 0.0 ? (q.y < 0.0 ? radii.x : radii.w) : (q.y < 0.0 ? radii.y : radii.z);
    vec2 d = abs(q) - half_size + r;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - r;
}
bool masked(vec2 p, vec4 m) { return p.x < m.x || p.y < m.y || p.x >= m.x + m.z || p.y >= m.y + m.w; }
vec4 premul(vec4 c) { return vec4(c.rgb * c.a, c.a); }
)";

// v_grad.x picks the mode: 0 is a plain fill, 1 is a linear gradient, and 2 is a wavy line. The
// gradient angle is in radians, with 0 pointing up. At 90° the direction is (1, 0), the length is
// the width, and t runs from 0 at the left edge to 1 at the right. Borders are top, right, bottom,
// left. The inner corner radii shrink by the larger adjacent width, and the border band is drawn
// over the fill.
const char* kQuadFs = R"(
in vec2 v_pos;
flat in vec4 v_bounds, v_radii, v_color0, v_color1, v_grad, v_border, v_border_color, v_mask;
flat in float v_opacity;
void main() {
    if (masked(v_pos, v_mask)) discard;
    vec2 half_size = v_bounds.zw * 0.5;
    vec2 center = v_bounds.xy + half_size;
    if (v_grad.x > 1.5) {
        // Wavy underline: amplitude, thickness, wavelength.
        float cy = center.y + v_grad.y * sin(6.2831853 * (v_pos.x - v_bounds.x) / v_grad.w);
        float cov = clamp(v_grad.z * 0.5 + 0.5 - abs(v_pos.y - cy), 0.0, 1.0);
        frag = premul(v_color0) * cov * v_opacity;
        return;
    }
    float outer = clamp(0.5 - rrect(v_pos, center, half_size, v_radii), 0.0, 1.0);
    vec4 fill = premul(v_color0);
    if (v_grad.x > 0.5) {
        float a = v_grad.y;
        vec2 dir = vec2(sin(a), -cos(a));
        float len = abs(v_bounds.z * sin(a)) + abs(v_bounds.w * cos(a));
        float t = dot(v_pos - center, dir) / max(len, 1e-3) + 0.5;
        float s = clamp((t - v_grad.z) / max(v_grad.w - v_grad.z, 1e-5), 0.0, 1.0);
        fill = mix(premul(v_color0), premul(v_color1), s);
    }
    vec4 color = fill;
    if (any(greaterThan(v_border, vec4(0.0)))) {
        // top, right, bottom, left
        vec2 tl = v_bounds.xy + vec2(v_border.w, v_border.x);
        vec2 br = v_bounds.xy + v_bounds.zw - vec2(v_border.y, v_border.z);
        vec2 ih = max((br - tl) * 0.5, vec2(0.0));
        vec4 ir = max(v_radii - vec4(max(v_border.w, v_border.x), max(v_border.y, v_border.x),
                                     max(v_border.y, v_border.z), max(v_border.w, v_border.z)), vec4(0.0));
        float inside = (br.x > tl.x && br.y > tl.y) ? clamp(0.5 - rrect(v_pos, (tl + br) * 0.5, ih, ir), 0.0, 1.0) : 0.0;
        vec4 band = premul(v_border_color) * (1.0 - inside);
        color = band + fill * (1.0 - band.a);
    }
    frag = color * outer * v_opacity;
}
)";

// The drawn quad is grown by 3σ + 1 on every side to hold the blur's tail, so σ = 4 adds 13 pixels
// around the box.
const char* kShadowVs = R"(
layout(location = 1) in vec4 a_bounds;
layout(location = 2) in vec4 a_radii;
layout(location = 3) in vec4 a_color;
layout(location = 4) in float a_sigma;
layout(location = 5) in vec4 a_mask;
layout(location = 6) in float a_opacity;
out vec2 v_pos;
flat out vec4 v_bounds, v_radii, v_color, v_mask;
flat out float v_sigma, v_opacity;
void main() {
    float m = a_sigma * 3.0 + 1.0;
    vec4 b = vec4(a_bounds.xy - m, a_bounds.zw + 2.0 * m);
    v_pos = b.xy + unit * b.zw;
    v_bounds = a_bounds; v_radii = a_radii; v_color = a_color; v_sigma = a_sigma; v_mask = a_mask; v_opacity = a_opacity;
    gl_Position = to_clip(v_pos);
}
)";

// Blurred rounded rectangle: the Gaussian integral across x in closed form, sampled along y.
const char* kShadowFs = R"(
in vec2 v_pos;
flat in vec4 v_bounds, v_radii, v_color, v_mask;
flat in float v_sigma, v_opacity;
float gauss(float x, float s) { return exp(-(x * x) / (2.0 * s * s)) / (2.5066283 * s); }
vec2 erf2(vec2 x) {
    vec2 s = sign(x), a = abs(x);
    x = 1.0 + (0.278393 + (0.230389 + 0.078108 * (a * a)) * a) * a;
    x *= x;
    return s - s / (x * x);
}
float row_coverage(float x, float y, float sigma, float corner, vec2 half_size) {
    float delta = min(half_size.y - corner - abs(y), 0.0);
    float curved = half_size.x - corner + sqrt(max(0.0, corner * corner - delta * delta));
    vec2 integral = 0.5 + 0.5 * erf2((x + vec2(-curved, curved)) * (0.70710678 / sigma));
    return integral.y - integral.x;
}
void main() {
    if (masked(v_pos, v_mask)) discard;
    vec2 half_size = v_bounds.zw * 0.5;
    vec2 p = v_pos - (v_bounds.xy + half_size);
    float corner = p.x < 0.0 ? (p.y < 0.0 ? v_radii.x : v_radii.w) : (p.y < 0.0 ? v_radii.y : v_radii.z);
    corner = min(corner, min(half_size.x, half_size.y));
    float alpha;
    if (v_sigma < 0.25) {
        alpha = clamp(0.5 - rrect(v_pos, v_bounds.xy + half_size, half_size, vec4(corner)), 0.0, 1.0);
    } else {
        float low = p.y - half_size.y, high = p.y + half_size.y;
        float start = clamp(-3.0 * v_sigma, low, high), end = clamp(3.0 * v_sigma, low, high);
        float step = (end - start) / 4.0;
        float y = start + step * 0.5;
        alpha = 0.0;
        for (int i = 0; i < 4; i++) {
            alpha += row_coverage(p.x, p.y - y, v_sigma, corner, half_size) * gauss(y, v_sigma) * step;
            y += step;
        }
    }
    frag = premul(v_color) * alpha * v_opacity;
}
)";

// Rotates the box about its centre by a_extra.y radians. a_uv is x, y, width, height in atlas
// units 0..1. The mask is tested against the rotated position.
const char* kSpriteVs = R"(
layout(location = 1) in vec4 a_bounds;
layout(location = 2) in vec4 a_uv;
layout(location = 3) in vec4 a_color;
layout(location = 4) in vec4 a_mask;
layout(location = 5) in vec2 a_extra;  // opacity, rotation
out vec2 v_pos;
out vec2 v_uv;
flat out vec4 v_color, v_mask;
flat out float v_opacity;
void main() {
    vec2 c = a_bounds.xy + a_bounds.zw * 0.5;
    vec2 local = (unit - 0.5) * a_bounds.zw;
    float s = sin(a_extra.y), k = cos(a_extra.y);
    v_pos = c + vec2(local.x * k - local.y * s, local.x * s + local.y * k);
    v_uv = a_uv.xy + unit * a_uv.zw;
    v_color = a_color; v_mask = a_mask; v_opacity = a_extra.x;
    gl_Position = to_clip(v_pos);
}
)";

// The red channel of the atlas is coverage, which scales the premultiplied colour.
const char* kSpriteFs = R"(
in vec2 v_pos;
in vec2 v_uv;
flat in vec4 v_color, v_mask;
flat in float v_opacity;
uniform sampler2D atlas;
void main() {
    if (masked(v_pos, v_mask)) discard;
    float a = texture(atlas, v_uv).r;
    frag = premul(v_color) * a * v_opacity;
}
)";

// v_uv runs 0..1 over the box, so the whole texture is stretched to the bounds. Because to_clip
// flips y, the first row of the image is drawn at the top.
const char* kImageVs = R"(
layout(location = 1) in vec4 a_bounds;
layout(location = 2) in vec4 a_radii;
layout(location = 3) in vec4 a_mask;
layout(location = 4) in float a_opacity;
out vec2 v_pos;
out vec2 v_uv;
flat out vec4 v_bounds, v_radii, v_mask;
flat out float v_opacity;
void main() {
    v_pos = a_bounds.xy + unit * a_bounds.zw;
    v_uv = unit;
    v_bounds = a_bounds; v_radii = a_radii; v_mask = a_mask; v_opacity = a_opacity;
    gl_Position = to_clip(v_pos);
}
)";

const char* kImageFs = R"(
in vec2 v_pos;
in vec2 v_uv;
flat in vec4 v_bounds, v_radii, v_mask;
flat in float v_opacity;
uniform sampler2D image;
void main() {
    if (masked(v_pos, v_mask)) discard;
    vec2 half_size = v_bounds.zw * 0.5;
    float cov = clamp(0.5 - rrect(v_pos, v_bounds.xy + half_size, half_size, v_radii), 0.0, 1.0);
    frag = premul(texture(image, v_uv)) * cov * v_opacity;
}
)";

// A compile failure only logs a warning, and the shader is still returned. Its program then fails
// to link, which is also only logged.
unsigned compile(GLenum type, const std::string& src) {
    unsigned s = glCreateShader(type);
    const char* p = src.c_str();
    glShaderSource(s, 1, &p, nullptr);
    glCompileShader(s);
    int ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        warn(std::string("shader: ") + log);
    }
    return s;
}

unsigned program(const char* vs, const char* fs) {
    unsigned p = glCreateProgram();
    unsigned v = compile(GL_VERTEX_SHADER, std::string(kVertexCommon) + vs);
    unsigned f = compile(GL_FRAGMENT_SHADER, std::string(kFragCommon) + fs);
    glAttachShader(p, v);
    glAttachShader(p, f);
    glLinkProgram(p);
    int ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetProgramInfoLog(p, sizeof log, nullptr, log);
        warn(std::string("shader link: ") + log);
    }
    glDeleteShader(v);
    glDeleteShader(f);
    return p;
}

// Instance layout helper: consecutive float attributes starting at location 1.
void set_instance_layout(const std::vector<int>& sizes) {
    // The stride and offsets are counted in floats and turned into bytes. For {4, 4, 4, 1} the
    // stride is 52 bytes, and the offsets are 0, 16, 32 and 48. All of locations 1 to 11 are
    // turned off first, so attributes left over from a longer layout do not stay enabled. A
    // divisor of 1 steps each attribute once per instance, while location 0 stays per vertex.
    int stride = 0;
    for (int s : sizes) stride += s;
    size_t off = 0;
    for (int i = 1; i < 12; ++i) glDisableVertexAttribArray(i);
    for (size_t i = 0; i < sizes.size(); ++i) {
        int loc = (int)i + 1;
        glEnableVertexAttribArray(loc);
        glVertexAttribPointer(loc, sizes[i], GL_FLOAT, GL_FALSE, stride * 4, (void*)(off * 4));
        glVertexAttribDivisor(loc, 1);
        off += sizes[i];
    }
}

void push4(std::vector<float>& v, float a, float b, float c, float d) {
    v.push_back(a);
    v.push_back(b);
    v.push_back(c);
    v.push_back(d);
}
void push_color(std::vector<float>& v, Rgba c) { push4(v, c.r, c.g, c.b, c.a); }

}  // namespace

GlRenderer::GlRenderer(TextSystem& text, const AssetSource& assets) : text_(text), assets_(assets) {}

GlRenderer::~GlRenderer() = default;  // the context goes with the platform

// Shader failures only warn. The result reflects the GL error flag read once at the end.
bool GlRenderer::init() {
    quad_prog_ = program(kQuadVs, kQuadFs);
    shadow_prog_ = program(kShadowVs, kShadowFs);
    sprite_prog_ = program(kSpriteVs, kSpriteFs);
    image_prog_ = program(kImageVs, kImageFs);
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    float unit[] = {0, 0, 1, 0, 0, 1, 1, 1};
    glGenBuffers(1, &unit_vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, unit_vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof unit, unit, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glGenBuffers(1, &inst_vbo_);
    return glGetError() == GL_NO_ERROR;
}

// Shelf packing. Tiles go left to right along the current shelf of the last page. When the width
// runs out, a new shelf opens one texel below the tallest tile on it. When the height runs out, a
// new page is made and the loop tries again. For example, with shelf_x at 1000, a tile 30 wide
// needs 1031 texels, so it starts a new shelf. An empty tile, or one that cannot fit on any page,
// comes back with its page unset and is never drawn.
AtlasTile GlRenderer::place(int w, int h, const uint8_t* coverage) {
    AtlasTile t;
    t.w = w;
    t.h = h;
    if (w <= 0 || h <= 0) return t;
    for (;;) {
        if (pages_.empty() || w + 1 > kPage) {
        }
        if (!pages_.empty()) {
            Page& p = pages_.back();
            if (p.shelf_x + w + 1 > kPage) {
                p.shelf_y += p.shelf_h + 1;
                p.shelf_x = 0;
                p.shelf_h = 0;
            }
            if (p.shelf_y + h + 1 <= kPage && w + 1 <= kPage) {
                t.page = (int)pages_.size() - 1;
                t.x = p.shelf_x;
                t.y = p.shelf_y;
                p.shelf_x += w + 1;
                p.shelf_h = std::max(p.shelf_h, h);
                glBindTexture(GL_TEXTURE_2D, p.tex);
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glTexSubImage2D(GL_TEXTURE_2D, 0, t.x, t.y, w, h, GL_RED, GL_UNSIGNED_BYTE, coverage);
                return t;
            }
            // A tile this large would never fit, so it returns here instead of making pages
            // forever.
            if (w + 1 > kPage || h + 1 > kPage) return t;  // too large for a page
        }
        Page np;
        glGenTextures(1, &np.tex);
        glBindTexture(GL_TEXTURE_2D, np.tex);
        // New pages start as zero coverage, so the gaps between tiles sample as empty.
        std::vector<uint8_t> zero((size_t)kPage * kPage, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kPage, kPage, 0, GL_RED, GL_UNSIGNED_BYTE, zero.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        pages_.push_back(np);
    }
}

// Glyphs come in four horizontal subpixel positions so spacing follows the shaped advances.
const AtlasTile* GlRenderer::glyph_tile(uint32_t face, uint32_t glyph, float device_size, int subpixel) {
    // The size is cached in steps of 1/16 device pixel, so 13.3 becomes lround(212.8) = 213.
    // subpixel is a bin from 0 to 3, rasterised at an offset of bin/4 of a pixel.
    auto key = std::make_tuple(face, glyph, (int)std::lround(device_size * 16), subpixel);
    auto it = glyphs_.find(key);
    if (it != glyphs_.end()) return &it->second;
    auto bm = text_.rasterize(face, glyph, device_size, subpixel / 4.f);
    AtlasTile t = place(bm.width, bm.height, bm.coverage.data());
    t.left = bm.left;
    t.top = bm.top;
    return &(glyphs_[key] = t);
}

// Tries the asset loader first, then the file itself, capped at 16 MiB. The SVG is rendered into a
// w×h ARGB32 surface, and only alpha is kept as coverage. Cairo stores each pixel as a native
// uint32 with alpha in the top byte, so >> 24 reads it whatever the byte order. Failed icons are
// cached as empty tiles too, so they are not loaded again every frame.
const AtlasTile* GlRenderer::svg_tile(const std::string& path, int w, int h) {
    auto key = std::make_tuple(path, w, h);
    auto it = svgs_.find(key);
    if (it != svgs_.end()) return &it->second;
    std::optional<std::vector<uint8_t>> bytes;
    if (assets_.load) bytes = assets_.load(path);
    if (!bytes) {
        // An icon file: small, and never a pipe or device to wait on.
        if (auto read = emu_os::file::read_regular(path, {16u << 20, "an icon"})) bytes = std::move(*read);
    }
    AtlasTile t;
    if (bytes && w > 0 && h > 0) {
        GError* err = nullptr;
        RsvgHandle* handle = rsvg_handle_new_from_data(bytes->data(), bytes->size(), &err);
        if (handle) {
            cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_t* cr = cairo_create(surf);
            RsvgRectangle vp{0, 0, (double)w, (double)h};
            rsvg_handle_render_document(handle, cr, &vp, nullptr);
            cairo_surface_flush(surf);
            std::vector<uint8_t> alpha((size_t)w * h);
            const uint8_t* data = cairo_image_surface_get_data(surf);
            int stride = cairo_image_surface_get_stride(surf);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    uint32_t px;
                    memcpy(&px, data + (size_t)y * stride + x * 4, 4);
                    alpha[(size_t)y * w + x] = (uint8_t)(px >> 24);
                }
            cairo_destroy(cr);
            cairo_surface_destroy(surf);
            g_object_unref(handle);
            t = place(w, h, alpha.data());
        } else {
            warn("cannot read the icon " + path + (err ? std::string(": ") + err->message : std::string()));
            if (err) g_error_free(err);
        }
    }
    return &(svgs_[key] = t);
}

// Textures are cached by image id. A spare texture of exactly the same width and height is
// refilled with glTexSubImage2D, and otherwise a new one is made. No filter is set here, because
// draw sets it on every use from the primitive's sampling.
unsigned GlRenderer::image_texture(ImageCache& images, const Image& image) {
    auto it = images.entries.find(image.id());
    if (it != images.entries.end()) return it->second.tex;
    if (!image.ok()) return 0;
    int w = (int)image.width(), h = (int)image.height();
    unsigned tex = 0;
    auto spare = images.spare.find({w, h});
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (spare != images.spare.end()) {
        tex = spare->second;
        images.spare.erase(spare);
        images.spare_bytes -= (size_t)w * h * 4;
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba());
    } else {
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    images.entries[image.id()] = {tex, w, h};
    // The texture has them now; pixels that can be decoded again are let go until it goes.
    let_go_pixels(image);
    return tex;
}

// Up to two spare textures are kept per size, with their total bounded by
// ImageCache::MAX_SPARE_BYTES. A 1920×1080 texture counts 8,294,400 bytes. Anything beyond that is
// deleted at once.
void GlRenderer::drop_image(ImageCache& images, uint64_t id) {
    auto it = images.entries.find(id);
    if (it == images.entries.end()) return;
    // Keep a couple of textures per size for the next frame's image (game screens change every frame),
    // and a few sizes only: pictures of many sizes come and go.
    auto key = std::make_pair(it->second.w, it->second.h);
    const size_t bytes = (size_t)it->second.w * it->second.h * 4;
    if (images.spare.count(key) < 2 && images.spare_bytes + bytes <= ImageCache::MAX_SPARE_BYTES) {
        images.spare.emplace(key, it->second.tex);
        images.spare_bytes += bytes;
    } else {
        glDeleteTextures(1, &it->second.tex);
    }
    images.entries.erase(it);
}

// Deletes every cached and spare texture and resets the byte count, so the cache starts empty
// again.
void GlRenderer::release(ImageCache& images) {
    for (auto& [id, e] : images.entries) glDeleteTextures(1, &e.tex);
    for (auto& [k, t] : images.spare) glDeleteTextures(1, &t);
    images.entries.clear();
    images.spare.clear();
    images.spare_bytes = 0;
}

// GL reads the back buffer bottom row first. The copy flips it, so row 0 of the result is the top
// of the window, with rows tightly packed at w·4 bytes.
std::vector<uint8_t> GlRenderer::read_pixels(int w, int h) {
    std::vector<uint8_t> px((size_t)w * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    std::vector<uint8_t> flipped(px.size());
    for (int y = 0; y < h; ++y) memcpy(&flipped[(size_t)y * w * 4], &px[(size_t)(h - 1 - y) * w * 4], (size_t)w * 4);
    return flipped;
}

// s scales logical units to device pixels. dw and dh are the drawable size in device pixels.
// gpu_texture maps a TexturePrim's id to a GL texture name, with 0 meaning none.
void GlRenderer::draw(const Scene& scene, float s, int dw, int dh, ImageCache& images,
                      const std::function<unsigned(uint64_t)>& gpu_texture) {
    glViewport(0, 0, dw, dh);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    // An opaque plain quad over the whole window hides everything under it: the last one becomes
    // the clear colour and drawing starts after it (a full-window fragment pass is costly on
    // software rasterisers).
    Rgba cc = scene.clear_color;
    size_t first = 0;
    auto covers = [&](const Bounds& b) {
        return b.origin.x * s <= 0 && b.origin.y * s <= 0 && (b.origin.x + b.size.width) * s >= (float)dw &&
               (b.origin.y + b.size.height) * s >= (float)dh;
    };
    for (size_t k = 0; k < scene.primitives.size(); ++k) {
        const Primitive& p = scene.primitives[k];
        const auto* q = std::get_if<Quad>(&p.kind);
        // Only a fully opaque, solid, square-cornered, borderless quad qualifies, and both it and
        // its mask must cover the whole window.
        if (!q || p.opacity < 1.f || q->background.gradient || q->background.solid.a < 1.f) continue;
        if (!(q->radii == Corners<float>{}) || !(q->border_widths == Edges<float>{})) continue;
        if (!covers(q->bounds) || !covers(p.mask)) continue;
        cc = q->background.solid;
        first = k + 1;
    }
    // The clear colour is premultiplied, to match the blend function. A half-transparent red gives
    // (0.5, 0, 0, 0.5).
    glClearColor(cc.r * cc.a, cc.g * cc.a, cc.b * cc.a, cc.a);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, inst_vbo_);

    auto mask_of = [&](const Primitive& p, std::vector<float>& v) {
        Bounds m = p.mask;
        push4(v, m.origin.x * s, m.origin.y * s, m.size.width * s, m.size.height * s);
    };
    auto set_viewport = [&](unsigned prog) {
        glUseProgram(prog);
        glUniform2f(glGetUniformLocation(prog, "viewport"), (float)dw, (float)dh);
    };
    // Uploads the batch's floats with GL_STREAM_DRAW and draws count instances of the four-vertex
    // strip. The vector is cleared for the next batch.
    auto flush = [&](std::vector<float>& data, int count) {
        glBufferData(GL_ARRAY_BUFFER, data.size() * 4, data.data(), GL_STREAM_DRAW);
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, count);
        data.clear();
    };

    const auto& prims = scene.primitives;
    size_t i = first;
    std::vector<float> data;
    while (i < prims.size()) {
        // These indices must match the order of Primitive's variant: 0 is Quad and 5 is
        // UnderlinePrim, as the get_if and get below show, 1 is shadows, 2 and 3 are glyphs and
        // icons, and anything else falls to images.
        size_t kind = prims[i].kind.index();
        if (kind == 0 || kind == 5) {  // quads and underlines
            set_viewport(quad_prog_);
            // 33 floats per instance: bounds, radii, two colours, gradient, border widths, border
            // colour, mask and opacity. Underlines push zeros for the fields they do not use.
            set_instance_layout({4, 4, 4, 4, 4, 4, 4, 4, 1});
            int n = 0;
            while (i < prims.size() && (prims[i].kind.index() == 0 || prims[i].kind.index() == 5)) {
                const Primitive& p = prims[i];
                if (auto* q = std::get_if<Quad>(&p.kind)) {
                    push4(data, q->bounds.origin.x * s, q->bounds.origin.y * s, q->bounds.size.width * s,
                          q->bounds.size.height * s);
                    push4(data, q->radii.top_left * s, q->radii.top_right * s, q->radii.bottom_right * s,
                          q->radii.bottom_left * s);
                    const Background& bg = q->background;
                    push_color(data, bg.gradient ? bg.from.color : bg.solid);
                    push_color(data, bg.gradient ? bg.to.color : bg.solid);
                    // Degrees become radians, and a flag of 1 switches the shader to gradient
                    // mode.
                    push4(data, bg.gradient ? 1.f : 0.f, bg.angle * 3.14159265f / 180.f, bg.from.percentage,
                          bg.to.percentage);
                    push4(data, q->border_widths.top * s, q->border_widths.right * s, q->border_widths.bottom * s,
                          q->border_widths.left * s);
                    push_color(data, q->border_color);
                } else {
                    auto& u = std::get<UnderlinePrim>(p.kind);
                    // The height is at least one device pixel. A wavy line gets an amplitude of at
                    // least 1.5, and its box grows by that amount above and below. For example, a
                    // height of 1 at s = 2 gives h = 2, amp = 2, a box 6 tall starting 2 higher,
                    // and a wavelength of max(4, 8) = 8.
                    float h = std::max(1.f, std::round(u.bounds.size.height * s));
                    float amp = u.wavy ? std::max(1.5f, h) : 0.f;
                    push4(data, std::round(u.bounds.origin.x * s), std::round(u.bounds.origin.y * s) - amp,
                          u.bounds.size.width * s, h + 2 * amp);
                    push4(data, 0, 0, 0, 0);
                    push_color(data, u.color);
                    push_color(data, u.color);
                    if (u.wavy) push4(data, 2.f, amp, h, std::max(4.f, 4 * amp));
                    else push4(data, 0, 0, 0, 0);
                    push4(data, 0, 0, 0, 0);
                    push4(data, 0, 0, 0, 0);
                }
                mask_of(p, data);
                data.push_back(p.opacity);
                ++n;
                ++i;
            }
            flush(data, n);
        } else if (kind == 1) {
            set_viewport(shadow_prog_);
            // 18 floats per instance: bounds, radii, colour, sigma, mask and opacity.
            set_instance_layout({4, 4, 4, 1, 4, 1});
            int n = 0;
            while (i < prims.size() && prims[i].kind.index() == 1) {
                const Primitive& p = prims[i];
                auto& sh = std::get<ShadowPrim>(p.kind);
                push4(data, sh.bounds.origin.x * s, sh.bounds.origin.y * s, sh.bounds.size.width * s,
                      sh.bounds.size.height * s);
                push4(data, sh.radii.top_left * s, sh.radii.top_right * s, sh.radii.bottom_right * s,
                      sh.radii.bottom_left * s);
                push_color(data, sh.color);
                // The shader's sigma is half the blur in device pixels, so a blur of 8 at s = 1.5
                // gives σ = 6. Below 0.25 the shader draws a hard antialiased edge instead of
                // integrating.
                data.push_back(sh.blur / 2 * s);
                mask_of(p, data);
                data.push_back(p.opacity);
                ++n;
                ++i;
            }
            flush(data, n);
        } else if (kind == 2 || kind == 3) {  // glyphs and icons share the atlas pages
            set_viewport(sprite_prog_);
            glUniform1i(glGetUniformLocation(sprite_prog_, "atlas"), 0);
            glActiveTexture(GL_TEXTURE0);
            int page = -1, n = 0;
            // Glyphs and icons are batched per atlas page, since one draw can bind only one page.
            // The layout is set again before each flush.
            auto emit_batch = [&] {
                if (n == 0) return;
                glBindTexture(GL_TEXTURE_2D, pages_[page].tex);
                set_instance_layout({4, 4, 4, 4, 2});
                flush(data, n);
                n = 0;
            };
            while (i < prims.size() && (prims[i].kind.index() == 2 || prims[i].kind.index() == 3)) {
                const Primitive& p = prims[i];
                const AtlasTile* t = nullptr;
                float x, y, w, h, rot = 0;
                Rgba color;
                if (auto* g = std::get_if<GlyphPrim>(&p.kind)) {
                    float gx = g->origin.x * s;
                    float whole = std::floor(gx);
                    // The fractional device x is rounded to quarters, and a round-up to 4 moves on
                    // to the next whole pixel. So gx = 10.9 becomes pixel 11 with bin 0, and gx =
                    // 10.3 becomes pixel 10 with bin 1.
                    int bin = (int)std::lround((gx - whole) * 4);
                    if (bin == 4) {
                        whole += 1;
                        bin = 0;
                    }
                    t = glyph_tile(g->face, g->glyph, g->font_size * s, bin);
                    x = whole + t->left;
                    // The baseline is rounded to a whole pixel, and the glyph's top bearing lifts
                    // the tile above it.
                    y = std::round(g->origin.y * s) - t->top;
                    w = (float)t->w;
                    h = (float)t->h;
                    color = g->color;
                } else {
                    auto& sv = std::get<SvgPrim>(p.kind);
                    // Icons are rasterised at their rounded device size and drawn at rounded
                    // positions, so texels land on whole pixels.
                    int dw2 = (int)std::lround(sv.bounds.size.width * s), dh2 = (int)std::lround(sv.bounds.size.height * s);
                    t = svg_tile(sv.path, dw2, dh2);
                    x = std::round(sv.bounds.origin.x * s);
                    y = std::round(sv.bounds.origin.y * s);
                    w = (float)dw2;
                    h = (float)dh2;
                    color = sv.color;
                    rot = sv.rotation;
                }
                ++i;
                // i has already moved on, so a primitive with no placed tile is skipped without
                // ending the run.
                if (!t || t->page < 0) continue;
                if (t->page != page) {
                    emit_batch();
                    page = t->page;
                }
                push4(data, x, y, w, h);
                push4(data, (float)t->x / kPage, (float)t->y / kPage, (float)t->w / kPage, (float)t->h / kPage);
                push_color(data, color);
                mask_of(p, data);
                data.push_back(p.opacity);
                data.push_back(rot);
                ++n;
            }
            emit_batch();
        } else {  // images and GPU textures, one texture each
            // Each image or GPU texture is drawn as its own single-instance batch, because each
            // binds a different texture. A TexturePrim is copied into the placeholder tex_prim, so
            // both kinds share the code below.
            set_viewport(image_prog_);
            glUniform1i(glGetUniformLocation(image_prog_, "image"), 0);
            glActiveTexture(GL_TEXTURE0);
            set_instance_layout({4, 4, 4, 1});
            const Primitive& p = prims[i];
            ImagePrim tex_prim{Image::from_encoded({}), {}, {}, Sampling::Linear};
            unsigned tex = 0;
            if (auto* tp = std::get_if<TexturePrim>(&p.kind)) {
                tex = gpu_texture ? gpu_texture(tp->texture) : 0;
                tex_prim.bounds = tp->bounds;
                tex_prim.radii = tp->radii;
                tex_prim.sampling = tp->sampling;
            }
            const ImagePrim& im = std::holds_alternative<ImagePrim>(p.kind) ? std::get<ImagePrim>(p.kind) : tex_prim;
            if (std::holds_alternative<ImagePrim>(p.kind)) tex = image_texture(images, im.image);
            ++i;
            // A missing GPU texture or an image that cannot be decoded gets no texture and draws
            // nothing.
            if (!tex) continue;
            glBindTexture(GL_TEXTURE_2D, tex);
            // The filter is set on each draw, because textures are reused and shared between
            // primitives with different sampling.
            GLint filter = im.sampling == Sampling::Nearest ? GL_NEAREST : GL_LINEAR;
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
            push4(data, im.bounds.origin.x * s, im.bounds.origin.y * s, im.bounds.size.width * s,
                  im.bounds.size.height * s);
            push4(data, im.radii.top_left * s, im.radii.top_right * s, im.radii.bottom_right * s,
                  im.radii.bottom_left * s);
            mask_of(p, data);
            data.push_back(p.opacity);
            flush(data, 1);
        }
    }
}

}  // namespace uifw::detail
