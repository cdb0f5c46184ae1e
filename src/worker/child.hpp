// A launched worker process: the process handle that is its only reaper, and the record of one
// worker job that the supervisor, the relay and the status answer share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "base/sys.hpp"
#include "worker/job_lifetime.hpp"
#include "worker/job_processes.hpp"
#include "worker/worker_job_kind.hpp"

// A child process held through its pidfd. Every wait goes through the pidfd and the exit code
// is kept once seen, so several threads may wait and signal at once, no later wait fails with
// ECHILD, and a signal never reaches a process that has already exited (nor another process
// that took over its pid). No lock is held while a wait blocks.
//
// An exit is only observed (WNOWAIT): the child stays a zombie until release(), so that its pid,
// and with it the id of the process group it leads, cannot be taken over while what is left of
// the group may still be signalled by that id (kill(-pgid) on kernels whose pidfd cannot name
// a group).
class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd pidfd);
    // leads_group: the child made itself the leader of its own process group before exec, so
    // the group (its helpers and their children) can be signalled as a whole.
    ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group);
    // Reaps a child that has exited and was not released.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Non-blocking: the exit code once the child has ended (minus the signal number when a
    // signal ended it); none while it runs and when the wait fails.
    std::optional<int> try_wait();
    // Blocks until the child has ended; none when the wait fails.
    std::optional<int> wait();
    // Waits at most limit; none when the child still runs then or the wait fails.
    std::optional<int> wait_for(std::chrono::nanoseconds limit);
    // Sends a signal unless the child has exited; false when nothing was sent.
    bool send_signal(int signal_number);
    // Sends a signal to the child's whole process group when it leads one (also after the
    // child itself has exited, to what is left of the group), else to the child alone. The
    // group is named through the pidfd where the kernel allows it, else by its id while the
    // child is not released, so a group id taken over by other processes is never signalled.
    // False when nothing was sent.
    bool signal_group(int signal_number);
    // signal_group, then SIGCONT to the group, so that a stopped process gets the signal too
    // (a signal that ends or asks to stop stays pending on a stopped process). The first
    // signal's result.
    bool signal_group_and_continue(int signal_number);
    // Reaps a child that has exited; from then on nothing is signalled by its ids. False while
    // it runs.
    bool release();
    // The pidfd: readable once the child has ended. Owned here; valid as long as this is.
    int pidfd() const { return pidfd_.get(); }

private:
    enum class Poll { running, exited, failed };
    // Reaps the child when it has ended; exit_code is set for exited.
    Poll poll_exit(int& exit_code);
    std::optional<int> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    const pid_t pid_;
    const UniqueFd pidfd_;
    const bool leads_group_ = false;
    std::mutex mutex_;
    std::optional<int> exit_code_;
    bool released_ = false;
};

// The texts of one worker job kind.
struct WorkerJobTexts {
    const char* job_name;     // in messages and log lines: "Auto-UV scan"
    const char* stale_name;   // in the stale-marker message: "Auto-UV"
    const char* purpose;      // what the runtime engine is stopped for: "an Auto-UV scan"
    const char* marker_file;  // stop-marker file in the desktop configuration directory
};
const WorkerJobTexts& worker_job_texts(WorkerJobKind kind);

// One launched worker job. One reference sits in Supervisor::child_job while the job is
// registered, another with the relay or, once the client has gone, the monitor thread.
class WorkerChild {
public:
    WorkerChild(std::vector<std::string> argv, std::shared_ptr<ChildProcess> process, std::uint64_t serial,
                WorkerJobKind kind, JobIdentity job);

    const std::vector<std::string> argv;  // the arguments after the program file
    const std::shared_ptr<ChildProcess> process;
    const pid_t pid;
    const std::uint64_t serial;
    const WorkerJobKind kind;
    // What tells the job's processes from every other, at its end and in the record.
    const JobIdentity job;

    // True while a non-blocking wait reports no exit, and also when that wait fails (a worker
    // that cannot be waited for is treated as still holding the GPU).
    bool running();
    // The exit code once the process has exited (minus the signal number for a killed one).
    std::optional<int> exit_code();

    // When the job's processes are signalled and ended: every stop, the client's going, the
    // monitor, the job's end and the shutdown go through it.
    JobLifetime lifetime;

    // The job is over: every process it started has ended (or could not be ended); the drain
    // of its output stops. over_fd turns readable then, and stays so.
    void mark_over();
    int over_fd() const { return over_.get(); }

private:
    UniqueFd over_;
};
