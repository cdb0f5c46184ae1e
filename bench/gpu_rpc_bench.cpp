// Round-trip latency of raw GPU requests to the real daemon, and of status while another
// client's raw request holds the GPU backend registry.
//
//   gpu_telemetry/mock          the mock GPU (VUZAZAZIDE_TEST_MOCK_GPU)
//   gpu_telemetry/fake_driver   the NVIDIA backend on the fake driver libraries
//   status/idle                 status on a daemon whose raw requests are slowed (baseline)
//   status/while_raw_call_holds_registry
//                               the same while a second client sends gpu_telemetry without
//                               pause; the driver calls of that daemon are slowed (see
//                               drain_call_log_slowly), so each raw request holds the
//                               registry lock for milliseconds.
//
// Each benchmark reports p50_us and p99_us over all its requests; the held case also reports
// holder_p50_ms, the latency of the raw requests that held the lock.
//
// The fake driver libraries are built with the tests (-DBUILD_TESTING=ON) in the build
// directory's fakes/; the benchmarks that need them are skipped without.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTelemetryRequests = 2000;
constexpr int kStatusRequests = 500;
constexpr auto kDriverCallDelay = 2ms;

const std::string kTelemetry = R"({"method":"gpu_telemetry","gpu_index":0})";
const std::string kStatus = R"({"method":"status"})";

std::string fakes_directory() {
    return std::filesystem::path(VZ_DAEMON_BINARY).parent_path().string() + "/fakes/gpu";
}

bool fakes_built() { return std::filesystem::exists(fakes_directory() + "/libnvidia-ml.so.1"); }

vztest::EnvChanges fake_driver_environment(const std::string& scenario_path) {
    vztest::EnvChanges env{{{"LD_LIBRARY_PATH", fakes_directory()}}, {"VUZAZAZIDE_TEST_MOCK_GPU"}};
    if (!scenario_path.empty()) env.set["VZ_FAKE_GPU_SCENARIO"] = scenario_path;
    return env;
}

// Slows the driver calls of a daemon on the fake driver. The fake appends each call to its
// call log, here a FIFO: opening it for the append waits until this thread opens the other end,
// which it does kDriverCallDelay after it took the previous line. Calls that arrive while its
// end is open pass at once, so a raw request waits a few of these pauses. (The daemon ignores
// SIGPIPE and the fake ignores failed log writes, so closing early is harmless.)
void drain_call_log_slowly(std::string fifo) {
    for (;;) {
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char chunk[4096];
        (void)!::read(fd, chunk, sizeof chunk);
        ::close(fd);
        std::this_thread::sleep_for(kDriverCallDelay);
    }
}

// A daemon on the fake driver whose driver calls are slowed as described above.
struct SlowDriverDaemon {
    vztest::TempDir files;
    std::unique_ptr<vztest::Daemon> daemon;

    SlowDriverDaemon() {
        const std::string fifo = files.file("calls.fifo");
        if (::mkfifo(fifo.c_str(), 0600) != 0) return;
        vztest::write_file(files.file("scenario.json"), R"({"call_log":")" + fifo + R"("})");
        std::thread(drain_call_log_slowly, fifo).detach();
        daemon = std::make_unique<vztest::Daemon>(fake_driver_environment(files.file("scenario.json")));
    }
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
}

// Latencies in microseconds of `count` requests on one connection; empty when one failed.
std::vector<double> measure(const std::string& socket_path, const std::string& line, int count) {
    vztest::Client client(socket_path);
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto started = Clock::now();
        std::optional<std::string> answer = client.request(line);
        auto finished = Clock::now();
        if (!answer || answer->rfind(R"({"ok":true)", 0) != 0) return {};
        latencies.push_back(std::chrono::duration<double, std::micro>(finished - started).count());
    }
    return latencies;
}

void report(benchmark::State& state, const std::vector<double>& latencies) {
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}

// Runs `count` requests per iteration and reports over all of them.
void latency_benchmark(benchmark::State& state, const vztest::Daemon* daemon, const std::string& line, int count) {
    if (daemon == nullptr || !daemon->ready()) {
        state.SkipWithError("daemon not available (fake drivers built?)");
        return;
    }
    // The first request opens the backend; it is not what is measured.
    if (measure(daemon->socket_path(), line, 1).empty()) {
        state.SkipWithError("the request failed");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        auto started = Clock::now();
        std::vector<double> round = measure(daemon->socket_path(), line, count);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        if (round.empty()) {
            state.SkipWithError("a request failed");
            return;
        }
        all.insert(all.end(), round.begin(), round.end());
    }
    report(state, all);
}

void status_while_registry_held(benchmark::State& state, const vztest::Daemon* daemon) {
    if (daemon == nullptr || !daemon->ready()) {
        state.SkipWithError("daemon not available (fake drivers built?)");
        return;
    }
    std::atomic<bool> stop{false};
    std::vector<double> holder_latencies;
    std::thread holder([&] {
        vztest::Client client(daemon->socket_path());
        while (!stop) {
            auto started = Clock::now();
            if (!client.request(kTelemetry)) return;
            holder_latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
    });
    std::vector<double> all;
    for (auto _ : state) {
        auto started = Clock::now();
        std::vector<double> round = measure(daemon->socket_path(), kStatus, kStatusRequests);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        if (round.empty()) {
            state.SkipWithError("a status request failed");
            break;
        }
        all.insert(all.end(), round.begin(), round.end());
    }
    stop = true;
    holder.join();
    report(state, all);
    state.counters["holder_p50_ms"] = percentile(holder_latencies, 0.50);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vztest::Daemon mock(vztest::EnvChanges{{{"VUZAZAZIDE_TEST_MOCK_GPU", "1"}}, {}});
    std::unique_ptr<vztest::Daemon> fake;
    std::unique_ptr<SlowDriverDaemon> slow;
    if (fakes_built()) {
        fake = std::make_unique<vztest::Daemon>(fake_driver_environment(""));
        slow = std::make_unique<SlowDriverDaemon>();
    }
    const vztest::Daemon* slow_daemon = slow ? slow->daemon.get() : nullptr;

    auto add = [](const char* name, auto body) {
        benchmark::RegisterBenchmark(name, body)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    };
    add("gpu_telemetry/mock", [&](benchmark::State& state) { latency_benchmark(state, &mock, kTelemetry, kTelemetryRequests); });
    add("gpu_telemetry/fake_driver",
        [&](benchmark::State& state) { latency_benchmark(state, fake.get(), kTelemetry, kTelemetryRequests); });
    add("status/idle", [&](benchmark::State& state) { latency_benchmark(state, slow_daemon, kStatus, kStatusRequests); });
    add("status/while_raw_call_holds_registry",
        [&](benchmark::State& state) { status_while_registry_held(state, slow_daemon); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
