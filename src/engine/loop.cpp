/*
 * Holds a GPU in its applied state by ticking until a stop or a failure. run_policy_loop puts up
 * the guard that gives back fans and clock lock, sets up the fans, reports the initial apply and
 * hands over to PolicyLoop. An iteration first settles a pending resume, then runs one tick:
 * latency figures, tier policy, telemetry, savings, overlay, drift check, fans, sleep. The order
 * matters: a tier switch rewrites the drift targets, power limit, tier names and overlay fields
 * that later steps read, while the policy itself reads load figures left by an earlier overlay
 * publication.
 */
#include "engine/loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/text.hpp"
#include "engine/adaptive.hpp"
#include "engine/drift.hpp"
#include "engine/status_text.hpp"
#include "gpu/snap.hpp"
#include "profile/fan.hpp"

namespace {

// The longest single sleep of the loop, which bounds how late a stop is seen.
constexpr double kSleepSliceS = 0.1;
// Savings: a pause longer than this counts as this; busy means at least this utilisation;
// the persistent file is written at most this often.
constexpr double kSavingsMaxStepS = 30.0;
constexpr std::uint32_t kSavingsBusyUtilisationPct = 70;
constexpr double kSavingsPersistIntervalS = 30.0;
// Re-verification waits are cut into steps of at least this length.
constexpr double kMinWaitS = 0.05;

std::int64_t unix_time_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return ns > 0 ? ns : 0;
}

// The applied profile's tier label, or the display name of its tier key.
std::string initial_tier_text(const ApplyOutcome& outcome) {
    std::string text(trim_ascii_whitespace(outcome.profile_tier));
    return text.empty() ? tier_display_name(outcome.profile_tier_key) : text;
}

OverlayPublishState overlay_publish_state(const OverlaySetup& setup) {
    OverlayPublishState state;
    state.overlay_enabled = setup.enabled;
    state.update_interval_s = setup.update_interval_s;
    state.gpu_index = setup.gpu_index;
    state.adaptive = setup.adaptive;
    state.profile_tier = setup.profile_tier;
    state.profile_tier_key = setup.profile_tier_key;
    state.profile_id = setup.profile_id;
    if (setup.sample_cpu) state.cpu_sampler = setup.sample_cpu;
    // The count multiplies the busiest thread's share of CPU time, so 0 would turn each peak
    // figure into 0 %.
    state.cpu_count = std::max<std::uint32_t>(setup.cpu_count, 1);
    return state;
}

// Gives the fans back to the driver and releases the clock lock exactly once, however the loop
// ends (a stop, a failure, or an exception on its way out of the engine thread).
class RestoreGuard {
public:
    RestoreGuard(const GpuBackend& backend, ClockCeilingGuard* ceiling, const LogSink& console)
        : backend_(backend), ceiling_(ceiling), console_(console) {}
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;
    ~RestoreGuard() { release(); }

    void take_fans(std::uint32_t fan_count, bool enabled) {
        fan_count_ = fan_count;
        fans_enabled_ = enabled;
    }

    // The flag is set before the work, so a second call does nothing. A failed fan restore is
    // logged and does not keep the clock lock from being released.
    void release() {
        if (released_) return;
        released_ = true;
        if (fans_enabled_) {
            if (GpuStatus restored = backend_.set_all_fans_default(fan_count_); !restored) {
                console_.line("Warning: failed to restore default fan speed: " + restored.error().message);
            }
        }
        // Skipped when no lock is in force, so clocks this engine did not lock are not reset. The
        // ceiling object is shared with the loop, so a lock changed there is seen here too.
        if (ceiling_ && ceiling_->applied) {
            (void)backend_.reset_locked_core_clocks();
            ceiling_->applied = false;
        }
    }

private:
    const GpuBackend& backend_;
    ClockCeilingGuard* ceiling_;
    const LogSink& console_;
    std::uint32_t fan_count_ = 0;
    bool fans_enabled_ = false;
    bool released_ = false;
};

// What one iteration asks of the loop.
enum class Next { tick_again, stop, failed };

// One engine run's state between ticks. It refers to the inputs, the publisher and the ceiling
// rather than copying them, so they must outlive it.
class PolicyLoop {
public:
    PolicyLoop(PolicyLoopInputs& inputs, const OverlayPublisher& publish, FanController fans, ClockCeilingGuard* ceiling)
        : in_(inputs),
          console_(inputs.console),
          clock_(inputs.clock),
          backend_(inputs.gpu.backend()),
          publish_(publish),
          fans_(std::move(fans)),
          ceiling_(ceiling),
          overlay_(overlay_publish_state(inputs.overlay)) {
        const ApplyOutcome& outcome = inputs.outcome;
        tier_key_ = outcome.profile_tier_key;
        tier_text_ = initial_tier_text(outcome);
        if (outcome.applied_plan) {
            drift_.expected_plan = *outcome.applied_plan;
            drift_.reapply_curve = *outcome.applied_plan;
        }
        drift_.memory_offset_mhz = outcome.memory_offset_mhz;
        power_limit_w_ = outcome.power_limit_w;
        if (inputs.adaptive) {
            const AdaptiveSetup& setup = *inputs.adaptive;
            adaptive_ = new_adaptive_tier_state(setup.profiles, setup.start_tier, setup.vf_curve_available,
                                                setup.thresholds);
            adaptive_->power_memory = inputs.power_memory;
            // An adaptive profile's tier is its key among the tiers, which is what the savings
            // rates are keyed by; the profile's own tier key field is free text.
            tier_key_ = adaptive_->current_tier;
        }
        const double now = clock_.monotonic_seconds();
        resume_ = start_resume_watch(now, boot_seconds(now));
    }
    PolicyLoop(const PolicyLoop&) = delete;
    PolicyLoop& operator=(const PolicyLoop&) = delete;
    // However the loop ends, the runtime no longer holds the GPU: its figures leave the overlay.
    ~PolicyLoop() { withdraw_overlay_state(overlay_); }

    // Returns success on a stop and failure_ on a failure, so whoever returns Next::failed has to
    // set failure_ first.
    Status run() {
        while (true) {
            const Next next = iterate();
            if (next == Next::stop) return {};
            if (next == Next::failed) return fail(failure_);
        }
    }

private:
    double poll_interval_s() const { return in_.fan_config.poll_interval_s; }
    double overlay_interval_s() const { return std::clamp(overlay_.update_interval_s, 1.0, 10.0); }
    bool stopped() const { return in_.stop.load(); }

    // A boot clock on Linux counts time spent in suspend and the monotonic clock does not. Without
    // one the monotonic time stands in, and the two readings never part.
    double boot_seconds(double monotonic_now) const {
        return clock_.boot_seconds ? clock_.boot_seconds() : monotonic_now;
    }

    // Asks the resume watch whether a suspend has just ended; the trigger says what raised the
    // question. True lets a caller put an error down to the resume and retry instead of ending the
    // engine. Adaptive history from before the suspend is dropped.
    bool resumed(ResumeTrigger trigger, const std::string& error) {
        const double now = clock_.monotonic_seconds();
        if (!check_for_resume(resume_, now, boot_seconds(now), trigger, error, console_)) return false;
        if (adaptive_) adaptive_forget_history(*adaptive_);
        return true;
    }

    // With the overlay enabled the sleep is capped at the overlay interval, so a 5 s poll with a 2
    // s overlay runs a whole tick about every 2 s.
    Next sleep_then_go_on(double seconds) {
        sleep_unless_stopped(in_.stop, overlay_.overlay_enabled, seconds, overlay_interval_s(), clock_);
        return stopped() ? Next::stop : Next::tick_again;
    }

    Next iterate() {
        (void)resumed(ResumeTrigger::loop, {});
        if (resume_.pending) {
            const double now = clock_.monotonic_seconds();
            if (now < resume_.deadline) {
                // Sleeps towards the deadline but at most one poll interval: 3 s left with a 2 s
                // poll sleeps 2 s, and 0.01 s left is stretched to 0.05 s to avoid spinning.
                return sleep_then_go_on(std::min(poll_interval_s(), std::max(resume_.deadline - now, kMinWaitS)));
            }
            const ReverifyTargets targets{in_.persistence, power_limit_w_, ceiling_};
            if (!run_reverification(resume_, in_.gpu, targets, now, console_)) return Next::tick_again;
            last_vf_check_ = 0.0;
            fans_.forget_last_speed();
        }
        return tick();
    }

    // One pass over the GPU. Temperature is the one reading it cannot do without: that failure, or
    // a failed fan write, ends the engine unless a resume explains it, while other missing figures
    // are simply left out.
    Next tick() {
        const double now = clock_.monotonic_seconds();
        std::optional<LatencyStatistics> statistics;
        if (in_.latency) {
            const std::optional<double> badly_slow =
                adaptive_ ? std::optional<double>(adaptive_->thresholds.badly_slow_frame_ms) : std::nullopt;
            statistics = compute_latency_statistics(*in_.latency, badly_slow, now);
        }
        const LatencyStatistics* stats = statistics ? &*statistics : nullptr;
        if (stopped()) return Next::stop;

        if (adaptive_) run_adaptive_tick(stats, now);

        GpuResult<double> temperature = backend_.temperature_c();
        if (!temperature) {
            if (resumed(ResumeTrigger::telemetry_error, temperature.error().message)) return Next::tick_again;
            failure_ = temperature.error().message;
            return Next::failed;
        }
        const TickTelemetry telemetry = read_telemetry(*temperature);
        const std::string status = tick_status_text(telemetry);
        // Clock and voltage are taken back out of the status text, so savings and the status line
        // work from the same figures as the printed telemetry.
        const std::optional<float> gpu_clock = parse_key_number_unit(status, "gpu_clock", "MHz");
        const std::optional<float> voltage = parse_key_number_unit(status, "voltage", "mV");

        if (in_.savings) {
            count_savings(*in_.savings, tier_key_, backend_.gpu_utilization_pct(),
                          gpu_clock ? std::optional<double>(*gpu_clock) : std::nullopt, now);
        }
        console_.line(status_message("telemetry", {local_timestamp_text(), status}));
        if (stopped()) return Next::stop;

        publish_overlay(stats, now);
        vf_drift_watchdog(in_.gpu, drift_, poll_interval_s(), in_.stop, now, status, last_vf_check_, console_);

        const FanTickOutcome fan = fans_.tick(*temperature, now, console_);
        if (fan.write_error) {
            if (resumed(ResumeTrigger::fan_write_error, fan.write_error->message)) return Next::tick_again;
            failure_ = fan.write_error->message;
            return Next::failed;
        }
        if (fan.status) {
            const ApplyOutcome& outcome = in_.outcome;
            StatusLineFigures figures;
            figures.temperature_c = *temperature;
            figures.power_w = telemetry.power_w;
            // A clock target from the initial apply wins over the measured clock, and a target of
            // 0 counts as none; the voltage below follows the same rule.
            if (outcome.target_clock_mhz && *outcome.target_clock_mhz != 0.0) {
                figures.clock_mhz = outcome.target_clock_mhz;
            } else if (gpu_clock) {
                figures.clock_mhz = *gpu_clock;
            }
            if (outcome.target_voltage_mv && *outcome.target_voltage_mv != 0.0) {
                figures.voltage_mv = outcome.target_voltage_mv;
            } else if (voltage) {
                figures.voltage_mv = *voltage;
            }
            figures.tier_text = tier_text_;
            print_status_line_if_changed(figures, fan.status->speed_pct.has_value(), fan.status->mode, last_status_,
                                         fan.status->speed_pct.value_or(0.0), console_);
        }
        return sleep_then_go_on(poll_interval_s());
    }

    // Feeds the tier policy with the load figures the last overlay publication left in overlay_,
    // so they lag behind the current tick. On a switch, what was derived from the old tier is
    // replaced together.
    void run_adaptive_tick(const LatencyStatistics* statistics, double now) {
        TierUtilisation load;
        if (overlay_.gpu_utilization_pct) load.gpu_pct = *overlay_.gpu_utilization_pct;
        if (overlay_.cpu_figures) {
            if (overlay_.cpu_figures->cpu_util_pct) load.cpu_pct = *overlay_.cpu_figures->cpu_util_pct;
            if (overlay_.cpu_figures->cpu_peak_thread_pct) load.peak_thread_pct = *overlay_.cpu_figures->cpu_peak_thread_pct;
        }
        const auto outcome = adaptive_policy_tick(*adaptive_, statistics, in_.gpu, ceiling_, load, now, console_);
        if (!outcome || !outcome->switched) return;
        tier_key_ = outcome->tier_key;
        tier_text_ = tier_display_name(outcome->tier_key);
        drift_.memory_offset_mhz = outcome->memory_offset_mhz;
        // The new tier's curve is what the watchdog now holds the GPU to; keeping the old plan
        // would make it undo every switch.
        drift_.expected_plan = outcome->plan;
        drift_.reapply_curve = outcome->plan;
        // A switch that brings no power limit keeps the previous value, which is what
        // re-verification after a resume goes by.
        if (outcome->power_limit_w) power_limit_w_ = outcome->power_limit_w;
        overlay_.profile_tier = outcome->tier_text;
        overlay_.profile_tier_key = outcome->tier_key;
        overlay_.profile_id = outcome->profile_id;
    }

    TickTelemetry read_telemetry(double temperature_c) const {
        TickTelemetry t;
        t.temperature_c = temperature_c;
        t.power_w = backend_.power_draw_w();
        t.fan_speeds_pct = backend_.fan_speeds_pct(fans_.fan_count());
        // A second try once the fans have been read, for a power reading that was missing the
        // first time.
        if (!t.power_w) t.power_w = backend_.power_draw_w();
        t.gpu_clock_mhz = backend_.clock_mhz(ClockType::Graphics);
        t.mem_clock_mhz = backend_.clock_mhz(ClockType::Memory);
        t.core_voltage_uv = backend_.core_voltage_uv();
        t.mem_offset_mhz = in_.gpu.clock_offset_mhz(ClockType::Memory);
        if (t.core_voltage_uv && t.gpu_clock_mhz) {
            if (backend_.vf_curve_available()) (void)in_.gpu.read_vf_curve();
            if (auto pair = vf_point_near_clock(backend_, *t.gpu_clock_mhz, *t.core_voltage_uv)) t.vf_point = pair->nearest;
        }
        if (ceiling_ && ceiling_->applied && ceiling_->last_snap) {
            const CeilingLock& lock = *ceiling_->last_snap;
            t.clock_lock = StatusClockLock{ceiling_->single_clock, lock.applied_min_mhz, lock.applied_max_mhz,
                                           ceiling_->flatten_target.lock_voltage_mv};
        }
        return t;
    }

    // Throttled to one publication per overlay interval, the first going out at once. A failure
    // leaves last_publication_ alone, so the next tick tries again, while the warning is printed
    // once per run. With write_overlay_state as publisher, this call also refreshes the load
    // figures the tier policy reads.
    void publish_overlay(const LatencyStatistics* statistics, double now) {
        if (published_ && now - last_publication_ < overlay_interval_s()) return;
        Status written = publish_(overlay_, backend_, statistics, unix_time_ns());
        if (written) {
            published_ = true;
            last_publication_ = now;
            return;
        }
        if (!publication_warned_) {
            console_.line(status_message("warn", {"overlay publish unavailable", written.error()}));
            publication_warned_ = true;
        }
    }

    PolicyLoopInputs& in_;
    const LogSink& console_;
    const EngineClock& clock_;
    const GpuBackend& backend_;
    const OverlayPublisher& publish_;
    FanController fans_;
    ClockCeilingGuard* ceiling_;
    OverlayPublishState overlay_;
    std::optional<AdaptiveTierState> adaptive_;
    ResumeWatch resume_;
    DriftTargets drift_;
    std::optional<std::int64_t> power_limit_w_;
    std::string tier_key_;
    std::string tier_text_;
    double last_vf_check_ = 0.0;
    bool published_ = false;
    double last_publication_ = 0.0;
    bool publication_warned_ = false;
    std::optional<PrintedStatusLine> last_status_;
    std::string failure_;
};

}  // namespace

// Without the cap, a NaN or negative length becomes 0 and the call returns at once. With a = 5 and
// b = 2 the sleep is 2 s when capped and 5 s when not.
void sleep_unless_stopped(const std::atomic<bool>& stop, bool cap, double a, double b, const EngineClock& clock) {
    if (cap && (std::isnan(a) || b < a)) a = b;
    const double duration = a > 0.0 ? a : 0.0;
    // A fixed deadline keeps wait overruns from adding up over the slices: 0.25 s is waited as
    // 100, 100 and about 50 ms.
    const double deadline = clock.monotonic_seconds() + duration;
    while (!stop.load()) {
        const double remaining = deadline - clock.monotonic_seconds();
        if (!(remaining > 0.0)) return;
        // Rounded up to a whole millisecond, so a remainder of 0.3 ms waits 1 ms instead of
        // spinning on zero-length waits.
        const double slice_ms = std::ceil(std::min(remaining, kSleepSliceS) * 1000.0);
        clock.wait_unless_stopped(stop,
                                  std::chrono::milliseconds(std::max<std::int64_t>(static_cast<std::int64_t>(slice_ms), 1)));
    }
}

std::string gpu_policy_line(bool persistence, const ApplyOutcome& outcome) {
    std::string policy;
    if (outcome.power_limit_w) policy = "power-limit=" + std::to_string(*outcome.power_limit_w) + "W";
    if (outcome.memory_offset_mhz) {
        policy += (policy.empty() ? "" : ", ") + std::string("mem-vf-offset=") + sign_text(*outcome.memory_offset_mhz) + "MHz";
    }
    if (policy.empty()) policy = "none";
    return std::string("GPU policy: persistence=") + (persistence ? "on" : "off") + ", " + policy + ".";
}

// Adds one interval to the totals when the GPU is busy at its end; the sample time moves on either
// way, so idle time is not charged later. At 40 W saved, a busy step of 2 s adds 80 watt-seconds.
void count_savings(SavingsAccounting& accounting, const std::string& tier_key,
                   std::optional<std::uint32_t> utilization_pct, std::optional<double> gpu_clock_mhz, double now) {
    if (!accounting.previous_sample_s) {
        accounting.previous_sample_s = now;
    } else {
        double step = std::max(0.0, now - *accounting.previous_sample_s);
        accounting.previous_sample_s = now;
        step = std::min(step, kSavingsMaxStepS);
        auto rate = accounting.rates.find(tier_key);
        // With a single rate the tier key need not match, which covers a fixed profile whose key
        // is free text. With several rates, an unknown key counts nothing.
        if (rate == accounting.rates.end() && accounting.rates.size() == 1) rate = accounting.rates.begin();
        const bool busy = rate != accounting.rates.end() &&
                          (utilization_pct ? *utilization_pct >= kSavingsBusyUtilisationPct
                                           : gpu_clock_mhz && *gpu_clock_mhz >= rate->second.min_clock_mhz);
        if (step > 0.0 && busy) {
            accounting.totals.active_seconds += step;
            accounting.totals.saved_watt_seconds += rate->second.saved_watts * step;
            accounting.totals.format_version = 1;
            accounting.changed = true;
            (void)write_savings_state(accounting.live_path, accounting.totals);
        }
    }
    // Stands outside the busy branch, so savings counted earlier still reach the persistent file
    // once the GPU is idle. The first change is written at once, later ones at least 30 s apart.
    if (accounting.changed && (!accounting.persisted || now - accounting.last_persist_s >= kSavingsPersistIntervalS)) {
        write_savings_state_logged(accounting);
        accounting.persisted = true;
        accounting.last_persist_s = now;
    }
}

Status run_policy_loop(PolicyLoopInputs& inputs) {
    return run_policy_loop(inputs, [](OverlayPublishState& state, const GpuBackend& backend,
                                      const LatencyStatistics* statistics, std::int64_t now_ns) {
        return write_overlay_state(state, backend, statistics, now_ns);
    });
}

Status run_policy_loop(PolicyLoopInputs& inputs, const OverlayPublisher& publish_overlay) {
    const LogSink& console = inputs.console;
    const GpuBackend& backend = inputs.gpu.backend();
    ClockCeilingGuard* ceiling = inputs.outcome.ceiling ? &*inputs.outcome.ceiling : nullptr;
    // Built before the steps that can fail and so destroyed after them: when the loop has run, its
    // destructor withdraws the overlay file first, then this guard gives back the fans and the
    // clock lock.
    RestoreGuard restore(backend, ceiling, console);

    Result<FanController> fans =
        FanController::set_up(backend, inputs.gpu_index, inputs.fan_config, inputs.fan_enabled, console);
    if (!fans) return fail(fans.error());
    restore.take_fans(fans->fan_count(), fans->enabled());

    console.line(fans->control_line());
    console.line(gpu_policy_line(inputs.persistence, inputs.outcome));
    const std::string tier_text = initial_tier_text(inputs.outcome);
    if (!tier_text.empty()) console.line("Active profile tier: " + tier_text + ".");
    if (fans->enabled()) console.line(fans->curve_line());
    PolicyLoop loop(inputs, publish_overlay, std::move(fans).value(), ceiling);

    // Success is reported only after the fans are set up, so a start whose fans fail is not
    // reported as good; used() keeps a report already sent from being followed by another.
    if (!inputs.reporter.used()) inputs.reporter.report_success();
    if (inputs.stop.load()) return {};
    return loop.run();
}
