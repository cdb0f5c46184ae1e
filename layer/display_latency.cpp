#include "display_latency.hpp"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telemetry_events.hpp"

namespace dzlayer {

DisplayLatencyReports telemetry_display_latency_reports() {
    return {&send_wait_result_debug, &send_display_latency_sample};
}

// ---------------------------------------------------------------------------------------------
// One device's waiter.

DisplayLatencyWaiter::DisplayLatencyWaiter(VkDevice device, PFN_vkWaitForPresentKHR wait_for_present,
                                           DisplayLatencyReports reports)
    : device_(device), wait_for_present_(wait_for_present), reports_(reports) {}

DisplayLatencyWaiter::~DisplayLatencyWaiter() { stop(); }

bool DisplayLatencyWaiter::start() noexcept {
    try {
        worker_ = std::thread([this] { run(); });
        return true;
    } catch (...) {
        // No thread, no measurement: presents are dropped until the waiter is stopped.
        std::lock_guard lock(mutex_);
        disabled_ = true;
        return false;
    }
}

bool DisplayLatencyWaiter::enqueue(const Pending& present) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stop_ || disabled_) return false;
        if (count_ == kDisplayLatencyQueueCapacity) {
            first_ = (first_ + 1) % kDisplayLatencyQueueCapacity;
            --count_;
        }
        queue_[(first_ + count_) % kDisplayLatencyQueueCapacity] = present;
        ++count_;
    }
    wake_.notify_one();
    return true;
}

void DisplayLatencyWaiter::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool DisplayLatencyWaiter::disabled() const {
    std::lock_guard lock(mutex_);
    return disabled_;
}

std::size_t DisplayLatencyWaiter::pending_count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

DisplayLatencyWaiter::Pending DisplayLatencyWaiter::pop_locked() {
    Pending oldest = queue_[first_];
    first_ = (first_ + 1) % kDisplayLatencyQueueCapacity;
    --count_;
    return oldest;
}

void DisplayLatencyWaiter::run() noexcept {
    for (;;) {
        Pending present;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || count_ != 0 || disabled_; });
            if (disabled_) {
                count_ = 0;
                if (stop_) return;
                wake_.wait(lock, [this] { return stop_; });
                return;
            }
            // A stopped waiter still waits for what was queued before the stop.
            if (count_ == 0) return;
            present = pop_locked();
        }
        const VkResult result = wait_for_present_(device_, handle_from_value<VkSwapchainKHR>(present.swapchain),
                                                  present.present_id, kPresentWaitTimeoutNs);
        account(present, result);
    }
}

void DisplayLatencyWaiter::account(const Pending& present, VkResult result) {
    const std::uint64_t now = now_monotonic_us();
    const std::uint64_t latency = present.present_time_us < now ? now - present.present_time_us : 0;
    if (should_report_wait_result(wait_result_count_)) {
        reports_.wait_result(device_, present.swapchain, present.present_id, result, latency);
    }
    wait_result_count_ += 1;
    switch (result) {
        case VK_SUCCESS:
            if (latency >= 1 && latency <= kMaxDisplayLatencyUs) {
                reports_.sample(device_, present.swapchain, present.present_id, latency);
            }
            consecutive_errors_ = 0;
            break;
        case VK_TIMEOUT:
        case VK_SUBOPTIMAL_KHR:
        case VK_ERROR_OUT_OF_DATE_KHR:
            break;  // no sample, and not an error of the measurement
        default:
            if (++consecutive_errors_ > kDisplayLatencyErrorLimit) {
                std::lock_guard lock(mutex_);
                disabled_ = true;
            }
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The waiters of all devices.

namespace {

using WaiterMap = std::unordered_map<VkDevice, std::unique_ptr<DisplayLatencyWaiter>>;

constinit std::mutex g_display_waiters_mutex;
// The map itself is never destroyed, so a game thread still presenting while the process exits
// never meets freed memory; the waiters in it are stopped at unload (below).
NeverDestroyed<WaiterMap> g_display_waiters;
constinit bool g_display_waiters_closed = false;  // guarded by g_display_waiters_mutex

// At unload (process exit: the library is never unloaded earlier), every waiter still there is
// stopped and its thread joined, so no worker runs on into a process that is tearing down.
struct StopWaitersAtUnload {
    ~StopWaitersAtUnload() {
        std::vector<std::unique_ptr<DisplayLatencyWaiter>> waiters;
        {
            std::lock_guard lock(g_display_waiters_mutex);
            g_display_waiters_closed = true;
            for (auto& [device, waiter] : g_display_waiters.get()) {
                if (waiter) waiters.push_back(std::move(waiter));
            }
            g_display_waiters->clear();
        }
        waiters.clear();  // each destructor stops and joins
    }
} g_stop_waiters_at_unload;

}  // namespace

void display_latency_enqueue(VkDevice device, PFN_vkWaitForPresentKHR wait_for_present, std::uint64_t swapchain,
                             std::uint64_t present_id, std::uint64_t present_time_us) noexcept {
    if (wait_for_present == nullptr || present_id == 0) return;
    try {
        std::lock_guard lock(g_display_waiters_mutex);
        if (g_display_waiters_closed) return;
        WaiterMap& waiters = g_display_waiters.get();
        auto entry = waiters.try_emplace(device).first;
        if (!entry->second) {
            try {
                entry->second = std::make_unique<DisplayLatencyWaiter>(device, wait_for_present);
            } catch (...) {
                waiters.erase(entry);
                throw;
            }
            // A waiter whose thread did not start stays, disabled: the device is not measured
            // until its swapchain or the device goes.
            entry->second->start();
        }
        entry->second->enqueue({swapchain, present_id, present_time_us});
    } catch (...) {
        // Out of memory: this present is not measured.
    }
}

void display_latency_stop_device(VkDevice device) noexcept {
    std::unique_ptr<DisplayLatencyWaiter> waiter;
    {
        std::lock_guard lock(g_display_waiters_mutex);
        auto found = g_display_waiters->find(device);
        if (found == g_display_waiters->end()) return;
        waiter = std::move(found->second);
        g_display_waiters->erase(found);
    }
    // Outside the registry's lock: joining waits for the worker's current and queued waits.
    waiter.reset();
}

std::size_t display_latency_waiter_count() {
    std::lock_guard lock(g_display_waiters_mutex);
    return g_display_waiters->size();
}

DisplayLatencyState display_latency_state(VkDevice device) {
    std::lock_guard lock(g_display_waiters_mutex);
    auto found = g_display_waiters->find(device);
    if (found == g_display_waiters->end() || !found->second) return DisplayLatencyState::no_waiter;
    return found->second->disabled() ? DisplayLatencyState::disabled : DisplayLatencyState::measuring;
}

}  // namespace dzlayer
