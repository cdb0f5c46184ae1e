// Test support: processes of the session_peer fixture with any argument list and environment
// (through execve), optionally as another user, driven over pipes. Each is ended by its own
// pid when the test is done with it, also when the test fails.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vztest {

struct PeerOptions {
    // argv[0] included; empty means the fixture's own path.
    std::vector<std::string> argv = {};
    // The whole environment; nothing of the test's own is passed on.
    std::map<std::string, std::string> env = {};
    // Connects to this daemon socket and relays request lines (see the fixture).
    std::string socket = {};
    // Runs as this user (group the same number) instead of the test's.
    std::optional<uid_t> uid = {};
};

// A user id that no account and no other test uses: processes started as it belong to this
// test process alone.
inline uid_t private_test_uid(unsigned offset = 0) {
    return static_cast<uid_t>(1'000'000'000u + static_cast<unsigned>(::getpid()) * 4u + offset);
}

class PeerProcess {
public:
    explicit PeerProcess(PeerOptions options) {
        if (options.argv.empty()) options.argv.push_back(VZ_SESSION_PEER);
        if (!options.socket.empty()) options.env["VZTEST_PEER_SOCKET"] = options.socket;
        std::vector<std::string> env_text;
        for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& text : options.argv) argv.push_back(text.data());
        argv.push_back(nullptr);
        for (auto& text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);

        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::dup2(null_fd, 2);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                                ::setuid(*options.uid) != 0)) {
                ::_exit(126);
            }
            ::execve(VZ_SESSION_PEER, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(null_fd);
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        if (pid_ < 0) return;
        ready_ = read_line() == "ready";
    }
    ~PeerProcess() {
        end_input();
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // Sends one request line to the daemon through the process and returns the answer.
    std::optional<std::string> request(const std::string& line) {
        std::string text = line + "\n";
        if (to_child_ < 0 || ::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return std::nullopt;
        }
        return read_line();
    }
    std::optional<nlohmann::json> request_json(const std::string& line) {
        auto answer = request(line);
        if (!answer) return std::nullopt;
        return nlohmann::json::parse(*answer, nullptr, false);
    }

    // Ends the process the ordinary way (end of its input) and reaps it.
    void end() {
        end_input();
        if (pid_ > 0 && !reaped_) {
            ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }

private:
    void end_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }

    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
            pollfd wait{from_child_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(from_child_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
    std::string buffer_;
};

}  // namespace vztest
