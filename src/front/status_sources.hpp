// What the status answer reads from the modules that own the daemon's state. Each source is
// one small function; the Supervisor's part comes from the view it published last, never from
// its locked fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front/status.hpp"

#include "supervisor/supervisor.hpp"

// The Supervisor's worker child as the status answer shows it.
struct WorkerJobView {
    std::string type;  // "auto_uv_scan" or "profile_verification"
    std::vector<std::string> argv;
    std::uint32_t pid = 0;
    bool ended = false;                      // from a non-blocking exit check
    std::optional<std::int64_t> returncode;  // exit code, or the negated signal number
};

// The Supervisor's active runtime as the status answer shows it.
struct ActiveRuntimeView {
    std::string profile_id;
    std::string runtime_mode;
    std::string gpu_uuid;
    bool silent_fan_curve = false;
    bool engine_finished = false;              // the engine's status says it has exited
    std::optional<std::int64_t> exit_status;  // recorded once the engine has exited
};

std::optional<WorkerJobView> status_worker_job(const SupervisorView& supervisor);
std::optional<ActiveRuntimeView> status_active_runtime(const SupervisorView& supervisor);
// None while no game is watched.
std::optional<GameRuntimeStatus> status_game_runtime(const SupervisorView& supervisor);

// The live and the persistent savings files; an unreadable file reads as zeros. Files are read
// again only when they changed; called without the Supervisor lock.
struct SavingsFiles {
    SavingsFigures live;
    SavingsFigures persistent;
};
SavingsFiles status_savings_files();

// Number of backends open in the GPU backend registry. Read without waiting for the registry
// lock: the status answer must not stall behind a slow driver call of a raw GPU method.
std::uint64_t status_rpc_backend_count();
