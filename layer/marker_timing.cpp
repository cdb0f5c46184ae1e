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
            older_revision = record->extensions.low_latency2_advertised && record->low_latency2_spec_version < 2;
        }
    } catch (...) {
    }
    if (next != nullptr) {
        next(device, swapchain, pLatencyMarkerInfo);
    } else if (pLatencyMarkerInfo != nullptr && !older_revision) {
        // A caller of the older revision passed a count pointer here, not an info to write.
        pLatencyMarkerInfo->timingCount = 0;
    }
}

}  // namespace dzlayer
