// The overlay renderer: the overlay line drawn into the presented swapchain image by a command
// buffer submitted between the application's rendering and its present.
#pragma once

#include <cstdint>
#include <string>

#include "latency_state.hpp"

namespace dzlayer {

// Records and submits the overlay for the presented image. Returns the semaphore the present
// must wait on in place of the application's (which the submission consumed), or
// VK_NULL_HANDLE when nothing was submitted. Caller holds g_mutex.
VkSemaphore submit_overlay_locked(const DeviceContext& device, std::uint64_t swapchain, SwapchainContext& record,
                                  const QueueContext& queue_record, VkQueue queue, std::uint32_t image_index,
                                  const VkPresentInfoKHR* present_info, const std::string& text) noexcept;

// Frees the swapchain's overlay objects. Caller holds g_mutex.
void destroy_overlay_resources(const DeviceContext& device, SwapchainContext& record) noexcept;

}  // namespace dzlayer
