// CPU cost of one policy-loop tick on the mock GPU with a full latency ring: statistics over
// 4096 events, the adaptive tier policy, telemetry and status texts, savings, the overlay state
// file and the fan curve. Time advances on a scripted clock, so nothing sleeps. us_per_tick is
// the CPU time of the loop's thread per tick, in µs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/loop.hpp"
#include "support/mock_engine_gpu.hpp"
#include "support/process.hpp"

namespace {

constexpr int kTicksPerRun = 50;

RuntimeProfile profile(const std::string& tier, std::int64_t offset_mhz) {
    RuntimeProfile p;
    p.profile_id = tier + "-id";
    p.plan = {PlanItem{10, 850, 1950, 1900, offset_mhz}, PlanItem{11, 860, 1965, 1915, offset_mhz}};
    p.lock_clock_mhz = 1900;
    p.candidate_voltage_mv = 850;
    return p;
}

// 4096 timing events of one game, each datagram of one kind: presents, marker-log samples with
// latency, and pacing streams with display latency; all inside the statistics window.
std::shared_ptr<LatencyReceiverState> full_ring() {
    auto state = std::make_shared<LatencyReceiverState>();
    auto pid = std::make_shared<const std::string>("4242");
    auto session = std::make_shared<const std::string>("bench-session");
    const char* streams[] = {"present-start", "rendersubmit-start", "simulation-start"};
    for (std::size_t i = 0; i < latency_ring_capacity; ++i) {
        LatencyEvent event;
        event.arrival_s = 1e12;  // never older than the window on the scripted clock
        const auto spread = [i](std::int64_t base, std::size_t range) { return base + static_cast<std::int64_t>(i % range); };
        switch (i % 4) {
            case 0: event.present_frametime_us = spread(16000, 900); break;
            case 1:
                event.from_marker_log = true;
                event.marker_proxy = true;
                event.marker_name = "simulation-start";
                event.base_frame_frametime_us = spread(16000, 500);
                event.input_to_present_us = spread(20000, 4096);
                break;
            default:
                event.marker_name = streams[i % 3];
                event.base_frame_frametime_us = spread(16000, 300);
                event.display_latency_us = spread(4000, 90);
        }
        event.pid = pid;
        event.session_id = session;
        state->events.push_back(std::move(event));
    }
    return state;
}

// What a variant of the tick includes.
struct TickVariant {
    bool overlay_enabled = false;  // the tick period is the overlay interval
    bool full_ring = true;         // statistics over 4096 events, else no latency state
    bool overlay_file = true;      // the overlay state file is written, else publication is a no-op
    // The file goes where an installed daemon puts it: into the desktop user's cache directory,
    // handed over to that user, rather than to a path of its own.
    bool desktop_user = false;
};

// The environment of the daemon while one variant runs.
class TickEnvironment {
public:
    TickEnvironment(const vztest::TempDir& dir, bool desktop_user) {
        if (!desktop_user) {
            ::setenv("DIZIZORED_OVERLAY_STATE", dir.file("overlay-state.txt").c_str(), 1);
            return;
        }
        const std::string home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
        (void)::chown(home.c_str(), 65534, 65534);
        if (const char* old_home = std::getenv("HOME")) home_ = old_home;
        ::unsetenv("DIZIZORED_OVERLAY_STATE");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("SUDO_UID", "65534", 1);
        ::setenv("SUDO_GID", "65534", 1);
    }
    ~TickEnvironment() {
        if (home_) ::setenv("HOME", home_->c_str(), 1);
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
        ::unsetenv("DIZIZORED_OVERLAY_STATE");
    }

private:
    std::optional<std::string> home_;
};

void policy_tick(benchmark::State& bench, TickVariant variant) {
    vztest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    TickEnvironment environment(dir, variant.desktop_user);

    auto gpu = vztest::MockEngineGpu::with_default_gpu();
    gpu->mock().values.temperature_c = 66.0;
    std::map<std::string, RuntimeProfile> profiles{{"balanced", profile("balanced", -45)},
                                                   {"performance", profile("performance", -15)}};
    AdaptivePolicySpec policy;
    policy.target_fps = 60.0;
    policy.target_slow_windows = policy.near_slow_windows = policy.comfort_windows = 3;
    policy.performance_comfort_windows = 5;
    policy.demote_dwell_s = policy.performance_demote_dwell_s = 30.0;
    policy.cpu_bound_gpu_util_max_pct = 60.0;
    policy.cpu_bound_peak_thread_min_pct = policy.cpu_bound_process_util_min_pct = 90.0;
    const auto ring = variant.full_ring ? full_ring() : nullptr;
    const OverlayPublisher no_file = [](OverlayPublishState&, const GpuBackend&, const LatencyStatistics*,
                                        std::int64_t) -> Status { return {}; };

    std::int64_t ticks = 0;
    for (auto _ : bench) {
        std::atomic<bool> stop{false};
        std::promise<std::optional<std::string>> promise;
        InitialApplyReporter reporter(std::move(promise));
        int lines = 0;
        const LogSink console{[&](const std::string& line) {
            if (line.starts_with("telemetry | ") && ++lines == kTicksPerRun) stop = true;
        }};
        double monotonic = 1000.0;
        const EngineClock clock{[&] { return monotonic; },
                                [&](std::chrono::milliseconds slice) { monotonic += slice.count() / 1000.0; },
                                [&] { return monotonic; }};
        FanConfig fans;
        fans.poll_interval_s = 5.0;
        fans.curve = {{40.0, 30.0}, {80.0, 100.0}};
        fans.mode = "linear";
        fans.max_fan_speed_pct = 100;
        fans.manual_enable_temp_c = 50.0;
        fans.auto_restore_temp_c = 45.0;
        fans.emergency_auto_override_temp_c = 90.0;
        fans.emergency_auto_resume_temp_c = 80.0;
        PolicyLoopInputs inputs{.gpu = *gpu,
                                .gpu_index = 0,
                                .persistence = false,
                                .fan_config = fans,
                                .fan_enabled = true,
                                .outcome = {},
                                .overlay = {},
                                .adaptive = AdaptiveSetup{{"balanced", "performance"}, profiles, "balanced", true,
                                                          adaptive_thresholds(policy)},
                                .savings = std::nullopt,
                                .stop = stop,
                                .reporter = reporter,
                                .console = console,
                                .clock = clock,
                                .latency = ring};
        inputs.outcome.applied_plan = profiles["balanced"].plan;
        inputs.overlay.enabled = variant.overlay_enabled;
        inputs.overlay.update_interval_s = 1.0;
        const Status result = variant.overlay_file ? run_policy_loop(inputs) : run_policy_loop(inputs, no_file);
        if (!result) bench.SkipWithError(result.error().c_str());
        ticks += lines;
    }
    bench.counters["us_per_tick"] =
        benchmark::Counter(static_cast<double>(ticks) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PolicyTickOverlayOn(benchmark::State& bench) { policy_tick(bench, {.overlay_enabled = true}); }
void BM_PolicyTickOverlayOff(benchmark::State& bench) { policy_tick(bench, {.overlay_enabled = false}); }
void BM_PolicyTickOverlayDesktopUser(benchmark::State& bench) {
    policy_tick(bench, {.overlay_enabled = true, .desktop_user = true});
}
// The parts: the loop without the statistics step, and without the overlay file write.
void BM_PolicyTickWithoutLatencyRing(benchmark::State& bench) {
    policy_tick(bench, {.overlay_enabled = true, .full_ring = false});
}
void BM_PolicyTickWithoutOverlayFile(benchmark::State& bench) {
    policy_tick(bench, {.overlay_enabled = true, .overlay_file = false});
}
void BM_PolicyTickLoopOnly(benchmark::State& bench) {
    policy_tick(bench, {.overlay_enabled = true, .full_ring = false, .overlay_file = false});
}

BENCHMARK(BM_PolicyTickOverlayOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyTickOverlayOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyTickOverlayDesktopUser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyTickWithoutLatencyRing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyTickWithoutOverlayFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyTickLoopOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
