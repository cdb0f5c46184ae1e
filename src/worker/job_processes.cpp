#include "worker/job_processes.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/proc_stat.hpp"
#include "worker/child.hpp"

namespace {

// The pids that ChildProcess handles hold; every other child of the daemon is an orphan of a job.
std::mutex g_held_mutex;
std::set<pid_t>& held_pids() {
    static std::set<pid_t> pids;
    return pids;
}

// Orphans are signalled and reaped under this lock, so that no pid is signalled after another
// thread has reaped it.
std::mutex g_orphan_mutex;

template <typename Number>
bool read_number(std::string_view text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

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
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return places;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!read_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
        if (auto place = process_place(pid)) places.push_back(*place);
    }
    ::closedir(proc);
    return places;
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

JobLeft scan_job_processes(pid_t group) {
    const pid_t daemon = ::getpid();
    JobLeft left;
    const std::vector<ProcessPlace> places = list_process_places();
    // Taken after the listing: a worker listed there was forked, and held, before it.
    std::set<pid_t> held;
    {
        std::lock_guard lock(g_held_mutex);
        held = held_pids();
    }
    std::lock_guard lock(g_orphan_mutex);
    for (const ProcessPlace& place : places) {
        if (place.group == group && place.state != 'Z') {
            left.group_alive = true;
            left.members.push_back(place.pid);
        }
        if (place.parent != daemon || held.count(place.pid) != 0) continue;
        if (place.state == 'Z') {
            (void)::waitpid(place.pid, nullptr, WNOHANG);
        } else if (place.group != group) {
            // Members of the group are signalled with it.
            left.orphans.push_back(place.pid);
        }
    }
    return left;
}

void signal_job_processes(ChildProcess& worker, const JobLeft& left, int signal_number) {
    const bool continues = signal_number == SIGINT || signal_number == SIGTERM;
    if (left.group_alive) {
        (void)(continues ? worker.signal_group_and_continue(signal_number) : worker.signal_group(signal_number));
    }
    std::lock_guard lock(g_orphan_mutex);
    for (pid_t orphan : left.orphans) {
        // Still our child and not reaped: the pid is the orphan's.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(orphan), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
        if (info.si_pid != 0) continue;
        (void)::kill(orphan, signal_number);
        if (continues) (void)::kill(orphan, SIGCONT);
    }
}

std::vector<pid_t> end_job_processes(ChildProcess& worker, std::chrono::milliseconds kill_wait,
                                     std::chrono::steady_clock::time_point give_up_at) {
    using namespace std::chrono_literals;
    JobLeft left = scan_job_processes(worker.pid());
    if (!left.empty()) {
        signal_job_processes(worker, left, SIGTERM);
        const auto kill_at = std::min(std::chrono::steady_clock::now() + kill_wait, give_up_at);
        for (;;) {
            std::this_thread::sleep_for(50ms);
            left = scan_job_processes(worker.pid());
            if (left.empty()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= give_up_at) break;
            // Killing a process re-parents its children to the daemon: each round ends the
            // orphans found since the last.
            if (now >= kill_at) signal_job_processes(worker, left, SIGKILL);
        }
    }
    std::vector<pid_t> survivors = left.members;
    survivors.insert(survivors.end(), left.orphans.begin(), left.orphans.end());
    (void)worker.release();
    return survivors;
}
