/*
 * Declares GlGpu, the Gpu implementation on OpenGL. Each handle a caller holds is a uint64_t key
 * into one of four maps of GL names: textures_, passes_, reads_ or fences_. Calls that touch GL
 * first run make_current_. gl_texture lets the renderer turn a texture id into the GL name it
 * binds.
 */
#pragma once
#include <functional>
#include <map>

#include "uifw/gpu.hpp"

namespace uifw::detail {

// The GPU interface on the shared GL context; `make_current` makes some window's context current.
class GlGpu final : public Gpu {
public:
    explicit GlGpu(std::function<bool()> make_current) : make_current_(std::move(make_current)) {}
    ~GlGpu() override;
    Result<GpuTexture> create_texture(uint32_t width, uint32_t height, const uint8_t* rgba) override;
    Result<void> upload_rgba(const GpuTexture& t, const uint8_t* rgba) override;
    Result<void> upload_argb(const GpuTexture& t, const uint32_t* argb) override;
    Result<uint64_t> compile_pass(const std::string& body) override;
    Result<void> run_pass(uint64_t pass, const std::vector<GpuTexture>& inputs, const GpuTexture& output,
                          const std::vector<GpuUniform>& uniforms, Sampling sampling) override;
    Result<uint64_t> begin_read(const GpuTexture& t) override;
    std::optional<std::vector<uint8_t>> finish_read(uint64_t read, bool wait) override;
    Result<uint64_t> fence() override;
    bool fence_done(uint64_t fence, bool wait) override;
    void release(const GpuTexture& t) override;
    void release_pass(uint64_t pass) override;
    unsigned gl_texture(uint64_t id) const;

private:
    // A readback in flight: the pixel pack buffer, its fence, and the size needed to map w·h·4
    // bytes.
    struct Read {
        unsigned pbo = 0;
        void* fence = nullptr;
        uint32_t w = 0, h = 0;
    };
    std::function<bool()> make_current_;
    uint64_t next_ = 1;
    std::map<uint64_t, unsigned> textures_;
    std::map<uint64_t, unsigned> passes_;
    std::map<uint64_t, Read> reads_;
    std::map<uint64_t, void*> fences_;
    // The framebuffer, vertex array and unit-square buffer are created on first use and shared by
    // all passes and reads.
    unsigned fbo_ = 0, vao_ = 0, vbo_ = 0;
};

}  // namespace uifw::detail
