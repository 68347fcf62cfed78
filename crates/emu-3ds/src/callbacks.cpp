/*
 * Implements the callbacks the core calls for environment queries, video, audio and input. They
 * work on one process-wide Shared record reached through shared(), whose guard holds the mutex
 * while it lives. Environment requests read and set options, folders, pixel format and
 * hardware-render hooks. video_refresh either notes a hardware frame's size or copies a software
 * frame into picture as 0xFFRRGGBB, audio callbacks append interleaved stereo samples to sound,
 * and input_state answers from the stored Input. Options are seeded by initial_options and changed
 * by set_option, and refusal returns the core's last message.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "emu_3ds/header.hpp"
#include "emu_3ds/host.hpp"
#include "emu_core/utf8.hpp"

namespace fs = std::filesystem;
namespace lr = emu_3ds::libretro;

namespace emu_3ds::host {

namespace {
// The mutex and the state are function-local statics, built on first use; every access to the
// state goes through shared(), which takes this lock.
std::mutex& shared_mutex() {
    static std::mutex m;
    return m;
}
Shared& shared_state() {
    static Shared s;
    return s;
}

// A null text is kept as an empty string. This takes the lock through shared(), so it must not be
// called while a guard is already held, because std::mutex is not recursive.
void keep_message(const char* text) {
    std::string t = text ? emu_core::utf8::lossy(text) : std::string();
    std::fprintf(stderr, "3DS core says: %s\n", t.c_str());
    shared()->latest_message = std::move(t);
}

// Maps a coordinate onto ±32767. For example, touch_x 0 with offset 40 and span 400 gives
// round(40.5 / 400 × 65534 − 32767) = −26132, and touch_x 359 gives 32685. The clamp keeps
// out-of-range input within bounds.
int16_t pointer_axis(double value, double offset, double span) {
    double v = std::round((value + offset + 0.5) / span * 65534.0 - 32767.0);
    return static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
}
}  // namespace

// The product is taken in size_t so that w × h cannot overflow 32 bits. Pixels that are added
// start at zero, and kept ones hold their old values until they are overwritten.
void Picture::resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    pixels.resize(size_t(w) * h, 0);
}

SharedGuard shared() { return SharedGuard{std::unique_lock<std::mutex>(shared_mutex()), &shared_state()}; }

bool environment(unsigned command, void* data) {
    // A null data pointer is refused for every command before any of them is looked at.
    if (!data) return false;
    switch (command) {
        case lr::ENV_GET_CAN_DUPE: *static_cast<bool*>(data) = true; return true;
        case lr::ENV_SET_MESSAGE: keep_message(static_cast<const lr::Message*>(data)->msg); return true;
        case lr::ENV_SET_MESSAGE_EXT: keep_message(static_cast<const lr::MessageExt*>(data)->msg); return true;
        case lr::ENV_GET_SYSTEM_DIRECTORY:
        case lr::ENV_GET_SAVE_DIRECTORY: {
            auto s = shared();
            *static_cast<const char**>(data) = s->folder.c_str();
            return true;
        }
        case lr::ENV_SET_PIXEL_FORMAT: {
            int f = *static_cast<const int*>(data);
            // RGB565 is taken too (widened to 0xFFRRGGBB) for cores that draw in it.
            if (f != lr::PIXEL_FORMAT_XRGB8888 && f != lr::PIXEL_FORMAT_RGB565) return false;
            shared()->pixel_format = f;
            return true;
        }
        case lr::ENV_SET_HW_RENDER: {
            auto* cb = static_cast<lr::HwRenderCallback*>(data);
            auto s = shared();
            // Hardware rendering is accepted only outside software mode and only for a Vulkan
            // context; the core's reset and destroy callbacks are kept for later use.
            if (s->software || cb->context_type != lr::HW_CONTEXT_VULKAN) return false;
            s->context_reset = cb->context_reset;
            s->context_destroy = cb->context_destroy;
            return true;
        }
        case lr::ENV_GET_VARIABLE: {
            auto* v = static_cast<lr::Variable*>(data);
            // The value is cleared first, so every false return leaves it null; on success it
            // points into the stored option's string.
            v->value = nullptr;
            if (!v->key || !emu_core::utf8::valid(v->key)) return false;
            auto s = shared();
            for (const auto& [k, val] : s->options)
                if (k == v->key) {
                    v->value = val.c_str();
                    return true;
                }
            return false;
        }
        case lr::ENV_SET_VARIABLES:
        case lr::ENV_SET_SYSTEM_AV_INFO:
        case lr::ENV_SET_GEOMETRY:
        case lr::ENV_SET_SERIALIZATION_QUIRKS:
        // These requests are accepted without any action being taken.
        case lr::ENV_SET_HW_SHARED_CONTEXT: return true;
        case lr::ENV_GET_VARIABLE_UPDATE: {
            auto s = shared();
            *static_cast<bool*>(data) = s->options_changed;
            // The flag is read and then cleared, so each batch of option changes is reported once.
            s->options_changed = false;
            return true;
        }
        case lr::ENV_GET_PREFERRED_HW_RENDER: {
            *static_cast<unsigned*>(data) = lr::HW_CONTEXT_VULKAN;
            // Vulkan is written even in software mode, but false is returned then.
            return !shared()->software;
        }
        case lr::ENV_GET_HW_RENDER_INTERFACE: {
            auto s = shared();
            // Nothing is handed out until a render interface has been stored.
            if (!s->render) return false;
            *static_cast<const lr::HwRenderInterfaceVulkan**>(data) = s->render;
            return true;
        }
        case lr::ENV_SET_HW_RENDER_CONTEXT_NEGOTIATION_INTERFACE:
            shared()->negotiation = static_cast<const lr::HwRenderContextNegotiationInterfaceVulkan*>(data);
            return true;
        case lr::ENV_GET_AUDIO_VIDEO_ENABLE: *static_cast<int*>(data) = 3; return true;
        // The answer is yes without writing anything; the joypad mask id in input_state then
        // supplies all the buttons at once.
        case lr::ENV_GET_INPUT_BITMASKS: return true;
        default: return false;
    }
}

void video_refresh(const void* data, unsigned width, unsigned height, size_t pitch) {
    auto s = shared();
    // For a hardware frame only the size and flags are recorded; no pixels are copied here.
    if (data == lr::HW_FRAME_BUFFER_VALID) {
        s->hw_frame = true;
        s->hw_width = width;
        s->hw_height = height;
        s->shown = true;
        return;
    }
    // Rows are read pitch bytes apart, because pitch may include padding, and written packed at
    // width pixels.
    bool narrow = s->pixel_format == lr::PIXEL_FORMAT_RGB565;
    size_t bpp = narrow ? 2 : 4;
    // An empty frame or a pitch shorter than one row is ignored, which leaves the previous picture
    // and flags unchanged.
    if (!data || width == 0 || height == 0 || pitch < size_t(width) * bpp) return;
    s->picture_ready = true;
    s->shown = true;
    s->picture.resize(width, height);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t* out = s->picture.pixels.data();
    for (unsigned y = 0; y < height; ++y) {
        const uint8_t* row = bytes + size_t(y) * pitch;
        uint32_t* dst = out + size_t(y) * width;
        if (narrow) {
            for (unsigned x = 0; x < width; ++x) {
                uint16_t p = uint16_t(row[2 * x] | row[2 * x + 1] << 8);
                uint32_t r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
                // Each channel is widened by repeating its high bits. For example, p = 0xF800
                // gives r = 31 → 248 | 7 = 255 with g and b at 0, so the pixel is 0xFFFF0000.
                r = (r << 3) | (r >> 2);
                g = (g << 2) | (g >> 4);
                b = (b << 3) | (b >> 2);
                dst[x] = 0xFF000000u | r << 16 | g << 8 | b;
            }
        } else {
            // The row is copied as 32-bit pixels, and then the top byte of each is forced to 0xFF.
            std::memcpy(dst, row, size_t(width) * 4);
            for (unsigned x = 0; x < width; ++x) dst[x] |= 0xFF000000u;
        }
    }
}

void audio_sample(int16_t left, int16_t right) {
    auto s = shared();
    s->sound.push_back(left);
    s->sound.push_back(right);
}

// frames counts stereo pairs, so 2 × frames values are appended. The count is returned even when
// data is null.
size_t audio_sample_batch(const int16_t* data, size_t frames) {
    if (data) {
        auto s = shared();
        s->sound.insert(s->sound.end(), data, data + 2 * frames);
    }
    return frames;
}

// Nothing is done here, because input_state reads the stored Input on each query.
void input_poll() {}

int16_t input_state(unsigned port, unsigned device, unsigned index, unsigned id) {
    // Only port 0 answers; every other port reads as zero.
    if (port != 0) return 0;
    auto s = shared();
    const Input& in = s->input;
    switch (device) {
        case lr::DEVICE_JOYPAD:
            // The mask id returns all the button bits in one value; bit 15 makes that value
            // negative after the cast.
            if (id == lr::DEVICE_ID_JOYPAD_MASK) return static_cast<int16_t>(in.buttons);
            if (id < 16) return (in.buttons >> id) & 1;
            return 0;
        case lr::DEVICE_ANALOG:
            if (index != 0) return 0;
            if (id == 0) return in.pad_x;
            if (id == 1) return in.pad_y;
            return 0;
        case lr::DEVICE_POINTER:
            // The stored pointer position is updated only while touching, so after release the
            // last coordinates are still returned, with pressed at 0.
            if (in.touching) {
                s->pointer_x = pointer_axis(in.touch_x, 40, 400);
                s->pointer_y = pointer_axis(in.touch_y, 240, 480);
            }
            if (id == lr::DEVICE_ID_POINTER_X) return s->pointer_x;
            if (id == lr::DEVICE_ID_POINTER_Y) return s->pointer_y;
            if (id == lr::DEVICE_ID_POINTER_PRESSED || id == lr::DEVICE_ID_POINTER_COUNT) return in.touching ? 1 : 0;
            return 0;
        default: return 0;
    }
}

bool has_title_id(const fs::path& game) {
    auto h = header::read(game);
    // The header decides unless it cannot be read or is of the compressed kind; in those cases the
    // file extension decides.
    if (h && h->kind != header::Kind::Compressed) return h->kind != header::Kind::Homebrew;
    std::string name = game.filename().string();
    auto dot = name.rfind('.');
    // A name with no extension, or one that starts with its only dot, counts as having a title id.
    if (dot == std::string::npos || dot == 0) return true;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The extension is compared case-insensitively, so "game.Z3DSX" becomes "z3dsx" and gives
    // false.
    return ext != "3dsx" && ext != "z3dsx";
}

std::string refusal(const std::string& fallback) {
    auto s = shared();
    return s->latest_message ? *s->latest_message : fallback;
}

void set_option(const std::string& key, const std::string& value) {
    // The core receives option values as C strings, so a value holding a NUL is dropped silently.
    if (value.find('\0') != std::string::npos) return;
    auto s = shared();
    for (auto& [k, v] : s->options)
        if (k == key) {
            // Setting a value equal to the current one does not raise options_changed.
            if (v == value) return;
            v = value;
            s->options_changed = true;
            return;
        }
    // An unknown key is appended and flagged as changed.
    s->options.emplace_back(key, value);
    s->options_changed = true;
}

std::list<std::pair<std::string, std::string>> initial_options(bool software, const char* extra) {
    std::list<std::pair<std::string, std::string>> o{
        {"citra_graphics_api", software ? "Software" : "Vulkan"},
        {"citra_resolution_factor", "1"},
        {"citra_texture_filter", "none"},
        {"citra_use_hw_shader", "disabled"},
        {"citra_layout_option", "default"},
        {"citra_swap_screen", "Top"},
        {"citra_enable_mouse_touchscreen", "disabled"},
        {"citra_enable_touch_touchscreen", "enabled"},
        {"citra_enable_touch_pointer_timeout", "enabled"},
        {"citra_analog_function", "c_stick"},
        {"citra_use_virtual_sd", "enabled"},
        {"citra_use_libretro_save_path", "LibRetro Default"},
    };
    // Extra settings are used only when they are valid UTF-8; otherwise only the defaults are
    // returned.
    if (!extra || !emu_core::utf8::valid(extra)) return o;
    auto trim = [](std::string s) {
        auto b = s.find_first_not_of(" \t\r\n\f\v");
        if (b == std::string::npos) return std::string();
        auto e = s.find_last_not_of(" \t\r\n\f\v");
        return s.substr(b, e - b + 1);
    };
    std::string all(extra);
    size_t at = 0;
    // Extra is split on commas into key=value pieces. Because the bound is <=, the empty piece
    // after a trailing comma is still visited, and then skipped for lacking '='. For example,
    // "citra_resolution_factor = 4, x" sets the factor to "4" and ignores "x".
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string piece = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? all.size() + 1 : comma + 1;
        auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(piece.substr(0, eq)), value = trim(piece.substr(eq + 1));
        bool found = false;
        // Every entry with a matching key is overwritten, and a key not found is appended with its
        // trimmed value.
        for (auto& [k, v] : o)
            if (k == key) {
                v = value;
                found = true;
            }
        if (!found) o.emplace_back(key, value);
    }
    return o;
}

}  // namespace emu_3ds::host
