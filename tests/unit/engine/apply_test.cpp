/*
 * Checks how the engine writes clocks, power limits and voltage/frequency offsets to a GPU, and
 * how it reports success, skipped steps and failures. Apart from the last test, which needs just a
 * plan, the tests drive one engine call against a mock GPU and compare what it returns, what it
 * logs and which operations the mock recorded. Most are tables: a case's setup callback puts the
 * mock in a starting state or arms a failure, and this has to happen before the engine call. A
 * table loop builds a new mock for each case, so nothing carries over from one row to the next.
 * The expected texts are exact, so a change to a message or to the order of writes shows up here.
 */
#include "engine/apply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/mock_engine_gpu.hpp"
#include "support/power_limit_ledger.hpp"

namespace {

using vztest::MockEngineGpu;
using Lines = std::vector<std::string>;
using Arrange = std::function<void(MockEngineGpu&)>;

// Goes into the engine calls as the label and comes back inside their messages. The expected texts
// spell it out by hand, so changing it means changing them too.
const std::string kLabel = "auto-UV final curve";

// Collects what the engine logs. The sink holds a pointer to this object, so the Capture must stay
// in place and outlive every call that uses the sink.
struct Capture {
    Lines lines;
    LogSink sink() {
        return LogSink{[this](const std::string& line) { lines.push_back(line); }};
    }
};

// Renders the recorded operations in the order they were issued. Comparing the whole list checks
// the order and also proves that no extra write took place. A write the driver rejects is still
// recorded, as the "rejected" cases expect.
Lines op_texts(const MockEngineGpu& gpu) {
    Lines texts;
    for (const auto& op : gpu.mock().mock_ops()) texts.push_back(mock_op_debug_text(op));
    return texts;
}

// Arms a failure for one mock operation, named by its method. The message becomes the operation
// name plus "mock failure", which the expected texts quote. The code decides how the engine reacts
// to a power limit failure: 3 is a skip, while 2 and 4 are errors in the tables below.
void fail_op(MockEngineGpu& gpu, const char* operation, std::int64_t code = 0) {
    gpu.mock().set_mock_failure(operation, GpuError{std::string(operation) + " mock failure", code});
}

// The one error code that turns a failed power limit write into a logged skip instead of an error.
constexpr std::int64_t kNotSupported = 3;

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the whole outcome. Callers name T explicitly, because it cannot be deduced from a lambda
// or function passed for show.
template <class T>
std::string outcome_text(const Result<T>& result, const std::function<std::string(const T&)>& show) {
    // The value is read on success only; a failed result has just its error text.
    return result ? "ok " + show(result.value()) : "error " + result.error();
}

// Prints an empty value as "None" and 250 as "Some(250)", the forms used in the expected texts.
std::string show_optional(const std::optional<std::int64_t>& value) { return optional_text(value); }

// The reset unlocks core and memory clocks, zeroes the clock offsets, restores the default power
// limit and then zeroes the V/F offsets. A failing step does not stop the later ones: their errors
// are gathered and joined with "; " in step order.
TEST(KeepStockReset, Cases) {
    // Closes the log of every successful reset, after any lines about skipped steps.
    const std::string done = "keep-stock: GPU reset to factory V/F; no undervolt applied";
    // The reset writes 0 to all four editable points, although the loop below leaves an offset on
    // just one of them.
    const std::string zeros = "ApplyVfOffsets { offsets: [(10, 0), (11, 0), (12, 0), (13, 0)] }";
    struct Case {
        const char* name;
        Arrange setup;
        std::string expected;  // "ok <outcome>" or "error <text>"
        // Compared only when the reset succeeds, so an empty list in an error case asserts
        // nothing.
        Lines lines;
        Lines ops;  // empty: not checked
    };
    // A default power limit that is absent or 0 W leaves nothing to restore, and the outcome is
    // "untouched". A failed memory clock unlock is merely logged, while a failed core clock unlock
    // makes the reset an error. Without a V/F curve the last write is left out and the reset still
    // succeeds.
    const Case cases[] = {
        {"clean GPU", [](MockEngineGpu&) {}, "ok restored", {done},
         {"ResetLockedCoreClocks", "ResetLockedMemoryClocks", "ApplyClockOffsets { gpc_mhz: Some(0), mem_mhz: Some(0) }",
          "ApplyPowerLimit { power_limit_w: 300 }", zeros}},
        {"no power-limit control", [](MockEngineGpu& gpu) { fail_op(gpu, "apply_power_limit_w", kNotSupported); },
         "ok skipped", {"keep-stock: default power limit restore skipped: apply_power_limit_w mock failure", done}, {}},
        {"no default power limit",
         [](MockEngineGpu& gpu) { gpu.mock().values.power_limits.power_limit_default_w = std::nullopt; },
         "ok untouched", {done},
         {"ResetLockedCoreClocks", "ResetLockedMemoryClocks", "ApplyClockOffsets { gpc_mhz: Some(0), mem_mhz: Some(0) }",
          zeros}},
        {"default power limit of 0 W",
         [](MockEngineGpu& gpu) { gpu.mock().values.power_limits.power_limit_default_w = 0; }, "ok untouched", {done}, {}},
        {"memory clock unlock fails alone", [](MockEngineGpu& gpu) { fail_op(gpu, "reset_locked_memory_clocks"); },
         "ok restored", {"keep-stock: locked memory clocks reset skipped: reset_locked_memory_clocks mock failure", done}, {}},
        {"no V/F curve", [](MockEngineGpu& gpu) { gpu.mock().values.vf_curve_available = false; }, "ok restored",
         {done},
         {"ResetLockedCoreClocks", "ResetLockedMemoryClocks", "ApplyClockOffsets { gpc_mhz: Some(0), mem_mhz: Some(0) }",
          "ApplyPowerLimit { power_limit_w: 300 }"}},
        {"a V/F point keeps its offset", [](MockEngineGpu& gpu) { gpu.stuck_vf_offsets_khz = {{12, 15000}, {13, -5}}; },
         "error stock GPU reset incomplete: V/F point 12 read back +15000 kHz after reset", {}, {}},
        {"every failing step is named",
         [](MockEngineGpu& gpu) {
             // Four steps fail in one run, each in its own way, to show that the error names them
             // all and that an early failure does not hide a later one.
             fail_op(gpu, "reset_locked_core_clocks");
             // The offset write itself is accepted here; the step fails because memory then reads
             // back 15 instead of 0.
             gpu.mock().values.memory_offset_readback_override = 15;
             // Code 4 is not the "not supported" code, so this counts as a failed restore and not
             // as a skip.
             fail_op(gpu, "apply_power_limit_w", 4);
             fail_op(gpu, "apply_vf_offsets_khz");
         },
         "error stock GPU reset incomplete: locked core clocks: reset_locked_core_clocks mock failure; "
         "clock offsets readback: gpc=Some(0) memory=Some(15); power limit restore: apply_power_limit_w mock failure; "
         "V/F reset: apply_vf_offsets_khz mock failure",
         {}, {}},
        {"clock offsets rejected", [](MockEngineGpu& gpu) { fail_op(gpu, "apply_clock_offsets"); },
         "error stock GPU reset incomplete: clock offsets: apply_clock_offsets mock failure", {}, {}},
        {"power limit not read back",
         [](MockEngineGpu& gpu) {
             // The filter changes the limits the engine reads, not the write, so the restore to
             // 300 W is accepted and only its check can fail.
             gpu.power_limits_filter = [](PowerLimits limits) {
                 limits.power_limit_w = std::nullopt;
                 // With no current limit to compare, the enforced one decides, and 250 is not the
                 // expected 300.
                 limits.enforced_power_limit_w = 250;
                 return limits;
             };
         },
         "error stock GPU reset incomplete: power limit readback: current=None enforced=Some(250) expected=300", {}, {}},
        {"enforced limit checked when the current one is absent",
         [](MockEngineGpu& gpu) {
             // Hides just the current limit. The enforced limit still equals the 300 W default,
             // which is enough for the check to pass.
             gpu.power_limits_filter = [](PowerLimits limits) {
                 limits.power_limit_w = std::nullopt;
                 return limits;
             };
         },
         "ok restored", {done}, {}},
        {"V/F curve cannot be read", [](MockEngineGpu& gpu) { fail_op(gpu, "refresh_vf_points"); },
         "error stock GPU reset incomplete: V/F refresh before reset: refresh_vf_points mock failure", {}, {}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        // Offsets left over from an earlier profile.
        gpu->mock().values.vf_points[1].current_offset_khz = -45000;
        // Runs after the leftover offset is in place and before the reset, so the failures armed
        // here meet a GPU that has something to clear.
        c.setup(*gpu);
        Capture console;
        auto result = reset_gpu_to_stock(gpu->backend(), console.sink());
        // Indexed by the numeric value of the enum, so the order must follow its declaration: 0 is
        // "untouched", 1 "restored", 2 "skipped". A new enumerator needs an entry here as well.
        const char* outcomes[] = {"untouched", "restored", "skipped"};
        EXPECT_EQ(outcome_text<StockPowerLimitOutcome>(
                      result, [&](const StockPowerLimitOutcome& o) { return outcomes[static_cast<int>(o)]; }),
                  c.expected)
            << c.name;
        if (result) {
            EXPECT_EQ(console.lines, c.lines) << c.name;
        }
        // An empty list means "not checked" in this table only; in the tables below that list
        // operations, it asserts that nothing was written.
        if (!c.ops.empty()) {
            EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
        }
    }
}

// Starts from offsets on two points, -30000 kHz on 10 and -60000 kHz on 12, and expects every
// point to read 0 after the reset.
TEST(KeepStockReset, CurveIsZeroAfterwards) {
    auto gpu = MockEngineGpu::with_default_gpu();
    gpu->apply_vf_offsets_khz({{10, -30000}, {12, -60000}}).ok();
    ASSERT_TRUE(gpu->refresh_vf_points().ok());
    Capture console;
    ASSERT_TRUE(reset_gpu_to_stock(gpu->backend(), console.sink()).ok());
    // There is no refresh between the reset and this loop, so the reset itself must leave the
    // point list up to date.
    for (const auto& point : gpu->vf_points()) EXPECT_EQ(point.current_offset_khz, 0) << point.index;
}

// A limit is written once and then read back. It counts as applied when either the current or the
// enforced limit equals the request; if neither does, the call fails even though the driver
// accepted the write.
TEST(ProfilePowerLimit, Cases) {
    struct Case {
        const char* name;
        // Absent, zero and negative values all mean "no limit": the call succeeds with None and
        // writes nothing.
        std::optional<std::int64_t> watts;
        Arrange setup;
        std::string expected;
        Lines lines;
        Lines ops;
    };
    const Case cases[] = {
        {"absent", std::nullopt, [](MockEngineGpu&) {}, "ok None", {}, {}},
        {"zero", 0, [](MockEngineGpu&) {}, "ok None", {}, {}},
        {"negative", -5, [](MockEngineGpu&) {}, "ok None", {}, {}},
        {"applied", 250, [](MockEngineGpu&) {}, "ok Some(250)", {}, {"ApplyPowerLimit { power_limit_w: 250 }"}},
        {"only the enforced limit matches", 250,
         [](MockEngineGpu& gpu) {
             // The current limit reads 260 and the enforced one 250; the match on the enforced
             // limit alone makes the 250 W request succeed.
             gpu.power_limits_filter = [](PowerLimits limits) {
                 limits.power_limit_w = 260;
                 limits.enforced_power_limit_w = 250;
                 return limits;
             };
         },
         "ok Some(250)", {}, {"ApplyPowerLimit { power_limit_w: 250 }"}},
        {"no power-limit control", 250, [](MockEngineGpu& gpu) { fail_op(gpu, "apply_power_limit_w", kNotSupported); },
         "ok None",
         {"Skipped saved profile fixed power limit 250 W for auto-UV final curve: driver reports that power-limit "
          "control is unavailable"},
         {"ApplyPowerLimit { power_limit_w: 250 }"}},
        {"rejected", 250, [](MockEngineGpu& gpu) { fail_op(gpu, "apply_power_limit_w", 2); },
         "error failed to apply saved profile power limit 250 W for auto-UV final curve: driver rejected "
         "nvmlDeviceSetPowerManagementLimit: apply_power_limit_w mock failure",
         {}, {"ApplyPowerLimit { power_limit_w: 250 }"}},
        {"not read back", 250,
         [](MockEngineGpu& gpu) {
             // The current limit reads 300 and there is no enforced one, so nothing confirms the
             // 250 W that was written.
             gpu.power_limits_filter = [](PowerLimits limits) {
                 limits.power_limit_w = 300;
                 limits.enforced_power_limit_w = std::nullopt;
                 return limits;
             };
         },
         "error failed to verify saved profile power limit 250 W for auto-UV final curve: current=Some(300) "
         "enforced=None",
         {}, {"ApplyPowerLimit { power_limit_w: 250 }"}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.setup(*gpu);
        Capture console;
        auto result = apply_profile_power_limit(*gpu, kLabel, c.watts, console.sink());
        EXPECT_EQ(outcome_text<std::optional<std::int64_t>>(result, show_optional), c.expected) << c.name;
        EXPECT_EQ(console.lines, c.lines) << c.name;
        // Checked for every case, so the empty lists prove that a missing or non-positive limit
        // never reaches the driver.
        EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
    }
}

// The requested offset is limited to the range from 0 to the reported maximum, or to 2000 MHz when
// no range is reported. The call returns the value that was written, not the one requested: 3000
// with a maximum of 1500 gives Some(1500).
TEST(ProfileMemoryOffset, ClampedWrittenAndReadBack) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> offset;
        Arrange setup;
        std::string expected;
        Lines ops;
    };
    // The lower bound is 0 whatever the driver reports, so -250 becomes 0, and 0 also wins over a
    // maximum of -100. The huge case, 2^40, checks that limiting happens before any narrowing: its
    // low 32 bits are all zero, so cutting it to 32 bits first would give 0 instead of 3000.
    const Case cases[] = {
        {"absent", std::nullopt, [](MockEngineGpu&) {}, "ok None", {}},
        {"within range", 500, [](MockEngineGpu&) {}, "ok Some(500)",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(500) }"}},
        {"above the reported maximum", 3000,
         [](MockEngineGpu& gpu) { gpu.mock().values.memory_offset_range = ClockOffsetRange{-1000, 1500}; },
         "ok Some(1500)", {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(1500) }"}},
        {"no reported range", 3000, [](MockEngineGpu& gpu) { gpu.mock().values.memory_offset_range = std::nullopt; },
         "ok Some(2000)", {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(2000) }"}},
        {"negative", -250, [](MockEngineGpu&) {}, "ok Some(0)", {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(0) }"}},
        {"reported maximum below zero", 300,
         [](MockEngineGpu& gpu) { gpu.mock().values.memory_offset_range = ClockOffsetRange{-500, -100}; }, "ok Some(0)",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(0) }"}},
        {"huge", std::int64_t{1} << 40, [](MockEngineGpu&) {}, "ok Some(3000)",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(3000) }"}},
        {"read back differs", 500, [](MockEngineGpu& gpu) { gpu.mock().values.memory_offset_readback_override = 400; },
         "error failed to verify saved profile memory offset +500 MHz for auto-UV final curve: readback=Some(400)",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(500) }"}},
        {"rejected", 500, [](MockEngineGpu& gpu) { fail_op(gpu, "apply_clock_offsets", 2); },
         "error failed to apply saved profile memory offset +500 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetMemClkVfOffset: apply_clock_offsets mock failure",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(500) }"}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.setup(*gpu);
        auto result = apply_profile_memory_offset(*gpu, kLabel, c.offset);
        EXPECT_EQ(outcome_text<std::optional<std::int64_t>>(result, show_optional), c.expected) << c.name;
        EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
    }
}

// Builds a plan entry from the two values the tests vary. The three numbers in between are fixed,
// and no expected text depends on them. The offset is in MHz while the engine writes kHz, so -60
// here shows up as -60000 in the operations and messages.
PlanItem item(std::uint32_t index, std::int64_t offset_mhz) { return PlanItem{index, 850, 1800, 1900, offset_mhz}; }

// The memory offset goes first, and its failure ends the call with its own error. The curve is
// then written and read back, and the plan's points are compared before the remaining ones. The
// first difference found is the one reported.
TEST(FinalVfCurve, WrittenAndVerifiedPointByPoint) {
    // Contains the leading "error ", so a case adds just the point number and the rest of the
    // message.
    const std::string prefix = "error failed to verify V/F curve for auto-UV final curve: point ";
    struct Case {
        const char* name;
        // Also what a successful call returns, which is why 700 gives "ok Some(700)" and an absent
        // offset gives "ok None".
        std::optional<std::int64_t> memory_offset;
        std::vector<PlanItem> plan;
        Arrange setup;
        std::string expected;
    };
    const std::vector<PlanItem> plan = {item(10, -60), item(11, -45)};
    // Offsets are converted to kHz and must fit in 32 signed bits: 3000000 MHz would be 3000000000
    // kHz, above the limit of 2147483647, so the call fails and names point 11. An empty plan is
    // valid. A stuck offset on point 12, which is not in the plan, is still an error because that
    // point is expected to read 0.
    const Case cases[] = {
        {"applied", std::nullopt, plan, [](MockEngineGpu&) {}, "ok None"},
        {"applied with memory offset", 700, plan, [](MockEngineGpu&) {}, "ok Some(700)"},
        {"empty plan", std::nullopt, {}, [](MockEngineGpu&) {}, "ok None"},
        {"point missing", std::nullopt, {item(10, -60), item(99, -30)}, [](MockEngineGpu&) {},
         prefix + "99 is missing after apply"},
        {"point not taken", std::nullopt, plan, [](MockEngineGpu& gpu) { gpu.stuck_vf_offsets_khz = {{11, 0}}; },
         prefix + "11 expected -45000 kHz read back +0 kHz"},
        {"first mismatch reported", std::nullopt, plan,
         [](MockEngineGpu& gpu) { gpu.stuck_vf_offsets_khz = {{10, 5000}, {11, 0}}; },
         prefix + "10 expected -60000 kHz read back +5000 kHz"},
        {"offsets rejected", std::nullopt, plan, [](MockEngineGpu& gpu) { fail_op(gpu, "apply_vf_offsets_khz"); },
         "error apply_vf_offsets_khz mock failure"},
        {"no V/F curve interface", std::nullopt, plan,
         [](MockEngineGpu& gpu) { gpu.mock().values.vf_curve_available = false; },
         "error hidden NVAPI VF curve is not available on this system"},
        {"curve cannot be read back", std::nullopt, plan, [](MockEngineGpu& gpu) { fail_op(gpu, "refresh_vf_points"); },
         "error refresh_vf_points mock failure"},
        {"memory offset fails first", 700, plan, [](MockEngineGpu& gpu) { fail_op(gpu, "apply_clock_offsets", 2); },
         "error failed to apply saved profile memory offset +700 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetMemClkVfOffset: apply_clock_offsets mock failure"},
        {"offset beyond 32 bits of kHz", std::nullopt, {item(10, -60), item(11, 3000000)}, [](MockEngineGpu&) {},
         "error failed to apply V/F curve for auto-UV final curve: point 11 offset +3000000 MHz is out of range"},
        {"a point outside the plan keeps an offset", std::nullopt, plan,
         [](MockEngineGpu& gpu) { gpu.stuck_vf_offsets_khz = {{12, 15000}}; },
         prefix + "12 expected +0 kHz read back +15000 kHz"},
        {"plan points are checked first", std::nullopt, plan,
         [](MockEngineGpu& gpu) { gpu.stuck_vf_offsets_khz = {{12, 15000}, {11, 0}}; },
         prefix + "11 expected -45000 kHz read back +0 kHz"},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.setup(*gpu);
        auto result = apply_final_vf_curve(*gpu, kLabel, c.memory_offset, c.plan);
        EXPECT_EQ(outcome_text<std::optional<std::int64_t>>(result, show_optional), c.expected) << c.name;
    }

    // One write: the plan's points, then 0 for the other editable points (14 takes no offsets).
    auto gpu = MockEngineGpu::with_default_gpu();
    ASSERT_TRUE(apply_final_vf_curve(*gpu, kLabel, std::nullopt, plan).ok());
    // The single operation also shows that an absent memory offset causes no clock offset write.
    EXPECT_EQ(op_texts(*gpu), (Lines{"ApplyVfOffsets { offsets: [(10, -60000), (11, -45000), (12, 0), (13, 0)] }"}));
}

// A profile applied over another leaves only its own points; applying it again is the same write.
TEST(FinalVfCurve, ProfileOverProfileLeavesOnlyTheLaterPlan) {
    auto gpu = MockEngineGpu::with_default_gpu();
    // Puts offsets on points 10, 11 and 12; the later plan leaves out 10, which is the point that
    // has to return to 0.
    ASSERT_TRUE(apply_final_vf_curve(*gpu, kLabel, std::nullopt, {item(10, 405), item(11, 410), item(12, 415)}).ok());
    const std::vector<PlanItem> later = {item(11, 415), item(12, 415)};
    ASSERT_TRUE(apply_final_vf_curve(*gpu, kLabel, std::nullopt, later).ok());
    // Reads the points from the GPU again, so the comparison is against what the mock holds now.
    ASSERT_TRUE(gpu->refresh_vf_points().ok());
    // Keyed by point index, so the comparison does not depend on the order in which the points are
    // listed.
    std::map<std::uint32_t, std::int64_t> offsets;
    for (const auto& point : gpu->vf_points()) offsets[point.index] = point.current_offset_khz;
    // Point 10 has lost its 405 MHz. Point 14 is listed at 0 although it is never part of a write.
    EXPECT_EQ(offsets, (std::map<std::uint32_t, std::int64_t>{{10, 0}, {11, 415000}, {12, 415000}, {13, 0}, {14, 0}}));

    ASSERT_TRUE(apply_final_vf_curve(*gpu, kLabel, std::nullopt, later).ok());
    const Lines ops = op_texts(*gpu);
    // One operation for each of the three applies. The check must stop the test on failure,
    // because the next lines index into the list.
    ASSERT_EQ(ops.size(), 3u);
    // The plan's points come first and the others follow with 0, so 10 stands after 12 here.
    EXPECT_EQ(ops[1], "ApplyVfOffsets { offsets: [(11, 415000), (12, 415000), (10, 0), (13, 0)] }");
    // The repeated apply neither skips the write nor trims it to the points that changed.
    EXPECT_EQ(ops[2], ops[1]);
}

// A profile's memory offset goes on as it is; without one, an offset left on the GPU goes to 0.
TEST(ProfileMemoryState, TheProfilesOffsetOrNone) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> offset;
        Arrange setup;
        std::string expected;
        Lines ops;
    };
    // Returns a setup callback that changes the reported offset directly in the mock, so no
    // operation is recorded for it. The value is captured by copy because the callback runs after
    // this lambda has returned.
    auto left_at = [](std::int32_t mhz) {
        return [mhz](MockEngineGpu& gpu) { gpu.mock().values.clock_offsets.memory_mhz = mhz; };
    };
    // Without an offset in the profile, 0 is written only when the GPU reports an offset other
    // than 0; an offset of 0 or none at all causes no write. The result is None even when an old
    // offset was cleared, since the profile itself set nothing.
    const Case cases[] = {
        {"the profile's own offset", 700, left_at(500), "ok Some(700)",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(700) }"}},
        {"none over an earlier offset", std::nullopt, left_at(500), "ok None",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(0) }"}},
        {"none over none", std::nullopt, left_at(0), "ok None", {}},
        {"none where the GPU reports no offset", std::nullopt,
         [](MockEngineGpu& gpu) { gpu.mock().values.clock_offsets.memory_mhz = std::nullopt; }, "ok None", {}},
        {"none, and the earlier offset stays", std::nullopt,
         [](MockEngineGpu& gpu) {
             // Both values are needed: the reported 500 makes the engine try to clear it, and the
             // override keeps the readback at 500 after the write is accepted.
             gpu.mock().values.clock_offsets.memory_mhz = 500;
             gpu.mock().values.memory_offset_readback_override = 500;
         },
         "error failed to verify saved profile memory offset +0 MHz for auto-UV final curve: readback=Some(500)",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(0) }"}},
        {"none, and the driver refuses 0", std::nullopt,
         [](MockEngineGpu& gpu) {
             // Without a leftover offset the engine would not write at all, and the armed failure
             // would never be reached.
             gpu.mock().values.clock_offsets.memory_mhz = 500;
             fail_op(gpu, "apply_clock_offsets", 2);
         },
         "error failed to apply saved profile memory offset +0 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetMemClkVfOffset: apply_clock_offsets mock failure",
         {"ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(0) }"}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.setup(*gpu);
        auto result = apply_profile_memory_state(*gpu, kLabel, c.offset);
        EXPECT_EQ(outcome_text<std::optional<std::int64_t>>(result, show_optional), c.expected) << c.name;
        EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
    }
}

// A core clock offset left on the GPU moves every point of a profile's curve: it goes back to
// 0 and is read back; a driver that shows none, or 0, sees no write.
TEST(CoreClockOffset, ALeftOffsetGoesBackToZero) {
    struct Case {
        const char* name;
        Arrange setup;
        std::string expected;  // "ok" or "error <text>"
        Lines lines;
        Lines ops;
    };
    // Takes an optional so that an empty value can stand for a driver that reports no core clock
    // offset.
    auto left_at = [](std::optional<std::int32_t> mhz) {
        return [mhz](MockEngineGpu& gpu) { gpu.mock().values.clock_offsets.graphics_mhz = mhz; };
    };
    // The memory part is None, so clearing the core offset must leave the memory offset as it is.
    const std::string cleared_op = "ApplyClockOffsets { gpc_mhz: Some(0), mem_mhz: None }";
    const Case cases[] = {
        {"an offset left by a raw write", left_at(150), "ok",
         {"Cleared core clock offset +150MHz for auto-UV final curve."}, {cleared_op}},
        {"a negative offset", left_at(-90), "ok", {"Cleared core clock offset -90MHz for auto-UV final curve."},
         {cleared_op}},
        {"no offset", left_at(0), "ok", {}, {}},
        {"a driver without the control", left_at(std::nullopt), "ok", {}, {}},
        {"the offset stays",
         [](MockEngineGpu& gpu) {
             // The first value triggers the clearing write and the second makes the offset survive
             // it, so the readback still shows 150.
             gpu.mock().values.clock_offsets.graphics_mhz = 150;
             gpu.stuck_core_offset_mhz = 150;
         },
         "error failed to verify core clock offset +0 MHz for auto-UV final curve: readback=Some(150)", {}, {cleared_op}},
        {"the driver refuses 0",
         [](MockEngineGpu& gpu) {
             gpu.mock().values.clock_offsets.graphics_mhz = 150;
             fail_op(gpu, "apply_clock_offsets", 2);
         },
         "error failed to clear core clock offset +150 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetGpcClkVfOffset: apply_clock_offsets mock failure",
         {},
         {cleared_op}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.setup(*gpu);
        Capture capture;
        // This call returns a status without a value, so its text is put together here and not by
        // outcome_text.
        Status result = clear_core_clock_offset(*gpu, kLabel, capture.sink());
        EXPECT_EQ(result ? std::string("ok") : "error " + result.error(), c.expected) << c.name;
        EXPECT_EQ(capture.lines, c.lines) << c.name;
        EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
        // A driver without the control has no offset to compare, so that case is left out of this
        // check.
        if (c.expected == "ok" && gpu->mock().values.clock_offsets.graphics_mhz) {
            EXPECT_EQ(gpu->clock_offset_mhz(ClockType::Graphics), 0) << c.name;
        }
    }
}

// The limit the card held before the daemon's first change is remembered while a limit of the
// daemon's is on the card, and put back by a profile without a limit; a limit someone else set
// since is left alone. The card starts at 300 W (the mock's limit).
TEST(ProfilePowerState, RemembersAndPutsBackTheLimitFromBefore) {
    using Record = std::optional<PowerLimitRecord>;
    // A record holds two limits: the one to put back and the one the daemon set last. The engine
    // compares the card with the second to tell who set the present limit. With {300, 250} and a
    // card at 250 the limit is still the daemon's, so a new limit of 180 gives {300, 180}. With
    // the card at 120 someone else has changed it, and the record becomes {120, 180}.
    struct Case {
        const char* name;
        Record remembered;
        // The limit on the card when the profile is applied; it replaces the mock's own value
        // before the setup callback runs.
        std::int64_t card_w;
        std::optional<std::int64_t> profile_w;
        Arrange setup;
        std::string expected;
        Lines ops;
        // A restore that succeeds clears the record, and so does finding a limit set by someone
        // else. A restore that fails keeps it, so the earlier limit is still known for another
        // try.
        Record after;
        Lines lines;
    };
    auto none = [](MockEngineGpu&) {};
    // Since the record is written ahead of the limit, a write that the driver refuses or cannot do
    // must end with the record it started with: {300, 180} stays as it was, and nothing remembered
    // stays nothing.
    const Case cases[] = {
        {"the first limit remembers the card's", std::nullopt, 300, 250, none, "ok Some(250)",
         {"ApplyPowerLimit { power_limit_w: 250 }"}, PowerLimitRecord{300, 250}, {}},
        {"a later limit keeps the first remembered", PowerLimitRecord{300, 250}, 250, 180, none, "ok Some(180)",
         {"ApplyPowerLimit { power_limit_w: 180 }"}, PowerLimitRecord{300, 180}, {}},
        {"a limit over one someone else set remembers theirs", PowerLimitRecord{300, 250}, 120, 180, none,
         "ok Some(180)", {"ApplyPowerLimit { power_limit_w: 180 }"}, PowerLimitRecord{120, 180}, {}},
        {"a limit the driver cannot set remembers nothing", std::nullopt, 300, 250,
         [](MockEngineGpu& gpu) { fail_op(gpu, "apply_power_limit_w", kNotSupported); }, "ok None",
         {"ApplyPowerLimit { power_limit_w: 250 }"}, std::nullopt,
         {"Skipped saved profile fixed power limit 250 W for auto-UV final curve: driver reports that power-limit "
          "control is unavailable"}},
        {"a limit the driver refuses leaves the record as it was", PowerLimitRecord{300, 180}, 180, 250,
         [](MockEngineGpu& gpu) { fail_op(gpu, "apply_power_limit_w", 2); },
         "error failed to apply saved profile power limit 250 W for auto-UV final curve: driver rejected "
         "nvmlDeviceSetPowerManagementLimit: apply_power_limit_w mock failure",
         {"ApplyPowerLimit { power_limit_w: 250 }"}, PowerLimitRecord{300, 180}, {}},
        // The record is written before the limit, so a limit that reached the card unverified (or
        // a daemon that died right after the write) still has the one from before to put back.
        {"a limit that does not read back is remembered all the same", std::nullopt, 300, 250,
         [](MockEngineGpu& gpu) {
             // Both readings are hidden, so the accepted write cannot be confirmed. The card may
             // well be at 250 W now, so {300, 250} has to stay, unlike after a refused write.
             gpu.power_limits_filter = [](PowerLimits limits) {
                 limits.power_limit_w = std::nullopt;
                 limits.enforced_power_limit_w = std::nullopt;
                 return limits;
             };
         },
         "error failed to verify saved profile power limit 250 W for auto-UV final curve: current=None enforced=None",
         {"ApplyPowerLimit { power_limit_w: 250 }"}, PowerLimitRecord{300, 250}, {}},
        {"no limit puts the remembered one back", PowerLimitRecord{300, 250}, 250, std::nullopt, none, "ok None",
         {"ApplyPowerLimit { power_limit_w: 300 }"}, std::nullopt,
         {"Restored power limit 300 W for auto-UV final curve (held before the daemon's change)."}},
        {"no limit leaves one someone else set", PowerLimitRecord{300, 250}, 120, std::nullopt, none, "ok None", {},
         std::nullopt,
         {"Left power limit 120 W alone for auto-UV final curve: it was changed since the daemon set 250 W."}},
        {"no limit with nothing remembered", std::nullopt, 120, std::nullopt, none, "ok None", {}, std::nullopt, {}},
        {"a limit of 0 W counts as none", PowerLimitRecord{300, 250}, 250, 0, none, "ok None",
         {"ApplyPowerLimit { power_limit_w: 300 }"}, std::nullopt,
         {"Restored power limit 300 W for auto-UV final curve (held before the daemon's change)."}},
        {"the driver refuses the remembered limit", PowerLimitRecord{300, 250}, 250, std::nullopt,
         [](MockEngineGpu& gpu) { fail_op(gpu, "apply_power_limit_w", 2); },
         "error failed to restore power limit 300 W for auto-UV final curve: driver rejected "
         "nvmlDeviceSetPowerManagementLimit: apply_power_limit_w mock failure",
         {"ApplyPowerLimit { power_limit_w: 300 }"}, PowerLimitRecord{300, 250}, {}},
        {"the remembered limit does not read back", PowerLimitRecord{200, 250}, 250, std::nullopt,
         [](MockEngineGpu& gpu) {
             // The current limit is held at 250 while the enforced one reads 300. The remembered
             // limit is 200 in this case so that neither reading equals it.
             gpu.power_limits_filter = [](PowerLimits limits) {
                 limits.power_limit_w = 250;
                 return limits;
             };
         },
         "error failed to verify restored power limit 200 W for auto-UV final curve: current=Some(250) "
         "enforced=Some(300)",
         {"ApplyPowerLimit { power_limit_w: 200 }"}, PowerLimitRecord{200, 250}, {}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        gpu->mock().values.power_limits.power_limit_w = c.card_w;
        c.setup(*gpu);
        // Shared with the engine call, so the test can look up the record after the call has
        // returned.
        auto ledger = std::make_shared<vztest::MemoryPowerLimitLedger>();
        const std::string uuid = "GPU-1";
        // Storing an empty record stands for a card about which nothing is remembered.
        ledger->store(uuid, c.remembered);
        Capture capture;
        auto result = apply_profile_power_state(*gpu, kLabel, c.profile_w, capture.sink(), {ledger, uuid});
        EXPECT_EQ(outcome_text<std::optional<std::int64_t>>(result, show_optional), c.expected) << c.name;
        EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
        // Looked up under the same id as the one passed to the call, since records are kept per
        // GPU.
        EXPECT_EQ(ledger->find(uuid), c.after) << c.name;
        EXPECT_EQ(capture.lines, c.lines) << c.name;
    }

    // Without a ledger a profile without a limit touches nothing, as before.
    auto gpu = MockEngineGpu::with_default_gpu();
    Capture capture;
    auto result = apply_profile_power_state(*gpu, kLabel, std::nullopt, capture.sink(), {});
    EXPECT_EQ(outcome_text<std::optional<std::int64_t>>(result, show_optional), "ok None");
    EXPECT_EQ(op_texts(*gpu), Lines{});
}

// A lock succeeds with the clocks that were really applied, which can differ from those requested,
// and the guard keeps both in last_snap. Without supported clocks the call fails before any write.
TEST(ClockCeiling, LocksAndRecordsTheSnap) {
    struct Case {
        const char* name;
        FlattenTarget target;
        bool single_clock;
        Arrange setup;
        std::string expected;  // "ok mode requested lo hi" or "error <text> code"
        Lines ops;
    };
    // A missing ceiling makes the range end at the lock clock. The source text is filler that no
    // expectation reads.
    auto target = [](std::int64_t lock, std::optional<std::int64_t> ceiling) {
        FlattenTarget flatten;
        flatten.source = "scan";
        flatten.lock_clock_mhz = lock;
        flatten.ceiling_clock_mhz = ceiling;
        return flatten;
    };
    // The operation carries the clock as requested, and the snap shows what became of it: 1950
    // goes down to 1900 and is marked "floor", while 2000 is available and marked "exact". In
    // single-clock mode 1905 goes down to 1900, which is then both the minimum and the maximum.
    const Case cases[] = {
        {"range up to the ceiling", target(1905, 1950), false, [](MockEngineGpu&) {}, "ok floor 1950 1800 1900",
         {"ApplyLockedCoreClockRange { min_mhz: 1800, max_mhz: 1950, prefer_max_not_above: true, snap: true }"}},
        {"range without a ceiling uses the lock clock", target(2000, std::nullopt), false, [](MockEngineGpu&) {},
         "ok exact 2000 1800 2000",
         {"ApplyLockedCoreClockRange { min_mhz: 1800, max_mhz: 2000, prefer_max_not_above: true, snap: true }"}},
        {"single clock ignores the ceiling", target(1905, 1950), true, [](MockEngineGpu&) {}, "ok floor 1905 1900 1900",
         {"ApplyLockedCoreClock { clock_mhz: 1905, prefer_not_above: true, snap: true }"}},
        {"no supported clocks", target(1905, 1950), false,
         [](MockEngineGpu& gpu) { gpu.mock().values.supported_core_clocks_mhz.clear(); },
         "error clock ceiling range lock unavailable: driver returned no supported core clocks 0", {}},
        {"lock rejected", target(1905, 1950), false,
         [](MockEngineGpu& gpu) { fail_op(gpu, "apply_locked_core_clock_range_mhz", 2); },
         "error apply_locked_core_clock_range_mhz mock failure 2",
         {"ApplyLockedCoreClockRange { min_mhz: 1800, max_mhz: 1950, prefer_max_not_above: true, snap: true }"}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.setup(*gpu);
        ClockCeilingGuard guard;
        guard.flatten_target = c.target;
        // A plain pointer into the mock GPU, which is declared before the guard and therefore
        // outlives it.
        guard.backend = &gpu->backend();
        guard.single_clock = c.single_clock;
        auto locked = configure_clock_ceiling(guard);
        std::string shown;
        if (locked) {
            // Must stop the test when it fails, because the next line dereferences the optional.
            ASSERT_TRUE(guard.last_snap.has_value()) << c.name;
            const auto& snap = *guard.last_snap;
            shown = "ok " + snap.mode + " " + std::to_string(snap.requested_mhz) + " " +
                    std::to_string(snap.applied_min_mhz) + " " + std::to_string(snap.applied_max_mhz);
        } else {
            // Errors here carry a message and a code: 0 when the engine itself finds no supported
            // clocks, 2 when it passes on the driver's refusal.
            shown = "error " + locked.error().message + " " + std::to_string(locked.error().code);
        }
        EXPECT_EQ(shown, c.expected) << c.name;
        // The guard may count as applied only when the lock succeeded; a failed lock must leave
        // the flag false.
        EXPECT_EQ(guard.applied, locked.ok()) << c.name;
        EXPECT_EQ(op_texts(*gpu), c.ops) << c.name;
    }
}

TEST(TopVfOffsets, LargestFirstStableAndAtMostEight) {
    // Sorted by magnitude, with the two -60 entries as a tie that must keep plan order. Ten of the
    // twelve offsets are not zero, so the limit of eight drops the two smallest, 10 at index 4 and
    // 5 at index 8, and -15 at index 5 is the last one kept.
    const std::int64_t offsets[] = {-60, 45, -60, 0, 10, -15, 30, 0, 5, -90, 20, 25};
    std::vector<PlanItem> plan;
    // The point index equals the position in the array, so the expected indexes can be looked up
    // directly in offsets.
    for (std::uint32_t i = 0; i < 12; ++i) plan.push_back(item(i, offsets[i]));
    std::vector<std::uint32_t> indexes;
    for (const auto& chosen : top_vf_offsets(plan)) indexes.push_back(chosen.index);
    // -90, -60 (index 0 before 2), 45, 30, 25, 20, -15, 10; never the zero offsets.
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{9, 0, 2, 1, 6, 11, 10, 5}));

    // Zero offsets are left out even when there is room for them, so the result can be empty.
    EXPECT_TRUE(top_vf_offsets({item(1, 0), item(2, 0)}).empty());
    // The magnitude of INT64_MIN does not fit in a signed 64-bit integer, and negating it would
    // overflow. It must still rank above 5.
    auto extreme = top_vf_offsets({item(1, 5), item(2, INT64_MIN)});
    // Guards the element access on the next line.
    ASSERT_EQ(extreme.size(), 2u);
    EXPECT_EQ(extreme[0].index, 2u);
}

}  // namespace
