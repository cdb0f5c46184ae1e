// The application's VK_NV_low_latency2 traffic turned into latency telemetry: latency markers
// counted and time-stamped per present id, base-frame pacing per marker kind, the driver's frame
// reports read after every present (each sent once, the newest sent again while nothing is new),
// and the recovery of a report stream that keeps repeating itself by switching the remembered
// sleep mode off and on.
#pragma once

#include <cstdint>

#include "latency_state.hpp"

namespace dzlayer {

// Hooks.
VKAPI_ATTR void VKAPI_CALL layer_set_latency_marker_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkSetLatencyMarkerInfoNV* pLatencyMarkerInfo);
// Without a next function (an unknown device, or a driver without the revision-2 function) the
// application gets no reports: its info's timingCount becomes 0.
VKAPI_ATTR void VKAPI_CALL layer_get_latency_timings_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                        VkGetLatencyMarkerInfoNV* pLatencyMarkerInfo);

// Present ids whose markers a device remembers; the oldest goes when a new one comes.
inline constexpr std::size_t kMarkerPresentIdCapacity = 256;
// Frame reports read per query.
inline constexpr std::uint32_t kMaxFrameReports = 64;
// A report stream is stale once the newest report repeated this often, and is recovered again
// each time it repeated this many more times.
inline constexpr std::uint64_t kStaleDuplicateCount = 240;
inline constexpr std::uint64_t kStaleRecoveryInterval = 600;

// The marker kind's bit in marker bits; 0 for TRIGGER_FLASH and values above 11.
std::uint32_t marker_bit(std::int64_t marker);
// "present-start", "oob-present-start", "rendersubmit-start", or "other".
const char* latency_marker_name(std::int64_t marker);
// RENDERSUBMIT_START, PRESENT_START and OUT_OF_BAND_PRESENT_START.
bool is_base_frame_marker(std::int64_t marker);
// The swapchain's pacing state of a base-frame marker kind; null for any other kind.
BaseFrameMarkerState* base_marker_state_for(SwapchainContext& swapchain, std::int64_t marker);

// The bits of the intervals of the timing that are measurable (non-zero).
std::uint32_t marker_timing_metric_bits(const MarkerTiming& timing);
// The word of the most telling measurable interval; "reflex-marker-presence" when none is.
const char* marker_timing_quality(const MarkerTiming& timing);
bool report_has_reflex_markers(const VkLatencyTimingsFrameReportNV& report);
bool report_has_driver_timing(const VkLatencyTimingsFrameReportNV& report);
const char* driver_report_quality(const VkLatencyTimingsFrameReportNV& report, std::uint32_t marker_bits);

// Counts and time-stamps one marker of the application, sending "marker-proxy" when its present
// id gained a measurable interval, and the throttled "latency-marker" and coverage messages.
void record_marker(VkDevice device, VkSwapchainKHR swapchain, const VkSetLatencyMarkerInfoNV* info);
// Sends "base-frame-marker-pacing" when a base-frame marker kind moves on to another present id.
void observe_latency_marker(VkDevice device, VkSwapchainKHR swapchain, const VkSetLatencyMarkerInfoNV* info);

// After a present: reads the driver's frame reports and sends those not sent before.
void query_latency_timing(VkDevice device, std::uint64_t swapchain);
// Counts one report on the swapchain and sends it as "driver-report".
void send_timing_sample(VkDevice device, std::uint64_t swapchain, const VkLatencyTimingsFrameReportNV& report,
                        std::uint32_t timing_count);
// Switches the remembered sleep mode off (and, when DIZIZORED_LATENCY_RECOVERY_RESET asks,
// resets it) and on again once the newest report has repeated long enough.
void maybe_recover_stale_latency_stream(VkDevice device, std::uint64_t swapchain);

// What re-applying a device's remembered sleep mode needs, read in one lock section.
struct LatencySleepModeReplay {
    PFN_vkSetLatencySleepModeNV set_sleep_mode = nullptr;
    VkLatencySleepModeInfoNV sleep_mode{};
    bool has_sleep_mode = false;
    std::uint64_t replay_count = 0;
    DeviceTelemetryFlags flags;
};
// The replay, counted as one; empty (and not counted) without a next function or a remembered
// mode. Takes g_mutex.
LatencySleepModeReplay load_latency_sleep_mode_replay(VkDevice device);
// Sets the remembered sleep mode again on the swapchain and reports it as event; true when the
// driver accepted it. False, and nothing sent, when there is nothing to re-apply.
bool reapply_latency_sleep_mode(const char* event, VkDevice device, std::uint64_t swapchain,
                                std::uint64_t duplicate_count, std::uint64_t present_count);

}  // namespace dzlayer
