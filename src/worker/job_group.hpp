// Each worker job in a control group (cgroup v2) of its own. The kernel keeps every process a
// job starts in the job's group, whatever the process does to its session, its environment or
// its title, and the group's files stay root's, so nothing of the job can leave it. The group
// is the job: its members are signalled, killed at once with cgroup.kill, and the job is over
// when the group is empty.
//
// The groups live below a base the daemon owns: the cgroup it was started in (under the
// service, the unit's delegated group), or a directory that VUZAZAZIDE_WORKER_CGROUP names. The
// daemon moves itself into the leaf "<base>/daemon" and makes each job's group beside it, as
// "<base>/job-<mark>".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "base/sys.hpp"

// The mount point of the cgroup2 file system in a /proc/self/mountinfo text; none when no cgroup2
// is mounted.
std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo);

// The cgroup path ("/a/b", relative to the cgroup2 mount) of the "0::" line of a
// /proc/<pid>/cgroup text; none without such a line.
std::optional<std::string> unified_cgroup_path(std::string_view proc_cgroup);

// How the processes of worker jobs are told from every other.
enum class JobTracking {
    control_groups,  // each job in a group of its own
    process_marks,   // the fallback: the job's mark, the worker's process group and session
};

// Chooses once, at start-up, how jobs are tracked, and for control groups moves the daemon into
// its own leaf below the base. VUZAZAZIDE_WORKER_CGROUP: unset or empty, below the daemon's own
// cgroup; "off", the fallback; an absolute path, below that directory of the cgroup2 mount.
// Logs one line: INFO with the base, or WARN saying why jobs fall back to their marks.
JobTracking set_up_job_tracking();
// The choice made at start-up (process_marks before it, and in programs that never set up).
JobTracking job_tracking();

// The control group of one worker job.
class JobGroup {
public:
    using Clock = std::chrono::steady_clock;

    // Makes "<base>/job-<mark>"; the error text otherwise.
    static Result<JobGroup> create(std::string_view mark);
    // The group of a job a previous daemon recorded: a directory of the cgroup2 mount named
    // "job-<mark>"; the error text names what is wrong.
    static Result<JobGroup> open_recorded(const std::string& directory, std::string_view mark);

    const std::string& directory() const { return directory_; }
    // The cgroup.procs file opened for writing: a process that writes "0" to it joins the group.
    Result<UniqueFd> open_procs_for_joining() const;

    // The group's processes now, its subgroups' included.
    std::vector<pid_t> members() const;
    // Sends signal_number to every member through a pidfd opened first and checked to be still
    // in the group; with continue_after, SIGCONT follows, so a stopped member takes it. The
    // number of members signalled.
    int signal_members(int signal_number, bool continue_after) const;
    // SIGKILL to every member at once (cgroup.kill), then through a pidfd to any member the
    // group still lists (a process whose main thread has ended while another runs is passed
    // over by cgroup.kill).
    void kill_members() const;
    // Waits until the group holds no process, or until; true when it is empty.
    bool wait_until_empty(Clock::time_point until) const;
    // Removes the group (its subgroups first); false when that failed.
    bool remove() const;

private:
    JobGroup(std::string directory, std::string cgroup_path);

    std::string directory_;    // absolute path of the group's directory
    std::string cgroup_path_;  // the same as /proc/<pid>/cgroup shows it
};
