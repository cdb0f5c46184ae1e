// Services of neighbouring modules that the request dispatcher calls, under the names those
// modules will export.
//
// Interim: the raw GPU methods, the worker jobs and the supervisor's runtime fields are not
// in the tree yet. The raw GPU method table is complete (the dispatcher checks request
// fields against it); everything that would serve a method answers "<method> is not
// available yet", and the state reads report that nothing runs. Each declaration goes away
// when the module that owns it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

struct Supervisor;

// --- raw GPU methods ---

// True for the fourteen raw GPU method names (exact, case-sensitive).
bool is_gpu_rpc_method(std::string_view name);
// The request fields a raw GPU method accepts besides "method"; empty for other names.
std::vector<std::string_view> gpu_rpc_method_fields(std::string_view name);
// True for gpu_telemetry, gpu_vf_snapshot and gpu_capabilities.
bool is_read_only_gpu_rpc_method(std::string_view name);
// The request's gpu_index: an integer in 0..4294967295, else "gpu_index must be an integer".
Result<std::uint32_t> request_gpu_index(const nlohmann::json& request);
// Serves a raw GPU method other than probe_power_limit_support.
Result<nlohmann::json> handle_gpu_rpc(std::string_view name, const nlohmann::json& request);
Result<nlohmann::json> probe_power_limit_support(std::uint32_t gpu_index);

// --- worker jobs and the supervisor's runtime ---

enum class WorkerJobKind { AutoUvScan, ProfileVerification };

// The kind of the running worker, none when no worker runs.
std::optional<WorkerJobKind> active_worker_job(Supervisor& supervisor);
// True while an attached runtime engine has not exited.
bool runtime_engine_running(Supervisor& supervisor);
// Serves start_auto_uv_scan / start_profile_verification: writes its own lines on the
// client socket and returns when the job's stream has ended.
void start_worker_job(WorkerJobKind kind, const nlohmann::json& request, Supervisor& supervisor, int client_fd);
