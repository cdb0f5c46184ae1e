// Every message of the telemetry socket, byte for byte, at its worst-case values: the longest
// event word of its family, the largest numbers, the most negative results, false for every
// flag (longer than true). Each one must fit its family's buffer, and the same message is
// dropped whole, never cut, when its buffer is one byte too small.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/fake_next_layer.hpp"
#include "telemetry_events.hpp"

namespace {

using namespace dzlayer;

constexpr std::int64_t kPid = std::numeric_limits<pid_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kI32 = std::numeric_limits<std::int32_t>::min();
constexpr auto kResult = static_cast<VkResult>(kI32);
constexpr const char* kSession = "1234567890123456789012345678901234567890123456789012345678901234";  // 64 digits
const DeviceTelemetryFlags kNoFlags{false, false, false, kU64};

#define HANDLES "\"device\":\"0xffffffffffffffff\",\"swapchain\":\"0xffffffffffffffff\""
#define FLAG_KEYS                                                                                   \
    "\"vk_nv_low_latency2_advertised\":false,\"vk_nv_low_latency2_requested\":false,"               \
    "\"vk_nv_low_latency2_functions\":false,\"marker_count\":18446744073709551615"

struct MessageCase {
    const char* name;
    std::size_t buffer_bytes;
    std::function<std::size_t(std::span<char>)> format;
    std::string expected;
};

std::vector<MessageCase> worst_case_messages() {
    VkSwapchainCreateInfoKHR create_info{};
    create_info.oldSwapchain = layertest::fake_handle<VkSwapchainKHR>(kU64);
    create_info.minImageCount = kU32;
    create_info.imageExtent = {kU32, kU32};
    // An application in C may store any 32-bit value in an enum field.
    std::memcpy(&create_info.imageFormat, &kI32, sizeof kI32);
    std::memcpy(&create_info.presentMode, &kI32, sizeof kI32);
    VkLatencySleepModeInfoNV sleep_mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_FALSE, VK_FALSE, kU32};
    FlowSnapshot snapshot;
    snapshot.marker_count = kU64;
    snapshot.live_swapchain_count = kU64;
    snapshot.present_count = kU64;
    snapshot.last_vulkan_present_id = kU64;
    snapshot.latest_marker_present_id = kU64;
    snapshot.last_present_id_by_group.fill(kU64);
    snapshot.last_driver_report_present_id = kU64;
    snapshot.driver_report_duplicate_count = kU64;

    return {
        {"generic status", kGenericStatusBytes,
         [](std::span<char> out) {
             return format_status_event(out, kPid, "latency-timing-query-disabled", kU64, kU64, kU64, kNoFlags);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"latency-timing-query-disabled\",\"pid\":2147483647," HANDLES
         ",\"count\":18446744073709551615," FLAG_KEYS "}"},
        {"swapchain status", kSwapchainStatusBytes,
         [create_info](std::span<char> out) {
             return format_swapchain_event(out, kPid, "destroy-swapchain", kU64, kU64, &create_info, kU64, false,
                                           kNoFlags);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"destroy-swapchain\",\"pid\":2147483647," HANDLES
         ",\"old_swapchain\":\"0xffffffffffffffff\",\"count\":1,\"live_swapchain_count\":18446744073709551615,"
         "\"min_image_count\":4294967295,\"image_width\":4294967295,\"image_height\":4294967295,"
         "\"image_format\":-2147483648,\"present_mode\":-2147483648,\"present_mode_name\":\"UNKNOWN\","
         "\"swapchain_latency_mode\":false," FLAG_KEYS "}"},
        {"sleep-mode status", kSleepModeStatusBytes,
         [sleep_mode](std::span<char> out) {
             return format_latency_sleep_mode_event(out, kPid, "latency-recovery-reset-sleep-mode-enter", kU64, kU64,
                                                    kU64, kResult, true, sleep_mode, kU64, kU64, kNoFlags);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"latency-recovery-reset-sleep-mode-enter\",\"pid\":2147483647," HANDLES
         ",\"count\":18446744073709551615,\"result\":-2147483648,\"has_latency_sleep_mode\":true,"
         "\"low_latency_mode\":false,\"low_latency_boost\":false,\"minimum_interval_us\":4294967295,"
         "\"driver_report_duplicate_count\":18446744073709551615,\"present_count\":18446744073709551615," FLAG_KEYS
         "}"},
        {"flow-state status", kFlowStateStatusBytes,
         [snapshot](std::span<char> out) {
             return format_flow_state_event(out, kPid, "latency-queue-out-of-band", kU64, kU64, kU64, kU64, kResult,
                                            kI32, kU64, snapshot);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"latency-queue-out-of-band\",\"pid\":2147483647," HANDLES
         ",\"queue\":\"0xffffffffffffffff\",\"count\":18446744073709551615,\"result\":-2147483648,"
         "\"queue_type\":-2147483648,\"sleep_value\":18446744073709551615,"
         "\"live_swapchain_count\":18446744073709551615,\"swapchain_latency_mode\":false,"
         "\"present_count\":18446744073709551615,\"last_vulkan_present_id\":18446744073709551615,"
         "\"latest_marker_present_id\":18446744073709551615,\"last_input_sample_present_id\":18446744073709551615,"
         "\"last_simulation_present_id\":18446744073709551615,\"last_render_submit_present_id\":18446744073709551615,"
         "\"last_present_marker_present_id\":18446744073709551615,"
         "\"last_oob_render_submit_present_id\":18446744073709551615,"
         "\"last_oob_present_present_id\":18446744073709551615,\"last_driver_report_present_id\":18446744073709551615,"
         "\"driver_report_duplicate_count\":18446744073709551615,\"vk_nv_low_latency2_advertised\":false,"
         "\"vk_nv_low_latency2_requested\":false,\"vk_nv_low_latency2_functions\":false,"
         "\"vk_khr_present_wait_advertised\":false,\"vk_khr_present_wait_requested\":false,"
         "\"vk_khr_present_id_advertised\":false,\"vk_khr_present_id_requested\":false,"
         "\"marker_count\":18446744073709551615}"},
        {"present-pacing", kSmallMessageBytes,
         [](std::span<char> out) { return format_present_pacing_sample(out, kPid, kSession, kU64, kU64, kU64, kU64); },
         std::string("{\"v\":1,\"type\":\"timing\",\"measurement\":\"present-pacing\",\"pid\":2147483647,"
                     "\"session_id\":\"") +
             kSession + "\"," HANDLES
                        ",\"quality\":\"present-frametime\",\"present_count\":18446744073709551615,"
                        "\"present_frametime_us\":18446744073709551615}"},
        {"display-latency", kSmallMessageBytes,
         [](std::span<char> out) { return format_display_latency_sample(out, kPid, kSession, kU64, kU64, kU64, kU64); },
         std::string("{\"v\":1,\"type\":\"timing\",\"measurement\":\"display-latency\",\"pid\":2147483647,"
                     "\"session_id\":\"") +
             kSession + "\"," HANDLES
                        ",\"quality\":\"present-wait\",\"present_id\":18446744073709551615,"
                        "\"display_latency_us\":18446744073709551615}"},
        {"present-id-inject", kSmallMessageBytes,
         [](std::span<char> out) {
             return format_inject_debug_event(out, kPid, kU64, kU64, kU64, false, false, false, kU64);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"present-id-inject\",\"pid\":2147483647," HANDLES
         ",\"count\":18446744073709551615,\"chain_has_present_id\":false,\"present_id_at_head\":false,"
         "\"want_inject\":false,\"injected_present_id\":18446744073709551615}"},
        {"present-wait-result", kSmallMessageBytes,
         [](std::span<char> out) { return format_wait_result_debug(out, kPid, kU64, kU64, kU64, kI32, kU64); },
         "{\"v\":1,\"type\":\"status\",\"event\":\"present-wait-result\",\"pid\":2147483647," HANDLES
         ",\"present_id\":18446744073709551615,\"result\":-2147483648,\"display_latency_us\":18446744073709551615}"},
    };
}

TEST(TelemetryFormats, WorstCaseMessagesAreExactFitTheirBuffersAndAreDroppedWholeWhenTooBig) {
    for (const MessageCase& message : worst_case_messages()) {
        SCOPED_TRACE(message.name);
        std::vector<char> buffer(message.buffer_bytes, '\0');
        std::size_t length = message.format(buffer);
        ASSERT_EQ(std::string(buffer.data(), length), message.expected);
        EXPECT_LT(length, message.buffer_bytes);

        // The message needs its length plus one byte; one less drops it.
        std::vector<char> exact(message.expected.size() + 1, '\0');
        EXPECT_EQ(message.format(exact), message.expected.size());
        std::vector<char> short_by_one(message.expected.size(), '\0');
        EXPECT_EQ(message.format(short_by_one), 0u);
    }
}

}  // namespace
