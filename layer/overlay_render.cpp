#include "overlay_render.hpp"

#include <cstring>
#include <vector>

#include "overlay_glyphs.hpp"
#include "overlay_text.hpp"

namespace dzlayer {

namespace {

// The next-layer functions the renderer calls.
#define DZLAYER_OVERLAY_DEVICE_FUNCTIONS(X)                                                               \
    X(GetSwapchainImagesKHR) X(QueueSubmit) X(CreateImageView) X(DestroyImageView) X(CreateRenderPass)   \
    X(DestroyRenderPass) X(CreateFramebuffer) X(DestroyFramebuffer) X(CreateCommandPool)                 \
    X(DestroyCommandPool) X(AllocateCommandBuffers) X(ResetCommandBuffer) X(BeginCommandBuffer)          \
    X(EndCommandBuffer) X(CmdBeginRenderPass) X(CmdEndRenderPass) X(CmdClearAttachments)                 \
    X(CreateSemaphore) X(DestroySemaphore) X(CreateFence) X(DestroyFence) X(GetFenceStatus)              \
    X(ResetFences) X(WaitForFences)

// How long destroying a swapchain's objects waits for their overlay work.
constexpr std::uint64_t kOverlayIdleWaitNs = 1'000'000'000;

// The overlay draws after the application's colour output and before presentation.
constexpr VkPipelineStageFlags kColourOutputStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;

// Rectangles of the drawing cleared into colour attachment 0 of the render pass being recorded.
// Rectangles of one colour that follow each other go down in one vkCmdClearAttachments call
// (clears of one call happen as if one after another, so the picture is the same): a line is
// hundreds of rectangles, and a driver pays for each command it records.
class ClearAttachmentCanvas final : public OverlayCanvas {
public:
    ClearAttachmentCanvas(PFN_vkCmdClearAttachments clear, VkCommandBuffer command_buffer, std::vector<VkClearRect>& batch)
        : clear_(clear), command_buffer_(command_buffer), batch_(batch) {
        batch_.clear();
    }
    ~ClearAttachmentCanvas() { flush(); }

    void clear_rect(const OverlayRect& rect, const OverlayColor& colour) override {
        if (!batch_.empty() && std::memcmp(colour.rgba, colour_.rgba, sizeof colour.rgba) != 0) flush();
        colour_ = colour;
        batch_.push_back({{{rect.x, rect.y}, {rect.width, rect.height}}, 0, 1});
    }

private:
    void flush() {
        if (batch_.empty()) return;
        VkClearAttachment attachment{};
        attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        attachment.colorAttachment = 0;
        static_assert(sizeof attachment.clearValue.color.float32 == sizeof colour_.rgba);
        std::memcpy(attachment.clearValue.color.float32, colour_.rgba, sizeof colour_.rgba);
        clear_(command_buffer_, 1, &attachment, static_cast<std::uint32_t>(batch_.size()), batch_.data());
        batch_.clear();
    }

    PFN_vkCmdClearAttachments clear_;
    VkCommandBuffer command_buffer_;
    std::vector<VkClearRect>& batch_;
    OverlayColor colour_;
};

// The render pass: the presented image loaded, drawn over and stored, in the present layout
// before and after.
VkResult create_render_pass(const DeviceContext& device, VkFormat format, VkRenderPass& render_pass) {
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    const VkSubpassDependency dependencies[] = {
        {VK_SUBPASS_EXTERNAL, 0, kColourOutputStage, kColourOutputStage, 0,
         VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_DEPENDENCY_BY_REGION_BIT},
        {0, VK_SUBPASS_EXTERNAL, kColourOutputStage, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, VK_DEPENDENCY_BY_REGION_BIT},
    };
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = static_cast<std::uint32_t>(std::size(dependencies));
    info.pDependencies = dependencies;
    return device.next.CreateRenderPass(device.device, &info, nullptr, &render_pass);
}

VkResult create_image_view(const DeviceContext& device, VkImage image, VkFormat format, VkImageView& view) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return device.next.CreateImageView(device.device, &info, nullptr, &view);
}

VkResult create_framebuffer(const DeviceContext& device, const SwapchainContext& swapchain, VkRenderPass render_pass,
                            VkImageView view, VkFramebuffer& framebuffer) {
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = render_pass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = swapchain.image_width;
    info.height = swapchain.image_height;
    info.layers = 1;
    return device.next.CreateFramebuffer(device.device, &info, nullptr, &framebuffer);
}

// Every object after the swapchain's image count was learnt; false at the first failure, with
// what was made so far left in the record for destroy_overlay_resources. Vectors are sized
// before the objects are made, so no object is ever made without a place to keep it.
bool create_overlay_objects(const DeviceContext& device, VkSwapchainKHR swapchain, SwapchainContext& record,
                            std::uint32_t image_count) {
    OverlayRenderResources& r = record.overlay;
    const DeviceDispatch& vk = device.next;
    r.images.assign(image_count, VK_NULL_HANDLE);
    VkResult listed = vk.GetSwapchainImagesKHR(device.device, swapchain, &image_count, r.images.data());
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || image_count == 0) return false;
    if (image_count < r.images.size()) r.images.resize(image_count);
    r.image_views.assign(image_count, VK_NULL_HANDLE);
    r.framebuffers.assign(image_count, VK_NULL_HANDLE);
    r.command_buffers.assign(image_count, VK_NULL_HANDLE);
    r.semaphores.assign(image_count, VK_NULL_HANDLE);
    r.fences.assign(image_count, VK_NULL_HANDLE);
    r.in_flight.assign(image_count, 0);
    r.recorded_lines.assign(image_count, std::string());
    r.recorded_units.assign(image_count, 0);

    if (create_render_pass(device, record.image_format, r.render_pass) != VK_SUCCESS) return false;
    for (std::uint32_t i = 0; i < image_count; ++i) {
        if (create_image_view(device, r.images[i], record.image_format, r.image_views[i]) != VK_SUCCESS) return false;
        if (create_framebuffer(device, record, r.render_pass, r.image_views[i], r.framebuffers[i]) != VK_SUCCESS) {
            return false;
        }
    }

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = r.queue_family_index;
    if (vk.CreateCommandPool(device.device, &pool_info, nullptr, &r.command_pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo buffers_info{};
    buffers_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffers_info.commandPool = r.command_pool;
    buffers_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffers_info.commandBufferCount = image_count;
    if (vk.AllocateCommandBuffers(device.device, &buffers_info, r.command_buffers.data()) != VK_SUCCESS) return false;
    // The loader's dispatch goes into each command buffer the layer made, as into the application's.
    if (device.set_device_loader_data != nullptr) {
        for (VkCommandBuffer buffer : r.command_buffers) {
            if (device.set_device_loader_data(device.device, buffer) != VK_SUCCESS) return false;
        }
    }

    const VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    for (VkSemaphore& semaphore : r.semaphores) {
        if (vk.CreateSemaphore(device.device, &semaphore_info, nullptr, &semaphore) != VK_SUCCESS) return false;
    }
    const VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    for (VkFence& fence : r.fences) {
        if (vk.CreateFence(device.device, &fence_info, nullptr, &fence) != VK_SUCCESS) return false;
    }
    return true;
}

void destroy_overlay_objects(const DeviceContext& device, const OverlayRenderResources& r) {
    const DeviceDispatch& vk = device.next;
    const VkDevice d = device.device;
    auto destroy_each = [d](const auto& handles, auto destroy) {
        if (destroy == nullptr) return;
        for (auto handle : handles) {
            if (handle != VK_NULL_HANDLE) destroy(d, handle, nullptr);
        }
    };
    destroy_each(r.fences, vk.DestroyFence);
    destroy_each(r.semaphores, vk.DestroySemaphore);
    destroy_each(r.framebuffers, vk.DestroyFramebuffer);
    destroy_each(r.image_views, vk.DestroyImageView);
    // The pool frees its command buffers.
    if (r.command_pool != VK_NULL_HANDLE && vk.DestroyCommandPool != nullptr) vk.DestroyCommandPool(d, r.command_pool, nullptr);
    if (r.render_pass != VK_NULL_HANDLE && vk.DestroyRenderPass != nullptr) vk.DestroyRenderPass(d, r.render_pass, nullptr);
}

// Waits (at most kOverlayIdleWaitNs) for the overlay submissions still in flight: true when
// none may still run. A lost device runs nothing any more.
bool overlay_work_finished(const DeviceContext& device, const OverlayRenderResources& r) {
    std::vector<VkFence> running;
    for (std::size_t i = 0; i < r.fences.size() && i < r.in_flight.size(); ++i) {
        if (r.in_flight[i] != 0 && r.fences[i] != VK_NULL_HANDLE) running.push_back(r.fences[i]);
    }
    if (running.empty() || device.next.WaitForFences == nullptr) return true;
    const VkResult waited = device.next.WaitForFences(device.device, static_cast<std::uint32_t>(running.size()),
                                                      running.data(), VK_TRUE, kOverlayIdleWaitNs);
    return waited == VK_SUCCESS || waited == VK_ERROR_DEVICE_LOST;
}

// Records image i's command buffer: the render pass over its framebuffer with the line's clears.
// False when a step failed; the buffer then holds nothing to submit (unit 0) and is recorded
// again at its next use. The caller knows the buffer's last submission has finished.
bool record_overlay(const DeviceContext& device, OverlayRenderResources& r, std::size_t i, VkExtent2D extent,
                    const std::string& text, double user_scale, std::uint32_t unit) {
    const DeviceDispatch& vk = device.next;
    VkCommandBuffer command_buffer = r.command_buffers[i];
    r.recorded_units[i] = 0;
    if (vk.ResetCommandBuffer(command_buffer, 0) != VK_SUCCESS) return false;
    // Submitted again on every present until the line changes: no one-time-submit flag.
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    if (vk.BeginCommandBuffer(command_buffer, &begin) != VK_SUCCESS) return false;
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = r.render_pass;
    pass.framebuffer = r.framebuffers[i];
    pass.renderArea = {{0, 0}, extent};
    vk.CmdBeginRenderPass(command_buffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    // Out of memory while drawing or keeping the line throws: the buffer, left half-recorded, is
    // reset before its next use.
    overlay_draw_text(device, command_buffer, extent, text, user_scale);
    r.recorded_lines[i] = text;
    vk.CmdEndRenderPass(command_buffer);
    if (vk.EndCommandBuffer(command_buffer) != VK_SUCCESS) return false;
    r.recorded_units[i] = unit;
    return true;
}

}  // namespace

bool overlay_device_functions_available(const DeviceContext& device) {
#define DZLAYER_OVERLAY_FUNCTION_PRESENT(name) device.next.name != nullptr&&
    return DZLAYER_OVERLAY_DEVICE_FUNCTIONS(DZLAYER_OVERLAY_FUNCTION_PRESENT) true;
#undef DZLAYER_OVERLAY_FUNCTION_PRESENT
}

void overlay_draw_text(const DeviceContext& device, VkCommandBuffer command_buffer, VkExtent2D extent,
                       std::string_view text, double user_scale) {
    if (device.next.CmdClearAttachments == nullptr) return;
    thread_local std::vector<VkClearRect> batch;
    ClearAttachmentCanvas canvas(device.next.CmdClearAttachments, command_buffer, batch);
    overlay_draw_text(canvas, OverlayExtent{extent.width, extent.height}, text, user_scale);
}

bool init_overlay_resources(const DeviceContext& device, std::uint64_t swapchain, SwapchainContext& record,
                            std::uint32_t queue_family_index) noexcept {
    OverlayRenderResources& r = record.overlay;
    if (r.ready && r.queue_family_index == queue_family_index) return true;
    // Made for another family, or not to be made for this swapchain until it is destroyed.
    if (r.attempted) return false;
    try {
        if (!overlay_enabled()) return false;
    } catch (...) {
        return false;
    }
    r.attempted = true;
    r.queue_family_index = queue_family_index;
    const auto handle = handle_from_value<VkSwapchainKHR>(swapchain);
    std::uint32_t image_count = 0;
    if (!overlay_device_functions_available(device) || queue_family_index == VK_QUEUE_FAMILY_IGNORED ||
        record.image_format == VK_FORMAT_UNDEFINED || record.image_width == 0 || record.image_height == 0 ||
        record.image_array_layers != 1 || (record.image_usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) == 0 ||
        record.shared_present ||
        device.next.GetSwapchainImagesKHR(device.device, handle, &image_count, nullptr) != VK_SUCCESS ||
        image_count == 0) {
        return false;
    }
    bool made = false;
    try {
        made = create_overlay_objects(device, handle, record, image_count);
    } catch (...) {
        made = false;  // out of memory: as any other failed step
    }
    if (!made) {
        // Also clears attempted: the next overlay present tries again.
        destroy_overlay_resources(device, record);
        return false;
    }
    r.ready = true;
    return true;
}

VkSemaphore submit_overlay_locked(const DeviceContext& device, std::uint64_t swapchain, SwapchainContext& record,
                                  const QueueContext& queue_record, VkQueue queue, std::uint32_t image_index,
                                  const VkPresentInfoKHR* present_info, const std::string& text) noexcept {
    try {
        if (text.empty() || !overlay_enabled() || (queue_record.queue_flags & VK_QUEUE_GRAPHICS_BIT) == 0 ||
            present_info == nullptr) {
            return VK_NULL_HANDLE;
        }
    } catch (...) {
        return VK_NULL_HANDLE;
    }
    if (!init_overlay_resources(device, swapchain, record, queue_record.family_index)) return VK_NULL_HANDLE;
    OverlayRenderResources& r = record.overlay;
    const std::size_t i = image_index;
    if (i >= r.command_buffers.size() || i >= r.framebuffers.size() || i >= r.semaphores.size() ||
        i >= r.fences.size() || i >= r.in_flight.size() || i >= r.recorded_lines.size() ||
        i >= r.recorded_units.size()) {
        return VK_NULL_HANDLE;
    }
    const std::uint32_t wait_count = present_info->waitSemaphoreCount;
    if (wait_count != 0 && present_info->pWaitSemaphores == nullptr) return VK_NULL_HANDLE;
    try {
        r.wait_stages.assign(wait_count, kColourOutputStage);
    } catch (...) {
        return VK_NULL_HANDLE;
    }

    const DeviceDispatch& vk = device.next;
    const VkDevice d = device.device;
    VkFence fence = r.fences[i];
    VkCommandBuffer command_buffer = r.command_buffers[i];
    // The image's last overlay is still running: this frame goes without one rather than wait.
    if (r.in_flight[i] != 0) {
        if (vk.GetFenceStatus(d, fence) != VK_SUCCESS) return VK_NULL_HANDLE;
        r.in_flight[i] = 0;
    }
    if (vk.ResetFences(d, 1, &fence) != VK_SUCCESS) return VK_NULL_HANDLE;

    // The image's command buffer is recorded again only when what it draws changed: the line, or
    // the pixels per font pixel (the user's scale). The extent and the framebuffer are the
    // swapchain's, whose objects are made anew when it is.
    const VkExtent2D extent{record.image_width, record.image_height};
    const double user_scale = overlay_user_scale();
    const std::uint32_t unit = overlay_resolution_scale(OverlayExtent{extent.width, extent.height}, user_scale);
    if (r.recorded_units[i] != unit || r.recorded_lines[i] != text) {
        try {
            if (!record_overlay(device, r, i, extent, text, user_scale, unit)) return VK_NULL_HANDLE;
        } catch (...) {
            return VK_NULL_HANDLE;  // its fence was never submitted
        }
    }

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = wait_count;
    submit.pWaitSemaphores = present_info->pWaitSemaphores;
    submit.pWaitDstStageMask = r.wait_stages.data();
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &r.semaphores[i];
    if (vk.QueueSubmit(queue, 1, &submit, fence) != VK_SUCCESS) {
        r.recorded_units[i] = 0;  // whatever the failure left of the buffer, it is recorded anew
        return VK_NULL_HANDLE;
    }
    r.in_flight[i] = 1;
    return r.semaphores[i];
}

void destroy_overlay_resources(const DeviceContext& device, SwapchainContext& record) noexcept {
    OverlayRenderResources& r = record.overlay;
    bool finished = false;
    try {
        finished = overlay_work_finished(device, r);
    } catch (...) {
        finished = false;  // could not even wait: treat the work as still running
    }
    if (finished) destroy_overlay_objects(device, r);
    r = OverlayRenderResources{};
}

}  // namespace dzlayer
