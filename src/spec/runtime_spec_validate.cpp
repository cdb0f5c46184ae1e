// Validation of read runtime specs, and the accessors derived from a spec.
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8_text.hpp"
#include "spec/runtime_spec.hpp"

namespace {

// Empty once Unicode white space is trimmed from both ends.
bool spec_is_blank(std::string_view text) {
    // Steps one code point at a time, by the length that decode_utf8 reports, so multi-byte spaces
    // are recognised. The first other character ends the walk. An invalid byte sequence counts as
    // content, so such a text is not blank, while an empty text is.
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = decode_utf8(text, at);
        if (!sequence.valid || !is_unicode_whitespace(sequence.code_point)) return false;
        at += sequence.length;
    }
    return true;
}

// Both bounds are included. NaN fails both comparisons and so is out of range.
bool in_range(double value, double lowest, double highest) { return value >= lowest && value <= highest; }

// For values whose single message covers both tests. The fan checks test finiteness separately,
// because there it has a message of its own.
bool finite_in_range(double value, double lowest, double highest) {
    return std::isfinite(value) && in_range(value, lowest, highest);
}

// Pairs a value with the key used in its message, so that one loop can test several fields against
// the same range. The order of the array entries decides which failure is reported first.
template <class T>
struct NamedValue {
    std::string_view name;
    T value;
};

// Tests each number on its own first and compares them with each other last, so the comparisons
// only see finite values. A default-constructed policy does not pass: its target_fps of 0 is below
// 1.
Status validate_adaptive_policy(const AdaptivePolicySpec& policy) {
    if (!finite_in_range(policy.target_fps, 1, 1000)) return fail("adaptive target_fps must be finite and in 1..1000");

    const NamedValue<std::int64_t> windows[] = {
        {"target_slow_windows", policy.target_slow_windows},
        {"near_slow_windows", policy.near_slow_windows},
        {"comfort_windows", policy.comfort_windows},
        {"performance_comfort_windows", policy.performance_comfort_windows},
        {"frame_cap_confirm_windows", policy.frame_cap_confirm_windows},
    };
    for (const auto& [name, value] : windows) {
        if (value < 1 || value > 120) return fail("adaptive " + std::string(name) + " must be in 1..120");
    }

    const NamedValue<double> durations[] = {
        {"demote_dwell_s", policy.demote_dwell_s},
        {"performance_demote_dwell_s", policy.performance_demote_dwell_s},
        {"desktop_idle_after_s", policy.desktop_idle_after_s},
    };
    // Zero is a permitted duration, unlike the window counts above, which start at 1.
    for (const auto& [name, value] : durations) {
        if (!finite_in_range(value, 0, 3600)) {
            return fail("adaptive " + std::string(name) + " must be finite and in 0..3600");
        }
    }

    const NamedValue<double> percentages[] = {
        {"cpu_bound_gpu_util_max_pct", policy.cpu_bound_gpu_util_max_pct},
        {"cpu_bound_peak_thread_min_pct", policy.cpu_bound_peak_thread_min_pct},
        {"cpu_bound_process_util_min_pct", policy.cpu_bound_process_util_min_pct},
        {"frame_cap_enter_gpu_pct", policy.frame_cap_enter_gpu_pct},
        {"frame_cap_exit_gpu_pct", policy.frame_cap_exit_gpu_pct},
        {"frame_cap_exit_pacing_pct", policy.frame_cap_exit_pacing_pct},
        {"desktop_idle_gpu_pct", policy.desktop_idle_gpu_pct},
    };
    for (const auto& [name, value] : percentages) {
        if (!finite_in_range(value, 0, 100)) {
            return fail("adaptive " + std::string(name) + " must be finite and in 0..100");
        }
    }

    // The two tests below together require desktop_idle_gpu_pct < frame_cap_enter_gpu_pct <
    // frame_cap_exit_gpu_pct, strictly. The defaults 20, 60 and 90 pass; 60 for both enter and
    // exit fails. As all three lie in 0..100, an enter value of exactly 0 or 100 can never pass.
    const std::string enter = plain_decimal_text(policy.frame_cap_enter_gpu_pct);
    if (policy.frame_cap_enter_gpu_pct >= policy.frame_cap_exit_gpu_pct) {
        return fail("adaptive frame_cap_exit_gpu_pct (" + plain_decimal_text(policy.frame_cap_exit_gpu_pct) +
                    ") must be above frame_cap_enter_gpu_pct (" + enter + ")");
    }
    if (policy.desktop_idle_gpu_pct >= policy.frame_cap_enter_gpu_pct) {
        return fail("adaptive desktop_idle_gpu_pct (" + plain_decimal_text(policy.desktop_idle_gpu_pct) +
                    ") must be below frame_cap_enter_gpu_pct (" + enter + ")");
    }
    return {};
}

Status validate_adaptive(const AdaptiveSpec& adaptive) {
    if (adaptive.profiles.empty()) return fail("adaptive runtime spec has no profiles");
    // After this test active_profile_id finds an entry for the initial tier. As every key is
    // checked below, the initial tier is then also one of the supported names.
    if (!adaptive.profiles.contains(adaptive.initial_tier)) {
        return fail("adaptive initial tier is not present in profiles");
    }
    // These are the permitted keys, not required ones: a spec may hold a single tier. The map is
    // walked in ascending key order, so a fault in "balanced" is reported before one in
    // "performance".
    static const std::set<std::string, std::less<>> tiers = {"balanced", "efficiency", "performance"};
    // Holds views into the profiles of `adaptive`, which outlives the set, so no id is copied.
    std::set<std::string_view> profile_ids;
    for (const auto& [tier, profile] : adaptive.profiles) {
        if (!tiers.contains(tier)) return fail("unsupported adaptive tier: " + text_excerpt(tier));
        // Runs before the id is recorded, so two blank ids are reported as a missing id and not as
        // a repeated one.
        if (auto status = validate_runtime_profile(profile); !status) return status;
        if (!profile_ids.insert(profile.profile_id).second) {
            return fail("adaptive runtime spec repeats profile id: " + text_excerpt(profile.profile_id));
        }
    }
    return validate_adaptive_policy(adaptive.policy);
}

// Takes only the configuration and not the enabled flag, so the values must be valid even while
// fan control is off.
Status validate_fan_config(const FanConfig& config) {
    const NamedValue<double> finite_values[] = {
        {"poll_interval_s", config.poll_interval_s},
        {"hysteresis_c", config.hysteresis_c},
        {"max_step_up_pct_per_s", config.max_step_up_pct_per_s},
        {"max_step_down_pct_per_s", config.max_step_down_pct_per_s},
        {"manual_enable_temp_c", config.manual_enable_temp_c},
        {"auto_restore_temp_c", config.auto_restore_temp_c},
        {"emergency_auto_override_temp_c", config.emergency_auto_override_temp_c},
        {"emergency_auto_resume_temp_c", config.emergency_auto_resume_temp_c},
    };
    // Goes first so that NaN or infinity gets its own message instead of a range message further
    // down.
    for (const auto& [name, value] : finite_values) {
        if (!std::isfinite(value)) return fail("fan " + std::string(name) + " must be finite");
    }
    if (!in_range(config.poll_interval_s, 0.05, 60)) return fail("fan poll_interval_s must be in 0.05..60");
    if (!in_range(config.hysteresis_c, 0, 50)) return fail("fan hysteresis_c must be in 0..50");
    if (config.mode != "linear" && config.mode != "step") return fail("fan mode must be linear or step");
    const auto speed_ok = [](std::int64_t speed) { return speed >= 0 && speed <= 100; };
    // Equal limits are accepted, which pins the speed range to one value; 30 and 30 pass, 60 and
    // 40 fail.
    if (!speed_ok(config.min_fan_speed_pct) || !speed_ok(config.max_fan_speed_pct) ||
        config.min_fan_speed_pct > config.max_fan_speed_pct) {
        return fail("fan speed limits must be ordered in 0..100");
    }
    if (!in_range(config.max_step_up_pct_per_s, 0, 100) || !in_range(config.max_step_down_pct_per_s, 0, 100)) {
        return fail("fan step rates must be in 0..100");
    }
    const NamedValue<double> temperatures[] = {
        {"manual_enable_temp_c", config.manual_enable_temp_c},
        {"auto_restore_temp_c", config.auto_restore_temp_c},
        {"emergency_auto_override_temp_c", config.emergency_auto_override_temp_c},
        {"emergency_auto_resume_temp_c", config.emergency_auto_resume_temp_c},
    };
    for (const auto& [name, value] : temperatures) {
        if (!in_range(value, -50, 150)) return fail("fan " + std::string(name) + " must be in -50..150");
    }
    return validate_fan_curve(config.curve);
}

// Stock needs both payloads absent, and the other modes need exactly their own. The callers rely
// on this before they dereference static_profile or adaptive.
bool mode_matches_payload(const RuntimeSpec& spec) {
    const bool has_static = spec.static_profile.has_value();
    const bool has_adaptive = spec.adaptive.has_value();
    switch (spec.mode) {
    case RuntimeMode::Stock: return !has_static && !has_adaptive;
    case RuntimeMode::Static: return has_static && !has_adaptive;
    case RuntimeMode::Adaptive: return !has_static && has_adaptive;
    }
    // Reached only when mode holds a number outside the enumerators; that counts as a mismatch.
    return false;
}

}  // namespace

Status validate_runtime_spec(const RuntimeSpec& spec) {
    if (spec.format_version != 1) {
        return fail("unsupported runtime spec format_version: " + std::to_string(spec.format_version));
    }
    if (spec_is_blank(spec.gpu.uuid)) return fail("runtime spec GPU uuid is required");
    // Must stay ahead of the two mode branches, since they dereference the optionals without
    // testing them again.
    if (!mode_matches_payload(spec)) return fail("runtime spec mode does not match static_profile/adaptive fields");
    if (spec.mode == RuntimeMode::Static) {
        if (auto status = validate_runtime_profile(*spec.static_profile); !status) return status;
    }
    if (spec.mode == RuntimeMode::Adaptive) {
        if (auto status = validate_adaptive(*spec.adaptive); !status) return status;
    }
    // Fan and overlay values are tested in every mode, stock included, and whether or not they are
    // enabled. A spec with a default-constructed FanConfig fails here, because its poll interval
    // of 0 is below 0.05.
    if (auto status = validate_fan_config(spec.fan.config); !status) return status;
    if (spec.overlay.update_interval_s < 1 || spec.overlay.update_interval_s > 10) {
        return fail("overlay update_interval_s must be in 1..10");
    }
    return {};
}

Status validate_runtime_profile(const RuntimeProfile& profile) {
    // Comes first because every later message names the profile by this id.
    if (spec_is_blank(profile.profile_id)) return fail("runtime profile id is required");
    const std::string named = "runtime profile " + text_excerpt(profile.profile_id);
    if (profile.plan.empty()) return fail(named + " has no V/F points");
    if (profile.lock_clock_mhz <= 0 || profile.candidate_voltage_mv <= 0) {
        return fail(named + " has an invalid clock or voltage");
    }

    // The GPU layer takes the offset in kHz as a signed 32-bit value: whole MHz up to 2147483 either way.
    constexpr std::int64_t largest_offset_mhz = 2147483;
    // The plan is ordered by voltage, not by index, so equal indexes need not be neighbours and a
    // set is needed to find them.
    std::set<std::uint32_t> indexes;
    for (std::size_t i = 0; i < profile.plan.size(); ++i) {
        const PlanItem& point = profile.plan[i];
        if (!indexes.insert(point.index).second) {
            return fail(named + " repeats V/F point " + std::to_string(point.index));
        }
        if (point.voltage_mv <= 0 || point.base_mhz <= 0 || point.target_mhz <= 0) {
            return fail(named + " contains an invalid V/F point");
        }
        // 2147483 MHz is 2147483000 kHz and fits; 2147484 MHz would be 2147484000 kHz, above the
        // signed 32-bit maximum of 2147483647. Comparing in MHz avoids a multiplication that could
        // itself overflow for extreme input.
        if (point.new_offset_mhz < -largest_offset_mhz || point.new_offset_mhz > largest_offset_mhz) {
            return fail(named + " contains an out-of-range V/F offset");
        }
        // Equal neighbours are accepted: 800, 800, 850 passes, while 800, 790 fails. The first
        // point has no predecessor to compare with.
        if (i > 0 && point.voltage_mv < profile.plan[i - 1].voltage_mv) {
            return fail(named + " V/F voltages are not ordered");
        }
    }

    // An absent value passes here and in the power limit test. Zero is a valid memory offset but
    // not a valid power limit.
    if (profile.memory_offset_mhz && *profile.memory_offset_mhz < 0) {
        return fail(named + " has a negative memory offset");
    }
    if (profile.power_limit_w && *profile.power_limit_w <= 0) return fail(named + " has an invalid power limit");

    const FlattenTarget& target = profile.flatten_target;
    const auto positive_if_present = [](const std::optional<std::int64_t>& value) { return !value || *value > 0; };
    const auto not_negative_if_present = [](const std::optional<std::int64_t>& value) {
        return !value || *value >= 0;
    };
    // Absent optional fields pass. Clocks and voltages must be above zero when given, whereas
    // tail_point_count and tail_rise_bins may be zero.
    if (target.lock_clock_mhz <= 0 || !positive_if_present(target.lock_voltage_mv) ||
        !positive_if_present(target.end_voltage_mv) || !not_negative_if_present(target.tail_point_count) ||
        !positive_if_present(target.ceiling_clock_mhz) || !not_negative_if_present(target.tail_rise_bins)) {
        return fail(named + " has an invalid flatten target");
    }
    return {};
}

Status validate_fan_curve(std::span<const FanCurvePoint> points) {
    // Also guards the access to points[0] below.
    if (points.size() < 2) return fail("curve must contain at least two points");
    const auto speed_ok = [](double speed) { return speed >= 0 && speed <= 100; };  // false for NaN
    if (!speed_ok(points[0].speed_pct)) return fail("curve fan speeds must be in the range 0..100");
    for (std::size_t i = 1; i < points.size(); ++i) {
        const FanCurvePoint& previous = points[i - 1];
        const FanCurvePoint& point = points[i];
        // Negated on purpose: a comparison with NaN is false, so a NaN temperature in either point
        // fails here, whereas testing with <= would let it through.
        if (!(point.temperature_c > previous.temperature_c)) {
            return fail("curve temperatures must be strictly increasing");
        }
        if (!speed_ok(point.speed_pct)) return fail("curve fan speeds must be in the range 0..100");
        // Flat stretches are allowed: speeds 30, 50, 50 pass and 30, 50, 45 fail. Both speeds have
        // passed speed_ok by now, so neither is NaN.
        if (point.speed_pct < previous.speed_pct) {
            return fail("curve fan speeds must not decrease as temperature rises");
        }
    }
    return {};
}

// Also usable on a spec that has not been validated: a missing payload or an initial tier without
// a profile gives an empty string instead of a bad access.
std::string active_profile_id(const RuntimeSpec& spec) {
    switch (spec.mode) {
    case RuntimeMode::Stock: return {};
    case RuntimeMode::Static: return spec.static_profile ? spec.static_profile->profile_id : std::string();
    case RuntimeMode::Adaptive: {
        if (!spec.adaptive) return {};
        const auto entry = spec.adaptive->profiles.find(spec.adaptive->initial_tier);
        return entry == spec.adaptive->profiles.end() ? std::string() : entry->second.profile_id;
    }
    }
    return {};
}

RuntimeSpec stock_fallback_spec(const RuntimeSpec& spec) {
    RuntimeSpec fallback = spec;
    fallback.mode = RuntimeMode::Stock;
    // Both payloads must go along with the mode change, or mode_matches_payload would reject the
    // result. GPU, policy, overlay and the fan configuration are kept, so the fallback of a valid
    // spec is valid too.
    fallback.static_profile.reset();
    fallback.adaptive.reset();
    fallback.fan.enabled = false;
    return fallback;
}

std::optional<nlohmann::json> first_present_value(KeyCursor& cursor, const nlohmann::json& object) {
    while (cursor.next < cursor.keys.size()) {
        // The cursor moves on before the lookup, so the next call resumes behind this key. With
        // keys a, b, c and an object holding b and c, the first call returns b and leaves next at
        // 2, the second returns c, and the third returns nothing.
        const std::string_view key = cursor.keys[cursor.next++];
        // A value that is not an object holds no keys; the loop still runs the cursor to the end,
        // as for an object without any of them.
        if (!object.is_object()) continue;
        const auto member = object.find(key);
        // A member whose value is JSON null counts as held: the result then contains a null value
        // and is not empty.
        if (member != object.end()) return *member;
    }
    return std::nullopt;
}
