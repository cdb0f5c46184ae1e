/*
 * Runs the policy loop and the parts it calls against a mock GPU and a clock moved by hand, so
 * half a minute of policy passes without real waiting. In the loop tests each sleep slice advances
 * the clock, runs the test's script and sets the stop flag once the wanted time has passed, so the
 * loop moves on only by sleeping. What it did is then read from the captured log lines, the GPU
 * operations the mock recorded and the publication times. Resume checks, drift and savings are
 * also tested by direct calls with chosen times, where exact limits matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/drift.hpp"
#include "engine/loop.hpp"
#include "support/mock_engine_gpu.hpp"
#include "support/process.hpp"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vztest::MockEngineGpu;

// The line with each local time stamp "YYYY-MM-DD HH:MM:SS" written as "<time>".
std::string without_time(const std::string& line) {
    // A 0 in the shape stands for any digit and every other character must match itself. The
    // lambda reads 19 characters from its start without a bounds check, so the loop below tests
    // the remaining length first.
    static constexpr std::string_view kShape = "0000-00-00 00:00:00";
    const auto stamp_at = [&](std::size_t at) {
        for (std::size_t i = 0; i < kShape.size(); ++i) {
            const char c = line[at + i];
            if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
        }
        return true;
    };
    std::string text;
    for (std::size_t at = 0; at < line.size();) {
        // A match is skipped as a whole and the scan goes on behind it, so further stamps in the
        // same line are replaced too.
        if (at + kShape.size() <= line.size() && stamp_at(at)) {
            text += "<time>";
            at += kShape.size();
        } else {
            text += line[at++];
        }
    }
    return text;
}

FanConfig fan_config(double poll_interval_s) {
    // Whole and evenly spaced numbers keep the expected texts readable. The minimum of 0 is not
    // what the start line reports as the lower manual limit: that test expects 30-100%.
    FanConfig config;
    config.poll_interval_s = poll_interval_s;
    config.curve = {{40.0, 30.0}, {80.0, 100.0}};
    config.mode = "linear";
    config.min_fan_speed_pct = 0;
    config.max_fan_speed_pct = 100;
    config.manual_enable_temp_c = 50.0;
    config.auto_restore_temp_c = 45.0;
    config.emergency_auto_override_temp_c = 90.0;
    config.emergency_auto_resume_temp_c = 80.0;
    return config;
}

std::vector<PlanItem> plan_with_offset(std::int64_t offset_mhz) {
    // The items are points 10 and 11 at 850 and 860 mV, which the mock GPU also has, so an offset
    // given here can be compared with a live one.
    return {PlanItem{10, 850, 1950, 1900, offset_mhz}, PlanItem{11, 860, 1965, 1915, offset_mhz}};
}

// A loop on the mock GPU, driven by a scripted clock: every sleep advances the monotonic clock
// by its length and then runs the script, which may change the GPU, suspend the machine or set
// the stop flag.
struct PolicyLoopFixture : ::testing::Test {
    std::unique_ptr<MockEngineGpu> gpu = MockEngineGpu::with_default_gpu();
    std::atomic<bool> stop{false};
    std::promise<std::optional<std::string>> report_promise;
    // The future has to be taken before the next member moves the promise away. Members are
    // initialised in the order of their declaration, so these three lines must keep theirs.
    std::future<std::optional<std::string>> report = report_promise.get_future();
    InitialApplyReporter reporter{std::move(report_promise)};
    std::vector<std::string> lines;
    // Time stamps are replaced as the lines arrive, so tests can compare whole lines even though
    // the stamps come from the real clock.
    LogSink console{[this](const std::string& line) { lines.push_back(without_time(line)); }};

    double monotonic = 1000.0;
    double suspended = 0.0;  // added to the boot clock only
    double start = 1000.0;
    std::vector<double> sleeps_ms;
    std::function<void(double elapsed)> script;
    double run_for_s = 0.0;  // the stop flag is set once this much time has passed
    // The three functions are the monotonic time, the sleep and the boot time. Only the boot time
    // contains the suspended seconds, so raising that member between two checks looks to the loop
    // like a machine that slept.
    EngineClock clock{[this] { return monotonic; },
                      [this](std::chrono::milliseconds slice) {
                          sleeps_ms.push_back(static_cast<double>(slice.count()));
                          monotonic += static_cast<double>(slice.count()) / 1000.0;
                          if (script) script(monotonic - start);
                          // The script runs before this check, so it still sees the last slice. A
                          // run of 3 s with ticks each second thus has ticks at 0, 1 and 2 s,
                          // because the stop comes before the one at 3.
                          if (monotonic - start >= run_for_s) stop = true;
                      },
                      [this] { return monotonic + suspended; }};

    std::vector<double> publications;  // elapsed seconds of each overlay publication
    std::optional<std::string> publication_error;

    // Declared last because it is built from the members above. It refers to the GPU and does not
    // copy it, which is how a test can change the mock after this point and the loop sees it.
    PolicyLoopInputs inputs{.gpu = *gpu,
                            .gpu_index = 0,
                            .persistence = false,
                            .fan_config = fan_config(1.0),
                            .fan_enabled = false,
                            .outcome = {},
                            .overlay = {},
                            .adaptive = std::nullopt,
                            .savings = std::nullopt,
                            .stop = stop,
                            .reporter = reporter,
                            .console = console,
                            .clock = clock};

    PolicyLoopFixture() { inputs.overlay.update_interval_s = 1.0; }

    Status run(double seconds) {
        run_for_s = seconds;
        // This stands in for writing the overlay file. It reports the GPU as 97 % busy through the
        // state, where the savings accounting and the tier choice find it. A test that sets
        // publication_error gets neither that value nor a recorded time.
        return run_policy_loop(inputs, [this](OverlayPublishState& state, const GpuBackend&, const LatencyStatistics*,
                                              std::int64_t) -> Status {
            if (publication_error) return fail(*publication_error);
            publications.push_back(monotonic - start);
            state.gpu_utilization_pct = 97;
            return {};
        });
    }

    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    std::vector<std::string> op_texts() const {
        std::vector<std::string> texts;
        for (const MockOp& op : gpu->mock().mock_ops()) texts.push_back(mock_op_debug_text(op));
        return texts;
    }

    // A clock ceiling locked the way the initial apply locks it.
    void lock_ceiling() {
        ClockCeilingGuard guard;
        guard.flatten_target.source = "scan";
        guard.flatten_target.lock_clock_mhz = 1950;
        // The backend must be set before the lock is configured. The guard is stored only
        // afterwards, so the outcome holds the copy that knows the lock is applied and will
        // release it at the end.
        guard.backend = gpu.get();
        ASSERT_TRUE(configure_clock_ceiling(guard).ok());
        inputs.outcome.ceiling = guard;
    }
};

TEST_F(PolicyLoopFixture, StopBeforeTheFirstTickReportsSuccessAndRestoresTheGpu) {
    inputs.fan_enabled = true;
    inputs.persistence = true;
    inputs.outcome.power_limit_w = 250;
    inputs.outcome.memory_offset_mhz = 500;
    inputs.outcome.profile_tier = "  ";
    inputs.outcome.profile_tier_key = "balanced";
    lock_ceiling();
    // With the flag already set the loop makes no tick, yet it still has to print its start lines,
    // report success to whoever waits for the first apply, and undo what it holds.
    stop = true;

    EXPECT_TRUE(run(0.0).ok());
    // Asking without waiting first makes an absent report fail the test, where get would block. An
    // empty value means success, since the text would be the error.
    ASSERT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(report.get(), std::nullopt);
    EXPECT_THAT(lines, ElementsAre("Controlling GPU 0 with 2 fan(s), mode=linear, hysteresis=0 C, manual-limits=30-100%, "
                                   "manual-enable=50 C, auto-restore=45 C, emergency-auto=90 C/80 C. Press Ctrl-C to "
                                   "restore auto mode.",
                                   "GPU policy: persistence=on, power-limit=250W, mem-vf-offset=+500MHz.",
                                   "Active profile tier: Balanced.", "Fan curve points: 40C->30%, 80C->100%"));
    const auto ops = op_texts();
    EXPECT_THAT(ops, Contains("SetAllFansDefault { fan_count: 2 }"));
    // The clock lock is released last, after the fans went back to the driver's own control, and
    // the guard is then marked as no longer applied.
    EXPECT_EQ(ops.back(), "ResetLockedCoreClocks");
    EXPECT_FALSE(inputs.outcome.ceiling->applied);
}

TEST_F(PolicyLoopFixture, TicksAtThePollIntervalOrTheShorterOverlayInterval) {
    struct Case {
        bool overlay_enabled;
        std::int64_t expected_ticks;
    };
    // In 10 s the shorter overlay interval gives ticks at 0, 2, 4, 6 and 8. With the overlay
    // disabled its interval does not count, leaving 0 and 5. The publication function is still
    // called on each tick in both cases.
    for (const Case c : {Case{true, 5}, Case{false, 2}}) {
        lines.clear();
        publications.clear();
        sleeps_ms.clear();
        stop = false;
        monotonic = start = 5000.0;
        inputs.fan_config.poll_interval_s = 5.0;
        inputs.overlay.enabled = c.overlay_enabled;
        inputs.overlay.update_interval_s = 2.0;
        EXPECT_TRUE(run(10.0).ok());
        EXPECT_EQ(std::ssize(lines_with("telemetry | ")), c.expected_ticks) << c.overlay_enabled;
        EXPECT_EQ(std::ssize(publications), c.expected_ticks) << c.overlay_enabled;
        // Long waits are cut into slices of at most 100 ms, which bounds how long a stop request
        // goes unnoticed.
        EXPECT_LE(*std::max_element(sleeps_ms.begin(), sleeps_ms.end()), 100.0);
    }
}

TEST_F(PolicyLoopFixture, EveryTickWritesTelemetryButTheStatusLineOnlyOnChange) {
    gpu->mock().values.temperature_c = 65.2;
    // The ticks at 0, 1 and 2 s read 65.2, 66.8 and 70.0 C. The rise of 1.6 degrees writes no
    // status line, the following one does, and telemetry is written all three times.
    script = [this](double elapsed) { gpu->mock().values.temperature_c = elapsed < 2.0 ? 66.8 : 70.0; };
    EXPECT_TRUE(run(3.0).ok());
    const auto telemetry = lines_with("telemetry | ");
    ASSERT_EQ(telemetry.size(), 3u);
    EXPECT_EQ(telemetry[0],
              "telemetry | <time> | temp=65.2C fan=42%/43% power=200.50W gpu_clock=2800MHz mem_clock=12000MHz "
              "voltage=900mV mem_vf_offset=+1500MHz vf_point=1995MHz@930mV vf_offset=+0MHz vf_base=1995MHz@930mV "
              "uv=+0mV");
    EXPECT_THAT(lines_with("status | "), ElementsAre("status | 65C | 200W | 2800MHz @ 900mV | fan off",
                                                     "status | 70C | 200W | 2800MHz @ 900mV | fan off"));
}

TEST_F(PolicyLoopFixture, OverlayPublicationFailuresWarnOnce) {
    publication_error = "Permission denied (os error 13)";
    // Each of the four ticks fails to publish, but the same failure is reported once, and it does
    // not end the loop.
    EXPECT_TRUE(run(4.0).ok());
    EXPECT_THAT(lines_with("warn | "), ElementsAre("warn | overlay publish unavailable | Permission denied (os error 13)"));
}

// However the loop ends, stopped or failed, the runtime no longer holds the GPU: the overlay file
// it published is gone, so no game shows its figures.
TEST_F(PolicyLoopFixture, TheOverlayFileLeavesWithTheLoop) {
    for (const bool failing : {false, true}) {
        vztest::TempDir dir;
        const std::string path = dir.file("overlay-state.txt");
        bool published = false;
        // The file is gone again when the loop returns, so its presence has to be noticed from
        // inside, during a sleep. Without this the last check would also pass if nothing had ever
        // been written.
        script = [&](double elapsed) {
            published = published || std::filesystem::exists(path);
            if (failing && elapsed >= 2.0) gpu->mock().set_mock_failure("temperature_c", GpuError{"lost", 999});
        };
        stop = false;
        // The clock keeps running from the first round to the second. The elapsed time must start
        // again from here, or the second round would stop at its first sleep.
        start = monotonic;
        run_for_s = 4.0;
        const Status ended = run_policy_loop(inputs, [&](OverlayPublishState& state, const GpuBackend&,
                                                         const LatencyStatistics*, std::int64_t) {
            // The write goes through the writer in the state because a writer removes only the
            // file it put in place itself. A file written in another way would outlive the loop.
            return state.file_writer.replace(path, "version=1\n");
        });
        EXPECT_EQ(ended.ok(), !failing);
        EXPECT_TRUE(published) << failing;
        EXPECT_FALSE(std::filesystem::exists(path)) << failing;
    }
}

TEST_F(PolicyLoopFixture, ATemperatureFailureWithoutSuspendEndsTheLoopAndRestores) {
    inputs.fan_enabled = true;
    gpu->mock().set_mock_failure("temperature_c", GpuError{"NVML temperature read failed", 999});
    const Status result = run(5.0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "NVML temperature read failed");
    // The single operation shows that the fans are handed back although no speed had been set yet.
    // The clocks show no suspend here, so the failure is final and there is no waiting for a
    // re-verification.
    EXPECT_THAT(op_texts(), ElementsAre("SetAllFansDefault { fan_count: 2 }"));
}

TEST_F(PolicyLoopFixture, AFanSetUpFailureEndsTheLoopBeforeAnythingIsPrinted) {
    inputs.fan_enabled = true;
    lock_ceiling();
    gpu->mock().values.fan_count = 0;
    const Status result = run(5.0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "GPU reports zero controllable fans");
    EXPECT_THAT(lines, IsEmpty());
    // The outcome is still open at this point, neither success nor an error. The clock lock taken
    // before the loop is released all the same.
    EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(op_texts().back(), "ResetLockedCoreClocks");
}

TEST_F(PolicyLoopFixture, AResumeReverifiesAfterItsDelayAndRetriesTwice) {
    inputs.persistence = true;
    inputs.outcome.power_limit_w = 250;
    lock_ceiling();
    gpu->mock().set_mock_failure("apply_power_limit_w", GpuError{"driver busy", 999});
    bool slept = false;
    script = [&](double elapsed) {
        // The flag makes this one suspend. Without it each later slice would add another 10 s and
        // the pending re-verification would keep meeting new resumes.
        if (!slept && elapsed >= 2.0) {
            suspended += 10.0;
            slept = true;
        }
    };
    EXPECT_TRUE(run(15.0).ok());
    const std::string power_error =
        "failed to apply saved profile power limit 250 W for post-resume re-verification: driver rejected "
        "nvmlDeviceSetPowerManagementLimit: driver busy";
    EXPECT_THAT(lines_with("event="),
                ElementsAre("<time> event=system-resume-detected slept_s=10 action=reverify-in-3s",
                            "<time> event=resume-reverify-retry attempt=1 error=" + power_error,
                            "<time> event=resume-reverify-retry attempt=2 error=" + power_error,
                            "<time> event=resume-reverify-gave-up attempts=3 error=" + power_error));
    // The persistence mode is switched on again in each of the three attempts, including the ones
    // whose power limit fails, so one failing step does not keep the others from being tried.
    EXPECT_EQ(lines_with("Enabled GPU persistence mode").size(), 3u);
    // No tick runs while the re-verification is pending: ticks at 0 and 1, the resume seen at 2,
    // attempts at 5, 8 and 11, then ticks again from 11 on.
    EXPECT_EQ(lines_with("telemetry | ").size(), 2u + 4u);
}

TEST_F(PolicyLoopFixture, ReverificationJoinsFailuresAndCompletesWhenAllHolds) {
    struct Case {
        const char* name;
        std::function<void(MockGpuBackend&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"limit already in place", [](MockGpuBackend& m) { m.values.power_limits.power_limit_w = 250; },
         "<time> event=resume-reverify-complete power_limit_reapplied=false"},
        {"limit written again", [](MockGpuBackend&) {},
         "<time> event=resume-reverify-complete power_limit_reapplied=true"},
        {"limit and ceiling failing",
         [](MockGpuBackend& m) {
             m.set_mock_failure("apply_power_limit_w", GpuError{"driver busy", 999});
             m.values.supported_core_clocks_mhz.clear();
         },
         "<time> event=resume-reverify-retry attempt=1 error=failed to apply saved profile power limit 250 W for "
         "post-resume re-verification: driver rejected nvmlDeviceSetPowerManagementLimit: driver busy; clock ceiling "
         "re-lock failed: clock ceiling range lock unavailable: driver returned no supported core clocks"},
    };
    for (const Case& c : cases) {
        // A fresh GPU for each case, so no failure or limit carries over. The loop inputs still
        // refer to the GPU destroyed here, which is why this test calls the functions directly and
        // never uses run.
        gpu = MockEngineGpu::with_default_gpu();
        ResumeWatch watch = start_resume_watch(100.0, 100.0);
        ClockCeilingGuard guard;
        guard.flatten_target.lock_clock_mhz = 1950;
        guard.backend = gpu.get();
        c.arrange(gpu->mock());
        lines.clear();
        // The monotonic clock moved by 1 s and the boot clock by 11, so the machine slept for 10.
        // The re-verification is due 3 s after the moment of the check, at 104.
        EXPECT_TRUE(check_for_resume(watch, 101.0, 111.0, ResumeTrigger::loop, {}, console));
        EXPECT_EQ(watch.deadline, 104.0);
        (void)run_reverification(watch, *gpu, ReverifyTargets{false, 250, &guard}, 104.0, console);
        EXPECT_EQ(lines.back(), c.expected) << c.name;
    }
}

TEST_F(PolicyLoopFixture, ShortGapsAreNoResumeAndFailuresNameTheirTrigger) {
    // Each check measures from the one before, even when that was no resume. The second sees 4.5 s
    // of boot time against 1 s of monotonic time, so 3.5 s asleep, logged as 4. Counted from the
    // start it would be 5.
    ResumeWatch watch = start_resume_watch(100.0, 100.0);
    EXPECT_FALSE(check_for_resume(watch, 101.0, 102.5, ResumeTrigger::loop, {}, console));  // 1.5 s asleep
    EXPECT_TRUE(check_for_resume(watch, 102.0, 107.0, ResumeTrigger::fan_write_error, "fan busy", console));
    EXPECT_TRUE(check_for_resume(watch, 103.0, 116.0, ResumeTrigger::telemetry_error, "no temp", console));
    EXPECT_THAT(lines, ElementsAre("<time> event=system-resume-detected slept_s=4 trigger=fan-write-error error=fan busy",
                                   "<time> event=system-resume-detected slept_s=8 trigger=telemetry-error error=no temp"));
}

TEST_F(PolicyLoopFixture, AFanWriteFailureAfterASuspendWaitsForTheReverification) {
    inputs.fan_enabled = true;
    gpu->mock().values.temperature_c = 70.0;
    script = [&](double elapsed) {
        if (elapsed >= 2.0 && elapsed < 2.05) {
            // The warmer reading makes the loop want a new fan speed, and writing it fails.
            // Without that change of temperature the loop might have no reason to write at all.
            gpu->mock().set_mock_failure("set_fan_speed", GpuError{"GPU is lost", 15});
            gpu->mock().values.temperature_c = 75.0;
            // The suspend appears while the tick reads the temperature, after the loop made its
            // usual check for a resume. So the failed write is what uncovers it, and the event
            // names that trigger. The run ends at 4 s, before the re-verification is due.
            gpu->mock().temperature_hook = [this](const MockGpuBackend&) {
                if (suspended == 0.0) suspended = 20.0;  // the write fails on the way out of a suspend
            };
        }
    };
    const Status result = run(4.0);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_THAT(lines_with("event="),
                ElementsAre("<time> event=system-resume-detected slept_s=20 trigger=fan-write-error error=GPU is lost"));
}

TEST_F(PolicyLoopFixture, DriftIsReappliedAtMostEveryTenSeconds) {
    inputs.outcome.applied_plan = plan_with_offset(-75);
    inputs.outcome.memory_offset_mhz = 500;
    // The driver drops the V/F offsets after every tick; it holds the memory offset once it
    // has been written again.
    script = [this](double elapsed) {
        (void)gpu->apply_vf_offsets_khz({{10, 0}, {11, 0}});
        // From 5 s on the GPU reads the requested 500, so later checks find nothing to write and
        // the memory event appears once.
        if (elapsed >= 5.0) gpu->mock().values.clock_offsets.memory_mhz = 500;
    };
    EXPECT_TRUE(run(25.0).ok());
    const auto reapplied = lines_with("event=vf-curve-reapplied");
    // The script drops the offsets in every slice, so each check finds them wrong. Three repairs
    // are what 25 s leave room for at a spacing of ten seconds.
    ASSERT_EQ(reapplied.size(), 3u);
    EXPECT_THAT(reapplied[0], HasSubstr("vf | <time> | temp=55.0C "));
    EXPECT_THAT(reapplied[0],
                HasSubstr(" | event=vf-curve-reapplied | mismatches=2 | samples=850mV:+0->-75MHz, 860mV:+0->-75MHz"));
    EXPECT_THAT(lines_with("event=mem-offset-reapplied"),
                ElementsAre("<time> event=mem-offset-reapplied requested=500 readback=500"));
}

TEST_F(PolicyLoopFixture, DriftLinesCountAndSampleTheMismatches) {
    auto& points = gpu->mock().values.vf_points;
    for (std::uint32_t index = 14; index <= 16; ++index) {
        points.push_back(VfPoint{index, 0, 1, 2000000 + index * 1000, 900000 + index * 10000, 2000000, 900000, 0});
    }
    std::vector<PlanItem> plan;
    // Point 14 is left out on purpose: a live point without a plan item is not compared. The plan
    // voltages are 800 plus the index, unlike those of the live points, so the 810mV in the log
    // shows that samples name the plan's voltage.
    for (std::uint32_t index : {10u, 11u, 12u, 13u, 15u, 16u}) plan.push_back({index, 800 + index, 1900, 1850, -50});
    std::sort(points.begin(), points.end(), [](const VfPoint& a, const VfPoint& b) { return a.index < b.index; });
    double last_check = 0.0;
    vf_drift_watchdog(*gpu, DriftTargets{plan, plan, std::nullopt}, 1.0, stop, 100.0, "temp=50.0C", last_check, console);
    ASSERT_EQ(lines.size(), 1u);
    // All six mismatches are counted but only four are written out, and the dots stand for the
    // rest, which keeps the line short on a long curve.
    EXPECT_EQ(lines[0], "vf | <time> | temp=50.0C | event=vf-curve-reapplied | mismatches=6 | samples=810mV:+0->-50MHz, "
                        "811mV:+0->-50MHz, 812mV:+0->-50MHz, 813mV:+0->-50MHz, ...");
    EXPECT_EQ(last_check, 100.0);
}

TEST(PolicyDrift, MismatchesAreOffsetsMoreThanOneMegahertzAway) {
    // Live offsets of -74 and -73 MHz lie 1 and 2 MHz from the requested -75, so only the second
    // is a mismatch. Point 4 has no live counterpart, which counts as an offset of 0 and agrees
    // with its plan.
    const std::vector<PlanItem> plan{{1, 800, 0, 0, -75}, {2, 810, 0, 0, -75}, {3, 820, 0, 0, -75}, {4, 830, 0, 0, 0}};
    const std::vector<VfPoint> live{VfPoint{1, 0, 1, 0, 0, 0, 0, -74000}, VfPoint{2, 0, 1, 0, 0, 0, 0, -73000},
                                    VfPoint{3, 0, 1, 0, 0, 0, 0, -76500}};
    // -76.5 MHz rounds down to -77.
    EXPECT_THAT(vf_mismatches(plan, live), ElementsAre(VfMismatch{-75, -73, 810, 2}, VfMismatch{-75, -77, 820, 3}));
    // With no live points every planned offset is compared with 0, so the three items at -75 are
    // all reported and the one at 0 is not.
    EXPECT_THAT(vf_mismatches(plan, {}), ElementsAre(VfMismatch{-75, 0, 800, 1}, VfMismatch{-75, 0, 810, 2},
                                                     VfMismatch{-75, 0, 820, 3}));
}

TEST(PolicySavings, CountsBusyTimeAndPersistsAtMostEveryThirtySeconds) {
    vztest::TempDir dir;
    SavingsAccounting accounting;
    accounting.persistent_path = dir.file("savings.json");
    accounting.live_path = dir.file("savings.json.live");
    // Each rate holds the watts saved and the lowest clock in MHz that counts as busy when no
    // utilization is known.
    accounting.rates = {{"balanced", {30.0, 900.0}}, {"performance", {10.0, 1200.0}}};
    const auto totals = [&] { return std::pair{accounting.totals.active_seconds, accounting.totals.saved_watt_seconds}; };

    count_savings(accounting, "balanced", 90, std::nullopt, 100.0);  // first sample: nothing yet
    EXPECT_EQ(totals(), (std::pair{0.0, 0.0}));
    EXPECT_FALSE(std::filesystem::exists(accounting.live_path));

    struct Step {
        std::string tier;
        std::optional<std::uint32_t> utilization;
        std::optional<double> clock;
        double now;
        std::pair<double, double> expected;
    };
    // Each tick pays for the time since the previous one, counted or not: the tick at 103 adds 2 s
    // at 30 W, which is 60 watt-seconds, and leaves out the idle second before 101. At 225 the 120
    // s since the last tick are cut to 30, adding 300 watt-seconds at 10 W.
    const Step steps[] = {
        {"balanced", 69, std::nullopt, 101.0, {0.0, 0.0}},        // below 70 %: not counted
        {"balanced", 70, std::nullopt, 103.0, {2.0, 60.0}},       // the first counted tick persists
        {"balanced", std::nullopt, 800.0, 104.0, {2.0, 60.0}},    // clock below the minimum 900
        {"balanced", std::nullopt, 950.0, 105.0, {3.0, 90.0}},
        {"performance", 99, std::nullopt, 225.0, {33.0, 390.0}},  // a 120 s pause counts 30 s
        {"turbo", 99, std::nullopt, 226.0, {33.0, 390.0}},        // no rate for the key
    };
    for (const Step& step : steps) {
        count_savings(accounting, step.tier, step.utilization, step.clock, step.now);
        EXPECT_EQ(totals(), step.expected) << step.now;
    }
    EXPECT_EQ(accounting.totals.format_version, 1u);
    // The live file is read back with the final totals, so it has kept up with the last counted
    // tick.
    EXPECT_EQ(load_savings_state(accounting.live_path).active_seconds, 33.0);
    // Persisted at 103 and again at 225 (not at 105: within 30 s of the last write).
    EXPECT_EQ(load_savings_state(accounting.persistent_path).active_seconds, 33.0);
    EXPECT_EQ(accounting.last_persist_s, 225.0);

    SavingsAccounting single;
    single.persistent_path = dir.file("single.json");
    single.live_path = dir.file("single.json.live");
    single.rates = {{"", {5.0, 500.0}}};
    count_savings(single, "anything", 100, std::nullopt, 0.0);
    count_savings(single, "anything", 100, std::nullopt, 1.0);  // the only rate counts for every key
    EXPECT_EQ(single.totals.saved_watt_seconds, 5.0);
}

TEST_F(PolicyLoopFixture, AnEarlierSuspendIsNoResumeOfThisEngine) {
    // The watch takes both clocks as they are when the loop starts, so only a difference that
    // grows afterwards counts as a suspend.
    suspended = 500.0;  // the machine slept before the engine started
    EXPECT_TRUE(run(3.0).ok());
    EXPECT_THAT(lines_with("event="), IsEmpty());
}

TEST_F(PolicyLoopFixture, AnAdaptiveRuntimeCountsSavingsAtItsStartTier) {
    vztest::TempDir dir;
    AdaptivePolicySpec policy;
    policy.target_fps = 60.0;
    RuntimeProfile profile;
    // The label matches no rate, and with two rates there is no single one to fall back on.
    // Savings therefore appear only if the start tier "balanced" is used as the key.
    profile.profile_tier_key = "my own label";
    inputs.adaptive = AdaptiveSetup{{"balanced", "performance"},
                                    {{"balanced", profile}, {"performance", profile}},
                                    "balanced",
                                    true,
                                    adaptive_thresholds(policy)};
    inputs.outcome.profile_tier_key = profile.profile_tier_key;
    SavingsAccounting savings;
    savings.persistent_path = dir.file("savings.json");
    savings.live_path = dir.file("savings.json.live");
    savings.rates = {{"balanced", {20.0, 500.0}}, {"performance", {5.0, 500.0}}};
    inputs.savings = savings;
    EXPECT_TRUE(run(3.0).ok());  // ticks at 0, 1 and 2 s with the GPU 97 % busy
    // The first tick only sets the starting time, so three ticks make 2 s, and at 20 W that is 40
    // watt-seconds. The comparison allows a tiny error because the clock is a sum of small steps.
    EXPECT_NEAR(inputs.savings->totals.active_seconds, 2.0, 1e-9);
    EXPECT_NEAR(inputs.savings->totals.saved_watt_seconds, 40.0, 1e-9);
}

TEST_F(PolicyLoopFixture, ATierSwitchBecomesWhatTheDriftWatchdogHoldsTo) {
    std::map<std::string, RuntimeProfile> profiles;
    for (const auto& [tier, offset] : {std::pair{"balanced", -45}, std::pair{"performance", -15}}) {
        RuntimeProfile profile;
        profile.profile_id = std::string(tier) + "-id";
        profile.plan = plan_with_offset(offset);
        profile.lock_clock_mhz = 1900;
        profile.candidate_voltage_mv = 850;
        profiles[tier] = profile;
    }
    AdaptivePolicySpec policy;
    policy.target_fps = 60.0;
    // Few slow windows are needed to move up, while the 600 s before moving down cannot pass in a
    // run of 25 s, so there is one switch. The GPU load of 97 % that run reports lies above the 60
    // % limit for a CPU-bound game.
    policy.target_slow_windows = policy.near_slow_windows = policy.comfort_windows = 3;
    policy.performance_comfort_windows = 5;
    policy.demote_dwell_s = policy.performance_demote_dwell_s = 600.0;
    policy.cpu_bound_gpu_util_max_pct = 60.0;
    policy.cpu_bound_peak_thread_min_pct = policy.cpu_bound_process_util_min_pct = 90.0;
    inputs.adaptive = AdaptiveSetup{{"balanced", "performance"}, profiles, "balanced", true, adaptive_thresholds(policy)};
    inputs.outcome.applied_plan = profiles["balanced"].plan;
    inputs.outcome.profile_tier_key = "balanced";
    // The GPU has to start with the offsets of the balanced plan, -45 MHz, and its point list must
    // be read again to show them. Otherwise the drift watchdog would find a mismatch of its own
    // before the tier switch.
    ASSERT_TRUE(gpu->apply_vf_offsets_khz({{10, -45000}, {11, -45000}}).ok());
    ASSERT_TRUE(gpu->refresh_vf_points().ok());

    // A game presenting at 30 fps: badly slow against 60 fps.
    inputs.latency = std::make_shared<LatencyReceiverState>();
    const auto feed = [this] {
        // The lock is taken as the loop's side of this shared record expects. Each call adds ten
        // frames reaching 0.9 s back, and repeating it in every slice keeps recent frames
        // available however far the clock moves.
        std::lock_guard lock(inputs.latency->mutex);
        for (int frame = 0; frame < 10; ++frame) {
            LatencyEvent event;
            event.arrival_s = monotonic - 0.1 * frame;
            event.present_frametime_us = 33333;
            inputs.latency->events.push_back(event);
        }
    };
    feed();
    script = [&](double) { feed(); };
    EXPECT_TRUE(run(25.0).ok());

    EXPECT_THAT(lines_with("tier | "), ElementsAre(HasSubstr("tier | ? → Performance | badly-slow | p95=33.3ms")));
    // A watchdog still holding to the balanced plan would see -15 where it wants -45 and write the
    // old offsets again during the rest of the run. No such event, and the performance offsets as
    // the last operation, show that it took over the new plan.
    EXPECT_THAT(lines_with("event=vf-curve"), IsEmpty());
    EXPECT_THAT(lines_with("status | "), Contains(HasSubstr("| Performance")));
    const auto ops = op_texts();
    // The switch writes the whole curve. Points 12 and 13 are not in the plan and are set to 0, so
    // offsets of an earlier tier cannot remain on them.
    EXPECT_EQ(ops.back(), "ApplyVfOffsets { offsets: [(10, -15000), (11, -15000), (12, 0), (13, 0)] }");
}

}  // namespace
