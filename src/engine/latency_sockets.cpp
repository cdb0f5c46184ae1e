#include "engine/latency_sockets.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

#include "paths.hpp"
#include "sys.hpp"
#include "threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto stop_wait_limit = 2s;
constexpr auto stop_poll_interval = 20ms;
const char* const socket_file_name = "latency.sock";

// DIZIZORED_LATENCY_SOCKET with a leading "~/" taken as the home of HOME.
std::optional<fs::path> configured_socket_path() {
    auto configured = env_text("DIZIZORED_LATENCY_SOCKET");
    if (!configured) return std::nullopt;
    const char* home = std::getenv("HOME");
    if (configured->starts_with("~/") && home && trimmed_utf8_text(home)) {
        return fs::path(std::string(home) + "/" + configured->substr(2));
    }
    return fs::path(*configured);
}

fs::path primary_socket_path() {
    if (auto runtime = env_text("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "dizizored" / socket_file_name;
    if (auto runtime = desktop_runtime_dir(::getuid() == 0)) return *runtime / socket_file_name;
    return "/tmp/dizizored-latency-" + std::to_string(::getuid()) + ".sock";
}

std::optional<fs::path> secondary_socket_path() {
    if (auto cache = desktop_cache_dir()) return *cache / socket_file_name;
    std::error_code error;
    fs::path working_dir = fs::current_path(error);
    if (error) return std::nullopt;
    return home_cache_socket_path(working_dir);
}

std::optional<sockaddr_un> socket_address(const fs::path& path, int& error_number) {
    const std::string& text = path.native();
    sockaddr_un address{};
    if (text.find('\0') != std::string::npos) {
        error_number = EINVAL;
        return std::nullopt;
    }
    if (text.size() >= sizeof address.sun_path) {
        error_number = ENAMETOOLONG;
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    text.copy(address.sun_path, text.size());
    return address;
}

void remove_files(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

struct BoundSockets {
    std::vector<fs::path> paths;
    std::vector<UniqueFd> sockets;
};

// One candidate: its directory, a fresh socket bound at the path, non-blocking, writable by
// everyone, given to the desktop user. The error text of the first failing step otherwise;
// removes its own file when it fails after binding.
Result<UniqueFd> bind_socket_at(const fs::path& path) {
    std::error_code error;
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);  // 0777 before the umask
        if (error) return fail(os_error_text(error.value()));
        hand_path_to_desktop_user(parent, true);
    }
    // A file left by an earlier engine or a crashed daemon would make the bind fail.
    if (fs::exists(path, error)) fs::remove(path, error);

    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(last_os_error_text());
    int error_number = 0;
    auto address = socket_address(path, error_number);
    if (!address) return fail(os_error_text(error_number));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return fail(last_os_error_text());
    }
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        std::string text = last_os_error_text();
        remove_files({path});
        return fail(text);
    }
    // The desktop user's game sends to it; failing that, only root can.
    set_socket_file_mode(path, 0666);
    hand_path_to_desktop_user(path, false);
    return socket;
}

}  // namespace

std::optional<fs::path> home_cache_socket_path(const fs::path& working_dir) {
    for (fs::path dir = working_dir; dir.has_relative_path(); dir = dir.parent_path()) {
        if (dir.parent_path() == "/home") return dir / ".cache" / "dizizored" / socket_file_name;
    }
    return std::nullopt;
}

std::vector<fs::path> latency_socket_candidates() {
    std::vector<fs::path> candidates;
    auto configured = configured_socket_path();
    candidates.push_back(configured ? *configured : primary_socket_path());
    if (!configured) {
        if (auto secondary = secondary_socket_path()) candidates.push_back(*secondary);
    }
    std::vector<fs::path> unique;
    for (auto& candidate : candidates) {
        if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(std::move(candidate));
    }
    return unique;
}

bool set_socket_file_mode(const fs::path& path, mode_t mode) {
    UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return false;
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) return false;
    // A second name could be a socket of someone else's that was linked here.
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) return false;
    // chmod through the descriptor: the name may have been replaced meanwhile, the file not.
    std::string through_descriptor = "/proc/self/fd/" + std::to_string(file.get());
    return ::chmod(through_descriptor.c_str(), mode) == 0;
}

std::optional<LatencyReceiverHandle> bind_latency_sockets(const LatencyConsole& console) {
    BoundSockets bound;
    for (const auto& path : latency_socket_candidates()) {
        auto socket = bind_socket_at(path);
        if (!socket) {
            bound.sockets.clear();
            remove_files(bound.paths);
            console("Latency telemetry unavailable: " + socket.error());
            return std::nullopt;
        }
        bound.paths.push_back(path);
        bound.sockets.push_back(std::move(socket.value()));
    }
    for (const auto& path : bound.paths) console("Latency telemetry socket: " + path.string());

    LatencyReceiverHandle handle;
    handle.socket_paths = bound.paths;
    handle.state = std::make_shared<LatencyReceiverState>();
    handle.stop = std::make_shared<std::atomic<bool>>(false);
    handle.finished = std::make_shared<std::atomic<bool>>(false);
    auto sockets = std::make_shared<std::vector<UniqueFd>>(std::move(bound.sockets));
    auto thread = spawn_named_thread("vuzazazide-latency", [sockets, state = handle.state, stop = handle.stop,
                                                            finished = handle.finished] {
        struct MarkFinished {
            std::atomic<bool>& finished;
            ~MarkFinished() { finished = true; }
        } mark{*finished};
        run_latency_receiver(std::move(*sockets), state, stop);
    });
    if (!thread) {
        sockets->clear();
        remove_files(handle.socket_paths);
        return std::nullopt;
    }
    handle.thread = std::move(thread.value());
    return handle;
}

void stop_latency_receiver(std::optional<LatencyReceiverHandle>& handle) {
    if (!handle || handle->stopped) return;
    handle->stopped = true;
    *handle->stop = true;

    std::thread thread = std::move(handle->thread);
    if (thread.joinable()) {
        auto deadline = std::chrono::steady_clock::now() + stop_wait_limit;
        while (!*handle->finished && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(stop_poll_interval);
        }
        // A receiver still running closes its sockets at its next look at the stop flag.
        if (*handle->finished) thread.join();
        else thread.detach();
    }
    remove_files(handle->socket_paths);
    handle->state.reset();
    handle->stop.reset();
    handle->finished.reset();
}
