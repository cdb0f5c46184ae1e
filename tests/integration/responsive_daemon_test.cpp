// The daemon under pressure: status while a runtime switch holds the Supervisor, SIGTERM with
// requests queued, clients that hang up before their turn, error answers and log lines for huge
// names, tokens and values, and the memory that many long partial lines take.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "front/server.hpp"
#include "support/hang_up_log.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace vztest;

std::string apply_line(const std::string& mode) {
    nlohmann::json spec = sample_spec(mode);
    spec["gpu"]["uuid"] = kSimulatedGpu;
    return R"({"method":"apply_runtime_spec","spec":)" + spec.dump() + "}";
}

const std::string kShuttingDown = R"({"ok":false,"error":"daemon is shutting down"})";

// The daemon on the simulated GPU whose driver calls are logged to a FIFO. While nobody reads
// the FIFO, the first driver call of an engine blocks, and with it the runtime switch that
// started the engine, which keeps holding the Supervisor lock. Ended in order when this goes
// (the held calls are let through first), so that its exit status and sanitizer reports, the
// leak check among them, count.
class HeldSwitchDaemon {
public:
    // more_env: further variables of the daemon.
    explicit HeldSwitchDaemon(std::map<std::string, std::string> more_env = {}) {
        fifo_ = dir_.file("calls.fifo");
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        write_file(dir_.file("scenario.json"), R"({"call_log":")" + fifo_ + R"("})");
        more_env.emplace("LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu");
        more_env.emplace("VZ_FAKE_GPU_SCENARIO", dir_.file("scenario.json"));
        daemon_ = std::make_unique<Daemon>(EnvChanges{std::move(more_env), {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    }
    ~HeldSwitchDaemon() {
        // The daemon goes first, ended in order while its driver calls go through (unless the
        // test stopped it already), so no writer is left blocked on the FIFO.
        release();
        daemon_.reset();
    }
    Daemon& daemon() { return *daemon_; }

    // From now on the driver calls go through: they are read off the FIFO and kept. Once only.
    void release() {
        if (released_) return;
        released_ = true;
        reader_ = std::thread([this] {
            int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            // Held open for writing too, so the FIFO never reports an end while writers come and go.
            int keep = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            char chunk[4096];
            // Reads until the end mark, which end_reader writes after everything the daemon wrote:
            // the calls read with it are kept too.
            for (;;) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                calls_.append(chunk, static_cast<std::size_t>(n));
                if (calls_.ends_with(kEndMark)) {
                    calls_.resize(calls_.size() - kEndMark.size());
                    break;
                }
            }
            ::close(keep);
            ::close(fd);
        });
    }
    // Called once the daemon writes no more calls: the reader takes in what it wrote, then ends.
    void end_reader() {
        if (!reader_.joinable()) return;
        // Opened for reading and writing, which never blocks, and held until the reader has
        // ended: a reader still waiting to open the FIFO finds a writer, and the mark to read.
        int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) (void)!::write(fd, kEndMark.data(), kEndMark.size());
        reader_.join();
        if (fd >= 0) ::close(fd);
    }
    std::size_t count(const std::string& call) {
        std::lock_guard lock(mutex_);
        std::size_t found = 0;
        for (std::size_t at = calls_.find(call + "("); at != std::string::npos; at = calls_.find(call + "(", at + 1)) {
            ++found;
        }
        return found;
    }

private:
    TempDir dir_;
    std::string fifo_;
    std::unique_ptr<Daemon> daemon_;
    bool released_ = false;
    static constexpr std::string_view kEndMark = "<end of calls>\n";
    std::thread reader_;
    std::mutex mutex_;
    std::string calls_;

public:
    // Declared last: joined before the members it uses go.
    struct Joiner {
        HeldSwitchDaemon& owner;
        ~Joiner() { owner.end_reader(); }
    } joiner{*this};
};

TEST(ResponsiveDaemon, StatusIsAnsweredWhileARuntimeSwitchIsHeld) {
    HeldSwitchDaemon held;
    ASSERT_TRUE(held.daemon().ready()) << held.daemon().stderr_text();
    Client switching(held.daemon().socket_path());
    ASSERT_TRUE(switching.send_raw(apply_line("stock") + "\n"));
    // The switch is now blocked inside its engine's first driver call, holding the Supervisor.
    ASSERT_FALSE(switching.read_line(300ms)) << "the switch was expected to be held";

    Client asking(held.daemon().socket_path());
    auto status = asking.request(R"({"method":"status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind(R"({"ok":true,"result":{"state":"idle","active_job":null,)", 0), 0u) << *status;

    held.release();
    auto started = switching.read_line();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->rfind(R"({"ok":true,"result":{"started":true,)", 0), 0u) << *started;
    status = asking.request(R"({"method":"status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind(R"({"ok":true,"result":{"state":"runtime_profile_running",)", 0), 0u) << *status;
}

// From the signal on, requests that wait for their turn are refused, with the one text, even
// when the switch ahead of them ends right after the signal: no engine starts after it, and the
// holder's engine is the one stopped and handed back.
TEST(ResponsiveDaemon, SigtermRefusesRequestsWaitingBehindASwitchThatEndsAfterTheSignal) {
    HeldSwitchDaemon held;
    Daemon& daemon = held.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client holder(daemon.socket_path());
    ASSERT_TRUE(holder.send_raw(apply_line("stock") + "\n"));
    ASSERT_FALSE(holder.read_line(300ms));
    Client apply(daemon.socket_path());
    ASSERT_TRUE(apply.send_raw(apply_line("static") + "\n"));
    Client raw_write(daemon.socket_path());
    ASSERT_TRUE(raw_write.send_raw(R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":180})"
                                   "\n"));
    ASSERT_FALSE(raw_write.read_line(200ms));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.signal(SIGTERM));
    ASSERT_TRUE(eventually([&] { return daemon.stderr_text().find("shutting down\n") != std::string::npos; }));
    held.release();
    EXPECT_EQ(apply.read_line(), kShuttingDown);
    EXPECT_EQ(raw_write.read_line(), kShuttingDown);
    auto started = holder.read_line();
    EXPECT_EQ(started.value_or("").rfind(R"({"ok":true,"result":{"started":true,)", 0), 0u) << started.value_or("");
    EXPECT_EQ(daemon.stop(SIGTERM, 20s), std::optional<int>(0));
    std::printf("shutdown with a switch released after the signal: exited %lld ms after the signal\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    held.end_reader();

    EXPECT_EQ(daemon.stderr_text().find("did not"), std::string::npos) << daemon.stderr_text();
    // One engine ran, the holder's, and it closed the driver again.
    EXPECT_EQ(held.count("nvmlInit_v2"), 1u);
    EXPECT_EQ(held.count("nvmlShutdown"), 1u);
}

TEST(ResponsiveDaemon, SigtermWithAppliesQueuedBehindAHeldSwitchAnswersThemAndExits) {
    HeldSwitchDaemon held;
    Daemon& daemon = held.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client holder(daemon.socket_path());
    ASSERT_TRUE(holder.send_raw(apply_line("stock") + "\n"));
    ASSERT_FALSE(holder.read_line(300ms));
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 4; ++i) {
        queued.push_back(std::make_unique<Client>(daemon.socket_path()));
        ASSERT_TRUE(queued.back()->send_raw(apply_line("static") + "\n"));
    }
    ASSERT_FALSE(queued.back()->read_line(200ms));

    // The held switch never ends; the daemon still exits, and says what did not finish.
    EXPECT_EQ(daemon.stop(SIGTERM, 20s), std::optional<int>(0));
    for (auto& client : queued) EXPECT_EQ(client->read_line(1s), kShuttingDown);
    EXPECT_NE(daemon.stderr_text().find("ERROR vuzazazide: the apply_runtime_spec request did not finish during "
                                        "shutdown; exiting without waiting for it\n"),
              std::string::npos)
        << daemon.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
}

TEST(ResponsiveDaemon, SigtermUnderAStreamOfAppliesStopsTheEngineAndHandsTheGpuBack) {
    HeldSwitchDaemon held;
    held.release();
    Daemon& daemon = held.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client first(daemon.socket_path());
    ASSERT_EQ(first.request(apply_line("stock"))->rfind(R"({"ok":true,)", 0), 0u);

    std::atomic<bool> running{true};
    std::vector<std::thread> appliers;
    std::atomic<int> bad_answers{0};
    for (int i = 0; i < 6; ++i) {
        appliers.emplace_back([&, i] {
            Client client(daemon.socket_path());
            while (running.load()) {
                auto answer = client.request(apply_line(i % 2 ? "static" : "stock"));
                if (!answer) return;  // the daemon has gone
                if (answer->rfind(R"({"ok":true,"result":{"started":true,)", 0) != 0 && *answer != kShuttingDown) {
                    bad_answers.fetch_add(1);
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(daemon.stop(SIGTERM, 20s), std::optional<int>(0));
    running.store(false);
    for (auto& thread : appliers) thread.join();
    held.end_reader();

    EXPECT_EQ(bad_answers.load(), 0);
    EXPECT_EQ(daemon.stderr_text().find("did not stop"), std::string::npos) << daemon.stderr_text();
    // Every engine closed its driver again: the last one was stopped, its fans and clocks given back.
    EXPECT_GT(held.count("nvmlInit_v2"), 1u);
    EXPECT_EQ(held.count("nvmlInit_v2"), held.count("nvmlShutdown"));
    // The state file is whole.
    auto state = read_file(daemon.dir().file("active-runtime.json"));
    EXPECT_FALSE(nlohmann::json::parse(state, nullptr, false).is_discarded()) << state;
}

// Runtime changes queued behind a held switch: one whose client hung up while it waited is
// carried out all the same, and its answer is told in the log; one whose client shut down its
// writing side and waits gets its answer.
TEST(ResponsiveDaemon, ARuntimeChangeWhoseClientHungUpIsCarriedOut) {
    HeldSwitchDaemon held;
    Daemon& daemon = held.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client holder(daemon.socket_path());
    ASSERT_TRUE(holder.send_raw(apply_line("stock") + "\n"));
    ASSERT_FALSE(holder.read_line(300ms));

    {
        // Sends an apply, then goes before its turn.
        Client gone(daemon.socket_path());
        ASSERT_TRUE(gone.send_raw(apply_line("static") + "\n"));
        ASSERT_FALSE(gone.read_line(100ms));
    }
    // Sends an apply, shuts down its writing side and waits for the answer, as socat does.
    Client half_closed(daemon.socket_path());
    ASSERT_TRUE(half_closed.send_raw(apply_line("stock") + "\n"));
    ASSERT_EQ(::shutdown(half_closed.fd(), SHUT_WR), 0);
    ASSERT_FALSE(half_closed.read_line(100ms));

    held.release();
    ASSERT_TRUE(holder.read_line());
    auto started = half_closed.read_line();
    EXPECT_EQ(started.value_or("").rfind(R"({"ok":true,"result":{"started":true,)", 0), 0u) << started.value_or("");
    // Three engines ran: the holder's, the gone client's and the waiting client's.
    EXPECT_TRUE(eventually([&] { return held.count("nvmlInit_v2") == 3u; })) << held.count("nvmlInit_v2");
    EXPECT_TRUE(eventually([&] {
        return hang_ups_told(daemon.stderr_text(), answer_not_delivered("apply_runtime_spec"), "apply_runtime_spec") == 1;
    })) << daemon.stderr_text();
}

// A profile deletion waits its turn like the runtime changes, and is carried out whether its
// client waits for the answer or has hung up by then.
TEST(ResponsiveDaemon, AProfileDeletionWhoseClientHungUpIsCarriedOut) {
    TempDir home;
    const std::string profiles = home.path() + "/.config/Dizizored/auto-uv-profiles";
    std::filesystem::create_directories(profiles);
    write_file(profiles + "/first.json", "{}");
    write_file(profiles + "/second.json", "{}");
    HeldSwitchDaemon held({{"DIZIZORED_HOME", home.path()}});
    Daemon& daemon = held.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client holder(daemon.socket_path());
    ASSERT_TRUE(holder.send_raw(apply_line("stock") + "\n"));
    ASSERT_FALSE(holder.read_line(300ms));

    {
        Client gone(daemon.socket_path());
        ASSERT_TRUE(gone.send_raw(R"({"method":"delete_auto_uv_profiles","paths":[")" + profiles + R"(/first.json"]})"
                                  "\n"));
        ASSERT_FALSE(gone.read_line(100ms)) << "the deletion was expected to wait for its turn";
    }
    Client waiting(daemon.socket_path());
    ASSERT_TRUE(waiting.send_raw(R"({"method":"delete_auto_uv_profiles","paths":[")" + profiles +
                                 R"(/second.json"]})"
                                 "\n"));
    ASSERT_EQ(::shutdown(waiting.fd(), SHUT_WR), 0);

    held.release();
    ASSERT_TRUE(holder.read_line());
    EXPECT_EQ(waiting.read_line(), R"({"ok":true,"result":{"deleted":[")" + profiles + R"(/second.json"]}})");
    EXPECT_TRUE(eventually([&] {
        return daemon.stderr_text().find("WARN vuzazazide: " + answer_not_delivered("delete_auto_uv_profiles") +
                                         "\n") != std::string::npos;
    })) << daemon.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(profiles + "/first.json"));
    EXPECT_FALSE(std::filesystem::exists(profiles + "/second.json"));
}

// Clients that send requests just as the daemon is told to end, some of them several lines at
// once: every request that reached the daemon is answered, with its answer or "daemon is
// shutting down", before its connection closes. A client that writes after that fails its write
// at once; none loses a request it could write to a reset.
TEST(ResponsiveDaemon, RequestsSentAsTheDaemonEndsAreAnsweredOrRefusedAtTheWrite) {
    constexpr std::size_t kClients = 64;
    const std::string status_line = R"({"method":"status"})"
                                    "\n";
    std::size_t written = 0;
    std::size_t refused_at_the_write = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Daemon daemon;
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>(daemon.socket_path()));
            ASSERT_EQ(clients.back()->request(R"({"method":"status"})").value_or("").rfind(R"({"ok":true,)", 0), 0u);
        }
        struct Outcome {
            std::size_t lines_written = 0;
            std::size_t answers = 0;
            std::string unexpected;
        };
        std::vector<Outcome> outcomes(kClients);
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < kClients; ++i) {
            senders.emplace_back([&, i] {
                Client& client = *clients[i];
                Outcome& outcome = outcomes[i];
                while (!go.load()) std::this_thread::yield();
                // Spread over the first few milliseconds of the shutdown.
                std::this_thread::sleep_for(std::chrono::microseconds(60 * i));
                const std::size_t lines = i % 2 == 0 ? 1 : 3;
                std::string bytes;
                for (std::size_t line = 0; line < lines; ++line) bytes += status_line;
                if (!client.send_raw(bytes)) return;
                outcome.lines_written = lines;
                for (; outcome.answers < lines; ++outcome.answers) {
                    auto answer = client.read_line();
                    if (!answer) return;
                    if (answer->rfind(R"({"ok":true,)", 0) != 0 && *answer != kShuttingDown) outcome.unexpected = *answer;
                }
            });
        }
        ASSERT_TRUE(daemon.signal(SIGTERM));
        go.store(true);
        for (auto& sender : senders) sender.join();
        EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
        for (std::size_t i = 0; i < kClients; ++i) {
            EXPECT_EQ(outcomes[i].answers, outcomes[i].lines_written) << "client " << i << " lost a request";
            EXPECT_EQ(outcomes[i].unexpected, "") << "client " << i;
            written += outcomes[i].lines_written > 0;
            refused_at_the_write += outcomes[i].lines_written == 0;
        }
    }
    std::printf("clients whose requests reached the ending daemon: %zu answered, %zu refused at the write\n", written,
                refused_at_the_write);
}

// Requests whose clients hung up while a switch held their turn: once it is let go, each is
// carried out; the first few answers that go nowhere are logged whole, and the summary of the
// rest comes when its window ends (1 s with the test timings), with no further client needed to
// bring it.
TEST(ResponsiveDaemon, TheSummaryOfHangUpsComesWhenItsWindowEndsWithNoClientAfterIt) {
    HeldSwitchDaemon held(std::map<std::string, std::string>{{"VUZAZAZIDE_TEST_TIMINGS", "1"}});
    Daemon& daemon = held.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client holder(daemon.socket_path());
    ASSERT_TRUE(holder.send_raw(apply_line("stock") + "\n"));
    ASSERT_FALSE(holder.read_line(300ms));
    constexpr std::size_t kGone = 8;
    for (std::size_t i = 0; i < kGone; ++i) {
        Client gone(daemon.socket_path());
        ASSERT_TRUE(gone.send_raw(apply_line("static") + "\n"));
    }
    held.release();
    ASSERT_TRUE(holder.read_line());
    // A few logged whole, the rest in a summary; no client connects from here on.
    const std::string whole = answer_not_delivered("apply_runtime_spec");
    EXPECT_TRUE(eventually([&] { return hang_ups_told(daemon.stderr_text(), whole, "apply_runtime_spec") == kGone; }, 60s))
        << daemon.stderr_text();
}

// A client that floods the daemon with requests it hangs up on at once: every one is carried
// out, and the log tells of the answers that went nowhere and names their methods, in a few lines
// rather than one per request.
TEST(ResponsiveDaemon, AFloodOfHangUpsIsCarriedOutAndLoggedInAFewLinesThatNameTheMethods) {
    TempDir files;
    write_file(files.file("scenario.json"), R"({"call_log":")" + files.file("calls.log") + R"("})");
    Daemon daemon(EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                              {"VZ_FAKE_GPU_SCENARIO", files.file("scenario.json")},
                              {"VUZAZAZIDE_TEST_TIMINGS", "1"}},
                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    struct Method {
        std::string name;
        std::string line;
        std::string call;  // the driver call of a request carried out
    };
    const Method methods[] = {
        {"gpu_reset_fans", R"({"method":"gpu_reset_fans","gpu_index":0})", "nvmlDeviceSetDefaultFanSpeed_v2(0, 0)"},
        {"gpu_apply_power_limit", R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":180})",
         "nvmlDeviceSetPowerManagementLimit(0, 180000)"},
    };
    // Fewer than the connection cap: a flood beyond it is refused over the cap instead.
    constexpr std::size_t kRequests = 400;
    static_assert(kRequests < max_client_connections);
    const std::size_t log_before = daemon.stderr_text().size();
    for (std::size_t i = 0; i < kRequests; ++i) {
        Client client(daemon.socket_path());
        ASSERT_TRUE(client.send_raw(methods[i % 2].line + "\n")) << i;
    }
    // Each request was carried out: its driver call is there.
    std::size_t carried_out = 0;
    auto all_carried_out = [&] {
        const std::string calls = read_file(files.file("calls.log"));
        carried_out = 0;
        for (const auto& method : methods) {
            for (auto at = calls.find(method.call); at != std::string::npos; at = calls.find(method.call, at + 1)) {
                ++carried_out;
            }
        }
        return carried_out == kRequests;
    };
    EXPECT_TRUE(eventually(all_carried_out, 60s)) << carried_out << " carried out\n" << daemon.stderr_text();
    // Beyond the few logged whole, the rest are told in summaries as their windows end.
    auto told_now = [&] {
        std::size_t told = 0;
        for (const auto& method : methods) {
            told += hang_ups_told(daemon.stderr_text(), answer_not_delivered(method.name), method.name);
        }
        return told;
    };
    EXPECT_TRUE(eventually([&] { return told_now() > 3; }, 60s)) << "too few hang-ups to need a summary";
    const std::size_t told = told_now();
    const std::string log = daemon.stderr_text().substr(log_before);
    EXPECT_LT(log.size(), 10u * 1024) << log;
    EXPECT_LE(told, kRequests);
    for (const auto& method : methods) EXPECT_NE(log.find(method.name), std::string::npos) << method.name << "\n" << log;
    std::printf("%zu hang-ups, %zu carried out: %zu log bytes\n", told, carried_out, log.size());
}

// One-way clients, as launch wrappers and exit hooks are: `socat -u` (which shuts down its
// writing side and closes without reading), a client that writes a line and closes its socket
// at once, and one that closes with an answer unread (its end then reads as a reset, not as end
// of file) after a last line without a line feed. 20 rounds each of an apply and a stop, then a
// long apply line: every one is carried out, whenever and however the client went.
TEST(ResponsiveDaemon, OneWayClientsHaveEveryRequestCarriedOut) {
    TempDir files;
    write_file(files.file("scenario.json"), R"({"call_log":")" + files.file("calls.log") + R"("})");
    Daemon daemon(EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                              {"VZ_FAKE_GPU_SCENARIO", files.file("scenario.json")},
                              {"VUZAZAZIDE_TEST_TIMINGS", "1"}},
                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client asking(daemon.socket_path());
    auto state_is = [&](const std::string& state) {
        auto status = asking.request(R"({"method":"status"})");
        return status && status->rfind(R"({"ok":true,"result":{"state":")" + state + "\"", 0) == 0;
    };
    struct OneWay {
        const char* name;
        std::function<void(const std::string& line)> send;
    };
    const OneWay senders[] = {
        {"socat -u",
         [&](const std::string& line) {
             write_file(files.file("line"), line + "\n");
             auto sent = run_command("/usr/bin/socat", {"-u", "OPEN:" + files.file("line"),
                                                        "UNIX-CONNECT:" + daemon.socket_path()});
             EXPECT_EQ(sent.status, 0) << sent.err;
         }},
        {"send then close",
         [&](const std::string& line) {
             Client client(daemon.socket_path());
             EXPECT_TRUE(client.send_raw(line + "\n"));
         }},
        {"close with an answer unread",
         [&](const std::string& line) {
             Client client(daemon.socket_path());
             EXPECT_TRUE(client.send_raw(R"({"method":"status"})" "\n"));
             pollfd answered{client.fd(), POLLIN, 0};
             EXPECT_EQ(::poll(&answered, 1, 30'000), 1);
             EXPECT_TRUE(client.send_raw(line));
         }},
    };
    constexpr int kRounds = 20;
    const std::string stop = R"({"method":"stop_runtime_profile"})";
    for (const OneWay& sender : senders) {
        int applied = 0;
        int stopped = 0;
        // A request that was not carried out ends the rounds: the next would only wait as long.
        for (int round = 0; round < kRounds; ++round) {
            sender.send(apply_line("stock"));
            if (!eventually([&] { return state_is("runtime_profile_running"); })) break;
            ++applied;
            sender.send(stop);
            if (!eventually([&] { return state_is("idle"); })) break;
            ++stopped;
        }
        EXPECT_EQ(applied, kRounds) << sender.name;
        EXPECT_EQ(stopped, kRounds) << sender.name;
        std::printf("%s: %d of %d applies and %d of %d stops carried out\n", sender.name, applied, kRounds, stopped,
                    kRounds);
    }
    // Spaces between the members make an apply longer than 64 KiB, which waits for a parse place.
    std::string long_apply = apply_line("stock");
    long_apply.insert(1, std::string(70 * 1024, ' '));
    senders[1].send(long_apply);
    EXPECT_TRUE(eventually([&] { return state_is("runtime_profile_running"); })) << daemon.stderr_text();
}

// Clients that each send a long line without a line feed and close: the close ends their lines,
// which are parsed and answered like any other (with the parser's error), each answer told in the
// log as not delivered (whole or in a summary), and their connections are freed for others.
TEST(ResponsiveDaemon, LongLinesWhoseClientsHungUpAreAnsweredIntoTheLog) {
    Daemon daemon(EnvChanges{{{"VUZAZAZIDE_TEST_TIMINGS", "1"}}, {}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    constexpr std::size_t kClients = 64;
    // An unended string: parsing it reads the whole line as one token.
    const std::string partial = "{\"method\":\"" + std::string(900 * 1024, 'm');
    for (std::size_t i = 0; i < kClients; ++i) {
        Client client(daemon.socket_path());
        ASSERT_TRUE(client.send_raw(partial)) << i;
    }
    auto told = [&] {
        return hang_ups_told(daemon.stderr_text(), answer_not_delivered("invalid request line", false), "invalid request line");
    };
    EXPECT_TRUE(eventually([&] { return told() == kClients; }, 120s)) << told() << " of " << kClients << " told";
    Client asking(daemon.socket_path());
    auto status = asking.request(R"({"method":"status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind(R"({"ok":true,)", 0), 0u) << *status;
}

// A request line still being sent when SIGTERM comes is no request: the shutdown ends the
// reading side, and the unfinished text is answered "daemon is shutting down" (or not at all),
// never parsed. A complete line sent on the same connection before it is answered as usual.
TEST(ResponsiveDaemon, ALineUnfinishedAtSigtermIsNeverParsed) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Daemon daemon;
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        Client client(daemon.socket_path());
        ASSERT_TRUE(client.send_raw(R"({"method":"status"})"
                                    "\n"
                                    R"({"method":"apply_runtime_spec","spec":{"format_version":1,)"));
        auto status = client.read_line();
        EXPECT_EQ(status.value_or("").rfind(R"({"ok":true,)", 0), 0u) << status.value_or("");
        EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
        std::vector<std::string> after;
        while (auto line = client.read_line(5s)) after.push_back(*line);
        EXPECT_LE(after.size(), 1u);
        for (const auto& line : after) EXPECT_EQ(line, kShuttingDown);
    }
}

// Answers wait for a client that reads late: one that sends many requests and reads nothing for
// 2 s gets every answer. One that never reads is dropped once an answer has waited past the send
// time-out, and its connection ends.
TEST(ResponsiveDaemon, APausedReaderGetsEveryAnswerAndOneThatNeverReadsIsDropped) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    // Enough status answers to fill both socket buffers several times over.
    constexpr std::size_t kRequests = 2000;
    std::string lines;
    for (std::size_t i = 0; i < kRequests; ++i) lines += R"({"method":"status"})" "\n";

    Client paused(daemon.socket_path());
    std::thread sender([&] { EXPECT_TRUE(paused.send_raw(lines)); });
    std::this_thread::sleep_for(2s);
    std::size_t answers = 0;
    while (answers < kRequests) {
        auto answer = paused.read_line();
        if (!answer) break;
        if (answer->rfind(R"({"ok":true,)", 0) == 0) ++answers;
    }
    sender.join();
    EXPECT_EQ(answers, kRequests);

    Client never_reads(daemon.socket_path());
    std::thread flooder([&] { (void)never_reads.send_raw(lines); });
    // The daemon gives up on it and closes its end, seen without reading a byte.
    EXPECT_TRUE(eventually(
        [&] {
            pollfd hang_up{never_reads.fd(), 0, 0};
            return ::poll(&hang_up, 1, 0) > 0 && (hang_up.revents & POLLHUP) != 0;
        },
        60s));
    flooder.join();
    Client asking(daemon.socket_path());
    EXPECT_EQ(asking.request(R"({"method":"status"})").value_or("").rfind(R"({"ok":true,)", 0), 0u);
}

TEST(ResponsiveDaemon, ErrorAnswersQuoteHugeNamesAndTokensAsExcerpts) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const std::string huge(1048000, 'n');
    struct Case {
        const char* what;
        std::string line;
        std::string answer_start;
    };
    const Case cases[] = {
        {"bad token", "{\"method\":\"status\",\"x\":\"" + huge + "\\q\"}",
         R"({"ok":false,"error":"parse error at line 1, column )"},
        {"method name", "{\"method\":\"" + huge + "\"}", R"({"ok":false,"error":"unknown daemon method: nnn)"},
        {"field name", "{\"method\":\"status\",\"" + huge + "\":1}",
         R"({"ok":false,"error":"unknown request field: nnn)"},
        {"many field names", [] {
             std::string line = "{\"method\":\"status\"";
             for (int i = 0; i < 40000; ++i) line += ",\"f" + std::to_string(i) + "\":1";
             return line + "}";
         }(),
         R"({"ok":false,"error":"unknown request field: f0, f1, )"},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.line.size(), 1048576u) << c.what;
        auto answer = client.request(c.line);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->rfind(c.answer_start, 0), 0u) << c.what << ": " << answer->substr(0, 200);
        EXPECT_LE(answer->size(), 400u) << c.what;
    }
    // The connection goes on.
    auto status = client.request(R"({"method":"status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind(R"({"ok":true,)", 0), 0u);
}

// A request line of at most 1 MiB whose "@" is replaced by as many 'n' as fit.
std::string with_huge_text(const std::string& line) {
    std::string filled = line;
    filled.replace(filled.find('@'), 1, std::string(1048576 - line.size() - 1, 'n'));
    return filled;
}

// The JSON pointers of every member and element below the root.
void collect_pointers(const nlohmann::json& node, const std::string& at, std::vector<std::string>& pointers) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            pointers.push_back(at + "/" + key);
            collect_pointers(value, at + "/" + key, pointers);
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            pointers.push_back(at + "/" + std::to_string(i));
            collect_pointers(node[i], at + "/" + std::to_string(i), pointers);
        }
    }
}

// Refusals name a huge key, option, tier or value as an excerpt, in the answer and in the log
// (a GPU uuid that does not match is logged by the engine, its stock fallback and the rollback).
TEST(ResponsiveDaemon, RefusalsQuoteHugeNamesAndValuesInAnswersAndTheLog) {
    TempDir home;
    std::filesystem::create_directories(home.file(".config/Dizizored/auto-uv-profiles"));
    Daemon daemon(EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                              {"DIZIZORED_HOME", home.path()}},
                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    auto spec_with = [](const std::string& pointer, const std::string& value) {
        nlohmann::json spec = sample_spec("adaptive");
        spec["gpu"]["uuid"] = kSimulatedGpu;
        spec[nlohmann::json::json_pointer(pointer)] = value;
        return spec.dump();
    };
    const std::string spec = spec_with("/gpu/name", "");
    const std::string unknown_key = spec.substr(0, spec.size() - 1) + R"(,"@":1})";
    struct Case {
        const char* what;
        std::string line;  // "@" stands for the huge text
        std::string error_start;
        std::size_t longest_answer = 400;
    };
    const Case cases[] = {
        {"scan option", R"({"method":"start_auto_uv_scan","options":{"@":1}})", "unknown Auto-UV option: nnnn"},
        {"scan request field", R"({"method":"start_auto_uv_scan","@":1})", "unknown request field: nnnn"},
        {"verification option", R"({"method":"start_profile_verification","options":{"@":1}})",
         "unknown profile verification option: nnnn"},
        {"apply spec field", R"({"method":"apply_runtime_spec","spec":)" + unknown_key + "}",
         "invalid runtime spec: unknown field `nnnn"},
        {"boot spec field", R"({"method":"set_boot_runtime_spec","spec":)" + unknown_key + "}",
         "invalid runtime spec: unknown field `nnnn"},
        {"game spec field", R"({"method":"start_game_runtime_profile","watch_pid":2,"spec":)" + unknown_key + "}",
         "invalid runtime spec: unknown field `nnnn"},
        {"mode", R"({"method":"apply_runtime_spec","spec":)" + spec_with("/mode", "@") + "}",
         "invalid runtime spec: unknown variant `nnnn"},
        {"boolean", R"({"method":"apply_runtime_spec","spec":)" + spec_with("/overlay/enabled", "@") + "}",
         R"(invalid runtime spec: invalid type: string "nnnn)"},
        {"tier", R"({"method":"apply_runtime_spec","spec":)" +
                     [] {
                         nlohmann::json tiered = sample_spec("adaptive");
                         tiered["adaptive"]["profiles"]["@"] = sample_profile("uv-x");
                         return tiered.dump();
                     }() + "}",
         "unsupported adaptive tier: nnnn"},
        {"gpu uuid", R"({"method":"apply_runtime_spec","spec":)" + spec_with("/gpu/uuid", "@") + "}",
         "failed to apply runtime spec: runtime profile GPU mismatch: expected=nnnn"},
        // A path is quoted whole up to the longest path the kernel takes.
        {"profile path", R"({"method":"delete_auto_uv_profiles","paths":["/@"]})",
         "refusing to delete a path outside the Auto-UV profiles directory: /nnnn", 4096 + 200},
    };
    for (const auto& c : cases) {
        const std::string line = with_huge_text(c.line);
        const std::size_t log_before = daemon.stderr_text().size();
        Client client(daemon.socket_path());
        auto answer = client.request(line);
        ASSERT_TRUE(answer) << c.what;
        const std::string start = R"({"ok":false,"error":)" + nlohmann::json(c.error_start).dump();
        EXPECT_EQ(answer->rfind(start.substr(0, start.size() - 1), 0), 0u) << c.what << ": " << answer->substr(0, 200);
        EXPECT_LE(answer->size(), c.longest_answer) << c.what;
        EXPECT_LE(daemon.stderr_text().size() - log_before, 2000u) << c.what;
    }
    // The mismatch is logged three times; lines logged after its answer count too.
    auto mismatches = [&] {
        const std::string log = daemon.stderr_text();
        std::size_t count = 0;
        for (auto at = log.find("GPU mismatch"); at != std::string::npos; at = log.find("GPU mismatch", at + 1)) ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return mismatches() == 3; })) << daemon.stderr_text().substr(0, 4000);
    EXPECT_LE(daemon.stderr_text().size(), 16384u);
}

// With a huge string in place of any member of a spec, a refusal stays short.
TEST(ResponsiveDaemon, EveryMemberOfASpecIsQuotedShortWhenRefused) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    std::size_t refused = 0;
    for (const char* mode : {"static", "adaptive"}) {
        const nlohmann::json spec = sample_spec(mode);
        std::vector<std::string> pointers;
        collect_pointers(spec, "", pointers);
        for (const auto& pointer : pointers) {
            const std::string line = with_huge_text(R"({"method":"set_boot_runtime_spec","spec":)" +
                                                    with_member(spec, pointer, "@").dump() + "}");
            auto answer = client.request(line);
            ASSERT_TRUE(answer) << pointer;
            // Free texts (names, paths, profile ids) are taken and saved.
            if (answer->rfind(R"({"ok":true,)", 0) == 0) continue;
            ++refused;
            EXPECT_LE(answer->size(), 400u) << mode << " " << pointer << ": " << answer->substr(0, 200);
        }
    }
    EXPECT_GT(refused, 100u);
}

// Peak resident memory of a process, in bytes.
std::size_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(ResponsiveDaemon, ManyLongPartialLinesTakeAboutOneLineEach) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the daemon's";
#endif
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    // Settled: one status answered.
    Client first(daemon.socket_path());
    ASSERT_TRUE(first.request(R"({"method":"status"})"));
    const std::size_t before = peak_resident_bytes(daemon.pid());

    constexpr std::size_t kConnections = 64;
    constexpr std::size_t kPartial = 900 * 1024;
    const std::string partials[] = {
        std::string(kPartial, 'a'),                                           // a bad literal
        "{\"method\":\"" + std::string(kPartial, 'm'),                         // an unended string
        "{\"method\":\"status\",\"x\":\"" + std::string(kPartial, '\xff'),  // invalid UTF-8
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(daemon.socket_path()));
        ASSERT_TRUE(clients.back()->send_raw(partials[i % 3]));
    }
    // Every partial line read by the daemon: nothing a client sent is left in its socket.
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& client) {
                int unread = 0;
                return ::ioctl(client->fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
            });
        },
        120s));
    const std::size_t holding = peak_resident_bytes(daemon.pid()) - before;
    // Each line then ends with the end of its stream and gets its error answer, however long a
    // busy machine takes to parse them all.
    for (auto& client : clients) ::shutdown(client->fd(), SHUT_WR);
    std::size_t answered = 0;
    for (auto& client : clients) answered += client->read_line(300s) ? 1 : 0;
    EXPECT_EQ(answered, kConnections);
    const std::size_t ended = peak_resident_bytes(daemon.pid()) - before;

    const std::size_t per_line_bound = 1048576 + 256 * 1024;
    EXPECT_LE(holding, kConnections * per_line_bound) << "holding: " << holding / kConnections << " bytes each";
    // Ending them parses each: only a few long lines are parsed at once, so the parser's
    // copies of the long tokens add a fixed amount, not one per connection.
    const std::size_t parses_in_progress = 48 * 1048576;
    EXPECT_LE(ended, kConnections * per_line_bound + parses_in_progress) << "ended: " << ended / kConnections;
    std::printf("partial lines: %zu bytes each while held, peak %zu bytes each once ended\n", holding / kConnections,
                ended / kConnections);
}

}  // namespace
