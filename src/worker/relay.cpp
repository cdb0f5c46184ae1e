#include "worker/relay.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "base/json_text.hpp"
#include "supervisor/supervisor.hpp"
#include "base/threads.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"
#include "worker/control.hpp"
#include "worker/job_processes.hpp"
#include "worker/leftover_job.hpp"

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

bool send_whole_line(int client_fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(client_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Writes each piece of output as one {"ok":true,"line":...} line, reusing one buffer.
class LineWriter {
public:
    explicit LineWriter(int client_fd) : client_fd_(client_fd) {}

    bool send(std::string_view bytes) {
        line_.assign(R"({"ok":true,"line":)");
        if (!append_json_string(line_, bytes)) (void)append_json_string(line_, utf8_lossy(bytes));
        line_ += "}\n";
        return send_whole_line(client_fd_, line_);
    }

private:
    int client_fd_;
    std::string line_;
};

// Where an overlong line is cut: at most limit bytes, moved back before a UTF-8 sequence that
// the cut would split, so that a valid character never turns into replacement characters.
std::size_t cut_before_split_sequence(std::string_view bytes, std::size_t limit) {
    for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
        auto byte = static_cast<unsigned char>(bytes[limit - back]);
        if ((byte & 0xC0) == 0x80) continue;
        std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? limit - back : limit;
    }
    return limit;
}

void send_finished_line(int client_fd, int exit_code) {
    std::string line = R"({"ok":true,"control":"finished","exit_code":)";
    append_json_integer(line, exit_code);
    line += "}\n";
    (void)send_whole_line(client_fd, line);
}

}  // namespace

bool send_started_line(int client_fd, pid_t pid) {
    std::string line = R"({"ok":true,"control":"started","pid":)";
    append_json_integer(line, pid);
    line += "}\n";
    return send_whole_line(client_fd, line);
}

namespace {

int milliseconds_until(std::optional<std::chrono::steady_clock::time_point> due) {
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

RelayEnd relay_worker_lines(int output_fd, int client_fd, WorkerChild* job) {
    LineWriter writer(client_fd);
    std::string pending;  // the start of a line whose line feed has not arrived yet
    // Sends the overlong front of pending in pieces of at most max_worker_line_bytes (a final
    // line feed not counted), leaving the rest.
    auto send_overlong = [&] {
        while (pending.size() - (pending.ends_with('\n') ? 1 : 0) > max_worker_line_bytes) {
            std::size_t cut = cut_before_split_sequence(pending, max_worker_line_bytes);
            if (!writer.send(std::string_view(pending).substr(0, cut))) return false;
            pending.erase(0, cut);
        }
        return true;
    };
    // The last line, which no line feed ends.
    auto send_rest = [&] {
        bool sent = pending.empty() || (send_overlong() && writer.send(pending));
        pending.clear();
        return sent;
    };
    const int exit_fd = job != nullptr ? job->process->pidfd() : -1;
    const int wakeup_fd = job != nullptr ? job->wakeup_fd() : -1;
    bool output_open = true;
    // Once the worker has exited: how much of what the pipe held then is still to be relayed.
    std::optional<std::size_t> left_after_exit;
    char buffer[kReadBufferBytes];
    for (;;) {
        if (!left_after_exit) {
            // The client socket is watched for its hang-up only (no events asked for): data a
            // client sends, or a shut-down sending side, does not end the job. After the end
            // of output the client and the stop requests are still watched until the worker
            // has exited.
            const int timeout_ms = job != nullptr ? milliseconds_until(job->escalate_stop()) : -1;
            pollfd waits[4] = {{output_open ? output_fd : -1, POLLIN, 0},
                               {client_fd, 0, 0},
                               {exit_fd, POLLIN, 0},
                               {wakeup_fd, POLLIN, 0}};
            int ready = ::poll(waits, job != nullptr ? 4 : 2, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return send_rest() ? RelayEnd::output_ended : RelayEnd::client_gone;
            if ((waits[1].revents & (POLLHUP | POLLERR)) != 0) return RelayEnd::client_gone;
            if (job != nullptr && waits[3].revents != 0) job->read_wakeups();
            if (job != nullptr && waits[2].revents != 0) {
                if (!output_open) return RelayEnd::worker_exited;
                // Everything the worker wrote is in the pipe now; what a helper that keeps the
                // pipe open writes later is not waited for.
                int held = 0;
                if (::ioctl(output_fd, FIONREAD, &held) != 0 || held < 0) held = 0;
                left_after_exit = static_cast<std::size_t>(held);
            } else if (!output_open || waits[0].revents == 0) {
                continue;
            }
        }
        if (left_after_exit && *left_after_exit == 0) {
            return send_rest() ? RelayEnd::worker_exited : RelayEnd::client_gone;
        }
        const std::size_t wanted = left_after_exit ? std::min(*left_after_exit, sizeof buffer) : sizeof buffer;
        ssize_t got = ::read(output_fd, buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (!send_rest()) return RelayEnd::client_gone;
            if (job == nullptr) return RelayEnd::output_ended;
            if (left_after_exit) return RelayEnd::worker_exited;
            output_open = false;
            continue;
        }
        if (left_after_exit) *left_after_exit -= static_cast<std::size_t>(got);
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
            std::string_view line = chunk.substr(0, newline + 1);
            chunk.remove_prefix(newline + 1);
            bool sent;
            if (pending.empty()) {
                sent = writer.send(line);
            } else {
                pending.append(line);
                sent = send_overlong() && writer.send(pending);
                pending.clear();
            }
            if (!sent) return RelayEnd::client_gone;
        }
        pending.append(chunk);
        if (!send_overlong()) return RelayEnd::client_gone;
    }
}

void set_worker_stream_send_timeout(int client_fd) {
    const timeval timeout{.tv_sec = worker_stream_send_timeout_s, .tv_usec = 0};
    (void)::setsockopt(client_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void relay_worker_output(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output, int client_fd) {
    set_worker_stream_send_timeout(client_fd);
    if (relay_worker_lines(output.get(), client_fd, child.get()) == RelayEnd::client_gone) {
        if (child->process->try_wait()) {
            output.reset();
            end_worker_job(supervisor, *child);
        } else {
            detach_worker_child(supervisor, std::move(child), std::move(output));
        }
        return;
    }
    // The worker has exited. Whatever it left running ends before "finished": a client told the
    // job has finished finds nothing of it still running.
    const int exit_code = child->process->wait().value_or(-1);
    output.reset();
    end_worker_job(supervisor, *child, [&] { send_finished_line(client_fd, exit_code); });
}

void detach_worker_child(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output) {
    write_stop_marker(child->kind, true);
    (void)child->process->signal_group_and_continue(SIGINT);
    child->request_stop();

    auto drained = std::make_shared<UniqueFd>(std::move(output));
    if (!spawn_detached_thread("dizizored-child-drain", [drained, child] { child_drain_thread(std::move(*drained), *child); })) {
        // Nobody reads the output any more: closed, a worker that keeps writing ends on EPIPE.
        drained->reset();
    }
    // The monitor keeps the Supervisor alive through a shared reference while it runs.
    std::shared_ptr<Supervisor> owner = supervisor.weak_from_this().lock();
    bool monitored = owner && spawn_detached_thread("dizizored-child-monitor", [owner, child] {
                                  child_monitor_thread(*owner, child);
                              });
    if (!monitored) child_monitor_thread(supervisor, std::move(child));
}

void child_drain_thread(UniqueFd output, const WorkerChild& child) {
    char buffer[kReadBufferBytes];
    for (;;) {
        // Ends with the output, or with the job: a process outside the job that was handed the
        // pipe keeps no thread of the daemon.
        pollfd waits[2] = {{output.get(), POLLIN, 0}, {child.over_fd(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents != 0) return;
        if (::read(output.get(), buffer, sizeof buffer) <= 0) return;
    }
}

void child_monitor_thread(Supervisor& supervisor, std::shared_ptr<WorkerChild> child) {
    using namespace std::chrono_literals;
    ChildProcess& process = *child->process;
    child->request_stop();
    // SIGTERM after the grace period, SIGKILL after the kill wait, counted from the first stop
    // request; then the exit is checked every 200 ms.
    while (!process.try_wait()) {
        auto due = child->escalate_stop();
        if (!due) break;
        (void)process.wait_for(*due - std::chrono::steady_clock::now());
    }
    if (!process.try_wait()) (void)process.wait_for(worker_stop_timings().kill_wait);
    // sleep_for resumes after an interruption with the time that is left.
    while (!process.try_wait()) std::this_thread::sleep_for(200ms);
    end_worker_job(supervisor, *child);
}

void end_worker_job(Supervisor& supervisor, WorkerChild& child, const std::function<void()>& before_unregister) {
    using namespace std::chrono_literals;
    // While the daemon shuts down, the job must end within the shutdown's own share of time.
    const auto kill_wait = worker_jobs_closed() ? 200ms : worker_stop_timings().kill_wait;
    const auto left =
        end_job_processes(*child.process, child.job, kill_wait, std::chrono::steady_clock::now() + 2 * kill_wait);
    // A job with processes still running stays recorded: the next daemon ends them.
    if (left.empty()) clear_worker_job_record(child.job);
    child.mark_over();
    if (before_unregister) before_unregister();
    on_worker_child_exit(supervisor, child);
}
