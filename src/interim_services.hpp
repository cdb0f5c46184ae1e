// Services of neighbouring modules that the request dispatcher calls, under the names those
// modules will export.
//
// Interim: the worker jobs and the supervisor's runtime fields are not in the tree yet.
// Everything that would serve a method answers "<method> is not available yet", and the
// state reads report that nothing runs. Each declaration goes away when the module that owns
// it lands.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

struct Supervisor;

// --- worker jobs and the supervisor's runtime ---

enum class WorkerJobKind { AutoUvScan, ProfileVerification };

// The kind of the running worker, none when no worker runs.
std::optional<WorkerJobKind> active_worker_job(Supervisor& supervisor);
// True while an attached runtime engine has not exited.
bool runtime_engine_running(Supervisor& supervisor);
// Serves start_auto_uv_scan / start_profile_verification: writes its own lines on the
// client socket and returns when the job's stream has ended.
void start_worker_job(WorkerJobKind kind, const nlohmann::json& request, Supervisor& supervisor, int client_fd);
