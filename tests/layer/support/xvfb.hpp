// Test support: scratch directories, child processes with an environment of their own, and a
// private X server. Header-only and free of the test framework: the layer's tests and its vkcube
// benchmark both run vkcube with these.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace layertest {

// A directory removed with everything in it at the end; under /dev/shm when there is one (a
// file system the Vulkan loader can list under emulation).
class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/dzlayer-run-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process with exactly the given environment, standard output and error in a file, and
// no descriptor of ours but, when asked, one pipe end as descriptor 3. Killed (by pid) and
// reaped at the end unless it ended before.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& log,
          int inherit_as_3 = -1) {
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(log_fd);
            ::close(null_fd);
            return;
        }
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        if (inherit_as_3 >= 0) ::dup2(inherit_as_3, 3);
        ::close_range(inherit_as_3 >= 0 ? 4 : 3, ~0u, 0);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when killed), or none when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            rusage usage{};
            const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                cpu_seconds_ = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                               usage.ru_stime.tv_usec / 1e6;
                break;
            }
            if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status_;
    }
    // User and system time of the process and all its threads, once it was reaped.
    double cpu_seconds() const { return cpu_seconds_; }
    // SIGTERM, then SIGKILL when it does not end within a generous limit.
    void stop() {
        if (status_) return;
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(20));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    double cpu_seconds_ = 0;
};

// A private X server (the program at xvfb_path) on a display number it picks itself. With a
// framebuffer directory it keeps its screen there as a file (support/screen_capture.hpp reads
// it), on a black root window.
class Xvfb {
public:
    Xvfb(const std::string& xvfb_path, const ScratchDir& dir, const std::string& screen = "320x240x24",
         const std::string& fbdir = "") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{xvfb_path, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        if (!fbdir.empty()) argv.insert(argv.end(), {"-fbdir", fbdir, "-br"});
        server_.emplace(argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir.file("xvfb.log"),
                        fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&ready, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (server_) server_->stop();
    }
    const std::string& display() const { return display_; }

private:
    std::optional<Child> server_;
    std::string display_;
};

}  // namespace layertest
