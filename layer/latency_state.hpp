// The layer's per-handle records, the registries that map Vulkan handles to them under the one
// global mutex, the environment switches, and the small helpers the rest of the layer shares.
#pragma once

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "overlay_text.hpp"
#include "vk_nv_low_latency2.hpp"

namespace dzlayer {

// A handle's value as the registries key it and the messages print it: a dispatchable handle
// (a pointer) widened with zeros, a non-dispatchable one as its 64-bit value.
template <class Handle>
std::uint64_t handle_value(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    } else {
        return static_cast<std::uint64_t>(handle);
    }
}

// The handle of a value as handle_value gives it.
template <class Handle>
Handle handle_from_value(std::uint64_t value) {
    if constexpr (std::is_pointer_v<Handle>) {
        return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(value));
    } else {
        return static_cast<Handle>(value);
    }
}

// The first structure of a pNext chain (the head itself excluded) with the given sType that
// also satisfies accept; null when there is none.
template <class Struct, class Accept>
const Struct* find_in_chain(const void* head_next, VkStructureType type, Accept accept) {
    for (auto* item = static_cast<const VkBaseInStructure*>(head_next); item != nullptr; item = item->pNext) {
        if (item->sType != type) continue;
        auto* candidate = reinterpret_cast<const Struct*>(item);
        if (accept(*candidate)) return candidate;
    }
    return nullptr;
}

template <class Struct>
const Struct* find_in_chain(const void* head_next, VkStructureType type) {
    return find_in_chain<Struct>(head_next, type, [](const Struct&) { return true; });
}

// ---------------------------------------------------------------------------------------------
// Records. Each is owned by its registry and read or written only with g_mutex held.

// Mapped from VkInstance: the next layer's instance functions, fetched through the next
// vkGetInstanceProcAddr with the new instance. Any may be null; every use checks.
struct InstanceContext {
    PFN_vkGetInstanceProcAddr GetInstanceProcAddr = nullptr;
    PFN_vkDestroyInstance DestroyInstance = nullptr;
    PFN_vkCreateDevice CreateDevice = nullptr;
    PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
};

// The next layer's device functions the layer calls, in the order they are fetched.
#define DZLAYER_NEXT_DEVICE_FUNCTIONS(X)                                                            \
    X(DestroyDevice) X(DeviceWaitIdle) X(GetDeviceQueue) X(GetDeviceQueue2) X(CreateSwapchainKHR)   \
    X(DestroySwapchainKHR) X(GetSwapchainImagesKHR) X(QueuePresentKHR) X(QueueSubmit)               \
    X(CreateImageView) X(DestroyImageView) X(CreateRenderPass) X(DestroyRenderPass)                 \
    X(CreateFramebuffer) X(DestroyFramebuffer) X(CreateCommandPool) X(DestroyCommandPool)           \
    X(AllocateCommandBuffers) X(ResetCommandBuffer) X(BeginCommandBuffer) X(EndCommandBuffer)       \
    X(CmdBeginRenderPass) X(CmdEndRenderPass) X(CmdClearAttachments) X(CreateSemaphore)             \
    X(DestroySemaphore) X(CreateFence) X(DestroyFence) X(GetFenceStatus) X(ResetFences)             \
    X(WaitForFences) X(SetLatencySleepModeNV) X(LatencySleepNV) X(SetLatencyMarkerNV)               \
    X(GetLatencyTimingsNV) X(QueueNotifyOutOfBandNV) X(WaitForPresentKHR)

struct DeviceDispatch {
#define DZLAYER_DECLARE_NEXT(name) PFN_vk##name name = nullptr;
    DZLAYER_NEXT_DEVICE_FUNCTIONS(DZLAYER_DECLARE_NEXT)
#undef DZLAYER_DECLARE_NEXT
};

// What the physical device advertised and the application enabled, learnt at device creation.
struct DeviceExtensions {
    bool low_latency2_advertised = false;
    bool low_latency2_requested = false;
    bool low_latency2_functions = false;  // next vkSetLatencyMarkerNV and vkGetLatencyTimingsNV both there
    bool present_wait_advertised = false;
    bool present_wait_requested = false;
    bool present_id_advertised = false;
    bool present_id_requested = false;
    // The application turned the features on, not merely the extensions: present ids may be
    // given, and waited for, only then.
    bool present_id_enabled = false;
    bool present_wait_enabled = false;
};

// Latency marker kinds counted per device, TRIGGER_FLASH excluded, in VkLatencyMarkerNV order.
inline constexpr std::size_t kMarkerCountSlots = 11;
struct MarkerCounts {
    std::array<std::uint64_t, kMarkerCountSlots> by_slot{};
};

// The groups whose last present id a device remembers, in this order.
enum class MarkerGroup : std::size_t {
    input_sample,
    simulation,
    render_submit,
    present,
    out_of_band_render_submit,
    out_of_band_present,
};
inline constexpr std::size_t kMarkerGroups = 6;

// Marker times of one present id on one device, in µs of now_monotonic_us (0: not seen).
struct MarkerTiming {
    std::uint32_t marker_bits = 0;
    std::uint64_t input_sample_us = 0;
    std::uint64_t simulation_start_us = 0;
    std::uint64_t simulation_end_us = 0;
    std::uint64_t render_submit_start_us = 0;
    std::uint64_t render_submit_end_us = 0;
    std::uint64_t present_start_us = 0;
    std::uint64_t present_end_us = 0;
    std::uint64_t out_of_band_present_end_us = 0;
    std::int64_t present_marker_lag_us = 0;
    std::uint32_t last_metric_bits_sent = 0;
};

// Mapped from VkDevice.
struct DeviceContext {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;  // the next layer's
    PFN_vkSetDeviceLoaderData set_device_loader_data = nullptr;  // null when the loader gave none
    DeviceDispatch next;
    std::vector<VkQueueFamilyProperties> queue_families;  // empty without the instance function
    DeviceExtensions extensions;
    // VK_NV_low_latency2 revision the physical device advertised, 0 when it did not. Revision 1
    // had another vkGetLatencyTimingsNV signature, so such a device counts as lacking it.
    std::uint32_t low_latency2_spec_version = 0;

    // Latency markers.
    std::uint64_t latest_marker_present_id = 0;
    std::uint64_t marker_count = 0;
    // The sleep mode last set successfully, re-applied to new swapchains.
    bool has_sleep_mode = false;
    VkLatencySleepModeInfoNV sleep_mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_FALSE, VK_FALSE, 0};
    std::uint64_t sleep_mode_set_count = 0;
    std::uint64_t sleep_mode_replay_count = 0;
    std::uint64_t latency_sleep_count = 0;
    MarkerCounts marker_counts;
    std::array<std::uint64_t, kMarkerGroups> last_present_id_by_group{};
    std::unordered_map<std::uint64_t, std::uint32_t> marker_bits_by_present_id;
    std::unordered_map<std::uint64_t, MarkerTiming> marker_timing_by_present_id;
    std::vector<std::uint64_t> present_id_order;  // first-seen order, at most 256
};

// Mapped from VkQueue.
struct QueueContext {
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t family_index = 0;
    std::uint32_t queue_index = 0;
    VkQueueFlags queue_flags = 0;  // 0 when the device or the family was unknown
    std::uint64_t out_of_band_notify_count = 0;
};

// Last present id and time of one base-frame marker kind on a swapchain.
struct BaseFrameMarkerState {
    std::uint64_t last_present_id = 0;
    std::uint64_t last_time_us = 0;
};

// Which base-frame marker a state of SwapchainContext::base_frame_markers belongs to.
enum class BaseFrameMarker : std::size_t { out_of_band_present_start, present_start, render_submit_start };

// The overlay renderer's objects of one swapchain (overlay_render): made on the first overlay
// present, used for the images of that swapchain only, destroyed with the swapchain or device.
struct OverlayRenderResources {
    bool attempted = false;  // creation was tried for the current set of objects
    bool ready = false;      // every object below exists
    std::uint32_t queue_family_index = VK_QUEUE_FAMILY_IGNORED;  // the command pool's family
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    // One each per swapchain image, by image index.
    std::vector<VkImage> images;
    std::vector<VkImageView> image_views;
    std::vector<VkFramebuffer> framebuffers;
    std::vector<VkCommandBuffer> command_buffers;
    std::vector<VkSemaphore> semaphores;  // signalled by the image's overlay submission
    std::vector<VkFence> fences;          // signalled when that submission finished
    std::vector<std::uint8_t> in_flight;  // 1: the fence was submitted and not yet seen signalled
    // What each image's command buffer holds, recorded once and submitted on every present until
    // what it draws changes: the line and the pixels per font pixel it was drawn with. A unit of
    // 0 means the buffer holds nothing that may be submitted.
    std::vector<std::string> recorded_lines;
    std::vector<std::uint32_t> recorded_units;
    // The wait stages of a submission, one per application semaphore; kept to spare the present
    // an allocation.
    std::vector<VkPipelineStageFlags> wait_stages;
};

// Mapped from VkSwapchainKHR (its 64-bit value).
struct SwapchainContext {
    VkDevice device = VK_NULL_HANDLE;
    bool latency_mode = false;  // created with VkSwapchainLatencyCreateInfoNV::latencyModeEnable
    // As passed down to the next layer.
    VkFormat image_format = VK_FORMAT_UNDEFINED;
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    std::uint32_t image_array_layers = 1;
    VkImageUsageFlags image_usage = 0;
    // A shared present mode: its images stay in the shared-present layout, which the overlay's
    // render pass (from and to the present layout) does not fit.
    bool shared_present = false;

    std::uint64_t last_gpu_render_end_us = 0;
    std::uint64_t injected_present_id = 0;  // last id the layer gave this swapchain
    std::uint64_t sample_count = 0;
    std::uint64_t driver_report_count = 0;
    std::uint64_t last_driver_report_present_id = 0;
    std::uint64_t last_sent_driver_report_present_id = 0;
    std::uint64_t driver_report_duplicate_count = 0;
    std::uint64_t present_count = 0;
    std::uint64_t last_app_present_id = 0;
    std::uint64_t last_present_time_us = 0;
    std::uint64_t timing_unavailable_count = 0;
    std::uint64_t timing_empty_count = 0;
    std::uint64_t recovery_count = 0;
    std::uint64_t duplicate_count_at_last_recovery = 0;
    FrameTimeHistory frametime_history;  // the overlay's own frame rate
    std::array<BaseFrameMarkerState, 3> base_frame_markers{};  // by BaseFrameMarker
    OverlayRenderResources overlay;
};

// A device that advertises the first revision of VK_NV_low_latency2 has a vkGetLatencyTimingsNV
// of another signature: the layer must never call it, nor take calls meant for it, as the
// current one.
inline bool older_low_latency2_revision(const DeviceContext& device) {
    return device.extensions.low_latency2_advertised &&
           device.low_latency2_spec_version < VK_NV_LOW_LATENCY_2_SPEC_VERSION;
}

// The VK_NV_low_latency2 state of a device carried into most status messages.
struct DeviceTelemetryFlags {
    bool low_latency2_advertised = false;
    bool low_latency2_requested = false;
    bool low_latency2_functions = false;
    std::uint64_t marker_count = 0;
};

// ---------------------------------------------------------------------------------------------
// Registries.

// A process-wide object built at load and never destroyed: threads still inside a Vulkan call
// while the process exits never meet a destroyed map.
template <class T>
class NeverDestroyed {
public:
    NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Records keyed by handle value. Callers hold g_mutex.
template <class Record>
class HandleRegistry {
public:
    Record* find(std::uint64_t key) {
        auto found = records_.find(key);
        return found == records_.end() ? nullptr : &found->second;
    }
    // Stores the record, replacing one kept under the same handle.
    Record& map(std::uint64_t key, Record record) { return records_.insert_or_assign(key, std::move(record)).first->second; }
    void unmap(std::uint64_t key) { records_.erase(key); }
    template <class Predicate>
    void unmap_if(Predicate predicate) {
        std::erase_if(records_, [&](const auto& entry) { return predicate(entry.second); });
    }
    template <class Predicate>
    std::uint64_t count_if(Predicate predicate) const {
        std::uint64_t count = 0;
        for (const auto& entry : records_) count += predicate(entry.second) ? 1 : 0;
        return count;
    }
    std::size_t size() const { return records_.size(); }
    template <class Visit>
    void for_each(Visit visit) {
        for (auto& entry : records_) visit(entry.second);
    }

private:
    std::unordered_map<std::uint64_t, Record> records_;
};

// Guards the five registries and every record in them.
extern constinit std::mutex g_mutex;
extern NeverDestroyed<HandleRegistry<InstanceContext>> g_instances;
extern NeverDestroyed<HandleRegistry<VkInstance>> g_physical_devices;  // the instance it came from
extern NeverDestroyed<HandleRegistry<DeviceContext>> g_devices;
extern NeverDestroyed<HandleRegistry<QueueContext>> g_queues;
extern NeverDestroyed<HandleRegistry<SwapchainContext>> g_swapchains;

// Once-only status events of the loader interface.
extern constinit std::atomic<bool> g_reported_negotiate;
extern constinit std::atomic<bool> g_reported_get_instance_proc_addr;
extern constinit std::atomic<bool> g_reported_get_device_proc_addr;
extern constinit std::atomic<bool> g_reported_create_instance_enter;

// The device's next-layer function for member; null for an unknown device. Takes g_mutex.
template <class Function>
Function next_device_function(VkDevice device, Function DeviceDispatch::*member) noexcept {
    try {
        std::lock_guard lock(g_mutex);
        const DeviceContext* record = g_devices->find(handle_value(device));
        return record == nullptr ? nullptr : record->next.*member;
    } catch (...) {
        return nullptr;
    }
}

// Runs bookkeeping or telemetry that follows a call already made down the chain: when it fails
// (memory ran out), only that work is lost; the application's result stands.
template <class Work>
void after_call(Work&& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

// Records queue (nothing for a null queue), overwriting an earlier record of it whole, so a
// queue fetched again starts with a notify count of 0. Takes g_mutex.
void store_queue(VkDevice device, VkQueue queue, std::uint32_t family_index, std::uint32_t queue_index);

// The number of swapchain records of the device. Caller holds g_mutex.
std::uint64_t live_swapchain_count_locked(VkDevice device);

// The device's VK_NV_low_latency2 flags and marker count; all false and 0 for an unknown
// device. Takes g_mutex.
DeviceTelemetryFlags device_telemetry_flags(VkDevice device);

// The application enabled the extension in its device create info.
bool extension_requested(const VkDeviceCreateInfo* create_info, const char* name);

// The specVersion of the extension as the physical device advertises it through the next
// layer; none when it does not, or the query fails.
std::optional<std::uint32_t> advertised_extension_version(const InstanceContext& instance,
                                                          VkPhysicalDevice physical_device, const char* name);
bool extension_advertised(const InstanceContext& instance, VkPhysicalDevice physical_device, const char* name);

// ---------------------------------------------------------------------------------------------
// Environment switches.

// Set, non-empty and not exactly "0", "false", "False", "no" or "off". Read on every call.
bool env_flag_enabled(const char* name);
// Non-null, non-empty and, lower-cased, "0", "false", "no" or "off".
bool env_value_is_false(const char* value);
// DIZIZORED_LATENCY_DEBUG_FLOW, DIZIZORED_LATENCY_DISPLAY, DIZIZORED_LATENCY_INJECT_PRESENT_ID:
// read once per process.
bool debug_flow_enabled();
bool display_latency_enabled();
bool inject_present_id_enabled();
// DIZIZORED_LATENCY_QUERY_TIMINGS: on unless false-like. Read on every call.
bool timing_queries_enabled();
// DIZIZORED_TELEMETRY_SESSION when it is all ASCII digits, else "". Read once per process.
const char* telemetry_session_id();

// ---------------------------------------------------------------------------------------------
// Small helpers.

// The throttle of periodic messages: 0 to 3, then every multiple of 600.
constexpr bool should_report_counter(std::uint64_t n) { return n <= 3 || n % 600 == 0; }

// The monotonic clock in whole microseconds: the clock monotonic_clock points at, which is
// steady_clock_us unless a test points it at a clock of its own to control every time stamp.
std::uint64_t now_monotonic_us();
using MonotonicClockUs = std::uint64_t (*)();
std::uint64_t steady_clock_us();
extern std::atomic<MonotonicClockUs> monotonic_clock;

// end - start when start is set and before end, else 0.
constexpr std::uint64_t elapsed_us(std::uint64_t start, std::uint64_t end) {
    return start != 0 && start < end ? end - start : 0;
}

}  // namespace dzlayer
