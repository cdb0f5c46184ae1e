// What the layer costs a real application per frame: vkcube on lavapipe, 800x600, under a
// private Xvfb, in six configurations run interleaved (Google Benchmark's random interleaving of
// repetitions): no layer; a pass-through layer (bench/passthrough_layer, a layer that only looks
// its queue up and passes presents on); ours with the overlay off (DIZIZORED_OVERLAY=0), by
// default (switch not set, no settings file: the line is not drawn), drawing the default 7
// items, and drawing all 13.
//
// Each repetition is one vkcube run of 3,000 frames, start-up and shut-down included (a few
// hundred milliseconds, alike in every configuration): counters wall_ms_per_frame and
// cpu_ms_per_frame (user + system time of all of vkcube's threads, lavapipe's rasterizer
// included), the time column being the wall time per frame. vkcube presents in immediate mode,
// so no frame waits for a display and every cost shows.
//
//   build/bench/layer_overlay_vkcube_bench                              (10 repetitions each)
//   VZ_BENCH_REPETITIONS=30 build/bench/layer_overlay_vkcube_bench
// The machine may be busy: compare medians, and repeat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 3'000;
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// The daemon's state file as it stands while a runtime runs, and settings naming all 13 items.
const char* const kStateFile =
    "version=1\nupdated_unix_ns=1700000000000000000\ngpu_index=0\nclock_mhz=1905\nvoltage_mv=912\npower_w=212\n"
    "gpu_util_pct=97\ncpu_util_pct=41\ncpu_peak_thread_pct=88\nfan_pct=55\ntemperature_c=68\nuv_offset_mv=-75\n"
    "present_fps=143\nfps_source=nvapi-base-frame-marker\nframegen_fps=286\nframegen_active=1\nlatency_ms=18\n"
    "display_latency_ms=7\nprofile_tier=Balanced\nprofile_tier_key=balanced\nprofile_id=uv-875mv-1905mhz\nadaptive=1\n";
const char* const kAllItems =
    "enabled = true\nitems = [\"base_fps\", \"fg_fps\", \"latency_ms\", \"clock_mhz\", \"voltage_mv\", \"power_w\", "
    "\"profile\", \"gpu_util_pct\", \"cpu_util_pct\", \"cpu_peak_thread_pct\", \"fan_pct\", \"temperature_c\", "
    "\"uv_offset_mv\"]\n";

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = "/tmp/dzlayer-vkcube-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child with exactly this environment and its output in a file; killed and reaped by pid if
// it is still running when this goes.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& log,
          int inherit_as_3 = -1) {
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(null_fd, 0);
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            if (inherit_as_3 >= 0) ::dup2(inherit_as_3, 3);
            ::close_range(inherit_as_3 >= 0 ? 4 : 3, ~0u, 0);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(log_fd);
        ::close(null_fd);
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the end; the exit status and the CPU time of the process and its threads.
    int wait(double& cpu_seconds) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid_, &status, 0, &usage) != pid_) return -1;
        ended_ = true;
        cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                      usage.ru_stime.tv_usec / 1e6;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

// One X server for the whole program.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string screen = std::to_string(kWidth + 200) + "x" + std::to_string(kHeight + 200) + "x24";
        server_.emplace(std::vector<std::string>{VZ_XVFB, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                                 "-noreset"},
                        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_.file("xvfb.log"), fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&ready, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    ScratchDir dir_;
    std::optional<Child> server_;
    std::string display_;
};

// The daemon's end of the latency socket, emptied by a thread as the daemon's receiver does.
class Receiver {
public:
    Receiver() : path_(dir_.file("latency.sock")) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        timeval timeout{0, 100'000};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        thread_ = std::thread([this] {
            char datagram[2048];
            while (!stop_) (void)::recv(socket_, datagram, sizeof datagram, 0);
        });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    const std::string& path() const { return path_; }

private:
    ScratchDir dir_;
    std::string path_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Xvfb& xvfb() {
    static Xvfb server;
    return server;
}

Receiver& receiver() {
    static Receiver socket;
    return socket;
}

enum class Layer { none, pass_through, ours };

struct Config {
    Layer layer;
    std::map<std::string, std::string> overlay_env;  // values with "@" stand for files of the run
    const char* settings = nullptr;                  // overlay.toml of the run
};

struct RunTime {
    double wall_seconds = 0;
    double cpu_seconds = 0;
};

// One vkcube run of the frames; none when it failed (its log goes to standard error).
std::optional<RunTime> run_vkcube(const Config& config, int frames) {
    ScratchDir dir;
    fs::create_directories(dir.file("home"));
    fs::create_directories(dir.file("run"));
    std::ofstream(dir.file("overlay-state.txt")) << kStateFile;
    std::map<std::string, std::string> env = {
        {"DISPLAY", xvfb().display()},
        {"HOME", dir.file("home")},
        {"XDG_RUNTIME_DIR", dir.file("run")},
        {"XDG_DATA_HOME", dir.file("data")},
        {"XDG_DATA_DIRS", dir.file("no-data")},
        {"XDG_CONFIG_DIRS", dir.file("no-config")},
        {"VK_DRIVER_FILES", VZ_LAVAPIPE_ICD},
        {"VK_ICD_FILENAMES", VZ_LAVAPIPE_ICD},
        {"DIZIZORED_LATENCY_SOCKET", receiver().path()},
        {"DIZIZORED_OVERLAY_STATE", dir.file("overlay-state.txt")},
        {"PATH", "/usr/bin:/bin"},
    };
    if (config.layer == Layer::pass_through) {
        env["VK_LAYER_PATH"] = VZ_PASSTHROUGH_LAYER_MANIFEST;
        env["VK_INSTANCE_LAYERS"] = VZ_PASSTHROUGH_LAYER_NAME;
    } else if (config.layer == Layer::ours) {
        env["VK_LAYER_PATH"] = VZ_LAYER_EXPLICIT_MANIFEST;
        env["VK_INSTANCE_LAYERS"] = VZ_LAYER_NAME;
    }
    for (const auto& [name, value] : config.overlay_env) env[name] = value;
    if (config.settings != nullptr) {
        std::ofstream(dir.file("overlay.toml")) << config.settings;
        env["DIZIZORED_OVERLAY_CONFIG"] = dir.file("overlay.toml");
    }

    const std::vector<std::string> argv = {VZ_VKCUBE, "--c", std::to_string(frames), "--width",
                                           std::to_string(kWidth), "--height", std::to_string(kHeight),
                                           "--present_mode", "0", "--suppress_popups"};
    const auto start = std::chrono::steady_clock::now();
    Child vkcube(argv, env, dir.file("vkcube.log"));
    RunTime time;
    const int status = vkcube.wait(time.cpu_seconds);
    time.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        std::ifstream log(dir.file("vkcube.log"));
        std::fprintf(stderr, "vkcube ended with %d:\n%s\n", status,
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
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        std::optional<RunTime> run = run_vkcube(config, kFrames);
        if (!run) {
            state.SkipWithError("vkcube failed");
            return;
        }
        state.SetIterationTime(run->wall_seconds / kFrames);
        wall += run->wall_seconds / kFrames;
        cpu += run->cpu_seconds / kFrames;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["wall_ms_per_frame"] = wall / iterations * 1e3;
    state.counters["cpu_ms_per_frame"] = cpu / iterations * 1e3;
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
    const char* repetitions = std::getenv("VZ_BENCH_REPETITIONS");
    const int repeat = repetitions != nullptr && std::atoi(repetitions) > 0 ? std::atoi(repetitions) : 10;
    for (const auto& [name, config] : configs) {
        benchmark::RegisterBenchmark((std::string("vkcube_800x600/") + name).c_str(), BM_VkcubeFrame, config)
            ->Iterations(1)
            ->Repetitions(repeat)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Interleaved unless asked otherwise: a busy machine then weighs on every configuration alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "random_interleaving") != nullptr;
    if (!given) args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    register_configs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
