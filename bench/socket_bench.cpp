// Round-trip latency of socket requests to the real daemon beside a bare unix-socket echo
// of the same line, measured in the same run, with 1 and 16 concurrent clients.
//
// Each benchmark reports p50_us and p99_us over every request of its clients; the daemon
// benchmarks also report p50_vs_echo, their p50 divided by the echo's p50 for the same
// number of clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "server.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int requests_per_client = 2000;

// A unix stream socket server that writes every line back on its own thread per client.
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
                std::thread([client] {
                    LineReader reader(client);
                    std::string line;
                    while (reader.read_line(line, max_request_read_bytes) == LineReader::Outcome::line) {
                        if (!write_all(client, line.data(), line.size())) break;
                    }
                    ::close(client);
                }).detach();
            }
        }).detach();
    }

    std::string socket_path() const { return dir_.file("echo.sock"); }

private:
    vztest::TempDir dir_;
    int listener_ = -1;
};

struct Fixture {
    vztest::Daemon daemon;
    EchoServer echo;
    std::map<int, double> echo_p50_us;  // by client count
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

void latency_benchmark(benchmark::State& state, bool to_echo, const std::string& line, int clients) {
    const std::string& path = to_echo ? g_fixture->echo.socket_path() : g_fixture->daemon.socket_path();
    std::vector<double> all;
    for (auto _ : state) {
        bool failed = false;
        auto started = Clock::now();
        std::vector<double> round = measure_round(path, line, clients, failed);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        if (failed) {
            state.SkipWithError("a request got no answer");
            return;
        }
        all.insert(all.end(), round.begin(), round.end());
    }
    double p50 = percentile(all, 0.50);
    double p99 = percentile(all, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
    if (to_echo) {
        g_fixture->echo_p50_us[clients] = p50;
    } else if (auto echo = g_fixture->echo_p50_us.find(clients); echo != g_fixture->echo_p50_us.end()) {
        state.counters["p50_vs_echo"] = p50 / echo->second;
    }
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

    const std::string status = R"({"method":"status"})";
    const std::string identity = R"({"method":"client_identity"})";
    for (int clients : {1, 16}) {
        // Echo first: the daemon benchmarks compare against it.
        for (const auto& [name, to_echo, line] : {std::tuple{"echo_status_line", true, status},
                                                  std::tuple{"status", false, status},
                                                  std::tuple{"echo_identity_line", true, identity},
                                                  std::tuple{"client_identity", false, identity}}) {
            std::string label = std::string(name) + "/clients:" + std::to_string(clients);
            benchmark::RegisterBenchmark(label.c_str(), [to_echo = to_echo, line = line, clients](benchmark::State& state) {
                latency_benchmark(state, to_echo, line, clients);
            })->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    return 0;
}
