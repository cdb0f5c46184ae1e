// Which processes are a worker job's, on real processes: a stand-in worker leading its own
// process group and sleepers around it, each with its own environment, group and user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/process.hpp"
#include "support/worker_child_support.hpp"
#include "worker/child.hpp"
#include "worker/job_lifetime.hpp"
#include "worker/job_processes.hpp"

namespace {

using namespace std::chrono_literals;

// A process running sleep with exactly the given environment; group: -1 keeps the test's
// group, 0 makes a group of its own, else joins that group.
vztest::OwnedChild sleeper(std::vector<std::string> environment, pid_t group = -1, uid_t uid = ::getuid()) {
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "sleep";
    char seconds[] = "3600";
    char* argv[] = {name, seconds, nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (group >= 0 && ::setpgid(0, group) != 0) ::_exit(126);
        if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        vztest::close_inherited_descriptors();
        ::execve("/bin/sleep", argv, envp.data());
        ::_exit(127);
    }
    vztest::OwnedChild child(pid);
    EXPECT_TRUE(vztest::eventually([&] {
        return vztest::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    }));
    return child;
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> pids_of(const std::vector<ProcessPlace>& places) {
    std::vector<pid_t> pids;
    for (const auto& place : places) pids.push_back(place.pid);
    return sorted(pids);
}

TEST(JobProcesses, MarkedProcessesAndTheHeldWorkersGroupAreTheJobsAndNothingElse) {
    const std::string mark = new_job_mark().value();
    EXPECT_TRUE(is_job_mark(mark));
    EXPECT_NE(new_job_mark().value(), mark);
    const std::string marked = "DIZIZORED_WORKER_JOB=" + mark;

    // Start times count in clock ticks: this one is surely older than the worker.
    vztest::OwnedChild older = sleeper({marked});
    std::this_thread::sleep_for(50ms);
    vztest::OwnedChild worker_process = sleeper({}, 0);
    auto worker = vztest::adopt_child(worker_process.pid());
    auto job = job_identity_of(worker_process.pid(), ::getuid(), mark);
    ASSERT_TRUE(job) << job.error();

    vztest::OwnedChild carries_mark = sleeper({"A=1", marked, "B=2"});
    vztest::OwnedChild in_group = sleeper({}, worker_process.pid());
    vztest::OwnedChild other_mark = sleeper({"DIZIZORED_WORKER_JOB=" + new_job_mark().value()});
    vztest::OwnedChild mark_as_value = sleeper({"OTHER=" + marked, "DIZIZORED_WORKER_JOB=" + mark + "0"});
    vztest::OwnedChild cleared = sleeper({});
    std::optional<vztest::OwnedChild> other_user;
    if (::geteuid() == 0) other_user = sleeper({marked}, -1, 65534);

    // While the worker is held unreaped: its group counts, and the marked process.
    JobLeft left = scan_job_processes(*worker, *job);
    EXPECT_TRUE(left.group_alive());
    EXPECT_EQ(sorted(left.group_members), (std::vector<pid_t>{worker_process.pid(), in_group.pid()}));
    EXPECT_EQ(pids_of(left.others), std::vector<pid_t>{carries_mark.pid()});
    EXPECT_EQ(pids_of(marked_job_processes(*job)), std::vector<pid_t>{carries_mark.pid()});

    // Once the worker is reaped, its group is no longer known to be the job's.
    ASSERT_TRUE(worker_process.signal(SIGKILL));
    ASSERT_TRUE(worker->wait_for(20s));
    ASSERT_TRUE(worker->release());
    left = scan_job_processes(*worker, *job);
    EXPECT_FALSE(left.group_alive());
    EXPECT_EQ(pids_of(left.others), std::vector<pid_t>{carries_mark.pid()});

    // Its end ends the marked process only and reports nothing left.
    JobLifetime lifetime(*worker, *job, WorkerJobKind::AutoUvScan);
    EXPECT_TRUE(lifetime.end_processes());
    // Ended (the scan may have reaped it: it was a zombie child that no handle holds).
    EXPECT_TRUE(carries_mark.wait().has_value());
    for (auto* bystander : {&older, &in_group, &other_mark, &mark_as_value, &cleared}) {
        EXPECT_EQ(bystander->poll(), std::nullopt) << bystander->pid();
    }
    if (other_user) {
        EXPECT_EQ(other_user->poll(), std::nullopt);
    }
}

}  // namespace
