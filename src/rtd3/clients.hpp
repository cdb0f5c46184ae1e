// The GPU client census: whether any process other than the daemon uses the deep-sleep target,
// from the NVIDIA library's context lists (fine-grained Mobile mode only) or from a walk of
// every process's open descriptors for the GPU's device node, without waking an idle GPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu/backend.hpp"
#include "rtd3/state.hpp"

// How the device-node walk matched nodes; stored with a cached observation.
enum class NodeScanKind : std::uint32_t { exact_minor = 0, any_gpu_node = 1, no_scan = 2 };

// The device-node observation of an earlier deferred census that found no clients.
struct CachedClientObservation {
    std::vector<ClientProcess> holders;
    std::optional<std::string> target;
    NodeScanKind kind = NodeScanKind::exact_minor;
    std::uint32_t minor = 0;
    std::uint32_t repeats = 0;  // later censuses that saw the same observation; saturating
};

// The failure of the NVIDIA context query: the query failed and the library was closed
// cleanly, or closing the library failed (with the query's own error when it failed too).
struct ContextQueryError {
    struct Query {
        GpuError error;
    };
    struct Cleanup {
        GpuError cleanup;
        std::optional<GpuError> query;
    };
    std::variant<Query, Cleanup> failure;

    bool is_cleanup() const { return std::holds_alternative<Cleanup>(failure); }
    // The query error's message, the cleanup error's message, or
    // "{cleanup}; context query also failed: {query}".
    std::string text() const;
};

using ContextQueryResult = std::variant<GpuContextPids, ContextQueryError>;
using ContextProbe = std::function<ContextQueryResult(std::uint32_t gpu_index)>;

// The graphics and compute context pids of a GPU: a fresh census mock under
// VUZAZAZIDE_TEST_MOCK_GPU, else NVML initialised and shut down for this query alone.
ContextQueryResult open_context_probe_gpu(std::uint32_t gpu_index);

// The census's own state, owned by the watcher thread.
struct GpuClientCensus {
    std::string process_root = "/proc";
    std::optional<CachedClientObservation> cached;
    ContextProbe context_probe = open_context_probe_gpu;
    std::uint32_t own_pid = 0;
};

// The census the daemon runs: VUZAZAZIDE_TEST_CLIENT_PROC (else "/proc"), our own pid and the
// NVIDIA context query.
GpuClientCensus census_from_environment();

struct ClientCensusResult {
    enum class Kind { clients_present, no_clients, pending };
    Kind kind = Kind::pending;
    std::optional<GpuClientSnapshot> snapshot;  // absent when pending
};

using GpuIndexSource = std::function<std::optional<std::uint32_t>()>;

// One census. deferred: whether a deferred runtime should start (no runtime attached), else
// whether the attached runtime may be parked; target: the deep-sleep target, passed only in
// deferred mode. Never fails: when it cannot decide safely it answers pending.
ClientCensusResult scan_gpu_clients(GpuClientCensus& census, bool deferred, const std::optional<std::string>& target,
                                    std::optional<std::uint32_t> minor, bool single_gpu,
                                    const GpuIndexSource& gpu_index_source);

// The processes other than own_pid holding a GPU node "/dev/nvidia<N>" open (N the minor, or
// any N), ascending by pid. Reads descriptor link targets only; never opens the node.
std::vector<ClientProcess> scan_device_node_holders(const std::string& process_root, std::uint32_t own_pid,
                                                    bool exact_minor, std::uint32_t minor);

// The process's "comm" file without its trailing newline; none when unreadable, not UTF-8 or
// empty.
std::optional<std::string> read_proc_comm(const std::string& process_root, std::uint32_t pid);

// A process named exactly "nvidia-powerd" whose effective uid is 0.
bool is_root_nvidia_powerd(const std::string& process_root, const ClientProcess& process);

// Replaces the cached observation by a new one with no repeats.
void update_client_observation(GpuClientCensus& census, const std::optional<std::string>& target, NodeScanKind kind,
                               std::uint32_t minor, std::vector<ClientProcess> holders);

// Logs the snapshot when it differs from the stored one, and stores it with `now` in
// DeepSleepState either way.
void log_gpu_client_snapshot(const GpuClientSnapshot& snapshot,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// "{label}=0", or "{label}={count} [{pid} {name}, ...]" with control characters of the names
// escaped for the log.
std::string format_process_list(std::string_view label, const std::vector<ClientProcess>& processes);
