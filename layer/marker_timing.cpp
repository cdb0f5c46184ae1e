#include "marker_timing.hpp"

#include <mutex>

namespace dzlayer {

VKAPI_ATTR void VKAPI_CALL layer_set_latency_marker_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkSetLatencyMarkerInfoNV* pLatencyMarkerInfo) {
    if (auto next = next_device_function(device, &DeviceDispatch::SetLatencyMarkerNV)) {
        next(device, swapchain, pLatencyMarkerInfo);
    }
}

VKAPI_ATTR void VKAPI_CALL layer_get_latency_timings_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                        VkGetLatencyMarkerInfoNV* pLatencyMarkerInfo) {
    PFN_vkGetLatencyTimingsNV next = nullptr;
    bool older_revision = false;
    try {
        std::lock_guard lock(g_mutex);
        if (const DeviceContext* record = g_devices->find(handle_value(device))) {
            next = record->next.GetLatencyTimingsNV;
            older_revision = older_low_latency2_revision(*record);
        }
    } catch (...) {
    }
    if (next != nullptr) {
        next(device, swapchain, pLatencyMarkerInfo);
    } else if (pLatencyMarkerInfo != nullptr && !older_revision) {
        // A first-revision device gets its driver's own function handed out; should a call
        // reach this hook all the same, its third argument is a count pointer, not an info.
        pLatencyMarkerInfo->timingCount = 0;
    }
}

}  // namespace dzlayer
