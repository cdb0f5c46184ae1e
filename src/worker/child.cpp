/*
 * Launches are followed here through a pidfd: the child's exit is first only observed, and its
 * zombie is reaped later in a separate step. Waiting, signalling and releasing all start from
 * poll_exit, which stores the exit code under the mutex, so later calls answer from that copy even
 * after the reap. Between exit and release the pid stays reserved, which lets a process group be
 * signalled by number. WorkerChild adds the job's data to such a process and an eventfd that
 * announces the job's end.
 */
#include "worker/child.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "worker/job_processes.hpp"

// Older headers lack the flag (Linux 6.9) that makes pidfd_send_signal reach the process group
// the pidfd's process leads.
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

namespace {

constexpr WorkerJobTexts kAutoUvTexts{"Auto-UV scan", "Auto-UV", "an Auto-UV scan", "auto-uv-stop-requested"};
constexpr WorkerJobTexts kVerificationTexts{"profile verification", "profile verification", "profile verification",
                                            "profile-verify-stop-requested"};

// An exit with status 3 gives 3; an end by SIGKILL, with or without a core dump, gives -9.
int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

}  // namespace

const WorkerJobTexts& worker_job_texts(WorkerJobKind kind) {
    return kind == WorkerJobKind::AutoUvScan ? kAutoUvTexts : kVerificationTexts;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd) : ChildProcess(pid, std::move(pidfd), false) {}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group)
    : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group) {
    hold_worker_pid(pid_);
}

ChildProcess::~ChildProcess() {
    // release() drops the pid's hold itself when it succeeds, also on a repeated call, so the hold
    // is dropped here only for a child still running or one whose wait failed.
    if (!release()) release_worker_pid(pid_);
}

ChildProcess::Poll ChildProcess::poll_exit(int& exit_code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) {
        // Zeroed because waitid also returns 0 when WNOHANG finds no exit; si_pid staying 0 is
        // what tells that case apart.
        siginfo_t info{};
        int done;
        do {
            done = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (done != 0 && errno == EINTR);
        if (done != 0) return Poll::failed;
        if (info.si_pid == 0) return Poll::running;
        exit_code_ = exit_code_of(info);
    }
    exit_code = *exit_code_;
    return Poll::exited;
}

std::optional<int> ChildProcess::try_wait() {
    int exit_code = 0;
    if (poll_exit(exit_code) != Poll::exited) return std::nullopt;
    return exit_code;
}

std::optional<int> ChildProcess::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int exit_code = 0;
        Poll state = poll_exit(exit_code);
        if (state == Poll::exited) return exit_code;
        if (state == Poll::failed) return std::nullopt;
        // The pidfd turns readable once the child has ended.
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of
            // 0. The cap keeps the value within int: with 90 s left, one poll takes 60 s and the
            // next round the rest.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        pollfd ready{pidfd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) < 0 && errno != EINTR) return std::nullopt;
    }
}

std::optional<int> ChildProcess::wait() { return wait_until(std::nullopt); }

std::optional<int> ChildProcess::wait_for(std::chrono::nanoseconds limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
}

bool ChildProcess::send_signal(int signal_number) {
    int exit_code = 0;
    if (poll_exit(exit_code) != Poll::running) return false;
    // Taken only after poll_exit has let go of it, as the mutex is not recursive. Another thread
    // may release the child in between, hence the new check of released_.
    std::lock_guard lock(mutex_);
    if (released_ || !pidfd_) return false;
    return ::pidfd_send_signal(pidfd_.get(), signal_number, nullptr, 0) == 0;
}

bool ChildProcess::signal_group(int signal_number) {
    int exit_code = 0;
    const bool exited = poll_exit(exit_code) == Poll::exited;
    std::lock_guard lock(mutex_);
    if (!pidfd_) return false;
    bool sent = false;
    if (leads_group_) {
        sent = ::pidfd_send_signal(pidfd_.get(), signal_number, nullptr, PIDFD_SIGNAL_PROCESS_GROUP) == 0;
        // A kernel without the flag: the group id is the child's pid, which cannot have been
        // taken over while the child is not released.
        if (!sent && errno == EINVAL && !released_) sent = ::kill(-pid_, signal_number) == 0;
    }
    // A child outside its own group (never made a leader, or moved away) is signalled itself.
    if (!exited && !released_ && (!leads_group_ || ::getpgid(pid_) != pid_)) {
        // The call stands before "|| sent" so that it is made even when the group was reached, and
        // its failure does not hide that success.
        sent = ::pidfd_send_signal(pidfd_.get(), signal_number, nullptr, 0) == 0 || sent;
    }
    return sent;
}

bool ChildProcess::signal_group_and_continue(int signal_number) {
    const bool sent = signal_group(signal_number);
    (void)signal_group(SIGCONT);
    return sent;
}

bool ChildProcess::release() {
    int exit_code = 0;
    if (poll_exit(exit_code) != Poll::exited) return false;
    std::lock_guard lock(mutex_);
    if (released_) return true;
    siginfo_t info{};
    // Without WNOWAIT this wait really reaps, and the pid may be reused from here on. The mutex is
    // held until released_ is set, so signal_group cannot pass its check and then kill by a stale
    // id.
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
    released_ = true;
    release_worker_pid(pid_);
    return true;
}

// The members are initialised in declaration order: pid and lifetime read the process and job
// members, not the moved-from parameters, so those must stay declared first.
WorkerChild::WorkerChild(std::vector<std::string> argv_, std::shared_ptr<ChildProcess> process_,
                         std::uint64_t serial_, WorkerJobKind kind_, JobIdentity job_)
    : argv(std::move(argv_)),
      process(std::move(process_)),
      pid(process->pid()),
      serial(serial_),
      kind(kind_),
      job(std::move(job_)),
      lifetime(*process, job, kind_),
      over_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool WorkerChild::running() { return !process->try_wait().has_value(); }

std::optional<int> WorkerChild::exit_code() { return process->try_wait(); }

void WorkerChild::mark_over() {
    // An eventfd takes an 8-byte integer and is readable while its counter is above zero.
    const std::uint64_t one = 1;
    (void)!::write(over_.get(), &one, sizeof one);
}
