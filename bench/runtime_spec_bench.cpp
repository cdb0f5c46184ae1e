// Reading, validating and writing an adaptive runtime spec of three profiles with 128 V/F points
// each, beside a plain parse of the same text into a document tree. Target: the text reader's
// read + validate + write within 1.5 times the plain parse.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "spec/runtime_spec.hpp"

namespace {

// Builds one profile from an id and a clock. The path, id, lock clock and ceiling clock follow the
// arguments; the tier fields and the plan are the same for every profile, so the three differ
// little in text size.
nlohmann::json profile(const std::string& id, int clock_mhz) {
    nlohmann::json plan = nlohmann::json::array();
    for (int index = 0; index < 128; ++index) {
        // Index 0 gives point 40 at 700 mV with offset 120; index 127 gives point 167 at 1081 mV
        // with base 2170, target 2220 and offset -15. Alternating the sign puts both positive and
        // negative numbers in the text.
        plan.push_back({{"index", 40 + index},
                        {"voltage_mv", 700 + 3 * index},
                        {"base_mhz", 900 + 10 * index},
                        {"target_mhz", 950 + 10 * index},
                        {"new_offset_mhz", index % 2 == 0 ? 120 : -15}});
    }
    return {{"path", "/home/user/.config/dizizored/auto-uv-profiles/" + id + ".json"},
            {"profile_id", id},
            {"profile_tier", "Balanced"},
            {"profile_tier_key", "balanced"},
            {"plan", plan},
            {"lock_clock_mhz", clock_mhz},
            {"candidate_voltage_mv", 950},
            {"memory_offset_mhz", 800},
            {"power_limit_w", 280},
            {"avg_power_w", 212.75},
            {"base_avg_power_w", 301.5},
            {"flatten_target",
             {{"source", "scan"},
              {"lock_clock_mhz", clock_mhz},
              {"lock_voltage_mv", 950},
              {"end_voltage_mv", 1050},
              {"tail_point_count", 12},
              {"ceiling_clock_mhz", clock_mhz + 15},
              {"tail_rise_bins", 2}}}};
}

// Assembles the spec as a JSON tree, then passes it through the value reader and the writer. The
// text that the benchmarks parse is therefore the writer's own output, not a dump of this tree.
std::string adaptive_spec_text() {
    // A braced list becomes a JSON object only if each element is a pair that starts with a
    // string. The curve's pairs start with numbers, so it stays an array of arrays.
    const nlohmann::json fan_config = {
        {"poll_interval_s", 1.0},        {"curve", {{30, 25}, {50, 40}, {70, 70}, {85, 100}}},
        {"hysteresis_c", 3.0},           {"mode", "linear"},
        {"min_fan_speed_pct", 25},       {"max_fan_speed_pct", 100},
        {"max_step_up_pct_per_s", 10.0}, {"max_step_down_pct_per_s", 4.0},
        {"manual_enable_temp_c", 45.0},  {"auto_restore_temp_c", 35.0},
        {"emergency_auto_override_temp_c", 90.0}, {"emergency_auto_resume_temp_c", 82.0},
        {"force_update_every_poll", false},       {"curve_source", "preset"},
        {"curve_source_path", nullptr},
    };
    const nlohmann::json spec = {
        {"format_version", 1},
        {"gpu", {{"uuid", "GPU-8f2c0d1e-54b6-4a3e-9d1f-0123456789ab"}, {"index_at_resolution", 0},
                 {"pci_bus_id", "0000:01:00.0"}, {"name", "NVIDIA GeForce RTX 4080"}}},
        {"mode", "adaptive"},
        {"static_profile", nullptr},
        {"adaptive",
         {{"initial_tier", "balanced"},
          {"profiles",
           {{"efficiency", profile("uv-efficiency", 1800)},
            {"balanced", profile("uv-balanced", 2400)},
            {"performance", profile("uv-performance", 2700)}}},
          {"policy",
           {{"target_fps", 120.0}, {"target_slow_windows", 3}, {"near_slow_windows", 2}, {"comfort_windows", 6},
            {"performance_comfort_windows", 10}, {"demote_dwell_s", 8.0}, {"performance_demote_dwell_s", 20.0},
            {"cpu_bound_gpu_util_max_pct", 70.0}, {"cpu_bound_peak_thread_min_pct", 90.0},
            {"cpu_bound_process_util_min_pct", 40.0}, {"frame_cap_enter_gpu_pct", 55.0}}}}},
        {"fan", {{"enabled", true}, {"config", fan_config}, {"notice", ""}}},
        {"policy", {{"enable_persistence_mode", true}}},
        {"overlay", {{"enabled", true}, {"update_interval_s", 1}}},
    };
    RuntimeSpec record = runtime_spec_from_value(spec).value();
    std::string text;
    (void)write_runtime_spec(record, text);
    return text;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Callers fetch it before their timed loop, which keeps the building out of the measurement.
const std::string& spec_text() {
    static const std::string text = adaptive_spec_text();
    return text;
}

void BM_PlainParse(benchmark::State& state) {
    const std::string& text = spec_text();
    for (auto _ : state) {
        // The tree is local to the iteration, so the time includes freeing it as well as parsing.
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    // Iterations times text size gives a byte rate comparable with the one of the text reader
    // below.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse);

void BM_TextReadValidateWrite(benchmark::State& state) {
    const std::string& text = spec_text();
    std::string out;
    for (auto _ : state) {
        auto spec = runtime_spec_from_json(text);
        // The order of the test matters: value() is reached only once ok() has held.
        if (!spec.ok() || !validate_runtime_spec(spec.value()).ok()) state.SkipWithError("spec does not read");
        // Emptied each time so that an iteration starts without the previous output; the string
        // usually keeps its capacity, so later iterations seldom reallocate.
        out.clear();
        (void)write_runtime_spec(spec.value(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextReadValidateWrite);

// The request path: the value reader over an already parsed document, for comparison.
void BM_ValueReadValidateWrite(benchmark::State& state) {
    // Parsed once, outside the loop, so the result leaves out the cost of turning text into a tree
    // and can't be compared directly with the text reader's time.
    const nlohmann::json document = nlohmann::json::parse(spec_text());
    std::string out;
    for (auto _ : state) {
        auto spec = runtime_spec_from_value(document);
        if (!spec.ok() || !validate_runtime_spec(spec.value()).ok()) state.SkipWithError("spec does not read");
        out.clear();
        (void)write_runtime_spec(spec.value(), out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ValueReadValidateWrite);

}  // namespace

// Supplies main, so it has to stand outside the unnamed namespace; the benchmarks registered above
// during static initialisation are run from here.
BENCHMARK_MAIN();
