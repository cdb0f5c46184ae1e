// Test support: runs a piece of test code in a forked child with another environment and,
// when asked, as another user, and hands back the text that code returned.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace vztest {

struct ChildUser {
    uid_t uid;
    gid_t gid;
};

// Runs body in a forked child after applying env (and switching to user when given) and
// returns body's text. A child that fails to switch, throws or dies yields "<child failed>"; one
// still running after limit is killed and yields "<child timed out>".
inline std::string run_in_child(const EnvChanges& env, const std::function<std::string()>& body,
                                std::optional<ChildUser> user = std::nullopt,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "<child failed>";
    pid_t pid = ::fork();
    if (pid < 0) return "<child failed>";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        for (const auto& name : env.unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : env.set) ::setenv(name.c_str(), value.c_str(), 1);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            ::_exit(3);
        }
        std::string text;
        try {
            text = body();
        } catch (...) {
            ::_exit(4);
        }
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(5);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // A child that hangs is killed after the limit instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char chunk[4096];
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{pipe_fds[0], POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out = true;
            break;
        }
        ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    auto status_code = wait_exit(pid, timed_out ? 0ms : limit);
    if (timed_out) return "<child timed out>";
    if (status_code != 0) return "<child failed>";
    return text;
}

}  // namespace vztest
