// The layer's reports to the daemon: one unbound unix datagram socket that sends each message,
// without waiting and without reply, to the first latency socket path that accepts it; and the
// status and timing messages, each one compact JSON object formatted into a fixed buffer and
// dropped whole when it does not fit.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "latency_state.hpp"

namespace dzlayer {

// Buffer sizes of the message families; a message must be shorter than its buffer.
inline constexpr std::size_t kGenericStatusBytes = 768;
inline constexpr std::size_t kSwapchainStatusBytes = 1024;
inline constexpr std::size_t kSleepModeStatusBytes = 1024;
inline constexpr std::size_t kFlowStateStatusBytes = 1600;
inline constexpr std::size_t kSmallMessageBytes = 512;  // pacing, display latency, inject, wait result
inline constexpr std::size_t kMarkerCoverageBytes = 1024;
inline constexpr std::size_t kLatencySampleBytes = 1280;  // "marker-proxy", "driver-report"
inline constexpr std::size_t kBaseFrameSampleBytes = 640;

// The longest socket path a unix address holds with its terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// The socket paths to try, in order, without repeats, each as the address sendto takes.
class CandidateList {
public:
    static constexpr std::size_t kCapacity = 3;

    // Appends prefix + suffix unless the list already holds that text. A path too long for a
    // unix address is never tried, so it is not kept, but it still counts as an entry.
    void add(std::string_view prefix, std::string_view suffix = {});

    std::size_t size() const { return size_; }
    bool any_entry() const { return entries_ > 0; }
    const sockaddr_un& address(std::size_t i) const { return addresses_[i]; }
    socklen_t address_length(std::size_t i) const { return lengths_[i]; }
    std::string_view path(std::size_t i) const { return {addresses_[i].sun_path, lengths_[i] - sizeof(sa_family_t) - 1}; }

private:
    std::array<sockaddr_un, kCapacity> addresses_{};
    std::array<socklen_t, kCapacity> lengths_{};
    std::size_t size_ = 0;
    std::size_t entries_ = 0;
};

// The candidates for an environment (null or empty values count as unset): the configured
// socket, the runtime directory's, the home cache's, and only when none of these is set the
// /tmp path of the user id.
CandidateList latency_socket_candidates(const char* configured_socket, const char* runtime_dir, const char* home,
                                        uid_t uid);

// The process's datagram client. Constant-initialised and never destroyed: the load-time
// constructor and threads still sending at exit can rely on it whatever the order of
// initialisation and teardown.
class TelemetrySocket {
public:
    constexpr TelemetrySocket() = default;
    TelemetrySocket(const TelemetrySocket&) = delete;
    TelemetrySocket& operator=(const TelemetrySocket&) = delete;

    // Builds the candidate list from the environment of this moment and opens the socket; runs
    // once, the first time any thread sends. A thread arriving meanwhile waits for it.
    void init_once();
    // Opens the socket for these candidates. Used by init_once; tests call it on their own
    // instances.
    void open(const CandidateList& candidates);
    // Sends text to the first candidate that accepts it; nothing when none does.
    void send(std::string_view text);

    int descriptor() const { return socket_; }
    const CandidateList& candidates() const { return candidates_; }
    std::uint64_t refused_count() const { return refused_.load(std::memory_order_relaxed); }

private:
    std::once_flag once_;
    int socket_ = -1;
    CandidateList candidates_;
    std::atomic<std::uint64_t> refused_{0};
};

extern constinit TelemetrySocket g_socket;

// The VK_NV_low_latency2 and present state of a device and one of its swapchains, read in one
// lock section for a flow-state message.
struct FlowSnapshot {
    DeviceExtensions extensions;
    bool swapchain_latency_mode = false;
    std::uint64_t marker_count = 0;
    std::uint64_t live_swapchain_count = 0;
    std::uint64_t present_count = 0;
    std::uint64_t last_vulkan_present_id = 0;
    std::uint64_t latest_marker_present_id = 0;
    std::array<std::uint64_t, kMarkerGroups> last_present_id_by_group{};
    std::uint64_t last_driver_report_present_id = 0;
    std::uint64_t driver_report_duplicate_count = 0;
};

// ---------------------------------------------------------------------------------------------
// Senders. Any thread, g_mutex not held; nothing is returned and nothing is raised.

// DIZIZORED_LATENCY_LAYER or DIZIZORED is set, whatever its value.
bool layer_enabled();
// Sends "layer-loaded" when layer_enabled(); runs at library load.
void layer_loaded();
void send_status_event_once(const char* event, std::atomic<bool>& flag);
void send_status_event(const char* event, VkDevice device, std::uint64_t swapchain, std::uint64_t count,
                       const DeviceTelemetryFlags& flags);
void send_swapchain_event(const char* event, VkDevice device, std::uint64_t swapchain,
                          const VkSwapchainCreateInfoKHR* create_info, std::uint64_t live_swapchain_count,
                          bool latency_mode, const DeviceTelemetryFlags& flags);
void send_latency_sleep_mode_event(const char* event, VkDevice device, std::uint64_t swapchain, std::uint64_t count,
                                   VkResult result, bool has_sleep_mode, const VkLatencySleepModeInfoNV& sleep_mode_info,
                                   std::uint64_t duplicate_count, std::uint64_t present_count,
                                   const DeviceTelemetryFlags& flags);
// Takes and releases g_mutex.
FlowSnapshot flow_snapshot(VkDevice device, std::uint64_t swapchain);
void send_flow_state_event(const char* event, VkDevice device, std::uint64_t swapchain, VkQueue queue,
                           std::uint64_t count, VkResult result, int queue_type, std::uint64_t sleep_value,
                           const FlowSnapshot& snapshot);
void send_present_pacing_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t frametime_us,
                                std::uint64_t present_count);
void send_display_latency_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id,
                                 std::uint64_t display_latency_us);
void send_inject_debug_event(VkDevice device, std::uint64_t swapchain, std::uint64_t count, bool chain_has_present_id,
                             bool present_id_at_head, bool want_inject, std::uint64_t injected_present_id);
void send_wait_result_debug(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id, int result,
                            std::uint64_t display_latency_us);

// The figures of a "driver-report" sample besides the frame report itself.
struct DriverReportCounts {
    std::uint64_t sample_count = 0;
    std::uint64_t driver_report_count = 0;
    std::uint64_t duplicate_count = 0;
    std::uint64_t gpu_frame_time_us = 0;
    std::uint32_t marker_bits = 0;
    bool low_latency2_advertised = false;
    bool low_latency2_requested = false;
    bool low_latency2_functions = false;
};

void send_marker_timing_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id,
                               const MarkerTiming& timing, std::uint64_t sample_count,
                               const DeviceTelemetryFlags& flags);
void send_marker_coverage_event(VkDevice device, std::uint64_t swapchain, std::uint64_t count,
                                const MarkerCounts& counts, const DeviceTelemetryFlags& flags);
void send_base_frame_marker_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t base_frame_id,
                                   std::uint64_t frametime_us, std::int64_t marker);
void send_driver_report(VkDevice device, std::uint64_t swapchain, const VkLatencyTimingsFrameReportNV& report,
                        std::uint32_t timing_count, const DriverReportCounts& counts);

// The common tail of every sender: opens the process's socket on first use and sends.
void send_datagram(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Formatters behind the senders: each writes its message into out and returns its length, or
// 0 when the message does not fit (it must be shorter than out). Handles are passed as their
// 64-bit values.

std::size_t format_status_event(std::span<char> out, std::int64_t pid, const char* event, std::uint64_t device,
                                std::uint64_t swapchain, std::uint64_t count, const DeviceTelemetryFlags& flags);
std::size_t format_swapchain_event(std::span<char> out, std::int64_t pid, const char* event, std::uint64_t device,
                                   std::uint64_t swapchain, const VkSwapchainCreateInfoKHR* create_info,
                                   std::uint64_t live_swapchain_count, bool latency_mode,
                                   const DeviceTelemetryFlags& flags);
std::size_t format_latency_sleep_mode_event(std::span<char> out, std::int64_t pid, const char* event,
                                            std::uint64_t device, std::uint64_t swapchain, std::uint64_t count,
                                            VkResult result, bool has_sleep_mode,
                                            const VkLatencySleepModeInfoNV& sleep_mode_info,
                                            std::uint64_t duplicate_count, std::uint64_t present_count,
                                            const DeviceTelemetryFlags& flags);
std::size_t format_flow_state_event(std::span<char> out, std::int64_t pid, const char* event, std::uint64_t device,
                                    std::uint64_t swapchain, std::uint64_t queue, std::uint64_t count, VkResult result,
                                    int queue_type, std::uint64_t sleep_value, const FlowSnapshot& snapshot);
std::size_t format_present_pacing_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                         std::uint64_t device, std::uint64_t swapchain, std::uint64_t frametime_us,
                                         std::uint64_t present_count);
std::size_t format_display_latency_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                          std::uint64_t device, std::uint64_t swapchain, std::uint64_t present_id,
                                          std::uint64_t display_latency_us);
std::size_t format_inject_debug_event(std::span<char> out, std::int64_t pid, std::uint64_t device,
                                      std::uint64_t swapchain, std::uint64_t count, bool chain_has_present_id,
                                      bool present_id_at_head, bool want_inject, std::uint64_t injected_present_id);
std::size_t format_wait_result_debug(std::span<char> out, std::int64_t pid, std::uint64_t device,
                                     std::uint64_t swapchain, std::uint64_t present_id, int result,
                                     std::uint64_t display_latency_us);

std::size_t format_marker_timing_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                        std::uint64_t device, std::uint64_t swapchain, std::uint64_t present_id,
                                        const MarkerTiming& timing, std::uint64_t sample_count,
                                        const DeviceTelemetryFlags& flags);
std::size_t format_marker_coverage_event(std::span<char> out, std::int64_t pid, std::uint64_t device,
                                         std::uint64_t swapchain, std::uint64_t count, const MarkerCounts& counts,
                                         const DeviceTelemetryFlags& flags);
std::size_t format_base_frame_marker_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                            std::uint64_t device, std::uint64_t swapchain,
                                            std::uint64_t base_frame_id, std::uint64_t frametime_us,
                                            std::int64_t marker);
std::size_t format_driver_report(std::span<char> out, std::int64_t pid, const char* session_id, std::uint64_t device,
                                 std::uint64_t swapchain, const VkLatencyTimingsFrameReportNV& report,
                                 std::uint32_t timing_count, const DriverReportCounts& counts);

// The present mode's name in the swapchain messages ("UNKNOWN" for any other value).
const char* present_mode_name(std::int64_t mode);

}  // namespace dzlayer
