// Valid runtime specs of each mode as request documents, for the tests and the benchmarks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vztest {

// The UUID of GPU 0 of the fake driver libraries' simulated GPU.
inline constexpr const char* kSimulatedGpu = "GPU-6f1e0000-0000-4000-8000-000000000000";

// The request that applies a stock runtime on that GPU, fans left to the driver and the overlay
// state written every second: what a game's overlay needs of the daemon.
inline constexpr const char* kStockOverlayRuntimeRequest =
    R"({"method":"apply_runtime_spec","spec":{"format_version":1,"gpu":{"uuid":"GPU-6f1e0000-0000-4000-8000-000000000000",)"
    R"("index_at_resolution":0},"mode":"stock","static_profile":null,"adaptive":null,"fan":{"enabled":false,"config":)"
    R"({"poll_interval_s":1.0,"curve":[[40,30],[80,100]],"hysteresis_c":3,"mode":"linear","min_fan_speed_pct":30,)"
    R"("max_fan_speed_pct":100,"max_step_up_pct_per_s":10,"max_step_down_pct_per_s":5,"manual_enable_temp_c":50,)"
    R"("auto_restore_temp_c":40,"emergency_auto_override_temp_c":90,"emergency_auto_resume_temp_c":80,)"
    R"("force_update_every_poll":false,"curve_source":null,"curve_source_path":null},"notice":""},)"
    R"("policy":{"enable_persistence_mode":false},"overlay":{"enabled":true,"update_interval_s":1}}})";

inline nlohmann::json sample_fan_config() {
    return {
        {"poll_interval_s", 1.0},
        {"curve", {{40, 30}, {60, 50}, {80, 100}}},
        {"hysteresis_c", 3},
        {"mode", "linear"},
        {"min_fan_speed_pct", 30},
        {"max_fan_speed_pct", 100},
        {"max_step_up_pct_per_s", 10},
        {"max_step_down_pct_per_s", 5},
        {"manual_enable_temp_c", 50},
        {"auto_restore_temp_c", 40},
        {"emergency_auto_override_temp_c", 90},
        {"emergency_auto_resume_temp_c", 80},
        {"force_update_every_poll", false},
    };
}

// A profile with only its required keys.
inline nlohmann::json sample_profile(const std::string& id) {
    return {
        {"profile_id", id},
        {"plan",
         {
             {{"index", 10}, {"voltage_mv", 800}, {"base_mhz", 1500}, {"target_mhz", 1600}, {"new_offset_mhz", 100}},
             {{"index", 11}, {"voltage_mv", 850}, {"base_mhz", 1600}, {"target_mhz", 1700}, {"new_offset_mhz", 100}},
         }},
        {"lock_clock_mhz", 1800},
        {"candidate_voltage_mv", 900},
        {"flatten_target", {{"source", "auto"}, {"lock_clock_mhz", 1800}}},
    };
}

// An adaptive policy with only its ten required keys.
inline nlohmann::json sample_policy() {
    return {
        {"target_fps", 60},
        {"target_slow_windows", 3},
        {"near_slow_windows", 2},
        {"comfort_windows", 5},
        {"performance_comfort_windows", 8},
        {"demote_dwell_s", 10},
        {"performance_demote_dwell_s", 20},
        {"cpu_bound_gpu_util_max_pct", 70},
        {"cpu_bound_peak_thread_min_pct", 90},
        {"cpu_bound_process_util_min_pct", 50},
    };
}

// mode is "stock", "static" or "adaptive"; the runtime spec carries what its mode needs.
inline nlohmann::json sample_spec(const std::string& mode) {
    nlohmann::json spec = {
        {"format_version", 1},
        {"gpu", {{"uuid", "GPU-1234"}, {"index_at_resolution", 0}}},
        {"mode", mode},
        {"fan", {{"enabled", true}, {"config", sample_fan_config()}}},
        {"policy", {{"enable_persistence_mode", true}}},
        {"overlay", {{"enabled", false}, {"update_interval_s", 1}}},
    };
    if (mode == "static") spec["static_profile"] = sample_profile("uv-1");
    if (mode == "adaptive") {
        spec["adaptive"] = {
            {"initial_tier", "balanced"},
            {"profiles",
             {{"balanced", sample_profile("uv-b")},
              {"efficiency", sample_profile("uv-e")},
              {"performance", sample_profile("uv-p")}}},
            {"policy", sample_policy()},
        };
    }
    return spec;
}

// A copy of `document` with the member at `pointer` set to `value`, or removed when there is none.
inline nlohmann::json with_member(nlohmann::json document, const std::string& pointer,
                                  const std::optional<nlohmann::json>& value) {
    const nlohmann::json::json_pointer at(pointer);
    if (value) {
        document[at] = *value;
    } else {
        document[at.parent_pointer()].erase(at.back());
    }
    return document;
}

}  // namespace vztest
