/*
 * Holds the registries that map Vulkan handles to records, the mutex guarding them, and the
 * helpers that read those records, a device's extension lists, the environment and the clock. The
 * lock is not recursive: store_queue and device_telemetry_flags take it themselves and would
 * deadlock if called with it held, while live_swapchain_count_locked relies on its caller holding
 * it. A device has to be registered before its queues, because store_queue copies the queue flags
 * out of the device's record.
 */
#include "latency_state.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace dzlayer {

constinit std::mutex g_mutex;
// The registries are built by constructors that run at load, unlike the constant-initialized
// mutex, so another file's static initializer cannot count on them being ready.
NeverDestroyed<HandleRegistry<InstanceContext>> g_instances;
NeverDestroyed<HandleRegistry<VkInstance>> g_physical_devices;
NeverDestroyed<HandleRegistry<DeviceContext>> g_devices;
NeverDestroyed<HandleRegistry<QueueContext>> g_queues;
NeverDestroyed<HandleRegistry<SwapchainContext>> g_swapchains;

constinit std::atomic<bool> g_reported_negotiate{false};
constinit std::atomic<bool> g_reported_get_instance_proc_addr{false};
constinit std::atomic<bool> g_reported_get_device_proc_addr{false};
constinit std::atomic<bool> g_reported_create_instance_enter{false};

// Nothing of these may run a destructor at exit while another thread still uses it.
static_assert(std::is_trivially_destructible_v<std::mutex>);
static_assert(std::is_trivially_destructible_v<std::atomic<bool>>);
static_assert(std::is_trivially_destructible_v<NeverDestroyed<HandleRegistry<DeviceContext>>>);

void store_queue(VkDevice device, VkQueue queue, std::uint32_t family_index, std::uint32_t queue_index) {
    if (queue == VK_NULL_HANDLE) return;
    std::lock_guard lock(g_mutex);
    VkQueueFlags flags = 0;
    if (const DeviceContext* owner = g_devices->find(handle_value(device))) {
        // The family list can be empty, so the index is checked before use; when it is out of
        // range the queue is still recorded, with flags 0.
        if (family_index < owner->queue_families.size()) flags = owner->queue_families[family_index].queueFlags;
    }
    g_queues->map(handle_value(queue), QueueContext{device, family_index, queue_index, flags, 0});
}

std::uint64_t live_swapchain_count_locked(VkDevice device) {
    // Walks the swapchains of all devices, so the cost grows with the total number of records.
    return g_swapchains->count_if([device](const SwapchainContext& swapchain) { return swapchain.device == device; });
}

DeviceTelemetryFlags device_telemetry_flags(VkDevice device) {
    std::lock_guard lock(g_mutex);
    const DeviceContext* record = g_devices->find(handle_value(device));
    if (record == nullptr) return {};
    // The values are matched by position to the fields of DeviceTelemetryFlags, so both orders
    // must change together. The result is a copy, usable after the lock is released.
    return {record->extensions.low_latency2_advertised, record->extensions.low_latency2_requested,
            record->extensions.low_latency2_functions, record->marker_count};
}

bool extension_requested(const VkDeviceCreateInfo* create_info, const char* name) {
    if (create_info == nullptr || create_info->ppEnabledExtensionNames == nullptr) return false;
    for (std::uint32_t i = 0; i < create_info->enabledExtensionCount; ++i) {
        const char* enabled = create_info->ppEnabledExtensionNames[i];
        if (enabled != nullptr && std::strcmp(enabled, name) == 0) return true;
    }
    return false;
}

std::optional<std::uint32_t> advertised_extension_version(const InstanceContext& instance,
                                                          VkPhysicalDevice physical_device, const char* name) {
    if (instance.EnumerateDeviceExtensionProperties == nullptr) return std::nullopt;
    std::uint32_t count = 0;
    if (instance.EnumerateDeviceExtensionProperties(physical_device, nullptr, &count, nullptr) != VK_SUCCESS ||
        count == 0) {
        return std::nullopt;
    }
    std::vector<VkExtensionProperties> properties(count);
    VkResult listed = instance.EnumerateDeviceExtensionProperties(physical_device, nullptr, &count, properties.data());
    // VK_INCOMPLETE means the list grew between the two calls; the entries that fitted are still
    // searched.
    if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) return std::nullopt;
    // The second call may return fewer than the first counted, never more than we gave room for.
    count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(properties.size()));
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* listed_name = properties[i].extensionName;
        // The comparison is bounded by the size of the name array, so it cannot run past its end.
        if (std::strncmp(listed_name, name, VK_MAX_EXTENSION_NAME_SIZE) == 0) return properties[i].specVersion;
    }
    return std::nullopt;
}

bool extension_advertised(const InstanceContext& instance, VkPhysicalDevice physical_device, const char* name) {
    // Tests for presence, not value: an extension listed with specVersion 0 still counts as
    // advertised.
    return advertised_extension_version(instance, physical_device, name).has_value();
}

bool env_flag_enabled(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    constexpr std::string_view kOffWords[] = {"0", "false", "False", "no", "off"};
    // The match is exact, so "FALSE" or "Off" leaves the flag on.
    return std::find(std::begin(kOffWords), std::end(kOffWords), std::string_view(value)) == std::end(kOffWords);
}

bool env_value_is_false(const char* value) {
    if (value == nullptr || *value == '\0') return false;
    std::string_view text(value);
    constexpr std::string_view kFalseWords[] = {"0", "false", "no", "off"};
    return std::any_of(std::begin(kFalseWords), std::end(kFalseWords), [text](std::string_view word) {
        // Sizes are compared first because std::equal reads as many characters from word as text
        // has. Only the input is lower-cased, so entries of kFalseWords must be lower-case.
        return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
                   // The cast matters: std::tolower is undefined for negative char values other
                   // than EOF.
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
}

bool debug_flow_enabled() {
    // Initialized once, even with several threads calling; later changes to the environment have
    // no effect.
    static const bool enabled = env_flag_enabled("DIZIZORED_LATENCY_DEBUG_FLOW");
    return enabled;
}

bool display_latency_enabled() {
    static const bool enabled = env_flag_enabled("DIZIZORED_LATENCY_DISPLAY");
    return enabled;
}

bool inject_present_id_enabled() {
    static const bool enabled = env_flag_enabled("DIZIZORED_LATENCY_INJECT_PRESENT_ID");
    return enabled;
}

bool timing_queries_enabled() {
    const char* value = std::getenv("DIZIZORED_LATENCY_QUERY_TIMINGS");
    // Unset or empty means on here, the opposite of env_flag_enabled.
    if (value == nullptr || *value == '\0') return true;
    return !env_value_is_false(value);
}

namespace {

// Longest session id kept; an id is a handful of digits, and the timing messages have room
// for this much.
constexpr std::size_t kSessionIdMaxDigits = 64;

struct SessionId {
    // The extra zeroed byte keeps a full 64-digit id terminated.
    char text[kSessionIdMaxDigits + 1] = {};
};

SessionId read_session_id() {
    SessionId id;
    const char* value = std::getenv("DIZIZORED_TELEMETRY_SESSION");
    if (value == nullptr || *value == '\0') return id;
    std::string_view text(value);
    bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // An unsuitable value is dropped whole, not truncated: "12a" or 65 digits gives "".
    if (!digits || text.size() > kSessionIdMaxDigits) return id;
    // string_view::copy writes no terminator; the zero-filled array supplies it.
    text.copy(id.text, text.size());
    return id;
}

}  // namespace

const char* telemetry_session_id() {
    static const SessionId id = read_session_id();
    // Points into the static object, so the pointer stays valid and callers must not free it.
    return id.text;
}

std::uint64_t steady_clock_us() {
    auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    // Division rounds down: 1999 ns becomes 1 µs.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count()) / 1000;
}

constinit std::atomic<MonotonicClockUs> monotonic_clock{&steady_clock_us};

// Relaxed order is enough because only the pointer itself is read. It is called unchecked, so
// monotonic_clock must never hold null.
std::uint64_t now_monotonic_us() { return monotonic_clock.load(std::memory_order_relaxed)(); }

}  // namespace dzlayer
