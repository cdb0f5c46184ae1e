// The overlay renderer over a fake GPU (support/fake_gpu.hpp) through the layer's hooks: the
// line painted into the presented image by vkCmdClearAttachments, pixel for pixel as the glyph
// table says; the submission between the application's rendering and its present; the objects
// made per swapchain and what becomes of them when a step fails, when the overlay is still
// running, and when the swapchain or device goes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "overlay_render.hpp"
#include "overlay_text.hpp"
#include "support/allocation_failure.hpp"
#include "support/layer_fixture.hpp"
#include "support/overlay_mask.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dzlayer;
using namespace layertest;

constexpr VkImageUsageFlags kColour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr VkFormat kFormat = VK_FORMAT_B8G8R8A8_UNORM;

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The picture expected_mask describes, in the fake GPU's pixel values.
std::vector<std::uint32_t> expected_picture(std::uint32_t width, std::uint32_t height, std::string_view text,
                                            std::uint32_t unit) {
    std::vector<std::uint32_t> picture;
    for (char pixel : expected_mask({width, height}, text, unit)) {
        picture.push_back(pixel == 'B' ? FakeGpu::kBlack : pixel == '#' ? FakeGpu::kWhite : FakeGpu::kBackground);
    }
    return picture;
}

// "" when the pictures are equal, else how many pixels differ and where the first one is.
std::string picture_difference(const std::vector<std::uint32_t>& actual, const std::vector<std::uint32_t>& expected,
                               std::uint32_t width) {
    if (actual.size() != expected.size()) return "sizes differ: " + std::to_string(actual.size());
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] == expected[i]) continue;
        if (differing++ == 0) first = i;
    }
    if (differing == 0) return "";
    std::ostringstream text;
    text << differing << " pixels differ, the first at (" << first % width << ", " << first / width << ")";
    return text.str();
}

// A device whose next layer has the fake GPU, the overlay switched on and the daemon's state file
// in place. The overlay's switches are read once per process: each test has its own (ctest).
class OverlayRender : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        dir_ = process_temp_dir() + "/overlay";
        fs::create_directories(dir_);
        ::setenv("DIZIZORED_OVERLAY", "on", 1);
        ::setenv("DIZIZORED_OVERLAY_STATE", file("overlay-state.txt").c_str(), 1);
        ::setenv("DIZIZORED_OVERLAY_CONFIG", file("overlay.toml").c_str(), 1);
        ::setenv("DIZIZORED_OVERLAY_OVERRIDE", file("override").c_str(), 1);
        write_file(file("overlay-state.txt"), kExampleOverlayState);
        clock.set(10'000'000);
        ASSERT_TRUE(overlay_enabled()) << "the overlay switch was read before this test: run it in a process of its own";
    }
    void TearDown() override {
        for (const char* name : {"DIZIZORED_OVERLAY", "DIZIZORED_OVERLAY_STATE", "DIZIZORED_OVERLAY_CONFIG",
                                 "DIZIZORED_OVERLAY_OVERRIDE"}) {
            ::unsetenv(name);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    VkSwapchainKHR make_swapchain(VkDevice device, std::uint32_t width, std::uint32_t height,
                                  VkImageUsageFlags usage = kColour, std::uint32_t layers = 1, VkFormat format = kFormat,
                                  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR) {
        VkSwapchainCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        info.imageFormat = format;
        info.imageExtent = {width, height};
        info.imageArrayLayers = layers;
        info.imageUsage = usage;
        info.presentMode = present_mode;
        return create_swapchain(device, &info);
    }

    // What went down for a present of one image of the swapchain, waiting on the semaphores.
    struct Presented {
        bool application_info = false;  // the application's present info went down unchanged
        std::vector<VkSemaphore> waits;  // what the present waited on
    };
    Presented present_image(VkQueue queue, VkSwapchainKHR swapchain, std::uint32_t image,
                            std::vector<VkSemaphore> waits = {app_semaphore(1), app_semaphore(2)}) {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = static_cast<std::uint32_t>(waits.size());
        info.pWaitSemaphores = waits.data();
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain;
        info.pImageIndices = &image;
        EXPECT_EQ(present(queue, info), VK_SUCCESS);
        SeenPresent down = next.presents().back();
        return {down.info == &info, down.wait_semaphore_values};
    }
    static VkSemaphore app_semaphore(std::uint64_t n) { return fake_handle<VkSemaphore>(0x5e000000 + n); }

    // The overlay went into the present: the one semaphore it waited on is the submission's.
    void expect_overlay(const Presented& presented) {
        EXPECT_FALSE(presented.application_info);
        ASSERT_EQ(presented.waits.size(), 1u);
        ASSERT_FALSE(next.gpu.submits().empty());
        EXPECT_EQ(next.gpu.submits().back().signal_semaphores, presented.waits);
    }
    void expect_no_overlay(const Presented& presented) {
        EXPECT_TRUE(presented.application_info);
        EXPECT_EQ(presented.waits, (std::vector<VkSemaphore>{app_semaphore(1), app_semaphore(2)}));
    }

    // The daemon's state file with another frame rate: the line then starts with "<fps> FPS".
    void write_state_with_fps(const std::string& fps) {
        std::string state = kExampleOverlayState;
        const std::string from = "present_fps=143";
        state.replace(state.find(from), from.size(), "present_fps=" + fps);
        write_file(file("overlay-state.txt"), state);
    }
    static std::string line_with_fps(const std::string& fps) {
        return fps + std::string(kExampleLineDefaultItems).substr(3);
    }
    // Calls that record a command buffer, so far.
    std::size_t recordings() const { return next.gpu.call_count("vkBeginCommandBuffer"); }

    FakeClock clock;

private:
    std::string dir_;
};

TEST_F(OverlayRender, TheLineIsDrawnIntoThePresentedImagePixelForPixel) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);

    Presented presented = present_image(queue, swapchain, 1);
    expect_overlay(presented);
    ASSERT_EQ(next.gpu.submits().size(), 1u);
    const SeenSubmit submit = next.gpu.submits()[0];
    EXPECT_EQ(submit.queue, queue);
    EXPECT_EQ(submit.wait_semaphores, (std::vector<VkSemaphore>{app_semaphore(1), app_semaphore(2)}));
    EXPECT_EQ(submit.wait_stages, (std::vector<VkPipelineStageFlags>{VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                                                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}));
    EXPECT_EQ(submit.command_buffers.size(), 1u);
    EXPECT_NE(submit.fence, VK_NULL_HANDLE);

    // Height 160: two pixels per font pixel. Image 1 has the line, the others nothing.
    const std::vector<VkImage> images = next.gpu.images();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(picture_difference(next.gpu.pixels(images[1]), expected_picture(640, 160, kExampleLineDefaultItems, 2), 640),
              "");
    EXPECT_EQ(next.gpu.pixels(images[0]), std::vector<std::uint32_t>(640 * 160, FakeGpu::kBackground));
    EXPECT_EQ(next.gpu.clear_rects_outside_count(), 0u);

    // The same image again: its fence has signalled, its objects are used again.
    clock.advance(16'000);
    expect_overlay(present_image(queue, swapchain, 1));
    EXPECT_EQ(next.gpu.submits().size(), 2u);
    EXPECT_EQ(next.gpu.submits()[1].fence, submit.fence);
    EXPECT_EQ(next.gpu.call_count("vkCreateRenderPass"), 1u);
    EXPECT_EQ(next.gpu.invalid_command_buffer_uses(), 0u);
}

// A frame whose line has not changed only submits the command buffer its image already holds, and
// the application's new picture under it gets the same overlay, pixel for pixel.
TEST_F(OverlayRender, AnUnchangedFrameSubmitsWhatItsImageHoldsAndShowsTheSamePixels) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    const std::vector<std::uint32_t> expected = expected_picture(640, 160, kExampleLineDefaultItems, 2);
    for (std::uint32_t image : {0u, 1u, 2u}) expect_overlay(present_image(queue, swapchain, image));
    const std::vector<VkImage> images = next.gpu.images();
    const std::size_t clears = next.gpu.clear_rect_count();
    ASSERT_EQ(recordings(), 3u);

    for (int frame = 0; frame < 9; ++frame) {
        SCOPED_TRACE(frame);
        const std::uint32_t image = frame % 3;
        clock.advance(16'000);  // the line is refreshed every 250 ms: the same line comes back
        next.gpu.paint(images[image], FakeGpu::kBackground);  // the application's next picture
        expect_overlay(present_image(queue, swapchain, image));
        EXPECT_EQ(next.gpu.submits().back().command_buffers, next.gpu.submits()[image].command_buffers);
        EXPECT_EQ(picture_difference(next.gpu.pixels(images[image]), expected, 640), "");
    }
    EXPECT_EQ(recordings(), 3u);
    EXPECT_EQ(next.gpu.call_count("vkResetCommandBuffer"), 3u);
    EXPECT_EQ(next.gpu.clear_rect_count(), clears);  // nothing recorded since
    EXPECT_EQ(next.gpu.invalid_command_buffer_uses(), 0u);
}

// What an image's command buffer draws changed: it is recorded again at that image's next use,
// each image on its own, and shows the new picture; the same line read again is not recorded.
TEST_F(OverlayRender, AChangeOfLineOrScaleIsRecordedIntoEachImageAtItsNextUse) {
    struct Case {
        const char* name;
        const char* fps;          // the state file's frame rate
        const char* settings;     // overlay.toml
        std::uint32_t unit;       // pixels per font pixel at height 160
        bool recorded;            // the images are recorded again
    };
    const Case cases[] = {
        {"a new line", "99", "", 2, true},
        {"the same line read again", "99", "", 2, false},
        {"the user's scale", "99", "enabled = true\nscale = 1.5\n", 3, true},
        {"a scale that rounds to the same unit", "99", "enabled = true\nscale = 1.6\n", 3, false},
        {"back to the first line", "143", "enabled = true\nscale = 1.6\n", 3, true},
    };
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    for (std::uint32_t image : {0u, 1u}) expect_overlay(present_image(queue, swapchain, image));
    const std::vector<VkImage> images = next.gpu.images();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_state_with_fps(c.fps);
        write_file(file("overlay.toml"), c.settings);
        clock.advance(250'000);  // the line and the settings are read again
        const std::vector<std::uint32_t> expected = expected_picture(640, 160, line_with_fps(c.fps), c.unit);
        // Image 1 comes twice: only its first use may record.
        const std::uint32_t uses[] = {1, 0, 1};
        for (std::size_t use = 0; use < std::size(uses); ++use) {
            SCOPED_TRACE(use);
            const std::size_t before = recordings();
            next.gpu.paint(images[uses[use]], FakeGpu::kBackground);
            expect_overlay(present_image(queue, swapchain, uses[use]));
            EXPECT_EQ(picture_difference(next.gpu.pixels(images[uses[use]]), expected, 640), "");
            EXPECT_EQ(recordings() - before, c.recorded && use < 2 ? 1u : 0u);
            clock.advance(16'000);
        }
        EXPECT_EQ(next.gpu.invalid_command_buffer_uses(), 0u);
    }
}

TEST_F(OverlayRender, ObjectsMadeForASwapchain) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    next.gpu.image_count = 4;
    expect_overlay(present_image(queue, swapchain, 3));

    for (const char* function : {"vkCreateImageView", "vkCreateFramebuffer", "vkCreateSemaphore", "vkCreateFence",
                                 "vkSetDeviceLoaderData"}) {
        EXPECT_EQ(next.gpu.call_count(function), 4u) << function;
    }
    EXPECT_EQ(next.gpu.call_count("vkCreateCommandPool"), 1u);
    EXPECT_EQ(next.gpu.call_count("vkAllocateCommandBuffers"), 1u);
    // 4 views, 4 framebuffers, 4 semaphores, 4 fences, the pool and the render pass.
    EXPECT_EQ(next.gpu.live_objects(), 18u);

    // The presented image is loaded, drawn over and kept, in the present layout throughout.
    ASSERT_EQ(next.gpu.render_passes().size(), 1u);
    const SeenRenderPass pass = next.gpu.render_passes()[0];
    ASSERT_EQ(pass.attachments.size(), 1u);
    const VkAttachmentDescription& a = pass.attachments[0];
    EXPECT_EQ(a.format, kFormat);
    EXPECT_EQ(a.samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(a.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
    EXPECT_EQ(a.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
    EXPECT_EQ(a.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    EXPECT_EQ(a.stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    EXPECT_EQ(a.initialLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    EXPECT_EQ(a.finalLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    EXPECT_EQ(pass.bind_point, VK_PIPELINE_BIND_POINT_GRAPHICS);
    ASSERT_EQ(pass.colour_references.size(), 1u);
    EXPECT_EQ(pass.colour_references[0].attachment, 0u);
    EXPECT_EQ(pass.colour_references[0].layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ASSERT_EQ(pass.dependencies.size(), 2u);
    const VkSubpassDependency& in = pass.dependencies[0];
    EXPECT_EQ(in.srcSubpass, VK_SUBPASS_EXTERNAL);
    EXPECT_EQ(in.dstSubpass, 0u);
    EXPECT_EQ(in.srcStageMask, 0x400u);
    EXPECT_EQ(in.dstStageMask, 0x400u);
    EXPECT_EQ(in.srcAccessMask, 0u);
    EXPECT_EQ(in.dstAccessMask, 0x180u);
    EXPECT_EQ(in.dependencyFlags, VK_DEPENDENCY_BY_REGION_BIT);
    const VkSubpassDependency& out = pass.dependencies[1];
    EXPECT_EQ(out.srcSubpass, 0u);
    EXPECT_EQ(out.dstSubpass, VK_SUBPASS_EXTERNAL);
    EXPECT_EQ(out.srcStageMask, 0x400u);
    EXPECT_EQ(out.dstStageMask, 0x2000u);
    EXPECT_EQ(out.srcAccessMask, 0x100u);
    EXPECT_EQ(out.dstAccessMask, 0u);
    EXPECT_EQ(out.dependencyFlags, VK_DEPENDENCY_BY_REGION_BIT);
}

TEST_F(OverlayRender, AllThirteenItemsAtTheUsersScale) {
    write_file(file("overlay.toml"),
               "[overlay]\nenabled = true\nscale = 1.5\nitems = [\"uv_offset_mv\", \"base_fps\", \"fg_fps\", "
               "\"latency_ms\", \"clock_mhz\", \"voltage_mv\", \"power_w\", \"profile\", \"gpu_util_pct\", "
               "\"cpu_util_pct\", \"cpu_peak_thread_pct\", \"fan_pct\", \"temperature_c\"]\n");
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 1920, 200);
    expect_overlay(present_image(queue, swapchain, 0));
    // 2 x 1.5 + 0.5 truncates to 3 pixels per font pixel.
    EXPECT_EQ(picture_difference(next.gpu.pixels(next.gpu.images()[0]),
                                 expected_picture(1920, 200, kExampleLineAllItems, 3), 1920),
              "");
}

TEST_F(OverlayRender, ALineWiderThanTheImageIsCutAtTheBox) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 200, 64);
    expect_overlay(present_image(queue, swapchain, 0));
    EXPECT_EQ(picture_difference(next.gpu.pixels(next.gpu.images()[0]),
                                 expected_picture(200, 64, kExampleLineDefaultItems, 2), 200),
              "");
    EXPECT_EQ(next.gpu.clear_rects_outside_count(), 0u);
}

// A precondition that fails is not tried again on later presents: no images are asked for, and
// the application's present goes down as it came.
TEST_F(OverlayRender, SwapchainsTheOverlayCannotDrawIntoAreLeftAlone) {
    struct Case {
        const char* name;
        std::uint32_t width = 640;
        VkImageUsageFlags usage = kColour;
        std::uint32_t layers = 1;
        VkFormat format = kFormat;
        VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
        const char* missing_function = nullptr;
        VkResult count_result = VK_SUCCESS;
        std::uint32_t image_count = 3;
        std::uint32_t image_index = 0;
        std::size_t image_queries = 0;  // vkGetSwapchainImagesKHR calls of both presents
    };
    std::vector<Case> cases(9);
    cases[0].name = "no colour-attachment usage";
    cases[0].usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    cases[1].name = "two array layers";
    cases[1].layers = 2;
    cases[2].name = "no format";
    cases[2].format = VK_FORMAT_UNDEFINED;
    cases[3].name = "no width";
    cases[3].width = 0;
    cases[4].name = "a renderer function missing";
    cases[4].missing_function = "vkWaitForFences";
    cases[5].name = "the image count query fails";
    cases[5].count_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    cases[5].image_queries = 1;
    cases[6].name = "no images";
    cases[6].image_count = 0;
    cases[6].image_queries = 1;
    // The present's fault, not the swapchain's: the objects are made once and stay.
    cases[7].name = "an image index beyond the images";
    cases[7].image_index = 3;
    cases[7].image_queries = 2;
    cases[8].name = "a shared present mode";
    cases[8].present_mode = VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR;
    next.surface_supported_usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;  // the layer cannot add the usage
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next.missing_functions.clear();
        if (c.missing_function != nullptr) next.missing_functions.insert(c.missing_function);
        next.gpu.image_count_result = c.count_result;
        next.gpu.image_count = c.image_count;
        VkDevice device = new_device();
        VkQueue queue = get_queue(device);
        VkSwapchainKHR swapchain = make_swapchain(device, c.width, 160, c.usage, c.layers, c.format, c.present_mode);
        const std::size_t submits = next.gpu.submits().size();
        const std::size_t queries = next.gpu.call_count("vkGetSwapchainImagesKHR");
        expect_no_overlay(present_image(queue, swapchain, c.image_index));
        expect_no_overlay(present_image(queue, swapchain, c.image_index));
        EXPECT_EQ(next.gpu.submits().size(), submits);
        EXPECT_EQ(next.gpu.call_count("vkGetSwapchainImagesKHR") - queries, c.image_queries);
        hook<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
        EXPECT_EQ(next.gpu.live_objects(), 0u);
    }
}

// Each creation step of the fake GPU failing in turn: what was made is destroyed again, nothing
// twice, and the next present tries again and draws.
TEST_F(OverlayRender, AFailedCreationStepFreesWhatWasMadeAndIsTriedAgain) {
    struct Case {
        const char* function;
        std::uint32_t nth;
    };
    const Case cases[] = {
        {"vkGetSwapchainImagesKHR", 2}, {"vkCreateRenderPass", 1},   {"vkCreateImageView", 2},
        {"vkCreateFramebuffer", 3},     {"vkCreateCommandPool", 1},  {"vkAllocateCommandBuffers", 1},
        {"vkSetDeviceLoaderData", 2},   {"vkCreateSemaphore", 2},    {"vkCreateFence", 3},
    };
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
        next.gpu.fail(c.function, c.nth);
        expect_no_overlay(present_image(queue, swapchain, 0));
        EXPECT_EQ(next.gpu.live_objects(), 0u);
        EXPECT_EQ(next.gpu.bad_destroys(), 0u);
        auto record = record_of(g_swapchains, swapchain);
        ASSERT_TRUE(record.has_value());
        EXPECT_FALSE(record->overlay.attempted);
        EXPECT_TRUE(record->overlay.images.empty());

        expect_overlay(present_image(queue, swapchain, 0));
        hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device, swapchain, nullptr);
        EXPECT_EQ(next.gpu.live_objects(), 0u);
        EXPECT_EQ(next.gpu.bad_destroys(), 0u);
    }
}

// Memory running out at any point of the creation: the same as a failed step.
TEST_F(OverlayRender, MemoryRunningOutDuringCreation) {
    VkDevice device = new_device();
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    DeviceContext context = *record_of(g_devices, device);
    SwapchainContext record = *record_of(g_swapchains, swapchain);
    for (std::size_t pass = 0;; ++pass) {
        SCOPED_TRACE(pass);
        fail_allocation_after(pass);
        const bool made = init_overlay_resources(context, handle_value(swapchain), record, 0);
        const bool failed = disarm_allocation_failure();
        EXPECT_EQ(made, !failed);
        if (!failed) break;
        EXPECT_FALSE(record.overlay.attempted);
        EXPECT_EQ(next.gpu.live_objects(), 0u);
    }
    EXPECT_TRUE(record.overlay.ready);
    destroy_overlay_resources(context, record);
    EXPECT_EQ(next.gpu.live_objects(), 0u);
    EXPECT_EQ(next.gpu.bad_destroys(), 0u);
}

// Memory running out at any point of a present, drawing included: the present still goes down,
// and a later one has its overlay.
TEST_F(OverlayRender, MemoryRunningOutDuringAPresent) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    auto queue_present = hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    const std::vector<VkSemaphore> waits = {app_semaphore(1), app_semaphore(2)};
    const std::uint32_t image = 0;
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = static_cast<std::uint32_t>(waits.size());
    info.pWaitSemaphores = waits.data();
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain;
    info.pImageIndices = &image;
    for (std::size_t pass = 0;; ++pass) {
        SCOPED_TRACE(pass);
        fail_allocation_after(pass);
        const VkResult result = queue_present(queue, &info);
        const bool failed = disarm_allocation_failure();
        EXPECT_EQ(result, VK_SUCCESS);
        if (!failed) break;
    }
    expect_overlay(present_image(queue, swapchain, 1));
}

// Each step failing on a present whose line changed: that present goes down as it came, and the
// next one records the image again and draws the new line.
TEST_F(OverlayRender, ASubmissionStepThatFailsLeavesThePresentAsItCame) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    expect_overlay(present_image(queue, swapchain, 0));
    const VkImage image = next.gpu.images()[0];
    int fps = 100;
    for (const char* function :
         {"vkResetFences", "vkResetCommandBuffer", "vkBeginCommandBuffer", "vkEndCommandBuffer", "vkQueueSubmit"}) {
        SCOPED_TRACE(function);
        const std::string line_fps = std::to_string(++fps);
        write_state_with_fps(line_fps);
        clock.advance(250'000);
        next.gpu.fail(function);
        expect_no_overlay(present_image(queue, swapchain, 0));
        next.gpu.paint(image, FakeGpu::kBackground);
        expect_overlay(present_image(queue, swapchain, 0));
        EXPECT_EQ(picture_difference(next.gpu.pixels(image), expected_picture(640, 160, line_with_fps(line_fps), 2), 640),
                  "");
    }
    EXPECT_EQ(next.gpu.call_count("vkCreateRenderPass"), 1u);  // the objects stayed
    EXPECT_EQ(next.gpu.invalid_command_buffer_uses(), 0u);
}

TEST_F(OverlayRender, AnImageWhoseOverlayIsStillRunningIsPresentedWithoutOne) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    next.gpu.run_submissions = false;
    expect_overlay(present_image(queue, swapchain, 0));
    expect_no_overlay(present_image(queue, swapchain, 0));  // its fence has not signalled
    expect_overlay(present_image(queue, swapchain, 1));     // another image, another fence
    EXPECT_EQ(next.gpu.call_count("vkWaitForFences"), 0u);  // nothing waited on the present path
    next.gpu.finish_all();
    expect_overlay(present_image(queue, swapchain, 0));
    // Its command buffer was never touched while it ran.
    EXPECT_EQ(next.gpu.invalid_command_buffer_uses(), 0u);
}

TEST_F(OverlayRender, OnlyGraphicsQueuesOfTheFamilyThatMadeTheObjectsDraw) {
    VkQueueFamilyProperties graphics{};
    graphics.queueFlags = VK_QUEUE_GRAPHICS_BIT;
    graphics.queueCount = 1;
    VkQueueFamilyProperties transfer = graphics;
    transfer.queueFlags = VK_QUEUE_TRANSFER_BIT;
    next.queue_families = {graphics, transfer, graphics};
    VkDevice device = new_device();
    auto queue_of = [&](std::uint32_t family) {
        VkQueue queue = VK_NULL_HANDLE;
        hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, family, 0, &queue);
        return queue;
    };
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    expect_no_overlay(present_image(queue_of(1), swapchain, 0));  // no graphics
    EXPECT_EQ(next.gpu.call_count("vkGetSwapchainImagesKHR"), 0u);
    expect_overlay(present_image(queue_of(2), swapchain, 0));
    expect_no_overlay(present_image(queue_of(0), swapchain, 1));  // the objects belong to family 2
    expect_overlay(present_image(queue_of(2), swapchain, 1));
}

TEST_F(OverlayRender, OnlyAPresentOfOneSwapchainWithImageIndicesDraws) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR first = make_swapchain(device, 640, 160);
    VkSwapchainKHR second = make_swapchain(device, 640, 160);
    present(queue, {first, second});
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.swapchainCount = 1;
    info.pSwapchains = &first;
    present(queue, info);  // no image indices
    EXPECT_TRUE(next.gpu.submits().empty());
    EXPECT_EQ(next.gpu.call_count("vkGetSwapchainImagesKHR"), 0u);
}

TEST_F(OverlayRender, TheOverrideFileSwitchesTheOverlayOffAndOnAgain) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
    expect_overlay(present_image(queue, swapchain, 0));
    write_file(file("override"), " OFF \n");
    clock.advance(1'000'000);  // the override is read at most once a second
    expect_no_overlay(present_image(queue, swapchain, 0));
    fs::remove(file("override"));
    clock.advance(1'000'000);
    expect_overlay(present_image(queue, swapchain, 0));
}

// Destroying a swapchain waits (1 s at most) for its overlay work still running. Once that is
// done, or the device is lost, its objects go; should the wait fail, the GPU may still use them,
// and they stay.
TEST_F(OverlayRender, DestroyingASwapchainFreesItsObjectsOnceTheGpuIsDoneWithThem) {
    struct Case {
        const char* name;
        bool presented;
        VkResult wait_result;
        bool waited;
        bool freed;
    };
    const Case cases[] = {
        {"never presented", false, VK_SUCCESS, false, true},
        {"finished", true, VK_SUCCESS, true, true},
        {"device lost", true, VK_ERROR_DEVICE_LOST, true, true},
        {"still running after a second", true, VK_TIMEOUT, true, false},
        {"the wait failed", true, VK_ERROR_OUT_OF_DEVICE_MEMORY, true, false},
    };
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    next.gpu.run_submissions = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkSwapchainKHR swapchain = make_swapchain(device, 640, 160);
        if (c.presented) {
            expect_overlay(present_image(queue, swapchain, 0));
            expect_overlay(present_image(queue, swapchain, 2));
        }
        next.gpu.wait_for_fences_result = c.wait_result;
        const std::size_t live = next.gpu.live_objects();
        const std::size_t waits = next.gpu.wait_timeouts().size();
        hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device, swapchain, nullptr);
        EXPECT_EQ(next.gpu.wait_timeouts().size() - waits, c.waited ? 1u : 0u);
        if (c.waited) {
            EXPECT_EQ(next.gpu.wait_timeouts().back(), 1'000'000'000u);  // all of them, 1 s
        }
        EXPECT_EQ(next.gpu.live_objects(), c.freed ? 0u : live);
        EXPECT_EQ(next.gpu.bad_destroys(), 0u);
        if (!c.freed) next.gpu.forget_live_objects();
    }
}

TEST_F(OverlayRender, DestroyingTheDeviceFreesTheObjectsOfEverySwapchain) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR first = make_swapchain(device, 640, 160);
    VkSwapchainKHR second = make_swapchain(device, 320, 96);
    expect_overlay(present_image(queue, first, 0));
    expect_overlay(present_image(queue, second, 1));
    EXPECT_GT(next.gpu.live_objects(), 0u);
    hook<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
    EXPECT_EQ(next.gpu.live_objects(), 0u);
    EXPECT_EQ(next.gpu.bad_destroys(), 0u);
    // The device was idle before its overlay objects went, and they went before the device.
    std::vector<std::string> calls = next.call_names();
    auto position = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    auto last_position = [&](const char* name) {
        return calls.rend() - std::find(calls.rbegin(), calls.rend(), name) - 1;
    };
    EXPECT_LT(position("vkDeviceWaitIdle"), position("vkDestroyRenderPass"));
    EXPECT_LT(last_position("vkDestroyRenderPass"), position("vkDestroyDevice"));
    EXPECT_EQ(calls.back(), "vkDestroyDevice");
}

}  // namespace
