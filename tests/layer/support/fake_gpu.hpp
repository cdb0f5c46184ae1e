// Test support: the device functions the overlay renderer calls, as a small GPU below the
// layer (each call also lands in the fake next layer's list of calls). Swapchain images are
// bitmaps. A command buffer keeps the clears recorded into it, and each submission of it paints
// them into the image of the framebuffer they were recorded for, as a GPU runs a command buffer
// every time it is submitted. Command buffers follow Vulkan's lifecycle (initial, recording,
// executable, invalid after a one-time submission or a failed end), and every use that breaks
// it is counted. It keeps every object it made until it is destroyed, runs submissions at once
// or holds their fences, and any call can be told to fail.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "latency_state.hpp"

namespace layertest {

// What a vkQueueSubmit asked for.
struct SeenSubmit {
    VkQueue queue = VK_NULL_HANDLE;
    std::vector<VkSemaphore> wait_semaphores;
    std::vector<VkPipelineStageFlags> wait_stages;
    std::vector<VkCommandBuffer> command_buffers;
    std::vector<VkSemaphore> signal_semaphores;
    VkFence fence = VK_NULL_HANDLE;
};

// The render pass as created.
struct SeenRenderPass {
    std::vector<VkAttachmentDescription> attachments;
    std::vector<VkAttachmentReference> colour_references;
    VkPipelineBindPoint bind_point = VK_PIPELINE_BIND_POINT_MAX_ENUM;
    std::vector<VkSubpassDependency> dependencies;
};

class FakeGpu {
public:
    // Pixel value of an image nobody drew into, and of the overlay's two colours.
    static constexpr std::uint32_t kBackground = 0x336699;
    static constexpr std::uint32_t kBlack = 0x000000;
    static constexpr std::uint32_t kWhite = 0xffffff;

    FakeGpu();
    ~FakeGpu();
    FakeGpu(const FakeGpu&) = delete;
    FakeGpu& operator=(const FakeGpu&) = delete;

    // The functions, as the next layer hands them out; null for another name.
    static PFN_vkVoidFunction function(const char* name);
    // The whole table, as a device record of the layer holds it.
    static void fill(dzlayer::DeviceDispatch& next);
    // A loader callback that answers set_device_loader_data_result.
    static VKAPI_ATTR VkResult VKAPI_CALL set_device_loader_data(VkDevice device, void* object);

    // Script.
    std::uint32_t image_count = 3;
    VkResult image_count_result = VK_SUCCESS;  // of the count query
    bool run_submissions = true;               // false: fences stay unsignalled until finish_all()
    VkResult wait_for_fences_result = VK_SUCCESS;
    VkResult set_device_loader_data_result = VK_SUCCESS;
    // The nth call (1 = the next one) of the function fails with VK_ERROR_OUT_OF_DEVICE_MEMORY.
    void fail(const std::string& function, std::uint32_t nth = 1);
    // Signals every fence submitted so far.
    void finish_all();
    // Forgets the objects made so far (ones a test left to the GPU on purpose).
    void forget_live_objects();

    // What happened.
    std::size_t call_count(const std::string& function) const;
    std::vector<std::string> calls() const;
    std::vector<SeenSubmit> submits() const;
    std::vector<SeenRenderPass> render_passes() const;
    std::vector<std::uint64_t> wait_timeouts() const;  // of vkWaitForFences
    // Objects made and not yet destroyed, and destroy calls of handles that did not exist.
    std::size_t live_objects() const;
    std::size_t bad_destroys() const;
    // The images vkGetSwapchainImagesKHR handed out, in order.
    std::vector<VkImage> images() const;
    // An image's pixels as 0xRRGGBB, row by row; empty before a framebuffer gave its size.
    std::vector<std::uint32_t> pixels(VkImage image) const;
    std::uint32_t image_width(VkImage image) const;
    std::size_t clear_rect_count() const;
    std::size_t clear_rects_outside_count() const;  // rectangles reaching outside the image
    // Uses of a command buffer that Vulkan forbids: submitting one that is not executable (never
    // recorded, still recording, spent by its one-time submission, a failed end) or whose last
    // submission has not finished; resetting or beginning one whose submission has not finished.
    std::size_t invalid_command_buffer_uses() const;
    // The application's rendering: the whole image painted in one colour.
    void paint(VkImage image, std::uint32_t colour);

    // Used by the fake functions.
    static FakeGpu& current();
    VkResult enter(const char* function);
    std::uint64_t make(const char* kind);
    void destroy(std::uint64_t handle);
    mutable std::mutex mutex;
    std::map<std::uint64_t, std::uint64_t> view_image;          // view -> image
    std::map<std::uint64_t, std::uint64_t> framebuffer_view;    // framebuffer -> view
    // One clear of a recorded command buffer.
    struct RecordedClear {
        std::uint64_t framebuffer = 0;
        std::uint32_t colour = 0;
        VkRect2D rect{};
    };
    struct CommandBuffer {
        enum class State { initial, recording, executable, invalid } state = State::initial;
        bool one_time = false;
        std::uint64_t framebuffer = 0;  // of the render pass being recorded; 0 outside one
        std::vector<RecordedClear> clears;
        std::uint64_t fence = 0;  // of its last submission
    };
    std::map<std::uint64_t, CommandBuffer> command_buffers;
    // The command buffer's last submission has not finished.
    bool pending(const CommandBuffer& buffer) const { return buffer.fence != 0 && pending_fences.count(buffer.fence) != 0; }
    std::size_t invalid_uses = 0;
    struct Bitmap {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::uint32_t> pixels;
    };
    std::map<std::uint64_t, Bitmap> bitmaps;  // by image
    std::set<std::uint64_t> signalled_fences;
    std::set<std::uint64_t> pending_fences;
    std::vector<std::uint64_t> image_handles;
    std::vector<SeenSubmit> submits_;
    std::vector<SeenRenderPass> render_passes_;
    std::vector<std::uint64_t> wait_timeouts_;
    std::size_t clear_rects = 0;
    std::size_t clear_rects_outside = 0;

private:
    std::vector<std::string> calls_;
    std::map<std::string, std::uint32_t> failures_;  // function -> calls left until it fails
    std::set<std::uint64_t> live_;
    std::size_t bad_destroys_ = 0;
};

}  // namespace layertest
