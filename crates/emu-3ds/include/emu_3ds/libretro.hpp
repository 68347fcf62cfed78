/*
 * Declares, as plain C-layout records, constants and function-pointer types, the slice of the
 * libretro ABI that the helper and the outside core exchange across the library boundary. The
 * helper fills the `Core` table from the entry points, registers its callbacks, and then answers
 * environment commands by number, each command's `data` pointing at one of the records below.
 * Because the core reads and writes these records as raw memory, field order, field types and
 * constant values must match the C API exactly. Reordering a field or changing a number breaks the
 * exchange without any compile error.
 */
#pragma once
// The parts of the libretro API (version 1) the 3DS helper speaks: the core's entry points, the
// environment commands it answers, and the Vulkan hardware-render records. Declared here from the
// API's documented names and values.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

namespace emu_3ds::libretro {

// The version these records are laid out for; the core's `api_version` entry point reports its own
// number.
inline constexpr unsigned API_VERSION = 1;

// Values of `input_state`'s `device` argument; the pointer device carries the touch screen's
// position and press.
inline constexpr unsigned DEVICE_JOYPAD = 1;
inline constexpr unsigned DEVICE_ANALOG = 5;
inline constexpr unsigned DEVICE_POINTER = 6;

// An id asking for every joypad button at once as bits, which fits `Input::buttons` being one
// 16-bit word.
inline constexpr unsigned DEVICE_ID_JOYPAD_MASK = 256;
inline constexpr unsigned DEVICE_ID_POINTER_X = 0;
inline constexpr unsigned DEVICE_ID_POINTER_Y = 1;
inline constexpr unsigned DEVICE_ID_POINTER_PRESSED = 2;
inline constexpr unsigned DEVICE_ID_POINTER_COUNT = 3;

// Flag ORed into a command's number; for example 41 | 0x10000 = 0x10029 = 65577.
inline constexpr unsigned ENVIRONMENT_EXPERIMENTAL = 0x10000;

// Environment commands.
inline constexpr unsigned ENV_GET_CAN_DUPE = 3;
inline constexpr unsigned ENV_SET_MESSAGE = 6;
inline constexpr unsigned ENV_GET_SYSTEM_DIRECTORY = 9;
inline constexpr unsigned ENV_SET_PIXEL_FORMAT = 10;
inline constexpr unsigned ENV_SET_HW_RENDER = 14;
inline constexpr unsigned ENV_GET_VARIABLE = 15;
inline constexpr unsigned ENV_SET_VARIABLES = 16;
inline constexpr unsigned ENV_GET_VARIABLE_UPDATE = 17;
inline constexpr unsigned ENV_GET_SAVE_DIRECTORY = 31;
inline constexpr unsigned ENV_SET_SYSTEM_AV_INFO = 32;
inline constexpr unsigned ENV_SET_GEOMETRY = 37;
inline constexpr unsigned ENV_SET_SERIALIZATION_QUIRKS = 44;
inline constexpr unsigned ENV_GET_PREFERRED_HW_RENDER = 56;
inline constexpr unsigned ENV_SET_MESSAGE_EXT = 60;
inline constexpr unsigned ENV_GET_HW_RENDER_INTERFACE = 41 | ENVIRONMENT_EXPERIMENTAL;
inline constexpr unsigned ENV_SET_HW_RENDER_CONTEXT_NEGOTIATION_INTERFACE = 43 | ENVIRONMENT_EXPERIMENTAL;
// Shares the low number 44 with `ENV_SET_SERIALIZATION_QUIRKS`; only the experimental flag tells
// them apart (0x1002C versus 0x2C), so the flag must never be dropped when matching commands.
inline constexpr unsigned ENV_SET_HW_SHARED_CONTEXT = 44 | ENVIRONMENT_EXPERIMENTAL;
inline constexpr unsigned ENV_GET_AUDIO_VIDEO_ENABLE = 47 | ENVIRONMENT_EXPERIMENTAL;
inline constexpr unsigned ENV_GET_INPUT_BITMASKS = 51 | ENVIRONMENT_EXPERIMENTAL;

// Chosen by the core through `ENV_SET_PIXEL_FORMAT`; `Shared::pixel_format` starts at XRGB8888,
// the form closest to `Picture`'s 0xFFRRGGBB words.
enum PixelFormat : int { PIXEL_FORMAT_0RGB1555 = 0, PIXEL_FORMAT_XRGB8888 = 1, PIXEL_FORMAT_RGB565 = 2 };

// The value the core puts in `HwRenderCallback::context_type` when it asks for hardware rendering.
enum HwContextType : int {
    HW_CONTEXT_NONE = 0,
    HW_CONTEXT_OPENGL = 1,
    HW_CONTEXT_OPENGLES2 = 2,
    HW_CONTEXT_OPENGL_CORE = 3,
    HW_CONTEXT_OPENGLES3 = 4,
    HW_CONTEXT_OPENGLES_VERSION = 5,
    HW_CONTEXT_VULKAN = 6,
};

// The video refresh's data pointer for a frame drawn on the hardware context.
inline const void* const HW_FRAME_BUFFER_VALID = reinterpret_cast<const void*>(~uintptr_t(0));

using environment_t = bool (*)(unsigned cmd, void* data);
using video_refresh_t = void (*)(const void* data, unsigned width, unsigned height, size_t pitch);
using audio_sample_t = void (*)(int16_t left, int16_t right);
using audio_sample_batch_t = size_t (*)(const int16_t* data, size_t frames);
using input_poll_t = void (*)();
using input_state_t = int16_t (*)(unsigned port, unsigned device, unsigned index, unsigned id);

// Handed to `load_game`; a core that needs the full path reads `path` and may leave `data` unused.
struct GameInfo {
    const char* path;
    const void* data;
    size_t size;
    const char* meta;
};

struct SystemInfo {
    const char* library_name;
    const char* library_version;
    const char* valid_extensions;
    bool need_fullpath;
    bool block_extract;
};

struct GameGeometry {
    unsigned base_width;
    unsigned base_height;
    unsigned max_width;
    unsigned max_height;
    float aspect_ratio;
};

struct SystemTiming {
    double fps;
    double sample_rate;
};

// Filled by `get_system_av_info`, and sent again through `ENV_SET_SYSTEM_AV_INFO`;
// `ENV_SET_GEOMETRY` carries only the geometry part.
struct SystemAvInfo {
    GameGeometry geometry;
    SystemTiming timing;
};

// For `ENV_GET_VARIABLE` the core supplies `key` and the helper sets `value`. The core keeps that
// pointer, which is why `Shared::options` is a list whose nodes do not move.
struct Variable {
    const char* key;
    const char* value;
};

// Text the core shows with `ENV_SET_MESSAGE` (or the extended record); the helper keeps the latest
// text for `refusal`.
struct Message {
    const char* msg;
    unsigned frames;
};

struct MessageExt {
    const char* msg;
    unsigned duration;
    unsigned priority;
    int level;
    int target;
    int type;
    int8_t progress;
};

using hw_context_reset_t = void (*)();
using hw_get_current_framebuffer_t = uintptr_t (*)();
using proc_address_t = void (*)();
using hw_get_proc_address_t = proc_address_t (*)(const char* sym);

// Sent with `ENV_SET_HW_RENDER`; its `context_reset` and `context_destroy` are kept in `Shared`
// and called when the helper's context is made or torn down.
struct HwRenderCallback {
    HwContextType context_type;
    hw_context_reset_t context_reset;
    hw_get_current_framebuffer_t get_current_framebuffer;
    hw_get_proc_address_t get_proc_address;
    bool depth;
    bool stencil;
    bool bottom_left_origin;
    unsigned version_major;
    unsigned version_minor;
    bool cache_context;
    hw_context_reset_t context_destroy;
    bool debug_context;
};

// Vulkan hardware rendering.
inline constexpr int HW_RENDER_INTERFACE_VULKAN = 0;
// The Vulkan render interface version the helper reports in
// `HwRenderInterfaceVulkan::interface_version`.
inline constexpr unsigned HW_RENDER_INTERFACE_VULKAN_VERSION = 5;
inline constexpr int HW_RENDER_CONTEXT_NEGOTIATION_INTERFACE_VULKAN = 0;

struct VulkanImage {
    VkImageView image_view;
    VkImageLayout image_layout;
    VkImageViewCreateInfo create_info;
};

struct VulkanContext {
    VkPhysicalDevice gpu;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family_index;
    VkQueue presentation_queue;
    uint32_t presentation_queue_family_index;
};

using vulkan_set_image_t = void (*)(void* handle, const VulkanImage* image, uint32_t num_semaphores,
                                    const VkSemaphore* semaphores, uint32_t src_queue_family);
using vulkan_get_sync_index_t = uint32_t (*)(void* handle);
using vulkan_get_sync_index_mask_t = uint32_t (*)(void* handle);
using vulkan_set_command_buffers_t = void (*)(void* handle, uint32_t num_cmd, const VkCommandBuffer* cmd);
using vulkan_wait_sync_index_t = void (*)(void* handle);
using vulkan_lock_queue_t = void (*)(void* handle);
using vulkan_unlock_queue_t = void (*)(void* handle);
using vulkan_set_signal_semaphore_t = void (*)(void* handle, VkSemaphore semaphore);

using vulkan_get_application_info_t = const VkApplicationInfo* (*)();
using vulkan_create_device_t = bool (*)(VulkanContext* context, VkInstance instance, VkPhysicalDevice gpu,
                                        VkSurfaceKHR surface, PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                                        const char** required_device_extensions,
                                        unsigned num_required_device_extensions,
                                        const char** required_device_layers, unsigned num_required_device_layers,
                                        const VkPhysicalDeviceFeatures* required_features);
using vulkan_destroy_device_t = void (*)();

// Given by the core through the negotiation command and kept in `Shared::negotiation`. When
// `create_device` is set, the core chooses the device's extensions and features itself.
struct HwRenderContextNegotiationInterfaceVulkan {
    int interface_type;
    unsigned interface_version;
    vulkan_get_application_info_t get_application_info;
    vulkan_create_device_t create_device;
    vulkan_destroy_device_t destroy_device;
};

// Given to the core for `ENV_GET_HW_RENDER_INTERFACE`. Every function pointer takes `handle` back
// as its first argument, and the core hands each finished frame over through `set_image`.
struct HwRenderInterfaceVulkan {
    int interface_type;
    unsigned interface_version;
    void* handle;
    VkInstance instance;
    VkPhysicalDevice gpu;
    VkDevice device;
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr;
    VkQueue queue;
    unsigned queue_index;
    vulkan_set_image_t set_image;
    vulkan_get_sync_index_t get_sync_index;
    vulkan_get_sync_index_mask_t get_sync_index_mask;
    vulkan_set_command_buffers_t set_command_buffers;
    vulkan_wait_sync_index_t wait_sync_index;
    vulkan_lock_queue_t lock_queue;
    vulkan_unlock_queue_t unlock_queue;
    vulkan_set_signal_semaphore_t set_signal_semaphore;
};

}  // namespace emu_3ds::libretro
