// Runtime specs: what the daemon applies to one GPU. The records, their two readers (a parsed
// request document, or JSON text with positions), their compact writer, and validation.
//
// Reading tests form and kinds only: unknown, missing and repeated keys fail, and every failure is
// one message text. Whether the values make sense is decided by validate_runtime_spec afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_pull.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"

enum class RuntimeMode : std::uint8_t { Stock, Static, Adaptive };

// "stock", "static" or "adaptive": the mode's name in JSON, answers and log lines.
std::string_view runtime_mode_name(RuntimeMode mode);

// The target GPU of a spec.
struct GpuSpec {
    std::string uuid;
    std::uint32_t index_at_resolution = 0;
    std::string pci_bus_id;
    std::string name;
    bool operator==(const GpuSpec&) const = default;
};

// One point of a profile's V/F plan.
struct PlanItem {
    std::uint32_t index = 0;
    std::int64_t voltage_mv = 0;
    std::int64_t base_mhz = 0;
    std::int64_t target_mhz = 0;
    std::int64_t new_offset_mhz = 0;
    bool operator==(const PlanItem&) const = default;
};

// Where a profile's curve is locked and flattened.
struct FlattenTarget {
    std::string source;
    std::int64_t lock_clock_mhz = 0;
    std::optional<std::int64_t> lock_voltage_mv;
    std::optional<std::int64_t> end_voltage_mv;
    std::optional<std::int64_t> tail_point_count;
    std::optional<std::int64_t> ceiling_clock_mhz;  // absent: lock_clock_mhz is the ceiling
    std::optional<std::int64_t> tail_rise_bins;
    bool operator==(const FlattenTarget&) const = default;
};

// One saved undervolt profile as the daemon applies it.
struct RuntimeProfile {
    std::string path;  // informational file path of the saved profile
    std::string profile_id;
    std::string profile_tier;
    std::string profile_tier_key;
    std::vector<PlanItem> plan;
    std::int64_t lock_clock_mhz = 0;
    std::int64_t candidate_voltage_mv = 0;
    std::optional<std::int64_t> memory_offset_mhz;
    std::optional<std::int64_t> power_limit_w;
    std::optional<double> avg_power_w;       // left out of the written object when absent
    std::optional<double> base_avg_power_w;  // left out of the written object when absent
    FlattenTarget flatten_target;
    bool operator==(const RuntimeProfile&) const = default;
};

// Thresholds of the adaptive tier policy. The six with a default here are left out of the written
// object while they hold it; three of them also read under an older alias key.
struct AdaptivePolicySpec {
    double target_fps = 0;
    std::int64_t target_slow_windows = 0;
    std::int64_t near_slow_windows = 0;
    std::int64_t comfort_windows = 0;
    std::int64_t performance_comfort_windows = 0;
    double demote_dwell_s = 0;
    double performance_demote_dwell_s = 0;
    double cpu_bound_gpu_util_max_pct = 0;
    double cpu_bound_peak_thread_min_pct = 0;
    double cpu_bound_process_util_min_pct = 0;
    double frame_cap_enter_gpu_pct = 60.0;   // alias capped_gpu_util_max_pct
    double frame_cap_exit_gpu_pct = 90.0;    // alias capped_exit_gpu_util_pct
    std::int64_t frame_cap_confirm_windows = 3;
    double frame_cap_exit_pacing_pct = 15.0;
    double desktop_idle_gpu_pct = 20.0;      // alias desktop_idle_gpu_util_max_pct
    double desktop_idle_after_s = 60.0;
    bool operator==(const AdaptivePolicySpec&) const = default;
};

// The tier profiles of mode "adaptive", keyed by tier key in ascending byte order.
struct AdaptiveSpec {
    std::string initial_tier;
    std::map<std::string, RuntimeProfile> profiles;
    AdaptivePolicySpec policy;
    bool operator==(const AdaptiveSpec&) const = default;
};

// One point of the fan curve; JSON form [temperature, speed].
struct FanCurvePoint {
    double temperature_c = 0;
    double speed_pct = 0;
    bool operator==(const FanCurvePoint&) const = default;
};

struct FanConfig {
    double poll_interval_s = 0;
    std::vector<FanCurvePoint> curve;
    double hysteresis_c = 0;
    std::string mode;  // "linear" or "step"
    std::int64_t min_fan_speed_pct = 0;
    std::int64_t max_fan_speed_pct = 0;
    double max_step_up_pct_per_s = 0;
    double max_step_down_pct_per_s = 0;
    double manual_enable_temp_c = 0;
    double auto_restore_temp_c = 0;
    double emergency_auto_override_temp_c = 0;
    double emergency_auto_resume_temp_c = 0;
    bool force_update_every_poll = false;
    std::optional<std::string> curve_source;
    std::optional<std::string> curve_source_path;
    bool operator==(const FanConfig&) const = default;
};

struct FanSpec {
    bool enabled = false;  // hands the fans to the daemon's curve control
    FanConfig config;
    std::string notice;
    bool operator==(const FanSpec&) const = default;
};

struct RuntimePolicySpec {
    bool enable_persistence_mode = false;
    bool operator==(const RuntimePolicySpec&) const = default;
};

struct OverlaySpec {
    bool enabled = false;
    std::int64_t update_interval_s = 0;
    bool operator==(const OverlaySpec&) const = default;
};

// What the daemon applies to one GPU; a plain value that every holder copies whole.
struct RuntimeSpec {
    std::uint32_t format_version = 1;
    GpuSpec gpu;
    RuntimeMode mode = RuntimeMode::Stock;
    std::optional<RuntimeProfile> static_profile;  // mode static only
    std::optional<AdaptiveSpec> adaptive;          // mode adaptive only
    FanSpec fan;
    RuntimePolicySpec policy;
    OverlaySpec overlay;
    bool operator==(const RuntimeSpec&) const = default;
};

// Content of the applied runtime history file: the last spec applied per GPU.
struct AppliedRuntimeHistory {
    std::uint32_t format_version = 1;
    std::vector<RuntimeSpec> specs;
    bool operator==(const AppliedRuntimeHistory&) const = default;
};

// ---- Readers ----------------------------------------------------------------------------------

// Reads a spec from a parsed document: an object in keyed form (members in the document's
// ascending key order), an array in positional form. Failures carry no position.
Result<RuntimeSpec> runtime_spec_from_value(const nlohmann::json& value);

// Reads the runtime spec that stands next in `reader` (members in text order; a repeated key fails) and
// leaves the reader just behind it. Failures end with " at line L column C"; after one the reader
// is not used further.
Result<RuntimeSpec> runtime_spec_from_json(JsonPullReader& reader);

// Reads a whole JSON text holding one spec; only white space may follow it.
Result<RuntimeSpec> runtime_spec_from_json(std::string_view text);

// Reads a list of specs from a parsed document ("expected a sequence" when it is no array).
Result<std::vector<RuntimeSpec>> runtime_specs_from_value(const nlohmann::json& value);

// Reads a whole JSON text holding an AppliedRuntimeHistory.
Result<AppliedRuntimeHistory> applied_runtime_history_from_json(std::string_view text);

// ---- Writers: compact JSON, keys in declaration order -----------------------------------------

// Appends the runtime spec as one JSON object. Fails when a text is not valid UTF-8 ("path contains
// invalid UTF-8 characters", named by its key); what was appended before the failure stays.
Status write_runtime_spec(const RuntimeSpec& spec, std::string& out);

// Writes the member "specs" with the list of specs into an object being written.
Status write_specs_field(JsonObjectWriter& object, const std::vector<RuntimeSpec>& specs);

Status write_applied_runtime_history(const AppliedRuntimeHistory& history, std::string& out);

// ---- Validation and accessors -----------------------------------------------------------------

// Tests a read spec in a fixed order and returns the first failure's text.
Status validate_runtime_spec(const RuntimeSpec& spec);
Status validate_runtime_profile(const RuntimeProfile& profile);
Status validate_fan_curve(std::span<const FanCurvePoint> points);

// The profile id that the runtime spec applies first; empty for stock or when there is none.
std::string active_profile_id(const RuntimeSpec& spec);

// A copy of the runtime spec in mode stock, without profiles and with fan control off.
RuntimeSpec stock_fallback_spec(const RuntimeSpec& spec);

// A position in a list of keys for first_present_value.
struct KeyCursor {
    std::span<const std::string_view> keys;
    std::size_t next = 0;
};

// Looks the keys from the cursor on up in `object` in turn; returns a copy of the value of the
// first one held and leaves the cursor just after it. Nothing, with the cursor at the end, when
// none of them is held. Called repeatedly it yields the values of all listed keys held.
std::optional<nlohmann::json> first_present_value(KeyCursor& cursor, const nlohmann::json& object);
