// Test support: temp directories, child processes of the real daemon binary, and socket
// clients that speak JSON lines. Header-only; shared by unit and integration tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/older_kernel.hpp"
#include "support/rtd3_fixture.hpp"

#ifdef VZ_DAEMON_BINARY
#include <gtest/gtest.h>
#endif

extern char** environ;

namespace vztest {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/vztest-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Environment of a child: ours with some variables set and some removed.
struct EnvChanges {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
};

inline std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool dropped = changes.set.count(name) > 0;
        for (const auto& removed : changes.unset) dropped = dropped || removed == name;
        if (!dropped) entries.push_back(text);
    }
    for (const auto& [name, value] : changes.set) entries.push_back(name + "=" + value);
    return entries;
}

// Waits for pid up to timeout; the exit status (or 128 + signal). A child still running at
// the timeout is killed and reaped, and the result is nullopt.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A process the test started. It is ended with SIGKILL and reaped when this goes (also when the
// test fails or throws), unless it was reaped before. Signals go through a process descriptor
// taken while the child could not yet be reaped, so they never reach another process that took
// its pid over.
class OwnedChild {
public:
    OwnedChild() = default;
    // pid: a child of this process that nothing has reaped yet.
    explicit OwnedChild(pid_t pid) : pid_(pid), pidfd_(pid > 0 ? ::pidfd_open(pid, 0) : -1) {}
    OwnedChild(OwnedChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}
    OwnedChild& operator=(OwnedChild&& other) noexcept {
        if (this != &other) {
            end();
            pid_ = std::exchange(other.pid_, -1);
            pidfd_ = std::exchange(other.pidfd_, -1);
            status_ = other.status_;
        }
        return *this;
    }
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() { end(); }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // False once it has ended and been reaped.
    bool signal(int number) const {
        return pidfd_ >= 0 && !status_ && ::pidfd_send_signal(pidfd_, number, nullptr, 0) == 0;
    }

    // The exit status (or 128 + signal) once it has ended; nullopt while it runs. Reaps it. A
    // child that something else reaped gives -1.
    std::optional<int> poll() {
        if (status_ || pidfd_ < 0) return status_;
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
            if (errno == ECHILD) status_ = -1;
            return status_;
        }
        if (info.si_pid == 0) return std::nullopt;
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return status_;
    }

    // Waits up to timeout: the exit status as poll gives it, or nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!poll()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

    // Sends SIGKILL unless it has been reaped, and reaps it.
    void end() {
        if (pidfd_ < 0) return;
        if (!poll()) {
            signal(SIGKILL);
            siginfo_t info{};
            while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
            }
            status_ = 128 + SIGKILL;
        }
        ::close(pidfd_);
        pidfd_ = -1;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// In a forked child before exec: every descriptor from 3 up is closed, so the child keeps none
// of the test's.
inline void close_inherited_descriptors() { ::syscall(SYS_close_range, 3u, ~0u, 0u); }

// Starts program with arguments; standard output and error go to the given files
// (/dev/null when empty). The child keeps no descriptor of the test beyond
// the three standard ones, and is killed when the test process dies (a test killed by its
// time limit leaves no daemon behind).
inline OwnedChild spawn(const std::string& program, const std::vector<std::string>& arguments, const EnvChanges& env,
                   const std::string& stdout_path = "", const std::string& stderr_path = "") {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    const char* out_path = stdout_path.empty() ? "/dev/null" : stdout_path.c_str();
    const char* err_path = stderr_path.empty() ? "/dev/null" : stderr_path.c_str();
    const pid_t parent = ::getpid();
    const bool as_linux_6_1 = emulating_linux_6_1();
    pid_t pid = ::fork();
    if (pid != 0) return OwnedChild(pid);
    // Only async-signal-safe calls from here on: the test process may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (as_linux_6_1 && !install_linux_6_1_filter()) ::_exit(125);
    int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    close_inherited_descriptors();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// A forked child that only waits to be killed, standing in for a game or a worker. It keeps
// none of the test's descriptors and dies with the test process.
inline OwnedChild idle_child() {
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        close_inherited_descriptors();
        for (;;) ::pause();
    }
    return OwnedChild(pid);
}

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program to completion and collects its output.
inline CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments,
                                 const EnvChanges& env = {}) {
    TempDir dir;
    OwnedChild child = spawn(program, arguments, env, dir.file("out"), dir.file("err"));
    auto status = child.wait(30s);
    child.end();
    return {status.value_or(-1), read_file(dir.file("out")), read_file(dir.file("err"))};
}

// Polls until predicate holds or the timeout passes.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The next line from fd without its line feed, read through buffer, which keeps what came after
// it; nullopt at the end of the stream, on a read error, or when timeout passes first.
inline std::optional<std::string> read_line_from(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto newline = buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd < 0) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Connects to a unix stream socket; -1 on failure.
inline int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client of the daemon socket speaking one JSON object per line.
class Client {
public:
    explicit Client(const std::string& socket_path) : fd_(connect_unix(socket_path)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its line feed; nullopt at end of stream or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s) {
        return read_line_from(fd_, buffer_, timeout);
    }

    // Sends line plus a line feed and returns the answer line.
    std::optional<std::string> request(const std::string& line) {
        if (!send_raw(line + "\n")) return std::nullopt;
        return read_line();
    }

    // True when the server closed the connection (end of stream) within the timeout.
    bool closed_by_server(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Only for test programs built with the daemon's path (the layer's tests are not).
#ifdef VZ_DAEMON_BINARY
// The first sanitizer report in a process's standard error, from its first line on (at most
// a few kilobytes); nullopt when there is none. A build without sanitizers never has one.
inline std::optional<std::string> sanitizer_report_in(const std::string& text) {
    static constexpr const char* headlines[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                "WARNING: ThreadSanitizer", "runtime error:"};
    std::size_t first = std::string::npos;
    for (const char* headline : headlines) first = std::min(first, text.find(headline));
    if (first == std::string::npos) return std::nullopt;
    const std::size_t line_start = text.rfind('\n', first);
    return text.substr(line_start == std::string::npos ? 0 : line_start + 1, 6000);
}

// How long a daemon may take to end after SIGTERM before it is killed: far above its own
// shutdown limit, for the slowest sanitizer build on a busy machine.
inline constexpr std::chrono::milliseconds daemon_exit_wait = 60s;

// Ends a daemon the test started, in order: SIGTERM, then its exit is awaited (SIGKILL only
// when it has not ended by daemon_exit_wait). A daemon that does not end, or ends with a status
// other than 0, fails the test: an orderly shutdown that hangs or crashes is a fault. Then the daemon's standard error, at stderr_path, must hold no
// sanitizer report: a sanitized daemon reports leaks only at an orderly exit, and every other
// report it made while the test ran is also only seen there. A daemon that had already ended
// (a test that killed it on purpose) is only checked for reports.
inline void end_daemon_in_order(OwnedChild& daemon, const std::string& stderr_path) {
    if (!daemon.started()) return;
    if (!daemon.poll()) {
        daemon.signal(SIGTERM);
        const std::optional<int> status = daemon.wait(daemon_exit_wait);
        if (!status) {
            ADD_FAILURE() << "the daemon (pid " << daemon.pid() << ") had not exited "
                          << daemon_exit_wait.count() / 1000 << " s after SIGTERM; killed";
        } else if (*status != 0) {
            ADD_FAILURE() << "the daemon (pid " << daemon.pid() << ") ended with status " << *status
                          << " after SIGTERM (128 + n: signal n)";
        }
        daemon.end();
    }
    if (auto report = sanitizer_report_in(read_file(stderr_path))) {
        ADD_FAILURE() << "the daemon's standard error (" << stderr_path << ") holds a sanitizer report:\n" << *report;
    }
}

// The real daemon binary running on a socket inside a temp dir, with its state paths moved
// there too. Ended in order when this goes (end_daemon_in_order), unless stopped before.
class Daemon {
public:
    // launcher: a program and its arguments that start the daemon, which they are given as
    // their last arguments ("$@" of a shell), in place of starting it directly; pid() is then
    // the launcher's.
    explicit Daemon(EnvChanges env = {}, std::vector<std::string> extra_arguments = {},
                    std::vector<std::string> launcher = {}) {
        socket_path_ = dir_.file("daemon.sock");
        env.set.emplace("VUZAZAZIDE_TEST_STATE_FILE", dir_.file("active-runtime.json"));
        env.set.emplace("VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir_.file("boot-runtime.json"));
        env.set.emplace("VUZAZAZIDE_SAVINGS_STATE_FILE", dir_.file("energy-savings.json"));
        env.set.emplace("DIZIZORED_OVERLAY_STATE", dir_.file("overlay-state.txt"));
        env.set.emplace("DIZIZORED_LATENCY_SOCKET", dir_.file("latency.sock"));
        // Unless the test brings its own, the deep-sleep probe finds one desktop GPU (runtime
        // D3 disabled by the driver), so the watcher leaves runtimes alone.
        if (!env.set.count("VUZAZAZIDE_TEST_RTD3_SYSFS")) {
            Rtd3Tree(dir_.file("sysfs"), dir_.file("proc-nvidia")).add(desktop_gpu());
        }
        env.set.emplace("VUZAZAZIDE_TEST_RTD3_SYSFS", dir_.file("sysfs"));
        env.set.emplace("VUZAZAZIDE_TEST_RTD3_PROC", dir_.file("proc-nvidia"));
        env.set.emplace("DIZIZORED_DAEMON_ALLOWED_UID", std::to_string(::getuid()));
        std::vector<std::string> arguments{"serve", "--socket", socket_path_};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        if (!launcher.empty()) {
            arguments.insert(arguments.begin(), VZ_DAEMON_BINARY);
            arguments.insert(arguments.begin(), launcher.begin() + 1, launcher.end());
        }
        child_ = spawn(launcher.empty() ? std::string(VZ_DAEMON_BINARY) : launcher.front(), arguments, env,
                       dir_.file("stdout.log"), dir_.file("stderr.log"));
        ready_ = eventually([&] { return stderr_text().find("listening on ") != std::string::npos || exited(); }) &&
                 !exited();
    }
    ~Daemon() {
        end_daemon_in_order(child_, dir_.file("stderr.log"));
        remove_own_groups_left();
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Listening, and still running when it was.
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    const std::string& socket_path() const { return socket_path_; }
    const TempDir& dir() const { return dir_; }
    std::string stderr_text() const { return read_file(dir_.file("stderr.log")); }
    std::string stdout_text() const { return read_file(dir_.file("stdout.log")); }

    bool exited() { return child_.poll().has_value(); }

    // Sends a signal without waiting for the exit; false once it has ended.
    bool signal(int number) const { return child_.signal(number); }

    // Sends a signal and waits for the exit status; nullopt when it still runs after timeout
    // (it is then ended when the Daemon goes).
    std::optional<int> stop(int signal_number = SIGTERM, std::chrono::milliseconds timeout = 30s) {
        if (auto status = child_.poll()) return status;
        child_.signal(signal_number);
        return child_.wait(timeout);
    }

private:
    // A daemon started by hand keeps its control groups in a directory of its own below the
    // test's group and removes it when it stops; one killed, or one that stopped before a job's
    // group emptied, leaves it for the next daemon on its state. A test that starts none leaves
    // nothing of it: what is empty and unused goes here (what a later daemon uses, or what still
    // holds a process, stays).
    // The directory is the one the daemon named in its start-up line; a base a test named
    // ("vuzazazide-" is only ever the daemon's own name) is the test's to remove.
    void remove_own_groups_left() const {
        const std::string text = read_file(dir_.file("stderr.log"));
        const std::string_view intro = "worker jobs run in control groups of their own below ";
        const std::size_t at = text.find(intro);
        if (at == std::string::npos) return;
        const std::size_t start = at + intro.size();
        const std::string directory = text.substr(start, text.find('\n', start) - start);
        if (!std::filesystem::path(directory).filename().string().starts_with("vuzazazide-")) return;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(directory, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (it->path().filename().string().starts_with("job-")) (void)::rmdir(it->path().c_str());
        }
        (void)::rmdir((directory + "/daemon").c_str());
        (void)::rmdir(directory.c_str());
    }

    TempDir dir_;
    std::string socket_path_;
    OwnedChild child_;
    bool ready_ = false;
};
#endif  // VZ_DAEMON_BINARY

}  // namespace vztest
