// A small libretro core for the helper's tests: draws both 3DS screens stacked with a marker that
// follows the buttons and the circle pad and a touch mark, plays a tone, keeps a save file and a state.
// Its game is a text file: "refuse <message>", "api <n>", "blank <n>", "hang <frame>", "print",
// "unload <millis>" (a slow unload: the save is written that long after it is asked for).

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu_3ds/libretro.hpp"

namespace lr = emu_3ds::libretro;

namespace {

// Frontend callbacks, stored by the retro_set_* functions below and called from retro_load_game
// and retro_run, so they must be set before either runs.
lr::environment_t env;
lr::video_refresh_t video;
lr::audio_sample_t sample;
lr::audio_sample_batch_t batch;
lr::input_poll_t poll;
lr::input_state_t state;

// Settings read line by line from the game file by retro_load_game; a missing line keeps its
// default, and a later line overrides an earlier one. hang -1 matches no frame, blank 0 blanks
// none, and format takes the raw number of a VkFormat.
struct Game {
    std::string refuse;
    int blank = 0;
    int hang = -1;
    int unload_millis = 0;
    bool print = false;
    VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    bool name_image = true;  // "noname": presents frames without naming an image
    bool submit = true;      // "nosubmit": names images without submitting anything
} game;

// Drawing on the helper's Vulkan device, as a hardware-rendering core does.
struct Gpu {
    bool wanted = false;
    const lr::HwRenderInterfaceVulkan* iface = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    lr::VulkanImage named{};
    PFN_vkGetDeviceProcAddr gdpa = nullptr;
    VkPhysicalDeviceMemoryProperties memory{};
} gpu;

// scale multiplies the 400×480 base picture (1 to 4). mx and my are the marker's top-left corner
// in unscaled top-screen pixels. frame counts retro_run calls since load or reset, and pixels
// holds the current picture as 0x00RRGGBB words.
uint32_t scale = 1;
int mx = 100, my = 100;
uint32_t frame = 0;
std::string save_dir;
std::vector<uint32_t> pixels;

// A missing or unreadable file gives an empty string, which matches no setting.
std::string game_text(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The helper's GAME argument, read before the game is loaded.
std::string argument_game() {
    // The arguments are NUL-separated; for "helper --3ds-helper CORE MOLTENVK GAME CONSOLE", index
    // 4 is GAME. With five or fewer arguments the result is empty.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args.size() > 4 ? args[4] : std::string();
}

void read_scale() {
    lr::Variable v{"citra_resolution_factor", nullptr};
    // The value is clamped to 1..4: "7" gives 4, and "0" or text that atoi cannot read gives 1. An
    // unset variable keeps the previous scale.
    if (env(lr::ENV_GET_VARIABLE, &v) && v.value) scale = std::max(1, std::min(4, std::atoi(v.value)));
}

void write_save() {
    // Without a save directory from the frontend no file is written.
    if (save_dir.empty()) return;
    std::ofstream(save_dir + "/fake-save.bin") << "frame " << frame << "\n";
}

// The rectangle is clipped to the scaled picture, so a mark near the right or bottom edge is cut
// off rather than written past the buffer.
void fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t colour) {
    uint32_t W = 400 * scale, H = 480 * scale;
    for (uint32_t y = y0; y < y0 + h && y < H; ++y)
        for (uint32_t x = x0; x < x0 + w && x < W; ++x) pixels[size_t(y) * W + x] = colour;
}


// Looks device functions up through the interface's vkGetDeviceProcAddr, so it needs context_reset
// to have filled gdpa and device first.
template <class F>
F dev_fn(const char* name) {
    return reinterpret_cast<F>(gpu.gdpa(gpu.device, name));
}

// Static, so the pointer handed to the negotiation interface stays valid after the call; it asks
// for Vulkan 1.1.
const VkApplicationInfo* app_info() {
    static VkApplicationInfo info{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "fake 3DS", 1, nullptr, 0,
                                  VK_API_VERSION_1_1};
    return &info;
}

// Negotiation callback that creates the device the frontend will share: the first queue family
// with graphics support and one queue from it. The surface, extension lists and features passed in
// are ignored, and the same queue and family fill both queue slots of the context. Returns false
// when a lookup fails, when no family has graphics, or when vkCreateDevice fails.
bool create_device(lr::VulkanContext* ctx, VkInstance instance, VkPhysicalDevice physical, VkSurfaceKHR,
                   PFN_vkGetInstanceProcAddr gipa, const char**, unsigned, const char**, unsigned,
                   const VkPhysicalDeviceFeatures*) {
    auto families = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        gipa(instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
    auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"));
    auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
    if (!families || !create || !gdpa) return false;
    uint32_t n = 0;
    families(physical, &n, nullptr);
    std::vector<VkQueueFamilyProperties> props(n);
    families(physical, &n, props.data());
    uint32_t family = UINT32_MAX;
    for (uint32_t i = 0; i < n; ++i)
        if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            family = i;
            break;
        }
    if (family == UINT32_MAX) return false;
    float priority = 1.0f;
    VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    q.queueFamilyIndex = family;
    q.queueCount = 1;
    q.pQueuePriorities = &priority;
    VkDeviceCreateInfo d{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    d.queueCreateInfoCount = 1;
    d.pQueueCreateInfos = &q;
    VkDevice device = VK_NULL_HANDLE;
    if (create(physical, &d, nullptr, &device) != VK_SUCCESS) return false;
    auto get_queue = reinterpret_cast<PFN_vkGetDeviceQueue>(gdpa(device, "vkGetDeviceQueue"));
    VkQueue queue = VK_NULL_HANDLE;
    get_queue(device, family, 0, &queue);
    *ctx = lr::VulkanContext{physical, device, queue, family, queue, family};
    return true;
}

// Nothing to destroy here: the device is left to whoever owns the context.
void destroy_device() {}

// Returns the first memory type index allowed by bits whose flags include every wanted flag. For
// example, bits 0b0110 checks index 1 before index 2; want 0 accepts the first allowed type.
std::optional<uint32_t> memory_type(uint32_t bits, VkMemoryPropertyFlags want) {
    for (uint32_t i = 0; i < gpu.memory.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (gpu.memory.memoryTypes[i].propertyFlags & want) == want) return i;
    return std::nullopt;
}

// A tiny compute shader (an empty main), built from two threads into one pipeline cache.
const uint32_t kShader[] = {0x07230203, 0x00010000, 0, 5, 0,          0x00020011, 1,          0x0003000E, 0,
                            1,          0x0005000F, 5, 1, 0x6E69616D, 0,          0x00060010, 1,          17,
                            1,          1,          1, 0x00020013, 2, 0x00030021, 3,          2,          0x00050036,
                            2,          1,          0, 3,          0x000200F8, 4,          0x000100FD, 0x00010038};

// Builds the same compute pipeline from two threads at once into one cache, so concurrent pipeline
// creation reaches the shared device; any failed creation step returns early without printing.
void build_pipelines() {
    auto create_cache = dev_fn<PFN_vkCreatePipelineCache>("vkCreatePipelineCache");
    auto create_module = dev_fn<PFN_vkCreateShaderModule>("vkCreateShaderModule");
    auto create_layout = dev_fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout");
    auto create_compute = dev_fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines");
    auto cache_data = dev_fn<PFN_vkGetPipelineCacheData>("vkGetPipelineCacheData");
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (create_cache(gpu.device, &ci, nullptr, &cache) != VK_SUCCESS) return;
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = sizeof kShader;
    mi.pCode = kShader;
    VkShaderModule module = VK_NULL_HANDLE;
    if (create_module(gpu.device, &mi, nullptr, &module) != VK_SUCCESS) return;
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (create_layout(gpu.device, &li, nullptr, &layout) != VK_SUCCESS) return;
    auto build = [&] {
        VkComputePipelineCreateInfo pi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                    module, "main", nullptr};
        pi.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        create_compute(gpu.device, cache, 1, &pi, nullptr, &pipeline);
    };
    std::thread a(build), b(build);
    a.join();
    b.join();
    size_t size = 0;
    // With a null data pointer only the cache's byte size is queried; it is printed to standard
    // error for the tests to read.
    cache_data(gpu.device, cache, &size, nullptr);
    std::fprintf(stderr, "fake core: pipeline cache of %zu bytes\n", size);
}

// The image drawn into (and its staging buffer) for pictures of w × h.
bool make_target(uint32_t w, uint32_t h) {
    // Same size as last time: the existing image, view and staging buffer are reused.
    if (gpu.width == w && gpu.height == h) return true;
    auto create_image = dev_fn<PFN_vkCreateImage>("vkCreateImage");
    auto image_req = dev_fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements");
    auto allocate = dev_fn<PFN_vkAllocateMemory>("vkAllocateMemory");
    auto bind_image = dev_fn<PFN_vkBindImageMemory>("vkBindImageMemory");
    auto create_view = dev_fn<PFN_vkCreateImageView>("vkCreateImageView");
    auto create_buffer = dev_fn<PFN_vkCreateBuffer>("vkCreateBuffer");
    auto buffer_req = dev_fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements");
    auto bind_buffer = dev_fn<PFN_vkBindBufferMemory>("vkBindBufferMemory");
    auto map = dev_fn<PFN_vkMapMemory>("vkMapMemory");
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = game.format;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling means the CPU never writes the image directly; pixels reach it only through
    // the copy from the staging buffer.
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (create_image(gpu.device, &ii, nullptr, &gpu.image) != VK_SUCCESS) return false;
    VkMemoryRequirements req{};
    image_req(gpu.device, gpu.image, &req);
    // Device-local memory is preferred; if no allowed type has it, any allowed type is taken.
    auto type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) type = memory_type(req.memoryTypeBits, 0);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, *type};
    if (allocate(gpu.device, &ai, nullptr, &gpu.image_memory) != VK_SUCCESS) return false;
    bind_image(gpu.device, gpu.image, gpu.image_memory, 0);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = gpu.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = game.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (create_view(gpu.device, &vi, nullptr, &gpu.view) != VK_SUCCESS) return false;
    // The layout recorded here must match the one the image is left in after each upload, which
    // the second barrier in present_on_gpu sets.
    gpu.named = lr::VulkanImage{gpu.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, vi};
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Four bytes per pixel: at scale 1 that is 400 × 480 × 4 = 768000 bytes.
    bi.size = VkDeviceSize(w) * h * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (create_buffer(gpu.device, &bi, nullptr, &gpu.staging) != VK_SUCCESS) return false;
    buffer_req(gpu.device, gpu.staging, &req);
    // Host-visible and coherent, so writes through the mapping need no flush before the copy reads
    // them.
    type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ai = VkMemoryAllocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, *type};
    if (allocate(gpu.device, &ai, nullptr, &gpu.staging_memory) != VK_SUCCESS) return false;
    bind_buffer(gpu.device, gpu.staging, gpu.staging_memory, 0);
    // The staging memory stays mapped for the whole process; present_on_gpu writes through
    // gpu.mapped each frame.
    map(gpu.device, gpu.staging_memory, 0, VK_WHOLE_SIZE, 0, &gpu.mapped);
    gpu.width = w;
    gpu.height = h;  // earlier targets are left to the process's end
    return true;
}

// Runs when the frontend's Vulkan context is ready: it takes the interface, the memory properties
// and a resettable command pool with one buffer on the interface's queue family, then builds the
// test pipelines.
void context_reset() {
    const lr::HwRenderInterfaceVulkan* iface = nullptr;
    if (!env(lr::ENV_GET_HW_RENDER_INTERFACE, &iface) || !iface) return;
    gpu.iface = iface;
    gpu.device = iface->device;
    gpu.gdpa = iface->get_device_proc_addr;
    auto props = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        iface->get_instance_proc_addr(iface->instance, "vkGetPhysicalDeviceMemoryProperties"));
    props(iface->gpu, &gpu.memory);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = iface->queue_index;
    dev_fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(gpu.device, &pi, nullptr, &gpu.pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, gpu.pool,
                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    dev_fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(gpu.device, &ai, &gpu.cmd);
    // RTLD_NOLOAD returns a handle only when the Vulkan loader is already in the process. The
    // lookup counts as "real" when the interface's vkGetInstanceProcAddr is the loader's own
    // export, and as "interposed" otherwise; either word goes to standard error.
    void* loader = ::dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_NOLOAD);
    bool real = loader && ::dlsym(loader, "vkGetInstanceProcAddr") == reinterpret_cast<void*>(iface->get_instance_proc_addr);
    std::fprintf(stderr, "fake core: %s lookups\n", real ? "real" : "interposed");
    build_pipelines();
}

// Only logs, so tests can see the frontend tore the context down.
void context_destroy() { std::fprintf(stderr, "fake core: context destroyed\n"); }

// Uploads the CPU picture into the image, in the image's byte order, and names it.
void present_on_gpu(uint32_t w, uint32_t h) {
    // Waiting for the queue to go idle, under the interface's lock, means the previous frame's
    // copy has finished before the staging buffer is overwritten.
    if (!make_target(w, h)) return;
    const lr::HwRenderInterfaceVulkan* i = gpu.iface;
    if (game.submit) {
        i->lock_queue(i->handle);
        dev_fn<PFN_vkQueueWaitIdle>("vkQueueWaitIdle")(i->queue);
        i->unlock_queue(i->handle);
        // The 0x00RRGGBB words are written as R,G,B bytes for RGBA formats and as B,G,R otherwise:
        // 0x00203040 becomes 20 30 40 00 or 40 30 20 00.
        bool rgba = game.format == VK_FORMAT_R8G8B8A8_UNORM || game.format == VK_FORMAT_R8G8B8A8_SRGB;
        auto* out = static_cast<uint8_t*>(gpu.mapped);
        for (size_t k = 0; k < size_t(w) * h; ++k) {
            uint32_t p = pixels[k];
            uint8_t r = uint8_t(p >> 16), g = uint8_t(p >> 8), b = uint8_t(p);
            out[4 * k + 0] = rgba ? r : b;
            out[4 * k + 1] = g;
            out[4 * k + 2] = rgba ? b : r;
            out[4 * k + 3] = 0;  // never read
        }
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        dev_fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(gpu.cmd, 0);
        dev_fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(gpu.cmd, &bi);
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = 0;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // An UNDEFINED old layout discards whatever the image held; the clear and the full-size
        // copy then set every pixel.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = gpu.image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        auto barrier = dev_fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
        barrier(gpu.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                &b);
        VkClearColorValue clear{};
        dev_fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage")(gpu.cmd, gpu.image,
                                                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1,
                                                                  &b.subresourceRange);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        dev_fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(gpu.cmd, gpu.staging, gpu.image,
                                                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The second barrier moves the image to shader-read layout, the layout named in gpu.named.
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier(gpu.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                &b);
        dev_fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(gpu.cmd);
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &gpu.cmd;
        // Named first, then submitted from another thread, as a core's renderer does.
        if (game.name_image) i->set_image(i->handle, &gpu.named, 0, nullptr, VK_QUEUE_FAMILY_IGNORED);
        // The thread is joined at once, so si and the captured references stay valid for the
        // submit.
        std::thread([&] {
            i->lock_queue(i->handle);
            dev_fn<PFN_vkQueueSubmit>("vkQueueSubmit")(i->queue, 1, &si, VK_NULL_HANDLE);
            i->unlock_queue(i->handle);
        }).join();
    }
    else if (game.name_image) i->set_image(i->handle, &gpu.named, 0, nullptr, VK_QUEUE_FAMILY_IGNORED);
    // The frame is passed as a hardware frame, with no pixel data, at w × h.
    video(lr::HW_FRAME_BUFFER_VALID, w, h, 0);
}

}  // namespace

extern "C" {

void retro_set_environment(lr::environment_t e) { env = e; }
void retro_set_video_refresh(lr::video_refresh_t v) { video = v; }
void retro_set_audio_sample(lr::audio_sample_t s) { sample = s; }
void retro_set_audio_sample_batch(lr::audio_sample_batch_t b) { batch = b; }
void retro_set_input_poll(lr::input_poll_t p) { poll = p; }
void retro_set_input_state(lr::input_state_t s) { state = s; }

unsigned retro_api_version() {
    // Called before the game is loaded, so the game file is found from the command line instead.
    // "api 3" anywhere in the text gives 3; without it the standard version is returned.
    std::string text = game_text(argument_game().c_str());
    auto at = text.find("api ");
    return at == std::string::npos ? lr::API_VERSION : unsigned(std::atoi(text.c_str() + at + 4));
}

void retro_init() {}
void retro_deinit() {}

void retro_get_system_info(lr::SystemInfo* info) {
    *info = lr::SystemInfo{"fake 3DS", "1", "3ds|cci|cxi", true, false};
}

// The largest picture, 1600×1920, is the base 400×480 at scale 4.
void retro_get_system_av_info(lr::SystemAvInfo* info) {
    *info = lr::SystemAvInfo{{400, 480, 1600, 1920, 400.0f / 480.0f}, {59.83, 32728.0}};
}

bool retro_load_game(const lr::GameInfo* info) {
    if (!info || !info->path) return false;
    std::istringstream lines(game_text(info->path));
    for (std::string line; std::getline(lines, line);) {
        // Lines are matched by prefix, so "refuse" with nothing after the space leaves refuse
        // empty and the game still loads.
        if (line.rfind("refuse ", 0) == 0) game.refuse = line.substr(7);
        else if (line.rfind("blank ", 0) == 0) game.blank = std::atoi(line.c_str() + 6);
        else if (line.rfind("hang ", 0) == 0) game.hang = std::atoi(line.c_str() + 5);
        else if (line == "print") game.print = true;
        else if (line.rfind("unload ", 0) == 0) game.unload_millis = std::atoi(line.c_str() + 7);
        else if (line.rfind("format ", 0) == 0) game.format = VkFormat(std::atoi(line.c_str() + 7));
        else if (line == "noname") game.name_image = false;
        else if (line == "nosubmit") game.submit = false;
    }
    // The refusal message is shown to the frontend for 60 frames and loading fails.
    if (!game.refuse.empty()) {
        lr::Message m{game.refuse.c_str(), 60};
        env(lr::ENV_SET_MESSAGE, &m);
        return false;
    }
    int format = lr::PIXEL_FORMAT_XRGB8888;
    // The frontend must accept XRGB8888 for the software picture, or loading fails.
    if (!env(lr::ENV_SET_PIXEL_FORMAT, &format)) return false;
    const char* dir = nullptr;
    if (env(lr::ENV_GET_SAVE_DIRECTORY, &dir) && dir) save_dir = dir;
    if (game.print) {
        std::printf("fake core: this line goes to standard output\n");
        std::fflush(stdout);
    }
    read_scale();
    lr::Variable api{"citra_graphics_api", nullptr};
    // Vulkan is requested only when citra_graphics_api is exactly "Vulkan"; otherwise the core
    // draws in memory.
    if (env(lr::ENV_GET_VARIABLE, &api) && api.value && std::string(api.value) == "Vulkan") {
        lr::HwRenderCallback hw{};
        hw.context_type = lr::HW_CONTEXT_VULKAN;
        hw.context_reset = context_reset;
        hw.context_destroy = context_destroy;
        hw.version_major = 1;
        hw.version_minor = 1;
        if (!env(lr::ENV_SET_HW_RENDER, &hw)) return false;
        // Static, so the frontend can keep using the pointer after loading returns.
        static const lr::HwRenderContextNegotiationInterfaceVulkan negotiation{
            lr::HW_RENDER_CONTEXT_NEGOTIATION_INTERFACE_VULKAN, 1, app_info, create_device, destroy_device};
        env(lr::ENV_SET_HW_RENDER_CONTEXT_NEGOTIATION_INTERFACE, const_cast<void*>(static_cast<const void*>(&negotiation)));
        gpu.wanted = true;
    }
    return true;
}

void retro_unload_game() {
    // unload_millis 0 writes the save at once; a larger value delays it by that many milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(game.unload_millis));
    write_save();
}

void retro_run() {
    bool updated = false;
    // A changed option is picked up before this frame's picture size is chosen.
    if (env(lr::ENV_GET_VARIABLE_UPDATE, &updated) && updated) read_scale();
    poll();
    // Sleeps 30 seconds on the frame numbered by "hang", counted from 0 before the increment
    // below.
    if (int(frame) == game.hang) std::this_thread::sleep_for(std::chrono::seconds(30));
    uint16_t buttons = uint16_t(state(0, lr::DEVICE_JOYPAD, 0, lr::DEVICE_ID_JOYPAD_MASK));
    // Bits 4 to 7 move the marker 2 pixels a frame: bit 7 right, bit 6 left, bit 4 up, bit 5 down.
    if (buttons & 0xF0) {  // the D-pad, else the circle pad
        if (buttons & (1 << 7)) mx += 2;
        if (buttons & (1 << 6)) mx -= 2;
        if (buttons & (1 << 4)) my -= 2;
        if (buttons & (1 << 5)) my += 2;
    } else {
        // Axis values are divided by 8192 with truncation: 32767 moves 3 pixels, -32768 moves -4,
        // and values under 8192 in size move nothing.
        mx += state(0, lr::DEVICE_ANALOG, 0, 0) / 8192;
        my += state(0, lr::DEVICE_ANALOG, 0, 1) / 8192;
    }
    // The bounds keep the 8×8 marker inside the 400×240 top screen: 392 + 8 = 400 and 232 + 8 =
    // 240.
    mx = std::max(0, std::min(392, mx));
    my = std::max(0, std::min(232, my));
    // Bit 3 writes the save file on this frame.
    if (buttons & (1 << 3)) write_save();
    ++frame;

    int16_t tone[2 * 546];
    // 546 stereo sample frames of a square wave whose sign flips every 20 frames; the first goes
    // through the single-sample callback and the other 545 through the batch callback.
    for (int i = 0; i < 546; ++i) tone[2 * i] = tone[2 * i + 1] = int16_t((i / 20) % 2 ? 3000 : -3000);
    sample(tone[0], tone[1]);
    batch(tone + 2, 545);

    // frame is already incremented, so "blank 2" sends no picture for the first two calls.
    if (int(frame) <= game.blank) {
        video(nullptr, 400 * scale, 480 * scale, 0);
        return;
    }
    uint32_t W = 400 * scale, H = 480 * scale;
    pixels.assign(size_t(W) * H, 0);
    // Top screen at full width over the upper half; bottom screen 320 wide, offset 40 so it is
    // centred, over the lower half.
    fill(0, 0, W, 240 * scale, 0x00203040);
    fill(40 * scale, 240 * scale, 320 * scale, 240 * scale, 0x00102010);
    fill(uint32_t(mx) * scale, uint32_t(my) * scale, 8 * scale, 8 * scale, 0x00FFFFFF);
    if (state(0, lr::DEVICE_POINTER, 0, lr::DEVICE_ID_POINTER_PRESSED)) {
        int px = state(0, lr::DEVICE_POINTER, 0, lr::DEVICE_ID_POINTER_X);
        int py = state(0, lr::DEVICE_POINTER, 0, lr::DEVICE_ID_POINTER_Y);
        // Pointer coordinates from -32767 to 32767 are mapped onto the picture: with W = 400, px 0
        // gives x 200 and px 32767 gives x 400, which fill clips away.
        uint32_t x = uint32_t((px + 32767) * int64_t(W) / 65534), y = uint32_t((py + 32767) * int64_t(H) / 65534);
        fill(x, y, 16 * scale, 16 * scale, 0x00FF0000);
    }
    // The GPU path is taken only once context_reset has delivered an interface; otherwise the
    // picture is sent from memory with a pitch of W × 4 bytes.
    if (gpu.iface) present_on_gpu(W, H);
    else video(pixels.data(), W, H, size_t(W) * 4);
}

void retro_reset() {
    // Only the marker and frame counter are reset; game settings and scale keep their values.
    mx = my = 100;
    frame = 0;
}

// Four 32-bit words: a fixed first word, mx, my and frame.
size_t retro_serialize_size() { return 16; }

bool retro_serialize(void* data, size_t size) {
    // A buffer smaller than 16 bytes is refused; a larger one receives only the first 16.
    if (size < 16) return false;
    uint32_t words[4] = {0x454B4146u, uint32_t(mx), uint32_t(my), frame};
    std::memcpy(data, words, 16);
    return true;
}

bool retro_unserialize(const void* data, size_t size) {
    uint32_t words[4];
    // Exactly 16 bytes with the same fixed first word are needed; anything else returns false and
    // leaves the marker and frame counter as they were.
    if (size != 16) return false;
    std::memcpy(words, data, 16);
    if (words[0] != 0x454B4146u) return false;
    mx = int(words[1]);
    my = int(words[2]);
    frame = words[3];
    return true;
}

}  // extern "C"
