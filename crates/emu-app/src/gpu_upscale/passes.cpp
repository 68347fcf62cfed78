/*
 * Holds the GLSL text of the upscaler's fragment passes and runs the sharp pass on the GPU. Each
 * *_pass_source function builds its text once into a function-local static and returns a reference
 * to it, so a caller may keep that reference. The shader text uses input0, input1, input_size0,
 * output_size, uv and frag without declaring them. The omniscale and beside_3d passes start with
 * the shared EDGE_RULES text. split_cells and near_3d write alpha 0 as a mark, and beside_3d reads
 * alpha below 0.5 as that mark.
 */
#include "gpu_upscale/passes.hpp"

namespace kivrel::gpu_upscale {

// This is the GPU form of sharp() in sharp.cpp. Per axis, t is the source position in input
// pixels, base is the pixel at or before it, and a is the mix toward base + 1, steepened by the
// scale and clamped. At scale 3, output pixel 0 gives t = 0.167, base = -1 and a = (0.667 − 0.5) ×
// 3 + 0.5 = 1, so it shows pixel 0 alone. At scale 1.5, output pixel 1 gives t = 1, base = 0 and a
// = 0.5, an even mix.
const std::string& sharp_pass_source() {
    // When a is exactly 0 or 1 on both axes, the shader copies the one texel it selects with no
    // gamma round trip. Otherwise it mixes four clamped texels in linear light (power 2.2) and
    // converts back with power 1/2.2.
    static const std::string source = R"(
vec3 to_linear(vec3 c) { return pow(c, vec3(2.2)); }
vec3 fetch(ivec2 p) {
    ivec2 last = ivec2(input_size0) - ivec2(1);
    return to_linear(texelFetch(input0, clamp(p, ivec2(0), last), 0).rgb);
}
void main() {
    vec2 s = output_size / input_size0;
    vec2 t = uv * input_size0;
    vec2 base = floor(t - 0.5);
    vec2 a = clamp((t - 0.5 - base - 0.5) * max(s, vec2(1.0)) + 0.5, 0.0, 1.0);
    ivec2 b = ivec2(base);
    if (all(equal(a, floor(a)))) {
        // Wholly inside one input pixel: no mixing.
        ivec2 last = ivec2(input_size0) - ivec2(1);
        frag = vec4(texelFetch(input0, clamp(b + ivec2(a), ivec2(0), last), 0).rgb, 1.0);
        return;
    }
    vec3 top = mix(fetch(b), fetch(b + ivec2(1, 0)), a.x);
    vec3 bottom = mix(fetch(b + ivec2(0, 1)), fetch(b + ivec2(1, 1)), a.x);
    frag = vec4(pow(clamp(mix(top, bottom, a.y), 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}
)";
    return source;
}

// Shared by the edge-directed passes: the 3 × 3 neighbourhood in linear light, mirrored so
// that the output pixel's quarter is the top-left one, and the edge rules.
static const char* const EDGE_RULES = R"(
vec3 lin(vec3 c) { return pow(c, vec3(2.2)); }
vec3 px(sampler2D tex, vec2 size, ivec2 p) {
    return lin(texelFetch(tex, clamp(p, ivec2(0), ivec2(size) - ivec2(1)), 0).rgb);
}
bool differ(vec3 a, vec3 b) {
    vec3 d = a - b;
    float y = abs(d.r + d.g + d.b) / 4.0;
    float u = abs(d.r - d.b) / 4.0;
    float v = abs(2.0 * d.g - d.r - d.b) / 8.0;
    return y > 0.018 || u > 0.002 || v > 0.005;
}
// cover: how much of an output pixel lies on the near side of a line at signed distance d
// (input pixels), anti-aliased over one output pixel of size `o` input pixels.
float cover(float d, float o) { return clamp(d / o + 0.5, 0.0, 1.0); }
vec3 edge_scale(sampler2D tex, vec2 size, vec2 t, vec2 out_px) {
    ivec2 c0 = ivec2(floor(t));
    vec2 f = fract(t);
    ivec2 dir = ivec2(f.x < 0.5 ? -1 : 1, f.y < 0.5 ? -1 : 1);
    // Mirrored so that the quarter under the pixel is the top-left one.
    f = vec2(f.x < 0.5 ? f.x : 1.0 - f.x, f.y < 0.5 ? f.y : 1.0 - f.y);
    vec3 c = px(tex, size, c0);
    vec3 w = px(tex, size, c0 + ivec2(dir.x, 0));
    vec3 n = px(tex, size, c0 + ivec2(0, dir.y));
    vec3 nw = px(tex, size, c0 + dir);
    vec3 e = px(tex, size, c0 + ivec2(-dir.x, 0));
    vec3 s = px(tex, size, c0 + ivec2(0, -dir.y));
    vec3 ne = px(tex, size, c0 + ivec2(-dir.x, dir.y));
    vec3 sw = px(tex, size, c0 + ivec2(dir.x, -dir.y));
    bool dw = differ(c, w), dn = differ(c, n), dnw = differ(c, nw);
    bool de = differ(c, e), ds = differ(c, s), dne = differ(c, ne), dsw = differ(c, sw);
    float o = max(out_px.x, out_px.y);
    vec3 result = c;
    if (dw && dn && !differ(w, n)) {
        // A corner cut by a diagonal edge between the centre and its two like neighbours.
        float d = 0.5 - (f.x + f.y);
        if (!dnw && (!de || !ds)) {
            // The centre continues into the corner (a thin line): keep it.
        } else if (!ds && dsw && !differ(w, sw)) {
            // A shallow edge running along the column: two pixels per step.
            result = mix(c, w, cover(0.5 - f.x - f.y * 0.5, o));
        } else if (!de && dne && !differ(n, ne)) {
            // A shallow edge running along the row.
            result = mix(c, n, cover(0.5 - f.y - f.x * 0.5, o));
        } else {
            result = mix(c, mix(w, n, 0.5), cover(d, o));
        }
    }
    return result;
}
vec4 out_colour(vec3 c) { return vec4(pow(clamp(c, 0.0, 1.0), vec3(1.0 / 2.2)), 1.0); }
)";

// Catmull-Rom filtering over a 4 × 4 block of texels in linear light. Subtracting 0.5 puts t in
// texel-centre terms, so the taps run from b − 1 to b + 2. weights(0) is (0, 1, 0, 0), which gives
// texel b unchanged. weights(0.5) is (−0.0625, 0.5625, 0.5625, −0.0625). The four weights always
// sum to 1.
const std::string& smooth_pass_source() {
    // The negative outer weights can push a channel past its neighbours. The sum is therefore
    // clamped per channel to the range lo..hi of the four inner taps (i and j in 1..2) before
    // converting back.
    static const std::string source = R"(
vec3 lin(vec3 c) { return pow(c, vec3(2.2)); }
vec3 fetch(ivec2 p) {
    return lin(texelFetch(input0, clamp(p, ivec2(0), ivec2(input_size0) - ivec2(1)), 0).rgb);
}
vec4 weights(float t) {
    float t2 = t * t, t3 = t2 * t;
    return vec4(-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2);
}
void main() {
    vec2 t = uv * input_size0 - 0.5;
    vec2 b = floor(t);
    vec2 f = t - b;
    vec4 wx = weights(f.x), wy = weights(f.y);
    vec3 sum = vec3(0.0);
    vec3 lo = vec3(1.0), hi = vec3(0.0);
    for (int j = 0; j < 4; ++j) {
        vec3 row = vec3(0.0);
        for (int i = 0; i < 4; ++i) {
            vec3 p = fetch(ivec2(b) + ivec2(i - 1, j - 1));
            row += wx[i] * p;
            if (i >= 1 && i <= 2 && j >= 1 && j <= 2) { lo = min(lo, p); hi = max(hi, p); }
        }
        sum += wy[j] * row;
    }
    frag = vec4(pow(clamp(sum, lo, hi), vec3(1.0 / 2.2)), 1.0);
}
)";
    return source;
}

// t is taken without the half-pixel shift, so floor(t) in edge_scale is the input pixel under the
// output pixel. input_size0 / output_size is the size of one output pixel in input pixels, which
// cover() uses as its anti-aliasing width.
const std::string& omniscale_pass_source() {
    // edge_scale changes the centre colour only when the centre differs from both its west and
    // north neighbours and those two match. In the plain diagonal case, d = 0.5 − (f.x + f.y). At
    // 4× (o = 0.25) and f = (0.1, 0.1), d = 0.3 and cover = 1, so the neighbours' mean is drawn.
    // At f = (0.4, 0.4), cover is 0 and the centre stays.
    static const std::string source = std::string(EDGE_RULES) + R"(
void main() {
    vec2 t = uv * input_size0;
    frag = out_colour(edge_scale(input0, input_size0, t, input_size0 / output_size));
}
)";
    return source;
}

// For each output pixel, the pass reads the n × n input block starting at p × n, where n is the
// cell uniform truncated to an integer. If any texel's RGB is not exactly equal to the first
// texel's, alpha is 0; otherwise it is 1. The colour comes from offset (n / 2, n / 2). For
// example, with n = 3 and p = (2, 1), the block starts at (6, 3) and the colour is read from (7,
// 4).
const std::string& split_cells_pass_source() {
    static const std::string source = R"(
uniform float cell;
void main() {
    ivec2 p = ivec2(floor(uv * output_size));
    int n = int(cell);
    ivec2 origin = p * n;
    ivec2 last = ivec2(input_size0) - ivec2(1);
    vec4 first = texelFetch(input0, clamp(origin, ivec2(0), last), 0);
    bool detail = false;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (any(notEqual(texelFetch(input0, clamp(origin + ivec2(x, y), ivec2(0), last), 0).rgb, first.rgb)))
                detail = true;
    vec3 middle = texelFetch(input0, clamp(origin + ivec2(n / 2), ivec2(0), last), 0).rgb;
    frag = vec4(middle, detail ? 0.0 : 1.0);
}
)";
    return source;
}

// Widens the alpha-0 marks. An output pixel gets alpha 0 when any texel in the 5 × 5 window around
// it, clamped at the image edges, has alpha below 0.5. p is computed from output_size and used
// directly as an input index.
const std::string& near_3d_pass_source() {
    static const std::string source = R"(
void main() {
    ivec2 p = ivec2(floor(uv * output_size));
    ivec2 last = ivec2(input_size0) - ivec2(1);
    bool near = false;
    for (int y = -2; y <= 2; ++y)
        for (int x = -2; x <= 2; ++x)
            if (texelFetch(input0, clamp(p + ivec2(x, y), ivec2(0), last), 0).a < 0.5) near = true;
    frag = vec4(texelFetch(input0, p, 0).rgb, near ? 0.0 : 1.0);
}
)";
    return source;
}

// Where the input pixel under uv carries the mark, the colour is sampled from input1 at the same
// uv; elsewhere the edge-directed scaler runs on input0. The min with last keeps p in range when
// uv reaches 1.
const std::string& beside_3d_pass_source() {
    static const std::string source = std::string(EDGE_RULES) + R"(
void main() {
    ivec2 last = ivec2(input_size0) - ivec2(1);
    ivec2 p = min(ivec2(floor(uv * input_size0)), last);
    if (texelFetch(input0, p, 0).a < 0.5) {
        frag = vec4(texture(input1, uv).rgb, 1.0);
        return;
    }
    frag = out_colour(edge_scale(input0, input_size0, uv * input_size0, input_size0 / output_size));
}
)";
    return source;
}

// Runs one sharp pass in order: compile, create a frame-sized source and an output-sized target,
// upload, run, then read the target back.
uifw::Result<std::vector<uint8_t>> sharp_now(uifw::Gpu& gpu, const emu_core::video::Frame& frame,
                                             uint32_t out_width, uint32_t out_height) {
    auto pass = gpu.compile_pass(sharp_pass_source());
    if (!pass) return emu_core::err(pass.error());
    auto src = gpu.create_texture(frame.width, frame.height);
    // done dereferences src, so this path releases only the pass, the one object made so far.
    if (!src) {
        gpu.release_pass(*pass);
        return emu_core::err(src.error());
    }
    auto dst = gpu.create_texture(out_width, out_height);
    // Defined after dst is attempted, and it checks dst itself, so it serves every later exit.
    auto done = [&] {
        gpu.release(*src);
        if (dst) gpu.release(*dst);
        gpu.release_pass(*pass);
    };
    if (!dst) {
        auto e = dst.error();
        done();
        return emu_core::err(e);
    }
    if (auto up = gpu.upload_argb(*src, frame.pixels.data()); !up) {
        auto e = up.error();
        done();
        return emu_core::err(e);
    }
    if (auto run = gpu.run_pass(*pass, {*src}, *dst, {}, uifw::Sampling::Nearest); !run) {
        auto e = run.error();
        done();
        return emu_core::err(e);
    }
    auto read = gpu.begin_read(*dst);
    if (!read) {
        auto e = read.error();
        done();
        return emu_core::err(e);
    }
    auto px = gpu.finish_read(*read, true);
    done();
    // A failed finish_read is reported with a fixed message.
    if (!px) return emu_core::err(uifw::Error{"the read-back did not finish", {}});
    return std::move(*px);
}

}  // namespace kivrel::gpu_upscale
