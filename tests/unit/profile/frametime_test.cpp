/*
 * Checks how frame times, pacing streams and latencies are turned into the figures of one
 * statistics tick. The first tests call the building blocks directly: percentiles, number texts,
 * the choice of a pacing stream and the choice of a latency figure. The later ones feed JSON
 * timing datagrams into a receiver state and compute the statistics from it at a chosen time.
 * Times are passed in as plain seconds, so ageing is tested without waiting. Datagrams carry
 * microseconds, while the resulting figures are milliseconds or frames per second.
 */
#include "profile/frametime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Records timing datagrams (given by their members) at a time through the receiver's rules.
void feed(LatencyReceiverState& state, const std::vector<std::string>& members, double at) {
    for (const auto& member : members) {
        // The comma is added only when there are members, so an empty string still gives valid
        // JSON.
        auto object = parse_timing_datagram(R"({"type":"timing")" + (member.empty() ? "" : "," + member) + "}");
        ASSERT_TRUE(object) << member;
        ASSERT_TRUE(record_timing_datagram(state, std::move(*object), at)) << member;
    }
}

// n copies of one datagram's members.
std::vector<std::string> times(std::size_t n, const std::string& members) { return std::vector<std::string>(n, members); }

// Joins datagram lists so that a case reads as one sequence. The order matters: it is the order of
// recording, and some figures go by the latest event.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// This helper and the two below name the same process, so the receiver takes their datagrams as
// one game and keeps them all.
std::string present(std::int64_t frametime_us) {
    return R"("pid":"1","present_frametime_us":)" + std::to_string(frametime_us);
}
// Only simulation-start samples of the marker log count as its base frame rate; a case below uses
// present-start from the same source to show that.
std::string marker_log(std::int64_t frametime_us) {
    return R"("pid":"1","source":"nvapi-marker-log","marker_name":"simulation-start","base_frame_frametime_us":)" +
           std::to_string(frametime_us);
}
// Without a source, the sample belongs to the pacing stream named by its marker, which is used
// when the marker log gives no acceptable rate.
std::string pacing(const std::string& stream, std::int64_t frametime_us) {
    return R"("pid":"1","marker_name":")" + stream + R"(","base_frame_frametime_us":)" + std::to_string(frametime_us);
}

// Zero and negative samples are dropped first; an element is then picked at rint(fraction × (n -
// 1)) with no interpolation. No positive sample means no result, not zero.
TEST(FrameTimePercentiles, IndexesRoundHalfToEven) {
    EXPECT_EQ(p95_positive({0, -5}), std::nullopt);
    EXPECT_EQ(p95_positive({}), std::nullopt);
    EXPECT_EQ(p95_positive({4, 1, 3, 2}), 4);  // index rint(2.85) = 3
    std::vector<std::int64_t> eleven, twenty_one;
    for (int i = 1; i <= 11; ++i) eleven.push_back(i);
    for (int i = 21; i >= 1; --i) twenty_one.push_back(i);
    EXPECT_EQ(p95_positive(eleven), 11);     // index rint(9.5) = 10
    EXPECT_EQ(p95_positive(twenty_one), 20);  // index 19

    struct Case {
        std::vector<std::int64_t> samples;
        std::int64_t p50;
    };
    // The median indexes 0.5, 1.5 and 2.5 round to the even 0, 2 and 2. That is why two samples
    // give the lower one, four give the third and six give the third as well.
    const Case medians[] = {{{10, 20}, 10}, {{10, 20, 30, 40}, 30}, {{10, 20, 30, 40, 50, 60}, 30}, {{0, -1, 7}, 7}};
    for (const auto& c : medians) EXPECT_EQ(summarize_frame_times(c.samples, {})->p50_us, c.p50);
    EXPECT_EQ(summarize_frame_times({0, -3}, {}), std::nullopt);

    // A miss is a frame longer than the target: 30000 and 40000 count, the 20000 equal to it does
    // not, so the ratio is 2 of 4. Without a target the ratio stays 0.
    auto with_target = summarize_frame_times({10000, 20000, 30000, 40000}, {true, 20000});
    EXPECT_EQ(*with_target, (FrameTimeSummary{true, 0.5, 40000, 30000}));
    EXPECT_EQ(summarize_frame_times({10000, 30000}, {})->miss_ratio, 0.0);
}

// The percentiles are selected, not sorted for: on lists of every length up to a ring's worth,
// with repeats, negatives and zeros, they equal the elements a full sort puts at their indexes.
TEST(FrameTimePercentiles, EqualThoseOfASortedCopy) {
    // The fixed seed gives the same lists on every run, so a failure can be repeated from the
    // printed length and round.
    std::mt19937 random(7);
    for (std::size_t n : {1u, 2u, 3u, 5u, 20u, 21u, 100u, 1023u, 4096u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::int64_t> samples(n);
            // Even rounds draw from a narrow range around zero, which gives many repeats and
            // dropped samples. Odd rounds spread up to 100000, so nearly all samples are positive.
            std::uniform_int_distribution<std::int64_t> value(-50, round % 2 == 0 ? 60 : 100000);
            for (auto& sample : samples) sample = value(random);
            std::vector<std::int64_t> sorted;
            for (auto sample : samples) {
                if (sample > 0) sorted.push_back(sample);
            }
            std::sort(sorted.begin(), sorted.end());
            auto at = [&](double fraction) {
                return sorted[static_cast<std::size_t>(std::rint(fraction * static_cast<double>(sorted.size() - 1)))];
            };
            auto summary = summarize_frame_times(samples, {});
            ASSERT_EQ(summary.has_value(), !sorted.empty()) << n;
            EXPECT_EQ(p95_positive(samples).has_value(), !sorted.empty()) << n;
            // A short list can hold no positive sample at all. The index helper must not run then,
            // because size() - 1 on an empty list wraps to a huge number.
            if (sorted.empty()) continue;
            EXPECT_EQ(summary->p95_us, at(0.95)) << n << " round " << round;
            EXPECT_EQ(summary->p50_us, at(0.5)) << n << " round " << round;
            EXPECT_EQ(*p95_positive(samples), at(0.95)) << n << " round " << round;
        }
    }
}

TEST(FrameTimeTexts, NumberTextAndMissThreshold) {
    struct Case {
        bool known;
        double x;
        const char* text;
    };
    // Zero, negative and NaN values count as unknown, yet 0.4 is positive and prints as "0". A
    // value too large for a 64-bit integer is held at its maximum.
    const Case cases[] = {{true, 59.5, "60"},  {true, 0.4, "0"},  {true, 0.0, "n/a"}, {true, -3.0, "n/a"},
                          {false, 60.0, "n/a"}, {true, 144.49, "144"}, {true, 1e300, "9223372036854775807"},
                          {true, std::nan(""), "n/a"}};
    for (const auto& c : cases) EXPECT_EQ(number_text(c.known, c.x), c.text) << c.x;

    EXPECT_FALSE(miss_threshold_for(std::nullopt).has_target);
    // Milliseconds become whole microseconds. 22.0625 is exact in binary, so the product is
    // exactly 22062.5 and shows the rounding: half to even would give 22062. Frame time
    // percentiles round their indexes the other way.
    EXPECT_EQ(miss_threshold_for(22.0625).target_us, 22063);  // halves away from zero
    EXPECT_EQ(miss_threshold_for(-0.0625).target_us, -63);
    EXPECT_EQ(miss_threshold_for(std::nan("")).target_us, 0);
    EXPECT_EQ(miss_threshold_for(1e300).target_us, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(miss_threshold_for(22.0).has_target);
}

// A stream needs four samples and, when the presented rate is known, a rate of at most 1.25 times
// it. At 50 fps the limit is 62.5 fps, which is 16000 µs per frame; 10000 µs means 100 fps and is
// refused. The preference for named streams applies among those that pass.
TEST(FrameTimePacingStreams, NamedStreamsFirstThenByCountAndKey) {
    auto samples = [](std::size_t n, std::int64_t value) { return std::vector<std::int64_t>(n, value); };
    struct Case {
        const char* name;
        PacingStreams streams;
        std::optional<double> present_fps;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"a named stream beats a larger one", {{"present-start", samples(5, 16000)}, {"aaa", samples(50, 16000)}},
         std::nullopt, "present-start"},
        {"named streams in their order",
         {{"rendersubmit-start", samples(9, 16000)}, {"oob-present-start", samples(4, 16000)}}, std::nullopt,
         "oob-present-start"},
        {"equal counts go by key", {{"b", samples(10, 16000)}, {"a", samples(10, 16000)}}, std::nullopt, "a"},
        {"larger count first", {{"a", samples(4, 16000)}, {"z", samples(6, 16000)}}, std::nullopt, "z"},
        {"fewer than four samples never qualify", {{"present-start", samples(3, 16000)}}, std::nullopt, std::nullopt},
        {"a rate well above the presented one is refused",
         {{"present-start", samples(8, 10000)}, {"slow", samples(4, 40000)}}, 50.0, "slow"},
        {"exactly 1.25 times the presented rate passes", {{"x", samples(4, 16000)}}, 50.0, "x"},
        {"nothing qualifies", {{"fast", samples(4, 1000)}}, 50.0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto choice = pick_pacing_stream(c.streams, c.present_fps, {});
        EXPECT_EQ(choice ? std::optional(choice->key) : std::nullopt, c.chosen) << c.name;
    }
    // One of four samples exceeds the 20000 µs target, so the miss ratio is 0.25. The percentile
    // indexes are rint(2.85) = 3 and rint(1.5) = 2, giving 40000 and 18000.
    auto choice = pick_pacing_stream({{"s", {16000, 17000, 18000, 40000}}}, std::nullopt, {true, 20000});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->sample_count, 4u);
    EXPECT_EQ(choice->summary, (FrameTimeSummary{true, 0.25, 40000, 18000}));
}

TEST(FrameTimeLatencyMetric, FirstFigureInOrder) {
    struct Case {
        const char* name;
        std::vector<LatencyEvent> events;
        bool prefer_oob;
        std::optional<std::int64_t> latency_us;
    };
    // Takes a pointer to a member, so each case sets one figure of the event and leaves the others
    // at their defaults.
    auto event = [](std::int64_t LatencyEvent::*field, std::int64_t value, bool proxy = false) {
        LatencyEvent e;
        e.*field = value;
        e.marker_proxy = proxy;
        return e;
    };
    // Cases with two events put the figure that must lose beside the one that must win, often with
    // the loser first or smaller. A choice by position or by size would therefore fail some of
    // them.
    const Case cases[] = {
        {"render submit alone", {event(&LatencyEvent::render_submit_us, 2000)}, false, 2000},
        {"out-of-band first when preferred",
         {event(&LatencyEvent::input_to_present_us, 10000), event(&LatencyEvent::input_to_oob_present_us, 30000)}, true,
         30000},
        {"out-of-band input not used unless preferred",
         {event(&LatencyEvent::input_to_present_us, 10000), event(&LatencyEvent::input_to_oob_present_us, 30000)},
         false, 10000},
        {"layer input figures before proxy ones",
         {event(&LatencyEvent::input_to_present_us, 9000, true), event(&LatencyEvent::input_to_present_us, 8000)}, false,
         8000},
        {"proxy input figures before simulation ones",
         {event(&LatencyEvent::input_to_present_us, 9000, true), event(&LatencyEvent::sim_to_present_us, 7000)}, false,
         9000},
        {"simulation to out-of-band present after simulation to present",
         {event(&LatencyEvent::sim_to_oob_present_us, 6000), event(&LatencyEvent::submit_to_present_us, 5000)}, false,
         6000},
        {"non-positive figures are no figures", {event(&LatencyEvent::render_submit_us, -5)}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EventBatch batch;
        // The batch holds pointers into the case's own events, so the loop variable must be a
        // reference; the address of a copy would dangle after each step.
        for (const auto& e : c.events) batch.push_back(&e);
        EXPECT_EQ(pick_latency_metric(batch, c.prefer_oob), c.latency_us) << c.name;
    }
}

// The parts of the statistics that depend on the chosen source. They are compared one by one, so a
// failure names the field.
struct Expected {
    std::string fps_source;
    std::string base_fps_text;
    std::optional<double> frame_time_ms;
    std::string framegen_active;
    std::string present_fps_text;
};

TEST(FrameTimeStatistics, ChoosesTheBaseFrameSource) {
    // 19 presents of 10 ms and one of 210 ms: 50 fps on average, 100 fps at the 95th percentile.
    auto doubled = times(19, present(10000)) + times(1, present(210000));
    struct Case {
        const char* name;
        std::vector<std::string> datagrams;
        std::optional<double> last_base_fps;
        Expected expected;
        std::optional<double> last_base_fps_after;
    };
    // A marker log is believed only when it is not faster than the presents; then come pacing
    // streams, then the presents themselves. Frame generation shows as a base rate below the
    // presented one, such as 25 against 50. The "doubled" cases need both evidence of generation
    // and an earlier base rate near half the presented rate, or the presents count as the base.
    const Case cases[] = {
        {"three presents give a rate but no summary", times(3, present(20000)), std::nullopt,
         {"none", "n/a", std::nullopt, "false", "n/a"}, std::nullopt},
        {"present pacing alone", times(4, present(20000)), std::nullopt,
         {"present-pacing", "50", 20.0, "false", "50"}, 50.0},
        {"marker log at half the presented rate", times(4, present(20000)) + times(4, marker_log(40000)), std::nullopt,
         {"nvapi-base-frame-marker", "25", 40.0, "true", "50"}, 25.0},
        {"a marker log faster than presents falls back to pacing streams",
         times(4, present(20000)) + times(4, marker_log(10000)) + times(4, pacing("present-start", 20000)),
         std::nullopt, {"base-frame-marker", "50", 20.0, "false", "50"}, 50.0},
        {"marker log samples of other streams do not count",
         times(4, present(20000)) +
             times(4, R"("pid":"1","source":"nvapi-marker-log","marker_name":"present-start","base_frame_frametime_us":40000)"),
         std::nullopt, {"present-pacing", "50", 20.0, "false", "50"}, 50.0},
        {"doubled presentation after a measured base rate", doubled + times(1, R"("pid":"1","marker_bits":3)"), 25.0,
         {"present-pacing-deinterlaced", "25", 40.0, "true", "50"}, 25.0},
        {"without evidence the presents are the base rate", doubled, 25.0,
         {"present-pacing", "100", 10.0, "false", "50"}, 100.0},
        {"doubling is not trusted without an earlier base rate", doubled + times(1, R"("pid":"1","marker_bits":3)"),
         std::nullopt, {"present-pacing", "100", 10.0, "false", "50"}, 100.0},
        {"frame generation without base data", times(4, present(20000)) + times(1, R"("pid":"1","fg_active":"true")"),
         std::nullopt, {"none", "n/a", std::nullopt, "true", "50"}, std::nullopt},
        {"out-of-band markers count as frame generation",
         times(4, present(20000)) + times(1, R"("pid":"1","marker_name":"out_of_band_present_start")"), 50.0,
         {"none", "n/a", std::nullopt, "false", "50"}, 50.0},
    };
    for (const auto& c : cases) {
        LatencyReceiverState state;
        feed(state, c.datagrams, 100.0);
        // The last base rate is input and output of the computation: it helps to recognise doubled
        // presents and is replaced when a new base rate is found. A tick that finds none keeps the
        // old value, as the out-of-band case shows with 50. It is set after feeding because
        // recording a change of game clears it.
        state.last_base_fps = c.last_base_fps;
        auto statistics = compute_latency_statistics(state, std::nullopt, 101.0);
        ASSERT_TRUE(statistics) << c.name;
        Expected got{statistics->fps_source, statistics->base_fps_text, statistics->frame_time_ms,
                     statistics->framegen_active, statistics->present_fps_text};
        EXPECT_EQ(got.fps_source, c.expected.fps_source) << c.name;
        EXPECT_EQ(got.base_fps_text, c.expected.base_fps_text) << c.name;
        EXPECT_EQ(got.frame_time_ms, c.expected.frame_time_ms) << c.name;
        EXPECT_EQ(got.framegen_active, c.expected.framegen_active) << c.name;
        EXPECT_EQ(got.present_fps_text, c.expected.present_fps_text) << c.name;
        EXPECT_EQ(state.last_base_fps, c.last_base_fps_after) << c.name;
    }
}

// The same state is read at two times: at 103 the events of 100 still count, at 104 they do not.
// The one sample of 1 µs from 90 is too old in both, and would otherwise change the rate of 50
// fps.
TEST(FrameTimeStatistics, FiguresOfAMarkerTick) {
    LatencyReceiverState state;
    feed(state, times(1, present(1)), 90.0);  // outside the window
    feed(state,
         times(4, present(20000)) + times(4, marker_log(40000)) +
             times(2, R"("pid":"1","display_latency_us":5000)") + times(1, R"("pid":"1","display_latency_us":9000)"),
         100.0);
    auto statistics = compute_latency_statistics(state, 22.0, 103.0);
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->present_fps, 50.0);
    EXPECT_EQ(statistics->present_p50_ms, 20.0);
    EXPECT_EQ(statistics->marker_p50_ms, 40.0);
    // The marker log supplies this summary, so both percentiles are 40000 µs. Each frame is over
    // the 22 ms target, hence a miss ratio of 1.
    EXPECT_EQ(statistics->frame_summary, (FrameTimeSummary{true, 1.0, 40000, 40000}));
    // The display latency is a high percentile, not an average: of 5, 5 and 9 ms, index rint(1.9)
    // = 2 picks 9.
    EXPECT_EQ(statistics->display_latency_ms, 9.0);
    EXPECT_EQ(statistics->latency_ms, std::nullopt);
    EXPECT_EQ(statistics->game_pid, "1");
    EXPECT_EQ(statistics->session, std::nullopt);

    // Every event has aged out: a record without figures.
    auto later = compute_latency_statistics(state, std::nullopt, 104.0);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->fps_source, "none");
    EXPECT_EQ(later->present_fps, std::nullopt);
    EXPECT_EQ(later->frame_summary, std::nullopt);
    EXPECT_EQ(later->framegen_active, "false");
    EXPECT_EQ(later->game_pid, std::nullopt);

    // A state that never received anything gives no record at all, unlike the one above whose
    // events only aged out.
    LatencyReceiverState empty;
    EXPECT_EQ(compute_latency_statistics(empty, std::nullopt, 0.0), std::nullopt);
}

TEST(FrameTimeStatistics, LatencyAndGameIdentity) {
    struct Case {
        const char* name;
        std::vector<std::string> datagrams;
        std::optional<double> latency_ms;
        std::optional<std::string> game_pid;
    };
    // Figures of marker-log proxies win even over a lower input latency from elsewhere. Other
    // marker-log events are skipped, and a proxy without any figure lets the search go on to the
    // remaining events. In the last two cases a shared session lets two process ids be stored, so
    // the choice between them can be seen.
    const Case cases[] = {
        {"render submit only", times(1, R"("pid":"1","render_submit_us":2000)"), 2.0, "1"},
        {"out-of-band input when frames are generated",
         times(1, R"("pid":"1","input_to_present_us":10000)") +
             times(1, R"("pid":"1","input_to_oob_present_us":30000)"),
         30.0, "1"},
        {"the marker log's proxy figures come first",
         times(1, R"("pid":"1","source":"nvapi-marker-log","measurement":"marker-proxy","sim_to_present_us":7000)") +
             times(1, R"("pid":"1","input_to_present_us":3000)"),
         7.0, "1"},
        {"marker log events other than proxies never give latency",
         times(1, R"("pid":"1","source":"nvapi-marker-log","input_to_present_us":7000)") +
             times(1, R"("pid":"1","source":"nvapi-marker-log","measurement":"marker-proxy")") +
             times(1, R"("pid":"1","submit_to_present_us":4000)"),
         4.0, "1"},
        {"the game is the latest process with a present frame time",
         times(1, R"("session_id":"s","pid":100,"present_frametime_us":16000)") +
             times(1, R"("session_id":"s","pid":200)"),
         std::nullopt, "100"},
        {"else the latest process", times(1, R"("session_id":"s","pid":100)") + times(1, R"("session_id":"s","pid":200)"),
         std::nullopt, "200"},
    };
    for (const auto& c : cases) {
        LatencyReceiverState state;
        // All events arrive at the same time as the computation, so "latest" is decided by their
        // order in the list and not by their times.
        feed(state, c.datagrams, 5.0);
        auto statistics = compute_latency_statistics(state, std::nullopt, 5.0);
        ASSERT_TRUE(statistics) << c.name;
        EXPECT_EQ(statistics->latency_ms, c.latency_ms) << c.name;
        EXPECT_EQ(statistics->game_pid, c.game_pid) << c.name;
    }

    LatencyReceiverState state;
    // The session is sent once as a number and once as a string. Both must be taken as the same
    // one, since feed fails if the second datagram is dropped.
    feed(state, times(1, R"("session_id":7,"pid":1)") + times(1, R"("session_id":"7")"), 5.0);
    EXPECT_EQ(compute_latency_statistics(state, std::nullopt, 5.0)->session, "7");
}

}  // namespace
