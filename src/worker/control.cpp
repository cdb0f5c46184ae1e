#include "worker/control.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "desktop/paths.hpp"
#include "rtd3/state.hpp"
#include "supervisor/supervisor.hpp"
#include "worker/leftover_job.hpp"

namespace {

// Set once the daemon shuts down: no job starts and no job's end restarts the runtime.
std::atomic<bool> g_worker_jobs_closed{false};

}  // namespace

bool worker_jobs_closed() { return g_worker_jobs_closed.load(); }

void write_stop_marker(WorkerJobKind kind, bool abort) {
    std::string content = "stop requested by Dizizored daemon client\n";
    if (kind == WorkerJobKind::AutoUvScan) {
        content += abort ? "reason=abort-final-choice\n" : "reason=offer-final-choice\n";
    }
    (void)install_stop_marker(config_dir() / worker_job_texts(kind).marker_file, content);
}

Result<Stopped> stop_worker_job(Supervisor& supervisor, WorkerJobKind kind) {
    RequestLock lock(supervisor);
    if (!lock) return fail(lock.refusal());
    const auto& child = supervisor.child_job;
    if (!child || child->kind != kind || !child->running()) return Stopped{false, "idle", std::nullopt};
    auto pid = static_cast<std::uint32_t>(child->pid);
    write_stop_marker(kind, false);
    // Only asked: the job ends when the worker exits, however long it takes while its client
    // stays; a client that hangs up meanwhile starts the escalation.
    child->lifetime.ask_to_stop();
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
    // The daemon is on its way out: a runtime started now would lose its clean-up.
    if (worker_jobs_closed()) return;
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

void stop_worker_jobs_for_shutdown(Supervisor& supervisor, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    // Closed before the lock is taken: a launch registers its job under the lock after checking
    // this, so once the lock is ours no job can be added behind our back. A lock held past the
    // deadline (a runtime switch that does not end) leaves the job to the process's end.
    g_worker_jobs_closed = true;
    if (!supervisor.mutex.lock_until(deadline)) return;
    std::shared_ptr<WorkerChild> child = supervisor.child_job;
    supervisor.mutex.unlock();
    if (!child) return;
    if (child->running()) {
        log_message("INFO", std::string("stopping the ") + worker_job_texts(child->kind).job_name + " worker (pid " +
                                std::to_string(child->pid) + ") for shutdown");
        write_stop_marker(child->kind, true);
    }
    // The job's stop schedule fits SIGTERM and SIGKILL, and the end of what the worker left
    // running, into the time up to the deadline. The relay (or monitor) thread ends the job and
    // sends "finished"; this thread sends each step when it is due as well, whatever that
    // thread is busy with.
    child->lifetime.shut_down_by(deadline);
    for (;;) {
        if (!supervisor.mutex.lock_until(deadline)) break;
        const bool ended = supervisor.child_job != child;
        supervisor.mutex.unlock();
        if (ended) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto due = child->lifetime.escalate();
        std::this_thread::sleep_until(std::min({now + 20ms, deadline, due.value_or(deadline)}));
    }
    // Nothing of the job left: no later daemon needs its record.
    if (child->lifetime.give_up()) clear_worker_job_record(child->job);
}
