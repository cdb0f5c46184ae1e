// Every process a worker job started, found and ended: the members of the worker's process
// group and, since the daemon is a child subreaper, the job's processes that were orphaned and
// re-parented to it (a helper that started a session of its own included).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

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

// Makes the daemon the reaper of every orphaned descendant (PR_SET_CHILD_SUBREAPER), once.
void adopt_orphaned_descendants();

// The worker processes the daemon holds a handle for: they are never taken for orphans.
// fork_held_worker forks and holds the new pid before any scan can list it; run_child runs in
// the child and must not return (only async-signal-safe calls there).
pid_t fork_held_worker(const std::function<void()>& run_child);
void hold_worker_pid(pid_t pid);
void release_worker_pid(pid_t pid);

// What is left of a job whose worker is the leader of process group `group`: the living
// members of the group (zombies do not count) and the daemon's children that no handle holds.
// Zombie orphans are reaped on the way.
struct JobLeft {
    bool group_alive = false;
    std::vector<pid_t> members;  // the living members of the group
    std::vector<pid_t> orphans;
    bool empty() const { return !group_alive && orphans.empty(); }
};
JobLeft scan_job_processes(pid_t group);

// Sends signal_number to what scan_job_processes found: the group through the worker's handle,
// each orphan by its pid (a child of the daemon, so its pid cannot be reused before it is
// reaped). SIGINT and SIGTERM are followed by SIGCONT, so a stopped process gets them too.
void signal_job_processes(ChildProcess& worker, const JobLeft& left, int signal_number);

// Ends what is left of the job of a worker that has exited: SIGTERM, then SIGKILL once
// kill_wait has passed, repeated until nothing is left or give_up_at has come; then the worker
// is reaped. Returns the pids still running at the end.
std::vector<pid_t> end_job_processes(ChildProcess& worker, std::chrono::milliseconds kill_wait,
                                     std::chrono::steady_clock::time_point give_up_at);
