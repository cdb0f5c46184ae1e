// The environment switches and the small shared helpers. Switches that a process reads once
// are tested in forked children, each with its own environment.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "latency_state.hpp"
#include "support/in_child.hpp"

namespace {

using namespace dzlayer;

// Matching here is exact and case-sensitive, unlike env_value_is_false: "False" turns a flag off
// but "FALSE" leaves it on, and " 0" and "00" count as on because nothing is trimmed or parsed as
// a number.
TEST(LayerSwitches, FlagsAreOnUnlessUnsetEmptyOrOneOfTheExactOffWords) {
    struct Case {
        const char* value;  // null: unset
        bool enabled;
    };
    const Case cases[] = {{nullptr, false}, {"", false},    {"0", false},    {"false", false}, {"False", false},
                          {"no", false},    {"off", false}, {"1", true},     {"2", true},      {"FALSE", true},
                          {"OFF", true},    {"No", true},   {"yes", true},   {" 0", true},     {"00", true}};
    const char* name = "DZLAYER_TEST_SWITCH";
    // One name takes a new value on each pass within a single process, so env_flag_enabled must
    // read the environment on every call; a cached first answer would fail at "1".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, c.value, 1);
        }
        EXPECT_EQ(env_flag_enabled(name), c.enabled);
    }
    ::unsetenv(name);
}

// Null and empty are not false-like, so a switch built on this check can stay on by default when
// its variable is unset or empty.
TEST(LayerSwitches, FalseLikeValuesIgnoreCase) {
    for (const char* value : {"0", "false", "FALSE", "False", "no", "NO", "off", "Off"}) {
        EXPECT_TRUE(env_value_is_false(value)) << value;
    }
    // The cast gives the list one element type; a bare nullptr beside string literals would stop
    // the type from being deduced.
    for (const char* value : {static_cast<const char*>(nullptr), "", "1", "falsey", " no", "of", "n"}) {
        EXPECT_FALSE(env_value_is_false(value)) << (value == nullptr ? "null" : value);
    }
}

// The default is the reverse of env_flag_enabled: unset, empty and unknown words such as "banana"
// all leave queries on, and only a false-like word in either case turns them off.
TEST(LayerSwitches, TimingQueriesAreOnByDefaultAndReadOnEveryCall) {
    const char* name = "DIZIZORED_LATENCY_QUERY_TIMINGS";
    ::unsetenv(name);
    EXPECT_TRUE(timing_queries_enabled());
    struct Case {
        const char* value;
        bool enabled;
    };
    for (const Case& c : std::vector<Case>{{"", true}, {"Off", false}, {"0", false}, {"FALSE", false},
                                           {"no", false}, {"1", true}, {"banana", true}}) {
        ::setenv(name, c.value, 1);
        EXPECT_EQ(timing_queries_enabled(), c.enabled) << c.value;
    }
    ::unsetenv(name);
}

// The once-read switches, each in a child: the first value stays for the process.
TEST(LayerSwitches, PerFrameSwitchesAreReadOncePerProcess) {
    struct Case {
        const char* variable;
        bool (*read)();
    };
    const Case cases[] = {{"DIZIZORED_LATENCY_DEBUG_FLOW", &debug_flow_enabled},
                          {"DIZIZORED_LATENCY_DISPLAY", &display_latency_enabled},
                          {"DIZIZORED_LATENCY_INJECT_PRESENT_ID", &inject_present_id_enabled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // The variable is flipped between the two reads, so a switch that read it again would
        // answer "on,off" for "1" and "off,on" for "False" or unset.
        auto read_twice = [&c] {
            std::string seen = c.read() ? "on" : "off";
            if (const char* value = ::getenv(c.variable); value != nullptr && std::string(value) == "1") {
                ::setenv(c.variable, "0", 1);
            } else {
                ::setenv(c.variable, "1", 1);
            }
            return seen + "," + (c.read() ? "on" : "off");
        };
        // The first braces hold variables to set, the second those to unset. The switches must not
        // be read in the parent beforehand, since a forked child would inherit the remembered
        // answer.
        EXPECT_EQ(vztest::run_in_child({{{c.variable, "1"}}, {}}, read_twice), "on,on");
        EXPECT_EQ(vztest::run_in_child({{{c.variable, "False"}}, {}}, read_twice), "off,off");
        EXPECT_EQ(vztest::run_in_child({{}, {c.variable}}, read_twice), "off,off");
    }
}

TEST(LayerSwitches, SessionIdIsTheVariableWhenItIsDigitsOnly) {
    struct Case {
        const char* value;  // null: unset
        const char* session;
    };
    // The id stays text, so "0042" keeps its zeros. The last digit is a full-width one, several
    // bytes long, and does not count as a digit.
    const Case cases[] = {{"0042", "0042"}, {"7", "7"},    {"12a", ""}, {"-1", ""},  {"+1", ""},
                          {" 1", ""},       {"1 ", ""},    {"", ""},    {nullptr, ""}, {"１", ""}};
    // An id too long for the timing messages would cost every one of them: none is better.
    const std::string longest(64, '7');
    const std::string too_long(65, '7');
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // These entries only point into longest and too_long, so both strings must outlive the loop.
    all.push_back({longest.c_str(), longest.c_str()});
    all.push_back({too_long.c_str(), ""});
    for (const Case& c : all) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        vztest::EnvChanges env;
        if (c.value == nullptr) {
            env.unset.push_back("DIZIZORED_TELEMETRY_SESSION");
        } else {
            env.set["DIZIZORED_TELEMETRY_SESSION"] = c.value;
        }
        // "999" is itself a valid id, so reading again would show as "0042|999", or as "|999"
        // after a rejected value.
        auto read_twice = [] {
            std::string first = telemetry_session_id();
            ::setenv("DIZIZORED_TELEMETRY_SESSION", "999", 1);
            return first + "|" + telemetry_session_id();
        };
        EXPECT_EQ(vztest::run_in_child(env, read_twice), std::string(c.session) + "|" + c.session);
    }
}

TEST(LayerHelpers, ReportCounterThrottlesToTheFirstFourAndEverySixHundredth) {
    for (std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 600ull, 1200ull, 600000ull}) EXPECT_TRUE(should_report_counter(n)) << n;
    for (std::uint64_t n : {4ull, 5ull, 599ull, 601ull, 1199ull, 18446744073709551615ull}) {
        EXPECT_FALSE(should_report_counter(n)) << n;
    }
}

// A start of 0 means none was taken. With 25 and 10, plain unsigned subtraction would wrap to a
// huge number instead of giving 0.
TEST(LayerHelpers, ElapsedIsZeroWithoutAStartOrWhenTimeDidNotAdvance) {
    EXPECT_EQ(elapsed_us(0, 10), 0u);
    EXPECT_EQ(elapsed_us(10, 10), 0u);
    EXPECT_EQ(elapsed_us(25, 10), 0u);
    EXPECT_EQ(elapsed_us(10, 25), 15u);
    EXPECT_EQ(elapsed_us(1, 18446744073709551615ull), 18446744073709551614ull);
}

TEST(LayerHelpers, MonotonicMicrosecondsFollowTheSteadyClock) {
    auto micros = [] {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    };
    // The reading is bracketed by two from the same clock with the same truncation, so the order
    // of these three calls matters; equal values are allowed because all may fall in one
    // microsecond.
    std::uint64_t before = micros();
    std::uint64_t now = now_monotonic_us();
    std::uint64_t after = micros();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
