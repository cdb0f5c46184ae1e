// Test support: small runtime specs for engine tests, aimed at the default mock GPU (uuid
// "GPU-mock-<index>", supported core clocks 1800..2100 MHz, V/F points 10..13 in MockEngineGpu).
#pragma once

#include <string>

#include "spec/runtime_spec.hpp"

namespace vztest::engine_specs {

// Without a tier key the path and id fall back to "static" while both tier fields stay empty;
// "balanced" gives "/profiles/balanced.json", "profile-balanced" and "Tier balanced". The clocks
// are the same for every tier, so profiles of two tiers can be told apart by path, id and tier
// fields but not by clocks.
inline RuntimeProfile sample_profile(const std::string& tier_key = "") {
    RuntimeProfile profile;
    profile.path = "/profiles/" + (tier_key.empty() ? std::string("static") : tier_key) + ".json";
    profile.profile_id = "profile-" + (tier_key.empty() ? std::string("static") : tier_key);
    profile.profile_tier = tier_key.empty() ? "" : "Tier " + tier_key;
    profile.profile_tier_key = tier_key;
    // In each plan item the last number is the fourth minus the third: 1890 - 1950 = -60 and 1920
    // - 1965 = -45. Change them together.
    profile.plan = {PlanItem{10, 800, 1950, 1890, -60}, PlanItem{11, 810, 1965, 1920, -45}};
    profile.lock_clock_mhz = 1905;
    profile.candidate_voltage_mv = 850;
    profile.memory_offset_mhz = 500;
    profile.power_limit_w = 250;
    profile.flatten_target.source = "scan";
    // Repeats lock_clock_mhz above; both stay below the 1950 ceiling and within the mock's
    // supported clocks.
    profile.flatten_target.lock_clock_mhz = 1905;
    profile.flatten_target.tail_point_count = 4;
    profile.flatten_target.ceiling_clock_mhz = 1950;
    return profile;
}

// A static profile that GPU 0 of the fake driver libraries accepts: two points of its curve, a
// memory offset, a power limit and a clock ceiling between its 15 MHz clock steps.
inline RuntimeProfile simulated_gpu_profile() {
    RuntimeProfile profile;
    profile.path = "/home/user/.config/dizizored/auto-uv-profiles/scan.json";
    profile.profile_id = "scan-1";
    // The same arithmetic holds here: 1350 - 1410 = -60 and 1385 - 1430 = -45.
    profile.plan = {PlanItem{60, 825, 1410, 1350, -60}, PlanItem{61, 831, 1430, 1385, -45}};
    profile.lock_clock_mhz = 1905;
    profile.candidate_voltage_mv = 850;
    profile.memory_offset_mhz = 500;
    profile.power_limit_w = 180;
    profile.flatten_target.source = "scan";
    profile.flatten_target.lock_clock_mhz = 1905;
    // 1952 falls between the steps 1950 (130 * 15) and 1965.
    profile.flatten_target.ceiling_clock_mhz = 1952;
    return profile;
}

// Fills what the three modes share and leaves the mode to the caller. Uuid and index both come
// from gpu_index, so they name the same mock GPU: 1 gives "GPU-mock-1" and index 1.
inline RuntimeSpec base_spec(std::uint32_t gpu_index = 0) {
    RuntimeSpec spec;
    spec.format_version = 1;
    spec.gpu.uuid = "GPU-mock-" + std::to_string(gpu_index);
    spec.gpu.index_at_resolution = gpu_index;
    spec.fan.config.poll_interval_s = 1.0;
    spec.fan.config.mode = "linear";
    spec.overlay.update_interval_s = 2;
    return spec;
}

inline RuntimeSpec stock_spec() {
    RuntimeSpec spec = base_spec();
    spec.mode = RuntimeMode::Stock;
    return spec;
}

// The default profile has no tier key. The argument is taken by value, so a test can alter a
// profile and pass it in without affecting its own copy.
inline RuntimeSpec static_spec(RuntimeProfile profile = sample_profile()) {
    RuntimeSpec spec = base_spec();
    spec.mode = RuntimeMode::Static;
    spec.static_profile = std::move(profile);
    return spec;
}

// Builds one sample_profile per listed tier, stored under the tier's name. initial_tier is not
// checked against the list, so a test can also name a tier that has no profile.
inline RuntimeSpec adaptive_spec(std::initializer_list<std::string> tiers, const std::string& initial_tier) {
    RuntimeSpec spec = base_spec();
    spec.mode = RuntimeMode::Adaptive;
    AdaptiveSpec adaptive;
    adaptive.initial_tier = initial_tier;
    for (const auto& tier : tiers) adaptive.profiles[tier] = sample_profile(tier);
    adaptive.policy.target_fps = 60.0;
    adaptive.policy.target_slow_windows = 2;
    adaptive.policy.near_slow_windows = 1;
    adaptive.policy.comfort_windows = 4;
    adaptive.policy.performance_comfort_windows = 6;
    adaptive.policy.demote_dwell_s = 20;
    adaptive.policy.performance_demote_dwell_s = 30;
    adaptive.policy.cpu_bound_gpu_util_max_pct = 70;
    adaptive.policy.cpu_bound_peak_thread_min_pct = 90;
    adaptive.policy.cpu_bound_process_util_min_pct = 80;
    spec.adaptive = std::move(adaptive);
    return spec;
}

}  // namespace vztest::engine_specs
