/*
 * Stands in for the driver's side of the swapchain, drawing and synchronization functions, and
 * keeps what a test wants to inspect: calls, submissions, live objects, misuse and the pixels of
 * each image. Each fake function finds the current FakeGpu, passes through enter, which logs the
 * call and may answer with a scripted failure, and then changes the shared state under the mutex.
 * Clears are recorded into a command buffer and reach an image's bitmap on submission, through the
 * links from framebuffer to view to image. A FakeGpu must exist before any of these functions is
 * called.
 */
#include "support/fake_gpu.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/allocation_failure.hpp"
#include "support/fake_next_layer.hpp"

namespace layertest {

namespace {

// Vulkan functions carry no context of the test's, so they reach its object through this pointer.
std::atomic<FakeGpu*> g_current{nullptr};

// Non-dispatchable handles are pointers on 64-bit targets and plain 64-bit integers on others, so
// the cast is chosen by type. The result is the key of all the maps and sets here.
template <class Handle>
std::uint64_t value_of(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    } else {
        return static_cast<std::uint64_t>(handle);
    }
}

// Every fake function starts here: its own allocations never count as the layer's, and a
// scripted failure answers in place of the function.
#define GPU_ENTER(name)                 \
    AllocationFailurePause pause_alloc; \
    FakeGpu& gpu = FakeGpu::current();  \
    const VkResult scripted = gpu.enter(name)

// On a scripted failure the output stays untouched and no object is counted as live. make takes
// the mutex itself, so callers lock only after this returns.
template <class Handle>
VkResult make_handle(FakeGpu& gpu, VkResult scripted, const char* kind, Handle* out) {
    if (scripted != VK_SUCCESS) return scripted;
    *out = fake_handle<Handle>(gpu.make(kind));
    return VK_SUCCESS;
}

// Rounds to the nearest of 256 steps after clamping: 0.5 gives 127.5 and so 128, and 1.5 gives
// 255.
std::uint32_t channel(float value) { return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255)); }

// Follows Vulkan's two-call pattern: a null array asks for the count, a second call fetches the
// handles. Handles are made on the first fetch and kept, so later fetches name the same images.
VKAPI_ATTR VkResult VKAPI_CALL get_swapchain_images(VkDevice, VkSwapchainKHR, std::uint32_t* count, VkImage* images) {
    GPU_ENTER("vkGetSwapchainImagesKHR");
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    if (images == nullptr) {
        *count = gpu.image_count;
        return gpu.image_count_result;
    }
    while (gpu.image_handles.size() < gpu.image_count) gpu.image_handles.push_back(unique_handle_value());
    // With three images and room for two, two are written, the count becomes 2 and the result is
    // VK_INCOMPLETE.
    const std::uint32_t written = std::min(*count, gpu.image_count);
    for (std::uint32_t i = 0; i < written; ++i) images[i] = fake_handle<VkImage>(gpu.image_handles[i]);
    *count = written;
    return written < gpu.image_count ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_image_view(VkDevice, const VkImageViewCreateInfo* info, const VkAllocationCallbacks*,
                                                 VkImageView* view) {
    GPU_ENTER("vkCreateImageView");
    VkResult result = make_handle(gpu, scripted, "image view", view);
    if (result == VK_SUCCESS) {
        std::lock_guard lock(gpu.mutex);
        // First link of the chain by which a clear finds the image it paints.
        gpu.view_image[value_of(*view)] = value_of(info->image);
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL create_framebuffer(VkDevice, const VkFramebufferCreateInfo* info,
                                                  const VkAllocationCallbacks*, VkFramebuffer* framebuffer) {
    GPU_ENTER("vkCreateFramebuffer");
    VkResult result = make_handle(gpu, scripted, "framebuffer", framebuffer);
    if (result == VK_SUCCESS) {
        std::lock_guard lock(gpu.mutex);
        // Only a framebuffer with exactly one attachment is tied to a view; others are filed under
        // 0.
        const std::uint64_t view = info->attachmentCount == 1 ? value_of(info->pAttachments[0]) : 0;
        gpu.framebuffer_view[value_of(*framebuffer)] = view;
        FakeGpu::Bitmap& bitmap = gpu.bitmaps[gpu.view_image[view]];
        // The first framebuffer of an image fixes the size of its bitmap. A later one for the same
        // image keeps the size and the pixels painted so far.
        if (bitmap.pixels.empty()) {
            bitmap.width = info->width;
            bitmap.height = info->height;
            bitmap.pixels.assign(std::size_t{info->width} * info->height, FakeGpu::kBackground);
        }
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL create_render_pass(VkDevice, const VkRenderPassCreateInfo* info,
                                                  const VkAllocationCallbacks*, VkRenderPass* render_pass) {
    GPU_ENTER("vkCreateRenderPass");
    VkResult result = make_handle(gpu, scripted, "render pass", render_pass);
    if (result == VK_SUCCESS) {
        // The arrays are copied, since the caller's pointers need to be valid only during the
        // call. Of the subpasses, only the first is kept.
        SeenRenderPass seen;
        seen.attachments.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
        if (info->subpassCount > 0) {
            seen.bind_point = info->pSubpasses[0].pipelineBindPoint;
            seen.colour_references.assign(info->pSubpasses[0].pColorAttachments,
                                          info->pSubpasses[0].pColorAttachments + info->pSubpasses[0].colorAttachmentCount);
        }
        seen.dependencies.assign(info->pDependencies, info->pDependencies + info->dependencyCount);
        std::lock_guard lock(gpu.mutex);
        gpu.render_passes_.push_back(std::move(seen));
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL create_command_pool(VkDevice, const VkCommandPoolCreateInfo*, const VkAllocationCallbacks*,
                                                   VkCommandPool* pool) {
    GPU_ENTER("vkCreateCommandPool");
    return make_handle(gpu, scripted, "command pool", pool);
}

// Command buffers go with their pool: they are not counted as objects of their own.
VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* buffers) {
    GPU_ENTER("vkAllocateCommandBuffers");
    if (scripted != VK_SUCCESS) return scripted;
    // These handles bypass make, so they never show up in live_objects. Their state entry appears
    // in command_buffers on first use.
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) buffers[i] = new_fake_handle<VkCommandBuffer>();
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice, const VkSemaphoreCreateInfo*, const VkAllocationCallbacks*,
                                                VkSemaphore* semaphore) {
    GPU_ENTER("vkCreateSemaphore");
    return make_handle(gpu, scripted, "semaphore", semaphore);
}

VKAPI_ATTR VkResult VKAPI_CALL create_fence(VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*,
                                            VkFence* fence) {
    GPU_ENTER("vkCreateFence");
    return make_handle(gpu, scripted, "fence", fence);
}

// The functions return nothing, so a scripted failure cannot be reported and the destruction goes
// ahead. The call is still logged by enter. gpu.destroy takes the mutex itself, so no lock is held
// here.
#define GPU_DESTROY(Type, name)                                                                      \
    VKAPI_ATTR void VKAPI_CALL destroy_##Type(VkDevice, Type handle, const VkAllocationCallbacks*) { \
        GPU_ENTER(name);                                                                             \
        (void)scripted;                                                                              \
        gpu.destroy(value_of(handle));                                                               \
    }
GPU_DESTROY(VkImageView, "vkDestroyImageView")
GPU_DESTROY(VkFramebuffer, "vkDestroyFramebuffer")
GPU_DESTROY(VkRenderPass, "vkDestroyRenderPass")
GPU_DESTROY(VkCommandPool, "vkDestroyCommandPool")
GPU_DESTROY(VkSemaphore, "vkDestroySemaphore")
GPU_DESTROY(VkFence, "vkDestroyFence")
#undef GPU_DESTROY

VKAPI_ATTR VkResult VKAPI_CALL reset_command_buffer(VkCommandBuffer buffer, VkCommandBufferResetFlags) {
    GPU_ENTER("vkResetCommandBuffer");
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    FakeGpu::CommandBuffer& state = gpu.command_buffers[value_of(buffer)];
    // Misuse is counted rather than refused, so the test runs on and can check the total at its
    // end.
    if (gpu.pending(state)) ++gpu.invalid_uses;
    state = FakeGpu::CommandBuffer{};
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL begin_command_buffer(VkCommandBuffer buffer, const VkCommandBufferBeginInfo* info) {
    GPU_ENTER("vkBeginCommandBuffer");
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    FakeGpu::CommandBuffer& state = gpu.command_buffers[value_of(buffer)];
    // Beginning again while already recording is misuse too, besides touching a buffer that is
    // still pending.
    if (gpu.pending(state) || state.state == FakeGpu::CommandBuffer::State::recording) ++gpu.invalid_uses;
    // The pool lets its buffers be reset: beginning one resets it.
    state = FakeGpu::CommandBuffer{};
    state.state = FakeGpu::CommandBuffer::State::recording;
    // Read by queue_submit, which makes such a buffer unusable after one submission.
    state.one_time = (info->flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT) != 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL end_command_buffer(VkCommandBuffer buffer) {
    GPU_ENTER("vkEndCommandBuffer");
    // No early return on a scripted failure here, because the failure has to change the buffer's
    // state as well.
    std::lock_guard lock(gpu.mutex);
    FakeGpu::CommandBuffer& state = gpu.command_buffers[value_of(buffer)];
    if (state.state != FakeGpu::CommandBuffer::State::recording) ++gpu.invalid_uses;
    // A failed end leaves the buffer invalid.
    state.state = scripted == VK_SUCCESS ? FakeGpu::CommandBuffer::State::executable
                                         : FakeGpu::CommandBuffer::State::invalid;
    return scripted;
}

VKAPI_ATTR void VKAPI_CALL cmd_begin_render_pass(VkCommandBuffer buffer, const VkRenderPassBeginInfo* info,
                                                 VkSubpassContents) {
    GPU_ENTER("vkCmdBeginRenderPass");
    (void)scripted;
    std::lock_guard lock(gpu.mutex);
    FakeGpu::CommandBuffer& state = gpu.command_buffers[value_of(buffer)];
    // A render pass outside recording ends the test process at once, unlike the misuse that is
    // merely counted.
    if (state.state != FakeGpu::CommandBuffer::State::recording) std::abort();
    // A nonzero framebuffer marks the buffer as inside a render pass; cmd_end_render_pass sets it
    // back to 0.
    state.framebuffer = value_of(info->framebuffer);
}

VKAPI_ATTR void VKAPI_CALL cmd_end_render_pass(VkCommandBuffer buffer) {
    GPU_ENTER("vkCmdEndRenderPass");
    (void)scripted;
    std::lock_guard lock(gpu.mutex);
    gpu.command_buffers[value_of(buffer)].framebuffer = 0;
}

// Kept in the command buffer; a submission paints them.
VKAPI_ATTR void VKAPI_CALL cmd_clear_attachments(VkCommandBuffer buffer, std::uint32_t attachment_count,
                                                 const VkClearAttachment* attachments, std::uint32_t rect_count,
                                                 const VkClearRect* rects) {
    GPU_ENTER("vkCmdClearAttachments");
    (void)scripted;
    std::lock_guard lock(gpu.mutex);
    FakeGpu::CommandBuffer& state = gpu.command_buffers[value_of(buffer)];
    // Clears are accepted only between the begin and the end of a render pass.
    if (state.state != FakeGpu::CommandBuffer::State::recording || state.framebuffer == 0) std::abort();
    // Looked up for its size alone: the pixels stay as they are until the buffer is submitted.
    const FakeGpu::Bitmap& bitmap = gpu.bitmaps[gpu.view_image[gpu.framebuffer_view[state.framebuffer]]];
    for (std::uint32_t a = 0; a < attachment_count; ++a) {
        const float* rgba = attachments[a].clearValue.color.float32;
        // Packed as 0xRRGGBB with alpha dropped: opaque red (1, 0, 0, 1) becomes 0xff0000.
        const std::uint32_t colour = channel(rgba[0]) << 16 | channel(rgba[1]) << 8 | channel(rgba[2]);
        for (std::uint32_t r = 0; r < rect_count; ++r) {
            // Counts each pair of attachment and rectangle, including those found outside below:
            // two attachments with three rectangles add 6.
            ++gpu.clear_rects;
            const VkRect2D& rect = rects[r].rect;
            // Clearing outside the render area is invalid: counted, never painted.
            const bool inside = rect.offset.x >= 0 && rect.offset.y >= 0 &&
                                std::uint64_t(rect.offset.x) + rect.extent.width <= bitmap.width &&
                                std::uint64_t(rect.offset.y) + rect.extent.height <= bitmap.height;
            // The sums above are made in 64 bits, so a huge extent cannot wrap round and pass. In
            // a bitmap 800 wide, offset 790 with width 10 reaches 800 and is inside; width 11 is
            // outside.
            if (!inside) {
                ++gpu.clear_rects_outside;
                continue;
            }
            // The framebuffer is stored with each clear, because the buffer's own field is back to
            // 0 once the render pass ends.
            state.clears.push_back({state.framebuffer, colour, rect});
        }
    }
}

// Runs at once: the command buffers' clears go into their images (their fences may be held).
VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                            VkFence fence) {
    GPU_ENTER("vkQueueSubmit");
    // A scripted failure leaves no trace of the submission: nothing is recorded or painted, and
    // the fence stays as it was.
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    for (std::uint32_t i = 0; i < count; ++i) {
        const VkSubmitInfo& s = submits[i];
        // Recorded before the command buffers are checked, so submits() also shows submissions
        // with unusable buffers.
        SeenSubmit seen;
        seen.queue = queue;
        seen.wait_semaphores.assign(s.pWaitSemaphores, s.pWaitSemaphores + s.waitSemaphoreCount);
        seen.wait_stages.assign(s.pWaitDstStageMask, s.pWaitDstStageMask + s.waitSemaphoreCount);
        seen.command_buffers.assign(s.pCommandBuffers, s.pCommandBuffers + s.commandBufferCount);
        seen.signal_semaphores.assign(s.pSignalSemaphores, s.pSignalSemaphores + s.signalSemaphoreCount);
        seen.fence = fence;
        gpu.submits_.push_back(std::move(seen));
        for (std::uint32_t b = 0; b < s.commandBufferCount; ++b) {
            FakeGpu::CommandBuffer& buffer = gpu.command_buffers[value_of(s.pCommandBuffers[b])];
            // A buffer that was not ended properly, is used up or is still pending paints nothing;
            // the remaining buffers of the submission still run.
            if (buffer.state != FakeGpu::CommandBuffer::State::executable || gpu.pending(buffer)) {
                ++gpu.invalid_uses;
                continue;
            }
            for (const FakeGpu::RecordedClear& clear : buffer.clears) {
                FakeGpu::Bitmap& bitmap = gpu.bitmaps[gpu.view_image[gpu.framebuffer_view[clear.framebuffer]]];
                for (std::uint32_t y = 0; y < clear.rect.extent.height; ++y) {
                    for (std::uint32_t x = 0; x < clear.rect.extent.width; ++x) {
                        bitmap.pixels[std::size_t(clear.rect.offset.y + y) * bitmap.width +
                                      std::size_t(clear.rect.offset.x + x)] = clear.colour;
                    }
                }
            }
            // Remembered so that later uses of the buffer can be judged by the fence of its last
            // submission.
            buffer.fence = value_of(fence);
            // A one-time buffer has to be begun and ended again before its next submission; others
            // stay executable.
            if (buffer.one_time) buffer.state = FakeGpu::CommandBuffer::State::invalid;
        }
    }
    // One fence covers the whole call. With run_submissions off it is held in pending_fences until
    // finish_all, although the pixels are already painted.
    if (fence != VK_NULL_HANDLE) {
        (gpu.run_submissions ? gpu.signalled_fences : gpu.pending_fences).insert(value_of(fence));
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL get_fence_status(VkDevice, VkFence fence) {
    GPU_ENTER("vkGetFenceStatus");
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    // A fence that was never submitted, has been reset or is still held reads as not ready.
    return gpu.signalled_fences.count(value_of(fence)) != 0 ? VK_SUCCESS : VK_NOT_READY;
}

VKAPI_ATTR VkResult VKAPI_CALL reset_fences(VkDevice, std::uint32_t count, const VkFence* fences) {
    GPU_ENTER("vkResetFences");
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    // Only the signalled state is dropped; a fence held in pending_fences stays there until
    // finish_all.
    for (std::uint32_t i = 0; i < count; ++i) gpu.signalled_fences.erase(value_of(fences[i]));
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice, std::uint32_t, const VkFence*, VkBool32 wait_all,
                                               std::uint64_t timeout) {
    GPU_ENTER("vkWaitForFences");
    if (scripted != VK_SUCCESS) return scripted;
    std::lock_guard lock(gpu.mutex);
    // Never blocks and signals nothing: it notes the timeout and gives the result the test has
    // set. A wait for any one fence, rather than for all, is noted as 0.
    gpu.wait_timeouts_.push_back(wait_all == VK_TRUE ? timeout : 0);
    return gpu.wait_for_fences_result;
}

struct GpuFunction {
    const char* name;
    PFN_vkVoidFunction function;
};

// The common pointer type serves for storage only; a function must be cast back to its own type
// before it is called.
template <class Function>
PFN_vkVoidFunction as_void(Function function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

// The single list behind FakeGpu::function, and so behind fill: a fake without a row here is never
// handed out.
const GpuFunction kGpuFunctions[] = {
    {"vkGetSwapchainImagesKHR", as_void(&get_swapchain_images)},
    {"vkQueueSubmit", as_void(&queue_submit)},
    {"vkCreateImageView", as_void(&create_image_view)},
    {"vkDestroyImageView", as_void(&destroy_VkImageView)},
    {"vkCreateRenderPass", as_void(&create_render_pass)},
    {"vkDestroyRenderPass", as_void(&destroy_VkRenderPass)},
    {"vkCreateFramebuffer", as_void(&create_framebuffer)},
    {"vkDestroyFramebuffer", as_void(&destroy_VkFramebuffer)},
    {"vkCreateCommandPool", as_void(&create_command_pool)},
    {"vkDestroyCommandPool", as_void(&destroy_VkCommandPool)},
    {"vkAllocateCommandBuffers", as_void(&allocate_command_buffers)},
    {"vkResetCommandBuffer", as_void(&reset_command_buffer)},
    {"vkBeginCommandBuffer", as_void(&begin_command_buffer)},
    {"vkEndCommandBuffer", as_void(&end_command_buffer)},
    {"vkCmdBeginRenderPass", as_void(&cmd_begin_render_pass)},
    {"vkCmdEndRenderPass", as_void(&cmd_end_render_pass)},
    {"vkCmdClearAttachments", as_void(&cmd_clear_attachments)},
    {"vkCreateSemaphore", as_void(&create_semaphore)},
    {"vkDestroySemaphore", as_void(&destroy_VkSemaphore)},
    {"vkCreateFence", as_void(&create_fence)},
    {"vkDestroyFence", as_void(&destroy_VkFence)},
    {"vkGetFenceStatus", as_void(&get_fence_status)},
    {"vkResetFences", as_void(&reset_fences)},
    {"vkWaitForFences", as_void(&wait_for_fences)},
};

}  // namespace

// The exchange succeeds only while no other FakeGpu lives, so a second one aborts instead of
// silently taking over the first one's calls.
FakeGpu::FakeGpu() {
    FakeGpu* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this)) std::abort();  // one per test
}

// Leaves the place free for the next test's object. A fake function called after this aborts in
// current().
FakeGpu::~FakeGpu() { g_current = nullptr; }

FakeGpu& FakeGpu::current() {
    FakeGpu* gpu = g_current.load();
    if (gpu == nullptr) std::abort();
    return *gpu;
}

// Names must match exactly, prefix included; null means that this GPU has no fake for the
// function.
PFN_vkVoidFunction FakeGpu::function(const char* name) {
    for (const GpuFunction& entry : kGpuFunctions) {
        if (std::strcmp(entry.name, name) == 0) return entry.function;
    }
    return nullptr;
}

// Goes through the dispatch table's list of names and adds the prefix, so QueueSubmit is looked up
// as "vkQueueSubmit". Entries without a fake keep the value they had.
void FakeGpu::fill(dzlayer::DeviceDispatch& next) {
#define GPU_FILL(name)                                                                      \
    if (auto found = function("vk" #name)) next.name = reinterpret_cast<PFN_vk##name>(found);
    DZLAYER_NEXT_DEVICE_FUNCTIONS(GPU_FILL)
#undef GPU_FILL
}

VKAPI_ATTR VkResult VKAPI_CALL FakeGpu::set_device_loader_data(VkDevice, void*) {
    GPU_ENTER("vkSetDeviceLoaderData");
    if (scripted != VK_SUCCESS) return scripted;
    // A result of its own, apart from the failures scripted with fail: it applies to every call
    // while it is set.
    return gpu.set_device_loader_data_result;
}

// The call is noted in the next layer's record as well as in this object's list. The mutex is
// released on return, so the fake functions take it again for their own work.
VkResult FakeGpu::enter(const char* function) {
    next_layer().record(function, 0);
    std::lock_guard lock(mutex);
    calls_.emplace_back(function);
    auto failure = failures_.find(function);
    if (failure == failures_.end()) return VK_SUCCESS;
    // Counts down to the chosen call: with 3, two calls pass (3 to 2, 2 to 1) and the third fails.
    if (--failure->second > 0) return VK_SUCCESS;
    // Removed once used, so the calls after the failed one succeed again.
    failures_.erase(failure);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The kind is not kept: all objects share one set, so live_objects tells how many are left but not
// which sort.
std::uint64_t FakeGpu::make(const char*) {
    const std::uint64_t handle = unique_handle_value();
    std::lock_guard lock(mutex);
    live_.insert(handle);
    return handle;
}

void FakeGpu::destroy(std::uint64_t handle) {
    std::lock_guard lock(mutex);
    // Any handle that is not live counts as a bad destroy, whether it was never made, is already
    // destroyed or is null.
    if (live_.erase(handle) == 0) ++bad_destroys_;
}

// The count starts from now, with 1 meaning the very next call. A second script for the same
// function replaces the first.
void FakeGpu::fail(const std::string& function, std::uint32_t nth) {
    std::lock_guard lock(mutex);
    failures_[function] = nth;
}

// Signals the fences held back while run_submissions was off, as if the GPU had caught up with all
// its work.
void FakeGpu::finish_all() {
    std::lock_guard lock(mutex);
    signalled_fences.insert(pending_fences.begin(), pending_fences.end());
    pending_fences.clear();
}

// Clears the set without counting bad destroys; destroying one of the forgotten objects afterwards
// does count as one.
void FakeGpu::forget_live_objects() {
    std::lock_guard lock(mutex);
    live_.clear();
}

// Includes calls that failed by script, since enter logs a call before it decides the result.
std::size_t FakeGpu::call_count(const std::string& function) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), function));
}

std::vector<std::string> FakeGpu::calls() const {
    std::lock_guard lock(mutex);
    return calls_;
}

// Returns a copy made under the lock, so the test can go through it while other threads still
// submit.
std::vector<SeenSubmit> FakeGpu::submits() const {
    std::lock_guard lock(mutex);
    return submits_;
}

std::vector<SeenRenderPass> FakeGpu::render_passes() const {
    std::lock_guard lock(mutex);
    return render_passes_;
}

std::vector<std::uint64_t> FakeGpu::wait_timeouts() const {
    std::lock_guard lock(mutex);
    return wait_timeouts_;
}

// Zero once everything made through make has been destroyed or forgotten.
std::size_t FakeGpu::live_objects() const {
    std::lock_guard lock(mutex);
    return live_.size();
}

std::size_t FakeGpu::bad_destroys() const {
    std::lock_guard lock(mutex);
    return bad_destroys_;
}

// Empty until the swapchain's images have been fetched once, as a mere count query makes no
// handles.
std::vector<VkImage> FakeGpu::images() const {
    std::lock_guard lock(mutex);
    std::vector<VkImage> images;
    for (std::uint64_t handle : image_handles) images.push_back(fake_handle<VkImage>(handle));
    return images;
}

// Row by row from the top, so pixel (x, y) is at y * image_width + x. Empty for an image that no
// framebuffer has been created for.
std::vector<std::uint32_t> FakeGpu::pixels(VkImage image) const {
    std::lock_guard lock(mutex);
    auto found = bitmaps.find(value_of(image));
    return found == bitmaps.end() ? std::vector<std::uint32_t>{} : found->second.pixels;
}

std::size_t FakeGpu::invalid_command_buffer_uses() const {
    std::lock_guard lock(mutex);
    return invalid_uses;
}

// Overwrites the whole image at once, without a command buffer or a submission. Without a bitmap
// there is nothing to paint and the call has no effect.
void FakeGpu::paint(VkImage image, std::uint32_t colour) {
    std::lock_guard lock(mutex);
    auto found = bitmaps.find(value_of(image));
    if (found != bitmaps.end()) std::fill(found->second.pixels.begin(), found->second.pixels.end(), colour);
}

// 0 for an image without a bitmap, matching the empty result of pixels.
std::uint32_t FakeGpu::image_width(VkImage image) const {
    std::lock_guard lock(mutex);
    auto found = bitmaps.find(value_of(image));
    return found == bitmaps.end() ? 0 : found->second.width;
}

std::size_t FakeGpu::clear_rect_count() const {
    std::lock_guard lock(mutex);
    return clear_rects;
}

// These are also part of clear_rect_count, so the difference of the two is the number of
// rectangles recorded for painting.
std::size_t FakeGpu::clear_rects_outside_count() const {
    std::lock_guard lock(mutex);
    return clear_rects_outside;
}

}  // namespace layertest
