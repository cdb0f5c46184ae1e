// Round-trip latency of socket requests to the real daemon beside a bare unix-socket echo
// server built the same way, with 1 and 16 concurrent clients; rounds against the two alternate.
//
// Each benchmark reports p50_us and p99_us over every daemon request of its clients, the echo's
// echo_p50_us over the same line, and p50_vs_echo, the daemon's p50 divided by the echo's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "engine/savings.hpp"
#include "supervisor/savings_file_cache.hpp"
#include "front/server.hpp"
#include "base/threads.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int requests_per_client = 1000;

// A unix stream socket server built like the daemon's, minus the work: the same accept loop
// and detached named thread per client, the same duplicate for reading and 8192-byte line
// reader, and one whole-buffer send per answer, which here is the request line itself.
class EchoServer {
public:
    EchoServer() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socket_path();
        path.copy(address.sun_path, path.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
            std::abort();
        }
        std::thread([listener = listener_] {
            for (;;) {
                int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                auto client_fd = std::make_shared<UniqueFd>(client);
                (void)spawn_detached_thread("echo-conn", [client_fd] { echo_lines(client_fd->get()); });
            }
        }).detach();
    }

    std::string socket_path() const { return dir_.file("echo.sock"); }

private:
    static void echo_lines(int client) {
        UniqueFd reading(::fcntl(client, F_DUPFD_CLOEXEC, 0));
        if (!reading) return;
        LineReader reader(reading.get());
        std::string line;
        while (reader.read_line(line, max_request_read_bytes) == LineReader::Outcome::line) {
            std::size_t done = 0;
            while (done < line.size()) {
                ssize_t sent = ::send(client, line.data() + done, line.size() - done, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) return;
                done += static_cast<std::size_t>(sent);
            }
        }
    }

    vztest::TempDir dir_;
    int listener_ = -1;
};

// The daemon of a desktop that has counted savings: both savings files exist, as they do once
// an engine has run.
struct Fixture {
    Fixture() {
        const std::string persistent = daemon.dir().file("energy-savings.json");
        (void)write_savings_state(persistent, SavingsTotals{1, 3600.0, 72000.0});
        (void)write_savings_state(persistent + ".live", SavingsTotals{1, 3610.5, 72210.25});
    }
    vztest::Daemon daemon;
    EchoServer echo;
};

Fixture* g_fixture = nullptr;

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0.0;
    std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
}

// Runs `clients` connections at once, each sending `line` requests_per_client times and
// waiting for each answer; the latencies of all requests in microseconds.
std::vector<double> measure_round(const std::string& socket_path, const std::string& line, int clients,
                                  bool& failed) {
    std::vector<double> latencies;
    std::mutex latencies_mutex;
    std::vector<std::thread> threads;
    std::atomic<bool> any_failed{false};
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            vztest::Client client(socket_path);
            std::vector<double> own;
            own.reserve(requests_per_client);
            for (int request = 0; request < requests_per_client && client.connected(); ++request) {
                auto started = Clock::now();
                auto answer = client.request(line);
                auto finished = Clock::now();
                if (!answer) {
                    any_failed = true;
                    break;
                }
                own.push_back(std::chrono::duration<double, std::micro>(finished - started).count());
            }
            if (!client.connected()) any_failed = true;
            std::lock_guard lock(latencies_mutex);
            latencies.insert(latencies.end(), own.begin(), own.end());
        });
    }
    for (auto& thread : threads) thread.join();
    failed = any_failed;
    return latencies;
}

// One benchmark iteration is one round against the echo and one against the daemon, in
// alternating order, so that both see the same machine: on a shared machine the cost of waking
// a thread swings by an order of magnitude from one second to the next.
void latency_benchmark(benchmark::State& state, const std::string& line, int clients) {
    std::vector<double> daemon_all;
    std::vector<double> echo_all;
    bool echo_first = true;
    for (auto _ : state) {
        double daemon_seconds = 0.0;
        for (bool to_echo : {echo_first, !echo_first}) {
            const std::string& path = to_echo ? g_fixture->echo.socket_path() : g_fixture->daemon.socket_path();
            bool failed = false;
            auto started = Clock::now();
            std::vector<double> round = measure_round(path, line, clients, failed);
            if (failed) {
                state.SkipWithError("a request got no answer");
                return;
            }
            std::vector<double>& all = to_echo ? echo_all : daemon_all;
            all.insert(all.end(), round.begin(), round.end());
            if (!to_echo) daemon_seconds = std::chrono::duration<double>(Clock::now() - started).count();
        }
        state.SetIterationTime(daemon_seconds);
        echo_first = !echo_first;
    }
    const double p50 = percentile(daemon_all, 0.50);
    const double echo_p50 = percentile(echo_all, 0.50);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = percentile(daemon_all, 0.99);
    state.counters["echo_p50_us"] = echo_p50;
    state.counters["p50_vs_echo"] = echo_p50 > 0 ? p50 / echo_p50 : 0.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(daemon_all.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    if (!fixture.daemon.ready()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", fixture.daemon.stderr_text().c_str());
        return 1;
    }
    g_fixture = &fixture;
    // Files changed within the last 2 s are read on every status (their time stamps cannot yet
    // tell a later change apart); measure the steady state of files that changed a while ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(SavingsFileCache::settle_ns / 1'000'000 + 100));

    const std::string status = R"({"method":"status"})";
    const std::string identity = R"({"method":"client_identity"})";
    for (int clients : {1, 16}) {
        for (const auto& [name, line] : {std::pair{"status", status}, std::pair{"client_identity", identity}}) {
            std::string label = std::string(name) + "/clients:" + std::to_string(clients);
            benchmark::RegisterBenchmark(label.c_str(), [line = line, clients](benchmark::State& state) {
                latency_benchmark(state, line, clients);
            })->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    return 0;
}
