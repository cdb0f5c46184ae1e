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
#include "base/proc_files.hpp"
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

bool names_gpu_node(std::string_view link_target, bool exact_minor, std::uint32_t minor) {
    auto node = gpu_node_minor(link_target);
    return node && (!exact_minor || *node == minor);
}

// Units of work left to a census, or to one part of it.
struct WalkBudget {
    std::size_t left;
    void spend(std::size_t units) { left = units >= left ? 0 : left - units; }
};

// Reads descriptor links of the open "fd" directory until one names a matching GPU node, the
// directory ends, or the budget is spent. True on a match, with the descriptor's entry name.
bool read_gpu_node_links(DIR* descriptors, bool exact_minor, std::uint32_t minor, std::size_t& budget, bool& ended,
                         std::string& descriptor) {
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
        if (names_gpu_node(std::string_view(target, static_cast<std::size_t>(length)), exact_minor, minor)) {
            descriptor = entry->d_name;
            return true;
        }
    }
    return false;
}

// What a census walks in: the process root, open once per census, and the nodes it looks for.
struct WalkScope {
    const std::string& process_root;
    int root_fd;  // -1 when the root cannot be opened: every process is then gone
    std::uint32_t own_pid;
    bool exact_minor;
    std::uint32_t minor;
};

std::unique_ptr<DIR, DirCloser> open_descriptor_dir(const WalkScope& scope, std::uint32_t pid) {
    const std::string fd_path = std::to_string(pid) + "/fd";
    int fd_dir = ::openat(scope.root_fd, fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd_dir < 0) return nullptr;  // ended, or not readable
    std::unique_ptr<DIR, DirCloser> descriptors(::fdopendir(fd_dir));
    if (!descriptors) ::close(fd_dir);
    return descriptors;
}

enum class DescriptorVisit { holder, no_holder, cut_short, gone };

// Visits a process from its first descriptor on, reading at most `links` of them.
DescriptorVisit visit_first_descriptors(const WalkScope& scope, std::uint32_t pid, std::size_t links,
                                        WalkBudget& budget, std::string& descriptor) {
    budget.spend(device_node_walk_process_cost);
    auto descriptors = open_descriptor_dir(scope, pid);
    if (!descriptors) return DescriptorVisit::gone;
    std::size_t left = std::min(links, budget.left);
    const std::size_t allowed = left;
    bool ended = false;
    const bool match = read_gpu_node_links(descriptors.get(), scope.exact_minor, scope.minor, left, ended, descriptor);
    budget.spend(allowed - left);
    if (match) return DescriptorVisit::holder;
    return ended ? DescriptorVisit::no_holder : DescriptorVisit::cut_short;
}

void note_holder(DeviceNodeWalk& walk, const WalkScope& scope, std::uint32_t pid, std::string descriptor) {
    walk.holders[pid] = NodeHolder{read_proc_comm(scope.process_root, pid), std::move(descriptor)};
}

// A listing that has ended becomes the known one; processes not in it have ended.
void complete_listing(DeviceNodeWalk& walk) {
    walk.listing.reset();
    std::sort(walk.listed.begin(), walk.listed.end());
    walk.listed.erase(std::unique(walk.listed.begin(), walk.listed.end()), walk.listed.end());
    walk.known = std::move(walk.listed);
    walk.listed = {};
    const auto& known = *walk.known;
    auto ended = [&known](std::uint32_t pid) { return !std::binary_search(known.begin(), known.end(), pid); };
    std::erase_if(walk.holders, [&](const auto& holder) { return ended(holder.first); });
    std::erase_if(walk.young, [&](const YoungProcess& process) { return ended(process.pid); });
}

// Carries the listing of the process root on, and starts one when none is under way: at most one
// listing per census. A process the last complete listing did not hold is followed as young; one
// whose pid it held is left to the round even when the pid was reused in between: telling them
// apart would take a read per process and census, a reuse that quick needs the pid space to wrap
// between two listings, and a process that opens the node late is left to the round anyway.
void advance_listing(DeviceNodeWalk& walk, const WalkScope& scope, WalkBudget& budget) {
    constexpr std::size_t per_unit = device_node_walk_entries_per_unit;
    if (!walk.listing) {
        budget.spend(1);
        walk.listed.clear();
        walk.listing.reset(::opendir(scope.process_root.c_str()));
        if (!walk.listing) {
            // A root that cannot be listed has no processes.
            complete_listing(walk);
            return;
        }
    }
    const std::size_t allowed = budget.left > std::numeric_limits<std::size_t>::max() / per_unit
                                    ? std::numeric_limits<std::size_t>::max()
                                    : budget.left * per_unit;
    std::size_t entries = 0;
    while (entries < allowed) {
        dirent* entry = ::readdir(walk.listing.get());
        if (entry == nullptr) {
            complete_listing(walk);
            break;
        }
        ++entries;
        std::optional<std::uint32_t> pid = parse_decimal_u32(entry->d_name);
        if (!pid || *pid == scope.own_pid) continue;
        walk.listed.push_back(*pid);
        if (walk.known && walk.young.size() < device_node_walk_young_limit &&
            !std::binary_search(walk.known->begin(), walk.known->end(), *pid)) {
            walk.young.push_back(YoungProcess{*pid, walk.censuses, 1});
        }
    }
    budget.spend(entries / per_unit + (entries % per_unit != 0 ? 1 : 0));
}

// Re-checks the known holders, as many as the budget allows, carrying on next census where it
// stopped: the descriptor that named the node, else the first `links` descriptors. A holder that
// cannot be told within them stays one until the round sees it.
void recheck_holders(DeviceNodeWalk& walk, const WalkScope& scope, std::size_t links, WalkBudget& budget) {
    std::vector<std::uint32_t> order;
    for (auto it = walk.holders.lower_bound(walk.recheck_from); it != walk.holders.end(); ++it) {
        order.push_back(it->first);
    }
    for (auto it = walk.holders.begin(); it != walk.holders.end() && it->first < walk.recheck_from; ++it) {
        order.push_back(it->first);
    }
    char target[256];
    for (std::uint32_t pid : order) {
        if (budget.left == 0) return;
        walk.recheck_from = pid + 1;
        NodeHolder& holder = walk.holders[pid];
        budget.spend(device_node_walk_process_cost + 1);
        const std::string path = std::to_string(pid) + "/fd/" + holder.descriptor;
        ssize_t length = ::readlinkat(scope.root_fd, path.c_str(), target, sizeof target);
        const bool still = length > 0 && static_cast<std::size_t>(length) < sizeof target &&
                           names_gpu_node(std::string_view(target, static_cast<std::size_t>(length)),
                                          scope.exact_minor, scope.minor);
        if (still) continue;
        std::string descriptor;
        switch (visit_first_descriptors(scope, pid, links, budget, descriptor)) {
            case DescriptorVisit::holder: note_holder(walk, scope, pid, std::move(descriptor)); break;
            case DescriptorVisit::no_holder:
            case DescriptorVisit::gone: walk.holders.erase(pid); break;
            case DescriptorVisit::cut_short: break;
        }
    }
    walk.recheck_from = 0;
}

// Visits the young processes that are due, oldest first, each at most `links` descriptors deep;
// those the budget does not reach stay due.
void visit_young(DeviceNodeWalk& walk, const WalkScope& scope, std::size_t links, WalkBudget& budget) {
    std::size_t kept = 0;
    for (YoungProcess process : walk.young) {
        if (process.due <= walk.censuses && budget.left >= device_node_walk_process_cost + links) {
            bool followed = true;
            if (!walk.holders.contains(process.pid)) {
                std::string descriptor;
                switch (visit_first_descriptors(scope, process.pid, links, budget, descriptor)) {
                    case DescriptorVisit::holder: note_holder(walk, scope, process.pid, std::move(descriptor)); break;
                    case DescriptorVisit::no_holder: walk.holders.erase(process.pid); break;
                    case DescriptorVisit::cut_short: break;
                    case DescriptorVisit::gone:
                        walk.holders.erase(process.pid);
                        followed = false;
                        break;
                }
            }
            process.due = walk.censuses + process.interval;
            process.interval *= 2;
            if (!followed || process.interval > device_node_walk_young_censuses) continue;
        }
        walk.young[kept++] = process;
    }
    walk.young.resize(kept);
}

// Carries the round on: every process of the last complete listing, in ascending order, each
// walked to its first matching descriptor or to its end however many censuses that takes. A
// round starts once a listing has completed; a census that ends a round starts none.
void advance_round(DeviceNodeWalk& walk, const WalkScope& scope, WalkBudget& budget) {
    if (!walk.in_round) {
        if (!walk.known) return;
        walk.pids = *walk.known;
        walk.next = 0;
        walk.in_round = true;
        ++walk.rounds_started;
    }
    while (budget.left > 0) {
        if (!walk.current) {
            if (walk.next == walk.pids.size()) {
                walk.in_round = false;
                walk.pids = {};
                walk.round_completed = true;
                walk.last_completed_round = walk.rounds_started;
                return;
            }
            walk.current_pid = walk.pids[walk.next++];
            budget.spend(device_node_walk_process_cost);
            walk.current = open_descriptor_dir(scope, walk.current_pid);
            if (!walk.current) {
                walk.holders.erase(walk.current_pid);
                continue;
            }
        }
        bool ended = false;
        std::string descriptor;
        if (read_gpu_node_links(walk.current.get(), scope.exact_minor, scope.minor, budget.left, ended, descriptor)) {
            // The first matching descriptor ends the walk of the process.
            note_holder(walk, scope, walk.current_pid, std::move(descriptor));
            walk.current.reset();
        } else if (ended) {
            walk.holders.erase(walk.current_pid);
            walk.current.reset();
        }
    }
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
        const std::uint64_t rounds_started = walk.rounds_started;
        const std::uint64_t last_completed_round = walk.last_completed_round;
        walk = DeviceNodeWalk{};
        walk.exact_minor = exact_minor;
        walk.minor = minor;
        walk.rounds_started = rounds_started;
        walk.last_completed_round = last_completed_round;
    }
    ++walk.censuses;
    std::unique_ptr<DIR, DirCloser> root(::opendir(process_root.c_str()));
    const WalkScope scope{process_root, root ? ::dirfd(root.get()) : -1, own_pid, exact_minor, minor};

    // The listing and the visits of holders and new processes take at most a quarter of the
    // budget each; the round has the rest, so it goes on however many processes come and go.
    WalkBudget total{budget};
    const std::size_t share = budget / 4;
    auto run_part = [&total](std::size_t limit, auto&& part) {
        WalkBudget part_budget{std::min(limit, total.left)};
        const std::size_t given = part_budget.left;
        part(part_budget);
        total.spend(given - part_budget.left);
    };
    const std::size_t links = std::max<std::size_t>(share / 4, 1);
    run_part(share, [&](WalkBudget& part) { advance_listing(walk, scope, part); });
    const std::size_t before_checks = total.left;
    run_part(share / 2, [&](WalkBudget& part) { recheck_holders(walk, scope, links, part); });
    run_part(share - (before_checks - total.left), [&](WalkBudget& part) { visit_young(walk, scope, links, part); });
    advance_round(walk, scope, total);

    if (!walk.round_completed && walk.holders.empty()) return std::nullopt;
    std::vector<ClientProcess> holders;
    holders.reserve(walk.holders.size());
    for (const auto& [pid, holder] : walk.holders) holders.push_back({pid, holder.name});
    return holders;
}

std::vector<ClientProcess> scan_device_node_holders(const std::string& process_root, std::uint32_t own_pid,
                                                    bool exact_minor, std::uint32_t minor) {
    DeviceNodeWalk walk;
    walk.exact_minor = exact_minor;
    walk.minor = minor;
    // With no limit, the first census lists the processes and walks them all in one round.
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

    auto uids = status_uids(*status);
    return uids && (*uids)[1] == 0;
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
    // answers, it decides. The device-node holders are still shown (they do not count here); the
    // bounded walk serves them as far as it has got.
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
                if (minor || single_gpu) {
                    auto walked = advance_device_node_walk(census.walk, census.process_root, census.own_pid,
                                                           minor.has_value(), minor.value_or(0), census.walk_budget);
                    if (walked) snapshot.device_node_holders = std::move(*walked);
                }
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
