// What the layer costs a real application per frame: vkcube on lavapipe, 800x600 (or
// VZ_BENCH_SIZE), under a private Xvfb, in six configurations run interleaved (Google
// Benchmark's random interleaving of repetitions): no layer; a pass-through layer
// (bench/passthrough_layer, a layer that only looks its queue up and passes presents on); ours
// with the overlay off (DIZIZORED_OVERLAY=0), by default (switch not set, no settings file: the
// line is not drawn), drawing the default 7 items, and drawing all 13. With
// VZ_BENCH_BEFORE_LAYER naming the explicit manifest of another build of the layer (an earlier
// commit's), that build runs too, overlay off and drawing 7 items, interleaved with the rest:
// before and after in one run.
//
// Each repetition is one vkcube run of 3,000 frames (VZ_BENCH_FRAMES), start-up and shut-down
// included (a few hundred milliseconds, alike in every configuration), with lavapipe
// single-threaded (LP_NUM_THREADS=0), so that vkcube's CPU time is one thread's rendering plus
// what the layers add. Counters: cpu_ms_per_frame (user + system time of the vkcube process, all its threads),
// wall_ms_per_frame, and datagrams_per_frame (what the daemon's end of the latency socket took:
// the layer's telemetry, at least the pacing sample of every present). The time column is the
// wall time per frame. vkcube presents in immediate mode, so no frame waits for a display and
// every cost shows. The daemon's end drains its socket in batches every 1 ms, as the daemon's
// receiver does, so no datagram wakes it (waking a receiver per datagram costs the sender).
//
//   build/bench/layer_overlay_vkcube_bench                              (10 repetitions each)
//   VZ_BENCH_REPETITIONS=30 build/bench/layer_overlay_vkcube_bench
//   VZ_BENCH_FRAMES=1000 build/bench/layer_overlay_vkcube_bench         (shorter runs)
//   VZ_BENCH_SIZE=128x128 VZ_BENCH_FRAMES=5000 build/bench/layer_overlay_vkcube_bench  (a small window)
//   VZ_BENCH_BEFORE_LAYER=<other build>/layer/explicit_layer.d/VkLayer_dizizored_latency_x86_64.json
//     build/bench/layer_overlay_vkcube_bench --benchmark_filter='pass_through|overlay_off'  (one line)
// The machine may be busy: compare the medians (the _median rows), and repeat.
#include <benchmark/benchmark.h>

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
#include <utility>
#include <vector>

#include "layer/support/lavapipe_environment.hpp"
#include "layer/support/overlay_mask.hpp"
#include "layer/support/xvfb.hpp"
#include "layer_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using layertest::Child;
using layertest::ScratchDir;
using layertest::Xvfb;

// Frames per run: 3,000, or VZ_BENCH_FRAMES.
int frames_per_run() {
    const char* given = std::getenv("VZ_BENCH_FRAMES");
    return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 3'000;
}
// The window's side: 800x600, or VZ_BENCH_SIZE (WIDTHxHEIGHT); a small window makes the
// rendering cheap, so that what the layers add stands out of the noise.
struct WindowSize {
    int width = 800;
    int height = 600;
};
WindowSize window_size() {
    WindowSize size;
    if (const char* given = std::getenv("VZ_BENCH_SIZE")) {
        int width = 0, height = 0;
        if (std::sscanf(given, "%dx%d", &width, &height) == 2 && width >= 64 && height >= 64) size = {width, height};
    }
    return size;
}
const WindowSize kSize = window_size();

// Settings naming all 13 items (the state file is the daemon's example, every figure present).
const char* const kAllItems =
    "enabled = true\nitems = [\"base_fps\", \"fg_fps\", \"latency_ms\", \"clock_mhz\", \"voltage_mv\", \"power_w\", "
    "\"profile\", \"gpu_util_pct\", \"cpu_util_pct\", \"cpu_peak_thread_pct\", \"fan_pct\", \"temperature_c\", "
    "\"uv_offset_mv\"]\n";

// One X server for the whole program, with room for the window.
Xvfb& xvfb() {
    static ScratchDir dir;
    static Xvfb server(VZ_XVFB, dir, std::to_string(kSize.width + 200) + "x" + std::to_string(kSize.height + 200) + "x24");
    return server;
}

layerbench::LatencySink& receiver() {
    static layerbench::LatencySink socket(std::chrono::milliseconds(1));
    return socket;
}

enum class Layer { none, pass_through, ours, before };

struct Config {
    Layer layer;
    std::map<std::string, std::string> overlay_env;  // values with "@" stand for files of the run
    const char* settings = nullptr;                  // overlay.toml of the run
};

struct RunTime {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    std::uint64_t datagrams = 0;
};

// One vkcube run of the frames; none when it failed (its log goes to standard error).
std::optional<RunTime> run_vkcube(const Config& config, int frames) {
    ScratchDir dir;
    std::ofstream(dir.file("overlay-state.txt")) << layertest::kExampleOverlayState;
    std::map<std::string, std::string> env = layertest::lavapipe_environment(dir, xvfb().display(), receiver().path());
    env["DIZIZORED_OVERLAY_STATE"] = dir.file("overlay-state.txt");
    env["LP_NUM_THREADS"] = "0";
    if (config.layer == Layer::pass_through) {
        env["VK_LAYER_PATH"] = VZ_PASSTHROUGH_LAYER_MANIFEST;
        env["VK_INSTANCE_LAYERS"] = VZ_PASSTHROUGH_LAYER_NAME;
    } else if (config.layer == Layer::ours) {
        env["VK_LAYER_PATH"] = VZ_LAYER_EXPLICIT_MANIFEST;
        env["VK_INSTANCE_LAYERS"] = VZ_LAYER_NAME;
    } else if (config.layer == Layer::before) {
        env["VK_LAYER_PATH"] = std::getenv("VZ_BENCH_BEFORE_LAYER");
        env["VK_INSTANCE_LAYERS"] = VZ_LAYER_NAME;
    }
    for (const auto& [name, value] : config.overlay_env) env[name] = value;
    if (config.settings != nullptr) {
        std::ofstream(dir.file("overlay.toml")) << config.settings;
        env["DIZIZORED_OVERLAY_CONFIG"] = dir.file("overlay.toml");
    }

    const std::vector<std::string> argv = {VZ_VKCUBE, "--c", std::to_string(frames), "--width",
                                           std::to_string(kSize.width), "--height", std::to_string(kSize.height),
                                           "--present_mode", "0", "--suppress_popups"};
    const std::uint64_t received_before = receiver().received();
    const auto start = std::chrono::steady_clock::now();
    Child vkcube(argv, env, dir.file("vkcube.log"));
    const std::optional<int> status = vkcube.wait(std::chrono::minutes(5));
    RunTime time;
    time.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    time.cpu_seconds = vkcube.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the last datagrams drained
    time.datagrams = receiver().received() - received_before;
    if (status != 0) {
        std::ifstream log(dir.file("vkcube.log"));
        std::fprintf(stderr, "vkcube ended with %d:\n%s\n", status.value_or(-1),
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        return std::nullopt;
    }
    return time;
}

void BM_VkcubeFrame(benchmark::State& state, const Config& config) {
    if (!fs::exists(VZ_VKCUBE) || !fs::exists(VZ_XVFB) || !fs::exists(VZ_LAVAPIPE_ICD) || xvfb().display().empty()) {
        state.SkipWithError("vkcube, Xvfb or lavapipe is missing (scripts/install-deps.sh)");
        return;
    }
    const int frames = frames_per_run();
    double wall = 0, cpu = 0, datagrams = 0;
    for (auto _ : state) {
        std::optional<RunTime> run = run_vkcube(config, frames);
        if (!run) {
            state.SkipWithError("vkcube failed");
            return;
        }
        state.SetIterationTime(run->wall_seconds / frames);
        wall += run->wall_seconds / frames;
        cpu += run->cpu_seconds / frames;
        datagrams += static_cast<double>(run->datagrams) / frames;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["wall_ms_per_frame"] = wall / iterations * 1e3;
    state.counters["cpu_ms_per_frame"] = cpu / iterations * 1e3;
    state.counters["datagrams_per_frame"] = datagrams / iterations;
}

void register_configs() {
    const std::map<std::string, std::string> overlay_off = {{"DIZIZORED_OVERLAY", "0"}};
    const std::map<std::string, std::string> overlay_on = {{"DIZIZORED_OVERLAY", "1"}};
    const std::pair<const char*, Config> configs[] = {
        {"no_layer", {Layer::none, {}}},
        {"pass_through_layer", {Layer::pass_through, {}}},
        {"ours_overlay_off", {Layer::ours, overlay_off}},
        {"ours_overlay_default", {Layer::ours, {}}},
        {"ours_overlay_7_items", {Layer::ours, overlay_on}},
        {"ours_overlay_13_items", {Layer::ours, overlay_on, kAllItems}},
    };
    std::vector<std::pair<const char*, Config>> all(std::begin(configs), std::end(configs));
    if (const char* before = std::getenv("VZ_BENCH_BEFORE_LAYER"); before != nullptr && *before != '\0') {
        all.push_back({"before_overlay_off", {Layer::before, overlay_off}});
        all.push_back({"before_overlay_7_items", {Layer::before, overlay_on}});
    }
    const char* repetitions = std::getenv("VZ_BENCH_REPETITIONS");
    const int repeat = repetitions != nullptr && std::atoi(repetitions) > 0 ? std::atoi(repetitions) : 10;
    for (const auto& [name, config] : all) {
        const std::string size = std::to_string(kSize.width) + "x" + std::to_string(kSize.height);
        benchmark::RegisterBenchmark(("vkcube_" + size + "/" + name).c_str(), BM_VkcubeFrame, config)
            ->Iterations(1)
            ->Repetitions(repeat)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_configs();
    return layerbench::run_interleaved(argc, argv);
}
