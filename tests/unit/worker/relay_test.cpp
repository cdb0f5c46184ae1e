// The worker's process handle and the line relay, on real processes, pipes and sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/worker_child_support.hpp"
#include "worker/child.hpp"
#include "worker/relay.hpp"

namespace {

using namespace std::chrono_literals;

// A forked child that runs body and exits with its result; adopted through its pidfd at once.
std::shared_ptr<ChildProcess> forked(int (*body)()) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return vztest::adopt_child(pid);
}

int sleeper() {
    for (;;) ::pause();
}

TEST(WorkerProcess, KeepsTheExitCodeAndNeverSignalsAReapedChild) {
    auto exits = forked([] { return 3; });
    EXPECT_EQ(exits->wait(), std::optional<int>(3));
    EXPECT_EQ(exits->try_wait(), std::optional<int>(3));  // kept: no second reap, no ECHILD
    EXPECT_FALSE(exits->send_signal(SIGKILL));

    auto runs = forked(sleeper);
    EXPECT_EQ(runs->try_wait(), std::nullopt);
    EXPECT_EQ(runs->wait_for(10ms), std::nullopt);
    // Several waiters at once: one reaps, every one sees the same code.
    std::vector<std::thread> waiters;
    std::vector<std::optional<int>> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) waiters.emplace_back([&, i] { seen[i] = runs->wait_for(20s); });
    EXPECT_TRUE(runs->send_signal(SIGTERM));
    for (auto& waiter : waiters) waiter.join();
    for (const auto& code : seen) EXPECT_EQ(code, std::optional<int>(-SIGTERM));
    EXPECT_FALSE(runs->send_signal(SIGTERM));

    WorkerChild child({"--x"}, forked([] { return 0; }), 7, WorkerJobKind::AutoUvScan, JobIdentity{});
    ASSERT_TRUE(vztest::eventually([&] { return !child.running(); }));
    EXPECT_EQ(child.exit_code(), std::optional<int>(0));
}

// Runs a worker's output through the job relay into a socket and returns what the client read.
struct Relayed {
    RelayEnd end;
    std::vector<std::string> lines;
};

Relayed relay(const std::string& output) {
    int pipe_ends[2];
    int sockets[2];
    EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    auto worker = vztest::output_writer(pipe_ends[0], pipe_ends[1], output);
    ::close(pipe_ends[1]);
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::read(sockets[1], chunk, sizeof chunk)) > 0;) received.append(chunk, n);
    });
    RelayEnd end = relay_job_lines(pipe_ends[0], sockets[0], *worker);
    ::close(sockets[0]);
    reader.join();
    ::close(pipe_ends[0]);
    ::close(sockets[1]);
    Relayed result{end, {}};
    for (std::size_t at = 0; at < received.size();) {
        std::size_t newline = received.find('\n', at);
        result.lines.push_back(nlohmann::json::parse(received.substr(at, newline - at))["line"].get<std::string>());
        at = newline + 1;
    }
    return result;
}

TEST(WorkerRelay, OneLineObjectPerOutputLine) {
    const std::size_t mib = max_worker_line_bytes;
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"nothing", "", {}},
        {"lines with and without a final line feed", "a\n\nb", {"a\n", "\n", "b"}},
        {"invalid UTF-8", "x\xFF\xC3(\n", {"x\xEF\xBF\xBD\xEF\xBF\xBD(\n"}},
        {"100000 bytes", std::string(100000, 'z') + "\n", {std::string(100000, 'z') + "\n"}},
        {"exactly the limit and its line feed", std::string(mib, 'a') + "\n", {std::string(mib, 'a') + "\n"}},
        {"one byte over the limit", std::string(mib + 1, 'a'), {std::string(mib, 'a'), "a"}},
        {"a character across the limit moves whole", std::string(mib - 1, 'a') + euro + "\n",
         {std::string(mib - 1, 'a'), euro + "\n"}},
        {"three pieces", std::string(2 * mib + 5, 'c') + "\nd\n",
         {std::string(mib, 'c'), std::string(mib, 'c'), "ccccc\n", "d\n"}},
    };
    for (const auto& c : cases) {
        Relayed seen = relay(c.output);
        EXPECT_EQ(seen.end, RelayEnd::worker_exited) << c.name;
        EXPECT_EQ(seen.lines, c.lines) << c.name;
    }
}

TEST(WorkerRelay, AClosedClientEndsTheRelay) {
    int pipe_ends[2];
    int sockets[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ::close(sockets[1]);
    ASSERT_EQ(::write(pipe_ends[1], "line\n", 5), 5);
    auto worker = forked(sleeper);
    EXPECT_EQ(relay_job_lines(pipe_ends[0], sockets[0], *worker), RelayEnd::client_gone);
    (void)worker->send_signal(SIGKILL);
    (void)worker->wait();
    for (int fd : {pipe_ends[0], pipe_ends[1], sockets[0]}) ::close(fd);
}

// With fewer descriptors allowed than the relay watches, every poll fails (EINVAL) for good: the
// job relay must give the client up, so that its caller hands the job to the monitor, instead
// of ending the output and waiting for a worker that nobody asks to stop. Run in a child
// process of its own, whose limit nothing else shares.
TEST(WorkerRelay, AJobRelayWhosePollKeepsFailingGivesTheClientUp) {
    pid_t tester = ::fork();
    if (tester == 0) {
        int pipe_ends[2];
        int sockets[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
            ::_exit(10);
        }
        // Ends with the tester, also when the tester is killed.
        auto worker = forked([] {
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            return sleeper();
        });
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NOFILE, &one) != 0) ::_exit(11);
        const bool job_gone = relay_job_lines(pipe_ends[0], sockets[0], *worker) == RelayEnd::client_gone;
        const bool still_running = !worker->try_wait().has_value();
        (void)worker->send_signal(SIGKILL);
        (void)worker->wait();
        ::_exit(job_gone && still_running ? 0 : 1);
    }
    ASSERT_GT(tester, 0);
    int status = -1;
    const bool ended = vztest::eventually([&] { return ::waitpid(tester, &status, WNOHANG) == tester; }, 60s);
    if (!ended) {
        ::kill(tester, SIGKILL);
        (void)::waitpid(tester, &status, 0);
    }
    ASSERT_TRUE(ended) << "the relay did not return";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
