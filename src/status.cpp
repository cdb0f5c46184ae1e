/*
 * Produces the daemon's status answer in two stages: build_status_report gathers the facts into a
 * StatusReport, and status_report_json renders that report as JSON with its keys in insertion
 * order. Gathering holds supervisor.mutex from start to end, so the parts taken from the
 * Supervisor fit together; rendering works on the finished report and takes no lock. Many absent
 * values are left out as keys, while active_job, returncode and process names are written as null,
 * so a client must handle both forms.
 */
#include "status.hpp"

#include <cmath>
#include <mutex>
#include <unistd.h>

#include "status_sources.hpp"
#include "supervisor.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Serves worker jobs and runtime profiles alike: fields the job kind does not fill are left out,
// while type, pid and returncode are present for both.
Json active_job_json(const ActiveJob& job) {
    Json object = {{"type", job.type}};
    if (!job.argv.empty()) object["argv"] = job.argv;
    if (job.profile_id) object["profile_id"] = *job.profile_id;
    if (job.runtime_mode) object["runtime_mode"] = *job.runtime_mode;
    if (job.gpu_uuid) object["gpu_uuid"] = *job.gpu_uuid;
    if (job.silent_fan_curve) object["silent_fan_curve"] = *job.silent_fan_curve;
    object["pid"] = job.pid;
    // Null stands for a job without an exit code, which keeps it apart from one that ended with 0.
    // Both branches are wrapped in Json because the conditional needs a common type.
    object["returncode"] = job.returncode ? Json(*job.returncode) : Json(nullptr);
    return object;
}

Json game_runtime_json(const GameRuntimeStatus& game) {
    // Starting from an explicit array makes an empty list print as []; a default Json value would
    // print as null.
    Json watched = Json::array();
    for (const auto& entry : game.watched) watched.push_back(Json{{"pid", entry.pid}, {"app_id", entry.app_id}});
    Json object = {{"active", game.active}, {"watched", std::move(watched)}};
    if (game.standing_profile_id) object["standing_profile_id"] = *game.standing_profile_id;
    if (game.standing_runtime_mode) object["standing_runtime_mode"] = *game.standing_runtime_mode;
    return object;
}

// An array of {"pid", "name"} objects in the census order; an unreadable name is null.
Json write_process_list(const std::vector<ClientProcess>& processes) {
    Json list = Json::array();
    for (const auto& process : processes) {
        list.push_back(Json{{"pid", process.pid}, {"name", process.name ? Json(*process.name) : Json(nullptr)}});
    }
    return list;
}

// The four list counts come straight from the snapshot, but total_count is the figure computed in
// deep_sleep_status and is not summed from them here.
Json gpu_clients_json(const GpuClientsStatus& clients) {
    const GpuClientSnapshot& snapshot = clients.snapshot;
    return Json{{"source", snapshot.source},
                {"graphics_count", snapshot.graphics.size()},
                {"compute_count", snapshot.compute.size()},
                {"device_node_count", snapshot.device_node_holders.size()},
                {"ignored_count", snapshot.ignored_clients.size()},
                {"total_count", clients.total_count},
                {"age_s", clients.age_s},
                {"graphics", write_process_list(snapshot.graphics)},
                {"compute", write_process_list(snapshot.compute)},
                {"ignored_clients", write_process_list(snapshot.ignored_clients)},
                {"device_node_holders", write_process_list(snapshot.device_node_holders)}};
}

// The optional probe details appear only when set, whereas state, the three flags and the daemon
// object are present in every answer.
Json deep_sleep_json(const DeepSleepStatus& status) {
    Json object = {{"state", status.state}};
    if (status.reason) object["reason"] = *status.reason;
    if (status.mode) object["mode"] = *status.mode;
    if (status.pci_addr) object["pci_addr"] = *status.pci_addr;
    if (status.runtime_status) object["runtime_status"] = *status.runtime_status;
    if (status.runtime_active_ms) object["runtime_active_ms"] = *status.runtime_active_ms;
    if (status.runtime_suspended_ms) object["runtime_suspended_ms"] = *status.runtime_suspended_ms;
    object["autostart_deferred"] = status.autostart_deferred;
    object["suspended_observed"] = status.suspended_observed;
    object["parked"] = status.parked;
    object["daemon"] = Json{{"engine_attached", status.engine_attached}, {"rpc_backends", status.rpc_backends}};
    if (status.gpu_clients) object["gpu_clients"] = gpu_clients_json(*status.gpu_clients);
    return object;
}

// Seconds rounded to the nearest thousandth (ties to even, the default rounding mode).
double seconds_to_thousandths(std::chrono::steady_clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    // Zero and negative spans become 0.0, so a reported age never drops below zero.
    if (!(seconds > 0.0)) return 0.0;
    // For example 1.2346 s becomes 1234.6, is rounded to 1235 and comes back as 1.235.
    return std::nearbyint(seconds * 1000.0) / 1000.0;
}

ActiveJob worker_active_job(const WorkerJobView& worker) {
    ActiveJob job;
    job.type = worker.type;
    job.argv = worker.argv;
    job.pid = worker.pid;
    // The exit code is taken over only once the worker has ended, so a running job shows null
    // whatever the view holds.
    if (worker.ended) job.returncode = worker.returncode;
    return job;
}

ActiveJob runtime_active_job(const ActiveRuntimeView& runtime) {
    ActiveJob job;
    job.type = "runtime_profile";
    job.profile_id = runtime.profile_id;
    job.runtime_mode = runtime.runtime_mode;
    job.gpu_uuid = runtime.gpu_uuid;
    job.silent_fan_curve = runtime.silent_fan_curve;
    // A runtime is reported under this process's own pid, unlike a worker job, which brings its
    // pid in the view.
    job.pid = static_cast<std::uint32_t>(::getpid());
    if (runtime.engine_finished) job.returncode = runtime.exit_status;
    return job;
}

}  // namespace

const DaemonInfo& daemon_info() {
    // Built once, on the first call; the language makes that initialization thread-safe, and the
    // returned reference stays valid until static objects are destroyed at exit.
    static const DaemonInfo info{
        "0.8.3",
        VZ_BUILD_ID,
        2,
        0,
        {"client-identity-v1", "deep-sleep-status-v1", "energy-savings-v1", "game-runtime-v1", "launcher-sessions-v1",
         "gpu-capabilities-v1", "gpu-telemetry-v1", "gpu-vf-snapshot-v1", "gpu-writes-v1", "runtime-spec-v1",
         "scan-stream-v1", "verification-stream-v1"},
    };
    return info;
}

nlohmann::ordered_json status_report_json(const StatusReport& report) {
    Json capabilities = Json::array();
    for (std::string_view name : report.info.capabilities) capabilities.push_back(name);
    // These keys are in every answer, with active_job null when there is no job. The sections
    // added after them appear only when the report has them.
    Json object = {
        {"state", report.state},
        {"active_job", report.active_job ? active_job_json(*report.active_job) : Json(nullptr)},
        {"version", report.info.version},
        {"build", report.info.build},
        {"protocol_major", report.info.protocol_major},
        {"protocol_minor", report.info.protocol_minor},
        {"capabilities", std::move(capabilities)},
    };
    if (report.game_runtime) object["game_runtime"] = game_runtime_json(*report.game_runtime);
    if (report.energy_savings) {
        object["energy_savings"] = Json{{"active_seconds", report.energy_savings->active_seconds},
                                        {"saved_watt_seconds", report.energy_savings->saved_watt_seconds}};
    }
    if (report.deep_sleep) object["deep_sleep"] = deep_sleep_json(*report.deep_sleep);
    return object;
}

// Takes both figures from the source with more active seconds and never mixes them, so the saved
// energy belongs to the time shown. Live 100 s with 500 Ws against persistent 250 s with 900 Ws
// gives 250 and 900; a tie goes to live.
std::optional<EnergySavingsStatus> choose_energy_savings(const SavingsFigures& live, const SavingsFigures& persistent) {
    bool persistent_is_ahead = persistent.active_seconds > live.active_seconds;
    EnergySavingsStatus savings;
    savings.active_seconds = persistent_is_ahead ? persistent.active_seconds : live.active_seconds;
    savings.saved_watt_seconds = persistent_is_ahead ? persistent.saved_watt_seconds : live.saved_watt_seconds;
    // Without any active time there is nothing to report, and the energy_savings key is then
    // missing from the JSON.
    if (!(savings.active_seconds > 0.0)) return std::nullopt;
    return savings;
}

// Reads no clock and no shared state of its own: the caller passes a snapshot and the time, so the
// result depends on the arguments. It is nullopt until the probe has run.
std::optional<DeepSleepStatus> deep_sleep_status(const DeepSleepState& state, bool engine_attached,
                                                 std::uint64_t rpc_backends,
                                                 std::chrono::steady_clock::time_point now) {
    using Tag = DeepSleepMode::Tag;
    if (state.mode.tag == Tag::not_probed) return std::nullopt;
    DeepSleepStatus status;
    if (state.mode.tag == Tag::mobile) {
        status.state = "mobile";
        status.mode = state.mode.fine_grained ? "fine-grained" : "coarse-grained";
    } else {
        // The reason is kept even when a seen suspension turns the state into "mobile" just below;
        // mode is then left unset, as it is filled only when the probe itself concluded mobile.
        status.reason = state.mode.reason;
        // A GPU seen suspended is handled as a Mobile one, whatever the probe concluded.
        status.state = state.suspended_observed ? "mobile" : state.mode.tag == Tag::desktop ? "desktop" : "unknown";
    }
    status.pci_addr = state.target_bus_id;
    // A status not yet read is left out instead of being reported as some text.
    if (state.runtime_status != RuntimePmStatus::not_read) {
        status.runtime_status = runtime_pm_status_text(state.runtime_status);
    }
    status.runtime_active_ms = state.runtime_active_ms;
    status.runtime_suspended_ms = state.runtime_suspended_ms;
    // An attached engine overrides this flag and parked below: if the state still says parked
    // while an engine is attached, the report says false.
    status.autostart_deferred = state.autostart_deferred && !engine_attached;
    status.suspended_observed = state.suspended_observed;
    status.parked = state.parked && !engine_attached;
    status.engine_attached = engine_attached;
    status.rpc_backends = rpc_backends;
    if (state.last_client_snapshot) {
        GpuClientsStatus clients;
        clients.snapshot = *state.last_client_snapshot;
        clients.total_count = counted_client_pids(clients.snapshot).size();
        // Without a timestamp the age keeps its default, as there is nothing to measure from.
        if (state.last_client_snapshot_at) clients.age_s = seconds_to_thousandths(now - *state.last_client_snapshot_at);
        status.gpu_clients = std::move(clients);
    }
    return status;
}

// The caller must not hold supervisor.mutex: it is a plain std::mutex and is locked here for the
// whole gathering.
StatusReport build_status_report(Supervisor& supervisor) {
    std::lock_guard lock(supervisor.mutex);
    StatusReport report;

    report.game_runtime = status_game_runtime(supervisor);

    SavingsFiles savings = status_savings_files();
    report.energy_savings = choose_energy_savings(savings.live, savings.persistent);

    std::optional<ActiveRuntimeView> runtime = status_active_runtime(supervisor);
    // A runtime whose engine has finished still has a view and is reported as stopped further
    // down, but it no longer counts as attached.
    bool engine_attached = runtime && !runtime->engine_finished;
    std::uint64_t rpc_backends = status_rpc_backend_count();
    DeepSleepState deep_sleep = deep_sleep_snapshot();
    // The clock is read after the snapshot was taken, so the client snapshot's time does not lie
    // ahead of it.
    report.deep_sleep = deep_sleep_status(deep_sleep, engine_attached, rpc_backends, std::chrono::steady_clock::now());

    // A worker job takes precedence over a runtime in state and active_job, though the deep sleep
    // section still reflects the runtime. A worker type "scan" gives "scan_running", then
    // "scan_stopped" once it has ended.
    if (std::optional<WorkerJobView> worker = status_worker_job(supervisor)) {
        report.state = worker->type + (worker->ended ? "_stopped" : "_running");
        report.active_job = worker_active_job(*worker);
    } else if (runtime) {
        report.state = runtime->engine_finished ? "runtime_profile_stopped" : "runtime_profile_running";
        report.active_job = runtime_active_job(*runtime);
    } else {
        report.state = "idle";
    }
    return report;
}
