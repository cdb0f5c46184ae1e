#include "overlay_render.hpp"

namespace dzlayer {

// The renderer is not built yet: nothing is drawn, so the present keeps the application's wait
// semaphores and a swapchain has no overlay objects to free.

VkSemaphore submit_overlay_locked(const DeviceContext&, std::uint64_t, SwapchainContext&, const QueueContext&, VkQueue,
                                  std::uint32_t, const VkPresentInfoKHR*, const std::string&) noexcept {
    return VK_NULL_HANDLE;
}

void destroy_overlay_resources(const DeviceContext&, SwapchainContext&) noexcept {}

}  // namespace dzlayer
