// The overlay renderer: the overlay line drawn into the presented swapchain image by a command
// buffer submitted between the application's rendering and its present. No pipeline, shader or
// buffer: one render pass that keeps the image's contents, and the line's black box and lit font
// pixels cleared in with vkCmdClearAttachments. Every function here runs with g_mutex held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "latency_state.hpp"

namespace dzlayer {

// The 24 next-layer functions the renderer calls are all there.
bool overlay_device_functions_available(const DeviceContext& device);

// Makes the swapchain's overlay objects for the queue family: true when they exist for it.
// Objects are made for one family only; a failed precondition is not tried again until the
// objects are destroyed, a failure after that is tried again on the next overlay present.
bool init_overlay_resources(const DeviceContext& device, std::uint64_t swapchain, SwapchainContext& record,
                            std::uint32_t queue_family_index) noexcept;

// Submits the overlay for the presented image, recording the image's command buffer first only
// when the line or its scale differ from what it holds. Returns the semaphore the present
// must wait on in place of the application's (which the submission consumed), or
// VK_NULL_HANDLE when nothing was submitted; an image whose previous overlay is still running
// gets none rather than a wait.
VkSemaphore submit_overlay_locked(const DeviceContext& device, std::uint64_t swapchain, SwapchainContext& record,
                                  const QueueContext& queue_record, VkQueue queue, std::uint32_t image_index,
                                  const VkPresentInfoKHR* present_info, const std::string& text) noexcept;

// Frees the swapchain's overlay objects after waiting (at most 1 s) for overlay work still
// running. Should that wait fail, the objects the GPU may still use are left alone (never freed
// under its feet); the record is emptied either way.
void destroy_overlay_resources(const DeviceContext& device, SwapchainContext& record) noexcept;

// The line's rectangles, as vkCmdClearAttachments calls into the command buffer, inside a render
// pass over an image of the extent, at the user's size factor.
void overlay_draw_text(const DeviceContext& device, VkCommandBuffer command_buffer, VkExtent2D extent,
                       std::string_view text, double user_scale);

}  // namespace dzlayer
