#include "worker/leftover_job.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/bounded_file.hpp"
#include "base/log.hpp"
#include "base/sys.hpp"
#include "base/threads.hpp"
#include "supervisor/state_files.hpp"

namespace {

// The highest pid Linux hands out (PID_MAX_LIMIT) and the highest uid that names a user.
constexpr std::uint64_t kMaxPid = 4194304;
constexpr std::uint64_t kMaxUid = 4294967294;

// The jobs this daemon started and has not ended, as the record lists them. The record is
// rewritten whole from here under the lock, so jobs that overlap never drop each other's entry.
std::mutex g_record_mutex;
std::vector<JobIdentity>& recorded_jobs() {
    static std::vector<JobIdentity> jobs;
    return jobs;
}

std::string record_text(const std::vector<JobIdentity>& jobs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const JobIdentity& job : jobs) {
        nlohmann::ordered_json entry{{"pid", job.worker_pid}, {"uid", job.uid}, {"start_time", job.start_ticks}, {"mark", job.mark}};
        if (job.group) entry["cgroup"] = job.group->directory();
        list.push_back(std::move(entry));
    }
    return nlohmann::ordered_json{{"jobs", std::move(list)}}.dump() + "\n";
}

// Called with g_record_mutex held.
void write_record(const std::vector<JobIdentity>& jobs) {
    const std::string path = worker_job_record_path();
    if (jobs.empty()) {
        (void)::unlink(path.c_str());
        return;
    }
    if (auto failure = write_file_atomically(path, record_text(jobs))) {
        log_message("ERROR", "cannot write the worker job record " + path + ": " + failure->error);
    }
}

std::optional<std::uint64_t> unsigned_field(const nlohmann::json& entry, const char* name) {
    auto field = entry.find(name);
    if (field == entry.end() || !field->is_number_unsigned()) return std::nullopt;
    return field->get<std::uint64_t>();
}

// The recorded job; none when its group is gone, with everything that was in it.
Result<std::optional<JobIdentity>> job_of_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return fail("not an object");
    auto pid = unsigned_field(entry, "pid");
    auto uid = unsigned_field(entry, "uid");
    auto start = unsigned_field(entry, "start_time");
    auto mark = entry.find("mark");
    if (!pid || *pid < 1 || *pid > kMaxPid) return fail("pid is not a number from 1 to " + std::to_string(kMaxPid));
    if (!uid || *uid > kMaxUid) return fail("uid is not a number from 0 to " + std::to_string(kMaxUid));
    if (!start) return fail("start_time is not a whole number");
    if (mark == entry.end() || !mark->is_string() || !is_job_mark(mark->get<std::string>())) {
        return fail("mark is not 32 lower-case hexadecimal digits");
    }
    // A mark the daemon inherited tells nothing: its starter and whatever else that one started
    // carry it too. A job's own mark is never the daemon's (the worker's environment drops it).
    if (const char* own = std::getenv(std::string(job_mark_variable).c_str()); own != nullptr && *mark == own) {
        return fail("mark is the daemon's own");
    }
    JobIdentity job{static_cast<pid_t>(*pid), static_cast<uid_t>(*uid), *start, mark->get<std::string>(), std::nullopt};
    auto cgroup = entry.find("cgroup");
    if (cgroup == entry.end()) return std::optional<JobIdentity>(std::move(job));
    if (!cgroup->is_string()) return fail("cgroup is not a text");
    auto group = JobGroup::open_recorded(cgroup->get<std::string>(), job.mark);
    if (!group) return fail(group.error());
    // Removed with its last process (or by a reboot): nothing of the job is left there.
    if (!*group) return std::optional<JobIdentity>();
    job.group = std::move(**group);
    return std::optional<JobIdentity>(std::move(job));
}

// The recorded jobs; none when there is no record; the error names what is wrong with the
// record as a whole. An entry out of place is logged and left out alone: the others are still
// the jobs a previous daemon left.
Result<std::vector<JobIdentity>> read_record(const std::string& path) {
    auto text = read_bounded_file_if_present(path, {.max_bytes = 64 * 1024, .follow_final_link = false});
    if (!text) return fail(text.error());
    std::vector<JobIdentity> jobs;
    if (!*text) return jobs;
    auto json = nlohmann::json::parse(**text, nullptr, false);
    if (json.is_discarded()) return fail("not JSON");
    if (!json.is_object() || !json.contains("jobs") || !json["jobs"].is_array()) return fail("no \"jobs\" list");
    std::size_t index = 0;
    for (const auto& entry : json["jobs"]) {
        auto job = job_of_entry(entry);
        if (!job) {
            log_message("WARN", "ignoring the worker job record " + path + ": job " + std::to_string(index) + ": " +
                                    job.error());
        } else if (*job) {
            jobs.push_back(std::move(**job));
        }
        ++index;
    }
    return jobs;
}

// Kills every process of the job found now (each through a re-checked pidfd). Returns how many
// were signalled.
int kill_marked_processes(const JobIdentity& job, std::set<std::pair<pid_t, std::uint64_t>>& killed) {
    int signalled = 0;
    for (const ProcessPlace& place : marked_job_processes(job)) {
        if (signal_job_process(place, job, JobScope::marked_only, SIGKILL)) {
            killed.insert({place.pid, place.start_ticks});
            ++signalled;
        }
    }
    return signalled;
}

std::string previous_job_text(const JobIdentity& job) {
    return "the worker job (pid " + std::to_string(job.worker_pid) + ") of a previous daemon";
}

// Kills every process of the group until it is empty, and removes the group; whose: what left
// it, for the log. False when something could not be ended in time, or the group not removed:
// it stays then, for a later daemon.
bool end_leftover_group(const std::string& whose, const JobGroup& group) {
    using namespace std::chrono_literals;
    std::set<pid_t> ended;
    const auto give_up_at = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        for (pid_t pid : group.members()) ended.insert(pid);
        group.kill_members();
        const auto now = std::chrono::steady_clock::now();
        if (group.wait_until_empty(std::min(give_up_at, now + 100ms))) break;
        if (now >= give_up_at) {
            std::string pids;
            for (pid_t pid : group.members()) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
            log_message("ERROR", "could not end what " + whose + " left in " + group.directory() + ": " + pids);
            return false;
        }
    }
    if (!ended.empty()) log_message("INFO", "ended " + std::to_string(ended.size()) + " process(es) left by " + whose);
    if (auto removed = group.remove(); !removed) {
        log_message("WARN", removed.error() + "; it stays recorded for the next daemon");
        return false;
    }
    return true;
}

// Without a group: every process that carries the job's mark. Always true: nothing more can be
// told of the job.
bool end_leftover_marked(const JobIdentity& job) {
    using namespace std::chrono_literals;
    std::set<std::pair<pid_t, std::uint64_t>> killed;
    const auto give_up_at = std::chrono::steady_clock::now() + 2s;
    // A killed process's children are re-parented and may still be starting: until a round
    // finds nothing.
    while (kill_marked_processes(job, killed) > 0 && std::chrono::steady_clock::now() < give_up_at) {
        std::this_thread::sleep_for(20ms);
    }
    if (!killed.empty()) {
        log_message("INFO", "ended " + std::to_string(killed.size()) + " process(es) left by " + previous_job_text(job));
    }
    return true;
}

}  // namespace

std::string worker_job_record_path() {
    if (nonempty_env("VUZAZAZIDE_TEST_STATE_FILE") == nullptr) return "/run/dizizored/worker-job.json";
    return with_file_extension(active_runtime_state_path(), "worker-job.json");
}

void record_worker_job(const JobIdentity& job) {
    std::lock_guard lock(g_record_mutex);
    recorded_jobs().push_back(job);
    write_record(recorded_jobs());
}

void clear_worker_job_record(const JobIdentity& job) {
    std::lock_guard lock(g_record_mutex);
    auto& jobs = recorded_jobs();
    auto ended = std::find_if(jobs.begin(), jobs.end(), [&](const JobIdentity& entry) { return entry.mark == job.mark; });
    if (ended == jobs.end()) return;
    jobs.erase(ended);
    write_record(jobs);
}

void end_leftover_worker_job() {
    const std::string path = worker_job_record_path();
    auto jobs = read_record(path);
    if (!jobs) {
        log_message("WARN", "ignoring the worker job record " + path + ": " + jobs.error());
        (void)::unlink(path.c_str());
        jobs = std::vector<JobIdentity>();
    }
    std::lock_guard lock(g_record_mutex);
    std::vector<std::string> recorded_marks;
    for (JobIdentity& job : *jobs) {
        recorded_marks.push_back(job.mark);
        const bool ended = job.group ? end_leftover_group(previous_job_text(job), *job.group) : end_leftover_marked(job);
        // A group that could not be emptied or removed stays recorded, for the next daemon to
        // try again.
        if (!ended) recorded_jobs().push_back(std::move(job));
    }
    write_record(recorded_jobs());
    // A daemon killed between making a job's group and recording the job left that group in no
    // record; below a base that is this daemon's alone, any such group is a previous job's. One
    // that cannot be ended now is found again by the next daemon.
    for (const JobGroup& group : JobGroup::unrecorded(recorded_marks)) {
        (void)end_leftover_group("an unrecorded worker job of a previous daemon", group);
    }
}

void remove_group_once_empty(const JobIdentity& job) {
    if (!job.group) return;
    Status started = spawn_detached_thread("dizizored-job-group", [job] {
        using namespace std::chrono_literals;
        while (!job.group->wait_until_empty(std::chrono::steady_clock::now() + 1h)) {
        }
        if (auto removed = job.group->remove(); !removed) {
            log_message("WARN", removed.error());
            return;
        }
        log_message("INFO", "the last process(es) of the worker job (pid " + std::to_string(job.worker_pid) +
                                ") have ended; its control group " + job.group->directory() + " is removed");
        clear_worker_job_record(job);
    });
    if (!started) log_message("WARN", "cannot watch " + job.group->directory() + " until it empties: " + started.error());
}
