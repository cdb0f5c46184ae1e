/*
 * Drives the adaptive tier policy against a mock GPU and checks how it moves between the
 * efficiency, balanced and performance profiles. A test builds a tier state, then feeds it ticks
 * of frame statistics and load at hand-picked times, so no real clock is involved. The state
 * carries streaks, latches and pending promotions from one tick to the next, which makes the order
 * and spacing of the ticks part of what is tested. A tick's outcome gives the decision with its
 * reason and tells whether the switch took effect. The tests compare that with the tier state, the
 * log lines and the values left on the mock GPU.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adaptive.hpp"
#include "support/mock_engine_gpu.hpp"
#include "support/power_limit_ledger.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

AdaptivePolicySpec test_policy() {
    AdaptivePolicySpec policy;
    policy.target_fps = 60.0;
    policy.target_slow_windows = 3;
    policy.near_slow_windows = 2;
    policy.comfort_windows = 3;
    policy.performance_comfort_windows = 5;
    policy.demote_dwell_s = 10.0;
    policy.performance_demote_dwell_s = 30.0;
    policy.cpu_bound_gpu_util_max_pct = 60.0;
    policy.cpu_bound_peak_thread_min_pct = 90.0;
    policy.cpu_bound_process_util_min_pct = 80.0;
    return policy;
}

// Tiers share their clocks, voltage and 250 W limit and differ in offset_mhz, so the offset found
// on the GPU tells which tier's plan was applied.
RuntimeProfile tier_profile(const std::string& tier, std::int64_t offset_mhz) {
    RuntimeProfile profile;
    profile.profile_id = tier + "-id";
    profile.plan = {PlanItem{10, 850, 1950, 1900, offset_mhz}, PlanItem{11, 860, 1965, 1915, offset_mhz}};
    profile.lock_clock_mhz = 1900;
    profile.candidate_voltage_mv = 850;
    profile.power_limit_w = 250;
    profile.flatten_target.source = tier;
    profile.flatten_target.lock_clock_mhz = 1900;
    return profile;
}

// Frame statistics of one tick: the p95 frame time with a marker or pacing median.
LatencyStatistics frames(std::optional<double> p95_ms, std::optional<double> marker_ms = std::nullopt,
                         std::optional<double> pacing_ms = std::nullopt) {
    LatencyStatistics statistics;
    statistics.frame_time_ms = p95_ms;
    statistics.marker_p50_ms = marker_ms;
    statistics.present_p50_ms = pacing_ms;
    return statistics;
}

// One tick with its input and expected result. Leaving out switch_to means the decision must stay
// on the current tier.
struct Step {
    double now;
    std::optional<LatencyStatistics> statistics;
    TierUtilisation load;
    std::string reason;
    std::optional<std::string> switch_to = std::nullopt;
    // False stands for a switch that was decided but failed on the GPU: the decision still names
    // the tier while the outcome must report switched as false.
    bool applied = true;  // a switch reached the GPU
};

struct AdaptiveFixture : ::testing::Test {
    std::unique_ptr<vztest::MockEngineGpu> gpu = vztest::MockEngineGpu::with_default_gpu();
    std::vector<std::string> lines;
    LogSink console{[this](const std::string& line) { lines.push_back(line); }};
    AdaptivePolicySpec policy = test_policy();
    AdaptiveTierState state;

    // Replaces the tier state but keeps the GPU and the collected lines, so a second call in one
    // test starts with fresh streaks and an old log. The policy is turned into thresholds here, so
    // changes to it must come before this call.
    void make(const std::vector<std::string>& tiers, const std::string& start) {
        std::map<std::string, RuntimeProfile> profiles;
        std::int64_t offset = -30;
        // The offset is lowered before it is passed on: the first tier gets -45 MHz, the second
        // -60 and the third -75. With make_all, performance is therefore the tier at -75 MHz.
        for (const std::string& tier : tiers) profiles[tier] = tier_profile(tier, offset -= 15);
        state = new_adaptive_tier_state(profiles, start, true, adaptive_thresholds(policy));
        // As the runtime's initial apply left it.
        gpu->mock().values.clock_offsets.graphics_mhz = 0;
    }
    void make_all(const std::string& start) { make({"efficiency", "balanced", "performance"}, start); }

    std::optional<AdaptiveTickOutcome> tick(double now, const std::optional<LatencyStatistics>& statistics,
                                            const TierUtilisation& load, ClockCeilingGuard* ceiling = nullptr) {
        // Missing statistics reach the policy as a null pointer. Otherwise the pointer refers to
        // the caller's object, which lives until the tick returns.
        return adaptive_policy_tick(state, statistics ? &*statistics : nullptr, *gpu, ceiling, load, now, console);
    }

    // The time is added to the messages because the steps share these lines. A failed ASSERT
    // leaves this helper but not the calling test, whose later checks still run.
    void run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            const auto outcome = tick(step.now, step.statistics, step.load);
            ASSERT_TRUE(outcome.has_value()) << "t=" << step.now;
            EXPECT_EQ(outcome->decision.reason, step.reason) << "t=" << step.now;
            EXPECT_EQ(outcome->decision.switch_to, step.switch_to) << "t=" << step.now;
            EXPECT_EQ(outcome->switched, step.switch_to && step.applied) << "t=" << step.now;
        }
    }
};

// The values are GPU load, process CPU load and the busiest thread. A GPU at 95% is above the 60%
// limit for CPU-bound load, so this load doesn't hold back a promotion.
const TierUtilisation kGpuBound{95.0, 20.0, 40.0};

// The streak starts at 0 s and the promotion comes at 6 s, where its trial deadline is set to 12
// s. The two waiting ticks log nothing, so the log holds just the switch line.
TEST_F(AdaptiveFixture, NearSlowFramesPromoteAfterTheirWindowsAndApplyTheTier) {
    make_all("balanced");
    const auto slow = frames(17.0, 16.9);
    run({{0.0, slow, kGpuBound, "near-slow-wait"},
         {3.0, slow, kGpuBound, "near-slow-wait"},
         {6.0, slow, kGpuBound, "near-slow", "performance"}});
    EXPECT_EQ(state.current_tier, "performance");
    EXPECT_THAT(lines, ElementsAre("tier | ? → Performance | near-slow | p95=17.0ms p50=16.9ms(marker) gpu=95% "
                                   "cpu=20% peak=40% cap-latch=off"));
    ASSERT_TRUE(state.pending_promotion.has_value());
    EXPECT_EQ(state.pending_promotion->previous_tier, "balanced");
    EXPECT_EQ(state.pending_promotion->deadline, 12.0);
}

TEST_F(AdaptiveFixture, SwitchOutcomeCarriesTheNewProfileForTheLoop) {
    make_all("balanced");
    state.profiles["performance"].memory_offset_mhz = 500;
    // The padding checks that the tier text is trimmed, while tier_key stays the plain map key.
    state.profiles["performance"].profile_tier = "  Perf tuned ";
    const auto outcome = tick(0.0, frames(30.0), kGpuBound);  // badly slow without a summary
    ASSERT_TRUE(outcome && outcome->switched);
    EXPECT_EQ(outcome->decision.reason, "badly-slow");
    EXPECT_EQ(outcome->tier_key, "performance");
    EXPECT_EQ(outcome->tier_text, "Perf tuned");
    EXPECT_EQ(outcome->profile_id, "performance-id");
    EXPECT_EQ(outcome->memory_offset_mhz, 500);
    EXPECT_EQ(outcome->power_limit_w, 250);
    EXPECT_EQ(outcome->plan, state.profiles["performance"].plan);
    EXPECT_EQ(outcome->top_vf_offsets.size(), 2u);
    EXPECT_EQ(gpu->mock().power_limit_override(), 250);
}

// The new tier's profile names points 10 and 11 and no memory offset: what an earlier profile
// left on point 12 and on the memory clock goes back to 0, and so does a core clock offset.
TEST_F(AdaptiveFixture, ASwitchLeavesOnlyTheNewTiersProfileOnTheGpu) {
    make_all("balanced");
    gpu->mock().values.clock_offsets.memory_mhz = 500;
    // Has to follow make_all, which sets the graphics offset to 0.
    gpu->mock().values.clock_offsets.graphics_mhz = 150;
    ASSERT_TRUE(gpu->apply_vf_offsets_khz({{10, -60000}, {11, -60000}, {12, -60000}}).ok());
    // Remembers the log length after the setup, so that the setup's own writes aren't taken for
    // the work of the switch.
    const std::size_t earlier_ops = gpu->mock().mock_ops().size();
    const auto outcome = tick(0.0, frames(30.0), kGpuBound);  // badly slow: up to performance
    ASSERT_TRUE(outcome && outcome->switched);
    EXPECT_EQ(outcome->memory_offset_mhz, std::nullopt);
    std::vector<std::string> ops;
    const std::vector<MockOp> log = gpu->mock().mock_ops();
    for (std::size_t i = earlier_ops; i < log.size(); ++i) ops.push_back(mock_op_debug_text(log[i]));
    // Performance is the third tier made, so its offset is -30 - 3 * 15 = -75 MHz, or -75000 kHz.
    // The points outside its plan, 12 and 13, are written as 0 in the same call. The matcher
    // ignores order and allows further operations, such as the power limit.
    EXPECT_THAT(ops, ::testing::IsSupersetOf({"ApplyClockOffsets { gpc_mhz: Some(0), mem_mhz: None }",
                                              "ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(0) }",
                                              "ApplyVfOffsets { offsets: [(10, -75000), (11, -75000), (12, 0), (13, 0)] }"}));
    EXPECT_EQ(gpu->clock_offset_mhz(ClockType::Graphics), 0);
    ASSERT_TRUE(gpu->refresh_vf_points().ok());
    for (const VfPoint& point : gpu->vf_points()) {
        EXPECT_EQ(point.current_offset_khz, point.index < 12 ? -75000 : 0) << point.index;
    }
}

// A tier without a power limit puts back the limit the card held before the daemon's change
// (remembered as 200 W, with the 300 W the daemon wrote on the card).
TEST_F(AdaptiveFixture, ASwitchToATierWithoutALimitPutsBackTheLimitFromBefore) {
    make_all("balanced");
    state.profiles["performance"].power_limit_w = std::nullopt;
    auto ledger = std::make_shared<vztest::MemoryPowerLimitLedger>();
    ledger->store("GPU-mock-0", PowerLimitRecord{200, 300});
    state.power_memory = {ledger, "GPU-mock-0"};
    const auto outcome = tick(0.0, frames(30.0), kGpuBound);  // badly slow: up to performance
    ASSERT_TRUE(outcome && outcome->switched);
    EXPECT_EQ(outcome->power_limit_w, std::nullopt);
    EXPECT_EQ(gpu->power_limits().power_limit_w, 200);
    // The record is gone once the limit is back, so the ledger no longer reports a change to undo.
    EXPECT_EQ(ledger->find("GPU-mock-0"), std::nullopt);
    EXPECT_THAT(lines, ::testing::Contains(
                           "Restored power limit 200 W for adaptive Performance profile (held before the daemon's change)."));
}

// With no higher tier to go to, the full streak at 6 s ends in near-slow-already and is cleared.
// The next one begins at 9 s and is full at 15 s, again after 6 s.
TEST_F(AdaptiveFixture, TopTierHoldsAlreadyAndStartsItsStreakAgain) {
    make_all("performance");
    const auto slow = frames(17.0, 16.9);
    run({{0.0, slow, kGpuBound, "near-slow-wait"},
         {3.0, slow, kGpuBound, "near-slow-wait"},
         {6.0, slow, kGpuBound, "near-slow-already"},
         {9.0, slow, kGpuBound, "near-slow-wait"},
         {12.0, slow, kGpuBound, "near-slow-wait"},
         {15.0, slow, kGpuBound, "near-slow-already"}});
    EXPECT_THAT(lines, IsEmpty());
}

// A p95 of 25 ms isn't enough when a frame summary is present. With a miss ratio of 0.4 the tier
// is clearly slow and waits one more tick, while 0.5 already counts as badly slow and moves at
// once from efficiency to performance, skipping balanced.
TEST_F(AdaptiveFixture, BadlySlowNeedsMostFramesToMissTheTarget) {
    make_all("balanced");
    auto slow = frames(25.0, 20.0);
    slow.frame_summary = FrameTimeSummary{true, 0.4, 25000, 20000};
    run({{0.0, slow, kGpuBound, "clearly-slow-wait"}, {3.0, slow, kGpuBound, "clearly-slow", "performance"}});

    make_all("efficiency");
    slow.frame_summary->miss_ratio = 0.5;
    run({{0.0, slow, kGpuBound, "badly-slow", "performance"}});
}

// The last change and the fast streak both start at 100 s. The 30 s dwell for leaving performance
// keeps the tier through 127 s, and the tick at exactly 130 s may step down, by one tier to
// balanced.
TEST_F(AdaptiveFixture, DemotionOutOfPerformanceWaitsItsDwellAndComfortWindows) {
    make_all("performance");
    state.last_change = 100.0;
    const auto fast = frames(12.0, 11.0);
    std::vector<Step> steps;
    for (double now = 100.0; now < 130.0; now += 3.0) steps.push_back({now, fast, kGpuBound, "comfort-wait"});
    steps.push_back({130.0, fast, kGpuBound, "comfort", "balanced"});
    run(steps);
}

TEST_F(AdaptiveFixture, CpuBoundLoadCapsBelowPerformance) {
    // The GPU is below 60% and the busiest thread above 90%. Process load of 30% misses its own
    // 80% limit, so one of the two CPU signs is enough.
    const TierUtilisation cpu_bound{45.0, 30.0, 95.0};
    const auto slow = frames(25.0, 24.0);
    make_all("balanced");
    run({{0.0, slow, cpu_bound, "cpu-bound-performance-block"},
         {10.0, slow, cpu_bound, "cpu-bound-performance-block"},
         {30.0, slow, cpu_bound, "cpu-bound-performance-block"}});
    // Three blocked ticks give two lines, so the notice isn't repeated on each tick. This check
    // has to come before the next make_all, as the lines aren't cleared.
    EXPECT_THAT(lines, ElementsAre("Adaptive Auto-UV held below Performance: reason=cpu-bound gpu=45% cpu=30% cpu-t=95%.",
                                   "Adaptive Auto-UV held below Performance: reason=cpu-bound gpu=45% cpu=30% cpu-t=95%."));

    // From efficiency there is still a tier below performance to move to, so the same load caps
    // the promotion at balanced instead of blocking it.
    make_all("efficiency");
    run({{0.0, slow, cpu_bound, "cpu-bound-performance-cap", "balanced"}});
}

// Performance is listed first, yet efficiency is still treated as the lower tier, so rank doesn't
// come from the order given. Without balanced in between, CPU-bound load leaves no tier to rise to
// and the state stays put.
TEST_F(AdaptiveFixture, TwoTiersStepStraightUpAndCapAtTheLowerOne) {
    make({"performance", "efficiency"}, "efficiency");
    run({{0.0, frames(19.0, 18.0), kGpuBound, "clearly-slow-wait"},
         {3.0, frames(19.0, 18.0), kGpuBound, "clearly-slow", "performance"}});
    make({"performance", "efficiency"}, "efficiency");
    run({{0.0, frames(25.0), TierUtilisation{45.0, 30.0, 95.0}, "cpu-bound-performance-block"}});
}

TEST_F(AdaptiveFixture, APromotionThatChangedNothingIsUndoneAndLatched) {
    // Set before make_all so that the new state's thresholds pick it up. The clearly slow frames
    // then promote on the first tick.
    policy.near_slow_windows = 1;
    make_all("balanced");
    const TierUtilisation half_busy{75.0, 20.0, 40.0};  // not capped, yet below the exit load
    // The median goes from 20.0 ms before the promotion to 19.7 ms at 6 s, a gain of 1.5%, which
    // counts as no effect. The step back doesn't wait for the 30 s dwell of performance. The latch
    // keeps the last median, 19.7 ms, and its kind.
    run({{0.0, frames(20.5, 20.0), half_busy, "clearly-slow", "performance"},
         {3.0, frames(20.5, 19.8), half_busy, "clearly-slow-already"},
         {6.0, frames(20.4, 19.7), half_busy, "promotion-had-no-effect", "balanced"}});
    ASSERT_TRUE(state.cap_latch.has_value());
    EXPECT_EQ(*state.cap_latch, (CapLatch{19.7, FrameKind::marker}));
    EXPECT_THAT(lines.back(), HasSubstr("| promotion-had-no-effect | p95=20.4ms p50=19.7ms(marker) gpu=75% cpu=20% "
                                        "peak=40% cap-latch=19.7ms(marker)"));
}

// Around a latched 16.7 ms, 14.6 is about 13% below and 19.2 about 15% above, and both keep the
// latch. At 20.0, about 20% above, it is released. The figure is passed as pacing without a
// marker, to match the kind of the latch.
TEST_F(AdaptiveFixture, CapLatchHoldsWithinItsPacingBand) {
    struct Case {
        double figure_ms;
        std::string reason;
        bool latched_after;
    };
    const Case cases[] = {
        {14.6, "externally-capped-held-wait", true},
        {19.2, "externally-capped-held-wait", true},
        {20.0, "externally-capped-confirm", false},  // out of the band: released, then judged afresh
    };
    const TierUtilisation idle_gpu{50.0, 20.0, 40.0};
    for (const Case& c : cases) {
        make_all("balanced");
        state.frame_known = true;
        state.cap_latch = CapLatch{16.7, FrameKind::pacing};
        const auto outcome = tick(100.0, frames(c.figure_ms, std::nullopt, c.figure_ms), idle_gpu);
        EXPECT_EQ(outcome->decision.reason, c.reason) << c.figure_ms;
        EXPECT_EQ(state.cap_latch.has_value(), c.latched_after) << c.figure_ms;
    }
}

// Frames at 20 ms miss the target, but with the GPU at 40% a higher tier wouldn't help. The steady
// pacing is first confirmed, then held, and at 112 s the tier goes down. The latch outlives that
// switch, so the new tier still knows the cap.
TEST_F(AdaptiveFixture, AnExternalFrameCapIsConfirmedThenDemotes) {
    make_all("balanced");
    const auto capped = frames(20.0, std::nullopt, 20.0);
    const TierUtilisation idle_gpu{40.0, 20.0, 40.0};
    run({{100.0, capped, idle_gpu, "externally-capped-confirm"},
         {103.0, capped, idle_gpu, "externally-capped-confirm"},
         {106.0, capped, idle_gpu, "externally-capped-wait"},
         {109.0, capped, idle_gpu, "externally-capped-held-wait"},
         {112.0, capped, idle_gpu, "externally-capped-held", "efficiency"}});
    EXPECT_EQ(state.cap_latch, (CapLatch{20.0, FrameKind::pacing}));
}

// No frame statistics arrive here, so GPU load alone decides. Idle waiting is first reported at 9
// s, when the busy sample no longer counts, and the demotion follows at 75 s.
TEST_F(AdaptiveFixture, AnIdleDesktopDemotesAfterItsIdleTime) {
    make_all("balanced");
    const TierUtilisation idle{10.0, std::nullopt, std::nullopt};
    std::vector<Step> steps{{0.0, std::nullopt, TierUtilisation{50.0, std::nullopt, std::nullopt}, "no-sample"},
                            {3.0, std::nullopt, idle, "no-sample"}};  // the window still holds the busy sample
    for (double now = 9.0; now <= 69.0; now += 6.0) steps.push_back({now, std::nullopt, idle, "desktop-idle-wait"});
    steps.push_back({75.0, std::nullopt, idle, "desktop-idle", "efficiency"});  // after the comfort windows
    run(steps);
}

TEST_F(AdaptiveFixture, AFailedSwitchKeepsTheOldTierAndItsDecisionState) {
    make_all("balanced");
    // The failure stays set, so the retry at 9 s fails as well and logs the second line.
    gpu->mock().set_mock_failure("apply_power_limit_w", GpuError{"boom", 999});
    const auto slow = frames(17.0, 16.9);
    run({{0.0, slow, kGpuBound, "near-slow-wait"},
         {3.0, slow, kGpuBound, "near-slow-wait"},
         {6.0, slow, kGpuBound, "near-slow", "performance", false}});
    const auto outcome = tick(9.0, slow, kGpuBound);
    EXPECT_EQ(state.current_tier, "balanced");
    // The streak start survives the failed switch. Were it cleared, the tick at 9 s would have to
    // wait through a new streak instead of trying again.
    EXPECT_EQ(state.near_slow_since, 0.0);
    EXPECT_FALSE(state.pending_promotion.has_value());
    EXPECT_EQ(outcome->decision.switch_to, "performance");  // tried again at once
    EXPECT_FALSE(outcome->switched);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Adaptive Auto-UV switch failed: tier=Performance reason=near-slow error=failed to apply saved profile "
              "power limit 250 W for adaptive Performance profile: driver rejected nvmlDeviceSetPowerManagementLimit: "
              "boom");
}

// The guard is first configured with a working lock, and the failure is set after that. A refused
// new ceiling must leave the target, the applied flag and the last snap as they were, or the guard
// would describe a lock the GPU doesn't hold.
TEST_F(AdaptiveFixture, AFailedCeilingLockKeepsTheOldCeiling) {
    make_all("balanced");
    state.profiles["performance"].flatten_target.ceiling_clock_mhz = 2000;
    ClockCeilingGuard guard{};
    guard.flatten_target = state.profiles["balanced"].flatten_target;
    guard.backend = gpu.get();
    ASSERT_TRUE(configure_clock_ceiling(guard).ok());
    const ClockCeilingGuard before = guard;

    gpu->mock().set_mock_failure("apply_locked_core_clock_range_mhz", GpuError{"lock refused", 999});
    const auto outcome = tick(0.0, frames(30.0), kGpuBound, &guard);
    EXPECT_FALSE(outcome->switched);
    EXPECT_EQ(guard.flatten_target, before.flatten_target);
    EXPECT_TRUE(guard.applied);
    EXPECT_EQ(guard.last_snap, before.last_snap);
    EXPECT_THAT(lines.back(), HasSubstr("tier=Performance reason=badly-slow error=lock refused"));
}

// A current tier without a profile moves to the lowest one on the first tick, even without
// statistics. A single tier or a disabled state gives no outcome, which differs from an outcome
// that decides to stay.
TEST_F(AdaptiveFixture, UnavailableTiersSnapToTheLowestAndTooFewDisableThePolicy) {
    make({"performance", "efficiency"}, "balanced");
    run({{0.0, std::nullopt, kGpuBound, "snap-to-available", "efficiency"}});

    make({"balanced"}, "balanced");
    EXPECT_FALSE(tick(0.0, frames(30.0), kGpuBound).has_value());
    make_all("balanced");
    state.enabled = false;
    EXPECT_FALSE(tick(0.0, frames(30.0), kGpuBound).has_value());
}

// Halves go to the even neighbour: 44.5 becomes 44 and 45.5 becomes 46. When the flag is false the
// number is ignored.
TEST(AdaptiveTexts, RoundedOrNa) {
    EXPECT_EQ(rounded_or_na(true, 44.5), "44");
    EXPECT_EQ(rounded_or_na(true, 45.5), "46");
    EXPECT_EQ(rounded_or_na(false, 12.0), "n/a");
}

}  // namespace
