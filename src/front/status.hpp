// The answer of method `status`: what the daemon is doing, its version and capabilities,
// the watched game runtime, the energy saved so far and the deep-sleep state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rtd3/state.hpp"

struct Supervisor;

// Fixed facts of this build.
struct DaemonInfo {
    std::string_view version;
    std::string_view build;
    std::uint32_t protocol_major = 0;
    std::uint32_t protocol_minor = 0;
    std::array<std::string_view, 12> capabilities;
};

const DaemonInfo& daemon_info();

// The running (or ended) job: a worker job or the runtime profile. Keys that do not belong to
// the job's kind are absent.
struct ActiveJob {
    std::string type;                         // "auto_uv_scan", "profile_verification", "runtime_profile"
    std::vector<std::string> argv;            // worker arguments; left out when empty
    std::optional<std::string> profile_id;    // runtime profile only
    std::optional<std::string> runtime_mode;  // runtime profile only
    std::optional<std::string> gpu_uuid;      // runtime profile only
    std::optional<bool> silent_fan_curve;     // runtime profile only
    std::uint32_t pid = 0;
    std::optional<std::int64_t> returncode;  // null while running
};

struct WatchedGameStatus {
    std::uint32_t pid = 0;
    std::string app_id;
};

struct GameRuntimeStatus {
    bool active = false;
    std::vector<WatchedGameStatus> watched;  // ascending pid
    std::optional<std::string> standing_profile_id;
    std::optional<std::string> standing_runtime_mode;
};

struct EnergySavingsStatus {
    double active_seconds = 0.0;
    double saved_watt_seconds = 0.0;
};

struct GpuClientsStatus {
    GpuClientSnapshot snapshot;
    std::size_t total_count = 0;
    double age_s = 0.0;
};

struct DeepSleepStatus {
    std::string state;  // "mobile", "desktop" or "unknown"
    std::optional<std::string> reason;
    std::optional<std::string> mode;  // "fine-grained" or "coarse-grained"
    std::optional<std::string> pci_addr;
    std::optional<std::string> runtime_status;
    std::optional<std::uint64_t> runtime_active_ms;
    std::optional<std::uint64_t> runtime_suspended_ms;
    bool autostart_deferred = false;
    bool suspended_observed = false;
    bool parked = false;
    bool engine_attached = false;
    std::uint64_t rpc_backends = 0;
    std::optional<GpuClientsStatus> gpu_clients;
};

struct StatusReport {
    std::string state;  // "idle", "runtime_profile_running", "auto_uv_scan_stopped", ...
    std::optional<ActiveJob> active_job;
    DaemonInfo info = daemon_info();
    std::optional<GameRuntimeStatus> game_runtime;      // only while a game is watched
    std::optional<EnergySavingsStatus> energy_savings;  // only when something was counted
    std::optional<DeepSleepStatus> deep_sleep;          // only once the mode was probed
};

// Appends the status object: compact JSON, keys in declaration order, absent parts left out.
void append_status_report_json(std::string& out, const StatusReport& report);

// Savings figures of one savings file.
struct SavingsFigures {
    double active_seconds = 0.0;
    double saved_watt_seconds = 0.0;
};

// The larger active time of the two files, with the saved energy of the persistent file when
// its active time is strictly larger, else of the live file; none when nothing was counted.
std::optional<EnergySavingsStatus> choose_energy_savings(const SavingsFigures& live, const SavingsFigures& persistent);

// The `deep_sleep` object for a copy of the deep-sleep record; none before the first probe.
// While an engine is attached the autostart-deferred and parked flags read false.
std::optional<DeepSleepStatus> deep_sleep_status(const DeepSleepState& state, bool engine_attached,
                                                 std::uint64_t rpc_backends,
                                                 std::chrono::steady_clock::time_point now);

// Assembles the status answer: the savings files first, then the Supervisor's part from the
// view it published at its last unlock (never waiting for its lock).
StatusReport build_status_report(Supervisor& supervisor);
