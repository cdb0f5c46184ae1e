// Test support: processes of the session_peer fixture with any argument list and environment
// (through execve), optionally as another user, driven over pipes. Each is ended by its own
// pid when the test is done with it, also when the test fails.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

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
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::dup2(null_fd, 2);
            close_inherited_descriptors();
            if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                                ::setuid(*options.uid) != 0)) {
                ::_exit(126);
            }
            ::execve(VZ_SESSION_PEER, argv.data(), envp.data());
            ::_exit(127);
        }
        child_ = OwnedChild(pid);
        ::close(null_fd);
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        if (pid < 0) return;
        ready_ = read_line_from(from_child_, buffer_, std::chrono::seconds(30)) == "ready";
    }
    ~PeerProcess() {
        end_input();
        if (from_child_ >= 0) ::close(from_child_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }

    // Sends one request line to the daemon through the process and returns the answer.
    std::optional<std::string> request(const std::string& line) {
        std::string text = line + "\n";
        if (to_child_ < 0 || ::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return std::nullopt;
        }
        return read_line_from(from_child_, buffer_, std::chrono::seconds(30));
    }
    std::optional<nlohmann::json> request_json(const std::string& line) {
        auto answer = request(line);
        if (!answer) return std::nullopt;
        return nlohmann::json::parse(*answer, nullptr, false);
    }

    // Ends the process the ordinary way (end of its input) and reaps it; one that does not end
    // within the time limit is killed.
    void end() {
        end_input();
        (void)child_.wait(std::chrono::seconds(30));
        child_.end();
    }

private:
    void end_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }

    OwnedChild child_;
    int to_child_ = -1;
    int from_child_ = -1;
    bool ready_ = false;
    std::string buffer_;
};

}  // namespace vztest
