/*
 * Gives a libretro core a Vulkan device and reads its frames back to the CPU. load opens the
 * Vulkan library: a given MoltenVK path, or libvulkan.so.1. Gpu::make then creates an instance,
 * takes the first physical device, lets the core build its device through its create_device
 * callback, and fills the hardware render interface with the static callbacks below. Those
 * callbacks and read_back share a Handle: the image the core names, the command buffers it hands
 * over, a count of queue releases, and a QueueLock guarding the queue. Each read_back copies the
 * named image into a host-visible buffer, waits on a fence and converts the pixels to 0xFFRRGGBB
 * words.
 */
#include "emu_3ds/vulkan.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "emu_3ds/pipelines.hpp"
#include "emu_core/utf8.hpp"

namespace fs = std::filesystem;
namespace lr = emu_3ds::libretro;
using emu_core::err;

namespace emu_3ds::vulkan {

// Device-level entry points for make and read_back, all fetched through the real
// vkGetDeviceProcAddr so they bypass any pipelines wrapper handed to the core.
struct Gpu::Functions {
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    PFN_vkGetPhysicalDeviceMemoryProperties memory_properties;
    PFN_vkCreateCommandPool create_command_pool;
    PFN_vkAllocateCommandBuffers allocate_command_buffers;
    PFN_vkCreateFence create_fence;
    PFN_vkCreateBuffer create_buffer;
    PFN_vkDestroyBuffer destroy_buffer;
    PFN_vkGetBufferMemoryRequirements buffer_requirements;
    PFN_vkAllocateMemory allocate_memory;
    PFN_vkFreeMemory free_memory;
    PFN_vkBindBufferMemory bind_buffer_memory;
    PFN_vkMapMemory map_memory;
    PFN_vkBeginCommandBuffer begin;
    PFN_vkEndCommandBuffer end;
    PFN_vkCmdPipelineBarrier barrier;
    PFN_vkCmdCopyImageToBuffer copy;
    PFN_vkQueueSubmit submit;
    PFN_vkWaitForFences wait_fences;
    PFN_vkResetFences reset_fences;
    PFN_vkInvalidateMappedMemoryRanges invalidate;
};

// A binary lock built on a flag and a condition variable rather than a mutex owned by a thread, so
// lock and unlock may come from different threads.
void QueueLock::lock() {
    std::unique_lock l(mutex_);
    free_.wait(l, [&] { return !held_; });
    held_ = true;
}

void QueueLock::unlock() {
    {
        std::lock_guard l(mutex_);
        held_ = false;
    }
    free_.notify_one();
}

// Keeps a copy of the image the core names and records how many queue releases had happened by
// then, so read_back can wait for the core's next release. The semaphores and the extra count are
// ignored.
void set_image(void* handle, const lr::VulkanImage* image, uint32_t, const VkSemaphore*, uint32_t) {
    if (!image) return;
    auto* h = static_cast<Handle*>(handle);
    {
        std::lock_guard l(h->image_mutex);
        h->image = *image;
    }
    std::lock_guard l(h->submission_mutex);
    h->named_at = h->submissions;
}

// A single sync slot: the index is always 0 and the mask 1.
uint32_t get_sync_index(void*) { return 0; }
uint32_t get_sync_index_mask(void*) { return 1; }

// Buffers accumulate until read_back takes them all and submits them ahead of its own copy.
void set_command_buffers(void* handle, uint32_t count, const VkCommandBuffer* buffers) {
    if (!buffers) return;
    auto* h = static_cast<Handle*>(handle);
    std::lock_guard l(h->list_mutex);
    h->commands.insert(h->commands.end(), buffers, buffers + count);
}

void wait_sync_index(void*) {}

void lock_queue(void* handle) { static_cast<Handle*>(handle)->queue_lock.lock(); }

// Counts each release of the queue as a submission and wakes read_back, which may be waiting for
// one after set_image. The count rises before the lock is freed.
void unlock_queue(void* handle) {
    auto* h = static_cast<Handle*>(handle);
    {
        std::lock_guard l(h->submission_mutex);
        ++h->submissions;
    }
    h->submitted.notify_all();
    h->queue_lock.unlock();
}

void set_signal_semaphore(void*, VkSemaphore) {}

// Unlisted codes are shown as their integer value.
std::string result_text(VkResult r) {
    switch (r) {
        case VK_SUCCESS: return "VK_SUCCESS";
        case VK_NOT_READY: return "VK_NOT_READY";
        case VK_TIMEOUT: return "VK_TIMEOUT";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
        default: return fmt::format("Vulkan result {}", static_cast<int>(r));
    }
}

// Fills the library handle and three entry points; vkCreateInstance and the extension query are
// fetched with a null instance.
emu_core::Result<Entry, std::string> load(const std::optional<fs::path>& moltenvk) {
    Entry e;
    e.library = ::dlopen(moltenvk ? moltenvk->c_str() : "libvulkan.so.1", RTLD_LOCAL | RTLD_LAZY);
    if (!e.library) return err(std::string(::dlerror()));
    e.get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(e.library, "vkGetInstanceProcAddr"));
    if (!e.get_instance_proc_addr) return err(std::string(::dlerror()));
    e.create_instance = reinterpret_cast<PFN_vkCreateInstance>(e.get_instance_proc_addr(nullptr, "vkCreateInstance"));
    e.enumerate_extensions = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        e.get_instance_proc_addr(nullptr, "vkEnumerateInstanceExtensionProperties"));
    if (!e.create_instance || !e.enumerate_extensions) return err(std::string("the library lacks vkCreateInstance"));
    return e;
}

// Enables only the two extensions named here, and only when the driver offers them. flags is reset
// first.
std::vector<const char*> instance_extensions(const std::vector<std::string>& offered, VkInstanceCreateFlags& flags) {
    std::vector<const char*> out;
    flags = 0;
    for (const auto& name : offered) {
        if (name == "VK_KHR_portability_enumeration") {
            out.push_back("VK_KHR_portability_enumeration");
            flags |= 1;  // enumerate portability devices
        } else if (name == "VK_KHR_get_physical_device_properties2") {
            out.push_back("VK_KHR_get_physical_device_properties2");
        }
    }
    return out;
}

namespace {

// A shared default that names no application and asks for Vulkan 1.1.
const VkApplicationInfo* default_app_info() {
    static VkApplicationInfo info{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, nullptr, 0, nullptr, 0,
                                  VK_API_VERSION_1_1};
    return &info;
}

emu_core::Result<VkInstance, std::string> create_instance(const Entry& e, const VkApplicationInfo* app) {
    uint32_t n = 0;
    // The usual two calls: first the count, then the properties. A zero count skips the second
    // call.
    e.enumerate_extensions(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> props(n);
    if (n) e.enumerate_extensions(nullptr, &n, props.data());
    std::vector<std::string> offered;
    for (uint32_t i = 0; i < n; ++i) offered.emplace_back(props[i].extensionName);
    VkInstanceCreateFlags flags = 0;
    auto names = instance_extensions(offered, flags);
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.flags = flags;
    info.pApplicationInfo = app;
    info.enabledExtensionCount = static_cast<uint32_t>(names.size());
    info.ppEnabledExtensionNames = names.data();
    VkInstance instance = VK_NULL_HANDLE;
    VkResult r = e.create_instance(&info, nullptr, &instance);
    if (r != VK_SUCCESS) return err(result_text(r));
    return instance;
}

emu_core::Result<VkPhysicalDevice, std::string> pick_gpu(const Entry& e, VkInstance instance) {
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        e.get_instance_proc_addr(instance, "vkEnumeratePhysicalDevices"));
    if (!enumerate) return err(std::string("no GPU"));
    uint32_t n = 0;
    VkResult r = enumerate(instance, &n, nullptr);
    // VK_INCOMPLETE is accepted. The first device listed is the one used, with no ranking.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) return err(result_text(r));
    if (n == 0) return err(std::string("no GPU"));
    std::vector<VkPhysicalDevice> all(n);
    r = enumerate(instance, &n, all.data());
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) return err(std::string("no GPU"));
    return all[0];
}

// Looks up one device function. all turns false on the first missing one and stays false, while
// later lookups still run.
template <class F>
void take(PFN_vkGetDeviceProcAddr gdpa, VkDevice device, const char* name, F& out, bool& all) {
    out = reinterpret_cast<F>(gdpa(device, name));
    all = all && out;
}

}  // namespace

// Returns the first GPU's name for display, using a throwaway instance. A name with no NUL within
// VK_MAX_PHYSICAL_DEVICE_NAME_SIZE bytes is shown as "a GPU".
emu_core::Result<std::string, std::string> probe(const std::optional<fs::path>& moltenvk) {
    auto e = load(moltenvk);
    if (!e) return err(std::move(e).error());
    auto instance = create_instance(*e, default_app_info());
    if (!instance) return err(std::move(instance).error());
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(e->get_instance_proc_addr(*instance, "vkDestroyInstance"));
    auto gpu = pick_gpu(*e, *instance);
    std::string name;
    if (gpu) {
        auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
            e->get_instance_proc_addr(*instance, "vkGetPhysicalDeviceProperties"));
        VkPhysicalDeviceProperties p{};
        properties(*gpu, &p);
        const char* raw = p.deviceName;
        size_t len = ::strnlen(raw, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
        name = len == VK_MAX_PHYSICAL_DEVICE_NAME_SIZE ? "a GPU" : emu_core::utf8::lossy(std::string_view(raw, len));
    }
    // The instance is destroyed before a missing GPU is reported, so it goes away on both paths.
    if (destroy) destroy(*instance, nullptr);
    if (!gpu) return err(std::move(gpu).error());
    return name;
}

// The order matters: library, instance, physical device, then the core's own device, then the
// functions and objects read_back needs, then the interface. If any step fails, its error is
// returned and the partly built Gpu is dropped.
emu_core::Result<std::unique_ptr<Gpu>, std::string> Gpu::make(const std::optional<fs::path>& moltenvk,
                                                              lr::vulkan_get_application_info_t app_info,
                                                              lr::vulkan_create_device_t create_device) {
    std::unique_ptr<Gpu> g(new Gpu());
    auto e = load(moltenvk);
    if (!e) return err(std::move(e).error());
    g->entry_ = *e;
    // The core may supply its own application info; a null one falls back to default_app_info.
    const VkApplicationInfo* app = app_info ? app_info() : nullptr;
    auto instance = create_instance(g->entry_, app ? app : default_app_info());
    if (!instance) return err(std::move(instance).error());
    g->instance_ = *instance;
    auto gpu = pick_gpu(g->entry_, g->instance_);
    if (!gpu) return err(std::move(gpu).error());
    g->physical_ = *gpu;
    if (!create_device) return err(std::string("the core cannot make its own device"));

    auto real_gipa = g->entry_.get_instance_proc_addr;
    auto real_gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(real_gipa(g->instance_, "vkGetDeviceProcAddr"));
    PFN_vkGetInstanceProcAddr gipa = real_gipa;
    PFN_vkGetDeviceProcAddr gdpa = real_gdpa;
    const char* mode = std::getenv("KIVREL_3DS_PIPELINE_CACHE");
    // Unless KIVREL_3DS_PIPELINE_CACHE is exactly "shared", the core gets the pipelines lookups
    // once set_real accepts the real ones. Otherwise it gets the loader's lookups directly.
    if (!(mode && std::string_view(mode) == "shared") && pipelines::set_real(real_gipa, real_gdpa)) {
        gipa = pipelines::get_instance_proc_addr;
        gdpa = pipelines::get_device_proc_addr;
    }
    // The core creates its device and queue into context_. A false return or a null device counts
    // as failure.
    if (!create_device(&g->context_, g->instance_, g->physical_, VK_NULL_HANDLE, gipa, nullptr, 0, nullptr, 0,
                       nullptr) ||
        !g->context_.device)
        return err(std::string("the core could not make its Vulkan device"));

    VkDevice dev = g->context_.device;
    g->fn_ = std::make_unique<Functions>();
    Functions& f = *g->fn_;
    // real_gdpa, not gdpa, so read_back's calls never go through the wrapper.
    f.get_device_proc_addr = real_gdpa;
    f.memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        real_gipa(g->instance_, "vkGetPhysicalDeviceMemoryProperties"));
    bool all = f.memory_properties != nullptr;
    take(real_gdpa, dev, "vkCreateCommandPool", f.create_command_pool, all);
    take(real_gdpa, dev, "vkAllocateCommandBuffers", f.allocate_command_buffers, all);
    take(real_gdpa, dev, "vkCreateFence", f.create_fence, all);
    take(real_gdpa, dev, "vkCreateBuffer", f.create_buffer, all);
    take(real_gdpa, dev, "vkDestroyBuffer", f.destroy_buffer, all);
    take(real_gdpa, dev, "vkGetBufferMemoryRequirements", f.buffer_requirements, all);
    take(real_gdpa, dev, "vkAllocateMemory", f.allocate_memory, all);
    take(real_gdpa, dev, "vkFreeMemory", f.free_memory, all);
    take(real_gdpa, dev, "vkBindBufferMemory", f.bind_buffer_memory, all);
    take(real_gdpa, dev, "vkMapMemory", f.map_memory, all);
    take(real_gdpa, dev, "vkBeginCommandBuffer", f.begin, all);
    take(real_gdpa, dev, "vkEndCommandBuffer", f.end, all);
    take(real_gdpa, dev, "vkCmdPipelineBarrier", f.barrier, all);
    take(real_gdpa, dev, "vkCmdCopyImageToBuffer", f.copy, all);
    take(real_gdpa, dev, "vkQueueSubmit", f.submit, all);
    take(real_gdpa, dev, "vkWaitForFences", f.wait_fences, all);
    take(real_gdpa, dev, "vkResetFences", f.reset_fences, all);
    take(real_gdpa, dev, "vkInvalidateMappedMemoryRanges", f.invalidate, all);
    if (!all) return err(std::string("the device lacks a core function"));

    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The reset bit lets command_ be begun again each frame, which resets it implicitly.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = g->context_.queue_family_index;
    if (VkResult r = f.create_command_pool(dev, &pool, nullptr, &g->pool_); r != VK_SUCCESS) return err(result_text(r));
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created unsignalled. read_back resets it after each wait so the next submit can signal it
    // again.
    if (VkResult r = f.create_fence(dev, &fence, nullptr, &g->fence_); r != VK_SUCCESS) return err(result_text(r));
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = g->pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (VkResult r = f.allocate_command_buffers(dev, &alloc, &g->command_); r != VK_SUCCESS) return err(result_text(r));

    g->handle_ = std::make_unique<Handle>();
    auto& i = g->interface_;
    i.interface_type = lr::HW_RENDER_INTERFACE_VULKAN;
    i.interface_version = lr::HW_RENDER_INTERFACE_VULKAN_VERSION;
    i.handle = g->handle_.get();
    i.instance = g->instance_;
    // The core's chosen physical device wins when it set one.
    i.gpu = g->context_.gpu ? g->context_.gpu : g->physical_;
    i.device = dev;
    i.get_device_proc_addr = gdpa;
    i.get_instance_proc_addr = gipa;
    i.queue = g->context_.queue;
    i.queue_index = g->context_.queue_family_index;
    i.set_image = set_image;
    i.get_sync_index = get_sync_index;
    i.get_sync_index_mask = get_sync_index_mask;
    i.set_command_buffers = set_command_buffers;
    i.wait_sync_index = wait_sync_index;
    i.lock_queue = lock_queue;
    i.unlock_queue = unlock_queue;
    i.set_signal_semaphore = set_signal_semaphore;
    return g;
}

// The Vulkan objects end with the process; only this record's memory is freed.
Gpu::~Gpu() = default;

// Reads the w x h image the core last named into picture. The staging buffer is kept between calls
// and rebuilt only when missing or too small. For example, 400x240 needs 384000 bytes; a later
// 800x480 needs 1536000 and forces a new buffer, while a smaller frame reuses it.
emu_core::Result<void, std::string> Gpu::read_back(uint32_t w, uint32_t h, host::Picture& picture) {
    Functions& f = *fn_;
    VkDevice dev = context_.device;
    std::optional<lr::VulkanImage> named;
    {
        std::lock_guard l(handle_->image_mutex);
        named = handle_->image;
    }
    // Fails until set_image has run once. After that, the same image stays named for later frames.
    if (!named) return err(std::string("the core named no image"));
    VkDeviceSize need = VkDeviceSize(w) * h * 4;
    if (!buffer_ || buffer_size_ < need) {
        if (buffer_) f.destroy_buffer(dev, buffer_, nullptr);
        if (memory_) f.free_memory(dev, memory_, nullptr);
        buffer_ = VK_NULL_HANDLE;
        memory_ = VK_NULL_HANDLE;
        mapped_ = nullptr;
        buffer_size_ = 0;
        VkBufferCreateInfo b{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        b.size = need;
        b.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        b.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (VkResult r = f.create_buffer(dev, &b, nullptr, &buffer_); r != VK_SUCCESS) return err(result_text(r));
        VkMemoryRequirements req{};
        f.buffer_requirements(dev, buffer_, &req);
        VkPhysicalDeviceMemoryProperties mp{};
        f.memory_properties(physical_, &mp);
        constexpr VkMemoryPropertyFlags V = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                        C = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                        K = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        std::optional<uint32_t> chosen;
        // Memory types are tried in this order: cached memory helps CPU reads, coherent memory
        // spares the invalidate, and plain host-visible memory is the last resort. Within each
        // preference the lowest allowed type index wins.
        for (VkMemoryPropertyFlags want : {V | C | K, V | K, V | C, V}) {
            for (uint32_t t = 0; t < mp.memoryTypeCount && !chosen; ++t)
                if ((req.memoryTypeBits & (1u << t)) && (mp.memoryTypes[t].propertyFlags & want) == want) chosen = t;
            if (chosen) break;
        }
        if (!chosen) return err(std::string("no memory the CPU can read"));
        VkMemoryAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        a.allocationSize = req.size;
        a.memoryTypeIndex = *chosen;
        if (VkResult r = f.allocate_memory(dev, &a, nullptr, &memory_); r != VK_SUCCESS) return err(result_text(r));
        if (VkResult r = f.bind_buffer_memory(dev, buffer_, memory_, 0); r != VK_SUCCESS) return err(result_text(r));
        if (VkResult r = f.map_memory(dev, memory_, 0, VK_WHOLE_SIZE, 0, &mapped_); r != VK_SUCCESS)
            return err(result_text(r));
        buffer_size_ = need;
        // Remembered so that an invalidate runs after each copy only when the memory is not
        // coherent.
        coherent_ = mp.memoryTypes[*chosen].propertyFlags & C;
    }
    std::vector<VkCommandBuffer> theirs;
    {
        std::lock_guard l(handle_->list_mutex);
        // Swapping takes every buffer handed over so far and leaves the list empty, so each buffer
        // is submitted once.
        theirs.swap(handle_->commands);
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = f.begin(command_, &begin); r != VK_SUCCESS) return err(result_text(r));
    VkImage image = named->create_info.image;
    // Only the base mip level and array layer are copied.
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, named->create_info.subresourceRange.baseMipLevel, 1,
                                  named->create_info.subresourceRange.baseArrayLayer, 1};
    VkImageMemoryBarrier to_src{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // The image moves from the core's layout to transfer source. ALL_COMMANDS as the source stage
    // makes the copy wait for every earlier command, the core's included.
    to_src.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    to_src.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_src.oldLayout = named->image_layout;
    to_src.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    to_src.srcQueueFamilyIndex = to_src.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_src.image = image;
    to_src.subresourceRange = range;
    f.barrier(command_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
              1, &to_src);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, range.baseMipLevel, range.baseArrayLayer, 1};
    // Buffer row length and height stay 0, so rows are packed tightly at w * 4 bytes each,
    // matching the conversion loop.
    region.imageExtent = {w, h, 1};
    f.copy(command_, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer_, 1, &region);
    VkBufferMemoryBarrier to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = buffer_;
    to_host.size = need;
    // After the copy, the image returns to the core's layout and the buffer write is made visible
    // to host reads.
    VkImageMemoryBarrier back = to_src;
    back.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    back.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = named->image_layout;
    f.barrier(command_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
              0, 0, nullptr, 1, &to_host, 1, &back);
    if (VkResult r = f.end(command_); r != VK_SUCCESS) return err(result_text(r));

    {
        std::unique_lock l(handle_->submission_mutex);
        // If the core named an image and has not released the queue since, this waits up to 50 ms
        // for that release so its rendering is submitted before the copy. On a timeout the copy
        // goes ahead anyway, with one warning per Gpu.
        if (handle_->named_at) {
            uint64_t at = *handle_->named_at;
            bool came = handle_->submitted.wait_for(l, std::chrono::milliseconds(50),
                                                    [&] { return handle_->submissions > at; });
            if (!came && !warned_) {
                std::fprintf(stderr, "3DS helper: the core named a frame and submitted nothing after it\n");
                warned_ = true;
            }
            handle_->named_at.reset();
        }
    }
    // The core's buffers come first and the copy last, in one submit.
    theirs.push_back(command_);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = static_cast<uint32_t>(theirs.size());
    submit.pCommandBuffers = theirs.data();
    // Taken directly rather than through unlock_queue, so this submit does not raise the
    // submission count.
    handle_->queue_lock.lock();
    VkResult sr = f.submit(context_.queue, 1, &submit, fence_);
    handle_->queue_lock.unlock();
    if (sr != VK_SUCCESS) return err(result_text(sr));
    // Waits up to 5 seconds, since the timeout is in nanoseconds.
    VkResult wr = f.wait_fences(context_.device, 1, &fence_, VK_TRUE, 5'000'000'000ull);
    if (wr != VK_SUCCESS) return err(fmt::format("the GPU did not finish the frame: {}", result_text(wr)));
    if (VkResult r = f.reset_fences(dev, 1, &fence_); r != VK_SUCCESS) return err(result_text(r));
    if (!coherent_) {
        VkMappedMemoryRange mr{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory_, 0, VK_WHOLE_SIZE};
        if (VkResult r = f.invalidate(dev, 1, &mr); r != VK_SUCCESS) return err(result_text(r));
    }
    VkFormat format = named->create_info.format;
    bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    bool rgba = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB;
    // Only 8-bit BGRA or RGBA, UNORM or SRGB, is accepted; any other format is refused after the
    // copy has already run.
    if (!bgra && !rgba) return err(fmt::format("frames in Vulkan format {}", static_cast<int>(format)));
    picture.resize(w, h);
    const auto* src = static_cast<const uint8_t*>(mapped_);
    uint32_t* dst = picture.pixels.data();
    size_t count = size_t(w) * h;
    // Output words are 0xFFRRGGBB with alpha forced opaque. BGRA bytes 10, 20, 30, 40 give
    // 0xFF1E140A; in RGBA the red byte comes first.
    if (bgra) {
        for (size_t i = 0; i < count; ++i)
            dst[i] = 0xFF000000u | uint32_t(src[4 * i + 2]) << 16 | uint32_t(src[4 * i + 1]) << 8 | src[4 * i];
    } else {
        for (size_t i = 0; i < count; ++i)
            dst[i] = 0xFF000000u | uint32_t(src[4 * i]) << 16 | uint32_t(src[4 * i + 1]) << 8 | src[4 * i + 2];
    }
    return emu_core::ok;
}

}  // namespace emu_3ds::vulkan
