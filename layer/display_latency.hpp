// Display latency: how long a present takes from entering the present hook until
// vkWaitForPresentKHR says it reached the display. The application never waits for that: each
// device gets one worker thread that takes the queued presents one by one, waits for each and
// reports the result. Nothing here is ever called with g_mutex held, and the worker never takes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "latency_state.hpp"

namespace dzlayer {

// Presents a device's waiter holds at most; a new one beyond that drops the oldest.
inline constexpr std::size_t kDisplayLatencyQueueCapacity = 8;
// How long one wait may hold the worker.
inline constexpr std::uint64_t kPresentWaitTimeoutNs = 200'000'000;
// Latencies above this are not display latencies of a running game; they are not sent.
inline constexpr std::uint64_t kMaxDisplayLatencyUs = 100'000;
// Consecutive wait errors tolerated; one more disables the device's measurement.
inline constexpr std::uint64_t kDisplayLatencyErrorLimit = 15;

// Where a worker's findings go: the telemetry senders in the game, a recorder in tests.
struct DisplayLatencyReports {
    // "present-wait-result": every wait's outcome, throttled.
    void (*wait_result)(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id, int result,
                        std::uint64_t latency_us);
    // "display-latency": a measured latency.
    void (*sample)(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id, std::uint64_t latency_us);
};
DisplayLatencyReports telemetry_display_latency_reports();

// The first eight wait results of a waiter are reported, then every 600th.
constexpr bool should_report_wait_result(std::uint64_t count) { return count < 8 || count % 600 == 0; }

// One device's waiter: a bounded queue of presents and the worker thread that waits for them.
class DisplayLatencyWaiter {
public:
    struct Pending {
        std::uint64_t swapchain = 0;
        std::uint64_t present_id = 0;
        std::uint64_t present_time_us = 0;  // now_monotonic_us when the present hook was entered
    };

    DisplayLatencyWaiter(VkDevice device, PFN_vkWaitForPresentKHR wait_for_present,
                         DisplayLatencyReports reports = telemetry_display_latency_reports());
    // Stops and joins the worker.
    ~DisplayLatencyWaiter();
    DisplayLatencyWaiter(const DisplayLatencyWaiter&) = delete;
    DisplayLatencyWaiter& operator=(const DisplayLatencyWaiter&) = delete;

    // Starts the worker. A worker that cannot start leaves the waiter disabled; false then.
    bool start() noexcept;
    // Queues a present, dropping the oldest when 8 are pending; false (nothing queued) once the
    // waiter is stopped or disabled.
    bool enqueue(const Pending& present) noexcept;
    // Sets stop and joins the worker, which first finishes its current wait and, unless the
    // waiter is disabled, every present still queued.
    void stop() noexcept;

    bool disabled() const;
    std::size_t pending_count() const;

private:
    void run() noexcept;
    // The outcome of one wait: reports, error count, disabling.
    void account(const Pending& present, VkResult result);
    Pending pop_locked();

    const VkDevice device_;
    const PFN_vkWaitForPresentKHR wait_for_present_;
    const DisplayLatencyReports reports_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // A ring of at most kDisplayLatencyQueueCapacity entries, oldest at first_: enqueueing never
    // allocates on the game's present thread.
    Pending queue_[kDisplayLatencyQueueCapacity];
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    bool stop_ = false;
    bool disabled_ = false;

    // Touched by the worker only.
    std::uint64_t consecutive_errors_ = 0;
    std::uint64_t wait_result_count_ = 0;

    std::thread worker_;
};

// Queues one present for the device's waiter, creating the waiter on first use; nothing for a
// null wait function or a present id of 0. Called after a successful (or suboptimal) present.
void display_latency_enqueue(VkDevice device, PFN_vkWaitForPresentKHR wait_for_present, std::uint64_t swapchain,
                             std::uint64_t present_id, std::uint64_t present_time_us) noexcept;
// Removes the device's waiter, stops it and joins its thread. Called before a swapchain or the
// device goes.
void display_latency_stop_device(VkDevice device) noexcept;
// Devices with a waiter, and whether a device's waiter measures (tests).
std::size_t display_latency_waiter_count();
enum class DisplayLatencyState { no_waiter, measuring, disabled };
DisplayLatencyState display_latency_state(VkDevice device);

}  // namespace dzlayer
