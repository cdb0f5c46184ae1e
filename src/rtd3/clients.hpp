// The GPU client census: whether any process other than the daemon uses the deep-sleep target,
// from the NVIDIA library's context lists (fine-grained Mobile mode only) or from a walk of
// every process's open descriptors for the GPU's device node, without waking an idle GPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <limits>
#include <map>
#include <memory>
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

// Work the device-node walk does in one census at most: a descriptor link read counts one
// unit, a process visited (its descriptor directory opened) counts device_node_walk_process_cost,
// and device_node_walk_entries_per_unit entries of the process root listed count one. A walk
// over more than that is carried on by the next censuses, so that a host with many processes,
// or a user holding many descriptors, cannot make a watcher tick long.
inline constexpr std::size_t device_node_walk_budget = 6144;
inline constexpr std::size_t device_node_walk_process_cost = 8;
inline constexpr std::size_t device_node_walk_entries_per_unit = 4;
// A process first listed by a census is visited at once and again when it is 1, 3, 7, ... 63
// censuses old (a program often opens the GPU a little after it starts); later, only the round
// looks at it. At most this many such processes are followed at a time; others wait for the round.
inline constexpr std::uint32_t device_node_walk_young_censuses = 64;
inline constexpr std::size_t device_node_walk_young_limit = 1024;

struct DirCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// A process seen holding a GPU node: its name and the entry of its "fd" directory that named it.
struct NodeHolder {
    std::optional<std::string> name;
    std::string descriptor;
};

// A process that was not in the previous listing of the process root.
struct YoungProcess {
    std::uint32_t pid = 0;
    std::uint64_t due = 0;       // the census that visits it next
    std::uint32_t interval = 1;  // censuses from that visit to the one after
};

// The device-node walk, spread over censuses. Each census, within its budget:
// - carries on listing the process root; a process not in the previous complete listing is new;
// - re-checks the holders it knows (the descriptor that named the node, else the first
//   descriptors), and visits new processes as they fall due;
// - carries on the round, which visits every process of the last complete listing once;
// the first two taking at most a quarter of the budget each, so that a flood of new processes
// or of holders cannot stop the round.
struct DeviceNodeWalk {
    bool exact_minor = false;
    std::uint32_t minor = 0;
    std::uint64_t censuses = 0;  // censuses that advanced the walk
    // The listing of the process root.
    std::unique_ptr<DIR, DirCloser> listing;  // the listing under way, if any
    std::vector<std::uint32_t> listed;        // the processes it read so far
    std::optional<std::vector<std::uint32_t>> known;  // the last complete listing, ascending
    std::vector<YoungProcess> young;  // new processes followed, by when they were listed
    // The round.
    bool in_round = false;
    bool round_completed = false;     // a round has completed since the walk started
    // Rounds are numbered from 1 in the order they start; both counts survive a walk that starts
    // again for other nodes, so that "a round begun after N has completed" keeps its meaning.
    std::uint64_t rounds_started = 0;
    std::uint64_t last_completed_round = 0;  // the number of the last round that completed
    std::vector<std::uint32_t> pids;  // the processes of the round, ascending
    std::size_t next = 0;             // the next of them to visit
    std::unique_ptr<DIR, DirCloser> current;  // the descriptor directory a census stopped in
    std::uint32_t current_pid = 0;
    // What the walk knows: the holders as last visited or re-checked, and where the re-checks
    // carry on when there are more than a census can re-check.
    std::map<std::uint32_t, NodeHolder> holders;
    std::uint32_t recheck_from = 0;
};

// The census's own state, owned by the watcher thread.
struct GpuClientCensus {
    std::string process_root = "/proc";
    std::optional<CachedClientObservation> cached;
    ContextProbe context_probe = open_context_probe_gpu;
    std::uint32_t own_pid = 0;
    DeviceNodeWalk walk{};
    std::size_t walk_budget = device_node_walk_budget;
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

// Carries the walk on with at most budget units of work (a walk that looked for other nodes
// starts again). The holders it knows, ascending by pid; none while the first round is under
// way and nobody has been found yet.
std::optional<std::vector<ClientProcess>> advance_device_node_walk(DeviceNodeWalk& walk,
                                                                   const std::string& process_root,
                                                                   std::uint32_t own_pid, bool exact_minor,
                                                                   std::uint32_t minor, std::size_t budget);

// The processes other than own_pid holding a GPU node "/dev/nvidia<N>" open (N the minor, or
// any N), ascending by pid, in one walk however long. Reads descriptor link targets only; never
// opens the node.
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
