// When the processes of one worker job are signalled, from the first stop request to the job's
// end: the one schedule that the stop request, the client's going, the monitor, the end of the
// job and the daemon's shutdown all ask.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "worker/job_processes.hpp"
#include "worker/worker_job_kind.hpp"

class ChildProcess;

// How long a worker whose client has gone may take before SIGTERM (grace), and how long each of
// SIGTERM and SIGKILL is given (kill_wait): 30 s and 5 s, or 1 s and 0.5 s when
// VUZAZAZIDE_TEST_TIMINGS is set.
struct WorkerStopTimings {
    std::chrono::milliseconds grace;
    std::chrono::milliseconds kill_wait;
};
WorkerStopTimings worker_stop_timings();

class JobLifetime {
public:
    using Clock = std::chrono::steady_clock;

    // worker must outlive this (both belong to one WorkerChild); job tells its processes from
    // every other.
    JobLifetime(ChildProcess& worker, JobIdentity job, WorkerJobKind kind);
    JobLifetime(const JobLifetime&) = delete;
    JobLifetime& operator=(const JobLifetime&) = delete;

    const WorkerStopTimings& timings() const { return timings_; }

    // A client that stays asked for the stop: SIGINT to the worker's group (and SIGCONT, so that
    // a stopped worker takes it). Nothing follows on its account: the worker may take its time,
    // a scan offers its final choice first.
    void ask_to_stop();
    // The client has gone: SIGINT now; SIGTERM once the grace period has passed from now, SIGKILL
    // a kill wait after that.
    void client_gone();
    // The daemon shuts down and is done at deadline: SIGINT now while the worker runs; SIGTERM
    // and SIGKILL fitted in before the deadline (never later than they were already due), and
    // the end of the job uses what is left of the time.
    void shut_down_by(Clock::time_point deadline);

    // Sends the step that is due, each at most once; returns when the next one is due, none
    // when nothing more is scheduled (no stop that escalates, SIGKILL sent, or the job's end
    // under way, which keeps its own steps). SIGTERM and SIGKILL reach every process of the job
    // where it has a control group, the worker's process group otherwise.
    std::optional<Clock::time_point> escalate();

    // The worker has exited: what is left of the job's processes gets SIGTERM, and SIGKILL once
    // the kill wait has passed, in rounds until nothing is left or the end gives up (two kill
    // waits, or the shutdown's time; a shutdown that comes meanwhile brings both forward). What
    // is still there after the last SIGKILL and a look that gives it a short time to die (see
    // look_for_survivors) is named in an ERROR line. The worker is reaped, and an emptied control
    // group removed. True when nothing of the job is left running; false also when give_up
    // claimed the end first, which then decides.
    bool end_processes();
    // The shutdown's time is up and the job's end has not begun: the worker and whatever is left
    // of the job get SIGKILL, and what a look after it still finds is named in an ERROR line.
    // True when nothing of the job is left (its control group is removed then); false also when
    // the end is under way elsewhere, which then decides.
    bool give_up();
    // True once give_up has claimed the job's end: what is left of the job is its to deal with.
    bool given_up() const;

private:
    enum class Step { none, terminated, killed };
    // Which of end_processes and give_up ends the job: the first to claim it, under the lock.
    enum class Ender { none, end, give_up };

    // Where a due step moves when it is due earlier than planned.
    static void bring_forward(std::optional<Clock::time_point>& due, Clock::time_point at);
    // After the last SIGKILL: what is left once the job's processes had a short time to die.
    // Dying takes a while on a busy machine, so the look is repeated, with SIGKILL again, as
    // long as each finds some process gone since the one before, up to a limit (the shutdown's
    // time during one). Only a look that finds none gone names what is left.
    std::vector<pid_t> look_for_survivors();
    void log_survivors(const char* what, const std::vector<pid_t>& pids) const;

    ChildProcess& worker_;
    const JobIdentity job_;
    const WorkerJobKind kind_;
    const WorkerStopTimings timings_;

    mutable std::mutex mutex_;
    // While the worker runs: when SIGTERM and SIGKILL are due, and which was sent last.
    std::optional<Clock::time_point> term_at_;
    std::optional<Clock::time_point> kill_at_;
    Step sent_ = Step::none;
    // Set by shut_down_by: when the end of the job gives up on what is left.
    std::optional<Clock::time_point> end_by_;
    Ender ender_ = Ender::none;
    // The end of the job: when its SIGKILL rounds start and when it gives up.
    std::optional<Clock::time_point> end_kill_at_;
    std::optional<Clock::time_point> end_give_up_at_;
};
