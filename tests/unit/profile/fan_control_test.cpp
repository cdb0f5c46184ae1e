/*
 * Drives the fan controller against a mock GPU and checks speed writes, hand-backs to the driver
 * and log lines. Most tests build a controller from a small curve, then call tick with a
 * temperature and a time in seconds, so no real clock or hardware is involved. Both the fixture
 * and the controller reach the same mock: ticks add operations to its log, and the helpers read
 * them back. With two fans, one speed change shows up as two equal writes. The last test checks
 * the status and event texts on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/mock.hpp"
#include "profile/fan.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A curve of two points, limits 20..90, manual control from 30 °C, back to the driver at 20 °C,
// emergency at 90 °C and cleared at 75 °C.
FanConfig curve_config(std::string mode = "linear") {
    // The curve rises 70 % over 40 °C, so 1.75 % per degree between its points; expected speeds
    // below follow from that. At 60 °C it gives 30 + 20 × 1.75 = 65. Hysteresis is zero here, so a
    // test that wants the speed held must set it.
    FanConfig config;
    config.poll_interval_s = 1.0;
    config.curve = {{40.0, 30.0}, {80.0, 100.0}};
    config.hysteresis_c = 0.0;
    config.mode = std::move(mode);
    config.min_fan_speed_pct = 20;
    config.max_fan_speed_pct = 90;
    config.manual_enable_temp_c = 30.0;
    config.auto_restore_temp_c = 20.0;
    config.emergency_auto_override_temp_c = 90.0;
    config.emergency_auto_resume_temp_c = 75.0;
    return config;
}

// Holds the mock, the captured log lines and the read position in the mock's operation log. The
// log sink captures this fixture's address to append to lines, so the sink must not be used after
// the fixture is gone.
struct FanFixture : ::testing::Test {
    std::unique_ptr<MockGpuBackend> gpu = new_mock_backend(0);
    std::vector<std::string> lines;
    LogSink console{[this](const std::string& line) { lines.push_back(line); }};

    FanFixture() {
        gpu->values.fan_count = 2;
        gpu->values.fan_speed_range = FanSpeedRange{0, 100};
    }

    // Builds the controller on whatever mock gpu points to at that moment. A test that replaces
    // gpu has to build a new controller afterwards, since later ticks write to the backend given
    // at set-up.
    FanController controller(const FanConfig& config, bool enabled = true) {
        Result<FanController> made = FanController::set_up(*gpu, 0, config, enabled, console);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        return std::move(made).value();
    }

    // The speeds written since the last call, one entry per fan write.
    std::vector<std::uint32_t> written() {
        std::vector<std::uint32_t> speeds;
        for (const MockOp& op : gpu->mock_ops()) {
            if (const auto* set = std::get_if<mock_op::SetFanSpeed>(&op)) speeds.push_back(set->speed_pct);
        }
        // The mock's log keeps growing, so the speeds already reported are skipped by count. Each
        // call therefore consumes what it returns: a second call without a tick between gives an
        // empty list.
        std::vector<std::uint32_t> fresh(speeds.begin() + static_cast<std::ptrdiff_t>(seen_writes), speeds.end());
        seen_writes = speeds.size();
        return fresh;
    }
    // Counts over the whole log, unlike written(), and one per fan: handing two fans back once
    // gives 2.
    std::size_t default_calls() const {
        std::size_t count = 0;
        for (const MockOp& op : gpu->mock_ops()) count += std::holds_alternative<mock_op::SetDefaultFanSpeed>(op);
        return count;
    }
    std::size_t seen_writes = 0;
};

TEST_F(FanFixture, TargetSpeedFollowsTheCurveInBothModesWithinTheLimits) {
    struct Case {
        const char* mode;
        double temperature_c;
        std::uint32_t speed_pct;
    };
    const Case cases[] = {
        {"linear", 50.0, 48},  // 47.5 % rounds to the even 48
        {"linear", 85.0, 90},  // above every point: 100 %, held to the maximum
        {"linear", 35.0, 30},  // below the first point
        {"linear", 70.0, 82},  // 82.5 % rounds to the even 82
        {"step", 50.0, 30},
        {"step", 80.0, 30},  // the point at or above 80 °C is the second; step takes the first
    };
    for (const Case& c : cases) {
        gpu = new_mock_backend(0);
        gpu->values.fan_count = 2;
        // The new mock starts with an empty log, so the read position must go back to zero. A
        // position left from the previous case would lie beyond the end of the new list of speeds.
        seen_writes = 0;
        FanController fans = controller(curve_config(c.mode));
        const FanTickOutcome outcome = fans.tick(c.temperature_c, 10.0, console);
        EXPECT_THAT(written(), ElementsAre(c.speed_pct, c.speed_pct)) << c.mode << " at " << c.temperature_c;
        ASSERT_TRUE(outcome.status.has_value());
        EXPECT_EQ(outcome.status->mode, "manual");
        EXPECT_EQ(outcome.status->speed_pct, static_cast<double>(c.speed_pct));
    }
}

// Each case starts from a valid setup and breaks one thing, so the exact error text shows which
// check refused it. A failing hardware query passes its own message through unchanged.
TEST_F(FanFixture, SetUpRefusesWhatCannotBeControlled) {
    struct Case {
        const char* name;
        std::function<void(MockGpuBackend&, FanConfig&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"one-point curve", [](MockGpuBackend&, FanConfig& c) { c.curve.resize(1); },
         "curve must contain at least two points"},
        {"no fans", [](MockGpuBackend& g, FanConfig&) { g.values.fan_count = 0; }, "GPU reports zero controllable fans"},
        {"unreadable fan count",
         [](MockGpuBackend& g, FanConfig&) { g.set_mock_failure("fan_count", GpuError{"no fan count", 3}); },
         "no fan count"},
        {"hardware range above the limits",
         [](MockGpuBackend& g, FanConfig& c) {
             // The usable range is the overlap of hardware and configured limits. Here it would
             // start at 110 and end at 100, which leaves no valid speed.
             g.values.fan_speed_range = FanSpeedRange{110, 120};
             c.min_fan_speed_pct = 0;
             c.max_fan_speed_pct = 100;
         },
         "effective fan speed range is invalid"},
    };
    for (const Case& c : cases) {
        gpu = new_mock_backend(0);
        gpu->values.fan_count = 2;
        FanConfig config = curve_config();
        c.arrange(*gpu, config);
        Result<FanController> made = FanController::set_up(*gpu, 0, config, true, console);
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_EQ(made.error(), c.error) << c.name;
    }
}

// The same empty curve and failing fan query would matter with control enabled. Disabled, the
// query failure becomes a log line and a fan count of 0. Even 120 °C, well above the emergency
// limit of 90 °C, must cause no operation on the GPU.
TEST_F(FanFixture, WithFanControlOffNothingIsRefusedAndTheFansAreLeftAlone) {
    FanConfig config = curve_config();
    config.curve.clear();
    gpu->set_mock_failure("fan_count", GpuError{"NVML fan query failed", 999});
    FanController fans = controller(config, false);
    EXPECT_THAT(lines, ElementsAre("fan control unavailable (continuing without it): NVML fan query failed"));
    EXPECT_EQ(fans.fan_count(), 0u);
    EXPECT_EQ(fans.control_line(),
              "Running GPU 0 telemetry and V/F policy loop with fan control disabled. Use --silent-fan-curve to let "
              "Dizizored control fans. Press Ctrl-C to exit.");
    const FanTickOutcome outcome = fans.tick(120.0, 1.0, console);
    ASSERT_TRUE(outcome.status.has_value());
    EXPECT_EQ(outcome.status->mode, "disabled");
    EXPECT_THAT(gpu->mock_ops(), IsEmpty());
}

TEST_F(FanFixture, StartLinesShowTheEffectiveLimitsAndTheCurve) {
    // The hardware minimum of 30 is above the configured 0, so the line must show 30-100%, the
    // limits in effect, and not the configured ones.
    gpu->values.fan_speed_range = FanSpeedRange{30, 100};
    FanConfig config = curve_config();
    config.min_fan_speed_pct = 0;
    config.max_fan_speed_pct = 100;
    config.hysteresis_c = 2.5;
    config.curve = {{40.0, 30.0}, {70.0, 60.0}, {85.0, 100.0}};
    const FanController fans = controller(config);
    EXPECT_EQ(fans.control_line(),
              "Controlling GPU 0 with 2 fan(s), mode=linear, hysteresis=2.5 C, manual-limits=30-100%, "
              "manual-enable=30 C, auto-restore=20 C, emergency-auto=90 C/75 C. Press Ctrl-C to restore auto mode.");
    EXPECT_EQ(fans.curve_line(), "Fan curve points: 40C->30%, 70C->60%, 85C->100%");
}

// Control is taken at 30 °C and given back at 20 °C, the boundary itself included. At 25 °C a
// controller that has not taken over yet stays in auto and writes nothing.
TEST_F(FanFixture, TakesAndReturnsManualControlAtItsTemperatures) {
    FanController fans = controller(curve_config());
    FanTickOutcome outcome = fans.tick(25.0, 1.0, console);
    ASSERT_TRUE(outcome.status.has_value());
    EXPECT_EQ(outcome.status->mode, "auto");
    EXPECT_THAT(written(), IsEmpty());

    outcome = fans.tick(65.0, 2.0, console);
    EXPECT_EQ(outcome.status->mode, "manual");
    EXPECT_THAT(written(), ElementsAre(74u, 74u));  // 73.75 % of the curve

    // The tick that hands the fans back reports no status and makes one default call per fan. Log
    // lines appear for the two changes of mode only, not for the first tick, which stayed in auto.
    outcome = fans.tick(20.0, 3.0, console);
    EXPECT_FALSE(outcome.status.has_value());
    EXPECT_EQ(default_calls(), 2u);
    EXPECT_FALSE(fans.manual());
    EXPECT_THAT(lines, ElementsAre("fan | → manual | 65C", "fan | → auto | 20C"));
}

TEST_F(FanFixture, HysteresisHoldsTheSpeedUntilTheTemperatureFellFarEnough) {
    FanConfig config = curve_config();
    config.hysteresis_c = 3.0;
    FanController fans = controller(config);
    (void)fans.tick(60.0, 1.0, console);
    EXPECT_THAT(written(), ElementsAre(65u, 65u));
    // 58 °C is 2 °C below the temperature of the last write, less than the 3 °C of hysteresis. The
    // curve would give 61.5 %, yet 65 stays and nothing is written. At 57 °C the curve's 59.75 %
    // is written as 60.
    FanTickOutcome outcome = fans.tick(58.0, 2.0, console);
    EXPECT_THAT(written(), IsEmpty());
    EXPECT_EQ(outcome.status->speed_pct, 65.0);
    (void)fans.tick(57.0, 3.0, console);  // 3 °C below: follows the curve again
    EXPECT_THAT(written(), ElementsAre(60u, 60u));
}

TEST_F(FanFixture, StepLimitsCountFromTheLastWrite) {
    FanConfig config = curve_config();
    // The curve is flat at 40 % up to 50 °C and reaches 60 % at 60 °C. From 40, a rise of 2 %/s
    // gives 42 after one second and 44 after two, far below the target of 60, so the limit decides
    // each step.
    config.curve = {{30.0, 40.0}, {50.0, 40.0}, {60.0, 60.0}};
    config.max_step_up_pct_per_s = 2.0;
    config.max_step_down_pct_per_s = 5.0;
    FanController fans = controller(config);
    (void)fans.tick(45.0, 0.0, console);
    EXPECT_THAT(written(), ElementsAre(40u, 40u));
    (void)fans.tick(60.0, 1.0, console);
    (void)fans.tick(60.0, 2.0, console);
    (void)fans.tick(60.0, 2.5, console);  // 44 + 2 × 0.5 s
    (void)fans.tick(45.0, 3.5, console);  // down to 40 at most 5 %/s: 45 - 5
    EXPECT_THAT(written(), ElementsAre(42u, 42u, 44u, 44u, 45u, 45u, 40u, 40u));
}

TEST_F(FanFixture, ForcedUpdatesWriteEveryTick) {
    for (const bool force : {false, true}) {
        FanConfig config = curve_config();
        config.force_update_every_poll = force;
        FanController fans = controller(config);
        for (double now : {1.0, 2.0, 3.0}) (void)fans.tick(50.0, now, console);
        // Both rounds share one mock, and written() returns only the current round's writes.
        // Forced, three ticks on two fans give 6; otherwise only the first tick writes, as the
        // temperature and so the speed stay the same.
        EXPECT_EQ(written().size(), force ? 6u : 2u) << "force=" << force;
    }
}

TEST_F(FanFixture, EmergencyOverrideHandsTheFansToTheDriverUntilCooler) {
    FanController fans = controller(curve_config());
    (void)fans.tick(60.0, 1.0, console);
    (void)written();

    // The writes of the first tick were consumed above, so later checks see only what follows.
    // Reaching 90 °C hands both fans back, and this tick carries no status, as with a normal
    // hand-back.
    FanTickOutcome outcome = fans.tick(91.0, 2.0, console);
    EXPECT_FALSE(outcome.status.has_value());
    EXPECT_EQ(default_calls(), 2u);
    EXPECT_TRUE(fans.emergency());
    EXPECT_FALSE(fans.manual());

    outcome = fans.tick(80.0, 3.0, console);  // above the resume temperature: held
    EXPECT_EQ(outcome.status->mode, "auto");
    EXPECT_THAT(written(), IsEmpty());

    // 74 °C is below the resume limit of 75 and above the manual limit of 30, so one tick logs
    // both changes. The curve gives 30 + 34 × 1.75 = 89.5, which rounds to the even 90.
    outcome = fans.tick(74.0, 4.0, console);  // cleared, and the curve takes over in the same tick
    EXPECT_FALSE(fans.emergency());
    EXPECT_EQ(outcome.status->mode, "manual");
    EXPECT_THAT(written(), ElementsAre(90u, 90u));
    EXPECT_THAT(lines, ElementsAre("fan | → manual | 60C", "emerg | override | 91C | fan auto",
                                   "emerg | cleared | 74C | fan auto", "fan | → manual | 74C"));
}

TEST_F(FanFixture, AFailedWriteKeepsTheLastSpeedAndIsLeftToTheLoop) {
    FanController fans = controller(curve_config());
    (void)fans.tick(50.0, 1.0, console);
    gpu->set_mock_failure("set_fan_speed", GpuError{"fan write refused", 3});
    // The curve asks for 65 at 60 °C, but the write fails. The error comes back in the outcome for
    // the caller to handle, and the last speed stays at the 48 that was really written.
    const FanTickOutcome outcome = fans.tick(60.0, 2.0, console);
    ASSERT_TRUE(outcome.write_error.has_value());
    EXPECT_EQ(outcome.write_error->message, "fan write refused");
    EXPECT_EQ(fans.last_speed(), 48.0);
}

// Halves round to even here too: 44.5 gives 44 and 64.5 gives 64. The mode is trimmed of spaces,
// and the mode "disabled" gives "fan off" whatever the speed.
TEST(FanTexts, StatusEventAndEmergencyParts) {
    EXPECT_EQ(fan_status_text(false, "disabled", 0), "fan off");
    EXPECT_EQ(fan_status_text(true, " manual ", 44.5), "fan 44% manual");
    EXPECT_EQ(fan_status_text(false, "auto", 0), "fan auto");
    EXPECT_EQ(fan_event_text("→ manual", 64.5), "fan | → manual | 64C");
    EXPECT_EQ(fan_emergency_text("override", 91.2), "emerg | override | 91C | fan auto");
}

}  // namespace
