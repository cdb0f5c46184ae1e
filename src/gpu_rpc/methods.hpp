// The raw GPU socket methods: fourteen methods that read or change one GPU directly, outside
// any runtime spec. This header holds the method table, the typed readers of request fields,
// the parsed write requests, and the entry points the request dispatcher calls; the backends
// live in the GpuBackendRegistry (gpu_rpc/registry.hpp); the reads are answered in
// gpu_rpc/read.cpp, the writes in gpu_rpc/write.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gpu/backend.hpp"
#include "gpu_rpc/registry.hpp"
#include "base/result.hpp"

// ---- method table ----

// One row of the method table: the name and the request fields it accepts besides "method".
struct GpuRpcMethod {
    std::string_view name;
    std::vector<std::string_view> fields;
    bool read_only = false;  // served even while a runtime engine holds the GPU
};

// The fourteen rows in table order.
const std::vector<GpuRpcMethod>& gpu_rpc_methods();

// True for the fourteen names (exact, case-sensitive).
bool is_gpu_rpc_method(std::string_view name);
// The accepted fields of the matching row; empty for any other name.
std::vector<std::string_view> gpu_rpc_method_fields(std::string_view name);
// True for gpu_telemetry, gpu_vf_snapshot and gpu_capabilities.
bool is_read_only_gpu_rpc_method(std::string_view name);

// ---- field readers ----

// An integer in 0..4294967295, else "gpu_index must be an integer".
Result<std::uint32_t> request_gpu_index(const nlohmann::json& request);
// A signed 64-bit integer, else "<key> must be an integer" (also when absent or null).
Result<std::int64_t> request_i64_field(const nlohmann::json& request, std::string_view key);
// Absent or null reads as none; an int32 integer as its value; else "<key> must be an integer".
Result<std::optional<std::int32_t>> request_optional_i32_field(const nlohmann::json& request, std::string_view key);
// Absent or null reads as none; true or false as such; else "<key> must be a boolean".
Result<std::optional<bool>> request_optional_bool_field(const nlohmann::json& request, std::string_view key);
// "offsets" as [[index, offset_khz], ...] in request order, else the one offsets message.
Result<std::vector<VfOffset>> request_vf_offsets(const nlohmann::json& request);

// ---- parsed writes ----

namespace gpu_write {
struct VfOffsets {
    std::vector<VfOffset> offsets;
};
struct PowerLimit {
    std::int64_t watts = 0;
};
struct ClockOffsets {
    std::optional<std::int32_t> graphics_mhz;
    std::optional<std::int32_t> memory_mhz;
};
struct LockedClock {
    std::int64_t clock_mhz = 0;
    bool prefer_not_above = true;
    bool snap_to_supported = true;
};
struct LockedRange {
    std::int64_t min_mhz = 0;
    std::int64_t max_mhz = 0;
    bool prefer_max_not_above = true;
    bool snap_to_supported = true;
};
struct ResetCoreClocks {};
struct ResetMemoryClocks {};
struct ResetDefaults {};
struct ResetFans {};
struct Persistence {};
}  // namespace gpu_write

using GpuWriteRequest =
    std::variant<gpu_write::VfOffsets, gpu_write::PowerLimit, gpu_write::ClockOffsets, gpu_write::LockedClock,
                 gpu_write::LockedRange, gpu_write::ResetCoreClocks, gpu_write::ResetMemoryClocks,
                 gpu_write::ResetDefaults, gpu_write::ResetFans, gpu_write::Persistence>;

// Reads the fields of a write method in their fixed order into `write`; the first reader's
// failure, or "unknown daemon method: <name>" for a name that is not a write method.
Status read_gpu_write_request(std::string_view method, const nlohmann::json& request, GpuWriteRequest& write);

// ---- serving ----

// Serves one raw GPU method other than probe_power_limit_support: reads gpu_index and the
// fields, applies the persistence gate, and runs the read or the write with the registry lock
// held throughout. Answers of mock backends carry "mock_ops", the writes recorded meanwhile.
Result<nlohmann::json> handle_gpu_rpc(GpuBackendRegistry& registry, std::string_view method,
                                      const nlohmann::json& request);
// The same on the daemon's registry.
Result<nlohmann::json> handle_gpu_rpc(std::string_view method, const nlohmann::json& request);

// gpu_telemetry, gpu_vf_snapshot or gpu_capabilities for a GPU index, under the registry lock.
Result<nlohmann::json> gpu_rpc_read_answer(GpuBackendRegistry& registry, std::uint32_t gpu_index,
                                           std::string_view method);

// Whether the power limit can be set: rewrites the current limit and reports the outcome.
// Never a failure answer: a backend that cannot be opened answers supported false.
nlohmann::json probe_power_limit_support(GpuBackendRegistry& registry, std::uint32_t gpu_index);
Result<nlohmann::json> probe_power_limit_support(std::uint32_t gpu_index);

// The probe itself on an open backend (the caller holds the registry lock).
nlohmann::json probe_power_limit(std::uint32_t gpu_index, const GpuBackend& backend);

// Runs a parsed write on an open backend (the caller holds the registry lock).
Result<nlohmann::json> gpu_rpc_write(const GpuBackend& backend, const GpuWriteRequest& write);

// The three reads on an open backend (the caller holds the registry lock).
Result<nlohmann::json> gpu_telemetry_answer(const GpuBackend& backend);
Result<nlohmann::json> gpu_vf_snapshot_answer(const GpuBackend& backend);
Result<nlohmann::json> gpu_capabilities_answer(const GpuBackend& backend);

// ---- answer pieces ----

nlohmann::json vf_points_json(const std::vector<VfPoint>& points);
nlohmann::json power_limits_json(const PowerLimits& limits);
nlohmann::json clock_offsets_json(const ClockOffsets& offsets);

// Nanoseconds since the Unix epoch: 0 before it, the largest uint64 when it does not fit.
std::uint64_t unix_ns(std::chrono::system_clock::time_point when);

// The message of gpu_enable_persistence_mode when the deep-sleep mode forbids it.
inline constexpr const char* kPersistenceGateMessage =
    "GPU persistence mode is unavailable in Mobile or Unknown deep-sleep mode";
