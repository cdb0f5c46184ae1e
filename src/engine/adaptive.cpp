/*
 * Picks a GPU tuning tier from frame times and utilisation and applies that tier's profile. Each
 * tick condenses the measurements into figures, lets TierDecider choose a hold or a switch, and
 * puts the profile on the GPU when a switch was chosen. All memory between ticks, such as slow and
 * comfort streaks, the sample window, a promotion under test and a detected frame cap, lives in
 * AdaptiveTierState. The decider changes that state before the hardware is touched, so a snapshot
 * taken at the start of the tick undoes the decision when applying fails. Times are seconds on the
 * caller's clock and must not run backwards.
 */
#include "engine/adaptive.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace {

// Seconds one evaluation window lasts: n windows hold for (n - 1) windows of time.
constexpr double kWindowSeconds = 3.0;
// Utilisation samples older than this leave the window.
constexpr double kSampleWindowSeconds = 8.0;
// The CPU-bound notice is repeated at most this often.
constexpr double kCpuBoundNoticeSeconds = 30.0;
// This tier has its own dwell and comfort settings and is the one cpu_bound_check can withhold.
const std::string kPerformance = "performance";

// Three windows need 6 seconds, from the first to the third. One window, zero or a negative count
// needs none, so the condition holds on its first tick.
double windows_duration(std::int64_t windows) {
    return static_cast<double>(std::max<std::int64_t>(windows - 1, 0)) * kWindowSeconds;
}

// A cap latch without a p50 figure stores the p95 frame time under the kind none, hence the last
// word.
const char* kind_word(FrameKind kind) {
    switch (kind) {
        case FrameKind::marker: return "marker";
        case FrameKind::pacing: return "pacing";
        case FrameKind::none: break;
    }
    return "p95";
}

// The part of the controller that a failed switch puts back as it was.
struct DecisionSnapshot {
    std::string current_tier;
    double last_change = 0.0;
    std::optional<double> near_slow_since;
    std::optional<double> clearly_slow_since;
    std::optional<double> comfort_since;
    std::optional<double> frame_value;
    FrameKind frame_kind = FrameKind::none;
    std::optional<PendingPromotion> pending_promotion;
    std::optional<CapLatch> cap_latch;

    // The values must follow the order of the fields. Several neighbours have the same type, so
    // swapping two would compile and restore the wrong streak.
    static DecisionSnapshot of(const AdaptiveTierState& s) {
        return {s.current_tier,   s.last_change, s.near_slow_since,   s.clearly_slow_since, s.comfort_since,
                s.frame_value,    s.frame_kind,  s.pending_promotion, s.cap_latch};
    }
    // The samples, idle_since, cap_confirm_count and frame_known are not put back: they keep what
    // the tick wrote, also after a failed switch.
    void restore(AdaptiveTierState& s) const {
        s.current_tier = current_tier;
        s.last_change = last_change;
        s.near_slow_since = near_slow_since;
        s.clearly_slow_since = clearly_slow_since;
        s.comfort_since = comfort_since;
        s.frame_value = frame_value;
        s.frame_kind = frame_kind;
        s.pending_promotion = pending_promotion;
        s.cap_latch = cap_latch;
    }
};

// The figures one tick decides on.
struct TickFigures {
    std::optional<double> frame_time;  // F, the p95 frame time
    std::optional<double> frame_value;  // the frame figure
    FrameKind frame_kind = FrameKind::none;
    // Points into the statistics passed to the tick and is null without a summary, so it must not
    // be kept longer.
    const FrameTimeSummary* summary = nullptr;
    TierUtilisation own;     // this tick's values
    TierUtilisation window;  // the means over the sample window
};

// The decision steps of one tick over the controller.
class TierDecider {
public:
    // Holds references to the state, its thresholds and the figures, so a decider is made for one
    // tick and must not outlive them.
    TierDecider(AdaptiveTierState& state, const TickFigures& figures, double now)
        : s_(state), f_(figures), t_(state.thresholds), now_(now) {}

    TierDecision decide() {
        // Covers a start tier without a profile, as new_adaptive_tier_state does not check it. The
        // first tier is used, and dwell times count from now. front needs a non-empty list, which
        // adaptive_policy_tick ensures.
        if (!is_available(s_.current_tier)) {
            s_.current_tier = s_.available_tiers.front();
            s_.last_change = now_;
            clear_streaks();
            return {s_.current_tier, "snap-to-available"};
        }
        if (!f_.frame_time) return without_frame_time();
        return with_frame_time(*f_.frame_time);
    }

private:
    TierDecision without_frame_time() {
        // Both were measured on frames that are no longer seen, so neither may influence what
        // follows.
        s_.pending_promotion.reset();
        s_.cap_latch.reset();
        const double idle_pct = t_.desktop_idle_gpu_pct;
        // With no GPU reading at all the load is unknown and counts as busy. If just this tick
        // lacks one, the window mean decides; otherwise either value above the limit is enough.
        const bool busy = (f_.own.gpu_pct && *f_.own.gpu_pct > idle_pct) || (!f_.own.gpu_pct && !window_has_gpu()) ||
                          (f_.window.gpu_pct && *f_.window.gpu_pct > idle_pct);
        if (busy) {
            clear_streaks();
            s_.idle_since.reset();
            return hold("no-sample");
        }
        if (!s_.idle_since) s_.idle_since = now_;
        // The comfort streak may start only after this wait. With desktop_idle_after_s at 10 and 3
        // comfort windows, a streak begun at second 10 is complete at second 16, if the dwell time
        // has passed too.
        if (now_ - *s_.idle_since < t_.desktop_idle_after_s) return hold("desktop-idle-wait");
        return demote_if_due("desktop-idle");
    }

    TierDecision with_frame_time(double frame_time) {
        s_.idle_since.reset();

        // Judges an earlier promotion once its delay is over. This comes before the latch test
        // because it can set a latch itself.
        if (s_.pending_promotion && now_ >= s_.pending_promotion->deadline) {
            const PendingPromotion promotion = *s_.pending_promotion;
            s_.pending_promotion.reset();
            // An unknown GPU load counts as not busy here.
            const bool gpu_not_busy = !f_.window.gpu_pct || *f_.window.gpu_pct < t_.frame_cap_exit_gpu_pct;
            // The figure must be of the same kind, as marker and pacing times are not comparable.
            // With 20 ms before the promotion and a band of 0.05, anything from 19 to 21 ms counts
            // as no effect. Otherwise the test is over and the tick goes on.
            if (gpu_not_busy && f_.frame_value && f_.frame_kind == promotion.kind &&
                std::fabs(*f_.frame_value - promotion.frame_value) <= t_.no_effect_band * promotion.frame_value) {
                // The latch outlives the switch back, since make_tier_decision leaves it alone.
                // Without it, the next slow ticks could start the same useless promotion again.
                s_.cap_latch = latch_now(frame_time);
                return make_tier_decision(promotion.previous_tier, "promotion-had-no-effect");
            }
        }

        if (s_.cap_latch) {
            // Copied because the reset below destroys the stored latch while its value is still
            // needed.
            const CapLatch latch = *s_.cap_latch;
            const bool marker_kind = latch.kind != FrameKind::none;
            // A latch can be compared just with its own kind of figure. A GPU load at the exit
            // limit shows that the cap no longer holds the GPU back.
            const bool released = f_.frame_kind != latch.kind || (marker_kind && !f_.frame_value) ||
                                  (f_.window.gpu_pct && *f_.window.gpu_pct >= t_.frame_cap_exit_gpu_pct);
            if (released) {
                s_.cap_latch.reset();
            } else {
                // The band is a ratio: at 10 percent a latch of 16.5 ms holds from 15.0 to 18.15
                // ms. Inside it a lower tier may serve as well, so demotion is tried.
                const double band = 1.0 + t_.frame_cap_exit_pacing_pct / 100.0;
                const double figure = marker_kind ? *f_.frame_value : frame_time;
                if (latch.value / band <= figure && figure <= latch.value * band) {
                    return demote_if_due("externally-capped-held");
                }
                // Outside the band the latch is dropped and this same tick is judged by the normal
                // rules.
                s_.cap_latch.reset();
            }
        }

        if (frame_time <= t_.target_frame_ms) {
            s_.cap_confirm_count = 0;
            return comfort_or_target(frame_time);
        }
        if (capped_by_frame_limit()) {
            ++s_.cap_confirm_count;
            // The max comes before the cast, as a negative setting would turn into a huge unsigned
            // count. With 3 windows two ticks wait and the third latches; 0 or 1 latches at once.
            if (s_.cap_confirm_count >= static_cast<std::uint64_t>(std::max<std::int64_t>(t_.frame_cap_confirm_windows, 0))) {
                s_.cap_confirm_count = 0;
                s_.cap_latch = latch_now(frame_time);
                return demote_if_due("externally-capped");
            }
            return hold("externally-capped-confirm");
        }
        s_.cap_confirm_count = 0;

        // The one slow case without a streak: it aims straight for the top tier. If not confirmed,
        // the tick falls through to the slower clearly-slow path.
        if (frame_time > t_.badly_slow_frame_ms && badly_slow_confirmed()) {
            return cpu_bound_check(s_.available_tiers.back(), "badly-slow");
        }
        if (frame_time > t_.clearly_slow_frame_ms) {
            // Each slow band keeps its own streak and clears the other's, so frame times that
            // swing between the bands start the wait anew each time.
            s_.near_slow_since.reset();
            s_.comfort_since.reset();
            if (!s_.clearly_slow_since) s_.clearly_slow_since = now_;
            // With 3 windows a streak begun at second 100 asks for the next tier at second 106.
            if (now_ - *s_.clearly_slow_since >= windows_duration(t_.clearly_slow_windows)) {
                return cpu_bound_check(next_tier_up(), "clearly-slow");
            }
            return hold("clearly-slow-wait");
        }
        // Reached by frame times above the target but not above clearly_slow_frame_ms.
        s_.clearly_slow_since.reset();
        s_.comfort_since.reset();
        if (!s_.near_slow_since) s_.near_slow_since = now_;
        if (now_ - *s_.near_slow_since >= windows_duration(t_.near_slow_windows)) {
            return cpu_bound_check(next_tier_up(), "near-slow");
        }
        return hold("near-slow-wait");
    }

    TierDecision comfort_or_target(double frame_time) {
        // Between the comfort limit and the target the tier fits. Clearing the streaks there means
        // one such tick restarts the wait for a demotion.
        if (frame_time <= t_.comfort_frame_ms) return demote_if_due("comfort");
        clear_streaks();
        return hold("target-ok");
    }

    // Frames are slow but the GPU idles and no CPU thread is saturated: something else caps
    // the frame rate, and a faster tier would change nothing.
    bool capped_by_frame_limit() const {
        // Without a GPU reading no cap is assumed, and the slow-frame rules apply.
        if (!f_.window.gpu_pct || *f_.window.gpu_pct > t_.frame_cap_enter_gpu_pct) return false;
        return !cpu_busy();
    }

    // Either figure is enough: one saturated thread can limit a game while the process as a whole
    // looks lightly loaded. Unknown values do not count as busy.
    bool cpu_busy() const {
        return (f_.window.peak_thread_pct && *f_.window.peak_thread_pct >= t_.cpu_bound_peak_thread_min_pct) ||
               (f_.window.cpu_pct && *f_.window.cpu_pct >= t_.cpu_bound_process_min_pct);
    }

    bool badly_slow_confirmed() const {
        // Without a summary the p95 time alone has to do.
        if (!f_.summary) return true;
        const FrameTimeSummary& summary = *f_.summary;
        // The median must miss the target too, so a few long frames that lift just the p95 do not
        // force the top tier. It is in microseconds: 25000 is compared as 25 ms.
        return static_cast<double>(summary.p50_us) / 1000.0 > t_.target_frame_ms &&
               (!summary.has_target || summary.miss_ratio >= t_.badly_slow_miss_share);
    }

    // The kind stored here decides what later ticks compare with: the p50 figure of the same kind,
    // or the p95 time for none.
    CapLatch latch_now(double frame_time) const {
        if (f_.frame_kind != FrameKind::none && f_.frame_value) return {*f_.frame_value, f_.frame_kind};
        return {frame_time, FrameKind::none};
    }

    TierDecision demote_if_due(const std::string& reason) {
        s_.near_slow_since.reset();
        s_.clearly_slow_since.reset();
        // Comfort, an idle desktop and a frame cap share this streak, so moving from one to
        // another does not restart the wait.
        if (!s_.comfort_since) s_.comfort_since = now_;
        const bool from_top = s_.current_tier == kPerformance;
        const double dwell = from_top ? t_.performance_demote_dwell_s : t_.demote_dwell_s;
        const std::int64_t windows = from_top ? t_.performance_comfort_windows : t_.comfort_windows;
        // Both waits must be over. With a dwell of 20 s, 3 windows, the last switch at 100 and
        // comfort since 116, the dwell ends at 120 but the demotion comes at 122.
        if (now_ - s_.last_change >= dwell && now_ - *s_.comfort_since >= windows_duration(windows)) {
            // On the lowest tier tier_below gives the current one, which make_tier_decision turns
            // into a hold.
            return make_tier_decision(tier_below(), reason);
        }
        return hold(reason + "-wait");
    }

    TierDecision cpu_bound_check(const std::string& target, const std::string& reason) {
        // Applies just when the GPU has room and the CPU is the limit, as more GPU speed would
        // then not help. Other targets are never withheld.
        if (target == kPerformance && f_.window.gpu_pct && *f_.window.gpu_pct <= t_.cpu_bound_gpu_max_pct &&
            cpu_busy()) {
            std::string cap_tier;
            // The last match wins, giving the highest tier other than the top one. With no such
            // tier the name stays empty, its position is -1 and the request is held.
            for (const std::string& tier : s_.available_tiers) {
                if (tier != kPerformance) cap_tier = tier;
            }
            if (position(cap_tier) > position(s_.current_tier)) {
                return make_tier_decision(cap_tier, "cpu-bound-performance-cap");
            }
            // The slow streaks start over, so after a block the request returns only when their
            // wait has passed again.
            clear_streaks();
            return hold("cpu-bound-performance-block");
        }
        // Taken before make_tier_decision overwrites the current tier; the promotion test needs it
        // to know where to go back to.
        const std::string previous = s_.current_tier;
        TierDecision decision = make_tier_decision(target, reason);
        if (decision.switch_to && position(*decision.switch_to) > position(previous) && f_.frame_value &&
            *f_.frame_value > 0.0 && f_.frame_kind != FrameKind::none) {
            // Must follow make_tier_decision, which drops any pending test. The frame figure from
            // before the switch is the base of the comparison, so a promotion without a positive
            // one goes untested.
            s_.pending_promotion = PendingPromotion{previous, *f_.frame_value, now_ + t_.promotion_check_delay_s,
                                                    f_.frame_kind};
        }
        return decision;
    }

    TierDecision make_tier_decision(const std::string& target, const std::string& reason) {
        const std::string tier = normalize_tier_key(target, s_.current_tier);
        // Streaks end even if the tier stays the same, so a request at the top tier has to build
        // up again.
        clear_streaks();
        if (tier == s_.current_tier) return hold(reason + "-already");
        // The state names the new tier before its profile is on the GPU; adaptive_policy_tick
        // takes this back if applying fails.
        s_.current_tier = tier;
        s_.last_change = now_;
        s_.pending_promotion.reset();
        return {tier, reason};
    }

    std::string next_tier_up() const {
        const auto& tiers = s_.available_tiers;
        const std::ptrdiff_t at = position(s_.current_tier);
        if (at < 0) return tiers.size() > 1 ? tiers[1] : tiers.front();
        // The top tier is its own successor, which ends as a hold with "-already" in the reason.
        return tiers[std::min<std::size_t>(static_cast<std::size_t>(at) + 1, tiers.size() - 1)];
    }

    std::string tier_below() const {
        const std::ptrdiff_t at = position(s_.current_tier);
        return at > 0 ? s_.available_tiers[static_cast<std::size_t>(at) - 1] : s_.current_tier;
    }

    // Tiers are ranked by their place in available_tiers. An unknown tier gives -1 and so ranks
    // below the others.
    std::ptrdiff_t position(const std::string& tier) const {
        const auto& tiers = s_.available_tiers;
        const auto found = std::find(tiers.begin(), tiers.end(), tier);
        return found == tiers.end() ? -1 : found - tiers.begin();
    }

    bool is_available(const std::string& tier) const { return position(tier) >= 0; }

    bool window_has_gpu() const {
        return std::any_of(s_.samples.begin(), s_.samples.end(),
                           [](const UtilisationSample& sample) { return sample.figures.gpu_pct.has_value(); });
    }

    void clear_streaks() {
        s_.near_slow_since.reset();
        s_.clearly_slow_since.reset();
        s_.comfort_since.reset();
    }

    static TierDecision hold(std::string reason) { return {std::nullopt, std::move(reason)}; }

    AdaptiveTierState& s_;
    const TickFigures& f_;
    const AdaptiveThresholds& t_;
    double now_;
};

// The mean of the known values of one figure over the window, else the tick's own value.
std::optional<double> window_mean(const std::deque<UtilisationSample>& samples,
                                  std::optional<double> TierUtilisation::*figure, std::optional<double> own) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const UtilisationSample& sample : samples) {
        // Ticks without the value are left out instead of counting as 0: readings of 40, none and
        // 60 give 50.
        if (const auto& value = sample.figures.*figure) {
            sum += *value;
            ++count;
        }
    }
    if (count == 0) return own;
    return sum / static_cast<double>(count);
}

TickFigures tick_figures(AdaptiveTierState& state, const LatencyStatistics* statistics,
                         const TierUtilisation& utilisation, double now) {
    TickFigures figures;
    figures.own = utilisation;
    if (statistics) {
        // Marker times are preferred over present times. With neither, the kind stays none, and
        // promotions are not tested.
        if (statistics->marker_p50_ms) {
            figures.frame_value = statistics->marker_p50_ms;
            figures.frame_kind = FrameKind::marker;
        } else if (statistics->present_p50_ms) {
            figures.frame_value = statistics->present_p50_ms;
            figures.frame_kind = FrameKind::pacing;
        }
        figures.frame_time = statistics->frame_time_ms;
        if (statistics->frame_summary) figures.summary = &*statistics->frame_summary;
    }

    // True on the first tick with frame times after one without, so frame_known must be updated
    // only after this test.
    if (figures.frame_time && !state.frame_known) {
        // A game has just started: judge it afresh.
        state.near_slow_since.reset();
        state.clearly_slow_since.reset();
        state.comfort_since.reset();
        state.pending_promotion.reset();
        state.cap_confirm_count = 0;
        // This tick's sample is not stored either, so the means below fall back to its own values
        // and no load from before the game counts.
        state.samples.clear();
    } else {
        state.samples.push_back({utilisation, now});
        // At second 20 a sample from 12 is exactly 8 seconds old and stays; one from 11.9 goes.
        while (!state.samples.empty() && now - state.samples.front().time > kSampleWindowSeconds) {
            state.samples.pop_front();
        }
    }
    figures.window = {window_mean(state.samples, &TierUtilisation::gpu_pct, utilisation.gpu_pct),
                      window_mean(state.samples, &TierUtilisation::cpu_pct, utilisation.cpu_pct),
                      window_mean(state.samples, &TierUtilisation::peak_thread_pct, utilisation.peak_thread_pct)};

    state.frame_value = figures.frame_value;
    state.frame_kind = figures.frame_kind;
    state.frame_known = figures.frame_time.has_value();
    return figures;
}

// Figures that are unknown are left out of the line, while the state of the cap latch is given
// either way.
std::string switch_figures_text(const AdaptiveTierState& state, const TickFigures& f) {
    std::vector<std::string> parts;
    if (f.frame_time) parts.push_back("p95=" + one_decimal_text(*f.frame_time) + "ms");
    if (f.frame_value && f.frame_kind != FrameKind::none) {
        parts.push_back("p50=" + one_decimal_text(*f.frame_value) + "ms(" + kind_word(f.frame_kind) + ")");
    }
    if (f.summary && f.summary->has_target) parts.push_back("miss=" + rounded_text(f.summary->miss_ratio * 100.0) + "%");
    if (f.window.gpu_pct) parts.push_back("gpu=" + rounded_text(*f.window.gpu_pct) + "%");
    if (f.window.cpu_pct) parts.push_back("cpu=" + rounded_text(*f.window.cpu_pct) + "%");
    if (f.window.peak_thread_pct) parts.push_back("peak=" + rounded_text(*f.window.peak_thread_pct) + "%");
    if (state.cap_latch) {
        parts.push_back("cap-latch=" + one_decimal_text(state.cap_latch->value) + "ms(" + kind_word(state.cap_latch->kind) +
                        ")");
    } else {
        parts.push_back("cap-latch=off");
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

// Puts the tier's profile on the GPU: clock offsets (the core offset back to 0), curve, power
// limit, then the clock ceiling of the profile's flatten target.
Result<AdaptiveTickOutcome> apply_tier_profile(const RuntimeProfile& profile, const std::string& tier,
                                               const EngineGpu& gpu, ClockCeilingGuard* ceiling,
                                               const PowerLimitMemory& power_memory, const LogSink& console) {
    const std::string label = "adaptive " + tier_display_name(tier) + " profile";
    // The steps run in a fixed order, and the first failure skips the rest.
    if (auto cleared = clear_core_clock_offset(gpu, label, console); !cleared) return fail(cleared.error());
    auto memory = apply_profile_memory_state(gpu, label, profile.memory_offset_mhz);
    if (!memory) return fail(memory.error());
    if (auto curve = apply_final_vf_curve(gpu, label, std::nullopt, profile.plan); !curve) return fail(curve.error());
    auto power = apply_profile_power_state(gpu, label, profile.power_limit_w, console, power_memory);
    if (!power) return fail(power.error());
    if (ceiling) {
        // Stored even when no ceiling is in force, so a later lock uses the new profile's target.
        ceiling->flatten_target = profile.flatten_target;
        if (ceiling->applied) {
            if (GpuStatus reset = gpu.backend().reset_locked_core_clocks(); !reset) return fail(reset.error().message);
            // Cleared before the new lock is tried: if that fails, the caller sees from this flag
            // that the old lock is gone and takes it again.
            ceiling->applied = false;
            if (GpuStatus locked = configure_clock_ceiling(*ceiling); !locked) return fail(locked.error().message);
        }
    }
    AdaptiveTickOutcome outcome;
    outcome.switched = true;
    // The values the apply calls returned are reported, not those the profile asked for.
    outcome.memory_offset_mhz = *memory;
    outcome.power_limit_w = *power;
    outcome.tier_key = tier;
    outcome.tier_text = std::string(trim_ascii_whitespace(profile.profile_tier));
    if (outcome.tier_text.empty()) outcome.tier_text = tier_display_name(tier);
    outcome.profile_id = profile.profile_id;
    outcome.top_vf_offsets = top_vf_offsets(profile.plan);
    outcome.plan = profile.plan;
    return outcome;
}

}  // namespace

AdaptiveTierState new_adaptive_tier_state(const std::map<std::string, RuntimeProfile>& profiles,
                                          std::string start_tier, bool vf_curve_available,
                                          const AdaptiveThresholds& thresholds) {
    AdaptiveTierState state;
    std::map<std::string, RuntimeProfile> by_tier;
    // emplace keeps the first entry, so when two keys normalise to the same tier, the one earlier
    // in map order wins.
    for (const auto& [key, profile] : profiles) by_tier.emplace(normalize_tier_key(key, key), profile);
    // Walks kProfileTiers instead of the map, since the order of available_tiers is the ranking by
    // which tiers go up and down, and map order is alphabetical.
    for (const ProfileTier& tier : kProfileTiers) {
        if (by_tier.contains(tier.key)) state.available_tiers.emplace_back(tier.key);
    }
    state.profiles = std::move(by_tier);
    state.current_tier = std::move(start_tier);
    state.thresholds = thresholds;
    state.enabled = vf_curve_available;
    return state;
}

std::optional<AdaptiveTickOutcome> adaptive_policy_tick(AdaptiveTierState& state, const LatencyStatistics* statistics,
                                                        const EngineGpu& gpu, ClockCeilingGuard* ceiling,
                                                        const TierUtilisation& utilisation, double now,
                                                        const LogSink& console) {
    // With fewer than two tiers there is nothing to switch between, and the state stays untouched.
    if (!state.enabled || state.available_tiers.size() < 2) return std::nullopt;
    // Taken before tick_figures, which already changes streaks and frame values.
    const DecisionSnapshot snapshot = DecisionSnapshot::of(state);
    const TickFigures figures = tick_figures(state, statistics, utilisation, now);

    AdaptiveTickOutcome outcome;
    outcome.decision = TierDecider(state, figures, now).decide();
    const TierDecision& decision = outcome.decision;

    // Matches the reason text set in cpu_bound_check, so the two must change together.
    if (decision.reason == "cpu-bound-performance-block" &&
        (!state.last_cpu_bound_notice || now - *state.last_cpu_bound_notice >= kCpuBoundNoticeSeconds)) {
        const TierUtilisation& own = utilisation;
        console.line("Adaptive Auto-UV held below Performance: reason=cpu-bound gpu=" +
                     rounded_or_na(own.gpu_pct.has_value(), own.gpu_pct.value_or(0)) +
                     "% cpu=" + rounded_or_na(own.cpu_pct.has_value(), own.cpu_pct.value_or(0)) +
                     "% cpu-t=" + rounded_or_na(own.peak_thread_pct.has_value(), own.peak_thread_pct.value_or(0)) + "%.");
        state.last_cpu_bound_notice = now;
    }
    if (!decision.switch_to) return outcome;

    const std::string& tier = *decision.switch_to;
    const auto profile = state.profiles.find(tier);
    // A copy, because apply_tier_profile changes the guard before all of its steps have succeeded.
    const std::optional<ClockCeilingGuard> ceiling_before = ceiling ? std::optional(*ceiling) : std::nullopt;
    Result<AdaptiveTickOutcome> applied =
        profile == state.profiles.end() ? Result<AdaptiveTickOutcome>(fail("no profile for tier " + tier))
                                        : apply_tier_profile(profile->second, tier, gpu, ceiling, state.power_memory, console);
    if (!applied) {
        snapshot.restore(state);
        if (ceiling && ceiling_before) {
            // The switch may have released the lock before it failed to take the new one: keep
            // the old ceiling in force rather than leave the clocks unlocked for good.
            const bool released = ceiling_before->applied && !ceiling->applied;
            *ceiling = *ceiling_before;
            if (released) (void)configure_clock_ceiling(*ceiling);
        }
        console.line("Adaptive Auto-UV switch failed: tier=" + tier_display_name(tier) + " reason=" + decision.reason +
                     " error=" + applied.error());
        // The decision still names the wanted tier although the state went back; switched is set
        // only by a profile that was applied.
        return outcome;
    }

    // The outcome from apply_tier_profile carries no decision, so it is saved across the
    // assignment. It must be back before tier is read again, because tier refers to the text
    // inside it.
    TierDecision kept = outcome.decision;
    outcome = std::move(applied).value();
    outcome.decision = std::move(kept);
    const std::string previous = state.last_displayed_tier.empty() ? "?" : state.last_displayed_tier;
    state.last_displayed_tier = tier_display_name(tier);
    console.line(status_message("tier", {previous + " → " + state.last_displayed_tier, outcome.decision.reason,
                                         switch_figures_text(state, figures)}));
    return outcome;
}

void adaptive_forget_history(AdaptiveTierState& state) {
    state.samples.clear();
    state.pending_promotion.reset();
    // Makes the next tick with frame times count as a new game, which clears the streaks as well.
    // The current tier, its last change and a cap latch are kept.
    state.frame_known = false;
}

std::string rounded_or_na(bool known, double x) { return known ? rounded_text(x) : "n/a"; }
