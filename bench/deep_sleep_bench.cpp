// The deep-sleep watcher's cost per second on a laptop: the GPU client census over a synthetic
// /proc of 500 processes with 100 descriptors each, and one whole watcher tick (probe, target
// choice, backend eviction, minor lookup, census and countdown) over the same /proc.
//
//   census/device_node_walk     scan_device_node_holders, exact minor
//   census/coarse_attached      scan_gpu_clients as the attached-runtime census
//   watcher/tick                deep_sleep_tick with a runtime attached and nobody on the GPU
//
// and the census on busier hosts, each as the whole walk in one go (what every tick cost before
// the walk was bounded) beside one census as a tick now runs it (the walk carried on within its
// budget, the round spread over several ticks; rounds_per_tick says how much of a round a tick
// does on average; max_tick_cpu_ms is the CPU time of the slowest census):
//
//   busy/10k_processes/whole_walk      10,000 processes with 20 descriptors each
//   busy/10k_processes/census_tick
//   busy/200k_descriptors/whole_walk   100 processes, and one of a user that holds 200,000
//   busy/200k_descriptors/census_tick
//
// and how soon the census sees a process that starts holding the GPU node among the 10k
// processes, started at a different point of the round each trial: found_ticks counts the
// censuses from its start to the first one that counts it, gone_ticks those from its exit to the
// first one that no longer does (mean and max over the trials):
//
//   busy/10k_processes/new_holder_ticks
//
// and one census among the 10k processes while a user starts 200 new short-lived ones before
// every census (each with 20 descriptors, half of them holding /dev/nvidia0 first), the previous
// 200 having ended (the churn is not timed); rounds_per_tick shows the round going on:
//
//   busy/10k_processes_flood/census_tick
//
// The busy fixtures are made once, in /dev/shm when it exists (a few seconds).
// Ten of the processes hold /dev/nvidia1 (another GPU) as their last descriptor, the others
// hold only ordinary files, sockets and the NVIDIA control nodes, so the walk reads every link.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "gpu_rpc/registry.hpp"
#include "rtd3/watch.hpp"
#include "supervisor/state_files.hpp"
#include "support/proc_fixture.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"

namespace {

constexpr std::uint32_t kProcesses = 500;
constexpr std::uint32_t kDescriptors = 100;
constexpr std::uint32_t kOwnPid = 1;

// Built once per benchmark program; removed when it exits.
struct SyntheticHost {
    vztest::TempDir dir;
    vztest::Rtd3Tree tree{dir.file("sysfs"), dir.file("gpus")};
    vztest::ProcTree proc{dir.file("proc")};

    SyntheticHost() {
        tree.add(vztest::mobile_gpu(false, "0000:01:00.0", 0));
        for (std::uint32_t i = 0; i < kProcesses; ++i) {
            std::vector<std::string> fds;
            for (std::uint32_t fd = 0; fd < kDescriptors; ++fd) {
                switch (fd % 4) {
                    case 0: fds.push_back("/dev/null"); break;
                    case 1: fds.push_back("socket:[" + std::to_string(10000 + fd) + "]"); break;
                    case 2: fds.push_back("/usr/lib/x86_64-linux-gnu/libc.so.6"); break;
                    default: fds.push_back(fd % 8 == 3 ? "/dev/nvidiactl" : "/dev/nvidia-uvm"); break;
                }
            }
            if (i % 50 == 0) fds.back() = "/dev/nvidia1";
            proc.add(vztest::fake_process(1000 + i, "process-" + std::to_string(i), std::move(fds)));
        }
    }
};

SyntheticHost& host() {
    static SyntheticHost built;
    return built;
}

void set_mode(DeepSleepMode mode) {
    std::lock_guard lock(deep_sleep_mutex());
    deep_sleep_state().mode = mode;
    deep_sleep_state().runtime_status = RuntimePmStatus::active;
}

void BM_DeviceNodeWalk(benchmark::State& state) {
    const std::string root = host().proc.root();
    for (auto _ : state) {
        auto holders = scan_device_node_holders(root, kOwnPid, true, 0);
        benchmark::DoNotOptimize(holders);
    }
    state.counters["descriptors"] = kProcesses * kDescriptors;
}
BENCHMARK(BM_DeviceNodeWalk)->Name("census/device_node_walk")->Unit(benchmark::kMillisecond);

void BM_CoarseCensus(benchmark::State& state) {
    set_mode(DeepSleepMode::mobile(false));
    GpuClientCensus census{host().proc.root(), std::nullopt, open_context_probe_gpu, kOwnPid};
    for (auto _ : state) {
        auto result = scan_gpu_clients(census, false, std::nullopt, 0, true, [] { return std::optional<std::uint32_t>(0); });
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CoarseCensus)->Name("census/coarse_attached")->Unit(benchmark::kMillisecond);

// A /proc of many processes, or of one that holds very many descriptors, none on the GPU.
struct BusyHost {
    std::string root;
    explicit BusyHost(bool hoarder) {
        char pattern[] = "/dev/shm/vz-deep-sleep-bench-XXXXXX";
        char fallback[] = "/tmp/vz-deep-sleep-bench-XXXXXX";
        const char* made = ::mkdtemp(std::filesystem::is_directory("/dev/shm") ? pattern : fallback);
        if (made == nullptr) std::abort();
        root = std::string(made) + "/proc";
        vztest::ProcTree proc(root);
        const std::uint32_t processes = hoarder ? 100 : 10'000;
        for (std::uint32_t i = 0; i < processes; ++i) {
            std::vector<std::string> fds;
            for (std::uint32_t fd = 0; fd < 20; ++fd) fds.push_back(fd % 2 ? "/dev/null" : "/dev/nvidiactl");
            proc.add(vztest::fake_process(1000 + i, "process", std::move(fds)));
        }
        if (hoarder) proc.add(vztest::fake_process(60'000, "hoarder", std::vector<std::string>(200'000, "/dev/null"), "\t1000\t1000\t1000\t1000"));
    }
    ~BusyHost() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ignored);
    }
};

// The CPU time of this thread, in milliseconds.
double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

BusyHost& busy_host(bool hoarder) {
    static BusyHost many_processes(false);
    static BusyHost many_descriptors(true);
    return hoarder ? many_descriptors : many_processes;
}

void BM_BusyWholeWalk(benchmark::State& state, bool hoarder) {
    const std::string root = busy_host(hoarder).root;
    for (auto _ : state) {
        auto holders = scan_device_node_holders(root, kOwnPid, true, 0);
        benchmark::DoNotOptimize(holders);
    }
}

void BM_BusyCensusTick(benchmark::State& state, bool hoarder) {
    set_mode(DeepSleepMode::mobile(false));
    GpuClientCensus census{busy_host(hoarder).root, std::nullopt, open_context_probe_gpu, kOwnPid};
    std::size_t rounds = 0;
    double slowest = 0;
    for (auto _ : state) {
        const double started = thread_cpu_ms();
        auto result = scan_gpu_clients(census, false, std::nullopt, 0, false, [] { return std::optional<std::uint32_t>(0); });
        slowest = std::max(slowest, thread_cpu_ms() - started);
        rounds += census.walk.in_round ? 0 : 1;
        benchmark::DoNotOptimize(result);
    }
    state.counters["rounds_per_tick"] = static_cast<double>(rounds) / static_cast<double>(state.iterations());
    state.counters["max_tick_cpu_ms"] = slowest;
}

BENCHMARK_CAPTURE(BM_BusyWholeWalk, many_processes, false)->Name("busy/10k_processes/whole_walk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BusyCensusTick, many_processes, false)->Name("busy/10k_processes/census_tick")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BusyWholeWalk, many_descriptors, true)->Name("busy/200k_descriptors/whole_walk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BusyCensusTick, many_descriptors, true)->Name("busy/200k_descriptors/census_tick")->Unit(benchmark::kMillisecond);

void BM_FloodCensusTick(benchmark::State& state) {
    set_mode(DeepSleepMode::mobile(false));
    const std::string root = busy_host(false).root;
    vztest::ProcTree proc(root);
    GpuClientCensus census{root, std::nullopt, open_context_probe_gpu, kOwnPid};
    std::uint32_t next_pid = 100'000;
    std::vector<std::uint32_t> flood;
    std::size_t rounds = 0;
    double slowest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint32_t pid : flood) proc.remove(pid);
        flood.clear();
        for (int i = 0; i < 200; ++i, ++next_pid) {
            std::vector<std::string> fds(20, "/dev/null");
            if (i % 2 != 0) fds[0] = "/dev/nvidia0";
            proc.add(vztest::fake_process(next_pid, "flood", std::move(fds)));
            flood.push_back(next_pid);
        }
        state.ResumeTiming();
        const double started = thread_cpu_ms();
        auto result = scan_gpu_clients(census, false, std::nullopt, 0, false, [] { return std::optional<std::uint32_t>(0); });
        slowest = std::max(slowest, thread_cpu_ms() - started);
        rounds += census.walk.in_round ? 0 : 1;
        benchmark::DoNotOptimize(result);
    }
    for (std::uint32_t pid : flood) proc.remove(pid);
    state.counters["rounds_per_tick"] = static_cast<double>(rounds) / static_cast<double>(state.iterations());
    state.counters["max_tick_cpu_ms"] = slowest;
}
BENCHMARK(BM_FloodCensusTick)->Name("busy/10k_processes_flood/census_tick")->Unit(benchmark::kMillisecond);

// A process that starts holding /dev/nvidia0 among the 10k, at another point of the round and
// with another pid (below or above the others) each trial, then exits again.
void BM_NewHolderTicks(benchmark::State& state) {
    set_mode(DeepSleepMode::mobile(false));
    const std::string root = busy_host(false).root;
    vztest::ProcTree proc(root);
    GpuClientCensus census{root, std::nullopt, open_context_probe_gpu, kOwnPid};
    auto census_kind = [&] {
        return scan_gpu_clients(census, false, std::nullopt, 0, false, [] { return std::optional<std::uint32_t>(0); }).kind;
    };
    constexpr int kTrials = 8;
    constexpr int kMaxTicks = 1000;
    double found_sum = 0, found_max = 0, gone_sum = 0, gone_max = 0;
    for (auto _ : state) {
        for (int warm_up = 0; warm_up < kMaxTicks && census_kind() == ClientCensusResult::Kind::pending; ++warm_up) {
        }
        for (int trial = 0; trial < kTrials; ++trial) {
            for (int phase = 0; phase < 9 * trial; ++phase) (void)census_kind();
            const std::uint32_t pid = trial % 2 == 0 ? 20'000 + trial : 900 - trial;
            std::vector<std::string> fds(20, "/dev/null");
            fds[12] = "/dev/nvidia0";
            proc.add(vztest::fake_process(pid, "game", std::move(fds)));
            int found = 1;
            while (census_kind() != ClientCensusResult::Kind::clients_present && found < kMaxTicks) ++found;
            proc.remove(pid);
            int gone = 1;
            while (census_kind() != ClientCensusResult::Kind::no_clients && gone < kMaxTicks) ++gone;
            found_sum += found;
            found_max = std::max<double>(found_max, found);
            gone_sum += gone;
            gone_max = std::max<double>(gone_max, gone);
        }
    }
    const double trials = static_cast<double>(kTrials * state.iterations());
    state.counters["found_ticks_mean"] = found_sum / trials;
    state.counters["found_ticks_max"] = found_max;
    state.counters["gone_ticks_mean"] = gone_sum / trials;
    state.counters["gone_ticks_max"] = gone_max;
}
BENCHMARK(BM_NewHolderTicks)->Name("busy/10k_processes/new_holder_ticks")->Iterations(1)->Unit(benchmark::kSecond);

void BM_WatcherTick(benchmark::State& state) {
    SyntheticHost& laptop = host();
    // The state files the tick reads live in the benchmark's own directory.
    ::setenv("VUZAZAZIDE_TEST_STATE_FILE", laptop.dir.file("active-runtime.json").c_str(), 1);
    ::setenv("VUZAZAZIDE_TEST_BOOT_STATE_FILE", laptop.dir.file("boot-runtime.json").c_str(), 1);

    auto engines = std::make_shared<vztest::ScriptedEngines>();
    Supervisor supervisor;
    supervisor.engines = engines;
    RuntimeSpec spec = vztest::spec_from_key("GPU-A/static");
    spec.gpu.pci_bus_id = "0000:01:00.0";
    supervisor.active = ActiveRuntime{spec, engines->engine_for("GPU-A/static")};
    write_active_runtime_state(spec);

    GpuBackendRegistry registry([] { return std::chrono::steady_clock::now(); },
                                [](std::uint32_t index) -> Result<std::unique_ptr<GpuBackend>> {
                                    return std::unique_ptr<GpuBackend>(new_mock_backend(index));
                                });
    DeepSleepWatcher watcher;
    watcher.census = GpuClientCensus{laptop.proc.root(), std::nullopt, open_context_probe_gpu, kOwnPid};
    WatcherServices services;
    services.roots = {laptop.tree.sysfs_root(), laptop.tree.driver_root()};
    services.registry = &registry;
    services.now = [] { return std::chrono::steady_clock::now(); };
    services.recover = [](Supervisor&) { return false; };
    services.idle_window = [] { return std::numeric_limits<std::uint32_t>::max(); };  // never parks

    // The walk's first round spreads over a few ticks, which answer pending; the steady state
    // is measured.
    for (int warm_up = 0; warm_up < 100 && watcher.idle_ticks == 0; ++warm_up) {
        (void)deep_sleep_tick(watcher, supervisor, services);
    }
    for (auto _ : state) {
        auto pause = deep_sleep_tick(watcher, supervisor, services);
        benchmark::DoNotOptimize(pause);
    }
    if (watcher.idle_ticks == 0) state.SkipWithError("the ticks never counted down: the census did not decide");
}
BENCHMARK(BM_WatcherTick)->Name("watcher/tick")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
