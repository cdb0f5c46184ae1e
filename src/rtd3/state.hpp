// The process-wide deep-sleep record of the target GPU and the PCI bus id normal form.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The kernel's word in the device's "power/runtime_status" file.
enum class RuntimePmStatus : std::uint8_t {
    active = 0,
    suspending = 1,
    suspended = 2,
    resuming = 3,
    error = 4,
    unsupported = 5,
    unknown = 6,
    not_read = 7,
};

// The file word and log/status text of a status; empty for not_read.
const char* runtime_pm_status_text(RuntimePmStatus status);

// How runtime D3 behaves for the target GPU.
struct DeepSleepMode {
    enum class Tag : std::uint8_t { mobile = 0, desktop = 1, unknown = 2, not_probed = 3 };
    Tag tag = Tag::not_probed;
    bool fine_grained = false;  // Mobile only
    const char* reason = "";    // Desktop and Unknown only: one of the fixed reason texts

    static DeepSleepMode mobile(bool fine_grained) { return {Tag::mobile, fine_grained, ""}; }
    static DeepSleepMode desktop(const char* reason) { return {Tag::desktop, false, reason}; }
    static DeepSleepMode unknown(const char* reason) { return {Tag::unknown, false, reason}; }
    static DeepSleepMode not_probed() { return {}; }

    bool operator==(const DeepSleepMode& other) const;
};

// The fixed reasons a mode carries; never built at run time.
inline constexpr const char* kUnknownNoNvidiaDisplayDevice = "no NVIDIA display-class PCI device visible";
inline constexpr const char* kUnknownDeviceNotVisibleYet = "PCI device not visible yet";
inline constexpr const char* kUnknownDriverPowerFileMissing = "driver power file missing or GPU not initialized";
inline constexpr const char* kUnknownPowerControlUnreadable = "power/control not readable";
inline constexpr const char* kDesktopDriverRtd3Disabled = "driver reports runtime D3 disabled or unsupported";
inline constexpr const char* kDesktopPowerControlNotAuto = "power/control is not 'auto' (runtime PM disabled by policy)";

// The log text of a mode: "mobile (fine-grained RTD3)", "desktop: <reason>", ...; empty when not probed.
std::string deep_sleep_mode_text(const DeepSleepMode& mode);

// One process seen by the GPU client census.
struct ClientProcess {
    std::uint32_t pid = 0;
    std::optional<std::string> name;
    bool operator==(const ClientProcess&) const = default;
};

// The result of one census that reached a decision.
struct GpuClientSnapshot {
    std::vector<ClientProcess> graphics;
    std::vector<ClientProcess> compute;
    std::vector<ClientProcess> device_node_holders;
    std::vector<ClientProcess> ignored_clients;
    std::string source;  // "nvml-contexts" or "device-nodes"
};

// The pids counted as GPU users of a snapshot.
std::set<std::uint32_t> counted_client_pids(const GpuClientSnapshot& snapshot);

struct DeepSleepState {
    std::optional<std::uint64_t> runtime_active_ms;
    std::optional<std::uint64_t> runtime_suspended_ms;
    std::optional<std::string> target_bus_id;
    std::optional<GpuClientSnapshot> last_client_snapshot;
    std::optional<std::chrono::steady_clock::time_point> last_client_snapshot_at;
    std::optional<std::chrono::steady_clock::time_point> status_changed_at;
    DeepSleepMode mode;
    bool suspended_observed = false;
    bool autostart_deferred = false;
    bool parked = false;
    RuntimePmStatus runtime_status = RuntimePmStatus::not_read;
};

// The deep-sleep lock and the record it guards. Held only for short sections: no file
// access, no GPU call and no other lock while it is held.
std::mutex& deep_sleep_mutex();
DeepSleepState& deep_sleep_state();

// A copy of the record taken under the deep-sleep lock.
DeepSleepState deep_sleep_snapshot();

// True when the target GPU can suspend: Mobile or Unknown, or Desktop/not probed once a
// suspension has been observed.
bool rtd3_handling_active(const DeepSleepState& state);

// rtd3_handling_active read under the deep-sleep lock.
bool rtd3_handling_active_now();

// A copy of the target bus id, taken under the deep-sleep lock.
std::optional<std::string> deep_sleep_target_bus_id();

// The one form in which the daemon compares PCI bus ids: lower-case hexadecimal, a domain of
// at least four digits, two-digit bus and device, and the function without leading zeros
// ("0000:01:00.0", also the kernel's PCI directory name). Accepts "bus:dev.fn" (domain 0) and
// "domain:bus:dev.fn" with white space around and any case; nullopt for anything else.
std::optional<std::string> normalize_pci_bus_id(std::string_view text);
