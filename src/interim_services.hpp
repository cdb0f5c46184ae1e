// Services of neighbouring modules that the request dispatcher calls, under the names those
// modules will export.
//
// Interim: the worker jobs are not in the tree yet; starting one answers "<method> is not
// available yet". The declaration goes away when the module that owns it lands.
#pragma once

#include <nlohmann/json.hpp>

#include "worker_job_kind.hpp"

struct Supervisor;

// Serves start_auto_uv_scan / start_profile_verification: writes its own lines on the
// client socket and returns when the job's stream has ended.
void start_worker_job(WorkerJobKind kind, const nlohmann::json& request, Supervisor& supervisor, int client_fd);
