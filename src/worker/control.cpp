#include "worker/control.hpp"

#include <csignal>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "desktop/paths.hpp"
#include "rtd3/state.hpp"
#include "supervisor/supervisor.hpp"

void write_stop_marker(WorkerJobKind kind, bool abort) {
    std::string content = "stop requested by Dizizored daemon client\n";
    if (kind == WorkerJobKind::AutoUvScan) {
        content += abort ? "reason=abort-final-choice\n" : "reason=offer-final-choice\n";
    }
    (void)install_stop_marker(config_dir() / worker_job_texts(kind).marker_file, content);
}

Stopped stop_worker_job(Supervisor& supervisor, WorkerJobKind kind) {
    std::lock_guard lock(supervisor.mutex);
    const auto& child = supervisor.child_job;
    if (!child || child->kind != kind || !child->running()) return Stopped{false, "idle", std::nullopt};
    auto pid = static_cast<std::uint32_t>(child->pid);
    write_stop_marker(kind, false);
    (void)child->process->send_signal(SIGINT);
    return Stopped{true, std::nullopt, pid};
}

void on_worker_child_exit(Supervisor& supervisor, const WorkerChild& child) {
    {
        std::lock_guard lock(supervisor.mutex);
        if (!supervisor.child_job || supervisor.child_job->serial != child.serial) return;
        supervisor.child_job.reset();
    }
    restart_runtime_after_child(supervisor);
}

void restart_runtime_after_child(Supervisor& supervisor) {
    bool desktop_awake = false;
    {
        std::lock_guard lock(deep_sleep_mutex());
        const DeepSleepState& state = deep_sleep_state();
        desktop_awake = state.mode.tag == DeepSleepMode::Tag::desktop && !state.suspended_observed;
    }
    if (desktop_awake) {
        (void)recover_persisted_runtime(supervisor);
        return;
    }
    log_message("INFO", "deep sleep: leaving post-child runtime start to the watcher");
}
