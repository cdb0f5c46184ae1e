#include "status_sources.hpp"

#include "engine/savings.hpp"
#include "gpu_rpc_registry.hpp"

// Interim bodies (the worker and the Supervisor reads): see the header.

std::optional<WorkerJobView> status_worker_job(Supervisor&) { return std::nullopt; }

std::optional<ActiveRuntimeView> status_active_runtime(Supervisor&) { return std::nullopt; }

std::optional<GameRuntimeStatus> status_game_runtime(Supervisor&) { return std::nullopt; }

SavingsFiles status_savings_files() {
    auto figures = [](const std::string& path) {
        SavingsTotals totals = load_savings_state(path);
        return SavingsFigures{totals.active_seconds, totals.saved_watt_seconds};
    };
    return {figures(savings_live_state_path()), figures(savings_state_path())};
}

std::uint64_t status_rpc_backend_count() { return gpu_backend_registry().size(); }
