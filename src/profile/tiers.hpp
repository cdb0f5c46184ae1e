// The adaptive profile tiers: their keys and display names, key normalisation, and the
// thresholds of the tier policy derived from an adaptive spec's policy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "spec/runtime_spec.hpp"

struct ProfileTier {
    const char* key;
    const char* display_name;
};

// The three tiers in canonical order, lowest first.
inline constexpr std::array<ProfileTier, 3> kProfileTiers{{
    {"efficiency", "Efficiency"},
    {"balanced", "Balanced"},
    {"performance", "Performance"},
}};

// The tier key a text names (trimmed, any case; short forms and synonyms accepted), else
// fallback.
std::string normalize_tier_key(std::string_view text, std::string_view fallback);

// The display name of a tier key; empty for any other text.
std::string tier_display_name(std::string_view key);

// The thresholds of the tier policy. Frame times in ms, utilisation in percent, times in s.
struct AdaptiveThresholds {
    double comfort_frame_ms = 0;
    double target_frame_ms = 0;
    double clearly_slow_frame_ms = 0;
    double badly_slow_frame_ms = 0;
    std::int64_t near_slow_windows = 0;
    std::int64_t clearly_slow_windows = 0;
    std::int64_t comfort_windows = 0;
    std::int64_t performance_comfort_windows = 0;
    double demote_dwell_s = 0;
    double performance_demote_dwell_s = 0;
    double cpu_bound_gpu_max_pct = 0;
    double cpu_bound_peak_thread_min_pct = 0;
    double cpu_bound_process_min_pct = 0;
    double frame_cap_enter_gpu_pct = 0;
    double frame_cap_exit_gpu_pct = 0;
    std::int64_t frame_cap_confirm_windows = 0;
    double badly_slow_miss_share = 0;
    double frame_cap_exit_pacing_pct = 0;
    double desktop_idle_gpu_pct = 0;
    double desktop_idle_after_s = 0;
    double promotion_check_delay_s = 0;
    double no_effect_band = 0;

    bool operator==(const AdaptiveThresholds&) const = default;
};

// The thresholds for a policy: frame times scale with the target frame time 1000 / target_fps
// against a 16.6 ms reference.
AdaptiveThresholds adaptive_thresholds(const AdaptivePolicySpec& policy);
