/*
 * Fills the plain records behind the status answer from the published Supervisor view, the two
 * savings files and the GPU backend registry. The three functions that take the view change
 * nothing in it and return an absent optional when their part is missing, so the status object can
 * leave that key out.
 */
#include "front/status_sources.hpp"

#include "engine/savings.hpp"
#include "gpu_rpc/registry.hpp"
#include "supervisor/savings_file_cache.hpp"
#include "supervisor/supervisor.hpp"

std::optional<WorkerJobView> status_worker_job(const SupervisorView& supervisor) {
    if (!supervisor.child_job) return std::nullopt;
    WorkerChild& child = *supervisor.child_job;
    WorkerJobView view;
    view.type = child.kind == WorkerJobKind::AutoUvScan ? "auto_uv_scan" : "profile_verification";
    view.argv = child.argv;
    view.pid = static_cast<std::uint32_t>(child.pid);
    // The exit code is looked up only after the check says the child has ended; a running job
    // therefore has no returncode, and neither has an ended one whose code is unknown.
    view.ended = !child.running();
    if (view.ended) {
        if (auto code = child.exit_code()) view.returncode = *code;
    }
    return view;
}

std::optional<ActiveRuntimeView> status_active_runtime(const SupervisorView& supervisor) {
    if (!supervisor.active) return std::nullopt;
    const SupervisorView::Runtime& runtime = *supervisor.active;
    ActiveRuntimeView view;
    view.profile_id = runtime.profile_id;
    view.runtime_mode = runtime.runtime_mode;
    view.gpu_uuid = runtime.gpu_uuid;
    view.silent_fan_curve = runtime.silent_fan_curve;
    // Both fields below come from this one status value, so exit_status is present exactly when
    // engine_finished is true.
    EngineStatus status = shown_engine_status(runtime);
    view.engine_finished = status.exited;
    // The engine records 1 when it ended through an error, 0 when it was stopped.
    if (status.exited) view.exit_status = status.failed ? 1 : 0;
    return view;
}

std::optional<GameRuntimeStatus> status_game_runtime(const SupervisorView& supervisor) {
    if (supervisor.watched_games.empty()) return std::nullopt;
    GameRuntimeStatus game;
    game.active = supervisor.game_runtime_owned;
    for (const auto& watched : supervisor.watched_games) {
        game.watched.push_back({static_cast<std::uint32_t>(watched.pid), watched.app_id});
    }
    game.standing_profile_id = supervisor.standing_profile_id;
    game.standing_runtime_mode = supervisor.standing_runtime_mode;
    return game;
}

SavingsFiles status_savings_files() {
    // Static, so what the cache holds survives from one status call to the next; a plain local
    // would start empty and read both files each time.
    static SavingsFileCache cache;
    auto figures = [](const std::string& path) {
        SavingsTotals totals = cache.totals(path);
        return SavingsFigures{totals.active_seconds, totals.saved_watt_seconds};
    };
    return {figures(savings_live_state_path()), figures(savings_state_path())};
}

std::uint64_t status_rpc_backend_count() { return gpu_backend_registry().size(); }
