#include "worker/job_processes.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <set>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/bounded_file.hpp"
#include "base/decimal_text.hpp"
#include "base/proc_files.hpp"
#include "base/proc_stat.hpp"
#include "base/sys.hpp"
#include "worker/child.hpp"

namespace {

// The pids that ChildProcess handles hold: their exit belongs to the handle, so the scan never
// reaps them.
std::mutex g_held_mutex;
std::set<pid_t>& held_pids() {
    static std::set<pid_t> pids;
    return pids;
}

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The daemon and its ancestors: never the job's, whatever they carry.
std::set<pid_t> daemon_and_ancestors() {
    std::set<pid_t> line;
    for (pid_t pid = ::getpid(); pid > 0 && line.insert(pid).second;) {
        auto place = process_place(pid);
        if (!place) break;
        pid = place->parent;
    }
    return line;
}


// Reads an environ file in pieces, however large it is, keeping no more of each entry than
// could still match: the mark is found wherever it stands. None when the file shows nothing at
// all (a process whose main thread has ended fails to open or to read with ESRCH).
std::optional<bool> environ_carries(const std::string& path, const std::string& wanted) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string entry;  // the start of the current entry, at most one byte longer than wanted
    bool overlong = false;
    bool any = false;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 && !any) return std::nullopt;
        if (got <= 0) return got == 0 && !overlong && entry == wanted;
        any = true;
        for (std::string_view rest(buffer, static_cast<std::size_t>(got)); !rest.empty();) {
            const std::size_t end = std::min(rest.find('\0'), rest.size());
            if (!overlong) {
                entry.append(rest.substr(0, std::min(end, wanted.size() + 1 - entry.size())));
                overlong = entry.size() > wanted.size();
            }
            if (end == rest.size()) break;
            if (!overlong && entry == wanted) return true;
            entry.clear();
            overlong = false;
            rest.remove_prefix(end + 1);
        }
    }
}

// Whether the process carries the job's mark. A process whose main thread has ended shows an
// empty /proc/<pid>/environ while its other threads run on with the environment intact: it is
// read through one of them.
bool carries_mark(pid_t pid, const std::string& mark) {
    if (!is_job_mark(mark)) return false;
    const std::string wanted = std::string(job_mark_variable) + "=" + mark;
    if (auto carried = environ_carries(proc_file(pid, "environ"), wanted)) return *carried;
    const std::string tasks_path = proc_file(pid, "task");
    DIR* tasks = ::opendir(tasks_path.c_str());
    if (tasks == nullptr) return false;
    std::optional<bool> carried;
    while (dirent* entry = ::readdir(tasks)) {
        auto tid = parse_decimal_u32(entry->d_name);
        if (!tid || static_cast<pid_t>(*tid) == pid) continue;
        carried = environ_carries(tasks_path + "/" + entry->d_name + "/environ", wanted);
        if (carried) break;
    }
    ::closedir(tasks);
    return carried.value_or(false);
}

// A process whose main thread has ended shows as a zombie while its other threads run on.
bool is_dead(const ProcessPlace& place) {
    if (place.state != 'Z') return false;
    DIR* tasks = ::opendir(proc_file(place.pid, "task").c_str());
    if (tasks == nullptr) return true;
    bool other_thread = false;
    while (dirent* entry = ::readdir(tasks)) {
        auto tid = parse_decimal_u32(entry->d_name);
        if (tid && static_cast<pid_t>(*tid) != place.pid) {
            other_thread = true;
            break;
        }
    }
    ::closedir(tasks);
    return !other_thread;
}

bool belongs_to_job(const ProcessPlace& place, const JobIdentity& job, JobScope scope,
                           const std::set<pid_t>& line) {
    // Cheap checks first: most processes started before the worker.
    if (place.start_ticks < job.start_ticks || line.count(place.pid) != 0 || is_dead(place)) return false;
    auto uids = process_uids(static_cast<std::uint32_t>(place.pid));
    if (!uids || (*uids)[0] != job.uid) return false;
    if (scope == JobScope::worker_held && (place.group == job.worker_pid || place.session == job.worker_pid)) {
        return true;
    }
    return carries_mark(place.pid, job.mark);
}

// A held worker that nothing has reaped: its pid, and with it the ids of the group and session
// it leads, cannot be taken over. Checked after what it vouches for was read.
JobScope scope_of(ChildProcess& worker) {
    siginfo_t info{};
    int done;
    do {
        done = ::waitid(P_PIDFD, static_cast<id_t>(worker.pidfd()), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (done != 0 && errno == EINTR);
    return done == 0 ? JobScope::worker_held : JobScope::marked_only;
}

template <typename ScopeNow>
bool signal_rechecked(const ProcessPlace& place, const JobIdentity& job, ScopeNow scope_now,
                      const std::set<pid_t>& line, int signal_number) {
    // The pidfd names one process for good; what /proc shows after it was opened is that
    // process as long as the signal can still reach it.
    UniqueFd pidfd = open_process_fd(place.pid);
    if (!pidfd) return false;
    auto again = process_place(place.pid);
    if (!again || again->start_ticks != place.start_ticks) return false;
    if (!belongs_to_job(*again, job, scope_now(), line)) return false;
    return ::pidfd_send_signal(pidfd.get(), signal_number, nullptr, 0) == 0;
}

bool continues_after(int signal_number) { return signal_number == SIGINT || signal_number == SIGTERM; }

}  // namespace

std::optional<ProcessPlace> parse_process_place(pid_t pid, std::string_view stat_line) {
    std::optional<std::string_view> state = proc_stat_field(stat_line, 3);
    std::optional<std::uint64_t> parent = proc_stat_number(stat_line, 4);
    std::optional<std::uint64_t> group = proc_stat_number(stat_line, 5);
    std::optional<std::uint64_t> session = proc_stat_number(stat_line, 6);
    std::optional<std::uint64_t> start = proc_stat_start_ticks(stat_line);
    if (!state || state->size() != 1 || !parent || !group || !session || !start) return std::nullopt;
    return ProcessPlace{pid, (*state)[0], static_cast<pid_t>(*parent), static_cast<pid_t>(*group),
                        static_cast<pid_t>(*session), *start};
}

std::optional<ProcessPlace> process_place(pid_t pid) {
    auto line = read_proc_stat(static_cast<std::uint32_t>(pid));
    if (!line) return std::nullopt;
    return parse_process_place(pid, *line);
}

std::vector<ProcessPlace> list_process_places() {
    std::vector<ProcessPlace> places;
    for_each_process([&](std::uint32_t pid, int) {
        if (auto place = process_place(static_cast<pid_t>(pid))) places.push_back(*place);
    });
    return places;
}

Result<std::string> new_job_mark() {
    unsigned char bytes[16];
    std::size_t done = 0;
    while (done < sizeof bytes) {
        ssize_t got = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail("cannot draw a job mark: " + last_os_error_text());
        done += static_cast<std::size_t>(got);
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string mark;
    for (unsigned char byte : bytes) {
        mark.push_back(digits[byte >> 4]);
        mark.push_back(digits[byte & 0xF]);
    }
    return mark;
}

bool is_job_mark(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<JobIdentity> job_identity_of(pid_t worker_pid, uid_t uid, std::string mark, std::optional<JobGroup> group) {
    auto line = read_proc_stat(static_cast<std::uint32_t>(worker_pid));
    if (!line) return fail("cannot read the worker's start time: " + line.error());
    auto start = proc_stat_start_ticks(*line);
    if (!start) return fail("cannot read the worker's start time: no start time in its stat line");
    return JobIdentity{worker_pid, uid, *start, std::move(mark), std::move(group)};
}

std::vector<ProcessPlace> marked_job_processes(const JobIdentity& job) {
    const std::set<pid_t> line = daemon_and_ancestors();
    std::vector<ProcessPlace> found;
    for (const ProcessPlace& place : list_process_places()) {
        if (belongs_to_job(place, job, JobScope::marked_only, line)) found.push_back(place);
    }
    return found;
}

bool signal_job_process(const ProcessPlace& place, const JobIdentity& job, JobScope scope, int signal_number) {
    return signal_rechecked(place, job, [scope] { return scope; }, daemon_and_ancestors(), signal_number);
}

void adopt_orphaned_descendants() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

pid_t fork_held_worker(const std::function<void()>& run_child) {
    std::lock_guard lock(g_held_mutex);
    pid_t pid = ::fork();
    if (pid == 0) run_child();
    if (pid > 0) held_pids().insert(pid);
    return pid;
}

void hold_worker_pid(pid_t pid) {
    std::lock_guard lock(g_held_mutex);
    held_pids().insert(pid);
}

void release_worker_pid(pid_t pid) {
    std::lock_guard lock(g_held_mutex);
    held_pids().erase(pid);
}

void reap_exited_children_not_held() {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        std::lock_guard lock(g_held_mutex);
        if (held_pids().count(info.si_pid) != 0) return;
        (void)::waitpid(info.si_pid, nullptr, WNOHANG);
    }
}

std::vector<pid_t> JobLeft::pids() const {
    std::vector<pid_t> all = group_members;
    for (const ProcessPlace& place : others) all.push_back(place.pid);
    return all;
}

JobLeft scan_job_processes(ChildProcess& worker, const JobIdentity& job) {
    const pid_t daemon = ::getpid();
    const std::vector<ProcessPlace> places = list_process_places();
    // Taken after the listing: a worker unreaped now was unreaped while the listing was read.
    const JobScope scope = scope_of(worker);
    const std::set<pid_t> line = daemon_and_ancestors();
    JobLeft left;
    for (const ProcessPlace& place : places) {
        if (place.state == 'Z' && is_dead(place)) {
            // Whoever it was, a zombie child of the daemon needs a reaper; a held worker's exit
            // is its handle's. Checked under the lock, so that a worker forked meanwhile under
            // a pid this zombie had is never reaped here.
            if (place.parent == daemon) {
                std::lock_guard lock(g_held_mutex);
                if (held_pids().count(place.pid) == 0) (void)::waitpid(place.pid, nullptr, WNOHANG);
            }
            continue;
        }
        if (scope == JobScope::worker_held && place.group == job.worker_pid) {
            // Signalled with the group.
            left.group_members.push_back(place.pid);
        } else if (belongs_to_job(place, job, scope, line)) {
            left.others.push_back(place);
        }
    }
    return left;
}

void signal_job_processes(ChildProcess& worker, const JobIdentity& job, const JobLeft& left, int signal_number) {
    const bool continues = continues_after(signal_number);
    if (left.group_alive()) {
        (void)(continues ? worker.signal_group_and_continue(signal_number) : worker.signal_group(signal_number));
    }
    auto scope_now = [&worker] { return scope_of(worker); };
    const std::set<pid_t> line = daemon_and_ancestors();
    for (const ProcessPlace& place : left.others) {
        if (signal_rechecked(place, job, scope_now, line, signal_number) && continues) {
            (void)signal_rechecked(place, job, scope_now, line, SIGCONT);
        }
    }
}
