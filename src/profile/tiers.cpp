/*
 * Turns user-written tier names into canonical keys, keys into display names, and an adaptive
 * policy into the numbers the tier policy compares against. The functions keep no state; the two
 * lookups scan small constant tables, and a key from the first can be passed to the second.
 */
#include "profile/tiers.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace {

struct TierAlias {
    std::string_view text;
    std::string_view key;
};

// Texts must be lower case, because the input is lowered before the comparison. The canonical keys
// are listed too, so that they map to themselves.
constexpr TierAlias kTierAliases[] = {
    {"eff", "efficiency"},  {"efficiency", "efficiency"},   {"bal", "balanced"},
    {"balance", "balanced"}, {"balanced", "balanced"},       {"normal", "balanced"},
    {"perf", "performance"}, {"performance", "performance"}, {"aggressive", "performance"},
};

}  // namespace

std::string normalize_tier_key(std::string_view text, std::string_view fallback) {
    const std::string word = ascii_lower(trim_ascii_whitespace(text));
    for (const auto& alias : kTierAliases) {
        if (alias.text == word) return std::string(alias.key);
    }
    // Empty or unknown text ends here; the fallback is returned as given, without a check that it
    // is a tier key.
    return std::string(fallback);
}

// Compares exactly, so "Perf" gives an empty name unless normalize_tier_key has made it
// "performance" first.
std::string tier_display_name(std::string_view key) {
    for (const auto& tier : kProfileTiers) {
        if (key == tier.key) return tier.display_name;
    }
    return {};
}

AdaptiveThresholds adaptive_thresholds(const AdaptivePolicySpec& policy) {
    const double target_ms = 1000.0 / policy.target_fps;
    // At 120 fps the target is 8.33 ms and the scale about 0.502, giving comfort 7.28, clearly
    // slow 9.29 and badly slow 11.04 ms.
    const double scale = target_ms / 16.6;
    AdaptiveThresholds thresholds;
    thresholds.comfort_frame_ms = 14.5 * scale;
    thresholds.target_frame_ms = target_ms;
    thresholds.clearly_slow_frame_ms = 18.5 * scale;
    thresholds.badly_slow_frame_ms = 22.0 * scale;
    thresholds.near_slow_windows = policy.target_slow_windows;
    thresholds.clearly_slow_windows = policy.near_slow_windows;
    thresholds.comfort_windows = policy.comfort_windows;
    thresholds.performance_comfort_windows = policy.performance_comfort_windows;
    thresholds.demote_dwell_s = policy.demote_dwell_s;
    thresholds.performance_demote_dwell_s = policy.performance_demote_dwell_s;
    thresholds.cpu_bound_gpu_max_pct = policy.cpu_bound_gpu_util_max_pct;
    thresholds.cpu_bound_peak_thread_min_pct = policy.cpu_bound_peak_thread_min_pct;
    thresholds.cpu_bound_process_min_pct = policy.cpu_bound_process_util_min_pct;
    thresholds.frame_cap_enter_gpu_pct = policy.frame_cap_enter_gpu_pct;
    thresholds.frame_cap_exit_gpu_pct = policy.frame_cap_exit_gpu_pct;
    thresholds.frame_cap_confirm_windows = policy.frame_cap_confirm_windows;
    // Fixed here, like the promotion delay and no-effect band below; the policy cannot change
    // them.
    thresholds.badly_slow_miss_share = 0.5;
    thresholds.frame_cap_exit_pacing_pct = policy.frame_cap_exit_pacing_pct;
    thresholds.desktop_idle_gpu_pct = policy.desktop_idle_gpu_pct;
    thresholds.desktop_idle_after_s = policy.desktop_idle_after_s;
    thresholds.promotion_check_delay_s = 6.0;
    thresholds.no_effect_band = 0.02;
    return thresholds;
}
