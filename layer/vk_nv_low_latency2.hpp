// Our declarations of VK_NV_low_latency2, which Debian 12's Vulkan headers (1.3.239) lack.
// Compiled out when the headers in use declare the extension themselves. The layouts are
// checked below for both widths the layer is built for: on i386 a uint64_t member is 4-byte
// aligned inside a structure, so sizes and offsets differ from x86-64.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstddef>

#ifndef VK_NV_low_latency2
#define VK_NV_low_latency2 1
// Goes with the vkGetLatencyTimingsNV signature below, which has no separate count parameter; the
// two must change together.
#define VK_NV_LOW_LATENCY_2_SPEC_VERSION 2
#define VK_NV_LOW_LATENCY_2_EXTENSION_NAME "VK_NV_low_latency2"

// An existing enum cannot gain enumerators, so the values are typed constants cast to
// VkStructureType. The cast is valid in a constant expression because that enum's 0x7FFFFFFF
// maximum puts these numbers within its range. A driver recognises a structure by this number, so
// a wrong one makes it ignored or misread.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV = static_cast<VkStructureType>(1000505000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV = static_cast<VkStructureType>(1000505001);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV = static_cast<VkStructureType>(1000505002);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_GET_LATENCY_MARKER_INFO_NV = static_cast<VkStructureType>(1000505003);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_TIMINGS_FRAME_REPORT_NV =
    static_cast<VkStructureType>(1000505004);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_SUBMISSION_PRESENT_ID_NV =
    static_cast<VkStructureType>(1000505005);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_OUT_OF_BAND_QUEUE_TYPE_INFO_NV = static_cast<VkStructureType>(1000505006);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV =
    static_cast<VkStructureType>(1000505007);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_SURFACE_CAPABILITIES_NV = static_cast<VkStructureType>(1000505008);

// The numbers cross the driver boundary as they stand, so they cannot be reordered. The
// out-of-band values 8 to 11 repeat 2 to 5 in the same order: 10 minus 6 gives 4, the ordinary
// present start.
typedef enum VkLatencyMarkerNV {
    VK_LATENCY_MARKER_SIMULATION_START_NV = 0,
    VK_LATENCY_MARKER_SIMULATION_END_NV = 1,
    VK_LATENCY_MARKER_RENDERSUBMIT_START_NV = 2,
    VK_LATENCY_MARKER_RENDERSUBMIT_END_NV = 3,
    VK_LATENCY_MARKER_PRESENT_START_NV = 4,
    VK_LATENCY_MARKER_PRESENT_END_NV = 5,
    VK_LATENCY_MARKER_INPUT_SAMPLE_NV = 6,
    VK_LATENCY_MARKER_TRIGGER_FLASH_NV = 7,
    VK_LATENCY_MARKER_OUT_OF_BAND_RENDERSUBMIT_START_NV = 8,
    VK_LATENCY_MARKER_OUT_OF_BAND_RENDERSUBMIT_END_NV = 9,
    VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV = 10,
    VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_END_NV = 11,
    VK_LATENCY_MARKER_MAX_ENUM_NV = 0x7FFFFFFF
} VkLatencyMarkerNV;

typedef enum VkOutOfBandQueueTypeNV {
    VK_OUT_OF_BAND_QUEUE_TYPE_RENDER_NV = 0,
    VK_OUT_OF_BAND_QUEUE_TYPE_PRESENT_NV = 1,
    VK_OUT_OF_BAND_QUEUE_TYPE_MAX_ENUM_NV = 0x7FFFFFFF
} VkOutOfBandQueueTypeNV;

typedef struct VkLatencySleepModeInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkBool32 lowLatencyMode;
    VkBool32 lowLatencyBoost;
    uint32_t minimumIntervalUs;
} VkLatencySleepModeInfoNV;

typedef struct VkLatencySleepInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkSemaphore signalSemaphore;
    uint64_t value;
} VkLatencySleepInfoNV;

typedef struct VkSetLatencyMarkerInfoNV {
    VkStructureType sType;
    const void* pNext;
    uint64_t presentID;
    VkLatencyMarkerNV marker;
} VkSetLatencyMarkerInfoNV;

// Filled in by the driver, hence the non-const pNext. After the header come fourteen 64-bit
// values, so a field inserted or moved shifts every later one without any compile error except
// from the checks below.
typedef struct VkLatencyTimingsFrameReportNV {
    VkStructureType sType;
    void* pNext;
    uint64_t presentID;
    uint64_t inputSampleTimeUs;
    uint64_t simStartTimeUs;
    uint64_t simEndTimeUs;
    uint64_t renderSubmitStartTimeUs;
    uint64_t renderSubmitEndTimeUs;
    uint64_t presentStartTimeUs;
    uint64_t presentEndTimeUs;
    uint64_t driverStartTimeUs;
    uint64_t driverEndTimeUs;
    uint64_t osRenderQueueStartTimeUs;
    uint64_t osRenderQueueEndTimeUs;
    uint64_t gpuRenderStartTimeUs;
    uint64_t gpuRenderEndTimeUs;
} VkLatencyTimingsFrameReportNV;

// Passed by non-const pointer, so the call can write timingCount back. pTimings points to the
// caller's array, whose element stride must match the driver's: the second report starts at byte
// 128 on x86-64 and 120 on i386.
typedef struct VkGetLatencyMarkerInfoNV {
    VkStructureType sType;
    const void* pNext;
    uint32_t timingCount;
    VkLatencyTimingsFrameReportNV* pTimings;
} VkGetLatencyMarkerInfoNV;

typedef struct VkSwapchainLatencyCreateInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkBool32 latencyModeEnable;
} VkSwapchainLatencyCreateInfoNV;

typedef struct VkOutOfBandQueueTypeInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkOutOfBandQueueTypeNV queueType;
} VkOutOfBandQueueTypeInfoNV;

// These types must match the driver's functions exactly: an entry point looked up by name arrives
// as a generic function pointer and is cast, so the compiler cannot notice a wrong parameter or
// return type.
typedef VkResult(VKAPI_PTR* PFN_vkSetLatencySleepModeNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                         const VkLatencySleepModeInfoNV* pSleepModeInfo);
typedef VkResult(VKAPI_PTR* PFN_vkLatencySleepNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                  const VkLatencySleepInfoNV* pSleepInfo);
// Returns void, so a caller gets no result to test or report for a marker.
typedef void(VKAPI_PTR* PFN_vkSetLatencyMarkerNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                  const VkSetLatencyMarkerInfoNV* pLatencyMarkerInfo);
// Revision 2 of the extension. Revision 1 took a uint32_t* count before the info.
typedef void(VKAPI_PTR* PFN_vkGetLatencyTimingsNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                   VkGetLatencyMarkerInfoNV* pLatencyMarkerInfo);
// The only one of these calls that takes a queue instead of a device and swapchain, so a caller
// holding just the queue must find the device by other means.
typedef void(VKAPI_PTR* PFN_vkQueueNotifyOutOfBandNV)(VkQueue queue, const VkOutOfBandQueueTypeInfoNV* pQueueTypeInfo);

#endif  // VK_NV_low_latency2

namespace dzlayer::abi_checks {

// The layout every driver and application agrees on, per pointer width.
constexpr bool wide = sizeof(void*) == 8;
// Chooses the expected figure for the current build: pick(32, 20) is 32 with 8-byte pointers and
// 20 otherwise.
constexpr std::size_t pick(std::size_t x86_64, std::size_t i386) { return wide ? x86_64 : i386; }

// pick treats every width other than 8 as i386, so this stops any third width from being compared
// with the wrong column. These checks sit outside the conditional block and therefore also test
// the declarations of newer Vulkan headers.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4, "the layer is built for x86-64 and i386 only");

// On x86-64 the last field ends at byte 28 and pointer alignment rounds the size up to 32; on i386
// five 4-byte members give 20 with no padding.
static_assert(sizeof(VkLatencySleepModeInfoNV) == pick(32, 20));
static_assert(offsetof(VkLatencySleepModeInfoNV, pNext) == pick(8, 4));
static_assert(offsetof(VkLatencySleepModeInfoNV, lowLatencyMode) == pick(16, 8));
static_assert(offsetof(VkLatencySleepModeInfoNV, lowLatencyBoost) == pick(20, 12));
static_assert(offsetof(VkLatencySleepModeInfoNV, minimumIntervalUs) == pick(24, 16));

// The semaphore handle takes 8 bytes on both widths, a pointer on x86-64 and a uint64_t on i386.
// That puts value at 16 + 8 = 24 or 8 + 8 = 16.
static_assert(sizeof(VkLatencySleepInfoNV) == pick(32, 24));
static_assert(offsetof(VkLatencySleepInfoNV, signalSemaphore) == pick(16, 8));
static_assert(offsetof(VkLatencySleepInfoNV, value) == pick(24, 16));

static_assert(sizeof(VkSetLatencyMarkerInfoNV) == pick(32, 20));
static_assert(offsetof(VkSetLatencyMarkerInfoNV, presentID) == pick(16, 8));
static_assert(offsetof(VkSetLatencyMarkerInfoNV, marker) == pick(24, 16));

// Fourteen values of 8 bytes make 112, plus a header of 16 or 8 bytes: 128 or 120. The driver
// start time follows eight of them, hence 16 + 64 = 80 or 8 + 64 = 72.
static_assert(sizeof(VkLatencyTimingsFrameReportNV) == pick(128, 120));
static_assert(offsetof(VkLatencyTimingsFrameReportNV, presentID) == pick(16, 8));
static_assert(offsetof(VkLatencyTimingsFrameReportNV, inputSampleTimeUs) == pick(24, 16));
static_assert(offsetof(VkLatencyTimingsFrameReportNV, driverStartTimeUs) == pick(80, 72));
static_assert(offsetof(VkLatencyTimingsFrameReportNV, gpuRenderEndTimeUs) == pick(120, 112));

// On x86-64 four bytes of padding after timingCount align the pointer at 24; on i386 it follows
// directly at 12.
static_assert(sizeof(VkGetLatencyMarkerInfoNV) == pick(32, 16));
static_assert(offsetof(VkGetLatencyMarkerInfoNV, timingCount) == pick(16, 8));
static_assert(offsetof(VkGetLatencyMarkerInfoNV, pTimings) == pick(24, 12));

static_assert(sizeof(VkSwapchainLatencyCreateInfoNV) == pick(24, 12));
static_assert(offsetof(VkSwapchainLatencyCreateInfoNV, latencyModeEnable) == pick(16, 8));

static_assert(sizeof(VkOutOfBandQueueTypeInfoNV) == pick(24, 12));
static_assert(offsetof(VkOutOfBandQueueTypeInfoNV, queueType) == pick(16, 8));

// The offsets above count each enum as 4 bytes. The 0x7FFFFFFF enumerators keep a compiler from
// choosing a smaller type.
static_assert(sizeof(VkLatencyMarkerNV) == 4 && sizeof(VkOutOfBandQueueTypeNV) == 4);

}  // namespace dzlayer::abi_checks
