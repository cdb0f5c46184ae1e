// Latency telemetry sockets: the unix datagram sockets an engine binds for the games' latency
// layers, the receiver thread over them, and their removal when the engine ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "profile/latency_rx.hpp"
#include "base/result.hpp"
#include "base/sys.hpp"

// A socket file the engine bound, held through its directory: setting its mode and removing
// it later never resolve a path again, which the desktop user could have changed meanwhile.
struct BoundSocketFile {
    UniqueFd directory;
    std::string name;
    dev_t device = 0;  // identity of the file bound, so only that file is ever removed
    ino_t inode = 0;
};

// One bound latency socket and its file.
struct BoundLatencySocket {
    UniqueFd socket;
    BoundSocketFile file;
};

// Marked by the receiver thread as it ends; the engine waits on it with a deadline.
class LatencyReceiverFinished {
public:
    void mark();
    bool is_marked();
    // True when marked before the deadline.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable marked_cv_;
    bool marked_ = false;
};

// The receiver of one engine. Absent when its sockets could not be set up.
struct LatencyReceiverHandle {
    std::vector<std::filesystem::path> socket_paths;  // in binding order
    std::vector<BoundSocketFile> socket_files;        // the same files, by directory and name
    std::shared_ptr<LatencyReceiverState> state;      // read by the policy loop
    std::shared_ptr<LatencyReceiverStop> stop;
    std::thread thread;  // "vuzazazide-latency"; not joinable once joined or detached
    std::shared_ptr<LatencyReceiverFinished> finished;  // marked by the thread as it ends
    bool stopped = false;

    LatencyReceiverHandle() = default;
    // The other handle is left empty and stopped.
    LatencyReceiverHandle(LatencyReceiverHandle&& other) noexcept;
    // Stops the receiver this handle holds before taking over the other one.
    LatencyReceiverHandle& operator=(LatencyReceiverHandle&& other) noexcept;
    // A handle dropped without stop_latency_receiver (an engine thread that unwinds) stops its
    // receiver the same way; a joinable thread left behind would end the whole process.
    ~LatencyReceiverHandle();
};

// Where the receiver thread's console lines go (the engine passes its console writer).
using LatencyConsole = std::function<void(std::string_view line)>;

// The paths to bind, in order, without repeats: the primary (DIZIZORED_LATENCY_SOCKET with
// "~/" expanded, else XDG_RUNTIME_DIR/dizizored, else the desktop runtime directory, else
// /tmp/dizizored-latency-<uid>.sock) and, unless DIZIZORED_LATENCY_SOCKET is given, a secondary
// one in the desktop cache directory or in the cache of the home the working directory lies in.
std::vector<std::filesystem::path> latency_socket_candidates();

// <dir>/.cache/dizizored/latency.sock for the first directory at or above working_dir whose
// parent is /home; none when there is none.
std::optional<std::filesystem::path> home_cache_socket_path(const std::filesystem::path& working_dir);

// Binds every candidate (non-blocking, close-on-exec, mode 0666, handed to the desktop user),
// prints one "Latency telemetry socket: <path>" line per path and starts the receiver thread.
// Any failure undoes what was bound, prints "Latency telemetry unavailable: <error>" (not for a
// thread that cannot start) and gives none; the engine then runs without telemetry.
std::optional<LatencyReceiverHandle> bind_latency_sockets(const LatencyConsole& console);

// Stops the receiver: requests the stop (which wakes it at once), waits up to 2 s for the thread
// and joins it, or detaches it (it ends as soon as it gets back to its poll), then removes the
// socket files. A no-op
// without a handle or after the first call.
void stop_latency_receiver(std::optional<LatencyReceiverHandle>& handle);

// One candidate: its directory created (0777 before the umask) and handed to the desktop
// user, whatever non-directory is at the path removed, a datagram socket bound there,
// non-blocking, mode 0666, handed to the desktop user. The directory is opened by a walk that
// follows no link the desktop user could have planted (open_dir_creating), and the name is
// bound, re-moded and removed relative to it. The error is a system error text.
Result<BoundLatencySocket> bind_latency_socket(const std::filesystem::path& path);

// Removes the socket file when the name still holds the file that was bound.
void remove_socket_file(const BoundSocketFile& file);

// Sets the mode of the socket file name in directory_fd without following a symbolic link, and
// only when it is a socket of this process's user with a single name. False when nothing was
// changed.
bool set_socket_file_mode(int directory_fd, const std::string& name, mode_t mode);
