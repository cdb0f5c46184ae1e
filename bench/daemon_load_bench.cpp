// The daemon under a mixed load of 64 clients for a fixed time: status, runtime applies and
// stops, boot-set changes, launcher-session lists, game runtimes, raw GPU reads and
// subscriptions, on the simulated GPU (the real engine over the fake driver libraries), while one
// client switches runtimes back to back. Status, reads and boot-set clients ask again at once;
// the other runtime-changing clients pause 100 ms between requests. Prints the answers slower than 1 s, the status latency
// during the switches, the time of one switch, and the time from SIGTERM to exit under the load.
//
//   daemon_load_bench [--daemon PATH] [--seconds N] [--clients N]
//
// Any daemon binary can be driven (an older build, for a before/after comparison); the fake
// driver libraries are taken from this build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vztest::OwnedChild;

constexpr auto kAnswerLimit = 5s;  // an answer later than this counts as none
// Clients that change the runtime besides the back-to-back switcher pause this long between
// requests, as a desktop application would; everything else asks again at once.
constexpr auto kDesktopPause = 100ms;

struct Options {
    std::string daemon = VZ_DAEMON_BINARY;
    int seconds = 10;
    int clients = 64;
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--daemon") options.daemon = argv[i + 1];
        if (name == "--seconds") options.seconds = std::max(1, std::atoi(argv[i + 1]));
        if (name == "--clients") options.clients = std::max(8, std::atoi(argv[i + 1]));
    }
    return options;
}

std::string fake_driver_dir() {
    return (std::filesystem::path(VZ_DAEMON_BINARY).parent_path() / "fakes" / "gpu").string();
}

// The daemon on a socket in a temp dir, its state files there too, on the simulated GPU.
class LoadedDaemon {
public:
    explicit LoadedDaemon(const std::string& binary) {
        socket_ = dir_.file("daemon.sock");
        vztest::write_file(dir_.file("scenario.json"), "{}");
        vztest::Rtd3Tree(dir_.file("sysfs"), dir_.file("proc-nvidia")).add(vztest::desktop_gpu());
        vztest::EnvChanges env{{{"VUZAZAZIDE_TEST_STATE_FILE", dir_.file("active-runtime.json")},
                                {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir_.file("boot-runtime.json")},
                                {"VUZAZAZIDE_SAVINGS_STATE_FILE", dir_.file("energy-savings.json")},
                                {"DIZIZORED_OVERLAY_STATE", dir_.file("overlay-state.txt")},
                                {"DIZIZORED_LATENCY_SOCKET", dir_.file("latency.sock")},
                                {"VUZAZAZIDE_TEST_RTD3_SYSFS", dir_.file("sysfs")},
                                {"VUZAZAZIDE_TEST_RTD3_PROC", dir_.file("proc-nvidia")},
                                {"DIZIZORED_DAEMON_ALLOWED_UID", std::to_string(::getuid())},
                                {"LD_LIBRARY_PATH", fake_driver_dir()},
                                {"VZ_FAKE_GPU_SCENARIO", dir_.file("scenario.json")}},
                               {"VUZAZAZIDE_TEST_INERT_ENGINE"}};
        child_ = vztest::spawn(binary, {"serve", "--socket", socket_}, env, "", dir_.file("stderr.log"));
        ready_ = vztest::eventually([&] {
            return vztest::read_file(dir_.file("stderr.log")).find("listening on ") != std::string::npos ||
                   child_.poll().has_value();
        });
        ready_ = ready_ && !child_.poll().has_value();
    }
    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }
    OwnedChild& child() { return child_; }

private:
    vztest::TempDir dir_;
    std::string socket_;
    OwnedChild child_;
    bool ready_ = false;
};

// Latencies of one kind of request, in seconds; an unanswered request counts as kAnswerLimit.
struct Samples {
    std::mutex mutex;
    std::vector<double> seconds;
    void add(double value) {
        std::lock_guard lock(mutex);
        seconds.push_back(value);
    }
    double percentile(double p) {
        std::lock_guard lock(mutex);
        if (seconds.empty()) return 0.0;
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seconds.size();
    }
    std::size_t over(double limit) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s > limit; }));
    }
};

struct Load {
    std::atomic<bool> running{true};
    Samples all;
    Samples status;
    Samples switches;
    std::atomic<std::size_t> unanswered{0};
    std::mutex slow_mutex;
    std::map<std::string, std::size_t> slow;  // answers over 1 s by the start of their request
};

std::string spec_text(const std::string& mode) {
    nlohmann::json spec = vztest::sample_spec(mode);
    spec["gpu"]["uuid"] = vztest::kSimulatedGpu;
    return spec.dump();
}

// One client sending one kind of request after another until the load ends. A connection that
// got no answer is replaced by a fresh one.
void drive(Load& load, const std::string& socket, std::vector<std::string> requests, Samples* kind,
           std::chrono::milliseconds pause) {
    auto client = std::make_unique<vztest::Client>(socket);
    for (std::size_t i = 0; load.running.load(); ++i) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        const auto begin = Clock::now();
        std::optional<std::string> answer;
        if (client->send_raw(requests[i % requests.size()] + "\n")) answer = client->read_line(kAnswerLimit);
        if (!load.running.load()) return;
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (!answer) {
            load.unanswered.fetch_add(1);
            seconds = std::chrono::duration<double>(kAnswerLimit).count();
            client = std::make_unique<vztest::Client>(socket);
        }
        load.all.add(seconds);
        if (kind) kind->add(seconds);
        if (seconds > 1.0) {
            std::lock_guard lock(load.slow_mutex);
            const std::string& request = requests[i % requests.size()];
            load.slow[request.substr(0, request.find(',') == std::string::npos ? request.size() : request.find(','))]++;
        }
    }
}

// A subscriber that reads its stream until the load ends.
void subscribe(Load& load, const std::string& socket) {
    int fd = vztest::connect_unix(socket);
    if (fd < 0) return;
    const std::string line = "{\"method\":\"subscribe_launcher_sessions\"}\n";
    (void)!::write(fd, line.data(), line.size());
    std::string buffer;
    while (load.running.load()) (void)vztest::read_line_from(fd, buffer, 200ms);
    ::close(fd);
}

struct Figures {
    std::size_t answers = 0;
    std::size_t over_1s = 0;
    std::size_t unanswered = 0;
    double status_p50_ms = 0;
    double status_p99_ms = 0;
    std::size_t switches = 0;
    double switch_p50_ms = 0;
    double solo_switch_ms = 0;
    double slowest_s = 0;
    double sigterm_to_exit_s = -1;
};

Figures run(const Options& options) {
    Figures figures;
    LoadedDaemon daemon(options.daemon);
    if (!daemon.ready()) {
        std::fprintf(stderr, "daemon did not start: %s\n", options.daemon.c_str());
        return figures;
    }
    const std::string& socket = daemon.socket();
    const std::string apply_static = R"({"method":"apply_runtime_spec","spec":)" + spec_text("static") + "}";
    const std::string apply_stock = R"({"method":"apply_runtime_spec","spec":)" + spec_text("stock") + "}";
    const std::string stop = R"({"method":"stop_runtime_profile"})";
    const std::string status = R"({"method":"status"})";
    const std::string set_boot = R"({"method":"set_boot_runtime_spec","spec":)" + spec_text("static") + "}";
    const std::string clear_boot = R"({"method":"clear_boot_runtime_spec"})";
    const std::string read_boot = R"({"method":"boot_runtime_spec"})";
    const std::string sessions = R"({"method":"launcher_sessions"})";
    const std::string telemetry = R"({"method":"gpu_telemetry","gpu_index":0})";

    // One switch on its own, before the load: an apply that replaces a running engine.
    {
        vztest::Client alone(socket);
        Samples solo;
        (void)alone.request(apply_stock);
        for (int i = 0; i < 10; ++i) {
            const auto begin = Clock::now();
            auto answer = alone.request(i % 2 ? apply_stock : apply_static);
            solo.add(std::chrono::duration<double>(Clock::now() - begin).count());
            if (!answer || answer->rfind(R"({"ok":true,"result":{"started":true,)", 0) != 0) {
                std::fprintf(stderr, "a switch failed: %s\n", answer ? answer->substr(0, 200).c_str() : "no answer");
            }
        }
        figures.solo_switch_ms = solo.percentile(0.5) * 1000.0;
    }

    // Games for the game runtimes: processes that run until the end.
    std::vector<OwnedChild> games;
    for (int i = 0; i < 2; ++i) games.push_back(vztest::idle_child());

    Load load;
    std::vector<std::thread> threads;
    // One client switches runtimes back to back; each apply replaces the running engine.
    threads.emplace_back(drive, std::ref(load), socket, std::vector<std::string>{apply_static, apply_stock},
                         &load.switches, 0ms);
    const int others = options.clients - 1;
    for (int i = 0; i < others; ++i) {
        switch (i % 8) {
            case 0:
            case 1:
            case 2:
                threads.emplace_back(drive, std::ref(load), socket, std::vector<std::string>{status}, &load.status,
                                     0ms);
                break;
            case 3:
                threads.emplace_back(drive, std::ref(load), socket,
                                     std::vector<std::string>{apply_stock, stop, apply_static, stop}, nullptr,
                                     kDesktopPause);
                break;
            case 4:
                threads.emplace_back(drive, std::ref(load), socket,
                                     std::vector<std::string>{set_boot, read_boot, clear_boot}, nullptr, 0ms);
                break;
            case 5:
                threads.emplace_back(drive, std::ref(load), socket, std::vector<std::string>{sessions, telemetry},
                                     nullptr, 0ms);
                break;
            case 6: {
                const pid_t game = games[static_cast<std::size_t>(i / 8) % games.size()].pid();
                const std::string start = R"({"method":"start_game_runtime_profile","watch_pid":)" +
                                          std::to_string(game) + R"(,"app_id":"bench","spec":)" +
                                          spec_text("stock") + "}";
                threads.emplace_back(drive, std::ref(load), socket, std::vector<std::string>{start, status}, nullptr,
                                     kDesktopPause);
                break;
            }
            default:
                threads.emplace_back(subscribe, std::ref(load), socket);
                break;
        }
    }

    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    {
        std::lock_guard lock(load.slow_mutex);
        for (const auto& [request, count] : load.slow) std::printf("  over 1 s: %zu x %s\n", count, request.c_str());
    }
    figures.answers = load.all.size();
    figures.slowest_s = load.all.percentile(1.0);
    figures.over_1s = load.all.over(1.0);
    figures.unanswered = load.unanswered.load();
    figures.status_p50_ms = load.status.percentile(0.50) * 1000.0;
    figures.status_p99_ms = load.status.percentile(0.99) * 1000.0;
    figures.switches = load.switches.size();
    figures.switch_p50_ms = load.switches.percentile(0.50) * 1000.0;

    // SIGTERM while the load still runs.
    const auto signalled = Clock::now();
    daemon.child().signal(SIGTERM);
    auto exited = daemon.child().wait(60s);
    if (exited) figures.sigterm_to_exit_s = std::chrono::duration<double>(Clock::now() - signalled).count();

    load.running.store(false);
    for (auto& thread : threads) thread.join();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    std::printf("daemon: %s\nclients: %d, seconds: %d\n", options.daemon.c_str(), options.clients, options.seconds);
    Figures figures = run(options);
    std::printf("answers: %zu\n", figures.answers);
    std::printf("answers over 1 s: %zu (of which none within %lld s: %zu), slowest %.2f s\n", figures.over_1s,
                static_cast<long long>(kAnswerLimit.count()), figures.unanswered, figures.slowest_s);
    std::printf("status during switches: p50 %.2f ms, p99 %.2f ms\n", figures.status_p50_ms, figures.status_p99_ms);
    std::printf("one runtime switch on its own (apply replacing a running engine, p50 of 10): %.1f ms\n",
                figures.solo_switch_ms);
    std::printf("back-to-back switches under the load: %zu, p50 %.1f ms (queueing included)\n", figures.switches,
                figures.switch_p50_ms);
    if (figures.sigterm_to_exit_s >= 0) {
        std::printf("SIGTERM to exit under load: %.2f s\n", figures.sigterm_to_exit_s);
    } else {
        std::printf("SIGTERM to exit under load: no exit within 60 s\n");
    }
    return 0;
}
