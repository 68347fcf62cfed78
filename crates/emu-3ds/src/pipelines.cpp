/*
 * Stands in for a few Vulkan pipeline-cache entry points so that each thread creating pipelines
 * uses its own cache instead of the one the caller passed. set_real records the real proc-address
 * functions, and the get_*_proc_addr replacements return this file's functions for the names
 * standing_in knows and forward every other name. create_pipeline_cache stores the caller's
 * initial data in a registry, and thread_cache lazily creates a per-thread cache from that data.
 * get_pipeline_cache_data merges the thread caches back before a size query, and
 * destroy_pipeline_cache tears them all down. registry_mutex guards the registry, and each
 * ThreadCache's own mutex guards its handle.
 */
#include "emu_3ds/pipelines.hpp"

#include <cstring>
#include <map>
#include <string_view>

namespace emu_3ds::pipelines {

namespace {

// Holds the real proc-address functions, set once by set_real and read under real_mutex.
struct Real {
    PFN_vkGetInstanceProcAddr instance = nullptr;
    PFN_vkGetDeviceProcAddr device = nullptr;
};
Real& real() {
    static Real r;
    return r;
}
std::mutex& real_mutex() {
    static std::mutex m;
    return m;
}

struct DeviceFunctions {
    PFN_vkCreatePipelineCache create = nullptr;
    PFN_vkDestroyPipelineCache destroy = nullptr;
    PFN_vkGetPipelineCacheData data = nullptr;
    PFN_vkMergePipelineCaches merge = nullptr;
    PFN_vkCreateGraphicsPipelines graphics = nullptr;
    PFN_vkCreateComputePipelines compute = nullptr;
};

// Resolves the real pipeline functions once, on the first call, through that call's device, and
// returns the same table afterwards. Entries left null make the callers return
// VK_ERROR_INITIALIZATION_FAILED or skip the call.
const DeviceFunctions& functions(VkDevice device) {
    static DeviceFunctions f;
    static std::once_flag once;
    std::call_once(once, [&] {
        PFN_vkGetDeviceProcAddr gdpa;
        {
            std::lock_guard l(real_mutex());
            gdpa = real().device;
        }
        if (!gdpa) return;
        f.create = reinterpret_cast<PFN_vkCreatePipelineCache>(gdpa(device, "vkCreatePipelineCache"));
        f.destroy = reinterpret_cast<PFN_vkDestroyPipelineCache>(gdpa(device, "vkDestroyPipelineCache"));
        f.data = reinterpret_cast<PFN_vkGetPipelineCacheData>(gdpa(device, "vkGetPipelineCacheData"));
        f.merge = reinterpret_cast<PFN_vkMergePipelineCaches>(gdpa(device, "vkMergePipelineCaches"));
        f.graphics = reinterpret_cast<PFN_vkCreateGraphicsPipelines>(gdpa(device, "vkCreateGraphicsPipelines"));
        f.compute = reinterpret_cast<PFN_vkCreateComputePipelines>(gdpa(device, "vkCreateComputePipelines"));
    });
    return f;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Maps each caller's cache handle to its Split, which holds the initial data the cache was created
// with and the per-thread caches made from it.
std::map<VkPipelineCache, Split>& registry() {
    static std::map<VkPipelineCache, Split> r;
    return r;
}
// Holds this thread's own cache for each caller's cache. An entry whose handle
// destroy_pipeline_cache cleared is replaced on next use.
thread_local std::map<VkPipelineCache, std::shared_ptr<ThreadCache>> mine;

}  // namespace

// Only the first pair is kept; a later call returns false and changes nothing.
bool set_real(PFN_vkGetInstanceProcAddr instance, PFN_vkGetDeviceProcAddr device) {
    std::lock_guard l(real_mutex());
    if (real().instance || real().device) return false;
    real() = Real{instance, device};
    return true;
}

// Returns this file's replacement for the seven names it handles and null for any other name, so
// the wrappers then ask the real functions.
PFN_vkVoidFunction standing_in(const char* name) {
    if (!name) return nullptr;
    std::string_view n(name);
    if (n == "vkGetInstanceProcAddr") return reinterpret_cast<PFN_vkVoidFunction>(get_instance_proc_addr);
    if (n == "vkGetDeviceProcAddr") return reinterpret_cast<PFN_vkVoidFunction>(get_device_proc_addr);
    if (n == "vkCreatePipelineCache") return reinterpret_cast<PFN_vkVoidFunction>(create_pipeline_cache);
    if (n == "vkDestroyPipelineCache") return reinterpret_cast<PFN_vkVoidFunction>(destroy_pipeline_cache);
    if (n == "vkGetPipelineCacheData") return reinterpret_cast<PFN_vkVoidFunction>(get_pipeline_cache_data);
    if (n == "vkCreateGraphicsPipelines") return reinterpret_cast<PFN_vkVoidFunction>(create_graphics_pipelines);
    if (n == "vkCreateComputePipelines") return reinterpret_cast<PFN_vkVoidFunction>(create_compute_pipelines);
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance instance, const char* name) {
    if (auto f = standing_in(name)) return f;
    PFN_vkGetInstanceProcAddr r;
    {
        std::lock_guard l(real_mutex());
        r = real().instance;
    }
    return r ? r(instance, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice device, const char* name) {
    if (auto f = standing_in(name)) return f;
    PFN_vkGetDeviceProcAddr r;
    {
        std::lock_guard l(real_mutex());
        r = real().device;
    }
    return r ? r(device, name) : nullptr;
}

// Registers a cache only when the real call created it. The initial data is copied because the
// caller's buffer need not outlive the call.
VKAPI_ATTR VkResult VKAPI_CALL create_pipeline_cache(VkDevice device, const VkPipelineCacheCreateInfo* info,
                                                     const VkAllocationCallbacks* allocator, VkPipelineCache* cache) {
    const auto& f = functions(device);
    if (!f.create) return VK_ERROR_INITIALIZATION_FAILED;
    VkResult r = f.create(device, info, allocator, cache);
    if (r == VK_SUCCESS && info && cache) {
        Split s;
        if (info->pInitialData && info->initialDataSize) {
            const auto* p = static_cast<const uint8_t*>(info->pInitialData);
            s.initial.assign(p, p + info->initialDataSize);
        }
        std::lock_guard l(registry_mutex());
        registry()[*cache] = std::move(s);
    }
    return r;
}

// Returns this thread's cache for cache, creating one seeded with the caller cache's initial data
// when none is live. The driver call runs without registry_mutex; the registry is checked again
// afterwards, and the new cache is destroyed if the caller's cache went away meanwhile. Null means
// the cache is unregistered or creation failed, and the caller then uses the cache it was given.
std::shared_ptr<ThreadCache> thread_cache(VkDevice device, VkPipelineCache cache) {
    auto it = mine.find(cache);
    if (it != mine.end()) {
        std::lock_guard l(it->second->mutex);
        if (it->second->cache) return it->second;
    }
    std::vector<uint8_t> initial;
    {
        std::lock_guard l(registry_mutex());
        auto s = registry().find(cache);
        if (s == registry().end()) return nullptr;
        initial = s->second.initial;
    }
    const auto& f = functions(device);
    if (!f.create) return nullptr;
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = initial.size();
    info.pInitialData = initial.empty() ? nullptr : initial.data();
    VkPipelineCache own = VK_NULL_HANDLE;
    if (f.create(device, &info, nullptr, &own) != VK_SUCCESS) return nullptr;
    std::lock_guard l(registry_mutex());
    auto s = registry().find(cache);
    if (s == registry().end()) {
        if (f.destroy) f.destroy(device, own, nullptr);
        return nullptr;
    }
    auto t = std::make_shared<ThreadCache>();
    t->cache = own;
    s->second.threads.push_back(t);
    mine[cache] = t;
    return t;
}

namespace {
// Builds through the thread's own cache while holding its mutex, so neither destroy nor merge can
// touch that handle mid-call. A null cache, or no thread cache, passes straight through.
template <class Info, class Fn>
VkResult build(Fn real_fn, VkDevice device, VkPipelineCache cache, uint32_t count, const Info* infos,
               const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    if (!real_fn) return VK_ERROR_INITIALIZATION_FAILED;
    if (cache) {
        if (auto t = thread_cache(device, cache)) {
            std::lock_guard l(t->mutex);
            if (t->cache) return real_fn(device, t->cache, count, infos, allocator, pipelines);
        }
    }
    return real_fn(device, cache, count, infos, allocator, pipelines);
}
}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL create_graphics_pipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                         const VkGraphicsPipelineCreateInfo* infos,
                                                         const VkAllocationCallbacks* allocator,
                                                         VkPipeline* pipelines) {
    return build(functions(device).graphics, device, cache, count, infos, allocator, pipelines);
}

VKAPI_ATTR VkResult VKAPI_CALL create_compute_pipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                        const VkComputePipelineCreateInfo* infos,
                                                        const VkAllocationCallbacks* allocator,
                                                        VkPipeline* pipelines) {
    return build(functions(device).compute, device, cache, count, infos, allocator, pipelines);
}

// Only the size query (data null) first merges the thread caches into the caller's cache, so the
// size covers their pipelines and the following data call returns the merged contents. Every
// thread cache's mutex is held during the merge, and the count is capped at UINT32_MAX.
VKAPI_ATTR VkResult VKAPI_CALL get_pipeline_cache_data(VkDevice device, VkPipelineCache cache, size_t* size,
                                                       void* data) {
    const auto& f = functions(device);
    if (!f.data) return VK_ERROR_INITIALIZATION_FAILED;
    if (!data) {
        std::lock_guard l(registry_mutex());
        auto s = registry().find(cache);
        if (s != registry().end()) {
            std::vector<std::unique_lock<std::mutex>> held;
            std::vector<VkPipelineCache> sources;
            for (auto& t : s->second.threads) {
                held.emplace_back(t->mutex);
                if (t->cache) sources.push_back(t->cache);
            }
            if (!sources.empty() && f.merge)
                f.merge(device, cache, static_cast<uint32_t>(std::min<size_t>(sources.size(), UINT32_MAX)),
                        sources.data());
        }
    }
    return f.data(device, cache, size, data);
}

// Unregisters the cache first so that no new thread cache can attach, then clears each thread's
// handle under its mutex and destroys that handle after releasing the mutex. Thread caches were
// created without an allocator and are destroyed without one; the caller's cache is destroyed last
// with the caller's allocator.
VKAPI_ATTR void VKAPI_CALL destroy_pipeline_cache(VkDevice device, VkPipelineCache cache,
                                                  const VkAllocationCallbacks* allocator) {
    const auto& f = functions(device);
    std::vector<std::shared_ptr<ThreadCache>> threads;
    {
        std::lock_guard l(registry_mutex());
        auto s = registry().find(cache);
        if (s != registry().end()) {
            threads = std::move(s->second.threads);
            registry().erase(s);
        }
    }
    for (auto& t : threads) {
        VkPipelineCache own;
        {
            std::lock_guard l(t->mutex);
            own = t->cache;
            t->cache = VK_NULL_HANDLE;
        }
        if (own && f.destroy) f.destroy(device, own, nullptr);
    }
    if (f.destroy) f.destroy(device, cache, allocator);
}

}  // namespace emu_3ds::pipelines
