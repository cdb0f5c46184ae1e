#include "worker/relay.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/socket.h>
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

RelayEnd relay_worker_lines(int output_fd, int client_fd) {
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
    char buffer[kReadBufferBytes];
    for (;;) {
        ssize_t got = ::read(output_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (!pending.empty() && (!send_overlong() || !writer.send(pending))) return RelayEnd::client_gone;
            return RelayEnd::output_ended;
        }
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

void relay_worker_output(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output, int client_fd) {
    if (relay_worker_lines(output.get(), client_fd) == RelayEnd::client_gone) {
        if (child->process->try_wait()) {
            output.reset();
            on_worker_child_exit(supervisor, *child);
        } else {
            detach_worker_child(supervisor, std::move(child), std::move(output));
        }
        return;
    }
    send_finished_line(client_fd, child->process->wait().value_or(-1));
    output.reset();
    on_worker_child_exit(supervisor, *child);
}

void detach_worker_child(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output) {
    write_stop_marker(child->kind, true);
    (void)child->process->send_signal(SIGINT);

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
    const bool short_timings = nonempty_env("VUZAZAZIDE_TEST_TIMINGS") != nullptr;
    const std::chrono::milliseconds grace = short_timings ? 1000ms : 30000ms;
    const std::chrono::milliseconds kill_wait = short_timings ? 500ms : 5000ms;
    ChildProcess& process = *child->process;
    if (!process.wait_for(grace)) {
        (void)process.send_signal(SIGTERM);
        if (!process.wait_for(kill_wait)) {
            (void)process.send_signal(SIGKILL);
            (void)process.wait_for(kill_wait);
        }
    }
    // sleep_for resumes after an interruption with the time that is left.
    while (!process.try_wait()) std::this_thread::sleep_for(200ms);
    on_worker_child_exit(supervisor, *child);
}
