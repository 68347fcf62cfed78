#pragma once
// A narrow GPU interface on a window's OpenGL context: textures from frames, fragment passes into textures,
// fenced read-back, and textures drawn like images (window.paint_texture).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uifw/error.hpp"
#include "uifw/style.hpp"

namespace uifw {

struct GpuTexture {
    uint64_t id = 0;
    uint32_t width = 0, height = 0;
    explicit operator bool() const { return id != 0; }
};

struct GpuUniform {
    std::string name;
    std::vector<float> values;  // 1 to 4 floats
};

// Fragment passes are GLSL 3.30 bodies that see `in vec2 uv;` (0,0 at the first row), `out vec4 frag;`,
// `uniform sampler2D input0..input3;`, `uniform vec2 input_size0..3;` and `uniform vec2 output_size;`.
class Gpu {
public:
    virtual ~Gpu() = default;
    // RGBA8, rows top first; `rgba` may be null (contents undefined).
    virtual Result<GpuTexture> create_texture(uint32_t width, uint32_t height, const uint8_t* rgba = nullptr) = 0;
    virtual Result<void> upload_rgba(const GpuTexture& t, const uint8_t* rgba) = 0;
    // 32-bit 0xAARRGGBB pixels (emulator frames).
    virtual Result<void> upload_argb(const GpuTexture& t, const uint32_t* argb) = 0;
    virtual Result<uint64_t> compile_pass(const std::string& fragment_body) = 0;
    virtual Result<void> run_pass(uint64_t pass, const std::vector<GpuTexture>& inputs, const GpuTexture& output,
                                  const std::vector<GpuUniform>& uniforms, Sampling sampling = Sampling::Linear) = 0;
    // Starts an asynchronous read of a texture; finish_read answers once the GPU is done (or waits).
    virtual Result<uint64_t> begin_read(const GpuTexture& t) = 0;
    virtual std::optional<std::vector<uint8_t>> finish_read(uint64_t read, bool wait) = 0;
    // A fence after the work encoded so far; fence_done answers true once the GPU has passed it (or
    // after waiting) and then forgets it. Unknown fences are done.
    virtual Result<uint64_t> fence() = 0;
    virtual bool fence_done(uint64_t fence, bool wait) = 0;
    virtual void release(const GpuTexture& t) = 0;
    virtual void release_pass(uint64_t pass) = 0;
};

}  // namespace uifw
