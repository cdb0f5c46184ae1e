// Test support: runs a piece of test code in a forked child with another environment and,
// when asked, as another user, and hands back the text that code returned.
#pragma once

#include <grp.h>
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
// returns body's text. A child that fails to switch, throws or dies yields "<child failed>".
inline std::string run_in_child(const EnvChanges& env, const std::function<std::string()>& body,
                                std::optional<ChildUser> user = std::nullopt) {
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
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return text;
}

}  // namespace vztest
