#pragma once
// The Vulkan device the helper makes for the core, the render interface (version 5) it hands the
// core, and the probe at start.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu_3ds/host.hpp"
#include "emu_3ds/libretro.hpp"
#include "emu_core/result.hpp"

namespace emu_3ds::vulkan {

// A lock one call takes and another releases (the core's lock_queue and unlock_queue).
class QueueLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

// What the render interface's callbacks work on.
struct Handle {
    QueueLock queue_lock;
    std::condition_variable submitted;
    std::mutex image_mutex;
    std::optional<libretro::VulkanImage> image;
    std::mutex list_mutex;
    std::vector<VkCommandBuffer> commands;
    std::mutex submission_mutex;
    std::optional<uint64_t> named_at;
    uint64_t submissions = 0;
};

void set_image(void* handle, const libretro::VulkanImage* image, uint32_t count, const VkSemaphore* semaphores,
               uint32_t family);
uint32_t get_sync_index(void* handle);
uint32_t get_sync_index_mask(void* handle);
void set_command_buffers(void* handle, uint32_t count, const VkCommandBuffer* buffers);
void wait_sync_index(void* handle);
void lock_queue(void* handle);
void unlock_queue(void* handle);
void set_signal_semaphore(void* handle, VkSemaphore semaphore);

// The Vulkan entry points of a loaded library.
struct Entry {
    void* library = nullptr;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    PFN_vkCreateInstance create_instance = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties enumerate_extensions = nullptr;
};
// Loads the library at the path, or the system's Vulkan loader.
emu_core::Result<Entry, std::string> load(const std::optional<std::filesystem::path>& moltenvk);
// The instance's extensions to enable from those offered, and its creation flags.
std::vector<const char*> instance_extensions(const std::vector<std::string>& offered, VkInstanceCreateFlags& flags);
// The first GPU's name, through a throw-away instance.
emu_core::Result<std::string, std::string> probe(const std::optional<std::filesystem::path>& moltenvk);
// The text of a Vulkan result.
std::string result_text(VkResult r);

class Gpu {
public:
    static emu_core::Result<std::unique_ptr<Gpu>, std::string> make(
        const std::optional<std::filesystem::path>& moltenvk, libretro::vulkan_get_application_info_t app_info,
        libretro::vulkan_create_device_t create_device);
    ~Gpu();
    const libretro::HwRenderInterfaceVulkan* interface() const { return &interface_; }
    Handle& handle() { return *handle_; }
    // Reads the image the core named back into the picture (w × h).
    emu_core::Result<void, std::string> read_back(uint32_t w, uint32_t h, host::Picture& picture);
    bool warned() const { return warned_; }
    VkDeviceSize readback_size() const { return buffer_size_; }

    struct Functions;

private:
    Gpu() = default;
    Entry entry_{};
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    libretro::VulkanContext context_{};
    std::unique_ptr<Functions> fn_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer command_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkDeviceSize buffer_size_ = 0;
    void* mapped_ = nullptr;
    bool coherent_ = false;
    std::unique_ptr<Handle> handle_;
    libretro::HwRenderInterfaceVulkan interface_{};
    bool warned_ = false;
};

}  // namespace emu_3ds::vulkan
