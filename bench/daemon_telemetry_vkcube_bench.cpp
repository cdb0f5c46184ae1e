// What the daemon spends on a game's telemetry: the daemon runs on the simulated GPU (the fake
// driver libraries) with a runtime applied, and a 64-bit vkcube on lavapipe under a private
// Xvfb, with the built layer, sends its telemetry to the daemon's latency socket while the
// pass-through layer, built as a frame limiter (bench/CMakeLists.txt), holds it to 240 frames a
// second. Each repetition starts a daemon, lets it settle, and runs vkcube for a fixed number of
// frames:
//
//   daemon_us_per_frame   the daemon's CPU time over the run (/proc/<pid>/stat utime + stime,
//                         in clock ticks) divided by the frames presented
//   daemon_us_per_frame_ns  the same from the threads' scheduler run times (nanoseconds), which
//                         a short run measures more finely than clock ticks
//   refused               datagrams the daemon's socket refused (its queue was full), counted by
//                         bench/send_counter preloaded into vkcube; the layer drops those
//   fps                   frames presented over vkcube's wall time, start-up included
//
// The daemon of this build is measured beside the one VZ_BENCH_BEFORE_DAEMON names (for
// instance the build of an earlier commit, whose fake driver libraries it finds in
// <its directory>/fakes/gpu), in interleaved repetitions:
//
//   VZ_BENCH_BEFORE_DAEMON=/path/to/old/build/vuzazazide build/bench/daemon_telemetry_vkcube_bench
//   VZ_BENCH_REPETITIONS=5 VZ_BENCH_SECONDS=20 VZ_BENCH_FRAME_RATE=240 ...
// The machine may be busy: compare medians, and repeat.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layer/support/lavapipe_environment.hpp"
#include "layer/support/xvfb.hpp"
#include "layer_bench_support.hpp"
#include "support/process.hpp"
#include "support/rtd3_fixture.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using layertest::Child;
using layertest::ScratchDir;
using layertest::Xvfb;

int env_number(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

int frame_rate() { return env_number("VZ_BENCH_FRAME_RATE", 240); }
int frames() { return frame_rate() * env_number("VZ_BENCH_SECONDS", 10); }

Xvfb& xvfb() {
    static ScratchDir dir;
    static Xvfb server(VZ_XVFB, dir, "400x400x24");
    return server;
}

// User + system time of a running process from /proc/<pid>/stat, in seconds (clock ticks).
std::optional<double> stat_cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = after_name + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Fields 14 and 15 of the file; the list starts at field 3 (the state).
    if (fields.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Run time in seconds of each of a process's threads, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, double>> thread_run_seconds(pid_t pid) {
    std::map<std::string, std::pair<std::string, double>> threads;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr) return threads;
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long run_ns = 0;
        if (!(file >> run_ns)) continue;
        std::string name = vztest::read_file(tasks + "/" + entry->d_name + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        threads[entry->d_name] = {name, static_cast<double>(run_ns) / 1e9};
    }
    ::closedir(directory);
    return threads;
}

// The run time of all of a process's threads from their scheduler statistics, in seconds.
// Threads that ended before the reading are missing, so it is read around work that starts and
// ends no thread of the daemon's.
double schedstat_cpu_seconds(pid_t pid) {
    double total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr) return 0;
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long run_ns = 0;
        if (file >> run_ns) total += static_cast<double>(run_ns) / 1e9;
    }
    ::closedir(directory);
    return total;
}

// The daemon at binary on the simulated GPU of the fake libraries beside it, with a runtime
// applied and its latency socket bound.
class DaemonOnFakes {
public:
    explicit DaemonOnFakes(const std::string& binary) {
        const std::string fakes = (fs::path(binary).parent_path() / "fakes" / "gpu").string();
        vztest::Rtd3Tree(dir_.file("sysfs"), dir_.file("proc-nvidia")).add(vztest::desktop_gpu());
        vztest::EnvChanges env{{{"LD_LIBRARY_PATH", fakes},
                                {"VUZAZAZIDE_TEST_STATE_FILE", dir_.file("active-runtime.json")},
                                {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir_.file("boot-runtime.json")},
                                {"VUZAZAZIDE_SAVINGS_STATE_FILE", dir_.file("energy-savings.json")},
                                {"DIZIZORED_OVERLAY_STATE", dir_.file("overlay-state.txt")},
                                {"DIZIZORED_LATENCY_SOCKET", latency_socket()},
                                {"VUZAZAZIDE_TEST_RTD3_SYSFS", dir_.file("sysfs")},
                                {"VUZAZAZIDE_TEST_RTD3_PROC", dir_.file("proc-nvidia")},
                                {"DIZIZORED_DAEMON_ALLOWED_UID", std::to_string(::getuid())}},
                               {}};
        const std::string socket = dir_.file("daemon.sock");
        child_ = vztest::spawn(binary, {"serve", "--socket", socket}, env, dir_.file("stdout.log"),
                               dir_.file("stderr.log"));
        if (!vztest::eventually([&] { return fs::exists(socket) || child_.poll().has_value(); }) ||
            child_.poll().has_value()) {
            error_ = "the daemon did not start: " + vztest::read_file(dir_.file("stderr.log"));
            return;
        }
        vztest::Client client(socket);
        auto answer = client.request(vztest::kStockOverlayRuntimeRequest);
        if (!answer || answer->rfind(R"({"ok":true)", 0) != 0) {
            error_ = "the runtime was not applied: " + answer.value_or("no answer");
            return;
        }
        if (!vztest::eventually([&] { return fs::exists(latency_socket()); })) {
            error_ = "no latency socket: " + vztest::read_file(dir_.file("stdout.log"));
        }
    }
    ~DaemonOnFakes() {
        if (child_.poll()) return;
        child_.signal(SIGTERM);
        child_.wait(30s);
    }

    const std::string& error() const { return error_; }
    pid_t pid() const { return child_.pid(); }
    std::string latency_socket() const { return dir_.file("latency.sock"); }

private:
    vztest::TempDir dir_;
    vztest::OwnedChild child_;
    std::string error_;
};

struct VkcubeRun {
    bool ok = false;
    double wall_seconds = 0;
    unsigned long long refused = 0;
    unsigned long long sent = 0;
};

// vkcube for the frames, held to the frame rate, with the layer reporting to socket.
VkcubeRun run_vkcube(const std::string& socket) {
    ScratchDir dir;
    std::map<std::string, std::string> env = layertest::lavapipe_environment(dir, xvfb().display(), socket);
    env.insert({
        {"VK_LAYER_PATH", std::string(VZ_LAYER_EXPLICIT_MANIFEST) + ":" + VZ_PACER_LAYER_MANIFEST},
        {"VK_INSTANCE_LAYERS", std::string(VZ_LAYER_NAME) + ":" + VZ_PACER_LAYER_NAME},
        {"DIZIZORED", "1"},
        {"VZ_BENCH_FRAME_RATE", std::to_string(frame_rate())},
        {"LD_PRELOAD", VZ_SEND_COUNTER_LIBRARY},
        {"VZ_BENCH_SEND_COUNT_FILE", dir.file("sends.txt")},
    });
    const std::vector<std::string> argv = {VZ_VKCUBE, "--c", std::to_string(frames()), "--width", "64", "--height",
                                           "64", "--present_mode", "0", "--suppress_popups"};
    VkcubeRun run;
    const auto start = std::chrono::steady_clock::now();
    Child vkcube(argv, env, dir.file("vkcube.log"));
    const std::optional<int> status = vkcube.wait(std::chrono::minutes(5));
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "vkcube ended with %d:\n%s\n", status.value_or(-1),
                     vztest::read_file(dir.file("vkcube.log")).c_str());
        return run;
    }
    const std::string counts = vztest::read_file(dir.file("sends.txt"));
    run.ok = std::sscanf(counts.c_str(), "sent=%llu refused=%llu", &run.sent, &run.refused) == 2;
    if (run.refused > 0) std::fprintf(stderr, "refused datagrams: %s", counts.c_str());
    if (!run.ok) std::fprintf(stderr, "no send count: is %s preloaded?\n", VZ_SEND_COUNTER_LIBRARY);
    return run;
}

void BM_DaemonCpuPerFrame(benchmark::State& state, const std::string& binary) {
    if (!fs::exists(VZ_VKCUBE) || !fs::exists(VZ_XVFB) || !fs::exists(VZ_LAVAPIPE_ICD) || xvfb().display().empty()) {
        state.SkipWithError("vkcube, Xvfb or lavapipe is missing (scripts/install-deps.sh)");
        return;
    }
    double stat_us = 0, precise_us = 0, refused = 0, sent = 0, fps = 0;
    for (auto _ : state) {
        DaemonOnFakes daemon(binary);
        if (!daemon.error().empty()) {
            state.SkipWithError(daemon.error().c_str());
            return;
        }
        std::this_thread::sleep_for(1500ms);  // the engine's start-up is not the game's cost
        const auto stat_before = stat_cpu_seconds(daemon.pid());
        const double precise_before = schedstat_cpu_seconds(daemon.pid());
        const auto threads_before = thread_run_seconds(daemon.pid());
        VkcubeRun run = run_vkcube(daemon.latency_socket());
        std::this_thread::sleep_for(100ms);  // the last datagrams are drained
        const auto stat_after = stat_cpu_seconds(daemon.pid());
        const double precise_after = schedstat_cpu_seconds(daemon.pid());
        // Where the time went, for the reader of the standard error.
        std::string breakdown;
        for (const auto& [id, thread] : thread_run_seconds(daemon.pid())) {
            auto before = threads_before.find(id);
            double spent = thread.second - (before != threads_before.end() ? before->second.second : 0.0);
            if (spent * 1e6 / frames() >= 0.5) {
                char text[96];
                std::snprintf(text, sizeof text, " %s %.1f", thread.first.c_str(), spent * 1e6 / frames());
                breakdown += text;
            }
        }
        std::fprintf(stderr, "%s: us per frame by thread:%s\n", binary.c_str(), breakdown.c_str());
        if (!run.ok || !stat_before || !stat_after) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(run.wall_seconds / frames());
        stat_us += (*stat_after - *stat_before) / frames() * 1e6;
        precise_us += (precise_after - precise_before) / frames() * 1e6;
        refused += static_cast<double>(run.refused);
        sent += static_cast<double>(run.sent);
        fps += frames() / run.wall_seconds;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["daemon_us_per_frame"] = stat_us / iterations;
    state.counters["daemon_us_per_frame_ns"] = precise_us / iterations;
    state.counters["refused"] = refused / iterations;
    state.counters["datagrams_per_frame"] = sent / iterations / frames();
    state.counters["fps"] = fps / iterations;
}

void register_daemons() {
    std::vector<std::pair<std::string, std::string>> daemons;
    if (const char* before = std::getenv("VZ_BENCH_BEFORE_DAEMON"); before != nullptr && *before != '\0') {
        daemons.emplace_back("before", before);
    }
    daemons.emplace_back("this_build", VZ_DAEMON_BINARY);
    const int repeat = env_number("VZ_BENCH_REPETITIONS", 3);
    for (const auto& [name, binary] : daemons) {
        std::string title = "daemon_per_frame_" + std::to_string(frame_rate()) + "fps/" + name;
        benchmark::RegisterBenchmark(title.c_str(), BM_DaemonCpuPerFrame, binary)
            ->Iterations(1)
            ->Repetitions(repeat)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_daemons();
    return layerbench::run_interleaved(argc, argv);
}
