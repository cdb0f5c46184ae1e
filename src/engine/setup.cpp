/*
 * Carries a runtime spec through one engine run. run_engine picks the profile, decides on
 * persistence mode and lets initial_apply change the GPU; the resulting ApplyOutcome then feeds
 * the overlay, adaptive and savings setups, which are gathered in one PolicyLoopInputs for the
 * loop. A failed apply ends the run before sockets are bound or savings files are read. The
 * outcome's curve identity links the steps: adaptive switching is prepared only when a saved
 * profile's curve really went onto the GPU.
 */
#include "engine/setup.hpp"

#include <cmath>
#include <cstdio>

#include "base/text.hpp"

namespace {

const char* const kInitialApplyLabel = "auto-UV final curve";

// The profile a runtime applies: none for stock, the static profile, or the adaptive profile of
// the initial tier (exact key).
const RuntimeProfile* selected_profile(const RuntimeSpec& spec) {
    // The returned pointer refers into the spec, so it holds only while the spec lives and its
    // profiles stay unchanged. The return after the switch covers a value outside the three modes.
    switch (spec.mode) {
        case RuntimeMode::Stock: return nullptr;
        case RuntimeMode::Static: return spec.static_profile ? &*spec.static_profile : nullptr;
        case RuntimeMode::Adaptive: {
            if (!spec.adaptive) return nullptr;
            auto found = spec.adaptive->profiles.find(spec.adaptive->initial_tier);
            // A missing initial tier is not an error: initial_apply then applies no curve, and
            // adaptive_setup declines because no curve identity was set.
            return found == spec.adaptive->profiles.end() ? nullptr : &found->second;
        }
    }
    return nullptr;
}

// Persistence mode keeps the GPU awake, so it is left off whenever the GPU could enter
// runtime D3.
bool persistence_wanted(const RuntimeSpec& spec, const EngineSeams& seams) {
    // The request is checked first, so the deep-sleep question is asked, and its notice printed,
    // only when there is a persistence request to skip.
    if (!spec.policy.enable_persistence_mode) return false;
    if (seams.gpu_may_deep_sleep && seams.gpu_may_deep_sleep()) {
        seams.console.line("Deep sleep: skipping GPU persistence mode (it blocks runtime D3)");
        return false;
    }
    return true;
}

// A refusal by the backend is only reported; the apply goes on, since the profile does not depend
// on persistence mode.
void enable_persistence(const EngineGpu& gpu, bool persistence, const LogSink& console) {
    if (!persistence) return;
    auto enabled = gpu.backend().enable_persistence_mode();
    if (enabled) {
        console.line("Enabled GPU persistence mode");
    } else {
        console.line("Skipping GPU persistence mode: error=" + enabled.error().message);
    }
}

// The saved profile's clock offsets (the core offset back to 0), final curve, power limit and
// clock ceiling, in that order.
Status apply_saved_profile(const EngineGpu& gpu, const RuntimeProfile& profile, const LogSink& console,
                           const PowerLimitMemory& power_memory, ApplyOutcome& outcome) {
    // Each step returns at once on failure, so later settings are never applied on top of a failed
    // earlier one. This first step makes sure no previous core offset is left when the curve is
    // written.
    if (auto cleared = clear_core_clock_offset(gpu, kInitialApplyLabel, console); !cleared) return cleared;
    // Two layers come back: the result tells whether the call failed, the optional inside it
    // whether there is an offset to report. An absent offset is a success and is recorded as
    // absent.
    auto memory = apply_profile_memory_state(gpu, kInitialApplyLabel, profile.memory_offset_mhz);
    if (!memory) return fail(memory.error());
    if (*memory) console.line("Applied auto-UV profile memory offset: " + sign_text(**memory) + "MHz.");
    outcome.memory_offset_mhz = *memory;

    auto curve = apply_final_vf_curve(gpu, kInitialApplyLabel, std::nullopt, profile.plan);
    if (!curve) return fail("failed to apply auto-UV final curve " + profile.path + ": " + curve.error());
    // The profile's identity is recorded only once its curve is on the GPU, because adaptive_setup
    // takes this identity as proof. If the power limit or the ceiling fails afterwards,
    // initial_apply returns the error alone and the half-filled outcome is dropped.
    outcome.applied_plan = profile.plan;
    outcome.curve_identity = "auto-uv-final";
    outcome.profile_id = profile.profile_id;
    outcome.profile_tier = profile.profile_tier;
    outcome.profile_tier_key = profile.profile_tier_key;
    outcome.top_vf_offsets = top_vf_offsets(profile.plan);
    outcome.target_clock_mhz = static_cast<double>(profile.lock_clock_mhz);
    outcome.target_voltage_mv = static_cast<double>(profile.candidate_voltage_mv);
    console.line("Applied auto-UV final curve: path=" + profile.path + " target=" +
                 std::to_string(profile.lock_clock_mhz) + "MHz@" + std::to_string(profile.candidate_voltage_mv) +
                 "mV points=" + std::to_string(profile.plan.size()) + ".");

    auto power = apply_profile_power_state(gpu, kInitialApplyLabel, profile.power_limit_w, console, power_memory);
    if (!power) return fail(power.error());
    if (*power) console.line("Applied auto-UV profile power limit: " + std::to_string(**power) + "W.");
    outcome.power_limit_w = *power;

    ClockCeilingGuard guard;
    guard.flatten_target = profile.flatten_target;
    // The guard keeps a plain pointer to the backend and travels on inside the outcome, so the GPU
    // must outlive both.
    guard.backend = &gpu.backend();
    guard.single_clock = false;
    if (auto locked = configure_clock_ceiling(guard); !locked) {
        return fail("failed to configure auto-UV clock ceiling " + profile.path + ": " + locked.error().message);
    }
    console.line("Configured auto-UV clock ceiling: " + clock_ceiling_description(guard) + ".");
    // The move comes last because the description above still reads the guard, including the lock
    // result that configuring may have left in it.
    outcome.ceiling = std::move(guard);
    return {};
}

// Ends in one of three ways besides failure: a stock reset, a selected profile that is recorded
// but not applied, or a fully applied profile. Only the first and the last set a curve identity.
Result<ApplyOutcome> initial_apply(const EngineGpu& gpu, const RuntimeSpec& spec, const RuntimeProfile* profile,
                                   bool persistence, const LogSink& console, const PowerLimitMemory& power_memory) {
    ApplyOutcome outcome;
    if (spec.mode == RuntimeMode::Stock) {
        enable_persistence(gpu, persistence, console);
        auto reset = reset_gpu_to_stock(gpu.backend(), console);
        if (!reset) return fail(reset.error());
        // The card holds its default limit again: no limit of the daemon's is left to take back.
        if (*reset == StockPowerLimitOutcome::restored && power_memory.ledger) {
            // Storing an absent value forgets the limit remembered for this GPU. After any other
            // reset outcome the entry is kept, so the limit can still be taken back later.
            power_memory.ledger->store(power_memory.gpu_uuid, std::nullopt);
        }
        outcome.curve_identity = "stock";
        return outcome;
    }
    // Recorded before the checks below, so the outcome names the chosen profile even when its
    // curve cannot be applied.
    if (profile) outcome.profile = *profile;
    enable_persistence(gpu, persistence, console);
    // Without the V/F curve interface no profile can be verified, so none is applied at all.
    if (!profile || !gpu.backend().vf_curve_available()) return outcome;
    if (auto applied = apply_saved_profile(gpu, *profile, console, power_memory, outcome); !applied) {
        return fail(applied.error());
    }
    return outcome;
}

// The tier and profile texts come from the outcome, not from the spec, so they stay empty when no
// saved profile was applied.
OverlaySetup overlay_setup(const RuntimeSpec& spec, const ApplyOutcome& outcome) {
    OverlaySetup overlay;
    overlay.gpu_index = spec.gpu.index_at_resolution;
    overlay.update_interval_s = static_cast<double>(spec.overlay.update_interval_s);
    overlay.enabled = spec.overlay.enabled;
    overlay.sample_cpu = &sample_process_cpu;
    overlay.cpu_count = available_cpu_count();
    overlay.adaptive = spec.mode == RuntimeMode::Adaptive;
    overlay.profile_tier = outcome.profile_tier;
    overlay.profile_tier_key = outcome.profile_tier_key;
    overlay.profile_id = outcome.profile_id;
    return overlay;
}

std::optional<AdaptiveSetup> adaptive_setup(const EngineGpu& gpu, const AdaptiveSpec& adaptive,
                                            const ApplyOutcome& outcome, const LogSink& console) {
    if (outcome.curve_identity != "auto-uv-final") {
        console.line("Adaptive Auto-UV disabled: active runtime curve is not an Auto-UV profile.");
        return std::nullopt;
    }
    AdaptiveSetup setup;
    // Walking the fixed tier list instead of the map gives the canonical order; a profile stored
    // under a key outside that list is left out.
    for (const auto& tier : kProfileTiers) {
        auto found = adaptive.profiles.find(tier.key);
        if (found == adaptive.profiles.end()) continue;
        setup.available_tiers.emplace_back(tier.key);
        setup.profiles.emplace(tier.key, found->second);
    }
    // The start tier is the spec's own choice, else the first available tier, else an empty text
    // that normalize_tier_key has to resolve.
    const std::string start_text = !adaptive.initial_tier.empty()       ? adaptive.initial_tier
                                   : !setup.available_tiers.empty() ? setup.available_tiers.front()
                                                                    : std::string();
    setup.start_tier = normalize_tier_key(start_text, "balanced");
    setup.vf_curve_available = gpu.backend().vf_curve_available();
    setup.thresholds = adaptive_thresholds(adaptive.policy);

    // All three branches still return the setup; they differ only in the notice. Having no tiers
    // or a single one is therefore not signalled by an absent result.
    if (setup.available_tiers.empty()) {
        console.line("Adaptive Auto-UV disabled: no profile tiers are available.");
    } else if (setup.available_tiers.size() == 1) {
        console.line("Adaptive Auto-UV: single profile tier available (" +
                     tier_display_name(setup.available_tiers.front()) + "); applying it without tier switching.");
    } else {
        std::string names;
        for (const auto& key : setup.available_tiers) names += (names.empty() ? "" : ", ") + tier_display_name(key);
        console.line("Adaptive Auto-UV enabled for tiers: " + names + ".");
        // The target is also shown as a frame time: 60 FPS gives 1000 / 60, printed as 16.67 ms.
        const double target_fps = adaptive.policy.target_fps;
        console.line("Adaptive Auto-UV target: " + target_fps_text(target_fps) + " FPS (" +
                     two_decimal_text(1000.0 / target_fps) + " ms p95).");
    }
    return setup;
}

bool positive_finite(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0.0; }

void add_savings_rate(std::map<std::string, SavingsRate>& rates, const std::string& key,
                      const RuntimeProfile& profile) {
    if (!positive_finite(profile.avg_power_w) || !positive_finite(profile.base_avg_power_w)) return;
    SavingsRate rate;
    // With a base of 220 W and an average of 180 W the rate is 40 W. A profile drawing more than
    // its base is held at 0, so it cannot reduce the totals.
    rate.saved_watts = std::max(*profile.base_avg_power_w - *profile.avg_power_w, 0.0);
    // The clock threshold is 60% of the lock clock but at least 500 MHz: a lock of 1900 gives
    // 1140, while a lock of 800 would give 480 and is raised to 500.
    rate.min_clock_mhz = std::max(0.6 * static_cast<double>(profile.lock_clock_mhz), 500.0);
    rates[key] = rate;
}

}  // namespace

std::string clock_ceiling_description(const ClockCeilingGuard& guard) {
    const FlattenTarget& target = guard.flatten_target;
    std::string text = "source=" + (target.source.empty() ? std::string("unknown") : target.source);
    text += ", lock=" + std::to_string(target.lock_clock_mhz) + "MHz";
    if (target.lock_voltage_mv) text += "@" + std::to_string(*target.lock_voltage_mv) + "mV";
    if (target.lock_voltage_mv && target.end_voltage_mv) {
        text += ", tail=" + std::to_string(*target.lock_voltage_mv) + "-" + std::to_string(*target.end_voltage_mv) + "mV";
    }
    if (target.tail_point_count && *target.tail_point_count != 0) {
        text += ", points=" + std::to_string(*target.tail_point_count);
    }
    // Without a recorded lock result only the target is described. With one, the supported clock
    // is added just when it differs: a request of 1905 applied as 1900 reads "ceiling=1905MHz,
    // supported-clock=1900MHz" followed by the mode.
    if (!guard.last_snap) return text;
    const CeilingLock& lock = *guard.last_snap;
    text += std::string(guard.single_clock ? ", lock=" : ", ceiling=") + std::to_string(lock.requested_mhz) + "MHz";
    if (lock.applied_max_mhz != lock.requested_mhz) {
        text += ", supported-clock=" + std::to_string(lock.applied_max_mhz) + "MHz (" + lock.mode + ")";
    }
    if (!guard.single_clock) text += ", min-step=" + std::to_string(lock.applied_min_mhz) + "MHz";
    return text;
}

std::string target_fps_text(double target_fps) {
    char text[64];
    // Only a value within double rounding error of a whole number takes the short form, so 60.0
    // becomes "60" while 59.94 goes on to three decimals.
    if (std::fabs(target_fps - std::trunc(target_fps)) < 2.220446049250313e-16) {
        std::snprintf(text, sizeof text, "%.0f", target_fps);
        return text;
    }
    std::snprintf(text, sizeof text, "%.3f", target_fps);
    std::string shown = text;
    // Trimming needs a decimal point, or zeros of a whole number could be lost. "59.940" becomes
    // "59.94"; 60.0001 is printed as "60.000", loses its zeros and then the bare point, and ends
    // as "60".
    if (shown.find('.') != std::string::npos) {
        while (!shown.empty() && shown.back() == '0') shown.pop_back();
        if (!shown.empty() && shown.back() == '.') shown.pop_back();
    }
    return shown;
}

std::map<std::string, SavingsRate> savings_rates(const RuntimeSpec& spec) {
    std::map<std::string, SavingsRate> rates;
    if (spec.static_profile) add_savings_rate(rates, "", *spec.static_profile);
    if (spec.adaptive) {
        for (const auto& [key, profile] : spec.adaptive->profiles) add_savings_rate(rates, key, profile);
    }
    return rates;
}

std::optional<SavingsAccounting> start_savings_accounting(const RuntimeSpec& spec) {
    auto rates = savings_rates(spec);
    // A profile whose saving was held at 0 W still has a rate, so accounting starts for it too;
    // only missing or unusable power figures keep it out.
    if (rates.empty()) return std::nullopt;
    SavingsAccounting accounting;
    accounting.persistent_path = savings_state_path();
    accounting.live_path = savings_live_state_path();
    accounting.rates = std::move(rates);
    const SavingsTotals persistent = load_savings_state(accounting.persistent_path);
    const SavingsTotals live = load_savings_state(accounting.live_path);
    // One file's totals are taken whole, never the sum of both, which would count shared time
    // twice. Live 3600 s against persistent 3000 s continues from live; a tie also takes live.
    accounting.totals = live.active_seconds < persistent.active_seconds ? persistent : live;
    return accounting;
}

Status run_engine(EngineGpu& gpu, const RuntimeSpec& spec, const std::atomic<bool>& stop,
                  InitialApplyReporter& reporter, const EngineSeams& seams) {
    const LogSink& console = seams.console;
    if (!spec.fan.notice.empty()) console.line(spec.fan.notice);

    const RuntimeProfile* profile = selected_profile(spec);
    // Decided once, so the initial apply and the policy loop act on the same answer even if the
    // deep-sleep state changes in between.
    const bool persistence = persistence_wanted(spec, seams);

    const PowerLimitMemory power_memory{seams.power_limit_ledger, spec.gpu.uuid};
    auto outcome = initial_apply(gpu, spec, profile, persistence, console, power_memory);
    if (!outcome) return fail(outcome.error());

    // The GPU, stop flag, reporter, console and clock are held by reference, so the caller's
    // objects must live until the loop has returned.
    PolicyLoopInputs inputs{.gpu = gpu,
                            .gpu_index = spec.gpu.index_at_resolution,
                            .persistence = persistence,
                            .fan_config = spec.fan.config,
                            .fan_enabled = spec.fan.enabled,
                            .outcome = std::move(outcome.value()),
                            .overlay = {},
                            .adaptive = std::nullopt,
                            .savings = std::nullopt,
                            .stop = stop,
                            .reporter = reporter,
                            .console = console,
                            .clock = seams.clock,
                            .power_memory = power_memory};
    // The outcome was moved into the inputs above; from here on it must be read from there, not
    // from the local result.
    inputs.overlay = overlay_setup(spec, inputs.outcome);
    if (spec.adaptive) inputs.adaptive = adaptive_setup(gpu, *spec.adaptive, inputs.outcome, console);
    // The receiver is stopped on every way out, an exception from the loop included: a handle
    // dropped with its thread still joinable would end the process.
    struct ReceiverStop {
        std::optional<LatencyReceiverHandle> handle;
        ~ReceiverStop() { stop_latency_receiver(handle); }
    } latency;
    if (seams.bind_latency) {
        // The callback refers to the seams' console, so the receiver must be stopped before those
        // seams go away.
        latency.handle = seams.bind_latency([&console](std::string_view line) { console.line(std::string(line)); });
    }
    if (latency.handle) inputs.latency = latency.handle->state;
    inputs.savings = start_savings_accounting(spec);

    Status result = seams.policy_loop(inputs);

    // Clean-up in order: the savings accounting, the latency receiver, then everything else.
    inputs.savings.reset();
    // On a normal return the destructor of latency calls this again, so stopping must tolerate a
    // handle already stopped. If the loop throws, only the destructor runs, and it runs before the
    // inputs are destroyed because latency was declared after them.
    stop_latency_receiver(latency.handle);
    return result;
}
