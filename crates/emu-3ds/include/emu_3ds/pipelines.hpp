#pragma once
// The pipeline-cache interposer: each thread builds pipelines into a cache of its own, seeded like
// the core's cache, and the threads' caches are merged into the core's when it asks for its data.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <vulkan/vulkan.h>

namespace emu_3ds::pipelines {

// A thread's own cache for one of the core's caches; empty once destroyed.
struct ThreadCache {
    std::mutex mutex;
    VkPipelineCache cache = VK_NULL_HANDLE;
};

// The registry's record of one of the core's caches.
struct Split {
    std::vector<uint8_t> initial;
    std::vector<std::shared_ptr<ThreadCache>> threads;
};

// Hands the interposer the real lookups, once per process; false when it already has them.
bool set_real(PFN_vkGetInstanceProcAddr instance, PFN_vkGetDeviceProcAddr device);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance instance, const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice device, const char* name);
// The interposer's own function for the name, or none.
PFN_vkVoidFunction standing_in(const char* name);

VKAPI_ATTR VkResult VKAPI_CALL create_pipeline_cache(VkDevice device, const VkPipelineCacheCreateInfo* info,
                                                     const VkAllocationCallbacks* allocator, VkPipelineCache* cache);
VKAPI_ATTR void VKAPI_CALL destroy_pipeline_cache(VkDevice device, VkPipelineCache cache,
                                                  const VkAllocationCallbacks* allocator);
VKAPI_ATTR VkResult VKAPI_CALL get_pipeline_cache_data(VkDevice device, VkPipelineCache cache, size_t* size,
                                                       void* data);
VKAPI_ATTR VkResult VKAPI_CALL create_graphics_pipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                         const VkGraphicsPipelineCreateInfo* infos,
                                                         const VkAllocationCallbacks* allocator,
                                                         VkPipeline* pipelines);
VKAPI_ATTR VkResult VKAPI_CALL create_compute_pipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                        const VkComputePipelineCreateInfo* infos,
                                                        const VkAllocationCallbacks* allocator,
                                                        VkPipeline* pipelines);

// The calling thread's cache for one of the core's caches, made on first use; none for a cache the
// interposer did not see created.
std::shared_ptr<ThreadCache> thread_cache(VkDevice device, VkPipelineCache cache);

}  // namespace emu_3ds::pipelines
