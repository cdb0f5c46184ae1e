#include "worker/relay.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

RelayEnd relay_worker_lines(int output_fd, int client_fd, int exit_fd) {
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
    auto send_rest = [&] { return pending.empty() || (send_overlong() && writer.send(pending)); };
    // Once the worker has exited: how much of what the pipe held then is still to be relayed.
    std::optional<std::size_t> left_after_exit;
    char buffer[kReadBufferBytes];
    for (;;) {
        if (!left_after_exit) {
            // The client socket is watched for its hang-up only (no events asked for): data a
            // client sends, or a shut-down sending side, does not end the job.
            pollfd waits[3] = {{output_fd, POLLIN, 0}, {client_fd, 0, 0}, {exit_fd, POLLIN, 0}};
            int ready = ::poll(waits, exit_fd >= 0 ? 3 : 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return send_rest() ? RelayEnd::output_ended : RelayEnd::client_gone;
            if ((waits[1].revents & (POLLHUP | POLLERR)) != 0) return RelayEnd::client_gone;
            if (exit_fd >= 0 && waits[2].revents != 0) {
                // Everything the worker wrote is in the pipe now; what a helper that keeps the
                // pipe open writes later is not waited for.
                int held = 0;
                if (::ioctl(output_fd, FIONREAD, &held) != 0 || held < 0) held = 0;
                left_after_exit = static_cast<std::size_t>(held);
            } else if (waits[0].revents == 0) {
                continue;
            }
        }
        if (left_after_exit && *left_after_exit == 0) {
            return send_rest() ? RelayEnd::worker_exited : RelayEnd::client_gone;
        }
        const std::size_t wanted = left_after_exit ? std::min(*left_after_exit, sizeof buffer) : sizeof buffer;
        ssize_t got = ::read(output_fd, buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return send_rest() ? RelayEnd::output_ended : RelayEnd::client_gone;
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
    if (relay_worker_lines(output.get(), client_fd, child->process->pidfd()) == RelayEnd::client_gone) {
        if (child->process->try_wait()) {
            output.reset();
            end_worker_job(supervisor, *child);
        } else {
            detach_worker_child(supervisor, std::move(child), std::move(output));
        }
        return;
    }
    send_finished_line(client_fd, child->process->wait().value_or(-1));
    output.reset();
    end_worker_job(supervisor, *child);
}

void detach_worker_child(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output) {
    write_stop_marker(child->kind, true);
    (void)child->process->signal_group(SIGINT);

    auto drained = std::make_shared<UniqueFd>(std::move(output));
    if (!spawn_detached_thread("dizizored-child-drain", [drained] { child_drain_thread(std::move(*drained)); })) {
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

void child_drain_thread(UniqueFd output) {
    char buffer[kReadBufferBytes];
    while (::read(output.get(), buffer, sizeof buffer) > 0) {
    }
}

void child_monitor_thread(Supervisor& supervisor, std::shared_ptr<WorkerChild> child) {
    using namespace std::chrono_literals;
    const WorkerStopTimings timings = worker_stop_timings();
    ChildProcess& process = *child->process;
    if (!process.wait_for(timings.grace)) {
        (void)process.signal_group(SIGTERM);
        if (!process.wait_for(timings.kill_wait)) {
            (void)process.signal_group(SIGKILL);
            (void)process.wait_for(timings.kill_wait);
        }
    }
    // sleep_for resumes after an interruption with the time that is left.
    while (!process.try_wait()) std::this_thread::sleep_for(200ms);
    end_worker_job(supervisor, *child);
}

void end_worker_job(Supervisor& supervisor, const WorkerChild& child) {
    using namespace std::chrono_literals;
    ChildProcess& process = *child.process;
    if (process.group_alive()) {
        (void)process.signal_group(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + worker_stop_timings().kill_wait;
        while (process.group_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (process.group_alive()) (void)process.signal_group(SIGKILL);
    }
    on_worker_child_exit(supervisor, child);
}
