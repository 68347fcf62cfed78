// The pipeline-cache interposer on a lavapipe device, its real functions watched through a
// counting device lookup.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "emu_3ds/pipelines.hpp"
#include "emu_3ds/vulkan.hpp"

namespace pl = emu_3ds::pipelines;

namespace {

// The real device lookup, taken from the instance. `counting_gdpa` calls it for every name, so it
// has to be set before `pl::set_real` is given `counting_gdpa`.
PFN_vkGetDeviceProcAddr real_gdpa;
// These are filled in by `counting_gdpa` only when that name is looked up, so the wrappers below
// have a target only after the interposer has resolved them.
PFN_vkMergePipelineCaches real_merge;
PFN_vkDestroyPipelineCache real_destroy;
PFN_vkCreateComputePipelines real_compute;
// `merges` counts merge calls and `merged_sources` adds up their source counts. `destroyed` counts
// every destroy that reaches the driver, including those the interposer makes itself.
std::atomic<int> merges{0}, merged_sources{0}, destroyed{0};
std::mutex seen_mutex;
// Each cache handle that reached `compute`, in call order, guarded by `seen_mutex`. It shows which
// cache the interposer actually passed down in place of the one it was given.
std::vector<VkPipelineCache> built_into;

// Counts the call and its sources, then forwards it unchanged, so the driver still does the real
// merge.
VKAPI_ATTR VkResult VKAPI_CALL merge(VkDevice d, VkPipelineCache dst, uint32_t n, const VkPipelineCache* src) {
    ++merges;
    merged_sources += int(n);
    return real_merge(d, dst, n, src);
}
VKAPI_ATTR void VKAPI_CALL destroy(VkDevice d, VkPipelineCache c, const VkAllocationCallbacks* a) {
    ++destroyed;
    real_destroy(d, c, a);
}
// Stands in for the driver's compute pipeline creation. It only records the cache it was handed
// and reports success with null pipelines, which is why `build_on` can pass an otherwise empty
// create info.
VKAPI_ATTR VkResult VKAPI_CALL compute(VkDevice d, VkPipelineCache c, uint32_t n, const VkComputePipelineCreateInfo* i,
                                       const VkAllocationCallbacks* a, VkPipeline* p) {
    {
        std::lock_guard l(seen_mutex);
        built_into.push_back(c);
    }
    for (uint32_t k = 0; k < n; ++k) p[k] = VK_NULL_HANDLE;  // nothing is built: only the cache handle matters
    return VK_SUCCESS;
}
// Hands out the three counting wrappers, each after storing the real pointer it forwards to. Every
// other name goes straight to `real_gdpa`, which is what the `vkCmdDraw` check relies on.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL counting_gdpa(VkDevice d, const char* name) {
    std::string_view n(name);
    if (n == "vkMergePipelineCaches") {
        real_merge = reinterpret_cast<PFN_vkMergePipelineCaches>(real_gdpa(d, name));
        return reinterpret_cast<PFN_vkVoidFunction>(merge);
    }
    if (n == "vkDestroyPipelineCache") {
        real_destroy = reinterpret_cast<PFN_vkDestroyPipelineCache>(real_gdpa(d, name));
        return reinterpret_cast<PFN_vkVoidFunction>(destroy);
    }
    if (n == "vkCreateComputePipelines") {
        real_compute = reinterpret_cast<PFN_vkCreateComputePipelines>(real_gdpa(d, name));
        return reinterpret_cast<PFN_vkVoidFunction>(compute);
    }
    return real_gdpa(d, name);
}

// Builds one compute pipeline through the interposer on `cache` and returns the cache that reached
// the counting `compute`. That is the per-thread cache the interposer chose, or `cache` itself
// when the interposer keeps it.
VkPipelineCache build_on(VkDevice device, VkPipelineCache cache) {
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    VkPipeline p;
    pl::create_compute_pipelines(device, cache, 1, &info, nullptr, &p);
    std::lock_guard l(seen_mutex);
    return built_into.back();
}

}  // namespace

TEST(Interposer, SplitsPerThreadMergesOnSizeQueriesAndDestroys) {
    auto entry = emu_3ds::vulkan::load(std::nullopt);
    ASSERT_TRUE(entry) << entry.error();
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, nullptr, 0, nullptr, 0, VK_API_VERSION_1_1};
    VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ii.pApplicationInfo = &app;
    VkInstance instance;
    ASSERT_EQ(entry->create_instance(&ii, nullptr, &instance), VK_SUCCESS);
    auto gipa = entry->get_instance_proc_addr;
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
    uint32_t n = 1;
    VkPhysicalDevice physical;
    ASSERT_TRUE(enumerate(instance, &n, &physical) >= 0 && n == 1);
    float priority = 1;
    VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &q;
    VkDevice device;
    ASSERT_EQ(reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"))(physical, &di, nullptr, &device),
              VK_SUCCESS);
    // Must come before `set_real`, because the interposer may resolve functions through
    // `counting_gdpa` as soon as it has it.
    real_gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
    ASSERT_TRUE(pl::set_real(gipa, counting_gdpa));
    // A second `set_real` is refused even with the same arguments.
    EXPECT_FALSE(pl::set_real(gipa, counting_gdpa));  // once per process
    // An interposed name is answered with the interposer's own function. Any other name comes from
    // the real lookup.
    EXPECT_EQ(pl::get_device_proc_addr(device, "vkCreateGraphicsPipelines"),
              reinterpret_cast<PFN_vkVoidFunction>(pl::create_graphics_pipelines));
    EXPECT_EQ(pl::get_device_proc_addr(device, "vkCmdDraw"), real_gdpa(device, "vkCmdDraw"));

    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineCache core_cache;
    // Made through the interposer, so it becomes a cache the interposer knows and splits per
    // thread.
    ASSERT_EQ(pl::create_pipeline_cache(device, &ci, nullptr, &core_cache), VK_SUCCESS);

    VkPipelineCache first = VK_NULL_HANDLE, second = VK_NULL_HANDLE;
    // Two threads build on the same cache. Each should get a cache of its own, distinct from the
    // other's and from `core_cache`.
    std::thread a([&] { first = build_on(device, core_cache); });
    std::thread b([&] { second = build_on(device, core_cache); });
    a.join();
    b.join();
    EXPECT_NE(first, VK_NULL_HANDLE);
    EXPECT_NE(first, second);
    EXPECT_NE(first, core_cache);
    EXPECT_NE(second, core_cache);
    // This is the main thread's own cache, the third per-thread cache, and it is reused on a
    // second build.
    EXPECT_EQ(build_on(device, core_cache), build_on(device, core_cache));  // a thread keeps its cache

    size_t size = 0;
    std::vector<uint8_t> data(4096);
    size = data.size();
    pl::get_pipeline_cache_data(device, core_cache, &size, data.data());
    EXPECT_EQ(merges, 0);  // a read with a buffer merges nothing
    // A null data pointer asks for the size. That is when the per-thread caches are folded in: one
    // merge call with three sources.
    pl::get_pipeline_cache_data(device, core_cache, &size, nullptr);
    EXPECT_EQ(merges, 1);
    EXPECT_EQ(merged_sources, 3);  // the two threads' caches and this thread's

    // Destroying the core cache also destroys its three per-thread caches, so four destroys reach
    // the driver.
    pl::destroy_pipeline_cache(device, core_cache, nullptr);
    EXPECT_EQ(destroyed, 4);  // the three per-thread caches and the core's
    VkPipelineCache again;
    // A cache made after the destroy still gets a new per-thread cache of its own.
    ASSERT_EQ(pl::create_pipeline_cache(device, &ci, nullptr, &again), VK_SUCCESS);
    VkPipelineCache fresh = build_on(device, again);
    EXPECT_NE(fresh, again);
    EXPECT_NE(fresh, VK_NULL_HANDLE);

    // A cache made past the interposer is used as it is by every thread.
    VkPipelineCache unseen;
    // Created through the real function, so the interposer has no record of this handle.
    // `build_on` gets it back unchanged, and `thread_cache` has nothing for it.
    auto real_create = reinterpret_cast<PFN_vkCreatePipelineCache>(real_gdpa(device, "vkCreatePipelineCache"));
    ASSERT_EQ(real_create(device, &ci, nullptr, &unseen), VK_SUCCESS);
    EXPECT_EQ(build_on(device, unseen), unseen);
    EXPECT_EQ(pl::thread_cache(device, unseen), nullptr);
}
