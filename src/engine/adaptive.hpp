// The adaptive tier policy: once per policy-loop tick it judges the game's frame time, the GPU,
// CPU and busiest-thread load and how long the situation has lasted, and either holds the
// current tier or puts another tier's profile on the GPU. It promotes when frames are too
// slow, demotes when they are comfortably fast or the desktop is idle, refuses "performance"
// when the load is CPU-bound, recognises an external frame cap, and undoes a promotion that
// changed nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply.hpp"
#include "engine/gpu.hpp"
#include "engine/lifecycle.hpp"
#include "profile/frametime.hpp"
#include "profile/tiers.hpp"
#include "spec/runtime_spec.hpp"

// Where a frame figure came from: the chosen marker stream, present pacing, or neither.
enum class FrameKind { none, marker, pacing };

struct PendingPromotion {
    std::string previous_tier;
    double frame_value = 0.0;  // ms, at the promotion
    double deadline = 0.0;     // monotonic seconds
    FrameKind kind = FrameKind::none;
    bool operator==(const PendingPromotion&) const = default;
};

// The frame figure under which an external frame cap was recognised.
struct CapLatch {
    double value = 0.0;  // ms
    FrameKind kind = FrameKind::none;  // none: the latch holds the p95 frame time
    bool operator==(const CapLatch&) const = default;
};

// Load figures in whole percent; absent when unknown.
struct TierUtilisation {
    std::optional<double> gpu_pct;
    std::optional<double> cpu_pct;
    std::optional<double> peak_thread_pct;
    bool operator==(const TierUtilisation&) const = default;
};

struct UtilisationSample {
    TierUtilisation figures;
    double time = 0.0;
};

// The tier controller; created once per engine and lent to every tick.
struct AdaptiveTierState {
    std::optional<double> near_slow_since;
    std::optional<double> clearly_slow_since;
    std::optional<double> comfort_since;
    std::optional<double> frame_value;
    FrameKind frame_kind = FrameKind::none;
    std::optional<double> idle_since;
    std::string current_tier;
    std::optional<PendingPromotion> pending_promotion;
    std::optional<CapLatch> cap_latch;
    double last_change = 0.0;  // 0 at creation: the first demotion waits for no dwell
    std::uint32_t cap_confirm_count = 0;
    bool frame_known = false;
    std::deque<UtilisationSample> samples;  // the last 8 s
    AdaptiveThresholds thresholds;
    std::vector<std::string> available_tiers;  // canonical order
    std::map<std::string, RuntimeProfile> profiles;
    std::string last_displayed_tier;
    std::optional<double> last_cpu_bound_notice;
    bool enabled = false;
    // The GPU's remembered power limit: a switch to a tier without a limit puts it back.
    PowerLimitMemory power_memory;
};

// A controller over the profiles' tiers (normalised, canonical order, without repeats), starting
// at start_tier; enabled only when the V/F curve can be written.
AdaptiveTierState new_adaptive_tier_state(const std::map<std::string, RuntimeProfile>& profiles,
                                          std::string start_tier, bool vf_curve_available,
                                          const AdaptiveThresholds& thresholds);

// A decision of one tick: a switch to a tier, or a hold; with its reason word.
struct TierDecision {
    std::optional<std::string> switch_to;
    std::string reason;
    bool operator==(const TierDecision&) const = default;
};

// What one tick did. For a switch that reached the GPU, the new profile's values.
struct AdaptiveTickOutcome {
    TierDecision decision;
    bool switched = false;
    std::optional<std::int64_t> memory_offset_mhz;
    std::optional<std::int64_t> power_limit_w;
    std::string tier_key;
    std::string tier_text;  // the profile's tier label, or the display name
    std::string profile_id;
    std::vector<PlanItem> top_vf_offsets;
    std::vector<PlanItem> plan;  // the plan now on the GPU, for the drift watchdog
};

// One tick: decides, and on a switch applies the tier's profile (V/F curve with memory offset,
// power limit, clock ceiling). A failed switch restores the decision state and the ceiling
// guard as they were. None when the policy is disabled or has fewer than two tiers.
std::optional<AdaptiveTickOutcome> adaptive_policy_tick(AdaptiveTierState& state, const LatencyStatistics* statistics,
                                                        const EngineGpu& gpu, ClockCeilingGuard* ceiling,
                                                        const TierUtilisation& utilisation, double now,
                                                        const LogSink& console);

// After a resume from suspend: forget the sample window, a pending promotion check and that a
// frame time was known, so the game is judged afresh.
void adaptive_forget_history(AdaptiveTierState& state);

// The digits of rint(x) when known, else "n/a".
std::string rounded_or_na(bool known, double x);
