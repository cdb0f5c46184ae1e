// Validation of runtime specs in its fixed order, and the accessors derived from a spec.
#include "spec/runtime_spec.hpp"

#include <array>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/runtime_spec_samples.hpp"

namespace {

using nlohmann::json;

// NaN compares false with every number, so a range test written as "below the minimum or above the
// maximum" would let it through. The rows that use it pin down that such values are rejected.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used with both signs: the plain value spoils a duration and the negated one a temperature.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds a fresh spec for one mode by parsing the sample JSON, so each caller may alter its copy
// without affecting other rows. A parse failure is recorded and a default spec is returned, which
// keeps the function from reading a value that does not exist.
RuntimeSpec sample(const std::string& mode) {
    auto spec = runtime_spec_from_value(vztest::sample_spec(mode));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The streamed error() is evaluated only when the check fails.
    EXPECT_TRUE(spec.ok()) << spec.error();
    return spec.ok() ? spec.value() : RuntimeSpec{};
}

// One row: start from the sample for mode, let spoil change it in place, then compare the
// validator's message with expected.
struct ValidateCase {
    const char* mode;
    // The rows pass generic lambdas, which are instantiated here with RuntimeSpec. Two edits in
    // one lambda are joined by a comma and run left to right.
    std::function<void(RuntimeSpec&)> spoil;
    std::string expected;  // empty: the runtime spec passes
};

// Dereferences without a check, so static_profile must be set. Only rows that start from the
// static sample call it.
RuntimeProfile& profile_of(RuntimeSpec& spec) { return *spec.static_profile; }
// Needs the adaptive part to be present, hence its use in adaptive rows only.
AdaptivePolicySpec& policy_of(RuntimeSpec& spec) { return spec.adaptive->policy; }
// Works in every mode, since the fan settings are reached without going through an optional part.
FanConfig& fan_of(RuntimeSpec& spec) { return spec.fan.config; }

// Cases in the order of the tests; those with two faults show which one is reported.
TEST(RuntimeSpecValidation, ReportsTheFirstFailingTestInOrder) {
    // Order shown by the two-fault rows: format version, GPU uuid, mode against the parts present,
    // profiles, adaptive policy, fan, overlay. Within a profile, a repeated index wins over bad
    // fields: giving both points index 5 and zeroing the rest of the second reports the repeat.
    // Tiers are checked one at a time, so an empty plan in balanced is reported before the unknown
    // turbo, and a turbo copied from efficiency is reported for its name, not its repeated id.
    // Moving a check in the validator can change these messages without changing which specs pass.
    const ValidateCase cases[] = {
        {"stock", [](auto& s) { s.format_version = 2, s.gpu.uuid = ""; }, "unsupported runtime spec format_version: 2"},
        {"stock", [](auto& s) { s.gpu.uuid = "   "; }, "runtime spec GPU uuid is required"},
        {"stock", [](auto& s) { s.gpu.uuid = "\t\u3000\u00a0"; }, "runtime spec GPU uuid is required"},
        {"stock", [](auto& s) { s.gpu.uuid = " GPU-1 "; }, ""},
        {"stock", [](auto& s) { s.static_profile = sample("static").static_profile, s.fan.config.mode = "x"; },
         "runtime spec mode does not match static_profile/adaptive fields"},
        {"static", [](auto& s) { s.static_profile.reset(); },
         "runtime spec mode does not match static_profile/adaptive fields"},
        {"adaptive", [](auto& s) { s.static_profile = sample("static").static_profile; },
         "runtime spec mode does not match static_profile/adaptive fields"},

        // The static profile.
        {"static", [](auto& s) { profile_of(s).profile_id = " \n", profile_of(s).plan.clear(); },
         "runtime profile id is required"},
        {"static", [](auto& s) { profile_of(s).profile_id = "  uv-1", profile_of(s).plan.clear(); },
         "runtime profile   uv-1 has no V/F points"},
        {"static", [](auto& s) { profile_of(s).lock_clock_mhz = 0; }, "runtime profile uv-1 has an invalid clock or voltage"},
        {"static", [](auto& s) { profile_of(s).candidate_voltage_mv = -1; },
         "runtime profile uv-1 has an invalid clock or voltage"},
        {"static", [](auto& s) { profile_of(s).plan[0].index = 5, profile_of(s).plan[1] = {5, 0, 0, 0, 0}; },
         "runtime profile uv-1 repeats V/F point 5"},
        {"static", [](auto& s) { profile_of(s).plan[1].target_mhz = 0; },
         "runtime profile uv-1 contains an invalid V/F point"},
        {"static", [](auto& s) { profile_of(s).plan[0].new_offset_mhz = 2147484; },
         "runtime profile uv-1 contains an out-of-range V/F offset"},
        {"static", [](auto& s) { profile_of(s).plan[0].new_offset_mhz = -2147484; },
         "runtime profile uv-1 contains an out-of-range V/F offset"},
        {"static", [](auto& s) { profile_of(s).plan[0].new_offset_mhz = 2147483, profile_of(s).plan[1].new_offset_mhz = -2147483; }, ""},
        {"static", [](auto& s) { profile_of(s).plan[1].voltage_mv = 799, profile_of(s).memory_offset_mhz = -1; },
         "runtime profile uv-1 V/F voltages are not ordered"},
        {"static", [](auto& s) { profile_of(s).plan[1].voltage_mv = 800; }, ""},
        {"static", [](auto& s) { profile_of(s).memory_offset_mhz = -1, profile_of(s).power_limit_w = 0; },
         "runtime profile uv-1 has a negative memory offset"},
        {"static", [](auto& s) { profile_of(s).power_limit_w = 0; }, "runtime profile uv-1 has an invalid power limit"},
        {"static", [](auto& s) { profile_of(s).flatten_target.lock_clock_mhz = 0; },
         "runtime profile uv-1 has an invalid flatten target"},
        {"static", [](auto& s) { profile_of(s).flatten_target.tail_point_count = -1; },
         "runtime profile uv-1 has an invalid flatten target"},
        {"static", [](auto& s) { profile_of(s).flatten_target.ceiling_clock_mhz = 0; },
         "runtime profile uv-1 has an invalid flatten target"},
        {"static", [](auto& s) { profile_of(s).flatten_target.tail_point_count = 0, profile_of(s).flatten_target.tail_rise_bins = 0; }, ""},

        // The adaptive part.
        {"adaptive", [](auto& s) { s.adaptive->profiles.clear(); }, "adaptive runtime spec has no profiles"},
        {"adaptive", [](auto& s) { s.adaptive->initial_tier = "Balanced"; }, "adaptive initial tier is not present in profiles"},
        {"adaptive", [](auto& s) { s.adaptive->profiles["turbo"] = s.adaptive->profiles["balanced"], s.adaptive->profiles["balanced"].plan.clear(); },
         "runtime profile uv-b has no V/F points"},
        {"adaptive", [](auto& s) { s.adaptive->profiles["turbo"] = s.adaptive->profiles["efficiency"]; },
         "unsupported adaptive tier: turbo"},
        {"adaptive", [](auto& s) { s.adaptive->profiles["efficiency"].profile_id = "uv-b", s.adaptive->profiles["performance"].plan.clear(); },
         "adaptive runtime spec repeats profile id: uv-b"},
        {"adaptive", [](auto& s) { s.adaptive->profiles["performance"].lock_clock_mhz = 0, policy_of(s).target_fps = 0; },
         "runtime profile uv-p has an invalid clock or voltage"},
        {"adaptive", [](auto& s) { policy_of(s).target_fps = 0.5; }, "adaptive target_fps must be finite and in 1..1000"},
        {"adaptive", [](auto& s) { policy_of(s).target_fps = 1000.5; }, "adaptive target_fps must be finite and in 1..1000"},
        {"adaptive", [](auto& s) { policy_of(s).target_fps = kNaN; }, "adaptive target_fps must be finite and in 1..1000"},
        {"adaptive", [](auto& s) { policy_of(s).target_fps = 1; }, ""},
        {"adaptive", [](auto& s) { policy_of(s).target_fps = 1000; }, ""},
        {"adaptive", [](auto& s) { policy_of(s).comfort_windows = 0, policy_of(s).target_slow_windows = 121; },
         "adaptive target_slow_windows must be in 1..120"},
        {"adaptive", [](auto& s) { policy_of(s).frame_cap_confirm_windows = 0, policy_of(s).demote_dwell_s = -1; },
         "adaptive frame_cap_confirm_windows must be in 1..120"},
        {"adaptive", [](auto& s) { policy_of(s).desktop_idle_after_s = 3601, policy_of(s).cpu_bound_gpu_util_max_pct = -1; },
         "adaptive desktop_idle_after_s must be finite and in 0..3600"},
        {"adaptive", [](auto& s) { policy_of(s).performance_demote_dwell_s = kInfinity; },
         "adaptive performance_demote_dwell_s must be finite and in 0..3600"},
        {"adaptive", [](auto& s) { policy_of(s).desktop_idle_gpu_pct = -0.5, policy_of(s).frame_cap_exit_gpu_pct = 10; },
         "adaptive desktop_idle_gpu_pct must be finite and in 0..100"},
        {"adaptive", [](auto& s) { policy_of(s).cpu_bound_process_util_min_pct = 100.5; },
         "adaptive cpu_bound_process_util_min_pct must be finite and in 0..100"},
        {"adaptive", [](auto& s) { policy_of(s).frame_cap_exit_gpu_pct = 60, policy_of(s).desktop_idle_gpu_pct = 70; },
         "adaptive frame_cap_exit_gpu_pct (60) must be above frame_cap_enter_gpu_pct (60)"},
        {"adaptive", [](auto& s) { policy_of(s).frame_cap_enter_gpu_pct = 62.5, policy_of(s).frame_cap_exit_gpu_pct = 62.25; },
         "adaptive frame_cap_exit_gpu_pct (62.25) must be above frame_cap_enter_gpu_pct (62.5)"},
        {"adaptive", [](auto& s) { policy_of(s).desktop_idle_gpu_pct = 60; },
         "adaptive desktop_idle_gpu_pct (60) must be below frame_cap_enter_gpu_pct (60)"},
        {"adaptive", [](auto& s) { policy_of(s).target_fps = 0, fan_of(s).poll_interval_s = 0; },
         "adaptive target_fps must be finite and in 1..1000"},

        // The fan settings, whatever the fan switch says.
        {"stock", [](auto& s) { s.fan.enabled = false, fan_of(s).poll_interval_s = 0; }, "fan poll_interval_s must be in 0.05..60"},
        {"stock", [](auto& s) { fan_of(s).poll_interval_s = 60.5; }, "fan poll_interval_s must be in 0.05..60"},
        {"stock", [](auto& s) { fan_of(s).poll_interval_s = 0.05; }, ""},
        {"stock", [](auto& s) { fan_of(s).poll_interval_s = 60; }, ""},
        {"stock", [](auto& s) { fan_of(s).hysteresis_c = 60, fan_of(s).poll_interval_s = kNaN; }, "fan poll_interval_s must be finite"},
        {"stock", [](auto& s) { fan_of(s).hysteresis_c = 60, fan_of(s).emergency_auto_resume_temp_c = -kInfinity; },
         "fan emergency_auto_resume_temp_c must be finite"},
        {"stock", [](auto& s) { fan_of(s).hysteresis_c = 50.5; }, "fan hysteresis_c must be in 0..50"},
        {"stock", [](auto& s) { fan_of(s).mode = "Linear"; }, "fan mode must be linear or step"},
        {"stock", [](auto& s) { fan_of(s).mode = "step"; }, ""},
        {"stock", [](auto& s) { fan_of(s).min_fan_speed_pct = 40, fan_of(s).max_fan_speed_pct = 30; },
         "fan speed limits must be ordered in 0..100"},
        {"stock", [](auto& s) { fan_of(s).min_fan_speed_pct = -1; }, "fan speed limits must be ordered in 0..100"},
        {"stock", [](auto& s) { fan_of(s).max_fan_speed_pct = 101; }, "fan speed limits must be ordered in 0..100"},
        {"stock", [](auto& s) { fan_of(s).min_fan_speed_pct = 0, fan_of(s).max_fan_speed_pct = 100; }, ""},
        {"stock", [](auto& s) { fan_of(s).min_fan_speed_pct = 50, fan_of(s).max_fan_speed_pct = 50; }, ""},
        {"stock", [](auto& s) { fan_of(s).max_step_down_pct_per_s = -1; }, "fan step rates must be in 0..100"},
        {"stock", [](auto& s) { fan_of(s).max_step_up_pct_per_s = 100.5; }, "fan step rates must be in 0..100"},
        {"stock", [](auto& s) { fan_of(s).auto_restore_temp_c = 151, fan_of(s).emergency_auto_override_temp_c = -51; },
         "fan auto_restore_temp_c must be in -50..150"},
        {"stock", [](auto& s) { fan_of(s).curve.resize(1), s.overlay.update_interval_s = 0; },
         "curve must contain at least two points"},

        {"stock", [](auto& s) { s.overlay.enabled = false, s.overlay.update_interval_s = 0; },
         "overlay update_interval_s must be in 1..10"},
        {"stock", [](auto& s) { s.overlay.update_interval_s = 11; }, "overlay update_interval_s must be in 1..10"},
        {"stock", [](auto& s) { s.overlay.update_interval_s = 10; }, ""},
    };
    // Policy checks also run in stages: window counts, durations, percentages, then comparisons
    // between percentages. With the exit at 10 and idle at -0.5, the range of idle is reported,
    // although 10 is also below the enter value of 60. The comparisons are strict, so 60 against
    // 60 fails. For the fan, finiteness of the numbers comes before ranges: a hysteresis of 60
    // stays unreported while the poll interval is NaN.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ValidateCase& c = cases[i];
        // Rebuilt for every row, so an edit from one row cannot leak into the next.
        RuntimeSpec spec = sample(c.mode);
        // The unspoiled sample must pass first; otherwise an expected error could come from the
        // sample and not from the edit. A failure here ends the whole test, as the remaining rows
        // would prove little.
        ASSERT_TRUE(validate_runtime_spec(spec).ok()) << c.mode;
        c.spoil(spec);
        const Status status = validate_runtime_spec(spec);
        // A passing status is mapped to the empty string, so one comparison covers both outcomes
        // and error() is read only on failure. The index identifies the row, since many rows share
        // a mode.
        EXPECT_EQ(status.ok() ? std::string() : status.error(), c.expected) << "case " << i;
    }
}

// Calls the curve check directly, without a surrounding spec, so no other check can hide its
// result.
TEST(RuntimeSpecValidation, TestsTheFanCurve) {
    struct CurveCase {
        std::vector<FanCurvePoint> points;
        std::string expected;
    };
    // The size is tested first, then the points in turn. {40, 101} followed by {30, 50} reports
    // the speed of the first point before the falling temperature of the second. Within a point,
    // temperature comes before speed: {35, -1} after {40, 30} reports the temperature, while {50,
    // -1} reports the speed range and not the drop from 30. The last row shows that equal
    // neighbouring speeds pass and that temperatures such as -200 and 500 are not bounded here.
    const CurveCase cases[] = {
        {{}, "curve must contain at least two points"},
        {{{40, 30}}, "curve must contain at least two points"},
        {{{40, 101}, {30, 50}}, "curve fan speeds must be in the range 0..100"},
        {{{40, kNaN}, {50, 50}}, "curve fan speeds must be in the range 0..100"},
        {{{40, 30}, {40, 50}}, "curve temperatures must be strictly increasing"},
        {{{40, 30}, {kNaN, 50}}, "curve temperatures must be strictly increasing"},
        {{{40, 30}, {35, -1}}, "curve temperatures must be strictly increasing"},
        {{{40, 30}, {50, -1}}, "curve fan speeds must be in the range 0..100"},
        {{{40, 50}, {60, 40}}, "curve fan speeds must not decrease as temperature rises"},
        {{{-200, 0}, {40, 50}, {60, 50}, {500, 100}}, ""},
    };
    for (const auto& c : cases) {
        const Status status = validate_fan_curve(c.points);
        EXPECT_EQ(status.ok() ? std::string() : status.error(), c.expected) << c.points.size();
    }
}

// Covers specs that validation would reject as well, such as a static one without its profile: the
// accessor must then give an empty id instead of reading a missing part.
TEST(RuntimeSpecAccessors, GiveTheActiveProfileId) {
    struct IdCase {
        const char* mode;
        std::function<void(RuntimeSpec&)> change;
        const char* expected;
    };
    // In adaptive mode the id is found through initial_tier: balanced leads to uv-b and
    // performance to uv-p. A tier with no entry, here turbo, gives an empty id.
    const IdCase cases[] = {
        {"stock", [](auto&) {}, ""},
        {"static", [](auto&) {}, "uv-1"},
        {"static", [](auto& s) { s.static_profile.reset(); }, ""},
        {"adaptive", [](auto&) {}, "uv-b"},
        {"adaptive", [](auto& s) { s.adaptive->initial_tier = "performance"; }, "uv-p"},
        {"adaptive", [](auto& s) { s.adaptive->initial_tier = "turbo"; }, ""},
        {"adaptive", [](auto& s) { s.adaptive.reset(); }, ""},
    };
    for (const auto& c : cases) {
        RuntimeSpec spec = sample(c.mode);
        // The change is made after parsing, so the parser never sees the inconsistent specs.
        c.change(spec);
        EXPECT_EQ(active_profile_id(spec), c.expected) << c.mode;
    }
}

// Runs for both modes that carry profiles, because each fills a different part that the fallback
// has to drop.
TEST(RuntimeSpecAccessors, StockFallbackKeepsEverythingButProfilesAndFanControl) {
    for (const char* mode : {"static", "adaptive"}) {
        const RuntimeSpec spec = sample(mode);
        // Without this precondition, the later expectation that fan control is off would hold even
        // if the fallback left the switch alone.
        ASSERT_TRUE(spec.fan.enabled);
        const RuntimeSpec fallback = stock_fallback_spec(spec);

        // Starting from a full copy and changing only four fields means that any other difference
        // between input and fallback fails the comparison, including lost fan settings: only the
        // switch is turned off, not the configuration.
        RuntimeSpec expected = spec;
        expected.mode = RuntimeMode::Stock;
        expected.static_profile.reset();
        expected.adaptive.reset();
        expected.fan.enabled = false;
        EXPECT_EQ(fallback, expected);
        // Mode and parts have to change together: stock mode with a leftover profile would be
        // rejected as a mismatch.
        EXPECT_TRUE(validate_runtime_spec(fallback).ok());
        // The input is compared with a newly parsed sample to show that building the fallback left
        // it unchanged.
        EXPECT_EQ(spec, sample(mode));
    }
}

TEST(RuntimeSpecAccessors, FirstPresentValueWalksTheKeysInOrder) {
    // The inner list does not start with a string, so it becomes an array, while the outer list of
    // key and value pairs becomes an object.
    const json object = {{"a", 1}, {"b", {2, "two"}}};
    // The order differs from that of the object, and "x" is absent, so the test can tell key order
    // from object order and sees a gap being skipped.
    constexpr std::array<std::string_view, 3> keys = {"b", "x", "a"};
    KeyCursor cursor{keys};
    // "b" is found at index 0, and the cursor then stands one past it, at 1.
    EXPECT_EQ(first_present_value(cursor, object), json({2, "two"}));
    EXPECT_EQ(cursor.next, 1u);
    // The search resumes at index 1, skips the missing "x" and finds "a" at index 2, leaving the
    // cursor at 3.
    EXPECT_EQ(first_present_value(cursor, object), json(1));
    EXPECT_EQ(cursor.next, 3u);
    // With all three keys used up there is no value, even though the object still contains "a" and
    // "b".
    EXPECT_EQ(first_present_value(cursor, object), std::nullopt);

    // A new cursor is needed, because the exhausted one would give no value for any object.
    KeyCursor on_empty{keys};
    EXPECT_EQ(first_present_value(on_empty, json::object()), std::nullopt);
    // Keys that are not found are consumed too, so a failed search leaves the cursor at the end
    // and not at its starting point.
    EXPECT_EQ(on_empty.next, keys.size());
}

}  // namespace
