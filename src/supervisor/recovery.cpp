#include "supervisor/recovery.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/nvml.hpp"
#include "base/log.hpp"
#include "rtd3/state.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"

namespace {

using Json = nlohmann::json;

struct OutcomeName {
    RecoveryOutcome outcome;
    std::string_view text;
};

constexpr OutcomeName kOutcomeNames[] = {
    {RecoveryOutcome::active, "active"},
    {RecoveryOutcome::applied, "applied"},
    {RecoveryOutcome::apply_failed, "apply-failed"},
    {RecoveryOutcome::engine_stop_timeout, "engine-stop-timeout"},
    {RecoveryOutcome::gpu_not_detected, "gpu-not-detected"},
    {RecoveryOutcome::stock_fallback, "stock-fallback"},
    {RecoveryOutcome::stock_fallback_active, "stock-fallback-active"},
    {RecoveryOutcome::stock_fallback_failed, "stock-fallback-failed"},
    {RecoveryOutcome::stock_skipped, "stock-skipped"},
};

constexpr const char* kBootEngineStuck = "temporary boot engine did not stop within timeout";
constexpr const char* kStockEngineStuck = "temporary stock fallback engine did not stop within timeout";

// "mode=<mode> profile=<profile> gpu=<uuid>" of the recovery log lines.
std::string runtime_summary(const RuntimeSpec& spec) {
    return "mode=" + std::string(runtime_mode_name(spec.mode)) + " profile=" + active_profile_id(spec) +
           " gpu=" + spec.gpu.uuid;
}

void attach(Supervisor& supervisor, const RuntimeSpec& spec, EngineHandle engine) {
    supervisor.active = ActiveRuntime{spec, std::move(engine)};
}

// While games are watched, a recovered runtime is what their exit puts back, and they no
// longer own the runtime.
void apply_game_rule(Supervisor& supervisor, const RuntimeSpec& spec) {
    if (supervisor.watched_games.empty()) return;
    supervisor.standing_spec = spec;
    supervisor.game_runtime_owned = false;
}

// A worker job holds the GPU until its process has exited; a failed poll counts as running.
bool recovery_worker_job_running(Supervisor& supervisor) {
    return supervisor.child_job && supervisor.child_job->running();
}

// What became of a short-lived engine. One that cannot be stopped, or that failed and was
// handed back still running, is attached as the active runtime at once, so that no engine
// is ever left running unowned.
enum class Temporary { applied, stop_timeout, failed_attached, failed };

struct TemporaryRun {
    Temporary result;
    std::string error;
};

TemporaryRun run_temporary_engine(Supervisor& supervisor, const RuntimeSpec& spec) {
    auto started = supervisor.engines->start(spec);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        if (!supervisor.engines->stop(*engine, supervisor.engine_stop_timeout)) return {Temporary::applied, {}};
        attach(supervisor, spec, std::move(*engine));
        return {Temporary::stop_timeout, {}};
    }
    auto& failure = std::get<EngineStartFailure>(started);
    if (failure.engine) {
        attach(supervisor, spec, std::move(*failure.engine));
        return {Temporary::failed_attached, failure.message};
    }
    return {Temporary::failed, failure.message};
}

void load_applied_history(Supervisor& supervisor) {
    auto history = read_applied_runtime_history(applied_history_path());
    if (!history) {
        log_message("ERROR", history.error());
        return;
    }
    if (!*history) return;
    for (RuntimeSpec& spec : **history) {
        auto resolved = resolve_spec_gpu(spec);
        if (!resolved) {
            log_message("WARN", "applied runtime history skipped for gpu=" + spec.gpu.uuid + ": " + resolved.error());
            continue;
        }
        supervisor.applied_specs.insert_or_assign(resolved->gpu.uuid, std::move(*resolved));
    }
}

// The resolvable specs of the boot runtime set fill the GPUs the history did not name.
void merge_boot_set_into_history(Supervisor& supervisor) {
    auto set = read_boot_runtime_set(boot_runtime_set_path());
    if (!set) return;
    for (RuntimeSpec& spec : set->specs) {
        auto resolved = resolve_spec_gpu(std::move(spec));
        if (!resolved) continue;
        supervisor.applied_specs.try_emplace(resolved->gpu.uuid, std::move(*resolved));
    }
}

// The runtime spec of the active runtime state, already resolved, running again.
void recover_active_session(Supervisor& supervisor, const RuntimeSpec& spec, const std::string& state_path) {
    auto started = supervisor.engines->start(spec);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        log_message("INFO", "recovered active-session runtime: " + runtime_summary(spec));
        attach(supervisor, spec, std::move(*engine));
        supervisor.applied_specs.insert_or_assign(spec.gpu.uuid, spec);
        apply_game_rule(supervisor, spec);
        write_active_runtime_state(spec);
        return;
    }
    auto& failure = std::get<EngineStartFailure>(started);
    log_message("ERROR", "failed to recover active-session runtime from " + state_path + ": " + failure.message);
    if (failure.engine) {
        attach(supervisor, spec, std::move(*failure.engine));
        return;
    }
    if (spec.mode == RuntimeMode::Stock) return;

    RuntimeSpec stock = stock_fallback_spec(spec);
    auto fallback = supervisor.engines->start(stock);
    if (auto* engine = std::get_if<EngineHandle>(&fallback)) {
        log_message("WARN", "recovered failed active-session runtime with stock fallback for gpu=" + spec.gpu.uuid);
        attach(supervisor, stock, std::move(*engine));
        supervisor.applied_specs.insert_or_assign(stock.gpu.uuid, stock);
        apply_game_rule(supervisor, stock);
        write_active_runtime_state(stock);
        return;
    }
    auto& fallback_failure = std::get<EngineStartFailure>(fallback);
    log_message("ERROR",
                "failed to apply stock fallback after active-session recovery failure: " + fallback_failure.message);
    if (fallback_failure.engine) attach(supervisor, stock, std::move(*fallback_failure.engine));
}

// One replay of the boot runtime set. Every outcome is published to the Supervisor as soon
// as it is recorded, in the order of the set, so the list always matches what was done.
class BootReplay {
public:
    BootReplay(Supervisor& supervisor, const BootRuntimeSet& set) : supervisor_(supervisor), set_(set) {}

    void run() {
        for (const RuntimeSpec& spec : set_.specs) {
            order_.push_back(spec.gpu.uuid);
            auto resolved = resolve_spec_gpu(spec);
            if (!resolved) {
                log_message("WARN", "boot runtime skipped for gpu=" + spec.gpu.uuid + ": " + resolved.error());
                record(spec.gpu.uuid, std::nullopt, RecoveryOutcome::gpu_not_detected, resolved.error());
                continue;
            }
            resolved_.push_back(std::move(*resolved));
        }

        std::optional<std::string> active_gpu = choose_active_boot_gpu();
        for (const RuntimeSpec& spec : resolved_) {
            if (active_gpu && spec.gpu.uuid == *active_gpu) continue;
            if (!replay_other_gpu(spec)) return;
        }
        if (!active_gpu) return;
        for (const RuntimeSpec& spec : resolved_) {
            if (spec.gpu.uuid != *active_gpu) continue;
            replay_active_gpu(spec);
            break;
        }
    }

private:
    void record(const std::string& uuid, std::optional<std::uint32_t> index, RecoveryOutcome outcome,
                std::optional<std::string_view> error = std::nullopt) {
        outcomes_.insert_or_assign(uuid, recovery_outcome_json(uuid, index, outcome, error));
        std::vector<Json> published;
        for (const std::string& listed : order_) {
            if (auto found = outcomes_.find(listed); found != outcomes_.end()) published.push_back(found->second);
        }
        supervisor_.recovery_outcomes = std::move(published);
    }

    void record(const RuntimeSpec& spec, RecoveryOutcome outcome,
                std::optional<std::string_view> error = std::nullopt) {
        record(spec.gpu.uuid, spec.gpu.index_at_resolution, outcome, error);
    }

    // The set's active GPU when it resolved, else the last resolved one; under deep sleep the
    // GPU that keeps the engine is a non-stock one, preferably the deep-sleep target.
    std::optional<std::string> choose_active_boot_gpu() {
        std::optional<std::string> chosen;
        for (const RuntimeSpec& spec : resolved_) {
            if (spec.gpu.uuid == set_.active_gpu_uuid) chosen = spec.gpu.uuid;
        }
        if (!chosen && !resolved_.empty()) chosen = resolved_.back().gpu.uuid;

        deep_sleep_governs_ = rtd3_handling_active_now();
        std::optional<std::string> target_bus = deep_sleep_target_bus_id();
        if (!deep_sleep_governs_) return chosen;
        if (target_bus) {
            for (const RuntimeSpec& spec : resolved_) {
                if (spec.mode != RuntimeMode::Stock && same_gpu_bus_id(spec.gpu.pci_bus_id, *target_bus)) {
                    return spec.gpu.uuid;
                }
            }
        }
        for (auto spec = resolved_.rbegin(); spec != resolved_.rend(); ++spec) {
            if (spec->mode != RuntimeMode::Stock) return spec->gpu.uuid;
        }
        return chosen;
    }

    bool skips_stock_under_deep_sleep(const RuntimeSpec& spec) {
        if (!deep_sleep_governs_ || spec.mode != RuntimeMode::Stock) return false;
        log_message("INFO", "deep sleep: leaving boot stock target detached for gpu=" + spec.gpu.uuid);
        supervisor_.applied_specs.insert_or_assign(spec.gpu.uuid, spec);
        record(spec, RecoveryOutcome::stock_skipped);
        return true;
    }

    // A GPU other than the active boot GPU, set through a short-lived engine. False when an
    // engine stayed attached, which ends the run.
    bool replay_other_gpu(const RuntimeSpec& spec) {
        if (skips_stock_under_deep_sleep(spec)) return true;
        TemporaryRun run = run_temporary_engine(supervisor_, spec);
        switch (run.result) {
            case Temporary::applied:
                supervisor_.applied_specs.insert_or_assign(spec.gpu.uuid, spec);
                record(spec, RecoveryOutcome::applied);
                return true;
            case Temporary::stop_timeout:
                record(spec, RecoveryOutcome::engine_stop_timeout, kBootEngineStuck);
                return false;
            case Temporary::failed_attached:
                record(spec, RecoveryOutcome::apply_failed, run.error);
                return false;
            case Temporary::failed: break;
        }
        if (spec.mode == RuntimeMode::Stock) {
            record(spec, RecoveryOutcome::apply_failed, run.error);
            return true;
        }
        RuntimeSpec stock = stock_fallback_spec(spec);
        TemporaryRun fallback = run_temporary_engine(supervisor_, stock);
        switch (fallback.result) {
            case Temporary::applied:
                supervisor_.applied_specs.insert_or_assign(stock.gpu.uuid, stock);
                record(spec, RecoveryOutcome::stock_fallback, run.error);
                return true;
            case Temporary::stop_timeout:
                record(spec, RecoveryOutcome::engine_stop_timeout, kStockEngineStuck);
                return false;
            case Temporary::failed_attached:
                record(spec, RecoveryOutcome::stock_fallback_failed, fallback.error);
                return false;
            case Temporary::failed: record(spec, RecoveryOutcome::stock_fallback_failed, fallback.error); return true;
        }
        return true;
    }

    // The active boot GPU, whose engine stays attached; a runtime left running is written to
    // the active runtime state.
    void replay_active_gpu(const RuntimeSpec& spec) {
        if (skips_stock_under_deep_sleep(spec)) return;
        auto started = supervisor_.engines->start(spec);
        if (auto* engine = std::get_if<EngineHandle>(&started)) {
            log_message("INFO", "recovered boot runtime: " + runtime_summary(spec));
            keep_running(spec, std::move(*engine));
            record(spec, RecoveryOutcome::active);
            write_active_runtime_state(spec);
            return;
        }
        auto& failure = std::get<EngineStartFailure>(started);
        if (failure.engine) {
            attach(supervisor_, spec, std::move(*failure.engine));
            record(spec, RecoveryOutcome::apply_failed, failure.message);
            return;
        }
        if (spec.mode == RuntimeMode::Stock) {
            record(spec, RecoveryOutcome::apply_failed, failure.message);
            return;
        }
        RuntimeSpec stock = stock_fallback_spec(spec);
        auto fallback = supervisor_.engines->start(stock);
        if (auto* engine = std::get_if<EngineHandle>(&fallback)) {
            keep_running(stock, std::move(*engine));
            record(spec, RecoveryOutcome::stock_fallback_active, failure.message);
            write_active_runtime_state(stock);
            return;
        }
        auto& fallback_failure = std::get<EngineStartFailure>(fallback);
        if (fallback_failure.engine) attach(supervisor_, stock, std::move(*fallback_failure.engine));
        record(spec, RecoveryOutcome::stock_fallback_failed, fallback_failure.message);
    }

    void keep_running(const RuntimeSpec& spec, EngineHandle engine) {
        attach(supervisor_, spec, std::move(engine));
        supervisor_.applied_specs.insert_or_assign(spec.gpu.uuid, spec);
        apply_game_rule(supervisor_, spec);
    }

    Supervisor& supervisor_;
    const BootRuntimeSet& set_;
    std::vector<std::string> order_;     // every boot spec's uuid, in file order
    std::vector<RuntimeSpec> resolved_;  // the specs whose GPU resolved, in file order
    std::map<std::string, Json> outcomes_;
    bool deep_sleep_governs_ = false;
};

// A game runtime recorded by another daemon instance was left on its GPU when that daemon
// died during the game (its own exit handling never ran). Its fans are given back to the driver
// first: the game's engine may have left them on a manual speed, and no engine started later
// hands back fans it did not drive itself. Unless the active runtime state puts a runtime of its
// own on that GPU, the GPU is then put back to stock with a temporary engine. Either way the log
// says that a game runtime was left. The record is handled once; a record of this daemon's own
// game is left alone.
void restore_gpu_of_stranded_game(Supervisor& supervisor, const RuntimeSpec* state_spec) {
    auto record = read_game_runtime_record();
    if (!record) {
        log_message("ERROR", record.error());
        clear_game_runtime_record();
        return;
    }
    if (!*record || (*record)->daemon == daemon_instance_id()) return;
    clear_game_runtime_record();
    const RuntimeSpec& game = (*record)->spec;
    auto stock = resolve_spec_gpu(stock_fallback_spec(game));
    if (!stock) {
        log_message("WARN", "game runtime left by a stopped daemon not restored for gpu=" + game.gpu.uuid + ": " +
                                stock.error());
        return;
    }
    Status fans = supervisor.engines->give_fans_to_driver(*stock);
    if (!fans) {
        log_message("ERROR", "failed to give the fans of gpu=" + game.gpu.uuid +
                                 " back to the driver after a game runtime left by a stopped daemon: " + fans.error());
    }
    if (state_spec != nullptr && state_spec->gpu.uuid == game.gpu.uuid) {
        log_message("WARN", "gpu=" + game.gpu.uuid +
                                " had a game runtime left by a daemon that stopped during the game; " +
                                (fans ? "its fans were given back to the driver and " : "") +
                                "the runtime recovered for it replaces the game's settings");
        return;
    }
    // Stock settings only undo the game; the runtime last applied to that GPU stays what the
    // next game puts back.
    std::optional<RuntimeSpec> applied_before;
    if (auto entry = supervisor.applied_specs.find(stock->gpu.uuid); entry != supervisor.applied_specs.end()) {
        applied_before = entry->second;
    }
    Status restored = apply_with_temporary_engine(supervisor, *stock, "restore a GPU left with a game runtime");
    if (applied_before) {
        supervisor.applied_specs.insert_or_assign(stock->gpu.uuid, std::move(*applied_before));
    }
    if (restored) {
        log_message("WARN", "restored gpu=" + game.gpu.uuid +
                                " to stock: its game runtime was left by a daemon that stopped during the game");
    } else {
        log_message("ERROR", "failed to restore gpu=" + game.gpu.uuid +
                                 " to stock after a game runtime left by a stopped daemon: " + restored.error());
    }
}

bool recover_locked(Supervisor& supervisor) {
    if (supervisor.active) return false;
    if (recovery_worker_job_running(supervisor)) return false;
    supervisor.recovery_outcomes.clear();

    load_applied_history(supervisor);

    const std::string state_path = active_runtime_state_path();
    auto state = read_active_runtime_state(state_path);
    restore_gpu_of_stranded_game(supervisor, state && *state ? &**state : nullptr);
    // A restore engine that did not stop is attached: nothing is started on top of it.
    if (supervisor.active) return true;
    if (!state) {
        log_message("ERROR", state.error());
    } else if (*state) {
        boot_runtime_superseded.exchange(true);
        auto resolved = resolve_spec_gpu(std::move(**state));
        if (resolved) {
            recover_active_session(supervisor, *resolved, state_path);
            merge_boot_set_into_history(supervisor);
            return true;
        }
        log_message("ERROR",
                    "failed to resolve active-session runtime from " + state_path + ": " + resolved.error());
    }

    auto set = read_boot_runtime_set(boot_runtime_set_path());
    if (!set) {
        log_message("ERROR", set.error());
        return false;
    }
    if (set->specs.empty()) return false;
    boot_runtime_superseded.exchange(true);
    BootReplay(supervisor, *set).run();
    return true;
}

}  // namespace

std::string_view recovery_outcome_text(RecoveryOutcome outcome) {
    for (const auto& name : kOutcomeNames) {
        if (name.outcome == outcome) return name.text;
    }
    return {};
}

nlohmann::json recovery_outcome_json(std::string_view gpu_uuid, std::optional<std::uint32_t> gpu_index,
                                     RecoveryOutcome outcome, std::optional<std::string_view> error) {
    Json record = {{"gpu_uuid", gpu_uuid}, {"outcome", recovery_outcome_text(outcome)}};
    if (gpu_index) record["gpu_index"] = *gpu_index;
    if (error && !error->empty()) record["error"] = *error;
    return record;
}

Result<RuntimeSpec> resolve_spec_gpu(RuntimeSpec spec) {
    const std::uint32_t saved = spec.gpu.index_at_resolution;
    auto current = resolve_runtime_gpu_index(spec.gpu.uuid, saved);
    if (!current) return fail(current.error().message);
    if (*current != saved) {
        log_message("INFO", "resolved runtime GPU " + spec.gpu.uuid + " from saved index " + std::to_string(saved) +
                                " to current index " + std::to_string(*current));
    }
    spec.gpu.index_at_resolution = *current;
    return spec;
}

bool recover_persisted_runtime(Supervisor& supervisor) {
    SupervisorTask task("the runtime recovery");
    std::lock_guard lock(supervisor.mutex);
    // The daemon shuts down: nothing is started any more; its next start recovers the runtime.
    if (supervisor.mutex.refusing_requests()) return false;
    // A run never fails toward its caller (start-up, the deep-sleep watcher, the end of a
    // worker job). Engines are attached and outcomes published as each step completes, so
    // an unexpected exception leaves the Supervisor consistent with what was done so far.
    try {
        return recover_locked(supervisor);
    } catch (const std::exception& error) {
        log_message("ERROR", std::string("runtime recovery failed: ") + error.what());
        return supervisor.active.has_value();
    }
}
