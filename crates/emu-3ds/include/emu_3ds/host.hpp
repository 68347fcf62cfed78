#pragma once
// The 3DS helper process: loads the outside libretro core, answers its callbacks, and serves the
// app's messages on the link over standard input and output.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_3ds/libretro.hpp"
#include "emu_3ds/shared_pixels.hpp"

namespace emu_3ds::vulkan {
class Gpu;
}

namespace emu_3ds::host {

// The latest picture: rows of 0xFFRRGGBB words.
struct Picture {
    std::vector<uint32_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    // Sets the size; new pixels are 0, surplus ones cut off.
    void resize(uint32_t w, uint32_t h);
};

// One frame's input as the core reads it.
struct Input {
    uint16_t touching = 0;
    uint16_t touch_x = 0;
    uint16_t touch_y = 0;
    uint16_t buttons = 0;
    int16_t pad_x = 0;
    int16_t pad_y = 0;
};

// What the callbacks share with the loop and the session, behind one mutex.
struct Shared {
    const libretro::HwRenderContextNegotiationInterfaceVulkan* negotiation = nullptr;
    const libretro::HwRenderInterfaceVulkan* render = nullptr;
    Picture picture;
    std::vector<int16_t> sound;
    std::optional<std::string> latest_message;
    std::list<std::pair<std::string, std::string>> options;  // stable nodes: the core keeps value pointers
    bool options_changed = false;
    std::string folder;
    libretro::hw_context_reset_t context_reset = nullptr;
    libretro::hw_context_reset_t context_destroy = nullptr;
    bool hw_frame = false;
    unsigned hw_width = 0, hw_height = 0;
    Input input;
    int16_t pointer_x = 0, pointer_y = 0;
    bool picture_ready = false, shown = false, software = false;
    int pixel_format = libretro::PIXEL_FORMAT_XRGB8888;
};

struct SharedGuard {
    std::unique_lock<std::mutex> lock;
    Shared* state;
    Shared* operator->() const { return state; }
    Shared& operator*() const { return *state; }
};
// Locks the shared record (made on first use).
SharedGuard shared();

// Callbacks handed to the core.
bool environment(unsigned command, void* data);
void video_refresh(const void* data, unsigned width, unsigned height, size_t pitch);
void audio_sample(int16_t left, int16_t right);
size_t audio_sample_batch(const int16_t* data, size_t frames);
void input_poll();
int16_t input_state(unsigned port, unsigned device, unsigned index, unsigned id);

// What the app's messages ask for: the input of a frame request (none held unless the record has
// its 11 bytes), the resolution factor of a scale request (1 to 4), and the texture filter option
// of a filter request ("none" for a name the core does not know).
Input input_of(std::span<const uint8_t> payload);
uint32_t scale_of(std::span<const uint8_t> payload);
std::string filter_of(std::span<const uint8_t> payload);

// Whether the game has a title ID (homebrew has none).
bool has_title_id(const std::filesystem::path& game);

// The latest message the core showed, else the fallback.
std::string refusal(const std::string& fallback);
// Changes one core option; a value holding a NUL is ignored, an unchanged value raises nothing.
void set_option(const std::string& key, const std::string& value);
// The default options, then the pairs of `extra` (KIVREL_3DS_OPTIONS's form).
std::list<std::pair<std::string, std::string>> initial_options(bool software, const char* extra);

// The core's entry points.
struct Core {
    void (*set_environment)(libretro::environment_t);
    void (*set_video_refresh)(libretro::video_refresh_t);
    void (*set_audio_sample)(libretro::audio_sample_t);
    void (*set_audio_sample_batch)(libretro::audio_sample_batch_t);
    void (*set_input_poll)(libretro::input_poll_t);
    void (*set_input_state)(libretro::input_state_t);
    unsigned (*api_version)();
    void (*init)();
    void (*deinit)();
    void (*get_system_info)(libretro::SystemInfo*);
    void (*get_system_av_info)(libretro::SystemAvInfo*);
    bool (*load_game)(const libretro::GameInfo*);
    void (*unload_game)();
    void (*run)();
    void (*reset)();
    size_t (*serialize_size)();
    bool (*serialize)(void*, size_t);
    bool (*unserialize)(const void*, size_t);
};

// Loads the core's library and its eighteen entry points; the loader's text on failure.
emu_core::Result<std::pair<void*, Core>, std::string> load(const std::filesystem::path& library);
// Hands the core the callbacks and calls retro_init.
void connect(const Core& core);

// The helper's running game.
class Session {
public:
    Session(Core core, void* library, std::optional<shared_pixels::Mapping> block,
            std::optional<std::string> state_refusal, bool software);
    ~Session();
    // With Vulkan: makes the device and resets the core's context; then warms up.
    emu_core::Result<void, std::string> start(const std::optional<std::filesystem::path>& moltenvk);
    // One frame; whether the core showed a picture.
    emu_core::Result<bool, std::string> run(const Input& input);

    Picture picture;
    std::vector<uint8_t> link_pixels;
    std::vector<uint8_t> sound_bytes;
    Core core;
    void* library;
    std::unique_ptr<vulkan::Gpu> gpu;
    std::optional<shared_pixels::Mapping> block;
    std::optional<std::string> state_refusal;
    bool software;
};

// Runs the helper when the arguments ask for it (read from /proc/self/cmdline): none when this is
// not the helper, 2 after a wrong command line; otherwise the process ends here.
std::optional<int> run_helper_if_asked();
std::optional<int> run_helper_if_asked(const std::vector<std::string>& argv);
// The whole helper: success after an orderly end or after telling the app why the game cannot run.
emu_core::Result<void, std::string> serve(const std::filesystem::path& core,
                                          const std::optional<std::filesystem::path>& moltenvk,
                                          const std::filesystem::path& game, const std::filesystem::path& console);
// Ends the process at once with the status.
[[noreturn]] void leave(int status);

// The frame answer's screens cut from a picture of both screens stacked (400·s × 480·s): top then
// bottom, into `out`; any other picture gives both screens opaque black. Returns the sizes.
struct Screens {
    uint16_t top_w, top_h, bottom_w, bottom_h;
};
Screens screens_of(const Picture& picture);
void cut_screens(const Picture& picture, const Screens& s, uint8_t* out);

}  // namespace emu_3ds::host
