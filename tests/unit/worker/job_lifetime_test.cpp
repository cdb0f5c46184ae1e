// The stop schedule of one worker job, on a real child process: which stop path schedules what,
// and that no path ever postpones a step another has already brought forward.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/worker_child_support.hpp"
#include "worker/job_lifetime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(JobLifetime, EachStopPathOnlyEverBringsTheStepsForward) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGINT, SIG_IGN);
        for (;;) ::pause();
    }
    auto worker = vztest::adopt_child(pid);
    // Ended also when an assertion fails on the way.
    struct Ender {
        ChildProcess& child;
        ~Ender() {
            (void)child.send_signal(SIGKILL);
            (void)child.wait_for(20s);
        }
    } ender{*worker};
    JobLifetime lifetime(*worker, JobIdentity{pid, ::getuid(), 0, "", std::nullopt}, WorkerJobKind::AutoUvScan);
    const WorkerStopTimings timings = lifetime.timings();

    // A stop asked while the client stays schedules nothing.
    lifetime.ask_to_stop();
    EXPECT_EQ(lifetime.escalate(), std::nullopt);

    // The client's going: SIGTERM one grace period from then.
    const auto gone_from = Clock::now();
    lifetime.client_gone();
    const auto gone_until = Clock::now();
    auto due = lifetime.escalate();
    ASSERT_TRUE(due.has_value());
    EXPECT_GE(*due, gone_from + timings.grace);
    EXPECT_LE(*due, gone_until + timings.grace);

    // A shutdown with one second left brings it forward; a later going does not put it back.
    const auto shutdown_until = Clock::now() + 1s;
    lifetime.shut_down_by(shutdown_until);
    const auto shutdown_due = lifetime.escalate();
    ASSERT_TRUE(shutdown_due.has_value());
    EXPECT_LT(*shutdown_due, shutdown_until);
    lifetime.client_gone();
    EXPECT_EQ(lifetime.escalate(), shutdown_due);

    // A deadline that has come: SIGTERM and SIGKILL at once, and nothing is left to schedule.
    lifetime.shut_down_by(Clock::now());
    EXPECT_EQ(lifetime.escalate(), std::nullopt);
    EXPECT_TRUE(worker->wait_for(20s).has_value());
}

// A shutdown whose time is up before the kill wait of its end has passed: the helper the worker
// left in its group, deaf to SIGTERM, still gets SIGKILL before the end gives up, and nothing is
// named as left.
TEST(JobLifetime, AnEndOutOfTimeStillKillsWhatIsLeft) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::fork() == 0) {
            ::signal(SIGTERM, SIG_IGN);
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Leads its group, as the daemon's workers do.
    auto worker = std::make_shared<ChildProcess>(pid, open_process_fd(pid), true);
    ASSERT_TRUE(worker->wait_for(20s).has_value());
    // The helper is the only other member of the worker's group; killed here if the end fails.
    struct Ender {
        pid_t group;
        ~Ender() { (void)::kill(-group, SIGKILL); }
    } ender{pid};
    auto job = job_identity_of(pid, ::getuid(), new_job_mark().value());
    ASSERT_TRUE(static_cast<bool>(job)) << job.error();
    JobLifetime lifetime(*worker, *job, WorkerJobKind::AutoUvScan);

    lifetime.shut_down_by(Clock::now());
    testing::internal::CaptureStderr();
    const bool ended = lifetime.end_processes();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

// The end of a job and a shutdown's giving up on it may come at once (a worker that exits at the
// deadline): whichever claims the job first ends it and says whether anything is left; the
// other does nothing and answers false, so that the job's record and group are dealt with once.
TEST(JobLifetime, EitherTheEndOrTheGiveUpEndsAJobNeverBoth) {
    for (const bool give_up_first : {true, false}) {
        SCOPED_TRACE(give_up_first ? "give_up first" : "end_processes first");
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        auto worker = std::make_shared<ChildProcess>(pid, open_process_fd(pid), false);
        ASSERT_TRUE(worker->wait_for(20s).has_value());
        auto job = job_identity_of(pid, ::getuid(), new_job_mark().value());
        ASSERT_TRUE(static_cast<bool>(job)) << job.error();
        JobLifetime lifetime(*worker, *job, WorkerJobKind::AutoUvScan);
        lifetime.shut_down_by(Clock::now());
        if (give_up_first) {
            EXPECT_TRUE(lifetime.give_up());
            EXPECT_FALSE(lifetime.end_processes());
        } else {
            EXPECT_TRUE(lifetime.end_processes());
            EXPECT_FALSE(lifetime.give_up());
        }
    }
}

}  // namespace
