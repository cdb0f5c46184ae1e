// Each worker job in a control group (cgroup v2) of its own. The kernel keeps every process a
// job starts in the job's group, whatever the process does to its session, its environment or
// its title, and the group's files stay root's, so nothing of the job can leave it. The group
// is the job: its members are signalled, killed at once with cgroup.kill, and the job is over
// when the group is empty.
//
// The groups live below a base the daemon owns, held open as a directory descriptor; every
// group is reached from it by name, never by a path text:
//   - under a delegated unit (systemd marks the unit's group "trusted.delegate"), the unit's
//     group: the daemon moves itself into the leaf "<group>/daemon", as delegation requires;
//   - started anywhere else, a directory of the daemon's own below the group it was started in,
//     "vuzazazide-<16 hex digits>" named after its state lock: the daemon moves itself into its
//     leaf "daemon", and at an orderly exit moves back and removes the directory;
//   - a directory that VUZAZAZIDE_WORKER_CGROUP names: for the jobs only, the daemon stays where
//     it was started.
// Each job's group is "<base>/job-<mark>".
#pragma once

#include <chrono>
#include <memory>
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

// The name of the directory a daemon started outside a delegated unit keeps its groups in:
// "vuzazazide-" and 16 hexadecimal digits of a hash of owner (the path of its state lock). One
// daemon holds that lock at a time, so no two running daemons share the directory, and the next
// daemon on the same state finds what a killed one left there.
std::string own_group_directory_name(std::string_view owner);

// How the processes of worker jobs are told from every other.
enum class JobTracking {
    control_groups,  // each job in a group of its own
    process_marks,   // the fallback: the job's mark, the worker's process group and session
};

// Chooses once, at start-up, how jobs are tracked, and for control groups moves the daemon into
// its leaf (see above). owner: the path of the daemon's state lock, which it holds.
// VUZAZAZIDE_WORKER_CGROUP: unset or empty, the default base; "off", the fallback; an absolute
// path, that directory of the cgroup2 mount (normalised: "/x/", "/x/y/.." name "/x"). The base
// is worked out in the fallback too, so that the groups a previous daemon recorded there can
// still be ended. Logs one line: INFO with the base, or WARN saying why jobs fall back to their
// marks.
JobTracking set_up_job_tracking(const std::string& owner);
// The choice made at start-up (process_marks before it, and in programs that never set up).
JobTracking job_tracking();
// At an orderly exit of a daemon that moved into a directory of its own: moves it back into the
// group it was started in and removes the directory, unless a job's group is still in it (the
// next daemon on the same state ends that one). Does nothing otherwise.
void leave_job_groups();

// The control group of one worker job, held open. Copies share the descriptors.
class JobGroup {
public:
    using Clock = std::chrono::steady_clock;

    // Makes "<base>/job-<mark>"; the error text otherwise.
    static Result<JobGroup> create(std::string_view mark);
    // The group of a job a previous daemon recorded as directory: only "<base>/job-<mark>" of
    // this daemon's base, owned by root. None when it is gone; the error text names what is
    // wrong otherwise.
    static Result<std::optional<JobGroup>> open_recorded(const std::string& directory, std::string_view mark);
    // The groups "<base>/job-<mark>" found below a base that only this daemon uses (its own
    // directory; none for a delegated unit's group or a named base), other than those of
    // known_marks: what a daemon killed before it recorded its job left.
    static std::vector<JobGroup> unrecorded(const std::vector<std::string>& known_marks);

    // "<base>/job-<mark>", for the log and the record.
    const std::string& directory() const { return directory_; }
    const std::string& mark() const { return mark_; }
    // The cgroup.procs file opened for writing: a process that writes "0" to it joins the group.
    Result<UniqueFd> open_procs_for_joining() const;

    // The group's processes now, its subgroups' included.
    std::vector<pid_t> members() const;
    // Sends signal_number to every member through a pidfd opened first and checked to be still
    // in the group (its group lists it again after the pidfd was opened); with continue_after,
    // SIGCONT follows, so a stopped member takes it. The number of members signalled.
    int signal_members(int signal_number, bool continue_after) const;
    // SIGKILL to every member at once (cgroup.kill), then through a pidfd to any member the
    // group still lists (a process whose main thread has ended while another runs is passed
    // over by cgroup.kill).
    void kill_members() const;
    // Waits until the group holds no process, or until; true when it is empty.
    bool wait_until_empty(Clock::time_point until) const;
    // Removes the group (its subgroups first); the error of the first removal that failed.
    Status remove() const;

private:
    JobGroup(std::shared_ptr<const UniqueFd> base, std::string mark, std::shared_ptr<const UniqueFd> group,
             std::string directory);

    std::shared_ptr<const UniqueFd> base_;   // the base directory (O_PATH)
    std::string mark_;                       // the group is "job-<mark>" in it
    std::shared_ptr<const UniqueFd> group_;  // the group's directory (O_PATH)
    std::string directory_;
};
