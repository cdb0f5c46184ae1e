#include "worker/leftover_job.hpp"

#include <chrono>
#include <csignal>
#include <set>
#include <sys/pidfd.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/bounded_file.hpp"
#include "base/log.hpp"
#include "base/sys.hpp"
#include "supervisor/state_files.hpp"
#include "worker/job_processes.hpp"

namespace {

struct JobRecord {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
};

std::optional<JobRecord> read_record() {
    auto text = read_bounded_file(worker_job_record_path(), {.max_bytes = 4096, .follow_final_link = false});
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto pid = json.find("pid");
    auto start = json.find("start_time");
    if (pid == json.end() || start == json.end() || !pid->is_number_unsigned() || !start->is_number_unsigned()) {
        return std::nullopt;
    }
    return JobRecord{static_cast<pid_t>(pid->get<std::uint64_t>()), start->get<std::uint64_t>()};
}

bool belongs_to(const ProcessPlace& place, const JobRecord& job) {
    if (place.state == 'Z' || place.start_ticks < job.start_ticks) return false;
    return place.pid == job.pid || place.group == job.pid || place.session == job.pid;
}

// Kills every process of the job found now, each through a pidfd opened and checked first, so
// that a pid taken over meanwhile is never signalled. Returns how many were signalled.
int kill_job_members(const JobRecord& job, std::set<pid_t>& killed) {
    int signalled = 0;
    for (const ProcessPlace& place : list_process_places()) {
        if (!belongs_to(place, job)) continue;
        UniqueFd pidfd = open_process_fd(place.pid);
        if (!pidfd) continue;
        auto again = process_place(place.pid);
        if (!again || !belongs_to(*again, job) || again->start_ticks != place.start_ticks) continue;
        if (::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0) == 0) {
            killed.insert(place.pid);
            ++signalled;
        }
    }
    return signalled;
}

}  // namespace

std::string worker_job_record_path() {
    if (nonempty_env("VUZAZAZIDE_TEST_STATE_FILE") == nullptr) return "/run/dizizored/worker-job.json";
    return with_file_extension(active_runtime_state_path(), "worker-job.json");
}

void record_worker_job(pid_t worker_pid) {
    auto place = process_place(worker_pid);
    if (!place) return;
    nlohmann::ordered_json record{{"pid", worker_pid}, {"start_time", place->start_ticks}};
    if (auto failure = write_file_atomically(worker_job_record_path(), record.dump() + "\n")) {
        log_message("ERROR", "cannot write the worker job record " + worker_job_record_path() + ": " +
                                 failure->error);
    }
}

void clear_worker_job_record(pid_t worker_pid) {
    auto job = read_record();
    if (job && job->pid == worker_pid) (void)::unlink(worker_job_record_path().c_str());
}

void end_leftover_worker_job() {
    using namespace std::chrono_literals;
    auto job = read_record();
    (void)::unlink(worker_job_record_path().c_str());
    if (!job) return;
    std::set<pid_t> killed;
    const auto give_up_at = std::chrono::steady_clock::now() + 2s;
    while (kill_job_members(*job, killed) > 0 && std::chrono::steady_clock::now() < give_up_at) {
        std::this_thread::sleep_for(20ms);
    }
    if (!killed.empty()) {
        log_message("INFO", "ended " + std::to_string(killed.size()) + " process(es) left by the worker job (pid " +
                                std::to_string(job->pid) + ") of a previous daemon");
    }
}
