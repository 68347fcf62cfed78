// Drawing with Vulkan on lavapipe: the fake core makes its device through the negotiation
// interface, draws on its own threads under the queue lock and names its image; the helper reads
// each frame back. Also the queue lock and the pipeline-cache interposer on their own.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "emu_3ds/pipelines.hpp"
#include "emu_3ds/three_ds.hpp"
#include "emu_3ds/vulkan.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using emu_3ds::ThreeDs;
using emu_3ds_test::read_file;
using emu_3ds_test::ScopedEnv;
using emu_3ds_test::TempDir;
using emu_3ds_test::write_file;

namespace {

// Counts overlapping matches too, since the search resumes one byte after each hit: `count("aaa",
// "aa")` is 2.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// No renderer is given, so the helper draws with Vulkan.
emu_core::Result<std::unique_ptr<ThreeDs>, emu_3ds::OpenError> open_vulkan(const TempDir& dir, const std::string& text,
                                                                           const std::string& name = "Game.3ds") {
    return emu_3ds_test::open_fake(dir, text, std::nullopt, name);
}

}  // namespace

// Each of the four formats must come out with the same pixel values, so the read-back has to
// handle both format families.
TEST(Lavapipe, FramesOfBothFormatFamiliesAreReadBack) {
    for (const char* format : {"format 44\n", "format 37\n", "format 50\n", "format 43\n"}) {
        TempDir dir;
        auto opened = open_vulkan(dir, format);
        ASSERT_TRUE(opened) << opened.error().message() << "\n" << read_file(dir / "data" / "helper.log");
        ThreeDs& core = **opened;
        emu_core::core::Samples audio;
        core.run_frame({}, audio);
        ASSERT_FALSE(core.ended()) << *core.ended();
        EXPECT_EQ(core.screens()[0].at(100, 100), 0xFFFFFFFFu) << format;
        EXPECT_EQ(core.screens()[0].at(0, 0), 0xFF203040u) << format;  // red and blue in their places
        EXPECT_EQ(core.screens()[1].at(0, 0), 0xFF102010u) << format;
        EXPECT_EQ(audio.size(), 546u);
        // At scale 2 the top screen is 800 wide. The white pixel at (100,100) at scale 1 is
        // checked at (201,201) here.
        core.set_render_scale(2);  // a larger frame: a larger read-back buffer
        core.run_frame({}, audio);
        ASSERT_EQ(core.screens()[0].width, 800);
        EXPECT_EQ(core.screens()[0].at(201, 201), 0xFFFFFFFFu);
        core.set_render_scale(1);  // a smaller one reuses it
        core.run_frame({}, audio);
        EXPECT_EQ(core.screens()[0].at(100, 100), 0xFFFFFFFFu);
        EXPECT_FALSE(core.ended());
        // Closes the core before its log is read.
        opened->reset();
        std::string log = read_file(dir / "data" / "helper.log");
        EXPECT_NE(log.find("3DS helper: Vulkan on "), std::string::npos) << log;
        EXPECT_NE(log.find("with the Vulkan renderer"), std::string::npos) << log;
        EXPECT_NE(log.find("fake core: pipeline cache of "), std::string::npos) << log;
        // A core that submits work after naming its frame draws no warning.
        EXPECT_EQ(log.find("submitted nothing"), std::string::npos) << log;
    }
}

TEST(Lavapipe, FormatsItCannotReadAndFramesWithoutAnImage) {
    TempDir dir;
    // The helper cannot read this format, so opening fails with the format number in the message.
    auto other = open_vulkan(dir, "format 64\n");  // A2B10G10R10
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Could not read the 3DS core's frame: frames in Vulkan format 64");
    auto unnamed = open_vulkan(dir, "noname\n");
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), "Could not read the 3DS core's frame: the core named no image");
}

TEST(Lavapipe, ACoreThatSubmitsNothingIsWarnedAboutOnce) {
    TempDir dir;
    auto opened = open_vulkan(dir, "nosubmit\nblank 2\n");
    ASSERT_TRUE(opened) << opened.error().message();
    emu_core::core::Samples audio;
    // Four frames of a core that never submits still produce the warning only once, as the log
    // count below checks.
    for (int i = 0; i < 4; ++i) (*opened)->run_frame({}, audio);
    EXPECT_FALSE((*opened)->ended());
    opened->reset();
    std::string log = read_file(dir / "data" / "helper.log");
    EXPECT_EQ(count(log, "3DS helper: the core named a frame and submitted nothing after it\n"), 1u) << log;
}

// A `.3dsx` game is homebrew. Saving and loading states both fail with the same text, and the core
// keeps running after the refusal.
TEST(Lavapipe, StatesOfHomebrewAreRefusedUnderVulkan) {
    TempDir dir;
    auto opened = open_vulkan(dir, "", "Game.3dsx");
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<uint8_t> state;
    auto saved = (*opened)->try_save_state(state);
    ASSERT_FALSE(saved);
    const std::string refusal =
        "Save states don't work for this homebrew game: Azahar's core can't load them for a game without a title ID";
    EXPECT_EQ(saved.error(), refusal);
    auto loaded = (*opened)->load_state(std::vector<uint8_t>(16));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, refusal);
    emu_core::core::Samples audio;
    (*opened)->run_frame({}, audio);
    EXPECT_FALSE((*opened)->ended());
}

// An unset variable and "Shared" both keep the interposer on. Only the exact lowercase "shared"
// gives the real lookups, so the match is case-sensitive.
TEST(Lavapipe, OnlySharedTurnsTheInterposerOff) {
    for (auto [value, lookups] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "interposed"}, {"Shared", "interposed"}, {"shared", "real"}}) {
        TempDir dir;
        ScopedEnv mode("KIVREL_3DS_PIPELINE_CACHE", value);
        auto opened = open_vulkan(dir, "");
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_NE(read_file(dir / "data" / "helper.log").find("fake core: " + lookups + " lookups"), std::string::npos)
            << value.value_or("(unset)");
    }
}

TEST(Lavapipe, TheProbeNamesTheDevice) {
    // With no library path the default loader is used and a device name comes back. A path that
    // doesn't exist fails.
    auto name = emu_3ds::vulkan::probe(std::nullopt);
    ASSERT_TRUE(name) << name.error();
    EXPECT_FALSE(name->empty());
    auto missing = emu_3ds::vulkan::probe(fs::path("/no/such/libvulkan.so"));
    ASSERT_FALSE(missing);
}

TEST(VulkanDevice, InstanceExtensionsAndTheQueueLock) {
    // Starts at 7 to show that the call overwrites the flags instead of adding to them.
    VkInstanceCreateFlags flags = 7;
    auto none = emu_3ds::vulkan::instance_extensions({"VK_KHR_surface"}, flags);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(flags, 0u);
    // With both extensions offered, both are returned and the flags become 1, the portability
    // enumeration bit.
    auto both = emu_3ds::vulkan::instance_extensions(
        {"VK_KHR_get_physical_device_properties2", "VK_KHR_portability_enumeration"}, flags);
    EXPECT_EQ(both.size(), 2u);
    EXPECT_EQ(flags, 1u);

    emu_3ds::vulkan::Handle h;
    // This thread holds the queue lock, so `other` blocks in `lock_queue`. The 50 ms sleep gives
    // it time to reach that call.
    emu_3ds::vulkan::lock_queue(&h);
    std::atomic<bool> got{false};
    std::thread other([&] {
        emu_3ds::vulkan::lock_queue(&h);  // waits for the release from this thread
        got = true;
        emu_3ds::vulkan::unlock_queue(&h);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    emu_3ds::libretro::VulkanImage a{}, b{};
    b.image_layout = VK_IMAGE_LAYOUT_GENERAL;
    // The first naming happens while the lock is still held. The second, after the join, replaces
    // it.
    emu_3ds::vulkan::set_image(&h, &a, 0, nullptr, 0);
    emu_3ds::vulkan::unlock_queue(&h);
    other.join();
    EXPECT_TRUE(got);
    emu_3ds::vulkan::set_image(&h, &b, 0, nullptr, 0);
    EXPECT_EQ(h.image->image_layout, VK_IMAGE_LAYOUT_GENERAL);  // the second naming stands
    EXPECT_EQ(h.named_at, 2u);
    EXPECT_EQ(h.submissions, 2u);
    // A single sync slot: index 0 and mask 1.
    EXPECT_EQ(emu_3ds::vulkan::get_sync_index(&h), 0u);
    EXPECT_EQ(emu_3ds::vulkan::get_sync_index_mask(&h), 1u);
}

TEST(Interposer, Lookups) {
    using emu_3ds::pipelines::standing_in;
    for (const char* name : {"vkGetInstanceProcAddr", "vkGetDeviceProcAddr", "vkCreatePipelineCache",
                             "vkDestroyPipelineCache", "vkGetPipelineCacheData", "vkCreateGraphicsPipelines",
                             "vkCreateComputePipelines"})
        EXPECT_NE(standing_in(name), nullptr) << name;
    EXPECT_EQ(standing_in("vkMergePipelineCaches"), nullptr);
    EXPECT_EQ(standing_in("vkcreatepipelinecache"), nullptr);
    EXPECT_EQ(standing_in(nullptr), nullptr);
}
