// The daemon's socket front under long request lines: many clients that each send a 900 KiB
// line and hang up, many such lines ended at once, and the daemon's CPU time per long line.
//
//   long_lines_bench [--daemon PATH] [--clients N] [--lines N]
//
// Prints, for --clients clients (default 512):
// - hang-up: each sends 900 KiB without a line feed and closes. Whether a new client is
//   answered right after, the daemon's threads and resident memory then and how long until its
//   threads are back, and, on a fresh daemon, the time from a SIGTERM right after the closes to
//   the exit;
// - ended at once: each sends 900 KiB without a line feed, then all send the line feed. The
//   time to the first answer, the median and the last;
// - per line: one client sends --lines lines (default 40) of each kind one after another; the
//   daemon's user and system CPU time per line.
// Any daemon binary can be driven (an older build, for a before/after comparison).
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineBytes = 900 * 1024;

struct Options {
    std::string daemon = VZ_DAEMON_BINARY;
    int clients = 512;
    int lines = 40;
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--daemon") options.daemon = argv[i + 1];
        if (name == "--clients") options.clients = std::max(1, std::atoi(argv[i + 1]));
        if (name == "--lines") options.lines = std::max(1, std::atoi(argv[i + 1]));
    }
    return options;
}

// The daemon on a socket in a temp dir, its state files there too.
class BenchDaemon {
public:
    explicit BenchDaemon(const std::string& binary) {
        socket_ = dir_.file("daemon.sock");
        vztest::Rtd3Tree(dir_.file("sysfs"), dir_.file("proc-nvidia")).add(vztest::desktop_gpu());
        vztest::EnvChanges env{{{"VUZAZAZIDE_TEST_STATE_FILE", dir_.file("active-runtime.json")},
                                {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir_.file("boot-runtime.json")},
                                {"VUZAZAZIDE_SAVINGS_STATE_FILE", dir_.file("energy-savings.json")},
                                {"DIZIZORED_OVERLAY_STATE", dir_.file("overlay-state.txt")},
                                {"DIZIZORED_LATENCY_SOCKET", dir_.file("latency.sock")},
                                {"VUZAZAZIDE_TEST_RTD3_SYSFS", dir_.file("sysfs")},
                                {"VUZAZAZIDE_TEST_RTD3_PROC", dir_.file("proc-nvidia")},
                                {"DIZIZORED_DAEMON_ALLOWED_UID", std::to_string(::getuid())}},
                               {}};
        child_ = vztest::spawn(binary, {"serve", "--socket", socket_}, env, "", dir_.file("stderr.log"));
        ready_ = vztest::eventually([&] {
            return vztest::read_file(dir_.file("stderr.log")).find("listening on ") != std::string::npos ||
                   child_.poll().has_value();
        });
        ready_ = ready_ && !child_.poll().has_value();
    }
    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }
    vztest::OwnedChild& child() { return child_; }
    pid_t pid() const { return child_.pid(); }

private:
    vztest::TempDir dir_;
    std::string socket_;
    vztest::OwnedChild child_;
    bool ready_ = false;
};

// A field of /proc/<pid>/status, in its own unit (kB for memory).
long status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool send_all_to(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Connects `count` clients and has each send `bytes`, from a few threads at once; with
// close_after, each client closes its socket as soon as it has sent.
std::vector<int> connect_and_send(const std::string& socket, int count, const std::string& bytes,
                                  bool close_after = false) {
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> senders;
    const int threads = 16;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t; i < count; i += threads) {
                int fd = vztest::connect_unix(socket);
                fds[static_cast<std::size_t>(i)] = fd;
                if (fd >= 0 && (!send_all_to(fd, bytes) || close_after)) {
                    ::close(fd);
                    fds[static_cast<std::size_t>(i)] = close_after ? 0 : -1;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    return fds;
}

std::string status_answer(const std::string& socket) {
    vztest::Client client(socket);
    if (!client.connected()) return "not connected";
    if (!client.send_raw("{\"method\":\"status\"}\n")) return "send failed";
    auto answer = client.read_line(5s);
    if (!answer) return "no answer within 5 s";
    return answer->substr(0, 80);
}

void hang_up(const Options& options) {
    // An unended string: the whole line is read as one token before the parse fails.
    const std::string partial = "{\"method\":\"" + std::string(kLineBytes, 'm');
    {
        BenchDaemon daemon(options.daemon);
        if (!daemon.ready()) return;
        const long threads_before = status_field(daemon.pid(), "Threads");
        std::vector<int> fds = connect_and_send(daemon.socket(), options.clients, partial, true);
        std::size_t sent = static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd == 0; }));
        const auto closed = Clock::now();
        std::printf("hang-up: %zu clients sent 900 KiB and closed\n", sent);
        std::printf("  a new client right after: %s\n", status_answer(daemon.socket()).c_str());
        std::printf("  right after: %ld threads (%ld before), %ld MiB resident\n", status_field(daemon.pid(), "Threads"),
                    threads_before, status_field(daemon.pid(), "VmRSS") / 1024);
        long peak_threads = 0;
        long peak_rss = 0;
        double settled = -1;
        while (Clock::now() - closed < 150s) {
            long threads = status_field(daemon.pid(), "Threads");
            peak_threads = std::max(peak_threads, threads);
            peak_rss = std::max(peak_rss, status_field(daemon.pid(), "VmRSS"));
            if (threads <= threads_before) {
                settled = std::chrono::duration<double>(Clock::now() - closed).count();
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::printf("  most threads since: %ld, most resident: %ld MiB\n", peak_threads, peak_rss / 1024);
        if (settled >= 0) {
            std::printf("  threads back to %ld after %.2f s, %ld MiB resident then\n", threads_before, settled,
                        status_field(daemon.pid(), "VmRSS") / 1024);
        } else {
            std::printf("  threads not back within 150 s\n");
        }
    }
    {
        BenchDaemon daemon(options.daemon);
        if (!daemon.ready()) return;
        (void)connect_and_send(daemon.socket(), options.clients, partial, true);
        const auto signalled = Clock::now();
        daemon.child().signal(SIGTERM);
        if (daemon.child().wait(60s)) {
            std::printf("  SIGTERM right after the closes to exit: %.2f s\n",
                        std::chrono::duration<double>(Clock::now() - signalled).count());
        } else {
            std::printf("  SIGTERM right after the closes: no exit within 60 s\n");
        }
    }
}

void ended_at_once(const Options& options) {
    BenchDaemon daemon(options.daemon);
    if (!daemon.ready()) return;
    // A whole request with one long field: every line is parsed to its end.
    const std::string partial = "{\"method\":\"status\",\"x\":\"" + std::string(kLineBytes, 'x') + "\"}";
    std::vector<int> fds = connect_and_send(daemon.socket(), options.clients, partial);
    std::vector<pollfd> waits;
    for (int fd : fds) {
        if (fd >= 0) waits.push_back({fd, POLLIN, 0});
    }
    const auto ended = Clock::now();
    for (auto& wait : waits) (void)send_all_to(wait.fd, "\n");
    std::vector<double> answered;
    double first_line = -1;
    while (answered.size() < waits.size() && Clock::now() - ended < 300s) {
        if (::poll(waits.data(), waits.size(), 1000) <= 0) continue;
        for (auto& wait : waits) {
            if (wait.fd < 0 || wait.revents == 0) continue;
            answered.push_back(std::chrono::duration<double>(Clock::now() - ended).count());
            if (&wait == &waits.front()) first_line = answered.back();
            ::close(wait.fd);
            wait.fd = -1;  // poll skips it from now on
        }
    }
    std::printf("ended at once: %zu lines of 900 KiB ended by a line feed together\n", waits.size());
    if (answered.empty()) {
        std::printf("  no answer within 300 s\n");
    } else {
        std::printf("  first answer after %.3f s, median %.3f s, last (%zu of %zu) %.3f s\n", answered.front(),
                    answered[answered.size() / 2], answered.size(), waits.size(), answered.back());
        std::printf("  the line ended first answered after %.3f s\n", first_line);
    }
    for (auto& wait : waits) {
        if (wait.fd >= 0) ::close(wait.fd);
    }
}

void per_line(const Options& options) {
    struct Kind {
        const char* name;
        std::string line;
    };
    const Kind kinds[] = {
        {"a request with a 900 KiB string field",
         "{\"method\":\"status\",\"x\":\"" + std::string(kLineBytes, 'x') + "\"}"},
        {"an unended 900 KiB method name", "{\"method\":\"" + std::string(kLineBytes, 'm')},
        {"900 KiB of invalid UTF-8 in a string", "{\"method\":\"status\",\"x\":\"" + std::string(kLineBytes, '\xff')},
        {"a 900 KiB bad literal", std::string(kLineBytes, 'a')},
    };
    BenchDaemon daemon(options.daemon);
    if (!daemon.ready()) return;
    vztest::Client client(daemon.socket());
    std::printf("per line: daemon CPU time (user + system) per line, %d lines each, one client\n", options.lines);
    for (const auto& kind : kinds) {
        (void)client.request(kind.line);  // warm
        const double before = cpu_seconds(daemon.pid());
        const auto begin = Clock::now();
        int answered = 0;
        for (int i = 0; i < options.lines; ++i) answered += client.request(kind.line) ? 1 : 0;
        const double cpu = cpu_seconds(daemon.pid()) - before;
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        std::printf("  %-40s %6.1f ms CPU, %6.1f ms round trip (%d answered)\n", kind.name,
                    cpu * 1000.0 / options.lines, wall * 1000.0 / options.lines, answered);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    std::printf("daemon: %s\n", options.daemon.c_str());
    per_line(options);
    ended_at_once(options);
    hang_up(options);
    return 0;
}
