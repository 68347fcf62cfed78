#include "gpu_upscale/passes.hpp"

namespace kivrel::gpu_upscale {

const std::string& sharp_pass_source() {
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
    vec3 top = mix(fetch(b), fetch(b + ivec2(1, 0)), a.x);
    vec3 bottom = mix(fetch(b + ivec2(0, 1)), fetch(b + ivec2(1, 1)), a.x);
    frag = vec4(pow(clamp(mix(top, bottom, a.y), 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}
)";
    return source;
}

uifw::Result<std::vector<uint8_t>> sharp_now(uifw::Gpu& gpu, const emu_core::video::Frame& frame,
                                             uint32_t out_width, uint32_t out_height) {
    auto pass = gpu.compile_pass(sharp_pass_source());
    if (!pass) return emu_core::err(pass.error());
    auto src = gpu.create_texture(frame.width, frame.height);
    if (!src) {
        gpu.release_pass(*pass);
        return emu_core::err(src.error());
    }
    auto dst = gpu.create_texture(out_width, out_height);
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
    if (!px) return emu_core::err(uifw::Error{"the read-back did not finish", {}});
    return std::move(*px);
}

}  // namespace kivrel::gpu_upscale
