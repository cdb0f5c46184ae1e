/*
 * Builds the daemon's status answer in two separate steps: build_status_report gathers a
 * StatusReport from the savings files, the locked records and the Supervisor's published view, and
 * append_status_report_json turns a finished report into text. The decisions, such as which
 * savings figures win, what the GPU is called and which job is shown, fall in the first step, so
 * the writers only map fields to keys. An empty optional in the report mostly becomes a missing
 * key, while active_job, returncode and a process name are written as null instead. The writers
 * append to the caller's string and never clear it.
 */
#include "front/status.hpp"

#include <cmath>
#include <mutex>
#include <unistd.h>

#include "front/answer.hpp"
#include "base/json_text.hpp"
#include "front/status_sources.hpp"
#include "supervisor/supervisor.hpp"

namespace {

// The answer is written straight to text, keys in their order: a document tree would cost an
// allocation for every key and string of an answer that clients ask for many times a second.
void append_text(std::string& out, std::string_view text) { append_answer_string(out, text); }

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// Writes the comma before each element but the first, so an empty list gives [] and two texts give
// ["a","b"].
void append_text_list(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_text(out, texts[i]);
    }
    out.push_back(']');
}

// Serves both kinds of job. A key without a value is left out, so a reader can tell a worker
// (argv) from a runtime profile (profile_id, runtime_mode) by what is there.
void append_active_job(std::string& out, const ActiveJob& job) {
    JsonObjectWriter object(out);
    append_text(object.member("type"), job.type);
    if (!job.argv.empty()) append_text_list(object.member("argv"), job.argv);
    if (job.profile_id) append_text(object.member("profile_id"), *job.profile_id);
    if (job.runtime_mode) append_text(object.member("runtime_mode"), *job.runtime_mode);
    if (job.gpu_uuid) append_text(object.member("gpu_uuid"), *job.gpu_uuid);
    if (job.silent_fan_curve) append_bool(object.member("silent_fan_curve"), *job.silent_fan_curve);
    append_json_unsigned(object.member("pid"), job.pid);
    // The returncode key is present in either case: null means the job has not ended, a number
    // means it has. A return code of 0 is therefore still told apart from a running job.
    if (job.returncode) {
        append_json_integer(object.member("returncode"), *job.returncode);
    } else {
        object.member("returncode").append("null");
    }
    object.finish();
}

void append_game_runtime(std::string& out, const GameRuntimeStatus& game) {
    JsonObjectWriter object(out);
    append_bool(object.member("active"), game.active);
    // The array is written by hand through the string that member() hands back. Each entry's
    // writer works on that same string and must be finished before the next comma or the closing
    // bracket goes in, or the braces would nest wrongly.
    std::string& watched = object.member("watched");
    watched.push_back('[');
    for (std::size_t i = 0; i < game.watched.size(); ++i) {
        if (i > 0) watched.push_back(',');
        JsonObjectWriter entry(watched);
        append_json_unsigned(entry.member("pid"), game.watched[i].pid);
        append_text(entry.member("app_id"), game.watched[i].app_id);
        entry.finish();
    }
    watched.push_back(']');
    if (game.standing_profile_id) append_text(object.member("standing_profile_id"), *game.standing_profile_id);
    if (game.standing_runtime_mode) append_text(object.member("standing_runtime_mode"), *game.standing_runtime_mode);
    object.finish();
}

// An array of {"pid", "name"} objects in the census order; an unreadable name is null.
void write_process_list(std::string& out, const std::vector<ClientProcess>& processes) {
    out.push_back('[');
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (i > 0) out.push_back(',');
        JsonObjectWriter entry(out);
        append_json_integer(entry.member("pid"), processes[i].pid);
        if (processes[i].name) {
            append_text(entry.member("name"), *processes[i].name);
        } else {
            entry.member("name").append("null");
        }
        entry.finish();
    }
    out.push_back(']');
}

// Four of the counts are the sizes of the lists written below them, so they cannot disagree with
// those lists. total_count is worked out earlier, by counted_client_pids in deep_sleep_status, and
// is not the sum of the four taken here.
void append_gpu_clients(std::string& out, const GpuClientsStatus& clients) {
    const GpuClientSnapshot& snapshot = clients.snapshot;
    JsonObjectWriter object(out);
    append_text(object.member("source"), snapshot.source);
    append_json_unsigned(object.member("graphics_count"), snapshot.graphics.size());
    append_json_unsigned(object.member("compute_count"), snapshot.compute.size());
    append_json_unsigned(object.member("device_node_count"), snapshot.device_node_holders.size());
    append_json_unsigned(object.member("ignored_count"), snapshot.ignored_clients.size());
    append_json_unsigned(object.member("total_count"), clients.total_count);
    append_json_double(object.member("age_s"), clients.age_s);
    write_process_list(object.member("graphics"), snapshot.graphics);
    write_process_list(object.member("compute"), snapshot.compute);
    write_process_list(object.member("ignored_clients"), snapshot.ignored_clients);
    write_process_list(object.member("device_node_holders"), snapshot.device_node_holders);
    object.finish();
}

// Only state, the three flags and the daemon object are certain to appear; the other keys depend
// on what was known when the state was copied.
void append_deep_sleep(std::string& out, const DeepSleepStatus& status) {
    JsonObjectWriter object(out);
    append_text(object.member("state"), status.state);
    if (status.reason) append_text(object.member("reason"), *status.reason);
    if (status.mode) append_text(object.member("mode"), *status.mode);
    if (status.pci_addr) append_text(object.member("pci_addr"), *status.pci_addr);
    if (status.runtime_status) append_text(object.member("runtime_status"), *status.runtime_status);
    if (status.runtime_active_ms) append_json_unsigned(object.member("runtime_active_ms"), *status.runtime_active_ms);
    if (status.runtime_suspended_ms) {
        append_json_unsigned(object.member("runtime_suspended_ms"), *status.runtime_suspended_ms);
    }
    append_bool(object.member("autostart_deferred"), status.autostart_deferred);
    append_bool(object.member("suspended_observed"), status.suspended_observed);
    append_bool(object.member("parked"), status.parked);
    // This nested object must be finished before gpu_clients is added, because both go into the
    // same text and the outer object continues only after the inner brace is closed.
    JsonObjectWriter daemon(object.member("daemon"));
    append_bool(daemon.member("engine_attached"), status.engine_attached);
    append_json_unsigned(daemon.member("rpc_backends"), status.rpc_backends);
    daemon.finish();
    if (status.gpu_clients) append_gpu_clients(object.member("gpu_clients"), *status.gpu_clients);
    object.finish();
}

// Seconds rounded to the nearest thousandth (ties to even, the default rounding mode).
double seconds_to_thousandths(std::chrono::steady_clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    // Written as a negated comparison so that zero and negative times both give 0. A time of
    // 1.2345678 s becomes 1234.5678, then 1235, then 1.235.
    if (!(seconds > 0.0)) return 0.0;
    return std::nearbyint(seconds * 1000.0) / 1000.0;
}

// returncode is copied only once the worker has ended; until then it stays empty and the answer
// shows null.
ActiveJob worker_active_job(const WorkerJobView& worker) {
    ActiveJob job;
    job.type = worker.type;
    job.argv = worker.argv;
    job.pid = worker.pid;
    if (worker.ended) job.returncode = worker.returncode;
    return job;
}

// argv is left empty, so the answer has no argv key for a runtime profile.
ActiveJob runtime_active_job(const ActiveRuntimeView& runtime) {
    ActiveJob job;
    job.type = "runtime_profile";
    job.profile_id = runtime.profile_id;
    job.runtime_mode = runtime.runtime_mode;
    job.gpu_uuid = runtime.gpu_uuid;
    job.silent_fan_curve = runtime.silent_fan_curve;
    // A runtime profile is reported under this daemon's own process id, unlike a worker, which
    // brings its own pid.
    job.pid = static_cast<std::uint32_t>(::getpid());
    if (runtime.engine_finished) job.returncode = runtime.exit_status;
    return job;
}

}  // namespace

const DaemonInfo& daemon_info() {
    // Built once, on the first call, and kept until the process ends, so the returned reference
    // stays valid and concurrent first calls are safe by the language's rule for local statics.
    // The values are positional and must follow the order DaemonInfo expects.
    static const DaemonInfo info{
        VZ_VERSION,  // the build's version, as --version prints it
        VZ_BUILD_ID,
        2,
        0,
        {"client-identity-v1", "deep-sleep-status-v1", "energy-savings-v1", "game-runtime-v1", "launcher-sessions-v1",
         "gpu-capabilities-v1", "gpu-telemetry-v1", "gpu-vf-snapshot-v1", "gpu-writes-v1", "runtime-spec-v1",
         "scan-stream-v1", "verification-stream-v1"},
    };
    return info;
}

// state, active_job and the daemon's version, build, protocol and capabilities are written for
// every report. The game_runtime, energy_savings and deep_sleep keys appear only when the report
// holds them.
void append_status_report_json(std::string& out, const StatusReport& report) {
    JsonObjectWriter object(out);
    append_text(object.member("state"), report.state);
    if (report.active_job) {
        append_active_job(object.member("active_job"), *report.active_job);
    } else {
        object.member("active_job").append("null");
    }
    append_text(object.member("version"), report.info.version);
    append_text(object.member("build"), report.info.build);
    append_json_unsigned(object.member("protocol_major"), report.info.protocol_major);
    append_json_unsigned(object.member("protocol_minor"), report.info.protocol_minor);
    std::string& capabilities = object.member("capabilities");
    capabilities.push_back('[');
    for (std::size_t i = 0; i < report.info.capabilities.size(); ++i) {
        if (i > 0) capabilities.push_back(',');
        append_text(capabilities, report.info.capabilities[i]);
    }
    capabilities.push_back(']');
    if (report.game_runtime) append_game_runtime(object.member("game_runtime"), *report.game_runtime);
    if (report.energy_savings) {
        JsonObjectWriter savings(object.member("energy_savings"));
        append_json_double(savings.member("active_seconds"), report.energy_savings->active_seconds);
        append_json_double(savings.member("saved_watt_seconds"), report.energy_savings->saved_watt_seconds);
        savings.finish();
    }
    if (report.deep_sleep) append_deep_sleep(object.member("deep_sleep"), *report.deep_sleep);
    object.finish();
}

// Takes both figures from the same source, the one with more active seconds, and never mixes them.
// With 120 s live and 3600 s persistent, both the seconds and the watt-seconds are the persistent
// ones; on a tie the live pair is used.
std::optional<EnergySavingsStatus> choose_energy_savings(const SavingsFigures& live, const SavingsFigures& persistent) {
    bool persistent_is_ahead = persistent.active_seconds > live.active_seconds;
    EnergySavingsStatus savings;
    savings.active_seconds = persistent_is_ahead ? persistent.active_seconds : live.active_seconds;
    savings.saved_watt_seconds = persistent_is_ahead ? persistent.saved_watt_seconds : live.saved_watt_seconds;
    // No active time means no energy_savings key at all rather than zeros. The negated test also
    // turns away a NaN.
    if (!(savings.active_seconds > 0.0)) return std::nullopt;
    return savings;
}

// Turns a copied state into what clients see, without taking a lock or reading the clock: the
// caller passes in the time and the engine's state.
std::optional<DeepSleepStatus> deep_sleep_status(const DeepSleepState& state, bool engine_attached,
                                                 std::uint64_t rpc_backends,
                                                 std::chrono::steady_clock::time_point now) {
    using Tag = DeepSleepMode::Tag;
    // Before the probe there is nothing to tell, so the deep_sleep key is missing from the answer.
    if (state.mode.tag == Tag::not_probed) return std::nullopt;
    DeepSleepStatus status;
    if (state.mode.tag == Tag::mobile) {
        status.state = "mobile";
        status.mode = state.mode.fine_grained ? "fine-grained" : "coarse-grained";
    } else {
        // Outside the mobile branch the probe's reason is given and mode stays empty. A desktop
        // verdict with a suspend seen thus reads "mobile" with a reason but no mode.
        status.reason = state.mode.reason;
        // A GPU seen suspended is handled as a Mobile one, whatever the probe concluded.
        status.state = state.suspended_observed ? "mobile" : state.mode.tag == Tag::desktop ? "desktop" : "unknown";
    }
    status.pci_addr = state.target_bus_id;
    // A status not read yet leaves the key out instead of showing a placeholder text.
    if (state.runtime_status != RuntimePmStatus::not_read) {
        status.runtime_status = runtime_pm_status_text(state.runtime_status);
    }
    status.runtime_active_ms = state.runtime_active_ms;
    status.runtime_suspended_ms = state.runtime_suspended_ms;
    // An attached engine overrides the recorded flag, here and for parked below: the answer never
    // says deferred or parked together with engine_attached true.
    status.autostart_deferred = state.autostart_deferred && !engine_attached;
    status.suspended_observed = state.suspended_observed;
    status.parked = state.parked && !engine_attached;
    status.engine_attached = engine_attached;
    status.rpc_backends = rpc_backends;
    if (state.last_client_snapshot) {
        GpuClientsStatus clients;
        clients.snapshot = *state.last_client_snapshot;
        clients.total_count = counted_client_pids(clients.snapshot).size();
        // The age is taken at the time of the answer, so the same snapshot grows older from one
        // answer to the next.
        if (state.last_client_snapshot_at) clients.age_s = seconds_to_thousandths(now - *state.last_client_snapshot_at);
        status.gpu_clients = std::move(clients);
    }
    return status;
}

StatusReport build_status_report(Supervisor& supervisor) {
    StatusReport report;
    // Files are read before the lock is taken: concurrent answers must not queue behind file I/O.
    SavingsFiles savings = status_savings_files();
    report.energy_savings = choose_energy_savings(savings.live, savings.persistent);
    // Records with locks of their own are copied one after the other, each under its own lock.
    const std::uint64_t rpc_backends = status_rpc_backend_count();
    const DeepSleepState deep_sleep = deep_sleep_snapshot();

    // The Supervisor's part as it stood at its last unlock: never waits for a runtime switch.
    std::shared_ptr<const SupervisorView> view = supervisor.published_view();
    report.game_runtime = status_game_runtime(*view);

    // This and the other parts drawn from the view describe one moment, because they read the same
    // published object, which the shared pointer keeps alive until the function returns. The deep
    // sleep state was copied earlier and may be slightly older.
    std::optional<ActiveRuntimeView> runtime = status_active_runtime(*view);
    // A runtime whose engine has finished is still present in the view but no longer counts as
    // attached, so deferred and parked can show again.
    bool engine_attached = runtime && !runtime->engine_finished;
    report.deep_sleep = deep_sleep_status(deep_sleep, engine_attached, rpc_backends, std::chrono::steady_clock::now());

    // A worker job takes precedence over a runtime profile, since the report has room for one
    // active job. If both exist, the runtime shows only through engine_attached in the deep sleep
    // part.
    if (std::optional<WorkerJobView> worker = status_worker_job(*view)) {
        // The state name is built from the job's type: a type "scan" gives "scan_running", then
        // "scan_stopped" once it has ended, when active_job is still filled in.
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
