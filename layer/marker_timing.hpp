// The VK_NV_low_latency2 marker and timing hooks. For now they hand the application's calls to
// the next layer; marker recording and the driver's timing reports build on them.
#pragma once

#include "latency_state.hpp"

namespace dzlayer {

VKAPI_ATTR void VKAPI_CALL layer_set_latency_marker_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkSetLatencyMarkerInfoNV* pLatencyMarkerInfo);
// Without a next function (an unknown device, or a driver without the revision-2 function) the
// application gets no reports: its info's timingCount becomes 0.
VKAPI_ATTR void VKAPI_CALL layer_get_latency_timings_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                        VkGetLatencyMarkerInfoNV* pLatencyMarkerInfo);

}  // namespace dzlayer
