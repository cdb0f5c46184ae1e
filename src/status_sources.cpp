/*
 * Answers that there is no worker, runtime, game or backend, so the state in the status report
 * comes out as "idle".
 */
#include "status_sources.hpp"

// Interim bodies: see the header.

std::optional<WorkerJobView> status_worker_job(Supervisor&) { return std::nullopt; }

std::optional<ActiveRuntimeView> status_active_runtime(Supervisor&) { return std::nullopt; }

std::optional<GameRuntimeStatus> status_game_runtime(Supervisor&) { return std::nullopt; }

SavingsFiles status_savings_files() { return {}; }

std::uint64_t status_rpc_backend_count() { return 0; }
