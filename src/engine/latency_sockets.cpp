/*
 * Chooses the socket paths, binds a datagram socket at each, and runs one receiver thread over all
 * of them until the handle is stopped. Binding is all or nothing: a failure on one path closes the
 * sockets and removes the files made so far. The handle and the thread share the state, the stop
 * request and the finished mark through shared pointers, so a thread that outlasts its handle
 * still has valid objects. Files are removed by held directory, name and identity, never by
 * resolving the path again. Stopping requests the end, waits for the mark, then joins or detaches.
 */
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
#include <utility>

#include "desktop/paths.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"
#include "base/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds how long a busy receiver can hold up the engine that is ending.
constexpr auto stop_wait_limit = 2s;
const char* const socket_file_name = "latency.sock";

// DIZIZORED_LATENCY_SOCKET with a leading "~/" taken as the home of HOME.
std::optional<fs::path> configured_socket_path() {
    auto configured = env_text("DIZIZORED_LATENCY_SOCKET");
    if (!configured) return std::nullopt;
    const char* home = std::getenv("HOME");
    // With HOME=/home/user, "~/run/l.sock" becomes "/home/user/run/l.sock". Without a usable HOME
    // the text is kept as it is, tilde included, and is then a relative path.
    if (configured->starts_with("~/") && home && trimmed_utf8_text(home)) {
        return fs::path(std::string(home) + "/" + configured->substr(2));
    }
    return fs::path(*configured);
}

fs::path primary_socket_path() {
    if (auto runtime = env_text("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "dizizored" / socket_file_name;
    if (auto runtime = desktop_runtime_dir(::getuid() == 0)) return *runtime / socket_file_name;
    // The user id keeps the sockets of different users apart in the shared /tmp.
    return "/tmp/dizizored-latency-" + std::to_string(::getuid()) + ".sock";
}

std::optional<fs::path> secondary_socket_path() {
    if (auto cache = desktop_cache_dir()) return *cache / socket_file_name;
    std::error_code error;
    // The error_code form does not throw for a working directory that has been deleted; there is
    // just no secondary path then.
    fs::path working_dir = fs::current_path(error);
    if (error) return std::nullopt;
    return home_cache_socket_path(working_dir);
}

std::optional<sockaddr_un> socket_address(const fs::path& path, int& error_number) {
    const std::string& text = path.native();
    sockaddr_un address{};
    // The kernel would end the path at an embedded zero byte and bind a shorter name than the one
    // asked for.
    if (text.find('\0') != std::string::npos) {
        error_number = EINVAL;
        return std::nullopt;
    }
    // Equal size is refused too, to leave room for the terminating zero: with Linux's 108-byte
    // sun_path the longest path is 107 bytes.
    if (text.size() >= sizeof address.sun_path) {
        error_number = ENAMETOOLONG;
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zero-initialised address supplies it.
    text.copy(address.sun_path, text.size());
    return address;
}

// A file left by an earlier engine or a crashed daemon would make the bind fail. Only the
// name itself goes: a link is removed, never what it points to.
void remove_stale_entry(int directory, const std::string& name) {
    // Linux answers EISDIR when a directory is unlinked without AT_REMOVEDIR. Other errors are
    // ignored: a missing name is the normal case, and an entry that stays makes the bind fail.
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno == EISDIR) {
        (void)::unlinkat(directory, name.c_str(), AT_REMOVEDIR);  // an empty directory only
    }
}

void remove_socket_files(std::vector<BoundSocketFile>& files) {
    for (const auto& file : files) remove_socket_file(file);
    // Clearing comes after the removals, which need the directory descriptors held by the entries.
    files.clear();
}

// Sets the stop flag, waits up to 2 s for the receiver thread and joins it, or detaches it,
// then removes the socket files. Does nothing the second time, nor for a moved-from handle.
void stop_receiver(LatencyReceiverHandle& handle) noexcept {
    if (handle.stopped) return;
    handle.stopped = true;
    if (handle.stop) handle.stop->request();

    // Moved out so that the handle is no longer joinable, whichever way the thread is let go.
    std::thread thread = std::move(handle.thread);
    if (thread.joinable()) {
        bool finished =
            handle.finished && handle.finished->wait_until(std::chrono::steady_clock::now() + stop_wait_limit);
        // A receiver still busy (a handler that takes long) closes its sockets when it gets back
        // to its poll.
        if (finished) thread.join();
        else thread.detach();
    }
    remove_socket_files(handle.socket_files);
    // Drops only the handle's references; a detached receiver keeps using its own copies.
    handle.state.reset();
    handle.stop.reset();
    handle.finished.reset();
}

}  // namespace

void LatencyReceiverFinished::mark() {
    {
        std::lock_guard lock(mutex_);
        marked_ = true;
    }
    // Notified after the lock is released, so a woken waiter need not block on it. The object
    // outlives the call even if the handle drops its reference, because the thread's closure holds
    // another.
    marked_cv_.notify_all();
}

bool LatencyReceiverFinished::is_marked() {
    std::lock_guard lock(mutex_);
    return marked_;
}

bool LatencyReceiverFinished::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns the mark itself, so a mark set before the call gives true at once and a spurious
    // wake-up does not end the wait.
    return marked_cv_.wait_until(lock, deadline, [&] { return marked_; });
}

std::optional<fs::path> home_cache_socket_path(const fs::path& working_dir) {
    // From /home/user/games/x the walk climbs to /home/user, whose parent is /home, and gives
    // /home/user/.cache/dizizored/latency.sock. The root has no relative part and ends the loop,
    // so /home itself or /srv/x gives none.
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
    // Repeats must go: binding the same path twice would remove the first socket's file as a stale
    // entry. The first occurrence stays, which keeps the primary path in front.
    std::vector<fs::path> unique;
    for (auto& candidate : candidates) {
        if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(std::move(candidate));
    }
    return unique;
}

Result<BoundLatencySocket> bind_latency_socket(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare file name has an empty parent and is bound in the working directory.
    auto directory = parent.empty() ? Result<UniqueFd>(UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
                                    : open_dir_creating(parent, 0777);
    if (!directory) return fail(directory.error());
    // The "." branch wraps its descriptor without looking at it, so a failed open shows up here as
    // an empty descriptor, with errno still set.
    if (!*directory) return fail(last_os_error_text());
    if (!parent.empty()) hand_path_to_desktop_user(parent, true);
    const std::string name = path.filename().string();
    // The name is unlinked and bound relative to the directory, so it has to be an entry inside
    // it.
    if (name.empty() || name == "." || name == "..") return fail(os_error_text(EINVAL));
    remove_stale_entry(directory->get(), name);

    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(last_os_error_text());
    // Games send to the path itself, so it must fit an address; the bind goes through the held
    // directory, so that no component of the path is resolved again.
    int error_number = 0;
    if (!socket_address(path, error_number)) return fail(os_error_text(error_number));
    // For descriptor 7 this gives "/proc/self/fd/7/latency.sock", which the kernel follows to the
    // directory already open.
    auto address = socket_address("/proc/self/fd/" + std::to_string(directory->get()) + "/" + name, error_number);
    if (!address) return fail(os_error_text(error_number));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return fail(last_os_error_text());
    }
    // Datagrams sent from now on carry their arrival time, however long they wait in the queue.
    enable_receive_time_stamps(socket.get());
    BoundLatencySocket bound{std::move(socket), BoundSocketFile{std::move(*directory), name}};
    BoundSocketFile& file = bound.file;
    struct stat info{};
    // Records which file was bound, for remove_socket_file to compare later. Not following links
    // keeps a link put under the name from passing its target's identity off as the socket's.
    if (::fstatat(file.directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        file.device = info.st_dev;
        file.inode = info.st_ino;
    }
    int flags = ::fcntl(bound.socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(bound.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        // The text is taken first because the system calls of the removal may overwrite errno.
        std::string text = last_os_error_text();
        // Closing a unix socket leaves its file behind, so it has to be removed explicitly.
        remove_socket_file(file);
        return fail(text);
    }
    // The desktop user's game sends to it; failing that, only root can.
    set_socket_file_mode(file.directory.get(), name, 0666);
    hand_path_to_desktop_user(path, false);
    return bound;
}

void remove_socket_file(const BoundSocketFile& file) {
    struct stat info{};
    if (!file.directory || ::fstatat(file.directory.get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Another file that has taken the name meanwhile, such as one bound by a newer engine, fails
    // the comparison and stays.
    if (!S_ISSOCK(info.st_mode) || info.st_dev != file.device || info.st_ino != file.inode) return;
    (void)::unlinkat(file.directory.get(), file.name.c_str(), 0);
}

bool set_socket_file_mode(int directory_fd, const std::string& name, mode_t mode) {
    // O_PATH is needed because a plain open of a socket file fails. Together with O_NOFOLLOW it
    // yields the link itself when the name is a link, which the S_ISSOCK test below then refuses.
    UniqueFd file(::openat(directory_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return false;
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) return false;
    // A second name could be a socket of someone else's that was linked here.
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) return false;
    // chmod through the descriptor: the name may have been replaced meanwhile, the file not.
    std::string through_descriptor = "/proc/self/fd/" + std::to_string(file.get());
    // fchmod does not accept an O_PATH descriptor, so the mode is set through the /proc link to
    // the held file.
    return ::chmod(through_descriptor.c_str(), mode) == 0;
}

std::optional<LatencyReceiverHandle> bind_latency_sockets(const LatencyConsole& console) {
    LatencyReceiverHandle handle;
    std::vector<UniqueFd> sockets;
    for (const auto& path : latency_socket_candidates()) {
        auto bound = bind_latency_socket(path);
        if (!bound) {
            sockets.clear();
            remove_socket_files(handle.socket_files);
            // Everything is undone already, so the handle's destructor has nothing left to stop.
            handle.stopped = true;
            console("Latency telemetry unavailable: " + bound.error());
            return std::nullopt;
        }
        handle.socket_paths.push_back(path);
        handle.socket_files.push_back(std::move(bound->file));
        sockets.push_back(std::move(bound->socket));
    }
    for (const auto& path : handle.socket_paths) console("Latency telemetry socket: " + path.string());

    handle.state = std::make_shared<LatencyReceiverState>();
    handle.stop = std::make_shared<LatencyReceiverStop>();
    handle.finished = std::make_shared<LatencyReceiverFinished>();
    // Shared so that this function can still close the sockets when the thread does not start.
    auto shared_sockets = std::make_shared<std::vector<UniqueFd>>(std::move(sockets));
    auto thread = spawn_named_thread("vuzazazide-latency", [sockets = shared_sockets, state = handle.state,
                                                            stop = handle.stop, finished = handle.finished] {
        // Marking from a destructor covers an exception as well as a normal return, so the
        // stopping side does not wait out its limit for a thread that has ended.
        struct MarkFinished {
            LatencyReceiverFinished& finished;
            ~MarkFinished() { finished.mark(); }
        } mark{*finished};
        run_latency_receiver(std::move(*sockets), state, stop);
    });
    if (!thread) {
        shared_sockets->clear();
        remove_socket_files(handle.socket_files);
        handle.stopped = true;
        return std::nullopt;
    }
    handle.thread = std::move(thread.value());
    return handle;
}

void stop_latency_receiver(std::optional<LatencyReceiverHandle>& handle) {
    if (handle) stop_receiver(*handle);
}

// The members start from their defaults, so the stop inside the assignment finds no thread and no
// files.
LatencyReceiverHandle::LatencyReceiverHandle(LatencyReceiverHandle&& other) noexcept { *this = std::move(other); }

LatencyReceiverHandle& LatencyReceiverHandle::operator=(LatencyReceiverHandle&& other) noexcept {
    if (this == &other) return *this;
    // Has to come first: assigning over a joinable std::thread ends the process, and the old
    // socket files would lose their last record.
    stop_receiver(*this);
    socket_paths = std::exchange(other.socket_paths, {});
    socket_files = std::exchange(other.socket_files, {});
    state = std::move(other.state);
    stop = std::move(other.stop);
    thread = std::move(other.thread);
    finished = std::move(other.finished);
    // Marks the source as stopped, so its destructor leaves the receiver that now belongs here
    // alone.
    stopped = std::exchange(other.stopped, true);
    return *this;
}

LatencyReceiverHandle::~LatencyReceiverHandle() { stop_receiver(*this); }
