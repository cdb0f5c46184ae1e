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
#include "marker_timing.hpp"
#include "telemetry_events.hpp"

namespace {

using namespace dzlayer;

// The limits are taken by printed length, not by value. A pid is widened to 64 bits here, but its
// largest value is still that of pid_t, so it prints as the 10 digits 2147483647.
constexpr std::int64_t kPid = std::numeric_limits<pid_t>::max();
// Prints as 20 digits in decimal; as a handle it prints as 0x and 16 times f.
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32 = std::numeric_limits<std::uint32_t>::max();
// The minimum rather than the maximum: the sign makes -2147483648 11 characters, one more than
// 2147483647 or the largest unsigned 32-bit number.
constexpr std::int32_t kI32 = std::numeric_limits<std::int32_t>::min();
// VkResult has negative enumerators, so its range takes this value and a plain cast is defined.
// The enums filled by memcpy below have none.
constexpr auto kResult = static_cast<VkResult>(kI32);
constexpr const char* kSession = "1234567890123456789012345678901234567890123456789012345678901234";  // 64 digits
// The fourth value is the marker count, printed as marker_count by the messages that end in
// FLAG_KEYS. The marker-proxy message takes the same flags but prints no marker_count.
const DeviceTelemetryFlags kNoFlags{false, false, false, kU64};

// A macro, because adjacent string literals are joined at compile time and a const char* could not
// be. It has no comma at either end; the text around it supplies them.
#define HANDLES "\"device\":\"0xffffffffffffffff\",\"swapchain\":\"0xffffffffffffffff\""
// What kNoFlags prints as, again without outer commas. The flow-state message cannot use it: the
// present-wait and present-id flags stand there between the functions flag and marker_count.
#define FLAG_KEYS                                                                                   \
    "\"vk_nv_low_latency2_advertised\":false,\"vk_nv_low_latency2_requested\":false,"               \
    "\"vk_nv_low_latency2_functions\":false,\"marker_count\":18446744073709551615"

// The smallest and the largest number of 16 digits. Their difference, 8999999999999999, has 16
// digits too, so the times and the intervals computed from them are equally long in the driver
// report.
constexpr std::uint64_t kReportStartUs = 1'000'000'000'000'000;
constexpr std::uint64_t kReportEndUs = 9'999'999'999'999'999;

// A frame report whose start times are start and whose other times are end.
VkLatencyTimingsFrameReportNV driver_report_with_times(std::uint64_t start, std::uint64_t end) {
    // The braces zero what is not set below, sType and pNext; the present ID and the times are all
    // assigned.
    VkLatencyTimingsFrameReportNV report{};
    report.presentID = kU64;
    // These are times an interval is measured from, so they get the smaller value:
    // input_to_present_us is the present's end less the input sample, 9999999999999999 -
    // 1000000000000000 = 8999999999999999. Were start greater than end, the subtraction would not
    // give such an interval.
    report.inputSampleTimeUs = report.renderSubmitStartTimeUs = report.presentStartTimeUs = start;
    report.gpuRenderStartTimeUs = start;
    // The simulation start belongs with the late times although it is a start: the driver report
    // prints it as a time but prints no simulation interval, so nothing is measured from it.
    report.simStartTimeUs = report.simEndTimeUs = report.renderSubmitEndTimeUs = report.presentEndTimeUs = end;
    report.driverStartTimeUs = report.driverEndTimeUs = report.osRenderQueueStartTimeUs = end;
    report.osRenderQueueEndTimeUs = report.gpuRenderEndTimeUs = end;
    return report;
}

// One message with the size its family's buffer has in the layer's constants. format has its
// arguments bound and takes just the buffer, so the test can call it again with buffers of other
// sizes.
struct MessageCase {
    const char* name;
    std::size_t buffer_bytes;
    // Writes into the span and returns the length of the message without the extra byte it needs,
    // or 0 when the message was dropped.
    std::function<std::size_t(std::span<char>)> format;
    std::string expected;
};

// Builds the inputs first, then the table. The lambdas must capture these locals by value: they
// are called after this function has returned, when a reference would dangle.
std::vector<MessageCase> worst_case_messages() {
    VkSwapchainCreateInfoKHR create_info{};
    // Comes out as old_swapchain, a third handle beside the two of HANDLES.
    create_info.oldSwapchain = layertest::fake_handle<VkSwapchainKHR>(kU64);
    create_info.minImageCount = kU32;
    create_info.imageExtent = {kU32, kU32};
    // An application in C may store any 32-bit value in an enum field.
    std::memcpy(&create_info.imageFormat, &kI32, sizeof kI32);
    // Copied as bytes for the same reason as the format: VkPresentModeKHR has no negative
    // enumerators, so casting kI32 to it would be undefined. No present mode has this value, hence
    // the name UNKNOWN in the expected text.
    std::memcpy(&create_info.presentMode, &kI32, sizeof kI32);
    // The two VK_FALSE are the low-latency mode and its boost, and kU32 is the minimum interval in
    // microseconds.
    VkLatencySleepModeInfoNV sleep_mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_FALSE, VK_FALSE, kU32};
    // Fields not assigned below keep their defaults; the expected text shows the swapchain's
    // latency mode and the extension flags as false.
    FlowSnapshot snapshot;
    snapshot.marker_count = kU64;
    snapshot.live_swapchain_count = kU64;
    snapshot.present_count = kU64;
    snapshot.last_vulkan_present_id = kU64;
    snapshot.latest_marker_present_id = kU64;
    // Gives the six IDs kept by marker group, from last_input_sample_present_id to
    // last_oob_present_present_id in the message.
    snapshot.last_present_id_by_group.fill(kU64);
    snapshot.last_driver_report_present_id = kU64;
    snapshot.driver_report_duplicate_count = kU64;
    // Every interval measured, as long as it can be.
    MarkerTiming timing;
    // All bits set, which also makes marker_bits as long as it can be, 4294967295.
    timing.marker_bits = kU32;
    // Starts of 1 against ends of kU64 give intervals of 18446744073709551614, one less than the
    // largest number and still 20 digits.
    timing.input_sample_us = timing.simulation_start_us = timing.render_submit_start_us = timing.present_start_us = 1;
    timing.simulation_end_us = timing.render_submit_end_us = timing.present_end_us = kU64;
    // The end for sim_to_oob_present_us and input_to_oob_present_us, which are measured apart from
    // the ordinary present's intervals.
    timing.out_of_band_present_end_us = kU64;
    // The one signed time of the message. -9223372036854775808 takes 20 characters with its sign,
    // while the largest positive value has 19 digits.
    timing.present_marker_lag_us = std::numeric_limits<std::int64_t>::min();
    VkLatencyTimingsFrameReportNV report = driver_report_with_times(kReportStartUs, kReportEndUs);
    // The four kU64 print as the sample count, the driver report count, the duplicate count and
    // gpu_frame_time_us, which the Vulkan report itself has no member for; kU32 prints as
    // marker_bits.
    DriverReportCounts counts{kU64, kU64, kU64, kU64, kU32, false, false, false};
    MarkerCounts marker_counts;
    // The coverage message prints eleven of these counts. It has no key for the trigger-flash
    // marker, so a slot for that one would not lengthen it.
    marker_counts.by_slot.fill(kU64);

    return {
        {"generic status", kGenericStatusBytes,
         [](std::span<char> out) {
             // The three kU64 are the device, the swapchain and the count.
             return format_status_event(out, kPid, "latency-timing-query-disabled", kU64, kU64, kU64, kNoFlags);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"latency-timing-query-disabled\",\"pid\":2147483647," HANDLES
         ",\"count\":18446744073709551615," FLAG_KEYS "}"},
        {"swapchain status", kSwapchainStatusBytes,
         [create_info](std::span<char> out) {
             // The pointer is to the lambda's own copy of create_info, which lives as long as the
             // MessageCase. The count of 1 in the expected text is not among the arguments: the
             // formatter writes it itself. The last kU64 is the number of live swapchains, and
             // false is the swapchain's latency mode.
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
             // The true prints as has_latency_sleep_mode, followed by the values of sleep_mode.
             // The two kU64 after it are the duplicate count and the present count.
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
             // The queue is a third handle here, after the device and the swapchain. kI32 is the
             // queue type, printed as a signed number, and the kU64 before the snapshot is the
             // sleep value. The flags and marker_count come from the snapshot, so kNoFlags is not
             // passed.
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
             // The three flags are chain_has_present_id, present_id_at_head and want_inject, and
             // the last kU64 is the injected present ID.
             return format_inject_debug_event(out, kPid, kU64, kU64, kU64, false, false, false, kU64);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"present-id-inject\",\"pid\":2147483647," HANDLES
         ",\"count\":18446744073709551615,\"chain_has_present_id\":false,\"present_id_at_head\":false,"
         "\"want_inject\":false,\"injected_present_id\":18446744073709551615}"},
        {"present-wait-result", kSmallMessageBytes,
         [](std::span<char> out) { return format_wait_result_debug(out, kPid, kU64, kU64, kU64, kI32, kU64); },
         "{\"v\":1,\"type\":\"status\",\"event\":\"present-wait-result\",\"pid\":2147483647," HANDLES
         ",\"present_id\":18446744073709551615,\"result\":-2147483648,\"display_latency_us\":18446744073709551615}"},
        {"marker-proxy", kLatencySampleBytes,
         [timing](std::span<char> out) {
             // This message has the same GPU and driver keys as a driver report, but markers
             // measure none of them: timing_count, gpu_frame_time_us and the GPU and driver times
             // are 0 in the expected text whatever timing holds. The kU64 after timing is the
             // sample count.
             return format_marker_timing_sample(out, kPid, kSession, kU64, kU64, kU64, timing, kU64, kNoFlags);
         },
         "{\"v\":1,\"type\":\"timing\",\"measurement\":\"marker-proxy\",\"pid\":2147483647,\"session_id\":\"12345678901234567"
         "89012345678901234567890123456789012345678901234\",\"device\":\"0xffffffffffffffff\",\"swapchain\":\"0xffffff"
         "ffffffffff\",\"present_id\":18446744073709551615,\"quality\":\"reflex-input-present\",\"timing_count\":0,\"sam"
         "ple_count\":18446744073709551615,\"marker_bits\":4294967295,\"vk_nv_low_latency2_advertised\":false,\"vk_n"
         "v_low_latency2_requested\":false,\"vk_nv_low_latency2_functions\":false,\"gpu_frame_time_us\":0,\"render_s"
         "ubmit_us\":18446744073709551614,\"input_to_present_us\":18446744073709551614,\"sim_us\":18446744073709551"
         "614,\"present_marker_us\":18446744073709551614,\"sim_to_present_us\":18446744073709551614,\"submit_to_pre"
         "sent_us\":18446744073709551614,\"sim_to_oob_present_us\":18446744073709551614,\"input_to_oob_present_us\""
         ":18446744073709551614,\"present_marker_lag_us\":-9223372036854775808,\"gpu_render_start_us\":0,\"gpu_rend"
         "er_end_us\":0,\"driver_start_us\":0,\"driver_end_us\":0}"},
        // Report times of 16 digits: microseconds since 1970 for centuries to come.
        {"driver-report", kLatencySampleBytes,
         [report, counts](std::span<char> out) {
             // The present ID comes from the report itself and kU32 is the timing count. The four
             // intervals in the expected text are the formatter's own subtractions, so this case
             // checks them as well as the layout.
             return format_driver_report(out, kPid, kSession, kU64, kU64, report, kU32, counts);
         },
         "{\"v\":1,\"type\":\"timing\",\"measurement\":\"driver-report\",\"pid\":2147483647,\"session_id\":\"1234567890123456"
         "789012345678901234567890123456789012345678901234\",\"device\":\"0xffffffffffffffff\",\"swapchain\":\"0xfffff"
         "fffffffffff\",\"present_id\":18446744073709551615,\"quality\":\"reflex-input-present\",\"timing_count\":42949"
         "67295,\"sample_count\":18446744073709551615,\"driver_report_count\":18446744073709551615,\"driver_report_"
         "duplicate_count\":18446744073709551615,\"marker_bits\":4294967295,\"vk_nv_low_latency2_advertised\":false"
         ",\"vk_nv_low_latency2_requested\":false,\"vk_nv_low_latency2_functions\":false,\"gpu_frame_time_us\":18446"
         "744073709551615,\"gpu_render_us\":8999999999999999,\"render_submit_us\":8999999999999999,\"render_present"
         "_us\":8999999999999999,\"input_to_present_us\":8999999999999999,\"input_sample_us\":1000000000000000,\"sim"
         "_start_us\":9999999999999999,\"sim_end_us\":9999999999999999,\"render_submit_start_us\":1000000000000000,"
         "\"render_submit_end_us\":9999999999999999,\"present_start_us\":1000000000000000,\"present_end_us\":9999999"
         "999999999,\"driver_start_us\":9999999999999999,\"driver_end_us\":9999999999999999,\"os_render_queue_start"
         "_us\":9999999999999999,\"os_render_queue_end_us\":9999999999999999,\"gpu_render_start_us\":10000000000000"
         "00,\"gpu_render_end_us\":9999999999999999}"},
        {"base-frame-marker-pacing", kBaseFrameSampleBytes,
         [](std::span<char> out) {
             // The marker is written twice, as its Vulkan number, 10, and as a name. The last two
             // kU64 are the base frame's ID and its frame time.
             return format_base_frame_marker_sample(out, kPid, kSession, kU64, kU64, kU64, kU64,
                                                    VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV);
         },
         "{\"v\":1,\"type\":\"timing\",\"measurement\":\"base-frame-marker-pacing\",\"pid\":2147483647,\"session_id\":\"12345"
         "67890123456789012345678901234567890123456789012345678901234\",\"device\":\"0xffffffffffffffff\",\"swapchai"
         "n\":\"0xffffffffffffffff\",\"quality\":\"base-frame-marker\",\"base_frame_id\":18446744073709551615,\"base_fra"
         "me_frametime_us\":18446744073709551615,\"marker\":10,\"marker_name\":\"oob-present-start\"}"},
        {"latency-marker-coverage", kMarkerCoverageBytes,
         [counts = marker_counts](std::span<char> out) {
             // counts is the lambda's copy of marker_counts, not the DriverReportCounts of that
             // name in the enclosing function.
             return format_marker_coverage_event(out, kPid, kU64, kU64, kU64, counts, kNoFlags);
         },
         "{\"v\":1,\"type\":\"status\",\"event\":\"latency-marker-coverage\",\"pid\":2147483647,\"device\":\"0xffffffffffffff"
         "ff\",\"swapchain\":\"0xffffffffffffffff\",\"count\":18446744073709551615,\"simulation_start\":184467440737095"
         "51615,\"simulation_end\":18446744073709551615,\"render_submit_start\":18446744073709551615,\"render_submi"
         "t_end\":18446744073709551615,\"present_start\":18446744073709551615,\"present_end\":18446744073709551615,"
         "\"input_sample\":18446744073709551615,\"out_of_band_render_submit_start\":18446744073709551615,\"out_of_b"
         "and_render_submit_end\":18446744073709551615,\"out_of_band_present_start\":18446744073709551615,\"out_of"
         "_band_present_end\":18446744073709551615,\"vk_nv_low_latency2_advertised\":false,\"vk_nv_low_latency2_re"
         "quested\":false,\"vk_nv_low_latency2_functions\":false,\"marker_count\":18446744073709551615}"},
    };
}

// Formats each case three times: into its family's buffer, into one that just holds it, and into
// one a byte smaller. A new message kind is covered by adding a case to the table; a key added to
// a message must be added to its expected text here, and may call for a larger buffer constant.
TEST(TelemetryFormats, WorstCaseMessagesAreExactFitTheirBuffersAndAreDroppedWholeWhenTooBig) {
    for (const MessageCase& message : worst_case_messages()) {
        // Puts the case's name into failure messages, since the assertions below are shared by all
        // cases.
        SCOPED_TRACE(message.name);
        std::vector<char> buffer(message.buffer_bytes, '\0');
        std::size_t length = message.format(buffer);
        // The string is built from the returned length, so a wrong length fails as well as wrong
        // text. ASSERT ends the whole test at the first mismatch, because the sizes below are
        // taken from the expected text and mean nothing for another message.
        ASSERT_EQ(std::string(buffer.data(), length), message.expected);
        // Strictly less: a length equal to the buffer size would leave no room for the extra byte.
        EXPECT_LT(length, message.buffer_bytes);

        // The message needs its length plus one byte; one less drops it.
        std::vector<char> exact(message.expected.size() + 1, '\0');
        // For a message of 300 characters, a buffer of 301 bytes must return 300, and the one of
        // 300 bytes below must return 0.
        EXPECT_EQ(message.format(exact), message.expected.size());
        std::vector<char> short_by_one(message.expected.size(), '\0');
        // 0 is how a formatter says that it dropped the message; a shortened length here would
        // mean that cut JSON could be sent.
        EXPECT_EQ(message.format(short_by_one), 0u);
    }
}

}  // namespace

namespace {

// Times at the very end of the 64-bit range do not fit a driver report's buffer: the report is
// dropped whole rather than cut.
TEST(TelemetryFormats, ADriverReportOfExtremeTimesIsDroppedWhole) {
    // The start is the smallest number of 20 digits; it is above the signed 64-bit range, hence
    // the u. The 13 times grow from 16 to 20 digits and the four intervals to the 19 digits of
    // 8446744073709551615, so the message would be 13 * 4 + 4 * 3 = 64 characters longer than the
    // worst case in the table.
    VkLatencyTimingsFrameReportNV report = driver_report_with_times(10'000'000'000'000'000'000u, kU64);
    // The same counts as in the table, so that the times alone make the difference between fitting
    // and being dropped.
    DriverReportCounts counts{kU64, kU64, kU64, kU64, kU32, false, false, false};
    std::vector<char> buffer(kLatencySampleBytes, '\0');
    // If kLatencySampleBytes grows by enough to hold the longer report, this expectation fails and
    // the limit has to be thought over again.
    EXPECT_EQ(format_driver_report(buffer, kPid, kSession, kU64, kU64, report, kU32, counts), 0u);
}

}  // namespace
