// A worker job's identity, its worker pids held for their handles, and the rule that tells the
// processes of a job that has no control group (see job_group.hpp) from every other. By that
// rule a process counts as the job's only when that is certain: it carries the job's mark in its
// environment, or it is in the process group or session that the worker leads while the daemon
// still holds the worker unreaped. Neither the daemon's other children nor a process that merely
// took over a recorded number is ever taken for the job's; a process that left the worker's
// session and lost the mark is not found.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "worker/job_group.hpp"

class ChildProcess;

// A process's place in the process tree, from its /proc/<pid>/stat line.
struct ProcessPlace {
    pid_t pid = 0;
    char state = '?';  // 'Z' for a zombie
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_ticks = 0;
};

// Reads a stat line of pid; none when it does not parse.
std::optional<ProcessPlace> parse_process_place(pid_t pid, std::string_view stat_line);
std::optional<ProcessPlace> process_place(pid_t pid);
// Every process /proc lists now (those that end while it is read are left out).
std::vector<ProcessPlace> list_process_places();

// The environment variable that carries a job's mark into the worker and everything it starts.
inline constexpr std::string_view job_mark_variable = "DIZIZORED_WORKER_JOB";

// A new random mark: 32 lower-case hexadecimal digits from getrandom; the error text otherwise.
Result<std::string> new_job_mark();
// Whether text has the form of a mark.
bool is_job_mark(std::string_view text);

// What tells a job's processes from every other: its control group where jobs run in groups of
// their own; otherwise the worker's pid, the real uid the job runs as, the worker's start time in
// clock ticks since boot and the job's mark.
struct JobIdentity {
    pid_t worker_pid = 0;
    uid_t uid = 0;
    std::uint64_t start_ticks = 0;
    std::string mark;
    std::optional<JobGroup> group;
};

// The identity of a job whose worker (running or unreaped) is worker_pid; the error text when
// its start time cannot be read.
Result<JobIdentity> job_identity_of(pid_t worker_pid, uid_t uid, std::string mark,
                                    std::optional<JobGroup> group = std::nullopt);

// Where the job's processes are looked for.
enum class JobScope {
    // A daemon that holds the worker unreaped: the worker's process group and session are the
    // job's too (their id cannot be taken over meanwhile).
    worker_held,
    // A later daemon: only the mark counts; a number alone proves nothing.
    marked_only,
};

// A process is positively the job's when it is not the daemon nor one of its ancestors, not a
// zombie, started no earlier than the worker, runs with the job's real uid, and carries the
// job's mark in its environment (or, for worker_held, is in the worker's group or session).

// Every process now running that is positively the job's by its mark alone (marked_only).
std::vector<ProcessPlace> marked_job_processes(const JobIdentity& job);

// Sends signal_number to the process at place through a pidfd opened first, and only when the
// process behind it still started at place's time and is still the job's. False when nothing
// was sent.
bool signal_job_process(const ProcessPlace& place, const JobIdentity& job, JobScope scope, int signal_number);

// Makes the daemon the reaper of every orphaned descendant (PR_SET_CHILD_SUBREAPER), once.
void adopt_orphaned_descendants();

// The worker processes the daemon holds a handle for: their exit is collected by the handle
// alone, never by the scan that reaps other children. fork_held_worker forks and holds the new
// pid before any scan can list it; run_child runs in the child and must not return (only
// async-signal-safe calls there).
pid_t fork_held_worker(const std::function<void()>& run_child);
void hold_worker_pid(pid_t pid);
void release_worker_pid(pid_t pid);
// Reaps the daemon's children that have exited and that no handle holds (a child the daemon
// inherited, say), until the next exited child is a held worker's or none is left.
void reap_exited_children_not_held();

// What is left of a job: whether members of the worker's process group still run, and the
// other processes that are the job's (signalled one by one). Zombie children of the daemon that
// no handle holds are reaped on the way (an inherited child's among them), whoever they are.
struct JobLeft {
    std::vector<pid_t> group_members;
    std::vector<ProcessPlace> others;
    bool group_alive() const { return !group_members.empty(); }
    bool empty() const { return !group_alive() && others.empty(); }
    std::vector<pid_t> pids() const;
};
JobLeft scan_job_processes(ChildProcess& worker, const JobIdentity& job);

// Sends signal_number to what scan_job_processes found: the group through the worker's handle,
// every other process through its own re-checked pidfd. SIGINT and SIGTERM are followed by
// SIGCONT, so a stopped process gets them too.
void signal_job_processes(ChildProcess& worker, const JobIdentity& job, const JobLeft& left, int signal_number);
