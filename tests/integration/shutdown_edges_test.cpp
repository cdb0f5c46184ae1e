// What nobody outside may hold up or lose at the daemon's end: a service manager that has stopped
// reading its notification socket, clients still waiting to be accepted when the signal comes, a
// client that sends and never reads, and a daemon started with hang-ups ignored (nohup).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/notify_listener.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace vztest;

const std::string kStatusLine = R"({"method":"status"})"
                                "\n";
const std::string kShutdownAnswer = R"({"ok":false,"error":"daemon is shutting down"})";

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The one-letter state of a process ('T' when stopped), or '?' when it cannot be read.
char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(") ");
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// The daemon's threads that serve one client each.
std::size_t connection_threads(pid_t pid) {
    std::size_t found = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (read_file(task.path().string() + "/comm") == "dizizored-conn\n") ++found;
    }
    return found;
}

// A signal's bit in one of the masks of /proc/<pid>/status ("SigIgn", "SigCgt").
bool signal_in_status_mask(pid_t pid, const std::string& mask, int number) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(mask + ":", 0) != 0) continue;
        return ((std::stoull(line.substr(mask.size() + 1), nullptr, 16) >> (number - 1)) & 1) != 0;
    }
    return false;
}

// The calls of the simulated GPU that hand a fan back to the driver come after the last speed the
// runtime set on it, and the driver is closed after them.
void expect_fans_handed_back(const std::string& calls) {
    for (int fan : {0, 1}) {
        const std::string index = "(0, " + std::to_string(fan);
        const auto last_speed = calls.rfind("nvmlDeviceSetFanSpeed_v2" + index + ", ");
        const auto handed_back = calls.rfind("nvmlDeviceSetDefaultFanSpeed_v2" + index + ")");
        EXPECT_NE(handed_back, std::string::npos) << "fan " << fan << "\n" << calls;
        EXPECT_GT(handed_back, last_speed) << "fan " << fan << "\n" << calls;
    }
    EXPECT_GT(calls.rfind("nvmlShutdown("), calls.rfind("nvmlDeviceSetDefaultFanSpeed_v2(")) << calls;
}

// A service manager that no longer reads its notification socket (its queue full from the start)
// holds up neither the start (READY=1) nor the shutdown (STOPPING=1): the daemon serves, and
// ends on SIGTERM with the fans handed back while the socket is still full. Each notification
// that could not go is logged.
TEST(ShutdownEdges, AFullNotifySocketHoldsUpNeitherStartNorShutdown) {
    TempDir files;
    vztest::NotifyListener listener(files.file("notify"));
    ASSERT_TRUE(listener.bound());
    ASSERT_GT(listener.fill(), 0u);
    // Warm enough that the fan curve takes the fans over.
    write_file(files.file("scenario.json"),
               R"({"call_log":")" + files.file("calls.log") + R"(","gpus":[{"temperature_c":70}]})");
    Daemon daemon(EnvChanges{{{"NOTIFY_SOCKET", files.file("notify")},
                              {"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                              {"VZ_FAKE_GPU_SCENARIO", files.file("scenario.json")}},
                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    nlohmann::json spec = sample_spec("stock");
    spec["gpu"]["uuid"] = kSimulatedGpu;
    auto started = client.request(R"({"method":"apply_runtime_spec","spec":)" + spec.dump() + "}");
    ASSERT_EQ(started.value_or("").rfind(R"({"ok":true,"result":{"started":true,)", 0), 0u) << started.value_or("");
    auto calls = [&] { return read_file(files.file("calls.log")); };
    for (const char* fan : {"nvmlDeviceSetFanSpeed_v2(0, 0, ", "nvmlDeviceSetFanSpeed_v2(0, 1, "}) {
        ASSERT_TRUE(eventually([&] { return calls().find(fan) != std::string::npos; }, 60s)) << fan << "\n" << calls();
    }

    const auto signalled = std::chrono::steady_clock::now();
    // Nobody reads the notification socket meanwhile.
    EXPECT_EQ(daemon.stop(SIGTERM, 30s), std::optional<int>(0)) << daemon.stderr_text();
    std::printf("SIGTERM with the notification socket full: exited after %lld ms\n", milliseconds_since(signalled));
    expect_fans_handed_back(calls());
    const std::string log = daemon.stderr_text();
    for (const char* state : {"READY=1", "STOPPING=1"}) {
        EXPECT_NE(log.find(std::string("WARN vuzazazide: systemd notification ") + state + " not sent: "),
                  std::string::npos)
            << state << "\n" << log;
    }
}

// Clients that connected and wrote their lines while the daemon could not accept them (it was
// stopped) are still waiting in the listen backlog when SIGTERM comes: each line gets its answer,
// then the end of the stream, never a reset. The daemon is stopped once it has served a client,
// or as soon as it listens, when its accept loop may not have started yet.
TEST(ShutdownEdges, ClientsWaitingInTheBacklogAtTheSignalHaveEveryLineAnswered) {
    constexpr std::size_t kClients = 64;
    std::size_t answered = 0;
    for (int round = 0; round < 4; ++round) {
        const bool served_before = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (served_before ? ", served a client before" : ""));
        Daemon daemon;
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        if (served_before) {
            Client first(daemon.socket_path());
            ASSERT_TRUE(first.request(R"({"method":"status"})"));
        }
        ASSERT_TRUE(daemon.signal(SIGSTOP));
        // Let go on every way out, so that the daemon can be ended in order.
        struct Resume {
            Daemon& daemon;
            ~Resume() { (void)daemon.signal(SIGCONT); }
        } resume{daemon};
        ASSERT_TRUE(eventually([&] { return process_state(daemon.pid()) == 'T'; }));
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::size_t> lines_sent;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>(daemon.socket_path()));
            ASSERT_TRUE(clients.back()->connected()) << i;
            lines_sent.push_back(i % 2 == 0 ? 1 : 3);
            std::string bytes;
            for (std::size_t line = 0; line < lines_sent.back(); ++line) bytes += kStatusLine;
            ASSERT_TRUE(clients.back()->send_raw(bytes)) << i;
        }
        ASSERT_TRUE(daemon.signal(SIGTERM));
        ASSERT_TRUE(daemon.signal(SIGCONT));
        for (std::size_t i = 0; i < kClients; ++i) {
            Client& client = *clients[i];
            for (std::size_t line = 0; line < lines_sent[i]; ++line) {
                auto answer = client.read_line(30s);
                ASSERT_TRUE(answer) << "client " << i << " lost line " << line << " (" << std::strerror(errno) << ")\n"
                                    << daemon.stderr_text();
                // Accepted before the signal was seen, a request is served as usual.
                EXPECT_TRUE(*answer == kShutdownAnswer || answer->rfind(R"({"ok":true,"result":{"state":)", 0) == 0)
                    << *answer;
                ++answered;
            }
            char byte = 0;
            pollfd wait{client.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&wait, 1, 30'000), 1) << "client " << i;
            EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0) << "client " << i << ": " << std::strerror(errno);
        }
        EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
    }
    std::printf("lines answered from the backlog: %zu\n", answered);
}

// A client that sends requests and never reads its answers is dropped once an answer has waited
// for it a few seconds: its thread ends and holds up no later shutdown, while the client still
// keeps its socket open.
TEST(ShutdownEdges, AClientThatNeverReadsIsDroppedAndItsThreadEnds) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client never_reads(daemon.socket_path());
    ASSERT_TRUE(never_reads.connected());
    // Far more answers than the socket's buffers hold.
    std::string requests;
    for (int i = 0; i < 4000; ++i) requests += kStatusLine;
    (void)never_reads.send_raw(requests);

    // The daemon closes it: the hang-up shows without reading anything.
    pollfd closed{never_reads.fd(), POLLRDHUP, 0};
    EXPECT_TRUE(eventually([&] { return ::poll(&closed, 1, 0) == 1 && (closed.revents & (POLLHUP | POLLRDHUP)) != 0; },
                           60s));
    EXPECT_TRUE(eventually([&] { return connection_threads(daemon.pid()) == 0; }, 60s))
        << connection_threads(daemon.pid()) << " connection threads";
    Client other(daemon.socket_path());
    EXPECT_EQ(other.request(R"({"method":"status"})").value_or("").rfind(R"({"ok":true,)", 0), 0u);

    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
    std::printf("SIGTERM after a client that never reads was dropped: exited after %lld ms\n",
                milliseconds_since(signalled));
}

// Started as `nohup vuzazazide serve`, the daemon keeps SIGHUP ignored, as its starter asked: a
// hang-up ends nothing, and SIGTERM still ends it in order.
TEST(ShutdownEdges, ADaemonStartedWithHangUpsIgnoredKeepsIgnoringThem) {
    Daemon daemon({}, {}, {"/usr/bin/nohup"});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    EXPECT_TRUE(signal_in_status_mask(daemon.pid(), "SigIgn", SIGHUP));
    EXPECT_FALSE(signal_in_status_mask(daemon.pid(), "SigCgt", SIGHUP));
    // An ignored signal is dropped as it is sent.
    ASSERT_TRUE(daemon.signal(SIGHUP));
    Client client(daemon.socket_path());
    EXPECT_EQ(client.request(R"({"method":"status"})").value_or("").rfind(R"({"ok":true,)", 0), 0u);
    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
    const std::string log = daemon.stderr_text();
    EXPECT_EQ(log.find("received signal 1,"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO vuzazazide: received signal 15, shutting down\n"), std::string::npos) << log;
}

}  // namespace
