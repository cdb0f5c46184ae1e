#include "worker/job_lifetime.hpp"

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/sys.hpp"
#include "worker/child.hpp"
#include "worker/job_processes.hpp"

namespace {

using namespace std::chrono_literals;

// What of the shutdown's time the end of the job leaves to what follows it (the "finished"
// line, the unregistering), so that the shutdown sees the job end before its own deadline.
constexpr auto kShutdownEndMargin = 250ms;
// How long the last SIGKILL is given before the fresh look that names what survived it; each
// further look, while processes are still dying; and how long the looks go on at most.
constexpr auto kLastLookAfter = 200ms;
constexpr auto kDyingLook = 500ms;
constexpr auto kDyingLimit = 30s;
// The longest wait of the end of a job between two looks at its schedule; after the kill wait,
// also how often SIGKILL is sent again to what is left.
constexpr auto kEndStep = 100ms;

std::string pid_list(const std::vector<pid_t>& pids) {
    std::string list;
    for (pid_t pid : pids) {
        if (!list.empty()) list += ", ";
        list += std::to_string(pid);
    }
    return list;
}

using Clock = JobLifetime::Clock;

// The job's processes left now: its group's members, or what the fallback rule finds.
std::vector<pid_t> job_left(ChildProcess& worker, const JobIdentity& job) {
    if (job.group) return job.group->members();
    return scan_job_processes(worker, job).pids();
}

// Sends signal_number to every process of the job (SIGINT and SIGTERM followed by SIGCONT).
void signal_job(ChildProcess& worker, const JobIdentity& job, int signal_number) {
    if (!job.group) {
        signal_job_processes(worker, job, scan_job_processes(worker, job), signal_number);
    } else if (signal_number == SIGKILL) {
        job.group->kill_members();
    } else {
        (void)job.group->signal_members(signal_number, true);
    }
}

// Waits until nothing of the job is left, or until; true when nothing is.
bool wait_until_job_empty(ChildProcess& worker, const JobIdentity& job, Clock::time_point until) {
    if (job.group) return job.group->wait_until_empty(until);
    // Nothing tells the end of marked processes: they are looked for again every 50 ms.
    for (;;) {
        std::this_thread::sleep_until(std::min(until, Clock::now() + 50ms));
        if (job_left(worker, job).empty()) return true;
        if (Clock::now() >= until) return false;
    }
}

void remove_group(const JobGroup& group) {
    if (auto removed = group.remove(); !removed) log_message("WARN", removed.error());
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
        // An end already under way keeps to the shutdown's time as well.
        if (ender_ == Ender::end) {
            bring_forward(end_give_up_at_, *end_by_);
            bring_forward(end_kill_at_, now + (*end_by_ - now) / 4);
        }
    }
    if (!worker_.try_wait()) (void)worker_.signal_group_and_continue(SIGINT);
}

std::optional<JobLifetime::Clock::time_point> JobLifetime::escalate() {
    std::lock_guard lock(mutex_);
    if (ender_ != Ender::none) return std::nullopt;
    const auto now = Clock::now();
    if (sent_ == Step::none && term_at_ && now >= *term_at_) {
        if (job_.group) {
            (void)job_.group->signal_members(SIGTERM, true);
        } else {
            (void)worker_.signal_group_and_continue(SIGTERM);
        }
        sent_ = Step::terminated;
    }
    if (sent_ == Step::terminated && kill_at_ && now >= *kill_at_) {
        if (job_.group) {
            job_.group->kill_members();
        } else {
            (void)worker_.signal_group(SIGKILL);
        }
        sent_ = Step::killed;
    }
    if (sent_ == Step::none) return term_at_;
    if (sent_ == Step::terminated) return kill_at_;
    return std::nullopt;
}

bool JobLifetime::given_up() const {
    std::lock_guard lock(mutex_);
    return ender_ == Ender::give_up;
}

bool JobLifetime::end_processes() {
    bool terminate = true;
    {
        std::lock_guard lock(mutex_);
        // A shutdown that gave up on the job first ends it alone.
        if (ender_ != Ender::none) return false;
        ender_ = Ender::end;
        const auto now = Clock::now();
        Clock::time_point give_up_at = now + 2 * timings_.kill_wait;
        Clock::time_point kill_at = now + timings_.kill_wait;
        if (end_by_) {
            // A shutdown: every round until its time is nearly up, SIGTERM given a quarter.
            give_up_at = std::min(give_up_at, std::max(*end_by_, now));
            kill_at = std::min(kill_at, now + (give_up_at - now) / 4);
        }
        // What the schedule already sent to the whole job is not sent again.
        if (job_.group && sent_ == Step::killed) kill_at = now;
        terminate = !(job_.group && sent_ != Step::none);
        end_kill_at_ = kill_at;
        end_give_up_at_ = give_up_at;
    }
    std::vector<pid_t> left = job_left(worker_, job_);
    if (!left.empty() && terminate) signal_job(worker_, job_, SIGTERM);
    while (!left.empty()) {
        Clock::time_point kill_at;
        Clock::time_point give_up_at;
        {
            // Read each round: a shutdown may have brought both forward.
            std::lock_guard lock(mutex_);
            kill_at = *end_kill_at_;
            give_up_at = *end_give_up_at_;
        }
        const auto now = Clock::now();
        if (now >= kill_at || now >= give_up_at) {
            // Killing a process re-parents its children: each round ends those found since the
            // last. Out of time, also when the kill wait has not passed yet, what is left gets
            // SIGKILL once before a fresh look counts it as surviving.
            signal_job(worker_, job_, SIGKILL);
            if (now >= give_up_at) {
                left = look_for_survivors();
                break;
            }
        }
        // Waits in short steps, so that a shutdown that brings the steps forward is heeded.
        const auto next = std::min({kill_at > now ? kill_at : give_up_at, give_up_at, now + kEndStep});
        left = wait_until_job_empty(worker_, job_, next) ? std::vector<pid_t>{} : job_left(worker_, job_);
    }
    (void)worker_.release();
    if (job_.group) {
        if (left.empty()) remove_group(*job_.group);
        reap_exited_children_not_held();
    }
    if (!left.empty()) log_survivors("left processes that could not be ended", left);
    return left.empty();
}

bool JobLifetime::give_up() {
    {
        std::lock_guard lock(mutex_);
        // An end under way keeps to the shutdown's time and names what it could not end itself.
        if (ender_ != Ender::none) return false;
        ender_ = Ender::give_up;
    }
    (void)worker_.send_signal(SIGKILL);
    signal_job(worker_, job_, SIGKILL);
    // Only what SIGKILL has not ended by the look is named.
    std::vector<pid_t> left_running = look_for_survivors();
    if (!worker_.try_wait() && std::find(left_running.begin(), left_running.end(), worker_.pid()) == left_running.end()) {
        left_running.insert(left_running.begin(), worker_.pid());
    }
    if (!left_running.empty()) {
        log_survivors("did not end before the shutdown; still running", left_running);
        return false;
    }
    if (job_.group) remove_group(*job_.group);
    return true;
}

std::vector<pid_t> JobLifetime::look_for_survivors() {
    const auto dying_limit = Clock::now() + kDyingLimit;
    std::vector<pid_t> left = job_left(worker_, job_);
    for (bool first = true; !left.empty(); first = false) {
        if (!first) {
            Clock::time_point limit = dying_limit;
            {
                std::lock_guard lock(mutex_);
                if (end_by_) limit = std::min(limit, *end_by_);
            }
            if (Clock::now() >= limit) break;
            // Whatever a dying process started meanwhile.
            signal_job(worker_, job_, SIGKILL);
        }
        if (wait_until_job_empty(worker_, job_, Clock::now() + (first ? kLastLookAfter : kDyingLook))) return {};
        std::vector<pid_t> still = job_left(worker_, job_);
        std::sort(still.begin(), still.end());
        const bool some_died =
            std::any_of(left.begin(), left.end(), [&](pid_t pid) { return !std::binary_search(still.begin(), still.end(), pid); });
        left = std::move(still);
        if (!some_died) break;
    }
    return left;
}

void JobLifetime::log_survivors(const char* what, const std::vector<pid_t>& pids) const {
    log_message("ERROR", std::string("the ") + worker_job_texts(kind_).job_name + " worker job (pid " +
                             std::to_string(worker_.pid()) + ") " + what + ": " + pid_list(pids));
}
