// The contract between the two deliverables on the latency socket: every timing message the
// layer formats is read by the daemon's datagram reader and statistics as the figure the layer
// meant, and every status message is ignored. The daemon's code is linked here for the test
// only; the layer itself never links it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "marker_timing.hpp"
#include "profile/frametime.hpp"
#include "profile/latency_rx.hpp"
#include "support/latency_support.hpp"
#include "telemetry_events.hpp"

namespace {

using namespace dzlayer;

// Feeds the output of the layer's formatters straight into the daemon's datagram handler, with no
// socket between them. Each test formats samples into strings, passes them in order to a Received,
// and checks the stored events and the statistics computed from them. A Received keeps one
// receiver state over all its datagrams, so order and repeats matter, and a case that must not see
// earlier samples builds a new one. Times go in as microseconds and come back as milliseconds or
// frames per second.
constexpr std::int64_t kPid = 4242;
constexpr std::uint64_t kDevice = 0x55d0c1a2b3c0;
constexpr std::uint64_t kSwapchain = 0x55d0c1a2f000;
const DeviceTelemetryFlags kFlags{true, true, true, 12};

// A message as the layer's sender would put it on the socket.
std::string formatted(const std::function<std::size_t(std::span<char>)>& format) {
    // The string is cut at the length the formatter returns, not at a terminator. A length of 0
    // means that no message was written; it fails the test but still yields an empty string.
    std::array<char, 2048> buffer{};
    std::size_t length = format(buffer);
    EXPECT_GT(length, 0u);
    return std::string(buffer.data(), length);
}

std::string pacing(std::uint64_t frametime_us, std::uint64_t count, const char* session = "") {
    return formatted([&](std::span<char> out) {
        return format_present_pacing_sample(out, kPid, session, kDevice, kSwapchain, frametime_us, count);
    });
}

// The daemon's receiver state after it handled the datagrams, and whether each was kept.
struct Received {
    LatencyReceiverState state;
    std::vector<bool> stored;

    explicit Received(const std::vector<std::string>& datagrams) {
        // One flag is added per datagram, so stored[i] belongs to datagrams[i].
        for (const std::string& datagram : datagrams) stored.push_back(vztest::handle_latency_datagram(state, datagram));
    }
    LatencyStatistics statistics() {
        // The clock is read at each call and not when the datagrams were handled, so the
        // statistics see the samples at their real age.
        auto result = compute_latency_statistics(state, std::nullopt, monotonic_seconds());
        EXPECT_TRUE(result.has_value());
        // A missing result has failed the test by now; the default statistics let the remaining
        // checks run and report without an exception.
        return result.value_or(LatencyStatistics{});
    }
};

TEST(TimingContract, PresentPacingAt16667MicrosecondsIsSixtyFramesPerSecond) {
    std::vector<std::string> datagrams;
    // An interval needs two presents, so the first sample carries count 2. Counts 2 to 9 make the
    // eight samples expected below.
    for (std::uint64_t count = 2; count <= 9; ++count) datagrams.push_back(pacing(16'667, count));
    Received received(datagrams);
    EXPECT_EQ(received.stored, std::vector<bool>(8, true));
    EXPECT_EQ(received.state.events.back().present_frametime_us, 16'667);
    LatencyStatistics statistics = received.statistics();
    EXPECT_EQ(statistics.present_fps_text, "60");
    // No marker samples were sent, so the base rate falls back to the present pacing and equals
    // the present rate.
    EXPECT_EQ(statistics.base_fps_text, "60");
    EXPECT_EQ(statistics.fps_source, "present-pacing");
    EXPECT_DOUBLE_EQ(statistics.present_p50_ms.value_or(0), 16.667);
    // The figure itself is not rounded: 1,000,000 / 16,667 is about 59.9988, and only the text
    // shows it as 60.
    EXPECT_NEAR(statistics.present_fps.value_or(0), 1e6 / 16'667, 1e-9);
    EXPECT_EQ(statistics.game_pid, std::optional<std::string>("4242"));
    EXPECT_EQ(statistics.session, std::nullopt);  // the layer's empty session id is none
}

TEST(TimingContract, TheTelemetrySessionIdentifiesTheGame) {
    std::vector<std::string> datagrams;
    for (std::uint64_t count = 2; count <= 5; ++count) datagrams.push_back(pacing(20'000, count, "0071"));
    Received received(datagrams);
    LatencyStatistics statistics = received.statistics();
    // The session stays text: read as a number, "0071" would become 71 and no longer match.
    EXPECT_EQ(statistics.session, std::optional<std::string>("0071"));
    EXPECT_EQ(statistics.present_fps_text, "50");
    EXPECT_EQ(received.state.session_id, std::optional<std::string>("0071"));
}

TEST(TimingContract, BaseFrameMarkerPacingGivesTheGamesOwnFrameRate) {
    std::vector<std::string> datagrams;
    // Each round adds a marker sample and then a pacing sample with the same interval. The present
    // count runs one ahead of the frame, so frame 1 goes with count 2.
    for (std::uint64_t frame = 1; frame <= 6; ++frame) {
        datagrams.push_back(formatted([&](std::span<char> out) {
            return format_base_frame_marker_sample(out, kPid, "", kDevice, kSwapchain, frame, 25'000,
                                                   VK_LATENCY_MARKER_PRESENT_START_NV);
        }));
        datagrams.push_back(pacing(25'000, frame + 1));
    }
    Received received(datagrams);
    // The marker sample was pushed first, so it is at the front; the back holds a pacing sample,
    // which has no marker name to check.
    EXPECT_EQ(received.state.events.front().marker_name, "present-start");
    EXPECT_EQ(received.state.events.front().base_frame_frametime_us, 25'000);
    LatencyStatistics statistics = received.statistics();
    // Both kinds of sample give 1,000,000 / 25,000 = 40, so the rate alone cannot tell them apart.
    // Only the source shows that the markers were preferred.
    EXPECT_EQ(statistics.fps_source, "base-frame-marker");
    EXPECT_EQ(statistics.base_fps_text, "40");
    EXPECT_DOUBLE_EQ(statistics.marker_p50_ms.value_or(0), 25.0);
}

TEST(TimingContract, MarkerProxySamplesCarryTheirIntervals) {
    MarkerTiming timing;
    // The bits add up to 97, the value the daemon must read back.
    timing.marker_bits = 1 | 32 | 64;
    timing.input_sample_us = 1'000;
    timing.simulation_start_us = 3'000;
    timing.present_end_us = 21'000;
    std::string datagram = formatted([&](std::span<char> out) {
        return format_marker_timing_sample(out, kPid, "", kDevice, kSwapchain, 77, timing, 1, kFlags);
    });
    Received received({datagram});
    ASSERT_EQ(received.stored, std::vector<bool>{true});
    const LatencyEvent& event = received.state.events.back();
    EXPECT_TRUE(event.marker_proxy);
    EXPECT_EQ(event.marker_bits, 97);
    // 21,000 - 1,000 = 20,000 from the input sample, and 21,000 - 3,000 = 18,000 from the
    // simulation start.
    EXPECT_EQ(event.input_to_present_us, 20'000);
    EXPECT_EQ(event.sim_to_present_us, 18'000);
    // No out-of-band present end has been set, so this interval is 0 and not a negative
    // difference.
    EXPECT_EQ(event.input_to_oob_present_us, 0);
    // The latency is the interval from the input, 20 ms, not the shorter 18 ms from the simulation
    // start.
    EXPECT_DOUBLE_EQ(received.statistics().latency_ms.value_or(0), 20.0);

    // The out-of-band figures are the ones that count once frame generation shows.
    timing.out_of_band_present_end_us = 31'000;
    datagram = formatted([&](std::span<char> out) {
        return format_marker_timing_sample(out, kPid, "", kDevice, kSwapchain, 78, timing, 2, kFlags);
    });
    // A new receiver state keeps the earlier sample out. This one holds both present ends, giving
    // 20,000 and 30,000 from the input, and the statistics must pick the second.
    Received with_oob({datagram});
    EXPECT_EQ(with_oob.state.events.back().input_to_oob_present_us, 30'000);
    EXPECT_DOUBLE_EQ(with_oob.statistics().latency_ms.value_or(0), 30.0);
}

TEST(TimingContract, DriverReportsAreKeptOnceAndTheLayersRepeatsDropped) {
    VkLatencyTimingsFrameReportNV report{};
    report.presentID = 500;
    report.inputSampleTimeUs = 10'000;
    report.presentStartTimeUs = 19'000;
    report.presentEndTimeUs = 22'000;
    report.gpuRenderStartTimeUs = 15'000;
    report.gpuRenderEndTimeUs = 21'000;
    // The lambda holds report by reference, so a changed presentID shows in later calls, while the
    // strings already made keep the old one.
    auto sample = [&](std::uint64_t duplicates) {
        DriverReportCounts counts{1, 1, duplicates, 0, 0, true, true, true};
        return formatted([&](std::span<char> out) {
            return format_driver_report(out, kPid, "", kDevice, kSwapchain, report, 1, counts);
        });
    };
    std::string first = sample(0);
    std::string repeat = sample(1);  // the newest report sent again by the layer
    // The new id comes with a duplicate count of 0, whereas the repeat had the old id 500 and a
    // count of 1.
    report.presentID = 501;
    std::string next = sample(0);
    Received received({first, repeat, next});
    EXPECT_EQ(received.stored, (std::vector<bool>{true, false, true}));
    // 22,000 - 10,000 = 12,000: the interval runs to the present end. Up to the present start it
    // would be 9,000.
    EXPECT_EQ(received.state.events.back().input_to_present_us, 12'000);
    EXPECT_DOUBLE_EQ(received.statistics().latency_ms.value_or(0), 12.0);
    const DriverReportStream& stream = received.state.driver_report_streams.begin()->second;
    // The stream remembers the newest id it kept, so it has moved from 500 to 501.
    EXPECT_EQ(stream.last_present_id, 501);
}

TEST(TimingContract, DisplayLatencySamplesGiveTheDisplayLatency) {
    std::vector<std::string> datagrams;
    // Each sample has a present id of its own, so none of the three repeats another.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        datagrams.push_back(formatted([&](std::span<char> out) {
            return format_display_latency_sample(out, kPid, "", kDevice, kSwapchain, id, 8'000);
        }));
    }
    Received received(datagrams);
    EXPECT_EQ(received.state.events.back().display_latency_us, 8'000);
    EXPECT_DOUBLE_EQ(received.statistics().display_latency_ms.value_or(0), 8.0);
}

TEST(TimingContract, StatusMessagesAreIgnored) {
    FlowSnapshot snapshot;
    VkLatencySleepModeInfoNV mode{};
    MarkerCounts counts;
    // Several of these speak of presents, waits or markers, as the timing samples do, so the
    // daemon has to tell them apart by more than a familiar word.
    const std::vector<std::string> status = {
        formatted([&](std::span<char> out) {
            return format_status_event(out, kPid, "present", kDevice, kSwapchain, 1, kFlags);
        }),
        formatted([&](std::span<char> out) {
            return format_swapchain_event(out, kPid, "create-swapchain", kDevice, kSwapchain, nullptr, 1, false, kFlags);
        }),
        formatted([&](std::span<char> out) {
            return format_latency_sleep_mode_event(out, kPid, "latency-sleep-mode-set", kDevice, kSwapchain, 1,
                                                   VK_SUCCESS, true, mode, 0, 0, kFlags);
        }),
        formatted([&](std::span<char> out) {
            return format_flow_state_event(out, kPid, "present-flow", kDevice, kSwapchain, 0, 1, VK_SUCCESS, -1, 0,
                                           snapshot);
        }),
        formatted([&](std::span<char> out) {
            return format_inject_debug_event(out, kPid, kDevice, kSwapchain, 1, false, false, true, 1);
        }),
        formatted([&](std::span<char> out) {
            return format_wait_result_debug(out, kPid, kDevice, kSwapchain, 1, 0, 1'000);
        }),
        formatted([&](std::span<char> out) {
            return format_marker_coverage_event(out, kPid, kDevice, kSwapchain, 1, counts, kFlags);
        }),
    };
    Received received(status);
    // The expected flags take their size from the list, so a status message added above is checked
    // without a change here.
    EXPECT_EQ(received.stored, std::vector<bool>(status.size(), false));
    // Checked besides the flags, because a handler could report false and still have left an event
    // behind.
    EXPECT_TRUE(received.state.events.empty());
}

}  // namespace
