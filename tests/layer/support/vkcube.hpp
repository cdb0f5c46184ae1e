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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/datagrams.hpp"
#include "support/process.hpp"
#include "support/screen_capture.hpp"

namespace layertest {

// A directory removed with everything in it at the end of the test; under /dev/shm when there
// is one (a file system the loader can list under emulation).
class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/dzlayer-run-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process with exactly the given environment, standard output and error in a file, and
// no descriptor of the test's but, when asked, one pipe end as descriptor 3. Killed (by pid) and
// reaped at the end unless it ended before.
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
        int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(log_fd);
            ::close(null_fd);
            return;
        }
        // Only async-signal-safe calls from here on.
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
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when killed), or none when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (!status_) status_ = vztest::wait_exit(pid_, timeout);
        return status_;
    }
    // SIGTERM, then SIGKILL when it does not end within a generous limit.
    void stop() {
        if (status_) return;
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(20));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A private X server on a display number it picks itself. With a framebuffer directory it keeps
// its screen there as a file (support/screen_capture.hpp reads it), on a black root window.
class Xvfb {
public:
    explicit Xvfb(const ScratchDir& dir, const std::string& screen = "320x240x24", const std::string& fbdir = "") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{VZ_XVFB, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        if (!fbdir.empty()) argv.insert(argv.end(), {"-fbdir", fbdir, "-br"});
        server_.emplace(argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir.file("xvfb.log"),
                        fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&ready, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (server_) server_->stop();
    }
    const std::string& display() const { return display_; }

private:
    std::optional<Child> server_;
    std::string display_;
};

// Collects what arrives on a receiver from a thread of its own while the receiver's owner does
// other work: a datagram socket's queue holds only a few datagrams, and vkcube sends many.
class DatagramCollector {
public:
    explicit DatagramCollector(DatagramReceiver& receiver)
        : thread_([this, &receiver] {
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
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> datagrams_;
    std::thread thread_;
};

enum class Manifest { explicit_layer, implicit_layer, implicit_disabled, none };

// The environment of vkcube on lavapipe on the display, with the layer found through the
// manifest (none: no layer at all) and reporting to the socket.
inline std::map<std::string, std::string> vkcube_environment(const ScratchDir& dir, const std::string& display,
                                                             Manifest manifest, const std::string& socket) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("home"));
    fs::create_directories(dir.file("run"));
    std::map<std::string, std::string> env = {
        {"DISPLAY", display},
        {"HOME", dir.file("home")},
        {"XDG_RUNTIME_DIR", dir.file("run")},
        {"XDG_DATA_HOME", dir.file("data")},
        {"XDG_DATA_DIRS", dir.file("no-data")},
        {"XDG_CONFIG_DIRS", dir.file("no-config")},
        {"VK_DRIVER_FILES", VZ_LAVAPIPE_ICD},
        {"VK_ICD_FILENAMES", VZ_LAVAPIPE_ICD},
        {"DIZIZORED_LATENCY_SOCKET", socket},
        {"PATH", "/usr/bin:/bin"},
    };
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

// vkcube's command line (under the emulator in the 32-bit build); frames 0 runs until stopped.
inline std::vector<std::string> vkcube_command(int frames, std::uint32_t width, std::uint32_t height) {
    std::vector<std::string> argv;
    if (std::string emulator = VZ_VKCUBE_EMULATOR; !emulator.empty()) argv.push_back(emulator);
    argv.push_back(VZ_VKCUBE);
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
// receiver of the run's own whose messages the run holds.
inline VkcubeRun run_vkcube(Manifest manifest, int frames = 3, const std::string& latency_socket = "") {
    ScratchDir dir;
    Xvfb xvfb(dir);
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

    std::map<std::string, std::string> env = vkcube_environment(dir, xvfb.display(), manifest, socket);
    std::vector<std::string> argv = vkcube_command(frames, 64, 64);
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
                              const std::function<bool(const Screen&)>& shown) {
    constexpr std::uint32_t kRoom = 200;  // around the window
    ScratchDir dir;
    std::filesystem::create_directories(dir.file("fb"));
    Xvfb xvfb(dir, std::to_string(width + kRoom) + "x" + std::to_string(height + kRoom) + "x24", dir.file("fb"));
    ScreenRun run;
    if (xvfb.display().empty()) {
        ADD_FAILURE() << "Xvfb did not start: " << vztest::read_file(dir.file("xvfb.log"));
        return run;
    }
    std::map<std::string, std::string> env = vkcube_environment(dir, xvfb.display(), manifest, dir.file("latency.sock"));
    for (const auto& [name, value] : extra_env) env[name] = value;
    {
        Child vkcube(vkcube_command(0, width, height), env, dir.file("vkcube.log"));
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

}  // namespace layertest
