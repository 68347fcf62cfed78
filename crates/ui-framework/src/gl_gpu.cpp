/*
 * Implements the Gpu interface on OpenGL. Textures, compiled passes, pending readbacks and fences
 * live in GL, and callers only see uint64_t ids that map to the GL names. A pass is a fragment
 * shader body that run_pass draws over a whole output texture, reading up to four inputs.
 * begin_read queues an asynchronous copy into a pixel buffer with a fence, and finish_read
 * collects it later. Each call that touches GL first runs make_current_ and fails or does nothing
 * if no context can be made current.
 */
#include "gl_gpu.hpp"

#include <cstring>

#include <epoxy/gl.h>

namespace uifw::detail {

namespace {
// Draws the unit square 0..1 stretched to clip space −1..1, and passes the same 0..1 coordinate on
// as uv.
const char* kPassVs = R"(#version 330 core
layout(location = 0) in vec2 unit;
out vec2 uv;
void main() { uv = unit; gl_Position = vec4(unit * 2.0 - 1.0, 0.0, 1.0); }
)";
const char* kPassHeader = R"(#version 330 core
in vec2 uv;
out vec4 frag;
uniform sampler2D input0, input1, input2, input3;
uniform vec2 input_size0, input_size1, input_size2, input_size3;
uniform vec2 output_size;
#line 1
)";

// Returns at most 4095 characters of the log, with trailing newlines and spaces trimmed.
std::string shader_log(unsigned s, bool program) {
    char log[4096] = {};
    if (program) glGetProgramInfoLog(s, sizeof log, nullptr, log);
    else glGetShaderInfoLog(s, sizeof log, nullptr, log);
    std::string m = log;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}
}  // namespace

GlGpu::~GlGpu() {
    if (!make_current_()) return;  // no window left: the context's deletion frees everything
    for (auto& [id, t] : textures_) glDeleteTextures(1, &t);
    for (auto& [id, p] : passes_) glDeleteProgram(p);
    for (auto& [id, r] : reads_) {
        glDeleteBuffers(1, &r.pbo);
        glDeleteSync((GLsync)r.fence);
    }
    for (auto& [id, f] : fences_) glDeleteSync((GLsync)f);
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (vbo_) glDeleteBuffers(1, &vbo_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
}

// Returns 0 for an unknown id. glGen never hands out 0, so callers treat 0 as "no such texture".
unsigned GlGpu::gl_texture(uint64_t id) const {
    auto it = textures_.find(id);
    return it == textures_.end() ? 0 : it->second;
}

Result<GpuTexture> GlGpu::create_texture(uint32_t w, uint32_t h, const uint8_t* rgba) {
    // The limit of 16384 per side caps a texture at 16384·16384·4 bytes, which is 1 GiB.
    if (w == 0 || h == 0 || w > 16384 || h > 16384) return fail("a texture is 1 to 16384 pixels on a side");
    if (!make_current_()) return fail("no window to draw with");
    unsigned t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Without pixels the texture is laid out for `upload_argb`, the per-frame upload: given an
    // unsized format, a driver may store the texels as that data comes (Mesa does) and then
    // copies each frame as it is instead of swapping its bytes.
    if (rgba)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (int)w, (int)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, (int)w, (int)h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // On any GL error the texture name is deleted, so no name is left without an entry in
    // textures_.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &t);
        return fail("cannot create a texture");
    }
    // next_ is shared by textures, passes, reads and fences, so ids never collide across kinds. It
    // starts at 1, so 0 is never a valid id.
    uint64_t id = next_++;
    textures_[id] = t;
    return GpuTexture{id, w, h};
}

// rgba must hold width·height·4 bytes, with rows tightly packed. Alignment 4 suits rows of 4-byte
// pixels.
Result<void> GlGpu::upload_rgba(const GpuTexture& t, const uint8_t* rgba) {
    unsigned tex = gl_texture(t.id);
    if (!tex) return fail("no such texture");
    if (!make_current_()) return fail("no window to draw with");
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (int)t.width, (int)t.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return emu_core::ok;
}

// Each uint32_t holds one pixel as 0xAARRGGBB in native order. BGRA with 8_8_8_8_REV reads blue
// from the low byte and alpha from the high byte, so the result does not depend on byte order.
Result<void> GlGpu::upload_argb(const GpuTexture& t, const uint32_t* argb) {
    unsigned tex = gl_texture(t.id);
    if (!tex) return fail("no such texture");
    if (!make_current_()) return fail("no window to draw with");
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (int)t.width, (int)t.height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, argb);
    return emu_core::ok;
}

// Compiles the fixed vertex shader and the header plus body as the fragment shader, then links
// them. err keeps the log of the shader that failed last. Both shaders are deleted once they are
// linked, since the program holds on to them.
Result<uint64_t> GlGpu::compile_pass(const std::string& body) {
    if (!make_current_()) return fail("no window to draw with");
    auto compile = [](GLenum type, const std::string& src, std::string& err) {
        unsigned s = glCreateShader(type);
        const char* p = src.c_str();
        glShaderSource(s, 1, &p, nullptr);
        glCompileShader(s);
        int ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) err = shader_log(s, false);
        return s;
    };
    std::string err;
    unsigned vs = compile(GL_VERTEX_SHADER, kPassVs, err);
    unsigned fs = compile(GL_FRAGMENT_SHADER, std::string(kPassHeader) + body, err);
    if (!err.empty()) {
        glDeleteShader(vs);
        glDeleteShader(fs);
        return fail("the pass does not compile", {err});
    }
    unsigned p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    glDeleteShader(vs);
    glDeleteShader(fs);
    int ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        std::string e = shader_log(p, true);
        glDeleteProgram(p);
        return fail("the pass does not link", {e});
    }
    uint64_t id = next_++;
    passes_[id] = p;
    return id;
}

// Draws one full-output quad with the pass program into the output texture through fbo_. Every
// exit path puts back the framebuffer binding that was current before the call.
Result<void> GlGpu::run_pass(uint64_t pass, const std::vector<GpuTexture>& inputs, const GpuTexture& output,
                             const std::vector<GpuUniform>& uniforms, Sampling sampling) {
    auto pit = passes_.find(pass);
    if (pit == passes_.end()) return fail("no such pass");
    unsigned out = gl_texture(output.id);
    if (!out) return fail("no such texture");
    if (inputs.size() > 4) return fail("a pass reads at most four textures");
    if (!make_current_()) return fail("no window to draw with");
    // On first use this makes a VAO with the unit square at location 0. Locations 1 to 11 are kept
    // off so only that attribute feeds the pass vertex shader.
    if (!vao_) {
        glGenVertexArrays(1, &vao_);
        glBindVertexArray(vao_);
        float unit[] = {0, 0, 1, 0, 0, 1, 1, 1};
        glGenBuffers(1, &vbo_);
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glBufferData(GL_ARRAY_BUFFER, sizeof unit, unit, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        for (int i = 1; i < 12; ++i) glDisableVertexAttribArray(i);
    }
    if (!fbo_) glGenFramebuffers(1, &fbo_);
    GLint prev_fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out, 0);
    // This fails when the output's format cannot be rendered to. The check runs before any program
    // or texture state is changed.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, (unsigned)prev_fbo);
        return fail("the output texture cannot be drawn into");
    }
    unsigned prog = pit->second;
    glUseProgram(prog);
    // Blending is off, so the shader's output is stored as it is. It is switched back on after the
    // draw, not restored from saved state.
    glDisable(GL_BLEND);
    glViewport(0, 0, (int)output.width, (int)output.height);
    GLint filter = sampling == Sampling::Nearest ? GL_NEAREST : GL_LINEAR;
    // Input i goes to texture unit i and to the uniforms "input<i>" and "input_size<i>". A name
    // the body does not use gives location −1, which GL ignores. Binding the output as an input is
    // refused because it would be read and written in the same draw.
    for (size_t i = 0; i < inputs.size(); ++i) {
        unsigned tex = gl_texture(inputs[i].id);
        if (!tex || tex == out) {
            glBindFramebuffer(GL_FRAMEBUFFER, (unsigned)prev_fbo);
            return fail(tex ? "a pass cannot read its own output" : "no such texture");
        }
        glActiveTexture(GL_TEXTURE0 + (GLenum)i);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        std::string n = std::to_string(i);
        glUniform1i(glGetUniformLocation(prog, ("input" + n).c_str()), (int)i);
        glUniform2f(glGetUniformLocation(prog, ("input_size" + n).c_str()), (float)inputs[i].width,
                    (float)inputs[i].height);
    }
    glUniform2f(glGetUniformLocation(prog, "output_size"), (float)output.width, (float)output.height);
    // Each caller uniform picks glUniform1f to glUniform4f by its value count, so {0.5, 2} sets a
    // vec2. Names the program lacks, and counts outside 1 to 4, are skipped.
    for (auto& u : uniforms) {
        int loc = glGetUniformLocation(prog, u.name.c_str());
        if (loc < 0) continue;
        switch (u.values.size()) {
            case 1: glUniform1f(loc, u.values[0]); break;
            case 2: glUniform2f(loc, u.values[0], u.values[1]); break;
            case 3: glUniform3f(loc, u.values[0], u.values[1], u.values[2]); break;
            case 4: glUniform4f(loc, u.values[0], u.values[1], u.values[2], u.values[3]); break;
            default: break;
        }
    }
    // The VAO and attribute state are set again before the draw, so the four-vertex strip reads
    // only the unit square.
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    for (int i = 1; i < 12; ++i) glDisableVertexAttribArray(i);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glActiveTexture(GL_TEXTURE0);
    glBindFramebuffer(GL_FRAMEBUFFER, (unsigned)prev_fbo);
    glEnable(GL_BLEND);
    return emu_core::ok;
}

// Starts an asynchronous readback. glReadPixels copies into a pixel pack buffer, not client
// memory, and a fence marks when the copy is done. The rows come in the texture's own row order,
// the same order upload_rgba takes. The returned id is redeemed once with finish_read.
Result<uint64_t> GlGpu::begin_read(const GpuTexture& t) {
    unsigned tex = gl_texture(t.id);
    if (!tex) return fail("no such texture");
    if (!make_current_()) return fail("no window to draw with");
    if (!fbo_) glGenFramebuffers(1, &fbo_);
    GLint prev_fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    Read r;
    r.w = t.width;
    r.h = t.height;
    glGenBuffers(1, &r.pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, r.pbo);
    // The buffer holds width·height·4 bytes, so 640×480 needs 1,228,800.
    glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)t.width * t.height * 4, nullptr, GL_STREAM_READ);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, (int)t.width, (int)t.height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    r.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, (unsigned)prev_fbo);
    uint64_t id = next_++;
    reads_[id] = r;
    return id;
}

// Returns nullopt when the id is unknown, when no context can be made current, or when the fence
// has not signalled. With wait set it blocks for up to five seconds. On success the buffer, the
// fence and the id are all released, so each read can be collected only once. If mapping returns
// null, the vector comes back as it was allocated.
std::optional<std::vector<uint8_t>> GlGpu::finish_read(uint64_t read, bool wait) {
    auto it = reads_.find(read);
    if (it == reads_.end()) return std::nullopt;
    if (!make_current_()) return std::nullopt;
    Read& r = it->second;
    GLenum st = glClientWaitSync((GLsync)r.fence, GL_SYNC_FLUSH_COMMANDS_BIT, wait ? 5'000'000'000ull : 0);
    if (st != GL_ALREADY_SIGNALED && st != GL_CONDITION_SATISFIED) return std::nullopt;
    std::vector<uint8_t> px((size_t)r.w * r.h * 4);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, r.pbo);
    if (void* p = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)px.size(), GL_MAP_READ_BIT)) {
        memcpy(px.data(), p, px.size());
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteBuffers(1, &r.pbo);
    glDeleteSync((GLsync)r.fence);
    reads_.erase(it);
    return px;
}

// The flush sends the fence to the GPU, so a later wait in fence_done cannot block on commands
// that were never submitted.
Result<uint64_t> GlGpu::fence() {
    if (!make_current_()) return fail("no window to draw with");
    GLsync f = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (!f) return fail("cannot make a fence");
    glFlush();
    uint64_t id = next_++;
    fences_[id] = (void*)f;
    return id;
}

// An unknown id counts as done, so a fence that has already been retired reports true. Without
// wait, an unsignalled fence returns false and is kept. With wait, the fence is deleted and true
// is returned once glClientWaitSync returns, whatever its status.
bool GlGpu::fence_done(uint64_t fence, bool wait) {
    auto it = fences_.find(fence);
    if (it == fences_.end()) return true;
    if (!make_current_()) return false;
    GLenum st = glClientWaitSync((GLsync)it->second, GL_SYNC_FLUSH_COMMANDS_BIT, wait ? 5'000'000'000ull : 0);
    if (st != GL_ALREADY_SIGNALED && st != GL_CONDITION_SATISFIED && !wait) return false;
    glDeleteSync((GLsync)it->second);
    fences_.erase(it);
    return true;
}

// An unknown id is ignored. Without a current context the entry is kept, so the destructor can
// still free it later.
void GlGpu::release(const GpuTexture& t) {
    auto it = textures_.find(t.id);
    if (it == textures_.end()) return;
    if (!make_current_()) return;
    glDeleteTextures(1, &it->second);
    textures_.erase(it);
}

void GlGpu::release_pass(uint64_t pass) {
    auto it = passes_.find(pass);
    if (it == passes_.end()) return;
    if (!make_current_()) return;
    glDeleteProgram(it->second);
    passes_.erase(it);
}

}  // namespace uifw::detail
