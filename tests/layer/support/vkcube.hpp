// Test support: the built layer in a real Vulkan application. vkcube draws frames on lavapipe
// under a private Xvfb, with the layer found by the real loader through its explicit or its
// implicit manifest, and its reports going to the socket named by DIZIZORED_LATENCY_SOCKET. The
// 32-bit build runs the i386 vkcube under qemu; the loader is then given files, never
// directories on ext4 to list, which it cannot do under emulation (manifest directories go to
// /dev/shm). Header-only: used by the layer's tests and by the tests that run the daemon too.
// Needs the VZ_VKCUBE, VZ_XVFB, VZ_LAVAPIPE_ICD, VZ_LAYER_* definitions of the build.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/datagrams.hpp"
#include "support/lavapipe_environment.hpp"
#include "support/process.hpp"
#include "support/screen_capture.hpp"
#include "support/xvfb.hpp"

namespace layertest {

// Collects what arrives on a receiver from a thread of its own while the receiver's owner does
// other work: a datagram socket's queue holds only a few datagrams (10 by default), and vkcube
// sends many; the layer drops what does not fit rather than wait. The thread asks to run ahead
// of ordinary processes, so that a busy machine does not make it fall behind and the test count
// drops the layer was right to make.
class DatagramCollector {
public:
    explicit DatagramCollector(DatagramReceiver& receiver)
        : thread_([this, &receiver] {
              run_ahead_of_ordinary_processes();
              while (!stop_) {
                  if (auto datagram = receiver.receive(std::chrono::milliseconds(20))) {
                      std::lock_guard lock(mutex_);
                      datagrams_.push_back(std::move(*datagram));
                  }
              }
              for (auto& datagram : receiver.drain()) {
                  std::lock_guard lock(mutex_);
                  datagrams_.push_back(std::move(datagram));
              }
          }) {}
    ~DatagramCollector() { finish(); }
    DatagramCollector(const DatagramCollector&) = delete;
    DatagramCollector& operator=(const DatagramCollector&) = delete;

    // Stops collecting and returns everything collected.
    std::vector<std::string> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return datagrams_;
    }

private:
    // Real-time scheduling where the test may have it (root), else the highest niceness; the
    // thread only waits and copies, so it takes the CPU for moments.
    static void run_ahead_of_ordinary_processes() {
        sched_param lowest_real_time{};
        lowest_real_time.sched_priority = 1;
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &lowest_real_time) == 0) return;
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -20);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> datagrams_;
    std::thread thread_;
};

enum class Manifest { explicit_layer, implicit_layer, implicit_disabled, none };

// One width's vkcube on that width's lavapipe: the program, the emulator it runs under (none
// for the native width) and lavapipe's driver manifest. By default those of the build's width.
struct VkcubeProgram {
    std::string vkcube = VZ_VKCUBE;
    std::string emulator = VZ_VKCUBE_EMULATOR;
    std::string icd = VZ_LAVAPIPE_ICD;
};

// The environment of vkcube on lavapipe on the display, with the build's layer found through
// the manifest (none: no layer of the build's) and reporting to the socket.
inline std::map<std::string, std::string> vkcube_environment(const ScratchDir& dir, const std::string& display,
                                                             Manifest manifest, const std::string& socket,
                                                             const VkcubeProgram& program = {}) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> env = lavapipe_environment(dir, display, socket, program.icd);
    if (manifest == Manifest::explicit_layer) {
        env["VK_LAYER_PATH"] = VZ_LAYER_EXPLICIT_MANIFEST;
        env["VK_INSTANCE_LAYERS"] = VZ_LAYER_NAME;
        env["DIZIZORED"] = "1";
    } else if (manifest != Manifest::none) {
        fs::path layers = dir.file("data") + "/vulkan/implicit_layer.d";
        fs::create_directories(layers);
        fs::copy_file(VZ_LAYER_IMPLICIT_MANIFEST, layers / fs::path(VZ_LAYER_IMPLICIT_MANIFEST).filename());
        env["DIZIZORED_LATENCY_LAYER"] = "1";
        if (manifest == Manifest::implicit_disabled) env["DIZIZORED_LATENCY_LAYER_DISABLE"] = "1";
    }
    return env;
}

// vkcube's command line (under the emulator for the 32-bit one); frames 0 runs until stopped.
inline std::vector<std::string> vkcube_command(int frames, std::uint32_t width, std::uint32_t height,
                                               const VkcubeProgram& program = {}) {
    std::vector<std::string> argv;
    if (!program.emulator.empty()) argv.push_back(program.emulator);
    argv.push_back(program.vkcube);
    if (frames > 0) argv.insert(argv.end(), {"--c", std::to_string(frames)});
    argv.insert(argv.end(), {"--width", std::to_string(width), "--height", std::to_string(height), "--suppress_popups"});
    return argv;
}


struct VkcubeRun {
    std::optional<int> status;
    std::string log;
    std::vector<nlohmann::json> messages;  // what the run's own receiver collected

    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& message : messages) n += message.value("event", "") == event ? 1 : 0;
        return n;
    }
};

// Runs vkcube for the frames; the layer reports to latency_socket, or, when it is empty, to a
// receiver of the run's own whose messages the run holds. extra_env adds to or overrides the
// environment (another way to find a layer, with Manifest::none).
inline VkcubeRun run_vkcube(Manifest manifest, int frames = 3, const std::string& latency_socket = "",
                            const VkcubeProgram& program = {},
                            const std::map<std::string, std::string>& extra_env = {}) {
    ScratchDir dir;
    Xvfb xvfb(VZ_XVFB, dir);
    if (xvfb.display().empty()) {
        ADD_FAILURE() << "Xvfb did not start: " << vztest::read_file(dir.file("xvfb.log"));
        return {};
    }
    std::optional<DatagramReceiver> receiver;
    std::optional<DatagramCollector> collector;
    std::string socket = latency_socket;
    if (socket.empty()) {
        receiver.emplace(dir.file("latency.sock"));
        collector.emplace(*receiver);
        socket = receiver->path();
    }

    std::map<std::string, std::string> env = vkcube_environment(dir, xvfb.display(), manifest, socket, program);
    for (const auto& [name, value] : extra_env) env[name] = value;
    std::vector<std::string> argv = vkcube_command(frames, 64, 64, program);
    VkcubeRun run;
    {
        Child vkcube(argv, env, dir.file("vkcube.log"));
        run.status = vkcube.wait(std::chrono::seconds(150));
    }
    run.log = vztest::read_file(dir.file("vkcube.log"));
    if (collector) {
        for (const auto& datagram : collector->finish()) run.messages.push_back(parse_message(datagram));
    }
    return run;
}

// A vkcube run watched on the screen of its Xvfb.
struct ScreenRun {
    std::optional<Screen> screen;  // the window as last looked at
    bool seen = false;             // the screen showed what was waited for
    std::string log;
};

// Runs vkcube in a window of the given size on a private Xvfb, with the layer (or none) and
// extra environment, and looks at the window every few frames until shown says it shows what
// the test waits for; then vkcube is ended. Gives up after a generous limit or when vkcube ends
// by itself. The window is found on the screen as the first pixel that is not the black root's
// (vkcube is placed by the X server, not at the origin).
inline ScreenRun watch_vkcube(Manifest manifest, std::uint32_t width, std::uint32_t height,
                              const std::map<std::string, std::string>& extra_env,
                              const std::function<bool(const Screen&)>& shown, const VkcubeProgram& program = {}) {
    constexpr std::uint32_t kRoom = 200;  // around the window
    ScratchDir dir;
    std::filesystem::create_directories(dir.file("fb"));
    Xvfb xvfb(VZ_XVFB, dir, std::to_string(width + kRoom) + "x" + std::to_string(height + kRoom) + "x24",
              dir.file("fb"));
    ScreenRun run;
    if (xvfb.display().empty()) {
        ADD_FAILURE() << "Xvfb did not start: " << vztest::read_file(dir.file("xvfb.log"));
        return run;
    }
    std::map<std::string, std::string> env =
        vkcube_environment(dir, xvfb.display(), manifest, dir.file("latency.sock"), program);
    for (const auto& [name, value] : extra_env) env[name] = value;
    {
        Child vkcube(vkcube_command(0, width, height, program), env, dir.file("vkcube.log"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(80);
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<Screen> screen = read_xvfb_screen(dir.file("fb") + "/Xvfb_screen0");
            std::optional<ScreenPoint> corner = screen ? first_lit_pixel(*screen) : std::nullopt;
            std::optional<Screen> window = corner ? crop(*screen, corner->x, corner->y, width, height) : std::nullopt;
            if (window) run.screen = std::move(window);
            if (window && shown(*run.screen)) {
                run.seen = true;
                break;
            }
            if (vkcube.wait(std::chrono::milliseconds(100))) break;  // it ended by itself
        }
    }
    run.log = vztest::read_file(dir.file("vkcube.log"));
    return run;
}

// The key=value lines of the overlay state file the daemon writes for the game.
inline std::map<std::string, std::string> overlay_state(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream lines(vztest::read_file(path));
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace layertest
