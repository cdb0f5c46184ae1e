#include "worker/job_lifetime.hpp"

#include <algorithm>
#include <csignal>
#include <string>

#include "base/log.hpp"
#include "base/sys.hpp"
#include "worker/child.hpp"
#include "worker/job_processes.hpp"

namespace {

using namespace std::chrono_literals;

// What of the shutdown's time the end of the job leaves to what follows it (the "finished"
// line, the unregistering), so that the shutdown sees the job end before its own deadline.
constexpr auto kShutdownEndMargin = 250ms;

std::string pid_list(const std::vector<pid_t>& pids) {
    std::string list;
    for (pid_t pid : pids) {
        if (!list.empty()) list += ", ";
        list += std::to_string(pid);
    }
    return list;
}

}  // namespace

WorkerStopTimings worker_stop_timings() {
    if (nonempty_env("VUZAZAZIDE_TEST_TIMINGS") != nullptr) return {1000ms, 500ms};
    return {30000ms, 5000ms};
}

JobLifetime::JobLifetime(ChildProcess& worker, JobIdentity job, WorkerJobKind kind)
    : worker_(worker), job_(std::move(job)), kind_(kind), timings_(worker_stop_timings()) {}

void JobLifetime::bring_forward(std::optional<Clock::time_point>& due, Clock::time_point at) {
    if (!due || at < *due) due = at;
}

void JobLifetime::ask_to_stop() { (void)worker_.signal_group_and_continue(SIGINT); }

void JobLifetime::client_gone() {
    {
        std::lock_guard lock(mutex_);
        bring_forward(term_at_, Clock::now() + timings_.grace);
        bring_forward(kill_at_, *term_at_ + timings_.kill_wait);
    }
    (void)worker_.signal_group_and_continue(SIGINT);
}

void JobLifetime::shut_down_by(Clock::time_point deadline) {
    {
        // Set before SIGINT: a worker that exits at once has its end fitted into the shutdown.
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        const auto left = std::max(deadline - now, Clock::duration::zero());
        // Most of the time for the worker to stop on its own after SIGINT, a fifth each for
        // SIGTERM and SIGKILL, and what is left for the end of the job.
        bring_forward(term_at_, now + left * 2 / 5);
        bring_forward(kill_at_, now + left * 3 / 5);
        end_by_ = std::max(deadline - kShutdownEndMargin, now);
    }
    if (!worker_.try_wait()) (void)worker_.signal_group_and_continue(SIGINT);
}

std::optional<JobLifetime::Clock::time_point> JobLifetime::escalate() {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    const auto now = Clock::now();
    if (steps_sent_ == 0 && term_at_ && now >= *term_at_) {
        (void)worker_.signal_group_and_continue(SIGTERM);
        steps_sent_ = 1;
    }
    if (steps_sent_ == 1 && kill_at_ && now >= *kill_at_) {
        (void)worker_.signal_group(SIGKILL);
        steps_sent_ = 2;
    }
    if (steps_sent_ == 0) return term_at_;
    if (steps_sent_ == 1) return kill_at_;
    return std::nullopt;
}

bool JobLifetime::end_processes() {
    auto kill_wait = timings_.kill_wait;
    Clock::time_point give_up_at;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (end_by_) {
            // A shutdown: every round until its time is nearly up, SIGTERM given a quarter.
            give_up_at = std::max(*end_by_, now);
            kill_wait = std::min(kill_wait, std::chrono::duration_cast<std::chrono::milliseconds>((give_up_at - now) / 4));
            ending_for_shutdown_ = true;
        } else {
            give_up_at = now + 2 * kill_wait;
        }
    }
    const std::vector<pid_t> survivors = end_job_processes(worker_, job_, kill_wait, give_up_at);
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    if (!survivors.empty()) log_survivors("left processes that could not be ended", survivors);
    return survivors.empty();
}

void JobLifetime::give_up() {
    {
        std::lock_guard lock(mutex_);
        // An end that took the shutdown's time into account names what it could not end itself.
        if (ended_ || ending_for_shutdown_) return;
    }
    std::vector<pid_t> left_running;
    if (!worker_.try_wait()) {
        left_running.push_back(worker_.pid());
        (void)worker_.send_signal(SIGKILL);
    }
    const JobLeft left = scan_job_processes(worker_, job_);
    signal_job_processes(worker_, job_, left, SIGKILL);
    for (pid_t pid : left.pids()) {
        if (std::find(left_running.begin(), left_running.end(), pid) == left_running.end()) left_running.push_back(pid);
    }
    if (!left_running.empty()) log_survivors("did not end before the shutdown; still running", left_running);
}

void JobLifetime::log_survivors(const char* what, const std::vector<pid_t>& pids) const {
    log_message("ERROR", std::string("the ") + worker_job_texts(kind_).job_name + " worker job (pid " +
                             std::to_string(worker_.pid()) + ") " + what + ": " + pid_list(pids));
}
