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
#include "worker/worker_job_kind.hpp"

// A child process held through its pidfd. Every wait goes through the pidfd and the exit code
// is kept once reaped, so several threads may wait and signal at once, no later wait fails
// with ECHILD, and a signal never reaches a process that has already been reaped (nor another
// process that took over its pid). No lock is held while a wait blocks.
class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd pidfd);
    // leads_group: the child made itself the leader of its own process group before exec, so
    // the group (its helpers and their children) can be signalled as a whole.
    ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group);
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
    // Sends a signal unless the child has been reaped; false when nothing was sent.
    bool send_signal(int signal_number);
    // Sends a signal to the child's whole process group when it leads one (also after the
    // child itself has been reaped, to what is left of the group), else to the child alone.
    // The group is named through the pidfd, so a group id taken over by other processes is
    // never signalled. False when nothing was sent.
    bool signal_group(int signal_number);
    // True while a process of the group the child leads is left (the child included, until it
    // is reaped); false for a child that leads no group.
    bool group_alive();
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
                WorkerJobKind kind);

    const std::vector<std::string> argv;  // the arguments after the program file
    const std::shared_ptr<ChildProcess> process;
    const pid_t pid;
    const std::uint64_t serial;
    const WorkerJobKind kind;

    // True while a non-blocking wait reports no exit, and also when that wait fails (a worker
    // that cannot be waited for is treated as still holding the GPU).
    bool running();
    // The exit code once the process was reaped (minus the signal number for a killed one).
    std::optional<int> exit_code();
};
