// Latency telemetry sockets: the unix datagram sockets an engine binds for the games' latency
// layers, the receiver thread over them, and their removal when the engine ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "profile/latency_rx.hpp"

// The receiver of one engine. Absent when its sockets could not be set up.
struct LatencyReceiverHandle {
    std::vector<std::filesystem::path> socket_paths;  // in binding order
    std::shared_ptr<LatencyReceiverState> state;      // read by the policy loop
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;  // "vuzazazide-latency"; not joinable once joined or detached
    std::shared_ptr<std::atomic<bool>> finished;  // set by the thread as it ends
    bool stopped = false;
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

// Stops the receiver: sets the stop flag, waits up to 2 s for the thread and joins it, or
// detaches it (it ends at its next look at the flag), then removes the socket files. A no-op
// without a handle or after the first call.
void stop_latency_receiver(std::optional<LatencyReceiverHandle>& handle);

// Sets the mode of the socket file at path without following a symbolic link, and only when it
// is a socket of this process's user with a single name. False when nothing was changed.
bool set_socket_file_mode(const std::filesystem::path& path, mode_t mode);
