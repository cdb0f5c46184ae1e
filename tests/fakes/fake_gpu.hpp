// The simulated GPUs behind the fake driver libraries.
//
// libvzfakegpu.so holds one process-wide model of a driver with one or more GPUs: identity,
// telemetry, power limits in mW, supported clocks, clock offsets, fans, running processes and a
// 255-point V/F curve. The fake libnvidia-ml.so.1 and libnvidia-api.so.1 are thin shims that
// answer the driver calls from this model, so the two libraries always agree on the GPUs.
//
// The model lives in its own library, loaded with "nodelete", so that it outlives the fake
// libraries: a test sees the calls, the init/shutdown counts and the load/unload counts even
// after the backend has unloaded them, and a daemon that reopens the libraries finds the
// settings it wrote. Tests link this library and drive the model in-process; a daemon gets it
// through the fakes and reads the scenario named by VZ_FAKE_GPU_SCENARIO (a JSON file; see
// fake_gpu.cpp) when the model is first used.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fakegpu {

inline constexpr const char* kScenarioVariable = "VZ_FAKE_GPU_SCENARIO";
inline constexpr std::size_t kVfPointCount = 255;

struct ClockOffsetState {
    std::int32_t offset_mhz = 0;
    std::int32_t min_mhz = 0;
    std::int32_t max_mhz = 0;
};

struct FanState {
    std::uint32_t speed_pct = 30;
    bool manual = false;  // false while the driver controls the fan
};

struct VfPointState {
    std::uint32_t type = 0;
    std::uint8_t voltage_based = 1;
    std::uint32_t base_freq_khz = 0;
    std::uint32_t base_voltage_uv = 0;
    std::int32_t offset_khz = 0;
};

struct GpuState {
    // Identity as NVML reports it. Texts are copied byte for byte: a text that fills the
    // caller's buffer is written without a terminating NUL, and any bytes may be used.
    std::string uuid;
    std::string name;
    std::string bus_id;
    std::uint32_t pci_domain = 0;
    std::uint32_t pci_bus = 0;
    std::uint32_t pci_device = 0;
    std::uint32_t pci_device_id = 0;
    std::uint32_t architecture = 8;

    std::uint64_t memory_total = 0;
    std::uint64_t memory_reserved = 0;
    std::uint64_t memory_free = 0;
    std::uint64_t memory_used = 0;

    std::uint32_t temperature_c = 0;
    std::uint32_t power_usage_mw = 0;
    std::uint32_t utilization_gpu = 0;
    std::uint32_t utilization_memory = 0;
    std::array<std::uint32_t, 4> clocks_mhz{};  // graphics, SM, memory, video
    std::uint64_t throttle_reasons = 0;

    std::uint32_t power_mode = 1;
    std::uint32_t power_limit_mw = 0;
    std::uint32_t enforced_limit_mw = 0;
    std::uint32_t default_limit_mw = 0;
    std::uint32_t min_limit_mw = 0;
    std::uint32_t max_limit_mw = 0;
    bool persistence = false;

    std::vector<std::uint32_t> memory_clocks;
    // Graphics clocks per memory clock; a memory clock without an entry answers NOT_SUPPORTED.
    std::map<std::uint32_t, std::vector<std::uint32_t>> graphics_clocks;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> locked_clocks;
    bool memory_clocks_locked = false;

    std::array<ClockOffsetState, 4> clock_offsets{};  // by clock type
    // When set, clock offset reads answer this performance state instead of the one asked for.
    std::optional<std::uint32_t> offset_reply_pstate;

    std::vector<FanState> fans;
    std::uint32_t fan_min_pct = 0;
    std::uint32_t fan_max_pct = 0;

    std::vector<std::uint32_t> graphics_pids;  // repeats allowed, as a driver may report them
    std::vector<std::uint32_t> compute_pids;
    // Processes that start right after a count query answered, on that same list.
    std::uint32_t pids_started_after_count = 0;

    // NVAPI's view.
    std::uint32_t nvapi_bus = 0;
    std::uint32_t core_voltage_uv = 0;
    std::array<std::uint32_t, 8> vf_mask{};  // bit j of word k is point 32k + j
    std::array<VfPointState, kVfPointCount> vf_points{};
};

struct Counters {
    int nvml_loads = 0;
    int nvml_unloads = 0;
    int nvml_inits = 0;
    int nvml_shutdowns = 0;
    int nvapi_loads = 0;
    int nvapi_unloads = 0;
    int nvapi_inits = 0;
    int nvapi_unload_calls = 0;
};

struct DriverState {
    std::vector<GpuState> gpus;
    std::string driver_version = "565.77";

    // Forced failures: a key that is an entry point name fails every call of it; a key that
    // holds '(' fails the calls whose logged text starts with it, e.g.
    // "nvmlDeviceSetFanSpeed_v2(0, 1," fails fan 1 of GPU 0. The value is the NVML return code
    // or the NVAPI status answered.
    std::map<std::string, std::int64_t> failures;

    // NVAPI: the GPUs in enumeration order (indices into gpus; empty: NVML's order), interface
    // ids answered NULL, and texts of the status-text function (a status without an entry gets
    // "NVAPI status {status}"; a text of 64 bytes or more is written without NUL).
    std::vector<std::uint32_t> nvapi_order;
    std::set<std::uint32_t> nvapi_null_ids;
    std::map<std::int32_t, std::string> nvapi_status_texts;

    // Initialisation depth of each library (NVML counts its initialisations).
    int nvml_init_depth = 0;
    int nvapi_init_depth = 0;

    Counters counters;
    // Every call in order, e.g. "nvmlDeviceSetPowerManagementLimit(0, 250000)" (a device is
    // shown as its index), plus "load <library>" and "unload <library>".
    std::vector<std::string> calls;
    // When not empty, every logged line is also appended to this file.
    std::string call_log_path;
};

// A GPU as the model builds it for an index, and a driver with `gpu_count` such GPUs.
GpuState default_gpu(std::uint32_t index);
DriverState default_driver(std::uint32_t gpu_count = 1);

// The driver described by a scenario text (JSON); throws std::runtime_error when it is invalid.
DriverState driver_from_scenario(const std::string& json_text);

// In-process control. configure replaces the whole model; update runs under the model's lock.
void configure(DriverState state);
void update(const std::function<void(DriverState&)>& change);
DriverState snapshot();
std::vector<std::string> calls();
void clear_calls();

// For the fake libraries: the model under its lock.
class Locked {
public:
    Locked();
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    DriverState& state();
    // Appends to the call log.
    void record(std::string call);
    // The forced failure for this call, if any (`call` is its logged text).
    std::optional<std::int64_t> forced_failure(const std::string& name, const std::string& call);

private:
    std::unique_lock<std::mutex> lock_;
};

// Called by the fake libraries' constructors and destructors.
void note_library_event(const char* library, bool loaded);

}  // namespace fakegpu
