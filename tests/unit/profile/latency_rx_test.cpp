#include "profile/latency_rx.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "profile/frametime.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "base/threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace {

using nlohmann::json;
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Parses a datagram and records it at time now, as the receiver does under the lock.
bool record(LatencyReceiverState& state, const std::string& bytes, double now) {
    auto object = parse_timing_datagram(bytes);
    return object && record_timing_datagram(state, std::move(*object), now);
}

std::string timing(const std::string& members) { return R"({"type":"timing")" + (members.empty() ? "" : "," + members) + "}"; }

// The members of a timing datagram with these members besides its type.
TimingDatagram datagram(const std::string& members) {
    auto parsed = parse_timing_datagram(timing(members));
    EXPECT_TRUE(parsed) << members;
    return parsed ? std::move(*parsed) : TimingDatagram();
}

TEST(LatencyValueReaders, IntegerReading) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"500", 500},
        {"-3", -3},
        {"true", 1},
        {"false", 0},
        {"500.9", 500},
        {"-500.9", -500},
        {"1e3", 1000},
        {"1e300", int64_max},
        {"-1e300", int64_min},
        {"9223372036854775808", int64_min},  // one above the signed range wraps into it
        {"18446744073709551615", -1},
        {R"("500")", 500},
        {R"(" 500 ")", 500},
        {"\"\u00a0500\"", 500},
        {R"("+500")", 500},
        {R"("-500")", -500},
        {R"("500.5")", 0},
        {R"("abc")", 0},
        {R"("")", 0},
        {R"("+-5")", 0},
        {R"("9223372036854775808")", 0},
        {"null", 0},
        {"[5]", 0},
        {R"({"a":5})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(integer_reading(json::parse(c.value)), c.expected) << c.value;
    EXPECT_EQ(integer_reading(TimingDatagram()[TimingMember::present_id]), 0);  // a missing member
}

TEST(LatencyValueReaders, TextReadings) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
        std::string text_or_null;
    };
    const Case cases[] = {
        {R"("abc")", "abc", R"("abc")"},
        {R"("")", std::nullopt, R"("")"},
        {"7", "7", "7"},
        {"-7", "-7", "-7"},
        {"1.0", "1.0", "1.0"},
        {"2.5", "2.5", "2.5"},
        {"100.0", "100.0", "100.0"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"true", std::nullopt, "true"},
        {"false", std::nullopt, "false"},
        {"null", std::nullopt, "null"},
        {"[1,\"a\"]", std::nullopt, R"([1,"a"])"},
        {R"({"k":1})", std::nullopt, R"({"k":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_reading(json::parse(c.value)), c.text) << c.value;
        EXPECT_EQ(compact_json_text(json::parse(c.value)), c.text_or_null) << c.value;
    }
    const TimingDatagram missing;
    EXPECT_EQ(text_reading(missing[TimingMember::pid]), std::nullopt);
    EXPECT_EQ(compact_json_text(missing[TimingMember::pid]), "null");
}

TEST(LatencyValueReaders, FlagsCountsAndTruthyTexts) {
    struct Case {
        const char* members;
        bool flag;
    };
    const Case flags[] = {
        {R"("framegen_active":"ACTIVE")", true},
        {R"("framegen_active":" yes ")", true},
        {R"("frame_generation_active":1)", true},
        {R"("fg_active":true)", true},
        {R"("framegen_active":"on")", true},
        {R"("framegen_active":1.0)", false},
        {R"("framegen_active":2)", false},
        {R"("framegen_active":"0")", false},
        {R"("framegen_active":false)", false},
        {R"("framegen_active":null)", false},
        {R"("framegen_active":0)", false},
        {R"("framegen_active":[1])", false},
        {R"("framegen_active":false,"fg_active":"true")", true},
        {R"("other":true)", false},
    };
    for (const auto& c : flags) EXPECT_EQ(flag_any(datagram(c.members), framegen_active_members), c.flag) << c.members;
    EXPECT_TRUE(count_any(datagram(R"("framegen_frame_count":0,"fg_frame_count":"2")"), framegen_count_members));
    EXPECT_FALSE(count_any(datagram(R"("generated_frame_count":-1)"), framegen_count_members));
    EXPECT_TRUE(is_truthy_text("\tTRUE\n"));
    EXPECT_TRUE(is_truthy_text("\u00a0on\u3000"));
    EXPECT_FALSE(is_truthy_text("truthy"));
    EXPECT_FALSE(is_truthy_text(""));
}

TEST(LatencyValueReaders, RenderEndSpans) {
    struct Case {
        std::int64_t start;
        std::int64_t end;
        std::int64_t span;
    };
    const Case cases[] = {
        {1000, 5000, 4000}, {0, 5000, 0}, {1000, 0, 0}, {5000, 1000, 0}, {5000, 5000, 0}, {-10, 10, 20},
        {int64_min, int64_max, 0},  // the difference does not fit: underived
    };
    for (const auto& c : cases) {
        TimingDatagram stamps;
        stamps[TimingMember::gpu_render_start_us] = c.start;
        stamps[TimingMember::gpu_render_end_us] = c.end;
        EXPECT_EQ(render_end_span_us(stamps, TimingMember::gpu_render_start_us), c.span) << c.start << " " << c.end;
    }
}

TEST(LatencyDatagramParse, AcceptsOnlyOneTimingObject) {
    struct Case {
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        {timing(""), true},
        {timing("") + "\n", true},
        {timing("") + "\r\n", true},
        {" \t" + timing("") + " ", true},
        {timing("") + ",", false},
        {timing("") + timing(""), false},
        {R"({"type":"status","event":"present-wait-result"})", false},
        {R"({"type":"Timing"})", false},
        {R"({"type":1})", false},
        {R"(["timing"])", false},
        {"\xEF\xBB\xBF" + timing(""), false},
        {"", false},
        {timing(R"("type":"status")"), false},  // a repeated member counts with its last value
        {R"({"type":"status","type":"timing"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_timing_datagram(c.bytes).has_value(), c.accepted) << c.bytes;
}

TEST(LatencyDatagramParse, ReplacesInvalidUtf8AndLimitsNesting) {
    auto object = parse_timing_datagram(timing("\"session_id\":\"a\xFF\xE2\x82z\""));
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)[TimingMember::session_id], "a\xEF\xBF\xBD\xEF\xBF\xBDz");

    auto nested = [](int depth) {
        return timing("\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']'));
    };
    EXPECT_TRUE(parse_timing_datagram(nested(128)));
    EXPECT_FALSE(parse_timing_datagram(nested(129)));
    EXPECT_FALSE(parse_timing_datagram(nested(100000)));
}

// The reader keeps each member the daemon reads exactly as the whole-document parser would, and
// skips the rest however it is nested.
TEST(LatencyDatagramParse, KeepsReadMembersAsTheDocumentParserDoes) {
    const std::string texts[] = {
        timing(R"("pid":{"b":[1,{"c":null,"c":[true]}],"a":2.5},"device":[[],{}],"swapchain":"0x1")"),
        timing(R"("skip":{"pid":7,"x":[{"session_id":"inner"}]},"session_id":"outer","skip2":[1,[2,[3]]])"),
        timing(R"("present_id":18446744073709551615,"marker_bits":-1,"present_frametime_us":1.5e3)"),
        timing(R"("marker_name":"caf\u00e9 \"q\" \ud83d\ude00","source":null,"source":"last")"),
        timing(R"("fg_active":{"on":"yes"},"framegen_frame_count":[2],"measurement":"")"),
        R"({"session_id":"before","type":"timing","pid":"4242","pid":4243})",
    };
    for (const std::string& text : texts) {
        const json document = json::parse(text);
        auto read = parse_timing_datagram(text);
        ASSERT_TRUE(read) << text;
        for (std::size_t i = 0; i < timing_member_count; ++i) {
            const auto member = static_cast<TimingMember>(i);
            const std::string name(timing_member_name(member));
            EXPECT_EQ((*read)[member], document.value(name, json())) << text << " " << name;
        }
    }
}

TEST(LatencyDatagramNormalize, MarksDriverReportsAndDerivesSpans) {
    struct Case {
        const char* members;
        json measurement, gpu_render_us, render_present_us;
    };
    const json none;
    const Case cases[] = {
        {R"("source":"dxvk-nvapi-vkreflex","gpu_render_start_us":1000,"gpu_render_end_us":5000)", "driver-report", 4000,
         none},
        {R"("source":"dxvk-nvapi-vkreflex","measurement":"","timing_count":1)", "driver-report", none, none},
        {R"("source":"dxvk-nvapi-vkreflex","measurement":7,"driver_end_us":"3")", "driver-report", none, none},
        {R"("source":"dxvk-nvapi-vkreflex","measurement":"x","timing_count":1)", "x", none, none},
        {R"("source":"dxvk-nvapi-vkreflex","timing_count":0)", none, none, none},
        {R"("source":"other","timing_count":1)", none, none, none},
        {R"("present_start_us":2000,"gpu_render_end_us":5000)", none, none, 3000},
        {R"("gpu_render_us":7,"gpu_render_start_us":1,"gpu_render_end_us":5)", none, 7, none},
        {R"("gpu_render_us":-7,"gpu_render_start_us":1,"gpu_render_end_us":5)", none, 4, none},
        {R"("gpu_render_start_us":-9223372036854775808,"gpu_render_end_us":9223372036854775807)", none, none, none},
    };
    for (const auto& c : cases) {
        TimingDatagram normalized = datagram(c.members);
        normalize_timing_datagram(normalized);
        EXPECT_EQ(normalized[TimingMember::measurement], c.measurement) << c.members;
        EXPECT_EQ(normalized[TimingMember::gpu_render_us], c.gpu_render_us) << c.members;
        EXPECT_EQ(normalized[TimingMember::render_present_us], c.render_present_us) << c.members;
    }
}

TEST(LatencyEventFields, KeepsWhatTheStatisticsRead) {
    auto event = latency_event_from_datagram(*parse_timing_datagram(R"({
        "type":"timing","pid":42,"session_id":"s","source":"nvapi-marker-log","measurement":"marker-proxy",
        "present_frametime_us":"16000","base_frame_frametime_us":33000.7,"marker_bits":3,
        "marker_name":"OOB-Present-Start","input_to_oob_present_us":1,"sim_to_oob_present_us":2,
        "input_to_present_us":3,"sim_to_present_us":4,"submit_to_present_us":5,"render_submit_us":6,
        "display_latency_us":7,"padding":"ignored"})"),
                                              12.5);
    EXPECT_EQ(event.arrival_s, 12.5);
    EXPECT_EQ(event.present_frametime_us, 16000);
    EXPECT_EQ(event.base_frame_frametime_us, 33000);
    EXPECT_EQ(event.marker_bits, 3);
    EXPECT_EQ(std::vector<std::int64_t>({event.input_to_oob_present_us, event.sim_to_oob_present_us,
                                         event.input_to_present_us, event.sim_to_present_us,
                                         event.submit_to_present_us, event.render_submit_us,
                                         event.display_latency_us}),
              std::vector<std::int64_t>({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(event.marker_name, "OOB-Present-Start");
    EXPECT_TRUE(event.oob_marker && event.from_marker_log && event.marker_proxy);
    EXPECT_FALSE(event.framegen_signalled);
    EXPECT_EQ(*event.pid, "42");
    EXPECT_EQ(*event.session_id, "s");

    struct Case {
        const char* members;
        bool framegen;
    };
    const Case signals[] = {
        {R"("fg_active":"Active")", true},   {R"("generated_frame":1)", true},
        {R"("fg_frame_count":"2")", true},   {R"("measurement":"FrameGen-Marker")", true},
        {R"("fg_frame":2)", false},          {R"("measurement":"marker-proxy")", false},
    };
    for (const auto& c : signals) {
        EXPECT_EQ(latency_event_from_datagram(datagram(c.members), 0).framegen_signalled, c.framegen)
            << c.members;
    }

    // Long stream names and process ids stay distinct but small.
    std::string long_text(5000, 'm');
    auto named = [](const std::string& text) {
        TimingDatagram named;
        named[TimingMember::marker_name] = text;
        named[TimingMember::pid] = text;
        return named;
    };
    auto first = latency_event_from_datagram(named(long_text + "a"), 0);
    auto second = latency_event_from_datagram(named(long_text + "b"), 0);
    EXPECT_LE(first.marker_name.size(), latency_event_text_max_bytes);
    EXPECT_LE(first.pid->size(), latency_event_text_max_bytes);
    EXPECT_NE(first.marker_name, second.marker_name);
    EXPECT_NE(*first.pid, *second.pid);
    EXPECT_EQ(latency_event_from_datagram(named(""), 0).marker_name, "");
}

TEST(LatencySessionRule, OneGameAtATime) {
    struct Step {
        double at;
        std::string members;
        bool stored;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t events_left;
    };
    const Case cases[] = {
        {"another session only after more than 3 s of silence",
         {{0.0, R"("session_id":"a")", true},
          {2.0, R"("session_id":"b")", false},
          {3.0, R"("session_id":"b")", false},
          {3.5, R"("session_id":"b")", true}},
         1},
        {"the current session refreshes last_heard",
         {{0.0, R"("session_id":"a")", true}, {2.0, R"("session_id":"a")", true}, {4.5, R"("session_id":"b")", false}},
         2},
        {"a session holds off pid-only and anonymous datagrams",
         {{0.0, R"("session_id":"a")", true}, {1.0, R"("pid":"9")", false}, {1.0, "", false}},
         1},
        {"after silence a pid-only datagram replaces the session",
         {{0.0, R"("session_id":"a")", true}, {3.1, R"("pid":"9")", true}, {3.2, R"("pid":"9")", true}},
         2},
        {"a current pid accepts anonymous datagrams without refreshing",
         {{0.0, R"("pid":"42")", true},
          {1.0, "", true},
          {2.9, "", true},
          {3.5, R"("pid":"43")", true}},
         1},
        {"another pid while the current one talks is dropped",
         {{0.0, R"("pid":"42")", true}, {1.0, R"("pid":"43")", false}, {2.0, R"("pid":42)", true}},
         2},
        {"a session while a pid talks is dropped",
         {{0.0, R"("pid":"42")", true}, {1.0, R"("session_id":"s","pid":"42")", false}},
         1},
        {"numbers and strings are the same identity; empty counts as missing",
         {{0.0, R"("session_id":7)", true}, {1.0, R"("session_id":"7")", true}, {2.0, R"("session_id":"","pid":1)", false}},
         2},
        {"anonymous datagrams before any identity are kept",
         {{0.0, "", true}, {0.5, R"("session_id":"a")", true}},
         2},
    };
    for (const auto& c : cases) {
        LatencyReceiverState state;
        for (const auto& step : c.steps) {
            EXPECT_EQ(record(state, timing(step.members), step.at), step.stored) << c.name << " at " << step.at;
        }
        EXPECT_EQ(state.events.size(), c.events_left) << c.name;
    }
}

TEST(LatencySessionRule, ReplacingTheGameClearsWhatTheFirstLeft) {
    LatencyReceiverState state;
    ASSERT_TRUE(record(state, timing(R"("session_id":"a","pid":1)"), 0.0));
    state.last_base_fps = 60.0;
    ASSERT_TRUE(record(state,
                       timing(R"("session_id":"a","measurement":"driver-report","present_id":5,"swapchain":"0x1")"),
                       0.5));
    EXPECT_EQ(state.driver_report_streams.size(), 1u);

    ASSERT_TRUE(record(state, timing(R"("session_id":"b")"), 4.0));
    EXPECT_EQ(state.events.size(), 1u);
    EXPECT_EQ(state.session_id, "b");
    EXPECT_EQ(state.last_heard, 4.0);
    EXPECT_FALSE(state.last_base_fps);
    EXPECT_TRUE(state.driver_report_streams.empty());

    reset_latency_session(state);
    EXPECT_TRUE(state.events.empty());
    EXPECT_FALSE(state.session_id || state.pid || state.last_heard);
}

TEST(LatencyDriverReports, RepeatsOfAStreamAreDropped) {
    LatencyReceiverState state;
    auto report = [](const std::string& extra) {
        return timing(R"("pid":1,"measurement":"driver-report","device":"0xd","swapchain":"0xa",)" + extra);
    };
    struct Step {
        std::string extra;
        bool stored;
    };
    const Step steps[] = {
        {R"("present_id":10)", true},
        {R"("present_id":11)", true},
        {R"("present_id":11)", false},  // count 1
        {R"("present_id":9)", false},   // count 2
        {R"("present_id":12)", true},
        {R"("present_id":500)", true},
        {R"("present_id":200)", true},  // 300 below: the stream starts again
        {R"("present_id":200,"swapchain":"0xb")", true},  // another swapchain is its own stream
        {R"("present_id":201,"driver_report_duplicate_count":1)", false},  // the sender says repeat
        {R"("present_id":0)", true},
        {R"("present_id":0,"driver_report_duplicate_count":2)", false},
        {R"("present_id":-9223372036854775807)", true},  // far below: the difference overflows
    };
    for (const auto& step : steps) EXPECT_EQ(record(state, report(step.extra), 1.0), step.stored) << step.extra;

    // A driver report detected from its source alone follows the same rule.
    std::string detected = timing(R"("pid":1,"source":"dxvk-nvapi-vkreflex","timing_count":1,"present_id":3)");
    EXPECT_TRUE(record(state, detected, 1.0));
    EXPECT_FALSE(record(state, detected, 1.0));
    // Other measurements never count as repeats.
    std::string proxy = timing(R"("pid":1,"measurement":"marker-proxy","present_id":3)");
    EXPECT_TRUE(record(state, proxy, 1.0));
    EXPECT_TRUE(record(state, proxy, 1.0));
}

TEST(LatencyDriverReports, StreamMapIsCappedByStaleness) {
    LatencyReceiverState state;
    auto report = [](std::size_t swapchain, int id) {
        return timing(R"("pid":1,"measurement":"driver-report","swapchain":)" + std::to_string(swapchain) +
                      R"(,"present_id":)" + std::to_string(id));
    };
    for (std::size_t swapchain = 0; swapchain < driver_report_stream_capacity; ++swapchain) {
        ASSERT_TRUE(record(state, report(swapchain, 100), 1.0));
    }
    ASSERT_TRUE(record(state, report(0, 101), 1.0));  // stream 0 is now the most recent
    ASSERT_TRUE(record(state, report(driver_report_stream_capacity, 100), 1.0));
    EXPECT_EQ(state.driver_report_streams.size(), driver_report_stream_capacity);

    EXPECT_FALSE(record(state, report(0, 101), 1.0));  // still remembered
    EXPECT_TRUE(record(state, report(1, 100), 1.0));   // the stalest stream was forgotten
}

TEST(LatencyRing, KeepsTheNewest4096) {
    LatencyReceiverState state;
    for (std::size_t i = 0; i <= latency_ring_capacity; ++i) {
        ASSERT_TRUE(record(state, timing(R"("pid":"7","present_frametime_us":)" + std::to_string(i + 1)), 1.0));
    }
    ASSERT_EQ(state.events.size(), latency_ring_capacity);
    EXPECT_EQ(state.events.front().present_frametime_us, 2);
    EXPECT_EQ(state.events.back().present_frametime_us, static_cast<std::int64_t>(latency_ring_capacity + 1));
    // One game's identity text is held once, however many events carry it.
    EXPECT_EQ(state.events.front().pid.get(), state.events.back().pid.get());

    // Arrival times never decrease along the ring: an earlier time than the newest entry's is
    // taken as that entry's, so the statistics window stays the ring's newest part.
    ASSERT_TRUE(record(state, timing(R"("pid":"7","present_frametime_us":5)"), 0.5));
    EXPECT_EQ(state.events.back().arrival_s, 1.0);
}

// A bound, non-blocking datagram socket in a temp dir with a receiver thread over it.
class LatencyReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("latency.sock");
        UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address = address_of(path_);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sender_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::vector<UniqueFd> sockets;
        sockets.push_back(std::move(socket));
        auto thread = spawn_named_thread("vuzazazide-latency", [this, sockets = std::make_shared<std::vector<UniqueFd>>(
                                                                          std::move(sockets))]() mutable {
            run_latency_receiver(std::move(*sockets), state_, stop_);
            finished_ = true;
        });
        ASSERT_TRUE(thread.ok());
        thread_ = std::move(thread.value());
    }
    void TearDown() override {
        stop_->request();
        if (thread_.joinable()) thread_.join();
    }

    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }
    ssize_t send(const std::string& bytes, int flags = 0) {
        sockaddr_un address = address_of(path_);
        return ::sendto(sender_.get(), bytes.data(), bytes.size(), flags, reinterpret_cast<sockaddr*>(&address),
                        sizeof address);
    }
    std::size_t stored() {
        std::lock_guard lock(state_->mutex);
        return state_->events.size();
    }

    vztest::TempDir dir_;
    std::string path_;
    UniqueFd sender_;
    std::shared_ptr<LatencyReceiverState> state_ = std::make_shared<LatencyReceiverState>();
    std::shared_ptr<LatencyReceiverStop> stop_ = std::make_shared<LatencyReceiverStop>();
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

TEST_F(LatencyReceiver, StoresTimingDatagramsUpToTheReadLimit) {
    auto padded = [](std::size_t size, const std::string& tag) {
        std::string head = timing(R"("pid":"1","marker_name":")" + tag + R"(","pad":")");
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    ASSERT_GT(send(R"({"type":"status","event":"present-wait-result"})"), 0);
    ASSERT_GT(send(padded(latency_datagram_max_bytes + 100, "long")), 0);
    ASSERT_GT(send(padded(latency_datagram_max_bytes, "exact")), 0);
    ASSERT_TRUE(vztest::eventually([&] { return stored() == 1; }));
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->events.front().marker_name, "exact");
    EXPECT_EQ(state_->pid, "1");
}

TEST_F(LatencyReceiver, StopsAndClosesItsSocketsUnderAFlood) {
    // Several senders of datagrams that are slow to parse keep the socket's queue full for as
    // long as the receiver reads.
    std::string heavy = timing(R"("pid":"1","present_frametime_us":16000,"pad":[0])");
    while (heavy.size() < latency_datagram_max_bytes - 8) heavy.insert(heavy.size() - 2, ",0");
    std::atomic<bool> flooding{true};
    std::vector<std::thread> floods;
    for (int i = 0; i < 3; ++i) {
        floods.emplace_back([&] {
            while (flooding) send(heavy, MSG_DONTWAIT);
        });
    }
    ASSERT_TRUE(vztest::eventually([&] { return stored() > 0; }));
    stop_->request();
    bool ended = vztest::eventually([&] { return finished_.load(); });
    flooding = false;
    for (auto& flood : floods) flood.join();
    ASSERT_TRUE(ended);
    // The receiver closed the socket: nobody listens at the path any more.
    EXPECT_LT(send(timing("")), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(LatencyReceiver, AStopWakesAnIdleReceiver) {
    // The receiver has no poll timeout: only the stop's event can end it while nothing arrives.
    ASSERT_GE(stop_->wake_fd(), 0);
    ASSERT_GT(send(timing(R"("pid":"1")")), 0);
    ASSERT_TRUE(vztest::eventually([&] { return stored() == 1; }));
    stop_->request();
    stop_->request();  // a second request changes nothing
    EXPECT_TRUE(vztest::eventually([&] { return finished_.load(); }));
    EXPECT_TRUE(stop_->requested());
}

// A receiver thread over one bound socket of its own, for tests that start it when they like.
class ReceiverUnderTest {
public:
    explicit ReceiverUnderTest(const std::string& path) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address = address_of(path);
        bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 enable_receive_time_stamps(socket_.get());
        sender_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        bool connected = ::connect(sender_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        bound_ = bound_ && connected;
    }
    ~ReceiverUnderTest() {
        stop_->request();
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    void start() {
        thread_ = std::thread([this, owned = std::make_shared<std::vector<UniqueFd>>(take_socket())] {
            run_latency_receiver(std::move(*owned), state_, stop_);
        });
    }
    // Sends without waiting; false when the socket refused the datagram.
    bool send(const std::string& bytes) { return ::send(sender_.get(), bytes.data(), bytes.size(), 0) >= 0; }
    std::size_t stored() {
        std::lock_guard lock(state_->mutex);
        return state_->events.size();
    }
    LatencyReceiverState& state() { return *state_; }
    // For a receiver run by the test itself instead of start().
    std::vector<UniqueFd> take_socket() {
        std::vector<UniqueFd> sockets;
        sockets.push_back(std::move(socket_));
        return sockets;
    }
    const std::shared_ptr<LatencyReceiverState>& state_pointer() const { return state_; }
    int sender_fd() const { return sender_.get(); }

    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

private:
    UniqueFd socket_;
    UniqueFd sender_;
    bool bound_ = false;
    std::shared_ptr<LatencyReceiverState> state_ = std::make_shared<LatencyReceiverState>();
    std::shared_ptr<LatencyReceiverStop> stop_ = std::make_shared<LatencyReceiverStop>();
    std::thread thread_;
};

std::string statistics_text(const std::optional<LatencyStatistics>& statistics) {
    if (!statistics) return "none";
    auto number = [](const std::optional<double>& value) { return value ? std::to_string(*value) : "-"; };
    std::string text = number(statistics->frame_time_ms) + " " + number(statistics->marker_p50_ms) + " " +
                       number(statistics->present_p50_ms) + " " + number(statistics->present_fps) + " " +
                       number(statistics->latency_ms) + " " + number(statistics->display_latency_ms) + " " +
                       statistics->base_fps_text + " " + statistics->fps_source + " " + statistics->present_fps_text +
                       " " + statistics->framegen_active + " " + statistics->game_pid.value_or("-") + " " +
                       statistics->session.value_or("-");
    if (const auto& summary = statistics->frame_summary) {
        text += " summary " + std::to_string(summary->p95_us) + " " + std::to_string(summary->p50_us) + " " +
                std::to_string(summary->miss_ratio);
    }
    return text;
}

// One game's mixed telemetry: presents, marker-log samples, pacing streams and latencies.
std::vector<std::string> mixed_telemetry() {
    return {
        timing(R"("pid":"77","present_frametime_us":16100,"display_latency_us":3000)"),
        timing(R"("pid":"77","source":"nvapi-marker-log","marker_name":"simulation-start","measurement":"marker-proxy","base_frame_frametime_us":33000,"input_to_present_us":41000)"),
        timing(R"("pid":"77","present_frametime_us":16900,"marker_name":"present-start","base_frame_frametime_us":16800)"),
        R"({"type":"status","pid":"77","event":"present-wait-result"})",
        timing(R"("pid":"77","present_frametime_us":15800,"display_latency_us":3500)"),
        timing(R"("pid":"77","source":"nvapi-marker-log","marker_name":"simulation-start","measurement":"marker-proxy","base_frame_frametime_us":34000,"input_to_present_us":40000)"),
        timing(R"("pid":"77","present_frametime_us":16300,"fg_active":"no")"),
        timing(R"("pid":"77","source":"dxvk-nvapi-vkreflex","present_id":5,"gpu_render_start_us":10,"gpu_render_end_us":90)"),
        timing(R"("pid":"77","source":"dxvk-nvapi-vkreflex","present_id":5,"gpu_render_start_us":10,"gpu_render_end_us":90)"),
    };
}

TEST(LatencyBatches, ADrainedBatchGivesWhatDatagramsReceivedOneByOneGive) {
    vztest::TempDir dir;
    const std::vector<std::string> datagrams = mixed_telemetry();
    ASSERT_LT(datagrams.size(), read_unix_dgram_qlen());  // all of them fit into the queue at once

    // Which of them the ring keeps: not the status datagram, not the repeated driver report.
    const std::vector<std::size_t> stored_index = {0, 1, 2, 4, 5, 6, 7};

    // One by one: every datagram is received before the next is sent.
    ReceiverUnderTest single(dir.file("single.sock"));
    ASSERT_TRUE(single.bound());
    single.start();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        ASSERT_TRUE(single.send(datagrams[i]));
        std::size_t expected = static_cast<std::size_t>(
            std::count_if(stored_index.begin(), stored_index.end(), [&](std::size_t at) { return at <= i; }));
        ASSERT_TRUE(vztest::eventually([&] { return single.stored() == expected; })) << datagrams[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Together: all are queued before the receiver starts, so one drain takes them all; their
    // arrival times are still the times they were sent.
    ReceiverUnderTest batch(dir.file("batch.sock"));
    ASSERT_TRUE(batch.bound());
    std::vector<std::pair<double, double>> sent_between;
    for (const auto& datagram : datagrams) {
        double before = monotonic_seconds();
        ASSERT_TRUE(batch.send(datagram));
        sent_between.emplace_back(before, monotonic_seconds());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    batch.start();
    ASSERT_TRUE(vztest::eventually([&] { return batch.stored() == stored_index.size(); }));

    const double now = monotonic_seconds();
    EXPECT_EQ(statistics_text(compute_latency_statistics(batch.state(), 22.0, now)),
              statistics_text(compute_latency_statistics(single.state(), 22.0, now)));
    EXPECT_NE(statistics_text(compute_latency_statistics(batch.state(), 22.0, now)), "none");

    // The stored events are the timing datagrams in the order sent (the status datagram and the
    // repeated driver report are not stored), each stamped within a few milliseconds of its send.
    std::lock_guard lock(batch.state().mutex);
    ASSERT_EQ(batch.state().events.size(), stored_index.size());
    constexpr double slack_s = 0.003;
    for (std::size_t i = 0; i < stored_index.size(); ++i) {
        const auto [before, after] = sent_between[stored_index[i]];
        double arrival = batch.state().events[i].arrival_s;
        EXPECT_GE(arrival, before - slack_s) << i;
        EXPECT_LE(arrival, after + slack_s) << i;
    }
}

TEST(LatencyBatches, HandlingABatchEqualsHandlingItsDatagramsInArrivalOrder) {
    // Datagrams of two sockets drained together interleave by arrival time, not by socket.
    const std::vector<std::string> datagrams = mixed_telemetry();
    std::vector<ArrivedDatagram> batch;
    LatencyReceiverState one_by_one;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        double arrival = 100.0 + 0.004 * static_cast<double>(i);
        record(one_by_one, datagrams[i], arrival);
        if (auto parsed = parse_timing_datagram(datagrams[i])) batch.push_back({std::move(*parsed), arrival});
    }
    std::rotate(batch.begin(), batch.begin() + 3, batch.end());  // received in another order
    LatencyReceiverState together;
    EXPECT_EQ(record_timing_batch(together, batch), 7u);
    ASSERT_EQ(together.events.size(), one_by_one.events.size());
    for (std::size_t i = 0; i < together.events.size(); ++i) {
        EXPECT_EQ(together.events[i].arrival_s, one_by_one.events[i].arrival_s);
        EXPECT_EQ(together.events[i].present_frametime_us, one_by_one.events[i].present_frametime_us);
        EXPECT_EQ(together.events[i].base_frame_frametime_us, one_by_one.events[i].base_frame_frametime_us);
    }
    EXPECT_EQ(statistics_text(compute_latency_statistics(together, std::nullopt, 101.0)),
              statistics_text(compute_latency_statistics(one_by_one, std::nullopt, 101.0)));
}

TEST(LatencyDrainPacer, PausesLongerAtLowerRatesWithinItsBounds) {
    DrainPacer pacer(10);
    const double third = 10.0 / 3;
    EXPECT_DOUBLE_EQ(pacer.interval_s(), third / latency_assumed_start_rate);
    // A steady 240 datagrams a second: the pause settles where a drain that comes the slack late
    // still finds room in the queue.
    for (int i = 0; i < 1000; ++i) pacer.drained(static_cast<std::size_t>(240 * pacer.interval_s() + 0.5), pacer.interval_s());
    EXPECT_NEAR(pacer.interval_s(), 10.0 / 240 - latency_drain_slack_s, 0.004);
    // Datagrams arrive whole: a drain finds the datagrams that arrived since the previous one,
    // now one more and now one fewer than the rate says. The pause still settles at the rate's.
    DrainPacer counting(10);
    double arrived = 0;
    for (int i = 0; i < 1000; ++i) {
        arrived += 240 * counting.interval_s();
        const double found = std::floor(arrived);
        arrived -= found;
        counting.drained(static_cast<std::size_t>(found), counting.interval_s());
    }
    EXPECT_NEAR(counting.interval_s(), 10.0 / 240 - latency_drain_slack_s, 0.001);
    // At 600 a second the slack is most of what the queue lasts: a third of a queue per pause.
    DrainPacer fast(10);
    for (int i = 0; i < 1000; ++i) fast.drained(static_cast<std::size_t>(600 * fast.interval_s() + 0.5), fast.interval_s());
    EXPECT_NEAR(fast.interval_s(), third / 600, 0.001);
    // A queue found full halves the pause at once.
    double before = pacer.interval_s();
    pacer.drained(10, before);
    EXPECT_LE(pacer.interval_s(), before / 2 + 1e-9);
    // Slow senders and long queues are bounded by the longest pause.
    DrainPacer long_queue(512);
    for (int i = 0; i < 50; ++i) long_queue.drained(1, 0.05);
    EXPECT_DOUBLE_EQ(long_queue.interval_s(), latency_drain_interval_max_s);
    EXPECT_FALSE(long_queue.too_fast_to_pace());
    // Faster than pausing can serve with a short queue: back to waiting in poll.
    DrainPacer flood(10);
    flood.drained(9, 0.0005);
    EXPECT_TRUE(flood.too_fast_to_pace());
}

// A receiver's clock under which a game sends present datagrams at a steady rate from its first
// frame on. Time moves only while the receiver waits: each wait ends what the receiver asked for
// plus late_s later (a machine keeping the receiver off the processor that long), and the
// datagrams the game sent in the meantime go to the socket then, in the order sent. So what the
// kernel refuses, and how full the queue gets before a drain, is what this schedule of drains
// does, however fast or busy the machine that runs the test. Once every frame is sent and the
// receiver has gone idle, which it does only after a drain found its queue empty, the clock
// requests the receiver's stop.
class SteadySender final : public LatencyReceiverClock {
public:
    SteadySender(int sender_fd, LatencyReceiverState& state, LatencyReceiverStop& stop, int rate, int frames,
                 double late_s)
        : sender_fd_(sender_fd), state_(state), stop_(stop), rate_(rate), frames_(frames), late_s_(late_s) {}

    double now_s() override { return now_s_; }
    double real_minus_monotonic_s() override {
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        return static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9 - now_s_;
    }
    void pause(const LatencyReceiverStop&, double seconds) override {
        advance_to(now_s_ + seconds + late_s_);
        note_queue();
    }
    int poll(pollfd* entries, std::size_t count, int timeout_ms) override {
        if (int ready = ::poll(entries, count, 0); ready != 0) return ready;
        const double timeout_s = timeout_ms / 1000.0;
        if (sent_ < frames_ && (timeout_ms < 0 || send_time(sent_) <= now_s_ + timeout_s)) {
            advance_to(send_time(sent_) + late_s_);
        } else if (timeout_ms >= 0) {
            advance_to(now_s_ + timeout_s);
        } else {
            stop_.request();
        }
        note_queue();
        return ::poll(entries, count, 0);
    }

    int sent() const { return sent_; }
    // The most datagrams the queue held when the receiver woke.
    int deepest() const { return deepest_; }
    int refused() const { return refused_; }
    int failed() const { return failed_; }

private:
    static constexpr double start_s = 1000.0;

    double send_time(int frame) const { return start_s + frame / static_cast<double>(rate_); }
    void advance_to(double time_s) {
        for (; sent_ < frames_ && send_time(sent_) <= time_s; ++sent_) {
            std::string datagram = timing(R"("pid":"4242","source":"vk-layer","measurement":"present-pacing",)"
                                          R"("present_frametime_us":)" +
                                          std::to_string(1'000'000 / rate_) + R"(,"present_id":)" +
                                          std::to_string(sent_ + 1));
            if (::send(sender_fd_, datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) {
                (errno == EAGAIN ? refused_ : failed_) += 1;
            }
        }
        now_s_ = time_s;
    }
    void note_queue() {
        std::lock_guard lock(state_.mutex);
        deepest_ = std::max(deepest_, sent_ - refused_ - failed_ - static_cast<int>(state_.events.size()));
    }

    int sender_fd_;
    LatencyReceiverState& state_;
    LatencyReceiverStop& stop_;
    int rate_;
    int frames_;
    double late_s_;
    double now_s_ = start_s;
    int sent_ = 0;
    int refused_ = 0;
    int failed_ = 0;
    int deepest_ = 0;
};

TEST(LatencyBatches, NothingIsRefusedAt240Or1000FramesASecondWithAQueueOf10) {
    // The receiver plans each pause so that a drain that comes up to latency_drain_slack_s late
    // still finds room in the queue at the rate it measured, and so that the queue gets no more
    // than a third full where that slack is more than the whole queue lasts (at 1000 a second a
    // queue of 10 lasts 10 ms). Datagrams arrive whole, so a pause holds one more than the rate
    // times its length now and then; a 240-a-second game fills the queue's last place when a
    // drain comes the whole slack late. Two seconds of frames each, from the first frame on, to a
    // real socket whose queue the kernel limits to 10.
    constexpr int kQueue = 10;
    constexpr int kRoomLeft = kQueue - 1;
    constexpr int kAThird = kQueue / 3 + 1;
    struct Case {
        int rate;
        double late_s;
        int most_queued;  // 0: drains later than the queue lasts, which lose datagrams
    };
    const Case cases[] = {
        {240, 0.0, kRoomLeft},
        {240, 0.010, kRoomLeft},
        {1000, 0.0, kAThird},
        {1000, 0.005, kRoomLeft},
        {1000, latency_drain_slack_s, 0},
    };
    vztest::TempDir dir;
    std::string report = vztest::run_in_child({}, [&]() -> std::string {
        // The queue limit belongs to the network namespace: a fresh one gets the limit of 10.
        if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace: " + last_os_error_text();
        UniqueFd limit(::open(unix_dgram_qlen_path, O_WRONLY | O_CLOEXEC));
        const std::string limit_text = std::to_string(kQueue) + "\n";
        if (!limit || ::write(limit.get(), limit_text.data(), limit_text.size()) != static_cast<ssize_t>(limit_text.size())) {
            return "skip: cannot set the queue limit";
        }
        if (read_unix_dgram_qlen() != kQueue) return "queue limit not set";
        std::string lines;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            ReceiverUnderTest receiver(dir.file("latency-" + std::to_string(i)));
            if (!receiver.bound()) return "not bound";
            auto stop = std::make_shared<LatencyReceiverStop>();
            SteadySender sender(receiver.sender_fd(), receiver.state(), *stop, cases[i].rate, cases[i].rate * 2,
                                cases[i].late_s);
            run_latency_receiver(receiver.take_socket(), receiver.state_pointer(), stop, sender);
            lines += std::to_string(sender.sent()) + " " + std::to_string(sender.refused()) + " " +
                     std::to_string(sender.failed()) + " " + std::to_string(receiver.stored()) + " " +
                     std::to_string(sender.deepest()) + "\n";
        }
        return lines;
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    std::istringstream lines(report);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " a second, drains " + std::to_string(c.late_s * 1000) + " ms late");
        int sent = -1, refused = -1, failed = -1, deepest = -1;
        std::size_t stored = 0;
        ASSERT_TRUE(lines >> sent >> refused >> failed >> stored >> deepest) << report;
        EXPECT_EQ(sent, c.rate * 2);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(stored, static_cast<std::size_t>(sent - refused));
        if (c.most_queued == 0) {
            EXPECT_GT(refused, 0) << "the sender's losses are counted";
        } else {
            EXPECT_EQ(refused, 0);
            EXPECT_LE(deepest, c.most_queued);
        }
    }
}

}  // namespace
