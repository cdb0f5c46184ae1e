/*
 * Runs the engine's start-up against a mock GPU and checks what it writes to the driver, prints
 * and hands to the policy loop. Tests of the whole start-up go through EngineRun, whose
 * constructor wires the seams, calls run_engine and keeps the console lines, the loop's inputs and
 * the final status. Device writes are read back from the mock's operation record, so their order
 * can be compared as well as their values. The deep-sleep record is shared by the process, so a
 * DeepSleepScope must exist before the run that depends on it. The other tests call the text and
 * savings helpers directly.
 */
#include "engine/setup.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "rtd3/state.hpp"
#include "support/in_child.hpp"
#include "support/mock_engine_gpu.hpp"
#include "support/power_limit_ledger.hpp"
#include "support/process.hpp"
#include "support/runtime_specs.hpp"

namespace {

using vztest::MockEngineGpu;
using Lines = std::vector<std::string>;

// Keeps the order in which the mock recorded the operations, so comparing the whole list checks
// both the sequence of driver writes and that nothing extra was written.
Lines setup_op_texts(const MockEngineGpu& gpu) {
    Lines texts;
    for (const auto& op : gpu.mock().mock_ops()) texts.push_back(mock_op_debug_text(op));
    return texts;
}

// Sets the process-wide deep-sleep record for one test and puts the old one back afterwards.
class DeepSleepScope {
public:
    // The mutex is held just for the swap and released when the constructor returns. Holding it
    // for the life of the scope would block any code under test that locks the same mutex.
    DeepSleepScope(DeepSleepMode mode, bool suspended_observed) {
        std::lock_guard lock(deep_sleep_mutex());
        saved_ = deep_sleep_state();
        deep_sleep_state().mode = mode;
        deep_sleep_state().suspended_observed = suspended_observed;
    }
    ~DeepSleepScope() {
        std::lock_guard lock(deep_sleep_mutex());
        // Restores the whole record, so a change made to it during the test is undone too, not
        // just the two fields set by the constructor.
        deep_sleep_state() = saved_;
    }

private:
    DeepSleepState saved_;
};

// What run_engine handed to the policy loop.
struct HandOver {
    // Stays false unless the policy loop is called, which is how a test tells a start-up that
    // failed early from one that reached the loop.
    bool ran = false;
    bool persistence = false;
    std::uint32_t gpu_index = 0;
    ApplyOutcome outcome;
    OverlaySetup overlay;
    std::optional<AdaptiveSetup> adaptive;
    std::optional<SavingsAccounting> savings;
};

// Runs run_engine with a policy loop that records its inputs, reports success and returns.
struct EngineRun {
    // Filled by the console seam in print order. It is declared before result, and the whole run
    // happens inside the constructor, so it is complete once the object exists.
    Lines console;
    HandOver handed;
    Status result;

    // Does the complete run during construction; afterwards the members are plain results. Without
    // a ledger argument the seam receives a null pointer. The GPU must outlive the object if a
    // test follows pointers in the handed-over outcome, such as the ceiling's backend.
    EngineRun(MockEngineGpu& gpu, const RuntimeSpec& spec, std::shared_ptr<PowerLimitLedger> ledger = nullptr) {
        // Never set to true here: the run ends because the policy loop below returns at once, not
        // because a stop was requested.
        std::atomic<bool> stop{false};
        std::promise<std::optional<std::string>> promise;
        // No future is taken from the promise. A promise may be fulfilled without one, so
        // reporting success in the loop still works.
        InitialApplyReporter reporter(std::move(promise));
        EngineSeams seams;
        seams.console = LogSink{[this](const std::string& line) { console.push_back(line); }};
        seams.clock = system_engine_clock();
        // The real decision function rather than a fixed answer, so the record set by
        // DeepSleepScope reaches the persistence decision.
        seams.gpu_may_deep_sleep = rtd3_handling_active_now;
        seams.power_limit_ledger = std::move(ledger);
        seams.policy_loop = [this](PolicyLoopInputs& inputs) {
            // Copies the inputs, because they are passed by reference and belong to run_engine's
            // call. The initializer is positional: its order must follow the field order of
            // HandOver, and a new field has to be added in both places.
            handed = HandOver{true,          inputs.persistence,     inputs.gpu_index, inputs.outcome,
                              inputs.overlay, inputs.adaptive,       inputs.savings};
            // Reports the initial apply as successful before returning, as this loop takes the
            // place where the outcome of the start-up is announced.
            inputs.reporter.report_success();
            return Status{};
        };
        result = run_engine(gpu, spec, stop, reporter, seams);
    }
};

// Persistence mode is enabled when it is requested and the deep-sleep record does not speak
// against it. The stock reset follows in every case, whatever was decided about persistence.
TEST(EngineSetup, StockRuntimeResetsAndDecidesPersistenceFromDeepSleep) {
    const std::string reset_done = "keep-stock: GPU reset to factory V/F; no undervolt applied";
    struct Case {
        const char* name;
        DeepSleepMode mode;
        bool suspended_observed;
        bool persistence_requested;
        bool persistence_fails;
        Lines console;
        // Serves two checks: the flag handed to the policy loop and whether EnablePersistence was
        // the first device operation. The two agree even when the driver refuses, because the flag
        // records the decision and the mock records the attempt.
        bool persistence;
    };
    const std::string skipped = "Deep sleep: skipping GPU persistence mode (it blocks runtime D3)";
    // A desktop or a GPU not yet probed allows persistence, while a mobile or unknown one blocks
    // it. An observed suspension blocks it even on a desktop. The skip line appears only if
    // persistence was requested, so the unrequested mobile case prints just the reset. A refusal
    // by the driver is printed and the start-up goes on.
    const Case cases[] = {
        {"desktop", DeepSleepMode::desktop("no RTD3"), false, true, false,
         {"Enabled GPU persistence mode", reset_done}, true},
        {"not probed yet", DeepSleepMode::not_probed(), false, true, false,
         {"Enabled GPU persistence mode", reset_done}, true},
        {"persistence not requested", DeepSleepMode::mobile(true), false, false, false, {reset_done}, false},
        {"mobile", DeepSleepMode::mobile(true), false, true, false, {skipped, reset_done}, false},
        {"unknown", DeepSleepMode::unknown("no driver file"), false, true, false, {skipped, reset_done}, false},
        {"desktop after a suspension", DeepSleepMode::desktop("no RTD3"), true, true, false, {skipped, reset_done},
         false},
        {"persistence refused by the driver", DeepSleepMode::desktop("no RTD3"), false, true, true,
         {"Skipping GPU persistence mode: error=enable_persistence_mode mock failure", reset_done}, true},
    };
    for (const auto& c : cases) {
        // Lives for one loop pass, so the old record is back before the next case sets its own.
        DeepSleepScope deep_sleep(c.mode, c.suspended_observed);
        auto gpu = MockEngineGpu::with_default_gpu();
        if (c.persistence_fails) gpu->mock().set_mock_failure("enable_persistence_mode", {"enable_persistence_mode mock failure", 0});
        RuntimeSpec spec = vztest::engine_specs::stock_spec();
        spec.policy.enable_persistence_mode = c.persistence_requested;
        EngineRun run(*gpu, spec);
        ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error();
        EXPECT_EQ(run.console, c.console) << c.name;
        EXPECT_EQ(run.handed.persistence, c.persistence) << c.name;
        EXPECT_EQ(run.handed.outcome.curve_identity, "stock") << c.name;
        // The front element exists even without persistence because the stock reset records
        // operations of its own. Looking at the front also checks that persistence comes before
        // the reset.
        const bool enabled = setup_op_texts(*gpu).front() == "EnablePersistence";
        EXPECT_EQ(enabled, c.persistence) << c.name;
    }
}

// Follows one complete static start-up: first the console, then the device operations, then the
// values handed over. The deep-sleep record is pinned so that state left by the process cannot
// change the output.
TEST(EngineSetup, StaticRuntimeAppliesTheProfileInOrder) {
    DeepSleepScope deep_sleep(DeepSleepMode::desktop("no RTD3"), false);
    auto gpu = MockEngineGpu::with_default_gpu(3);
    RuntimeSpec spec = vztest::engine_specs::static_spec();
    // Matches the index given to the mock GPU. A value other than 0 shows that the index is really
    // carried into the inputs and the overlay, since HandOver starts at 0.
    spec.gpu.index_at_resolution = 3;
    spec.fan.notice = "Fan curve from the desktop app";
    EngineRun run(*gpu, spec);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    // The fan notice comes before any apply line. The old core offset is then cleared ahead of the
    // curve, so that the +120MHz is not left on top of the per-point offsets.
    EXPECT_EQ(run.console,
              (Lines{"Fan curve from the desktop app", "Cleared core clock offset +120MHz for auto-UV final curve.",
                     "Applied auto-UV profile memory offset: +500MHz.",
                     "Applied auto-UV final curve: path=/profiles/static.json target=1905MHz@850mV points=2.",
                     "Applied auto-UV profile power limit: 250W.",
                     "Configured auto-UV clock ceiling: source=scan, lock=1905MHz, points=4, ceiling=1950MHz, "
                     "supported-clock=1900MHz (floor), min-step=1800MHz."}));
    // Core and memory offsets are written by separate operations, each leaving the other domain
    // unset. The curve offsets are in kHz: point 10 gets -60000, which is -60MHz, and points 12
    // and 13 are written as 0. The power limit follows the curve and the clock range comes last.
    EXPECT_EQ(setup_op_texts(*gpu),
              (Lines{"ApplyClockOffsets { gpc_mhz: Some(0), mem_mhz: None }",
                     "ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(500) }",
                     "ApplyVfOffsets { offsets: [(10, -60000), (11, -45000), (12, 0), (13, 0)] }",
                     "ApplyPowerLimit { power_limit_w: 250 }",
                     "ApplyLockedCoreClockRange { min_mhz: 1800, max_mhz: 1950, prefer_max_not_above: true, snap: true }"}));

    // Stops the test here if the loop was not reached, since the checks below would otherwise
    // compare default values.
    ASSERT_TRUE(run.handed.ran);
    EXPECT_EQ(run.handed.gpu_index, 3u);
    const ApplyOutcome& outcome = run.handed.outcome;
    EXPECT_EQ(outcome.power_limit_w, 250);
    EXPECT_EQ(outcome.memory_offset_mhz, 500);
    EXPECT_EQ(outcome.target_clock_mhz, 1905.0);
    EXPECT_EQ(outcome.target_voltage_mv, 850.0);
    EXPECT_EQ(outcome.profile, spec.static_profile);
    EXPECT_EQ(outcome.curve_identity, "auto-uv-final");
    EXPECT_EQ(outcome.applied_plan, spec.static_profile->plan);
    // For a static profile both the applied plan and the top offsets are the profile's own plan.
    EXPECT_EQ(outcome.top_vf_offsets, spec.static_profile->plan);
    EXPECT_EQ(outcome.profile_id, "profile-static");
    // An assertion rather than an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(outcome.ceiling.has_value());
    EXPECT_TRUE(outcome.ceiling->applied);
    EXPECT_FALSE(outcome.ceiling->single_clock);
    // Compared by address: the guard has to act on the same backend as the engine, not on another
    // one with equal contents.
    EXPECT_EQ(outcome.ceiling->backend, &gpu->backend());
    // The fields are the kind of match, the requested ceiling, the minimum step and the supported
    // clock. Here 1950MHz is not a supported clock, so it is floored to 1900MHz while the
    // requested 1950 is kept.
    EXPECT_EQ(outcome.ceiling->last_snap, (CeilingLock{"floor", 1950, 1800, 1900}));

    EXPECT_EQ(run.handed.overlay.gpu_index, 3u);
    EXPECT_EQ(run.handed.overlay.update_interval_s, 2.0);
    // Checks that the overlay gets the real process CPU sampler, by comparing function addresses.
    EXPECT_EQ(run.handed.overlay.sample_cpu, &sample_process_cpu);
    EXPECT_GE(run.handed.overlay.cpu_count, 1u);
    EXPECT_FALSE(run.handed.overlay.adaptive);
    EXPECT_EQ(run.handed.overlay.profile_id, "profile-static");
    // A static runtime has no tiers to switch between, and this profile gives no savings rate, so
    // both optionals stay empty.
    EXPECT_FALSE(run.handed.adaptive.has_value());
    EXPECT_FALSE(run.handed.savings.has_value());
}

// A missing memory offset or power limit means that the setting is left alone: no line is printed
// and the outcome holds nothing for it, rather than 0.
TEST(EngineSetup, ProfileWithoutOptionalSettingsPrintsOnlyWhatItApplied) {
    RuntimeProfile profile = vztest::engine_specs::sample_profile();
    profile.memory_offset_mhz = std::nullopt;
    profile.power_limit_w = std::nullopt;
    auto gpu = MockEngineGpu::with_default_gpu();
    // With no core offset in place there is nothing to clear, so the clearing line disappears as
    // well and two lines remain.
    gpu->mock().values.clock_offsets.graphics_mhz = 0;
    EngineRun run(*gpu, vztest::engine_specs::static_spec(profile));
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    // Must be an assertion, because the next lines index the vector.
    ASSERT_EQ(run.console.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(run.console[0].rfind("Applied auto-UV final curve: ", 0), 0u);
    EXPECT_EQ(run.console[1].rfind("Configured auto-UV clock ceiling: ", 0), 0u);
    EXPECT_EQ(run.handed.outcome.power_limit_w, std::nullopt);
    EXPECT_EQ(run.handed.outcome.memory_offset_mhz, std::nullopt);
}

// The GPU's remembered power limit through initial applies: a profile without a limit puts it
// back, one with a limit is remembered over it, and the stock reset, which writes the default
// limit, leaves nothing to put back.
TEST(EngineSetup, TheRememberedPowerLimitThroughInitialApplies) {
    auto ledger = std::make_shared<vztest::MemoryPowerLimitLedger>();
    RuntimeSpec spec = vztest::engine_specs::static_spec();
    const std::string uuid = spec.gpu.uuid;
    auto gpu = MockEngineGpu::with_default_gpu();
    // The limit in force before the first apply, chosen to differ from the profile's 250W and the
    // default 300W so that each later reading has one possible source.
    gpu->mock().values.power_limits.power_limit_w = 220;

    // The GPU and the ledger are kept across all the runs below, so each run starts from the state
    // the last one left.
    ASSERT_TRUE(EngineRun(*gpu, spec, ledger).result.ok());
    // The record pairs the limit found before the apply, 220W, with the one written, 250W.
    EXPECT_EQ(ledger->find(uuid), (PowerLimitRecord{220, 250}));

    RuntimeProfile limitless = vztest::engine_specs::sample_profile();
    limitless.power_limit_w = std::nullopt;
    EngineRun without(*gpu, vztest::engine_specs::static_spec(limitless), ledger);
    ASSERT_TRUE(without.result.ok()) << without.result.error();
    // The limitless profile puts back 220W, not the default, and the record is dropped once it has
    // been used.
    EXPECT_EQ(gpu->power_limits().power_limit_w, 220);
    EXPECT_EQ(ledger->find(uuid), std::nullopt);

    // Writes 250W again so that the stock reset below has a record to remove; without this run the
    // last check would hold trivially.
    ASSERT_TRUE(EngineRun(*gpu, spec, ledger).result.ok());
    ASSERT_TRUE(ledger->find(uuid).has_value());
    RuntimeSpec stock = vztest::engine_specs::stock_spec();
    // The ledger is looked up by UUID, so the stock run must carry the same one to reach the
    // record made above.
    stock.gpu.uuid = uuid;
    ASSERT_TRUE(EngineRun(*gpu, stock, ledger).result.ok());
    EXPECT_EQ(gpu->power_limits().power_limit_w, 300);
    EXPECT_EQ(ledger->find(uuid), std::nullopt);
}

// A missing V/F curve or a missing profile for the initial tier is not an error: the engine
// touches nothing, succeeds and still enters the policy loop.
TEST(EngineSetup, NothingIsAppliedWithoutTheVfCurveOrAProfile) {
    struct Case {
        const char* name;
        RuntimeSpec spec;
        bool vf_curve;
        Lines console;
    };
    // The static case stays silent, while both adaptive ones say that tier switching is off. In
    // the last case the curve is available but the initial tier, performance, is not among the
    // tiers that have a profile.
    const Case cases[] = {
        {"static without V/F curve", vztest::engine_specs::static_spec(), false, {}},
        {"adaptive without V/F curve", vztest::engine_specs::adaptive_spec({"balanced", "performance"}, "balanced"), false,
         {"Adaptive Auto-UV disabled: active runtime curve is not an Auto-UV profile."}},
        {"adaptive initial tier without profile", vztest::engine_specs::adaptive_spec({"balanced"}, "performance"), true,
         {"Adaptive Auto-UV disabled: active runtime curve is not an Auto-UV profile."}},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        gpu->mock().values.vf_curve_available = c.vf_curve;
        EngineRun run(*gpu, c.spec);
        ASSERT_TRUE(run.result.ok()) << c.name;
        EXPECT_TRUE(run.handed.ran) << c.name;
        EXPECT_EQ(run.console, c.console) << c.name;
        // Checks that no device operation was recorded at all, including the clearing of the core
        // offset that a normal apply begins with.
        EXPECT_TRUE(setup_op_texts(*gpu).empty()) << c.name;
        EXPECT_EQ(run.handed.outcome.curve_identity, std::nullopt) << c.name;
        EXPECT_FALSE(run.handed.outcome.ceiling.has_value()) << c.name;
        EXPECT_FALSE(run.handed.adaptive.has_value()) << c.name;
    }
    // The selected profile is still on record.
    auto gpu = MockEngineGpu::with_default_gpu();
    // The outcome still names the profile though nothing was applied. It is the missing curve
    // identity, checked in the loop above, that tells the two situations apart.
    gpu->mock().values.vf_curve_available = false;
    EngineRun run(*gpu, vztest::engine_specs::static_spec());
    EXPECT_EQ(run.handed.outcome.profile, vztest::engine_specs::sample_profile());
}

// Makes each apply step fail in turn. The error must name the step and pass on the driver's
// reason, and the policy loop must not start on a GPU that is partly set up.
TEST(EngineSetup, ApplyFailuresEndTheEngineBeforeThePolicyLoop) {
    struct Case {
        const char* name;
        RuntimeSpec spec;
        // Prepares the mock before the run. It is a function because some cases set a failing
        // operation and others change the mock's values or readback.
        std::function<void(MockEngineGpu&)> arrange;
        std::string expected;
    };
    // Returns a function that outlives this call, so the operation name is captured by value. The
    // captured pointer stays valid because the callers pass string literals.
    auto fail_op = [](const char* operation) {
        return [operation](MockEngineGpu& gpu) {
            gpu.mock().set_mock_failure(operation, GpuError{std::string(operation) + " mock failure", 2});
        };
    };
    // The cases follow the order of the apply. The final-curve case uses no failing call: point 11
    // is stuck at 0 kHz, so the write succeeds and the readback check finds 0 where the plan asks
    // for -45000.
    const Case cases[] = {
        {"stock reset", vztest::engine_specs::stock_spec(), fail_op("reset_locked_core_clocks"),
         "stock GPU reset incomplete: locked core clocks: reset_locked_core_clocks mock failure"},
        {"core clock offset", vztest::engine_specs::static_spec(), fail_op("apply_clock_offsets"),
         "failed to clear core clock offset +120 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetGpcClkVfOffset: apply_clock_offsets mock failure"},
        {"memory offset", vztest::engine_specs::static_spec(),
         [&](MockEngineGpu& gpu) {
             // Core and memory offsets go through the same mock operation. With no core offset to
             // clear, the first call that can fail is the one for the memory offset.
             gpu.mock().values.clock_offsets.graphics_mhz = 0;
             fail_op("apply_clock_offsets")(gpu);
         },
         "failed to apply saved profile memory offset +500 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetMemClkVfOffset: apply_clock_offsets mock failure"},
        {"final curve", vztest::engine_specs::static_spec(), [](MockEngineGpu& gpu) { gpu.stuck_vf_offsets_khz = {{11, 0}}; },
         "failed to apply auto-UV final curve /profiles/static.json: failed to verify V/F curve for auto-UV final "
         "curve: point 11 expected -45000 kHz read back +0 kHz"},
        {"power limit", vztest::engine_specs::static_spec(), fail_op("apply_power_limit_w"),
         "failed to apply saved profile power limit 250 W for auto-UV final curve: driver rejected "
         "nvmlDeviceSetPowerManagementLimit: apply_power_limit_w mock failure"},
        {"clock ceiling", vztest::engine_specs::static_spec(), fail_op("apply_locked_core_clock_range_mhz"),
         "failed to configure auto-UV clock ceiling /profiles/static.json: apply_locked_core_clock_range_mhz mock "
         "failure"},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        c.arrange(*gpu);
        EngineRun run(*gpu, c.spec);
        ASSERT_FALSE(run.result.ok()) << c.name;
        EXPECT_EQ(run.result.error(), c.expected) << c.name;
        // Still false, as the recording loop was never called.
        EXPECT_FALSE(run.handed.ran) << c.name;
    }
}

// Two or more tiers announce the tier list and the frame target. A single tier gets one notice and
// no target, yet it is still handed over as an adaptive setup.
TEST(EngineSetup, AdaptiveNoticesByTierCount) {
    struct Case {
        const char* name;
        RuntimeSpec spec;
        Lines notices;
        std::vector<std::string> tiers;
        std::string start_tier;
    };
    // Takes the spec by value and returns the changed copy, so it can wrap a call inside the
    // table. The spec must be adaptive, because the optional is dereferenced unchecked.
    auto with_fps = [](RuntimeSpec spec, double fps) {
        spec.adaptive->policy.target_fps = fps;
        return spec;
    };
    // The p95 figure is the frame time at the target rate: 1000 / 60 = 16.67 ms and 1000 / 59.94 =
    // 16.68 ms. In the second case the tiers are given as performance, efficiency, balanced and
    // come out in canonical order, while the start tier stays performance.
    const Case cases[] = {
        {"two tiers", vztest::engine_specs::adaptive_spec({"balanced", "performance"}, "balanced"),
         {"Adaptive Auto-UV enabled for tiers: Balanced, Performance.",
          "Adaptive Auto-UV target: 60 FPS (16.67 ms p95)."},
         {"balanced", "performance"},
         "balanced"},
        {"three tiers in canonical order", with_fps(vztest::engine_specs::adaptive_spec({"performance", "efficiency", "balanced"}, "performance"), 59.94),
         {"Adaptive Auto-UV enabled for tiers: Efficiency, Balanced, Performance.",
          "Adaptive Auto-UV target: 59.94 FPS (16.68 ms p95)."},
         {"efficiency", "balanced", "performance"},
         "performance"},
        {"single tier", vztest::engine_specs::adaptive_spec({"performance"}, "performance"),
         {"Adaptive Auto-UV: single profile tier available (Performance); applying it without tier switching."},
         {"performance"},
         "performance"},
    };
    for (const auto& c : cases) {
        auto gpu = MockEngineGpu::with_default_gpu();
        EngineRun run(*gpu, c.spec);
        ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error();
        // Needed before the subtraction below: with fewer lines than notices, the iterator would
        // point before the start of the vector.
        ASSERT_GE(run.console.size(), c.notices.size()) << c.name;
        // The start tier's apply prints its own lines first, so only the last lines are compared
        // with the notices.
        Lines tail(run.console.end() - static_cast<std::ptrdiff_t>(c.notices.size()), run.console.end());
        EXPECT_EQ(tail, c.notices) << c.name;
        ASSERT_TRUE(run.handed.adaptive.has_value()) << c.name;
        const AdaptiveSetup& adaptive = *run.handed.adaptive;
        EXPECT_EQ(adaptive.available_tiers, c.tiers) << c.name;
        EXPECT_EQ(adaptive.start_tier, c.start_tier) << c.name;
        EXPECT_EQ(adaptive.profiles.size(), c.tiers.size()) << c.name;
        EXPECT_TRUE(adaptive.vf_curve_available) << c.name;
        EXPECT_EQ(adaptive.thresholds, adaptive_thresholds(c.spec.adaptive->policy)) << c.name;
        EXPECT_TRUE(run.handed.overlay.adaptive) << c.name;
        EXPECT_EQ(run.handed.outcome.profile_tier_key, c.start_tier) << c.name;
    }
}

TEST(EngineSetup, TargetFpsText) {
    const std::pair<double, const char*> cases[] = {
        {60.0, "60"}, {59.94, "59.94"}, {72.5, "72.5"}, {144.0, "144"}, {29.9999, "30"}, {120.125, "120.125"},
    };
    for (const auto& [fps, text] : cases) EXPECT_EQ(target_fps_text(fps), text) << fps;
}

// The description is built from the guard's fields alone, so no GPU or engine run is needed.
TEST(EngineSetup, ClockCeilingDescription) {
    struct Case {
        const char* name;
        FlattenTarget target;
        bool single_clock;
        std::optional<CeilingLock> lock;
        std::string expected;
    };
    FlattenTarget full;
    full.source = "scan";
    full.lock_clock_mhz = 1905;
    full.lock_voltage_mv = 850;
    full.end_voltage_mv = 900;
    full.tail_point_count = 4;
    // Has no source, no end voltage and no tail points: the source is printed as unknown, and the
    // tail and points parts are left out.
    FlattenTarget bare;
    bare.lock_clock_mhz = 1800;
    bare.lock_voltage_mv = 800;
    bare.tail_point_count = 0;
    // The supported clock is shown only when it was snapped, as with 1942MHz under a ceiling of
    // 1950MHz. A single clock prints one lock value in place of the ceiling and the minimum step.
    const Case cases[] = {
        {"range snapped down", full, false, CeilingLock{"floor", 1950, 210, 1942},
         "source=scan, lock=1905MHz@850mV, tail=850-900mV, points=4, ceiling=1950MHz, supported-clock=1942MHz "
         "(floor), min-step=210MHz"},
        {"single clock exact", bare, true, CeilingLock{"exact", 1800, 1800, 1800},
         "source=unknown, lock=1800MHz@800mV, lock=1800MHz"},
        {"range exact", bare, false, CeilingLock{"exact", 1800, 300, 1800},
         "source=unknown, lock=1800MHz@800mV, ceiling=1800MHz, min-step=300MHz"},
    };
    for (const auto& c : cases) {
        ClockCeilingGuard guard;
        guard.flatten_target = c.target;
        guard.single_clock = c.single_clock;
        guard.last_snap = c.lock;
        EXPECT_EQ(clock_ceiling_description(guard), c.expected) << c.name;
    }
}

// A rate is the base power minus the profile's power, together with the clock from which savings
// count: 0.6 times the lock clock, but at least 500MHz.
TEST(EngineSavings, RatesFromProfilesWithBothPowerFigures) {
    auto with_power = [](RuntimeProfile profile, std::optional<double> avg, std::optional<double> base) {
        profile.avg_power_w = avg;
        profile.base_avg_power_w = base;
        return profile;
    };
    RuntimeSpec spec = vztest::engine_specs::adaptive_spec({"efficiency", "balanced", "performance"}, "balanced");
    // A reference, so the edits below change the spec that is passed to savings_rates.
    auto& profiles = spec.adaptive->profiles;
    profiles["efficiency"] = with_power(profiles["efficiency"], 180.0, 240.0);
    profiles["efficiency"].lock_clock_mhz = 700;  // 0.6 x 700 = 420 is below the 500 MHz floor
    profiles["balanced"] = with_power(profiles["balanced"], 260.0, 240.0);  // uses more: saves 0
    profiles["performance"] = with_power(profiles["performance"], 200.0, std::nullopt);
    auto rates = savings_rates(spec);
    // Efficiency saves 240 - 180 = 60W. Performance has no base figure and is absent, whereas
    // balanced stays in with a rate of 0. The threshold for balanced is 0.6 x 1905 = 1143MHz,
    // written as a product so that the doubles compare equal.
    EXPECT_EQ(rates, (std::map<std::string, SavingsRate>{{"balanced", {0.0, 0.6 * 1905}}, {"efficiency", {60.0, 500.0}}}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A missing, zero, negative, NaN or infinite figure on either side makes the pair unusable,
    // and then there is no entry rather than a rate of 0.
    const std::pair<std::optional<double>, std::optional<double>> unusable[] = {
        {std::nullopt, 240.0}, {0.0, 240.0}, {180.0, -1.0}, {nan, 240.0}, {180.0, std::numeric_limits<double>::infinity()}};
    for (const auto& [avg, base] : unusable) {
        EXPECT_TRUE(savings_rates(vztest::engine_specs::static_spec(with_power(vztest::engine_specs::sample_profile(), avg, base))).empty());
    }
    // A static spec gives one entry: 250.5 - 200.0 = 50.5W.
    auto static_rates = savings_rates(vztest::engine_specs::static_spec(with_power(vztest::engine_specs::sample_profile(), 200.0, 250.5)));
    EXPECT_EQ(static_rates, (std::map<std::string, SavingsRate>{{"", {50.5, 0.6 * 1905}}}));
}

// Runs body in a child process with VUZAZAZIDE_SAVINGS_STATE_FILE set; true when it returned true.
bool in_child_with_savings_file(const std::string& path, const std::function<bool()>& body) {
    // The variable is set for the child, which leaves the environment of the test process alone.
    // The verdict comes back as text, so the body has to fold its checks into one bool; any other
    // reply counts as failure.
    return vztest::run_in_child({.set = {{"VUZAZAZIDE_SAVINGS_STATE_FILE", path}}, .unset = {}},
                                [&] { return std::string(body() ? "held" : "broken"); }) == "held";
}

// The totals are kept in a persistent file and a live file beside it. The one with more active
// seconds is taken whole, and the live file wins a tie.
TEST(EngineSavings, AccountingContinuesFromTheFileWithMoreActiveTime) {
    vztest::TempDir dir;
    const std::string path = dir.file("savings.json");
    RuntimeProfile profile = vztest::engine_specs::sample_profile();
    // Gives 230 - 200 = 30W, the rate expected in the child below.
    profile.avg_power_w = 200.0;
    profile.base_avg_power_w = 230.0;
    const RuntimeSpec spec = vztest::engine_specs::static_spec(profile);

    struct Case {
        const char* name;
        const char* persistent;  // nullptr: no file
        const char* live;
        SavingsTotals expected;
    };
    // Saved energy plays no part in the choice; the two figures are never mixed or added. A
    // persistent file that cannot be parsed is passed over for the live one, and with no file at
    // all the totals start from zero.
    const Case cases[] = {
        {"live file ahead", R"({"format_version":1,"active_seconds":10,"saved_watt_seconds":300})",
         R"({"format_version":1,"active_seconds":12.5,"saved_watt_seconds":375})", {1, 12.5, 375.0}},
        {"persistent file ahead", R"({"format_version":1,"active_seconds":40,"saved_watt_seconds":900})",
         R"({"format_version":1,"active_seconds":12.5,"saved_watt_seconds":375})", {1, 40.0, 900.0}},
        {"equal times take the live file", R"({"format_version":1,"active_seconds":5,"saved_watt_seconds":1})",
         R"({"format_version":1,"active_seconds":5,"saved_watt_seconds":2})", {1, 5.0, 2.0}},
        {"no files", nullptr, nullptr, {0, 0.0, 0.0}},
        {"damaged persistent file", "{\"active_seconds\":", R"({"format_version":1,"active_seconds":3,"saved_watt_seconds":4})",
         {1, 3.0, 4.0}},
    };
    for (const auto& c : cases) {
        // Clears what the last case wrote, or a case without files would read old totals. Removing
        // a file that does not exist is not an error.
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".live");
        if (c.persistent) vztest::write_file(path, c.persistent);
        if (c.live) vztest::write_file(path + ".live", c.live);
        EXPECT_TRUE(in_child_with_savings_file(path, [&] {
            auto accounting = start_savings_accounting(spec);
            // Tests the result before using it. Freshly loaded accounting has nothing changed,
            // nothing persisted and no earlier sample, so time from before the start is not
            // counted.
            return accounting && accounting->totals == c.expected && accounting->persistent_path == path &&
                   accounting->live_path == path + ".live" && !accounting->changed && !accounting->persisted &&
                   !accounting->previous_sample_s &&
                   accounting->rates == std::map<std::string, SavingsRate>{{"", {30.0, 0.6 * 1905}}};
        })) << c.name;
    }
    // Without the power figures set above there is no rate, so accounting does not start, although
    // the last case's files are still on disk.
    EXPECT_TRUE(in_child_with_savings_file(path, [&] { return !start_savings_accounting(vztest::engine_specs::static_spec()); }));
}

}  // namespace
