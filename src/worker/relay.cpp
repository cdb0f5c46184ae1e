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

// Cuts output into lines, each sent as soon as its line feed has arrived; a line longer than
// max_worker_line_bytes goes in pieces that never split a character. Every call is false once a
// write to the client has failed.
class LineSplitter {
public:
    explicit LineSplitter(int client_fd) : writer_(client_fd) {}

    bool feed(std::string_view chunk) {
        for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
            std::string_view line = chunk.substr(0, newline + 1);
            chunk.remove_prefix(newline + 1);
            bool sent;
            if (pending_.empty()) {
                sent = writer_.send(line);
            } else {
                pending_.append(line);
                sent = send_overlong() && writer_.send(pending_);
                pending_.clear();
            }
            if (!sent) return false;
        }
        pending_.append(chunk);
        return send_overlong();
    }

    // The output has ended: the last line, which no line feed ends.
    bool finish() {
        const bool sent = pending_.empty() || (send_overlong() && writer_.send(pending_));
        pending_.clear();
        return sent;
    }

private:
    // Sends the overlong front of pending_ in pieces of at most max_worker_line_bytes (a final
    // line feed not counted), leaving the rest.
    bool send_overlong() {
        while (pending_.size() - (pending_.ends_with('\n') ? 1 : 0) > max_worker_line_bytes) {
            const std::size_t cut = utf8_boundary_before(pending_, max_worker_line_bytes);
            if (!writer_.send(std::string_view(pending_).substr(0, cut))) return false;
            pending_.erase(0, cut);
        }
        return true;
    }

    LineWriter writer_;
    std::string pending_;  // the start of a line whose line feed has not arrived yet
};

// Waits until one of the descriptors is ready. poll can only fail here for want of kernel
// memory, which passes: it is tried again after a growing pause, and false means that it kept
// failing for about a third of a second.
bool wait_for_any(pollfd* waits, nfds_t count) {
    using namespace std::chrono_literals;
    auto pause = 10ms;
    for (int failures = 0;;) {
        if (::poll(waits, count, -1) >= 0) return true;
        if (errno == EINTR) continue;
        if (++failures > 5) return false;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

// Relays what output_fd holds now and nothing more: the rest of a worker that has exited, whose
// pipe a helper may still hold open.
bool relay_what_is_held(int output_fd, LineSplitter& lines) {
    int held = 0;
    if (::ioctl(output_fd, FIONREAD, &held) != 0 || held < 0) held = 0;
    auto left = static_cast<std::size_t>(held);
    char buffer[kReadBufferBytes];
    while (left > 0) {
        ssize_t got = ::read(output_fd, buffer, std::min(left, sizeof buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        left -= static_cast<std::size_t>(got);
        if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
    }
    return true;
}

void send_finished_line(int client_fd, int exit_code) {
    std::string line = R"({"ok":true,"control":"finished","exit_code":)";
    append_json_integer(line, exit_code);
    line += "}\n";
    (void)send_whole_line(client_fd, line);
}

// The client socket is watched for its hang-up only (no events asked for): data a client sends,
// or a shut-down sending side, does not end the relay.
bool client_hung_up(const pollfd& client) { return (client.revents & (POLLHUP | POLLERR)) != 0; }

}  // namespace

bool send_started_line(int client_fd, pid_t pid) {
    std::string line = R"({"ok":true,"control":"started","pid":)";
    append_json_integer(line, pid);
    line += "}\n";
    return send_whole_line(client_fd, line);
}

RelayEnd relay_job_lines(int output_fd, int client_fd, ChildProcess& worker) {
    LineSplitter lines(client_fd);
    bool output_open = true;
    char buffer[kReadBufferBytes];
    for (;;) {
        // After the end of its output the client is still watched until the worker has exited.
        pollfd waits[3] = {{output_open ? output_fd : -1, POLLIN, 0}, {client_fd, 0, 0}, {worker.pidfd(), POLLIN, 0}};
        if (!wait_for_any(waits, 3) || client_hung_up(waits[1])) return RelayEnd::client_gone;
        if (waits[2].revents != 0) {
            // Everything the worker wrote is in the pipe now; what a helper that keeps the pipe
            // open writes later is not waited for.
            const bool relayed = !output_open || relay_what_is_held(output_fd, lines);
            return relayed && lines.finish() ? RelayEnd::worker_exited : RelayEnd::client_gone;
        }
        if (!output_open || waits[0].revents == 0) continue;
        ssize_t got = ::read(output_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (!lines.finish()) return RelayEnd::client_gone;
            output_open = false;
            continue;
        }
        if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) return RelayEnd::client_gone;
    }
}

void set_worker_stream_send_timeout(int client_fd) {
    const timeval timeout{.tv_sec = worker_stream_send_timeout_s, .tv_usec = 0};
    (void)::setsockopt(client_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void relay_worker_output(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output, int client_fd) {
    set_worker_stream_send_timeout(client_fd);
    if (relay_job_lines(output.get(), client_fd, *child->process) == RelayEnd::client_gone) {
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
    child->lifetime.client_gone();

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
    // SIGTERM a grace period after the client went, SIGKILL a kill wait after that (sooner when
    // the daemon shuts down), then one more kill wait; then the exit is checked every 200 ms.
    while (!process.try_wait()) {
        const auto due = child->lifetime.escalate();
        if (!due) break;
        // A wait that fails returns at once: the next look comes 200 ms later at the latest.
        const auto now = std::chrono::steady_clock::now();
        if (!process.wait_for(*due - now)) std::this_thread::sleep_until(std::min(*due, now + 200ms));
    }
    if (!process.try_wait()) (void)process.wait_for(child->lifetime.timings().kill_wait);
    // sleep_for resumes after an interruption with the time that is left.
    while (!process.try_wait()) std::this_thread::sleep_for(200ms);
    end_worker_job(supervisor, *child);
}

void end_worker_job(Supervisor& supervisor, WorkerChild& child, const std::function<void()>& before_unregister) {
    // A job with processes still running stays recorded until its group empties, or, without
    // a group, for the next daemon to end them.
    // A shutdown that gave up on the job first has dealt with its group and its record itself.
    if (child.lifetime.end_processes()) {
        clear_worker_job_record(child.job);
    } else if (child.job.group && !child.lifetime.given_up()) {
        remove_group_once_empty(child.job);
    }
    child.mark_over();
    if (before_unregister) before_unregister();
    on_worker_child_exit(supervisor, child);
}
