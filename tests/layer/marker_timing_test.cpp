// Latency markers and the driver's frame reports against the fake next layer, with the layer's
// clock in the test's hand: what each marker sequence measures and sends, base-frame pacing,
// the bounded per-present-id state, the de-duplication of frame reports, and the recovery of a
// report stream that keeps repeating.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <initializer_list>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "latency_layer.hpp"
#include "marker_timing.hpp"
#include "support/layer_fixture.hpp"

namespace {

using namespace dzlayer;
using namespace layertest;

// A device with VK_NV_low_latency2, one queue and one swapchain, and the layer's clock.
class LatencyTest : public LayerTest {
protected:
    // The order matters: the extension is advertised before new_device requests it, and the queue
    // and swapchain are made from that device. Tests that need a device without the extension make
    // their own.
    void SetUp() override {
        LayerTest::SetUp();
        next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2);
        device = new_device({VK_NV_LOW_LATENCY_2_EXTENSION_NAME});
        queue = get_queue(device);
        swapchain = create_swapchain(device);
    }

    // Goes in through the layer's own entry point, like an application's call. The function
    // returns nothing, so tests judge a marker by the messages it sends and by the records it
    // leaves behind. The marker's time is whatever the clock reads during this call, so the clock
    // has to be set first.
    void marker(VkLatencyMarkerNV kind, std::uint64_t present_id) {
        VkSetLatencyMarkerInfoNV info{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, present_id, kind};
        hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV")(device, swapchain, &info);
    }

    // The info may be null: that is how a test makes the layer forget its mode. The result is the
    // one the layer hands back to the application, so a failure queued in the fake next layer
    // shows up here.
    VkResult set_sleep_mode(const VkLatencySleepModeInfoNV* info) {
        return hook<PFN_vkSetLatencySleepModeNV>("vkSetLatencySleepModeNV")(device, swapchain, info);
    }

    // As a member it is constructed before SetUp runs, so it already exists when the device and
    // swapchain are created.
    FakeClock clock;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
};

// ---------------------------------------------------------------------------------------------
// Markers.

struct MarkerStep {
    // Kept as a plain integer so that a step can hold -1 or 12; it is cast to the enumeration only
    // when the marker is set.
    std::int32_t marker;  // a VkLatencyMarkerNV value, or one outside the enumeration
    std::uint64_t present_id;
    std::uint64_t at_us;  // the layer's clock when the marker is set
    bool present_before = false;  // the swapchain presents 300 µs before
};

// What one "marker-proxy" sample says: its quality, marker bits and the intervals it measured.
struct ExpectedSample {
    std::string quality;
    // One bit for each kind of marker seen so far for the present id. Simulation start is 1,
    // present end 32 and input sample 64, so 33 means a simulation start and a present end.
    std::uint32_t marker_bits;
    nlohmann::json intervals;  // the keys given must have these values; every other interval is 0
};

// Only these keys are compared. An interval named in an ExpectedSample but absent from this list
// would go unchecked, so a new interval has to be added here as well.
const char* const kIntervalKeys[] = {"render_submit_us",     "input_to_present_us",   "sim_us",
                                     "present_marker_us",    "sim_to_present_us",     "submit_to_present_us",
                                     "sim_to_oob_present_us", "input_to_oob_present_us", "present_marker_lag_us"};

// Runs each case step by step and gathers the "marker-proxy" samples. A sample goes out only when
// a marker completes an interval not yet measured for its present id, so a whole frame sends three
// while a repeated present end sends none. In that frame, bits 64+1+2 give 67, the render submit
// pair adds 4+8 for 79, and the present pair adds 16+32 for 127. The trigger flash takes no bit,
// so the out-of-band present end, value 11, is 1024, and with the simulation start 1025.
TEST_F(LatencyTest, MarkerSequencesMeasureTheirIntervals) {
    constexpr auto SIM_START = VK_LATENCY_MARKER_SIMULATION_START_NV;
    constexpr auto SIM_END = VK_LATENCY_MARKER_SIMULATION_END_NV;
    constexpr auto RS_START = VK_LATENCY_MARKER_RENDERSUBMIT_START_NV;
    constexpr auto RS_END = VK_LATENCY_MARKER_RENDERSUBMIT_END_NV;
    constexpr auto P_START = VK_LATENCY_MARKER_PRESENT_START_NV;
    constexpr auto P_END = VK_LATENCY_MARKER_PRESENT_END_NV;
    constexpr auto INPUT = VK_LATENCY_MARKER_INPUT_SAMPLE_NV;
    constexpr auto OOB_P_END = VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_END_NV;
    struct Case {
        const char* name;
        std::vector<MarkerStep> steps;
        std::vector<ExpectedSample> samples;
    };
    // Each case on present ids of its own; times in µs of the layer's clock.
    const std::vector<Case> cases = {
        {"simulation start to present end, then a second present end",
         {{SIM_START, 10, 1000}, {P_END, 10, 1500}, {P_END, 10, 1700}},
         {{"reflex-sim-present", 33, {{"sim_to_present_us", 500}}}}},
        {"present start and end alone", {{P_START, 20, 1000}, {P_END, 20, 1250}},
         {{"reflex-marker-presence", 48, {{"present_marker_us", 250}}}}},
        {"a whole frame, the sample growing with each new interval",
         {{INPUT, 30, 1000},
          {SIM_START, 30, 1100},
          {SIM_END, 30, 1400},
          {RS_START, 30, 1500},
          {RS_END, 30, 1800},
          {P_START, 30, 1900},
          {P_END, 30, 2000}},
         {{"reflex-simulation", 67, {{"sim_us", 300}}},
          {"reflex-render-submit", 79, {{"sim_us", 300}, {"render_submit_us", 300}}},
          {"reflex-input-present",
           127,
           {{"sim_us", 300},
            {"render_submit_us", 300},
            {"input_to_present_us", 1000},
            {"present_marker_us", 100},
            {"sim_to_present_us", 900},
            {"submit_to_present_us", 500}}}}},
        {"out-of-band present end", {{SIM_START, 40, 1000}, {OOB_P_END, 40, 4000}},
         {{"reflex-sim-oob-present", 1025, {{"sim_to_oob_present_us", 3000}}}}},
        {"render submit end before its start measures nothing",
         {{RS_END, 50, 2000}, {RS_START, 50, 2500}}, {}},
        {"present end 300 µs after the swapchain's present: the lag",
         {{P_START, 60, 1000}, {P_END, 60, 1400, true}},
         {{"reflex-marker-presence", 48, {{"present_marker_us", 400}, {"present_marker_lag_us", 300}}}}},
        {"ignored: trigger flash, values above 11 and below 0, present id 0",
         {{VK_LATENCY_MARKER_TRIGGER_FLASH_NV, 70, 1000}, {12, 70, 1100}, {-1, 70, 1200}, {SIM_START, 0, 1300},
          {P_END, 0, 1400}},
         {}},
    };
    // Every case starts a second after the last, far more than the 4,000 µs the longest one spans,
    // so the clock never runs backwards and the present placed 300 µs early never falls before
    // zero.
    std::uint64_t base = 10'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 1'000'000;
        // The device's marker count runs on through all the cases, so each case compares its
        // growth and not its total.
        std::uint64_t markers_before = record_of(g_devices, device)->marker_count;
        std::uint64_t counted = 0;
        std::vector<nlohmann::json> samples;
        for (const MarkerStep& step : c.steps) {
            // The present takes place at its own time before the marker's. In the lag case it is
            // at 1,100 and the present end at 1,400, which makes the expected lag of 300.
            if (step.present_before) {
                clock.set(base + step.at_us - 300);
                present(queue, {swapchain});
            }
            clock.set(base + step.at_us);
            auto sent = messages_of([&] { marker(static_cast<VkLatencyMarkerNV>(step.marker), step.present_id); });
            for (auto& sample : named(sent, "marker-proxy")) samples.push_back(sample);
            // Markers without a bit and markers for present id 0 must leave the count alone, so
            // the case of ignored markers expects no growth from its five steps.
            counted += marker_bit(step.marker) != 0 && step.present_id != 0 ? 1 : 0;
        }
        EXPECT_EQ(record_of(g_devices, device)->marker_count, markers_before + counted);
        // An assertion that stops the test, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(samples.size(), c.samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE("sample " + std::to_string(i));
            const nlohmann::json& sample = samples[i];
            EXPECT_EQ(sample["quality"], c.samples[i].quality);
            EXPECT_EQ(sample["marker_bits"], c.samples[i].marker_bits);
            // A case keeps to one present id where it expects samples, so the first step's id
            // stands for them all.
            EXPECT_EQ(sample["present_id"], c.steps.front().present_id);
            // These samples are worked out from markers alone; a sample built from the driver's
            // reports gives the number of reports here.
            EXPECT_EQ(sample["timing_count"], 0);
            for (const char* key : kIntervalKeys) {
                // A key the case doesn't give is expected to be 0, so an unexpected interval fails
                // the test just as a wrong one does.
                EXPECT_EQ(sample[key], c.samples[i].intervals.value(key, 0)) << key;
            }
        }
    }
    // Every sample counted on the swapchain.
    EXPECT_EQ(record_of(g_swapchains, swapchain)->sample_count, 7u);
}

// Sets 600 markers, odd ones as simulation starts and even ones as out-of-band present starts,
// each on a present id of its own. The two messages are throttled to counts 1, 2, 3 and 600, while
// the counters and the forwarding to the next layer take in every marker.
TEST_F(LatencyTest, MarkerCountsAndCoverageAreReportedForTheFirstMarkersAndEvery600th) {
    std::vector<nlohmann::json> coverage;
    std::vector<int> reported;
    for (std::uint64_t i = 1; i <= 600; ++i) {
        auto kind = i % 2 == 1 ? VK_LATENCY_MARKER_SIMULATION_START_NV : VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV;
        auto sent = messages_of([&] { marker(kind, 1000 + i); });
        for (const auto& message : named(sent, "latency-marker")) reported.push_back(message["count"]);
        for (const auto& message : named(sent, "latency-marker-coverage")) coverage.push_back(message);
    }
    EXPECT_EQ(reported, (std::vector<int>{1, 2, 3, 600}));
    // Both messages follow the same throttle, so the last of the four coverage messages is the one
    // sent at marker 600, when each of the two kinds has been set 300 times.
    ASSERT_EQ(coverage.size(), 4u);
    EXPECT_EQ(coverage[3]["count"], 600);
    EXPECT_EQ(coverage[3]["marker_count"], 600);
    EXPECT_EQ(coverage[3]["simulation_start"], 300);
    EXPECT_EQ(coverage[3]["out_of_band_present_start"], 300);
    EXPECT_EQ(coverage[3]["present_end"], 0);
    EXPECT_EQ(coverage[3]["vk_nv_low_latency2_functions"], true);
    auto record = record_of(g_devices, device);
    EXPECT_EQ(record->latest_marker_present_id, 1600u);
    // Each group remembers its own latest id: the last odd step is 599, giving 1599, while the
    // last even one is 600, giving 1600, which is also the latest on the device.
    EXPECT_EQ(record->last_present_id_by_group[static_cast<std::size_t>(MarkerGroup::simulation)], 1599u);
    EXPECT_EQ(record->last_present_id_by_group[static_cast<std::size_t>(MarkerGroup::out_of_band_present)], 1600u);
    // Throttling applies to messages only; the driver must still get each marker.
    EXPECT_EQ(next.call_count("vkSetLatencyMarkerNV"), 600u);
}

// The id order, the marker bits and the marker times are bounded together, so an id has to leave
// all three at once. With 257 ids, one more than fits, the oldest goes and 2 becomes the front.
TEST_F(LatencyTest, OnlyTheLatest256PresentIdsAreKept) {
    for (std::uint64_t id = 1; id <= 257; ++id) marker(VK_LATENCY_MARKER_SIMULATION_START_NV, id);
    auto record = record_of(g_devices, device);
    EXPECT_EQ(record->present_id_order.size(), 256u);
    EXPECT_EQ(record->present_id_order.front(), 2u);
    EXPECT_EQ(record->marker_bits_by_present_id.size(), 256u);
    EXPECT_EQ(record->marker_timing_by_present_id.size(), 256u);
    EXPECT_FALSE(record->marker_timing_by_present_id.contains(1));

    // The evicted id starts afresh: its present end alone measures nothing.
    clock.advance(500);
    // Had the start of id 1 been kept, this present end 500 µs later would measure an interval and
    // the bits would be 33. They are 32, the present end alone, and bringing id 1 back pushes out
    // id 2, by then the oldest.
    auto sent = messages_of([&] { marker(VK_LATENCY_MARKER_PRESENT_END_NV, 1); });
    EXPECT_TRUE(named(sent, "marker-proxy").empty());
    EXPECT_EQ(record_of(g_devices, device)->marker_bits_by_present_id.at(1), 32u);
    EXPECT_FALSE(record_of(g_devices, device)->marker_timing_by_present_id.contains(2));
}

// Pacing is the time between two markers of the same kind on different present ids, kept for each
// kind on the swapchain. The second step must not move the time kept for frame 1, or frame 2 would
// measure 11,667 instead of 5,000 + 11,667 = 16,667. The render submit starts are 1,000 + 8,000 =
// 9,000 apart; the simulation start between them adds to the clock but is not paced.
TEST_F(LatencyTest, BaseFrameMarkersPaceFramesPerKind) {
    struct Step {
        VkLatencyMarkerNV marker;
        std::uint64_t present_id;
        std::uint64_t advance_us;
    };
    const Step steps[] = {
        {VK_LATENCY_MARKER_PRESENT_START_NV, 1, 0},          // first of its kind: time kept, nothing sent
        {VK_LATENCY_MARKER_PRESENT_START_NV, 1, 5'000},      // the same frame again: ignored
        {VK_LATENCY_MARKER_PRESENT_START_NV, 2, 11'667},     // 16,667 after the first
        {VK_LATENCY_MARKER_RENDERSUBMIT_START_NV, 2, 0},     // another kind starts its own
        {VK_LATENCY_MARKER_SIMULATION_START_NV, 3, 1'000},   // not a base-frame marker
        {VK_LATENCY_MARKER_RENDERSUBMIT_START_NV, 3, 8'000},
        {VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV, 3, 0},
        {VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV, 4, 0},  // the clock did not move
    };
    std::vector<std::string> samples;
    for (const Step& step : steps) {
        // The advance comes before the marker, so each step's figure is the time passed since the
        // step above it.
        clock.advance(step.advance_us);
        auto sent = messages_of([&] { marker(step.marker, step.present_id); });
        for (const auto& sample : named(sent, "base-frame-marker-pacing")) {
            samples.push_back(sample["marker_name"].get<std::string>() + " " + sample["marker"].dump() + " frame " +
                              sample["base_frame_id"].dump() + " " + sample["base_frame_frametime_us"].dump());
            EXPECT_EQ(sample["quality"], "base-frame-marker");
        }
    }
    EXPECT_EQ(samples, (std::vector<std::string>{"present-start 4 frame 2 16667", "rendersubmit-start 2 frame 3 9000"}));
    // A gap of 0 sends no sample, yet the frame is still remembered: the last id is 4, not 3, so
    // the next frame would be measured from this one.
    auto record = record_of(g_swapchains, swapchain);
    EXPECT_EQ(record->base_frame_markers[static_cast<std::size_t>(BaseFrameMarker::out_of_band_present_start)].last_present_id,
              4u);
}

// Pacing times live in the swapchain's record and the marker count in the device's, so a handle
// the layer never saw created has nowhere to keep a time but still counts.
TEST_F(LatencyTest, MarkersOfUnknownSwapchainsAreCountedButNotPaced) {
    auto unknown = new_fake_handle<VkSwapchainKHR>();
    VkSetLatencyMarkerInfoNV info{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, 5,
                                  VK_LATENCY_MARKER_PRESENT_START_NV};
    auto sent = messages_of([&] {
        hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV")(device, unknown, &info);
        clock.advance(100);
        // A new id 100 µs later would give a pacing sample on a known swapchain, so the absence of
        // one comes from the unknown handle.
        info.presentID = 6;
        hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV")(device, unknown, &info);
    });
    EXPECT_TRUE(named(sent, "base-frame-marker-pacing").empty());
    EXPECT_EQ(record_of(g_devices, device)->marker_count, 2u);

    // Without the next layer's function the marker is still counted.
    next.missing_functions.insert("vkSetLatencyMarkerNV");
    // Made after the function is taken away, so no earlier lookup can have found it for this
    // device. The count of 1 also shows that devices are counted apart from each other.
    VkDevice bare = new_device();
    VkSetLatencyMarkerInfoNV marker_info{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, 9,
                                         VK_LATENCY_MARKER_SIMULATION_START_NV};
    hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV")(bare, unknown, &marker_info);
    EXPECT_EQ(record_of(g_devices, bare)->marker_count, 1u);
}

// ---------------------------------------------------------------------------------------------
// Driver frame reports.

VkLatencyTimingsFrameReportNV frame_report(std::uint64_t present_id, std::uint64_t gpu_start = 0,
                                           std::uint64_t gpu_end = 0) {
    // Figures that are not given stay 0, which stands for a time the driver didn't report. The
    // quality and the check for a report of zeros only both depend on this.
    VkLatencyTimingsFrameReportNV report{};
    report.sType = VK_STRUCTURE_TYPE_LATENCY_TIMINGS_FRAME_REPORT_NV;
    report.presentID = present_id;
    report.gpuRenderStartTimeUs = gpu_start;
    report.gpuRenderEndTimeUs = gpu_end;
    return report;
}

// Keeps the order of sending, so comparing the result with a list checks order as well as content.
std::vector<std::uint64_t> ids_of(const std::vector<nlohmann::json>& samples) {
    std::vector<std::uint64_t> ids;
    for (const auto& sample : samples) ids.push_back(sample["present_id"]);
    return ids;
}

// Calls the function directly, without device or layer. Intervals in the report come first, then
// application times that form no interval, then times the driver alone gives, then the marker
// bits, and last the bare present. A present end at 10 with an input at 50 runs backwards, so it
// is no interval and falls to "reflex-markers".
TEST(DriverReports, QualityNamesTheMostTellingFigure) {
    using Field = std::uint64_t VkLatencyTimingsFrameReportNV::*;
    auto report_with = [](std::initializer_list<std::pair<Field, std::uint64_t>> times) {
        VkLatencyTimingsFrameReportNV report = frame_report(1);
        // The pointers to members let a case name just the fields it sets, on top of an otherwise
        // zero report with present id 1.
        for (const auto& [field, value] : times) report.*field = value;
        return report;
    };
    using R = VkLatencyTimingsFrameReportNV;
    struct Case {
        VkLatencyTimingsFrameReportNV report;
        std::uint32_t marker_bits;
        const char* quality;
    };
    const Case cases[] = {
        {report_with({{&R::inputSampleTimeUs, 10}, {&R::presentEndTimeUs, 50}}), 0, "reflex-input-present"},
        {report_with({{&R::renderSubmitStartTimeUs, 10}, {&R::renderSubmitEndTimeUs, 30}}), 0, "reflex-render-submit"},
        {report_with({{&R::presentEndTimeUs, 10}, {&R::inputSampleTimeUs, 50}}), 0, "reflex-markers"},  // no interval
        {report_with({{&R::simStartTimeUs, 10}}), 0, "reflex-markers"},
        {report_with({{&R::osRenderQueueEndTimeUs, 10}}), 0, "driver-timing"},
        {frame_report(1), 64, "reflex-marker-presence"},
        {frame_report(1), 0, "present-frametime"},
    };
    // Converted to a string so that the texts are compared and not their addresses.
    for (const Case& c : cases) EXPECT_EQ(std::string(driver_report_quality(c.report, c.marker_bits)), c.quality);
}

// A driver that keeps answering with the same reports: all of them the first time, then the
// newest once more after every present, its repeat count growing; the stream counts as stale
// at 240 repeats and again 600 repeats later, when the remembered sleep mode is switched off
// and on (and reset in between when asked).
TEST_F(LatencyTest, RepeatedReportsAreCountedAndTheStaleStreamRecoveredAt240And840) {
    next.set_timing_reports({frame_report(3, 100, 200), frame_report(4, 300, 450), frame_report(5, 500, 650)});
    VkLatencySleepModeInfoNV mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_TRUE, VK_TRUE, 500};
    // Recovery works by setting a remembered mode again, so a mode must have been accepted before
    // the stream goes stale.
    ASSERT_EQ(set_sleep_mode(&mode), VK_SUCCESS);
    // Taken after the application's own call, so that later only the calls made by recovery are
    // counted.
    const std::size_t sleep_calls_before = next.sleep_mode_calls().size();

    auto sent = messages_of([&] { present(queue, {swapchain}); });
    auto reports = named(sent, "driver-report");
    EXPECT_EQ(ids_of(reports), (std::vector<std::uint64_t>{3, 4, 5}));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["gpu_frame_time_us"], 0);  // no earlier render end
    // The GPU frame time runs from one report's render end to the next: 450 - 200 = 250. The
    // render time below stays within one report: 650 - 500 = 150.
    EXPECT_EQ(reports[1]["gpu_frame_time_us"], 250);
    EXPECT_EQ(reports[2]["gpu_render_us"], 150);
    EXPECT_EQ(reports[2]["timing_count"], 3);
    EXPECT_EQ(reports[2]["driver_report_count"], 3);
    EXPECT_EQ(reports[2]["sample_count"], 3);
    EXPECT_EQ(reports[2]["driver_report_duplicate_count"], 0);
    EXPECT_EQ(reports[2]["quality"], "driver-timing");

    std::vector<std::uint64_t> recoveries_at;  // duplicate counts at which a stream was stale
    std::vector<std::string> recovery_events;
    // Present 1 was made above and sent everything as new, so present n is repeat n - 1: the
    // stream goes stale at present 241 with 240 repeats, and again at the last one, 841, with 840.
    for (std::uint64_t present_number = 2; present_number <= 841; ++present_number) {
        // Set just before the last present, so the first recovery runs without the reset and the
        // second with it. This works only because the layer looks at the variable when it recovers
        // and not once at its start.
        if (present_number == 841) ::setenv("DIZIZORED_LATENCY_RECOVERY_RESET", "1", 1);
        sent = messages_of([&] { present(queue, {swapchain}); });
        reports = named(sent, "driver-report");
        // Assertions that stop the test, since a failure here would otherwise repeat for hundreds
        // of presents, and the next lines need one report to index.
        ASSERT_EQ(reports.size(), 1u) << present_number;
        ASSERT_EQ(reports[0]["present_id"], 5);
        ASSERT_EQ(reports[0]["driver_report_duplicate_count"], present_number - 1);
        ASSERT_EQ(reports[0]["gpu_frame_time_us"], 0);  // the render end did not move
        for (const auto& stale : named(sent, "latency-stream-stale")) {
            recoveries_at.push_back(stale["driver_report_duplicate_count"]);
            EXPECT_EQ(stale["result"], 1);
            // The repeat count has just been added to the list, so its size is the number of this
            // recovery, 1 and then 2.
            EXPECT_EQ(stale["count"], recoveries_at.size());
        }
        for (const auto& message : sent) {
            std::string event = message.value("event", "");
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix; it leaves out "latency-stream-stale".
            if (event.rfind("latency-recovery-", 0) == 0) recovery_events.push_back(event);
        }
    }
    ::unsetenv("DIZIZORED_LATENCY_RECOVERY_RESET");
    EXPECT_EQ(recoveries_at, (std::vector<std::uint64_t>{240, 840}));
    EXPECT_EQ(recovery_events, (std::vector<std::string>{
                                   "latency-recovery-disable-sleep-mode", "latency-recovery-reapply-sleep-mode",
                                   "latency-recovery-disable-sleep-mode", "latency-recovery-reset-sleep-mode-enter",
                                   "latency-recovery-reset-sleep-mode", "latency-recovery-reapply-sleep-mode"}));

    // What the driver was told: off (same interval), on; off, reset, on.
    auto calls = next.sleep_mode_calls();
    // Five calls stand behind the six events, because the "enter" event only announces the reset.
    // The first two calls are the recovery at 240, the other three the one at 840.
    ASSERT_EQ(calls.size() - sleep_calls_before, 5u);
    const SeenSleepMode* recovery = &calls[sleep_calls_before];
    EXPECT_TRUE(recovery[0].has_info);
    EXPECT_EQ(recovery[0].info.lowLatencyMode, VK_FALSE);
    EXPECT_EQ(recovery[0].info.lowLatencyBoost, VK_FALSE);
    EXPECT_EQ(recovery[0].info.minimumIntervalUs, 500u);
    EXPECT_EQ(recovery[1].info.lowLatencyMode, VK_TRUE);
    // The reset is a call without an info. It comes between switching off and switching on, so the
    // remembered mode is the last thing the driver hears.
    EXPECT_FALSE(recovery[3].has_info);
    EXPECT_EQ(recovery[4].info.lowLatencyBoost, VK_TRUE);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(recovery[i].swapchain, handle_value(swapchain));
    EXPECT_EQ(record_of(g_swapchains, swapchain)->recovery_count, 2u);
}

// No sleep mode was ever set here, so the stale stream leads to one message and no call to the
// driver. The 241 presents are one new report and 240 repeats, just enough to reach the limit
// once.
TEST_F(LatencyTest, AStaleStreamWithoutARememberedSleepModeCannotBeRecovered) {
    next.set_timing_reports({frame_report(8, 0, 10)});
    std::vector<nlohmann::json> unavailable;
    for (int i = 0; i <= 240; ++i) {
        auto sent = messages_of([&] { present(queue, {swapchain}); });
        for (const auto& message : named(sent, "latency-recovery-unavailable")) unavailable.push_back(message);
    }
    ASSERT_EQ(unavailable.size(), 1u);
    // The value of VK_ERROR_EXTENSION_NOT_PRESENT, given by the layer itself, as the next layer
    // was never called.
    EXPECT_EQ(unavailable[0]["result"], -7);
    EXPECT_EQ(unavailable[0]["has_latency_sleep_mode"], false);
    EXPECT_EQ(unavailable[0]["driver_report_duplicate_count"], 240);
    EXPECT_EQ(unavailable[0]["present_count"], 241);
    EXPECT_TRUE(next.sleep_mode_calls().empty());
}

// A report goes out when its id is above the last one sent. If none is, the newest is sent again,
// unless all ids lie below the last one sent, which counts as a fresh numbering.
TEST_F(LatencyTest, ReportsAreSentOnceUnlessTheDriverNumbersFramesAnew) {
    struct Query {
        std::vector<VkLatencyTimingsFrameReportNV> reports;
        std::vector<std::uint64_t> sent;
        std::uint64_t last_sent_after;
    };
    VkLatencyTimingsFrameReportNV zero_id_with_time = frame_report(0, 0, 77);
    // The queries build on each other and can't be reordered: each starts from the last sent id
    // the one before left. After 13, the ids 2 and 3 are both lower, so both go out and the last
    // sent becomes 3, which is why 4 is new in the next query. Sending id 0 doesn't lower the last
    // sent id, which stays 4.
    const Query queries[] = {
        {{frame_report(10), frame_report(11)}, {10, 11}, 11},
        {{frame_report(11), frame_report(12), frame_report(13)}, {12, 13}, 13},
        {{frame_report(13), frame_report(12)}, {13}, 13},  // nothing new: the newest again
        // Every id below what was sent: the driver started again.
        {{frame_report(2), frame_report(3)}, {2, 3}, 3},
        // A report of zeros only is never sent; an id of 0 with a time always is.
        {{VkLatencyTimingsFrameReportNV{}, zero_id_with_time, frame_report(4)}, {0, 4}, 4},
        {{zero_id_with_time, frame_report(4)}, {0}, 4},
        {{VkLatencyTimingsFrameReportNV{}}, {}, 4},
    };
    for (const Query& query : queries) {
        next.set_timing_reports(query.reports);
        // Asked directly and not through a present, so that each row is one query.
        auto sent = messages_of([&] { query_latency_timing(device, handle_value(swapchain)); });
        EXPECT_EQ(ids_of(named(sent, "driver-report")), query.sent);
        EXPECT_EQ(record_of(g_swapchains, swapchain)->last_sent_driver_report_present_id, query.last_sent_after);
    }
    EXPECT_EQ(next.call_count("vkGetLatencyTimingsNV"), 2 * std::size(queries));  // the count, then the reports
}

// Of 70 waiting reports the layer takes the first 64, so the last sent id is 64 and not 70.
TEST_F(LatencyTest, AQueryReadsAtMost64Reports) {
    std::vector<VkLatencyTimingsFrameReportNV> many;
    for (std::uint64_t id = 1; id <= 70; ++id) many.push_back(frame_report(id));
    next.set_timing_reports(many);
    // More than a socket queue holds: the samples are counted on the swapchain instead.
    query_latency_timing(device, handle_value(swapchain));
    // Empties the receiver, so that what this query left there isn't taken for messages of a later
    // step.
    process_receiver().drain();
    auto record = record_of(g_swapchains, swapchain);
    EXPECT_EQ(record->driver_report_count, 64u);
    EXPECT_EQ(record->last_sent_driver_report_present_id, 64u);
}

TEST_F(LatencyTest, MissingFunctionsAndEmptyAnswersAreCountedPerSwapchain) {
    // No report at all: "latency-timing-empty", throttled by the swapchain's count.
    std::vector<int> empty;
    for (int i = 0; i < 5; ++i) {
        auto sent = messages_of([&] { query_latency_timing(device, handle_value(swapchain)); });
        for (const auto& message : named(sent, "latency-timing-empty")) empty.push_back(message["count"]);
    }
    // Five empty answers but three messages: the counts 4 and 5 are held back by the throttle.
    EXPECT_EQ(empty, (std::vector<int>{1, 2, 3}));

    // A swapchain without a record: every query reports, with count 0, and every report goes.
    auto unknown = handle_value(new_fake_handle<VkSwapchainKHR>());
    next.set_timing_reports({frame_report(1), frame_report(2)});
    // The second round must send ids 1 and 2 again, since without a record there is nowhere to
    // remember that they were sent, nor to count samples or repeats.
    for (int i = 0; i < 2; ++i) {
        auto sent = messages_of([&] { query_latency_timing(device, unknown); });
        auto reports = named(sent, "driver-report");
        EXPECT_EQ(ids_of(reports), (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(reports.back()["sample_count"], 0);
        EXPECT_EQ(reports.back()["driver_report_duplicate_count"], 0);
    }
    next.set_timing_reports({});
    auto sent = messages_of([&] { query_latency_timing(device, unknown); });
    ASSERT_EQ(named(sent, "latency-timing-empty").size(), 1u);
    // Without a record the count stays 0, and a count of 0 must still let the message through.
    EXPECT_EQ(named(sent, "latency-timing-empty")[0]["count"], 0);

    // Without the next layer's function: "latency-timing-unavailable".
    next.missing_functions.insert("vkGetLatencyTimingsNV");
    VkDevice bare = new_device();
    // Created through the layer and so with a record of its own, where the count starts at 1
    // whatever the other swapchain has counted; the fourth query is then held back.
    VkSwapchainKHR bare_swapchain = create_swapchain(bare);
    std::vector<int> unavailable;
    for (int i = 0; i < 4; ++i) {
        sent = messages_of([&] { query_latency_timing(bare, handle_value(bare_swapchain)); });
        for (const auto& message : named(sent, "latency-timing-unavailable")) unavailable.push_back(message["count"]);
    }
    EXPECT_EQ(unavailable, (std::vector<int>{1, 2, 3}));
}

// The bits gathered from markers are looked up by present id when the driver's report arrives: 1
// for the simulation start and 32 for the present end make 33. The report itself has no times, so
// the quality comes from those bits.
TEST_F(LatencyTest, DriverReportsCarryTheMarkerBitsOfTheirPresentId) {
    marker(VK_LATENCY_MARKER_SIMULATION_START_NV, 21);
    marker(VK_LATENCY_MARKER_PRESENT_END_NV, 21);
    next.set_timing_reports({frame_report(21)});
    auto sent = messages_of([&] { query_latency_timing(device, handle_value(swapchain)); });
    auto reports = named(sent, "driver-report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["marker_bits"], 33);
    EXPECT_EQ(reports[0]["quality"], "reflex-marker-presence");
    // True because the fixture asked for the extension when it created the device.
    EXPECT_EQ(reports[0]["vk_nv_low_latency2_requested"], true);
}

// ---------------------------------------------------------------------------------------------
// Sleep mode.

TEST_F(LatencyTest, TheRememberedSleepModeIsSetAgainOnEveryNewSwapchain) {
    VkLatencySleepModeInfoNV mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_TRUE, VK_FALSE, 4000};
    // The fixture's swapchain existed before this call, so nothing has been set again on a new
    // swapchain yet.
    auto sent = messages_of([&] { EXPECT_EQ(set_sleep_mode(&mode), VK_SUCCESS); });
    auto set = named(sent, "latency-sleep-mode-set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]["count"], 1);
    EXPECT_EQ(set[0]["result"], 0);
    EXPECT_EQ(set[0]["has_latency_sleep_mode"], true);
    EXPECT_EQ(set[0]["low_latency_mode"], true);
    EXPECT_EQ(set[0]["minimum_interval_us"], 4000);

    VkSwapchainKHR recreated = VK_NULL_HANDLE;
    sent = messages_of([&] { recreated = create_swapchain(device); });
    auto reapplied = named(sent, "latency-sleep-mode-reapplied-create");
    ASSERT_EQ(reapplied.size(), 1u);
    EXPECT_EQ(reapplied[0]["swapchain"], handle_text(handle_value(recreated)));
    EXPECT_EQ(reapplied[0]["count"], 1);
    EXPECT_EQ(reapplied[0]["minimum_interval_us"], 4000);
    EXPECT_EQ(sent.back()["event"], "latency-sleep-mode-reapplied-create");  // after "create-swapchain"
    auto calls = next.sleep_mode_calls();
    // The last call must name the new swapchain and not the one the application set the mode on.
    EXPECT_EQ(calls.back().swapchain, handle_value(recreated));
    EXPECT_EQ(calls.back().info.minimumIntervalUs, 4000u);
    // The remembered mode must not hold on to a chain, since the application's memory need be
    // valid only during its own call.
    EXPECT_EQ(calls.back().info.pNext, nullptr);

    // A failing call leaves the mode as it was; a successful one without an info forgets it.
    next.queue_sleep_mode_results({VK_ERROR_INITIALIZATION_FAILED});
    // The queued failure is used up by this call, so the same call further down succeeds. A
    // failure reports count 0 and leaves the count of successful calls unchanged.
    sent = messages_of([&] { EXPECT_EQ(set_sleep_mode(nullptr), VK_ERROR_INITIALIZATION_FAILED); });
    EXPECT_EQ(named(sent, "latency-sleep-mode-set")[0]["count"], 0);
    EXPECT_EQ(named(sent, "latency-sleep-mode-set")[0]["result"], -3);
    EXPECT_TRUE(record_of(g_devices, device)->has_sleep_mode);
    sent = messages_of([&] { set_sleep_mode(nullptr); });
    // The first setting and this one make 2; neither the failed call nor the setting made for the
    // new swapchain is counted.
    EXPECT_EQ(named(sent, "latency-sleep-mode-set")[0]["count"], 2);
    EXPECT_EQ(named(sent, "latency-sleep-mode-set")[0]["has_latency_sleep_mode"], false);
    std::size_t calls_before = next.sleep_mode_calls().size();
    sent = messages_of([&] { create_swapchain(device); });
    EXPECT_TRUE(named(sent, "latency-sleep-mode-reapplied-create").empty());
    EXPECT_EQ(next.sleep_mode_calls().size(), calls_before);
}

// The mode is remembered only once the driver has accepted it. The single call seen at the end of
// the first half is the application's failed one; creating a swapchain adds none.
TEST_F(LatencyTest, AFirstSleepModeThatFailsIsNeitherRememberedNorReapplied) {
    next.queue_sleep_mode_results({VK_ERROR_OUT_OF_DATE_KHR});
    VkLatencySleepModeInfoNV mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_TRUE, VK_TRUE, 0};
    EXPECT_EQ(set_sleep_mode(&mode), VK_ERROR_OUT_OF_DATE_KHR);
    EXPECT_FALSE(record_of(g_devices, device)->has_sleep_mode);
    create_swapchain(device);
    EXPECT_EQ(next.sleep_mode_calls().size(), 1u);

    next.missing_functions.insert("vkSetLatencySleepModeNV");
    VkDevice bare = new_device();
    auto sent = messages_of([&] {
        // With no function to pass the call to, the layer answers with an error of its own and
        // still sends the message, with that error, -7, as its result.
        EXPECT_EQ(hook<PFN_vkSetLatencySleepModeNV>("vkSetLatencySleepModeNV")(bare, swapchain, &mode),
                  VK_ERROR_EXTENSION_NOT_PRESENT);
    });
    ASSERT_EQ(named(sent, "latency-sleep-mode-set").size(), 1u);
    EXPECT_EQ(named(sent, "latency-sleep-mode-set")[0]["result"], -7);
}

// The fourth sleep still has to reach the driver and succeed, though its message is throttled
// away. The values are ten times the count, so the two can't be mistaken for each other.
TEST_F(LatencyTest, SleepsAndOutOfBandNotificationsAreCountedAndReported) {
    std::vector<std::string> sleeps;
    VkLatencySleepInfoNV sleep{VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV, nullptr, VK_NULL_HANDLE, 0};
    for (std::uint64_t value = 1; value <= 4; ++value) {
        sleep.value = value * 10;
        auto sent = messages_of([&] {
            EXPECT_EQ(hook<PFN_vkLatencySleepNV>("vkLatencySleepNV")(device, swapchain, &sleep), VK_SUCCESS);
        });
        for (const auto& message : named(sent, "latency-sleep")) {
            sleeps.push_back(message["count"].dump() + "/" + message["sleep_value"].dump());
        }
    }
    EXPECT_EQ(sleeps, (std::vector<std::string>{"1/10", "2/20", "3/30"}));

    VkOutOfBandQueueTypeInfoNV present_queue{VK_STRUCTURE_TYPE_OUT_OF_BAND_QUEUE_TYPE_INFO_NV, nullptr,
                                             VK_OUT_OF_BAND_QUEUE_TYPE_PRESENT_NV};
    auto notify = hook<PFN_vkQueueNotifyOutOfBandNV>("vkQueueNotifyOutOfBandNV");
    auto sent = messages_of([&] {
        notify(queue, &present_queue);
        // A null info is reported as queue type -1, because 0 is already a real type, the render
        // queue. It is counted and passed on like any other notification.
        notify(queue, nullptr);
    });
    auto notified = named(sent, "latency-queue-out-of-band");
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0]["queue_type"], 1);
    EXPECT_EQ(notified[1]["queue_type"], -1);
    EXPECT_EQ(notified[1]["count"], 2);
    EXPECT_EQ(notified[1]["queue"], handle_text(handle_value(queue)));
    // The notification concerns a queue and no swapchain, so the handle is written as zero; the
    // function also returns nothing, so the result is always 0.
    EXPECT_EQ(notified[1]["swapchain"], "0x0000000000000000");
    EXPECT_EQ(notified[1]["result"], 0);
    EXPECT_EQ(next.call_count("vkQueueNotifyOutOfBandNV"), 2u);
    get_queue(device);  // fetched again: counting starts over
    EXPECT_EQ(record_of(g_queues, queue)->out_of_band_notify_count, 0u);
}

}  // namespace
