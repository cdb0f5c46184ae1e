#include "rtd3/clients.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/bounded_file.hpp"
#include "base/decimal_text.hpp"
#include "gpu_rpc/registry.hpp"
#include "gpu/nvml.hpp"
#include "base/log.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"

namespace {

using Kind = ClientCensusResult::Kind;

// "comm" holds at most 16 bytes; "status" a few kilobytes.
constexpr std::size_t kMaxCommBytes = 4096;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
// Below this many repeats of an unchanged deferred observation the NVIDIA library is not asked.
constexpr std::uint32_t kRepeatsBeforeRequery = 300;

constexpr std::string_view kGpuNodePrefix = "/dev/nvidia";

// Each of the two notes about the context query is written once per run of the daemon.
std::atomic<bool> g_query_unavailable_logged{false};
std::atomic<bool> g_cleanup_failure_logged{false};

// The minor of a GPU node link target "/dev/nvidia<digits>"; none for any other target,
// /dev/nvidiactl, /dev/nvidia-uvm and /dev/nvidia-modeset included.
std::optional<std::uint32_t> gpu_node_minor(std::string_view link_target) {
    if (!link_target.starts_with(kGpuNodePrefix)) return std::nullopt;
    std::string_view digits = link_target.substr(kGpuNodePrefix.size());
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    return parse_decimal_u32(digits);
}

std::optional<std::string> comm_from_content(Result<std::string> content) {
    if (!content) return std::nullopt;
    std::string& text = *content;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    return std::move(text);
}

// Reads descriptor links of the open "fd" directory until one names a matching GPU node, the
// directory ends, or the budget is spent. True on a match.
bool read_gpu_node_links(DIR* descriptors, bool exact_minor, std::uint32_t minor, std::size_t& budget, bool& ended) {
    const int fd_dir = ::dirfd(descriptors);
    char target[256];
    ended = false;
    while (budget > 0) {
        dirent* entry = ::readdir(descriptors);
        if (entry == nullptr) {
            ended = true;
            return false;
        }
        if (entry->d_name[0] == '.') continue;
        --budget;
        ssize_t length = ::readlinkat(fd_dir, entry->d_name, target, sizeof target);
        // A target that fills the buffer may be cut off: it is no GPU node name.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        auto node = gpu_node_minor(std::string_view(target, static_cast<std::size_t>(length)));
        if (node && (!exact_minor || *node == minor)) return true;
    }
    return false;
}

// The processes of a new round: the decimal entries of the process root but our own, ascending.
std::vector<std::uint32_t> list_processes(const std::string& process_root, std::uint32_t own_pid) {
    std::vector<std::uint32_t> pids;
    std::unique_ptr<DIR, DirCloser> processes(::opendir(process_root.c_str()));
    if (!processes) return pids;
    while (dirent* entry = ::readdir(processes.get())) {
        std::optional<std::uint32_t> pid = parse_decimal_u32(entry->d_name);
        if (pid && *pid != own_pid) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool by_pid(const ClientProcess& a, const ClientProcess& b) { return a.pid < b.pid; }

// What the walk knows while a round is under way.
std::optional<std::vector<ClientProcess>> walk_picture(const DeviceNodeWalk& walk) {
    if (!walk.last_round) {
        if (walk.found.empty()) return std::nullopt;
        return walk.found;
    }
    // The processes from this one on have not been looked at in this round yet.
    const std::uint32_t unvisited_from = walk.current ? walk.current_pid
                                         : walk.next < walk.pids.size() ? walk.pids[walk.next]
                                                                        : std::numeric_limits<std::uint32_t>::max();
    std::vector<ClientProcess> holders = walk.found;
    for (const auto& holder : *walk.last_round) {
        if (holder.pid >= unvisited_from) holders.push_back(holder);
    }
    std::sort(holders.begin(), holders.end(), by_pid);
    return holders;
}

bool same_processes(const std::vector<ClientProcess>& a, const std::vector<ClientProcess>& b) { return a == b; }

bool same_snapshot(const GpuClientSnapshot& a, const GpuClientSnapshot& b) {
    return a.source == b.source && same_processes(a.graphics, b.graphics) && same_processes(a.compute, b.compute) &&
           same_processes(a.ignored_clients, b.ignored_clients) &&
           same_processes(a.device_node_holders, b.device_node_holders);
}

// A process name as the log shows it: backslashes doubled, C0 and C1 control characters and
// DEL written as escapes, so that a name cannot forge or break a log line.
std::string escape_for_log(std::string_view name) {
    std::string escaped;
    std::size_t position = 0;
    while (position < name.size()) {
        std::size_t start = position;
        char32_t code_point = next_code_point(name, position);
        char text[16];
        if (code_point == U'\\') {
            escaped += "\\\\";
        } else if (code_point < 0x20 || code_point == 0x7f) {
            std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(code_point));
            escaped += text;
        } else if (code_point >= 0x80 && code_point <= 0x9f) {
            std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code_point));
            escaped += text;
        } else {
            escaped.append(name.substr(start, position - start));
        }
    }
    return escaped;
}

bool fine_grained(const DeepSleepMode& mode) { return mode.tag == DeepSleepMode::Tag::mobile && mode.fine_grained; }

// The snapshot of a successful context query: the daemon's own pid left out, root
// nvidia-powerd processes ignored, the others sorted into graphics and compute by pid.
void fill_from_contexts(const GpuClientCensus& census, const GpuContextPids& contexts, GpuClientSnapshot& snapshot) {
    snapshot.source = "nvml-contexts";
    std::vector<std::uint32_t> pids = contexts.graphics;
    pids.insert(pids.end(), contexts.compute.begin(), contexts.compute.end());
    std::erase(pids, census.own_pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    auto listed = [](const std::vector<std::uint32_t>& list, std::uint32_t pid) {
        return std::find(list.begin(), list.end(), pid) != list.end();
    };
    for (std::uint32_t pid : pids) {
        ClientProcess process{pid, read_proc_comm(census.process_root, pid)};
        if (is_root_nvidia_powerd(census.process_root, process)) {
            snapshot.ignored_clients.push_back(std::move(process));
            continue;
        }
        if (listed(contexts.graphics, pid)) snapshot.graphics.push_back(process);
        if (listed(contexts.compute, pid)) snapshot.compute.push_back(process);
    }
}

ClientCensusResult pending() { return {Kind::pending, std::nullopt}; }

}  // namespace

std::string ContextQueryError::text() const {
    if (const auto* query = std::get_if<Query>(&failure)) return query->error.message;
    const auto& cleanup = std::get<Cleanup>(failure);
    if (!cleanup.query) return cleanup.cleanup.message;
    return cleanup.cleanup.message + "; context query also failed: " + cleanup.query->message;
}

ContextQueryResult open_context_probe_gpu(std::uint32_t gpu_index) {
    if (auto test_backend = open_census_test_backend(gpu_index)) {
        GpuResult<GpuContextPids> pids = test_backend->gpu_context_pids();
        if (!pids) return ContextQueryError{ContextQueryError::Query{pids.error()}};
        return std::move(*pids);
    }
    GpuResult<NvmlLibrary> nvml = NvmlLibrary::open();
    if (!nvml) return ContextQueryError{ContextQueryError::Query{nvml.error()}};
    std::optional<GpuResult<GpuContextPids>> query;
    if (auto device = nvml->device_handle(gpu_index)) {
        query.emplace(running_process_pids(*nvml, *device));
    } else {
        query.emplace(device.error());
    }
    GpuStatus shutdown = nvml->shutdown();
    if (!shutdown) {
        std::optional<GpuError> query_error;
        if (!*query) query_error = query->error();
        return ContextQueryError{ContextQueryError::Cleanup{shutdown.error(), std::move(query_error)}};
    }
    if (!*query) return ContextQueryError{ContextQueryError::Query{query->error()}};
    return std::move(**query);
}

GpuClientCensus census_from_environment() {
    GpuClientCensus census;
    if (const char* root = nonempty_env("VUZAZAZIDE_TEST_CLIENT_PROC")) census.process_root = root;
    census.own_pid = static_cast<std::uint32_t>(::getpid());
    return census;
}

std::optional<std::vector<ClientProcess>> advance_device_node_walk(DeviceNodeWalk& walk,
                                                                   const std::string& process_root,
                                                                   std::uint32_t own_pid, bool exact_minor,
                                                                   std::uint32_t minor, std::size_t budget) {
    if (walk.exact_minor != exact_minor || walk.minor != minor) {
        walk = DeviceNodeWalk{};
        walk.exact_minor = exact_minor;
        walk.minor = minor;
    }
    auto spend = [&budget](std::size_t units) { budget = units >= budget ? 0 : budget - units; };
    if (!walk.in_round) {
        walk.pids = list_processes(process_root, own_pid);
        walk.next = 0;
        walk.found.clear();
        walk.in_round = true;
        spend(walk.pids.size());
    }
    std::unique_ptr<DIR, DirCloser> root;
    while (budget > 0) {
        if (!walk.current) {
            if (walk.next == walk.pids.size()) {
                walk.in_round = false;
                walk.pids = {};
                walk.last_round = std::move(walk.found);
                walk.found = {};
                return walk.last_round;
            }
            walk.current_pid = walk.pids[walk.next++];
            spend(device_node_walk_process_cost);
            if (!root) root.reset(::opendir(process_root.c_str()));
            if (!root) continue;  // a root that cannot be listed has no holders
            const std::string fd_path = std::to_string(walk.current_pid) + "/fd";
            int fd_dir = ::openat(::dirfd(root.get()), fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
            if (fd_dir < 0) continue;  // ended, or not readable
            walk.current.reset(::fdopendir(fd_dir));
            if (!walk.current) {
                ::close(fd_dir);
                continue;
            }
        }
        bool ended = false;
        if (read_gpu_node_links(walk.current.get(), exact_minor, minor, budget, ended)) {
            // The first matching descriptor ends the walk of the process.
            walk.found.push_back({walk.current_pid, read_proc_comm(process_root, walk.current_pid)});
            walk.current.reset();
        } else if (ended) {
            walk.current.reset();
        }
    }
    return walk_picture(walk);
}

std::vector<ClientProcess> scan_device_node_holders(const std::string& process_root, std::uint32_t own_pid,
                                                    bool exact_minor, std::uint32_t minor) {
    DeviceNodeWalk walk;
    walk.exact_minor = exact_minor;
    walk.minor = minor;
    auto holders = advance_device_node_walk(walk, process_root, own_pid, exact_minor, minor,
                                            std::numeric_limits<std::size_t>::max());
    return holders.value_or(std::vector<ClientProcess>{});
}

std::optional<std::string> read_proc_comm(const std::string& process_root, std::uint32_t pid) {
    std::string path = process_root;
    if (path.empty() || path.back() != '/') path += '/';
    path += std::to_string(pid) + "/comm";
    return comm_from_content(read_bounded_file(path, BoundedRead{kMaxCommBytes}));
}

bool is_root_nvidia_powerd(const std::string& process_root, const ClientProcess& process) {
    if (process.name != "nvidia-powerd") return false;
    std::string path = process_root;
    if (path.empty() || path.back() != '/') path += '/';
    path += std::to_string(process.pid) + "/status";
    auto status = read_bounded_file(path, BoundedRead{kMaxStatusBytes});
    if (!status || !is_valid_utf8(*status)) return false;

    std::optional<std::string_view> uid_line;
    std::string_view rest(*status);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with("Uid:")) continue;
        if (uid_line) return false;  // a second "Uid:" line: not the kernel's status file
        uid_line = line.substr(4);
    }
    if (!uid_line) return false;

    std::vector<std::uint32_t> ids;
    std::string_view fields = *uid_line;
    while (!fields.empty()) {
        std::size_t start = fields.find_first_not_of(" \t\r\v\f");
        if (start == std::string_view::npos) break;
        fields.remove_prefix(start);
        std::size_t end = fields.find_first_of(" \t\r\v\f");
        auto id = parse_decimal_u32(fields.substr(0, end));
        if (!id) return false;
        ids.push_back(*id);
        fields.remove_prefix(end == std::string_view::npos ? fields.size() : end);
    }
    return ids.size() == 4 && ids[1] == 0;
}

void update_client_observation(GpuClientCensus& census, const std::optional<std::string>& target, NodeScanKind kind,
                               std::uint32_t minor, std::vector<ClientProcess> holders) {
    census.cached = CachedClientObservation{std::move(holders), target, kind, minor, 0};
}

namespace {

// Logs, once per run, that the context query failed and the device-node scan decides.
void note_query_unavailable(const ContextQueryError& error) {
    if (!g_query_unavailable_logged.exchange(true)) {
        log_message("INFO", "deep sleep: NVML context query unavailable (" + error.text() + "); using the device-node scan");
    }
}

// Logs, once per run, that closing the library failed and no idle decision is taken.
void note_cleanup_failure(const ContextQueryError& error) {
    if (!g_cleanup_failure_logged.exchange(true)) {
        log_message("INFO", "deep sleep: NVIDIA context probe cleanup failed (" + error.text() + "); refusing an idle decision");
    }
}

ClientCensusResult decided(GpuClientSnapshot snapshot) {
    Kind kind = counted_client_pids(snapshot).empty() ? Kind::no_clients : Kind::clients_present;
    return {kind, std::move(snapshot)};
}

}  // namespace

ClientCensusResult scan_gpu_clients(GpuClientCensus& census, bool deferred, const std::optional<std::string>& target,
                                    std::optional<std::uint32_t> minor, bool single_gpu,
                                    const GpuIndexSource& gpu_index_source) {
    DeepSleepMode mode;
    {
        std::lock_guard lock(deep_sleep_mutex());
        mode = deep_sleep_state().mode;
    }
    RuntimePmStatus status;
    {
        std::lock_guard lock(deep_sleep_mutex());
        status = deep_sleep_state().runtime_status;
    }
    const bool fine = fine_grained(mode);

    // Asking a GPU that is not awake would wake it: a deferred census waits instead.
    if (deferred && (status == RuntimePmStatus::suspended || status == RuntimePmStatus::resuming)) {
        census.cached.reset();
        return pending();
    }
    if (deferred && status != RuntimePmStatus::active) return pending();

    // The attached runtime holds the GPU awake: the context query costs no wake-up, and when it
    // answers, the device-node walk has nothing left to decide.
    std::optional<std::uint32_t> gpu_index;
    std::optional<ContextQueryResult> contexts;
    if (fine && !deferred) {
        census.cached.reset();
        gpu_index = gpu_index_source();
        if (gpu_index) {
            contexts = census.context_probe(*gpu_index);
            if (const auto* pids = std::get_if<GpuContextPids>(&*contexts)) {
                GpuClientSnapshot snapshot;
                fill_from_contexts(census, *pids, snapshot);
                return decided(std::move(snapshot));
            }
            const ContextQueryError& error = std::get<ContextQueryError>(*contexts);
            if (error.is_cleanup()) {
                // An NVIDIA handle may have stayed open: no idle decision can be trusted now.
                note_cleanup_failure(error);
                return pending();
            }
        }
    }

    std::vector<ClientProcess> holders;
    NodeScanKind kind;
    bool walk_skipped = false;
    if (minor || single_gpu) {
        if (!fine) census.cached.reset();
        kind = minor ? NodeScanKind::exact_minor : NodeScanKind::any_gpu_node;
        auto walked = advance_device_node_walk(census.walk, census.process_root, census.own_pid, minor.has_value(),
                                               minor.value_or(0), census.walk_budget);
        // The first round of the walk is still under way and has found nobody yet.
        if (!walked) return pending();
        holders = std::move(*walked);
    } else if (fine) {
        kind = NodeScanKind::no_scan;
        walk_skipped = true;
    } else {
        // Several GPUs and no way to tell their nodes apart: any holder could be on another GPU.
        census.cached.reset();
        return pending();
    }
    const std::uint32_t minor_value = minor.value_or(0);

    const bool deferred_fine = deferred && fine;
    if (deferred_fine && census.cached) {
        CachedClientObservation& cached = *census.cached;
        bool same = cached.target == target && cached.kind == kind && (!minor || cached.minor == *minor) &&
                    same_processes(cached.holders, holders);
        if (same) {
            if (cached.repeats < std::numeric_limits<std::uint32_t>::max()) ++cached.repeats;
            if (cached.repeats < kRepeatsBeforeRequery) return pending();
        }
        census.cached.reset();
    } else {
        census.cached.reset();
    }

    if (deferred_fine) {
        gpu_index = gpu_index_source();
        if (!gpu_index) return pending();
        contexts = census.context_probe(*gpu_index);
    }

    GpuClientSnapshot snapshot;
    snapshot.device_node_holders = holders;
    snapshot.source = "device-nodes";

    if (contexts) {
        if (const auto* pids = std::get_if<GpuContextPids>(&*contexts)) {
            fill_from_contexts(census, *pids, snapshot);
        } else {
            const ContextQueryError& error = std::get<ContextQueryError>(*contexts);
            if (!error.is_cleanup()) {
                note_query_unavailable(error);
                for (const auto& holder : holders) {
                    if (is_root_nvidia_powerd(census.process_root, holder)) snapshot.ignored_clients.push_back(holder);
                }
            } else {
                // An NVIDIA handle may have stayed open: no idle decision can be trusted now.
                note_cleanup_failure(error);
                if (deferred) update_client_observation(census, target, kind, minor_value, holders);
                return pending();
            }
        }
    }

    if (snapshot.source == "device-nodes" && walk_skipped) {
        if (deferred_fine) update_client_observation(census, target, kind, minor_value, {});
        return pending();
    }
    if (!counted_client_pids(snapshot).empty()) return {Kind::clients_present, std::move(snapshot)};
    if (deferred_fine) update_client_observation(census, target, kind, minor_value, holders);
    return {Kind::no_clients, std::move(snapshot)};
}

void log_gpu_client_snapshot(const GpuClientSnapshot& snapshot, std::chrono::steady_clock::time_point now) {
    bool changed;
    {
        std::lock_guard lock(deep_sleep_mutex());
        DeepSleepState& state = deep_sleep_state();
        changed = !state.last_client_snapshot || !same_snapshot(*state.last_client_snapshot, snapshot);
        state.last_client_snapshot = snapshot;
        state.last_client_snapshot_at = now;
    }
    if (!changed) return;
    const std::size_t counted = counted_client_pids(snapshot).size();
    log_message("INFO", "deep sleep: gpu clients (" + snapshot.source + "): counted=" + std::to_string(counted) + " (" +
                            (counted != 0 ? "GPU in use" : "idle") + "), " +
                            format_process_list("graphics", snapshot.graphics) + ", " +
                            format_process_list("compute", snapshot.compute) + ", " +
                            format_process_list("ignored infrastructure helpers", snapshot.ignored_clients) + ", " +
                            format_process_list("device-node holders", snapshot.device_node_holders));
}

std::string format_process_list(std::string_view label, const std::vector<ClientProcess>& processes) {
    std::string text(label);
    text += "=" + std::to_string(processes.size());
    if (processes.empty()) return text;
    text += " [";
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(processes[i].pid);
        if (processes[i].name) text += " " + escape_for_log(*processes[i].name);
    }
    text += "]";
    return text;
}
