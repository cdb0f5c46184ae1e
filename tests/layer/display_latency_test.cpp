// The display-latency waiter with a scripted vkWaitForPresentKHR: its bounded queue, what it
// reports and when, disabling after repeated errors, stopping that finishes the queued waits, a
// worker that cannot start; and, through the hooks, which presents are queued and how swapchain
// destruction stops the device's waiter. Threads throughout: these tests run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "display_latency.hpp"
#include "support/allocation_failure.hpp"
#include "support/layer_fixture.hpp"

namespace {

using namespace dzlayer;
using namespace layertest;
using namespace std::chrono_literals;

// Drives the waiter from both ends: a scripted wait replaces the next layer's call, and a
// recording sink replaces the datagrams. Both are found through static pointers to the current
// instance, which therefore has to outlive the worker calling it. Holding the script keeps the
// worker inside a wait, which makes the queue's contents predictable; stopping the waiter finishes
// the queued waits before results are compared. The first group of tests mostly builds waiters
// directly, the second reaches them through present, swapchain and device hooks.
constexpr auto kPatience = 20s;  // generous: nothing here is a timing assertion

// The next layer's vkWaitForPresentKHR, scripted by the running test: it records each call,
// can be held until released, and answers through respond (VK_SUCCESS when unset).
class ScriptedWait {
public:
    // The newest instance takes over the static pointer. When a nested one ends, the pointer
    // becomes null and does not return to the outer instance.
    ScriptedWait() { current_ = this; }
    ~ScriptedWait() {
        release();
        current_ = nullptr;
    }

    // Set before any worker runs.
    std::function<VkResult(std::uint64_t present_id)> respond;

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        // The test and the worker sleep on the same condition variable for different reasons, so
        // all of them are woken and each rechecks its own predicate.
        changed_.notify_all();
    }
    // True once n waits have begun.
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Counts calls since the script was constructed, not since the last check, so calls that
        // began earlier satisfy it at once. False means that the patience ran out.
        return changed_.wait_for(lock, kPatience, [&] { return ids_.size() >= n; });
    }
    std::vector<std::uint64_t> ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    std::vector<std::uint64_t> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }

    // Records the call before it can block, so while the script is held, a successful
    // wait_for_calls(n) means that the worker has entered wait n and not left it.
    static VKAPI_ATTR VkResult VKAPI_CALL wait(VkDevice, VkSwapchainKHR, std::uint64_t present_id,
                                               std::uint64_t timeout) {
        ScriptedWait& self = *current_;
        {
            std::unique_lock lock(self.mutex_);
            self.ids_.push_back(present_id);
            self.timeouts_.push_back(timeout);
            self.changed_.notify_all();
            self.changed_.wait(lock, [&] { return !self.held_; });
        }
        // Runs outside the lock, after the call was counted. A test that has seen the call can
        // therefore not assume that its result has been handled; it has to stop the waiter or poll
        // for the effect.
        return self.respond ? self.respond(present_id) : VK_SUCCESS;
    }

private:
    // Atomic because the worker reads it while the test's thread is the one that sets it.
    static inline std::atomic<ScriptedWait*> current_{nullptr};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::uint64_t> ids_;
    std::vector<std::uint64_t> timeouts_;
};

// What a waiter reported, in order.
struct Report {
    bool sample;  // "display-latency"; else "present-wait-result"
    std::uint64_t present_id;
    int result;
    std::uint64_t latency_us;
    bool operator==(const Report&) const = default;
};

class Reports {
public:
    Reports() { current_ = this; }
    ~Reports() { current_ = nullptr; }

    // The lambdas capture nothing and find the recorder through current_. A sample carries no
    // result, so VK_SUCCESS is filled in to make it comparable as a Report.
    static DisplayLatencyReports sink() {
        return {[](VkDevice, std::uint64_t, std::uint64_t id, int result, std::uint64_t latency) {
                    current_.load()->add({false, id, result, latency});
                },
                [](VkDevice, std::uint64_t, std::uint64_t id, std::uint64_t latency) {
                    current_.load()->add({true, id, VK_SUCCESS, latency});
                }};
    }
    // Returns a copy made under the lock, so a caller can go through it while the worker is still
    // adding reports.
    std::vector<Report> all() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<Report> of_kind(bool samples) const {
        std::vector<Report> found;
        for (const Report& report : all()) {
            if (report.sample == samples) found.push_back(report);
        }
        return found;
    }

private:
    void add(const Report& report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
    }
    static inline std::atomic<Reports*> current_{nullptr};
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

const VkDevice kDevice = fake_handle<VkDevice>(0x7a000000);
constexpr std::uint64_t kSwapchain = 0x7b000000;

// A waiter on the scripted wait that reports to the test, and the layer's clock.
class WaiterTest : public ::testing::Test {
protected:
    DisplayLatencyWaiter::Pending present(std::uint64_t id, std::uint64_t time_us = 1'000) {
        return {kSwapchain, id, time_us};
    }
    // Queues presents first..last, each once the worker has taken the one before: none is dropped.
    void feed(DisplayLatencyWaiter& waiter, std::uint64_t first, std::uint64_t last) {
        // The id doubles as the expected number of calls, so first must be one more than the calls
        // already made. Feeding 1 to 15 works on a new script; starting at 5 there would wait for
        // a fifth call that never comes.
        for (std::uint64_t id = first; id <= last; ++id) {
            ASSERT_TRUE(waiter.enqueue(present(id)));
            ASSERT_TRUE(script.wait_for_calls(id));
        }
    }
public:
    // Polls, for states such as disabled that are reached some time after the scripted call
    // returned and that nothing signals. The condition is tried before the first sleep. Public
    // because the hook tests use it too.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

protected:
    // Waiters are locals of the test bodies, so they are destroyed before these members, which
    // their workers use.
    FakeClock clock;
    ScriptedWait script;
    Reports reports;
};

TEST_F(WaiterTest, NinePresentsQueuedWhileTheWorkerIsBusyKeepTheNewestEight) {
    DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
    script.hold();
    ASSERT_TRUE(waiter.start());
    ASSERT_TRUE(waiter.enqueue(present(1)));
    ASSERT_TRUE(script.wait_for_calls(1));  // the worker waits for present 1
    // Present 1 has already left the queue, so presents 2 to 10 are nine for eight places:
    // queueing 10 pushes out 2. The call still returns true, since the new present is accepted and
    // the oldest is lost.
    for (std::uint64_t id = 2; id <= 10; ++id) EXPECT_TRUE(waiter.enqueue(present(id)));
    EXPECT_EQ(waiter.pending_count(), kDisplayLatencyQueueCapacity);
    script.release();
    waiter.stop();
    EXPECT_EQ(script.ids(), (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7, 8, 9, 10}));
    // The timeout is in nanoseconds: 200'000'000 is 200 ms.
    for (std::uint64_t timeout : script.timeouts()) EXPECT_EQ(timeout, 200'000'000u);
}

TEST_F(WaiterTest, StoppingFinishesTheWaitInProgressAndEveryQueuedOne) {
    DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
    script.hold();
    ASSERT_TRUE(waiter.start());
    ASSERT_TRUE(waiter.enqueue(present(1)));
    ASSERT_TRUE(script.wait_for_calls(1));
    for (std::uint64_t id = 2; id <= 4; ++id) ASSERT_TRUE(waiter.enqueue(present(id)));
    std::atomic<bool> stopped{false};
    // Stopping needs a thread of its own: it blocks until the held wait returns, and only this
    // test's thread can release it.
    std::thread stopper([&] {
        waiter.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);  // time for a wrong stop to return early
    EXPECT_FALSE(stopped);              // held in the wait for present 1
    script.release();
    stopper.join();
    EXPECT_EQ(script.ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// Which latencies become samples, and what every wait reports.
TEST_F(WaiterTest, SamplesAreSentForSuccessfulWaitsOfOneMicrosecondTo100Milliseconds) {
    struct Case {
        // Ids start at 1 and follow the order of the table, so the script finds a case at index id
        // - 1.
        std::uint64_t present_id;
        std::uint64_t present_time_us;
        std::uint64_t returned_at_us;
        VkResult result;
        std::uint64_t latency_us;
        bool sample;
    };
    // Latency is the return time minus the present time. Case 3 gives 5'100'001 - 5'000'000 =
    // 100'001, one above the limit: reported, but no sample. Case 6 would be negative and is
    // reported as 0 instead of wrapping around to a huge unsigned number.
    const Case cases[] = {
        {1, 5'000'000, 5'007'000, VK_SUCCESS, 7'000, true},
        {2, 5'000'000, 5'100'000, VK_SUCCESS, 100'000, true},
        {3, 5'000'000, 5'100'001, VK_SUCCESS, 100'001, false},
        {4, 5'000'000, 5'000'001, VK_SUCCESS, 1, true},
        {5, 5'000'000, 5'000'000, VK_SUCCESS, 0, false},   // the clock did not move
        {6, 5'000'000, 4'000'000, VK_SUCCESS, 0, false},   // the present time lies ahead
        {7, 5'000'000, 5'200'000, VK_TIMEOUT, 200'000, false},
        {8, 5'000'000, 5'003'000, VK_SUBOPTIMAL_KHR, 3'000, false},
    };
    script.respond = [&](std::uint64_t id) {
        const Case& c = cases[id - 1];
        // Moving the clock inside the wait fixes the moment of return exactly, whatever the
        // threads' real timing.
        clock.set(c.returned_at_us);
        return c.result;
    };
    DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
    ASSERT_TRUE(waiter.start());
    for (const Case& c : cases) {
        ASSERT_TRUE(waiter.enqueue({kSwapchain, c.present_id, c.present_time_us}));
        ASSERT_TRUE(script.wait_for_calls(c.present_id));
    }
    waiter.stop();
    std::vector<Report> wait_results, samples;
    for (const Case& c : cases) {
        wait_results.push_back({false, c.present_id, c.result, c.latency_us});
        if (c.sample) samples.push_back({true, c.present_id, VK_SUCCESS, c.latency_us});
    }
    // Expects a result for each case. That holds because there are eight cases, the number
    // reported before thinning sets in; a ninth would not show up here.
    EXPECT_EQ(reports.of_kind(false), wait_results);
    EXPECT_EQ(reports.of_kind(true), samples);
    EXPECT_FALSE(waiter.disabled());
}

TEST_F(WaiterTest, WaitResultsAreReportedForTheFirstEightThenEvery600th) {
    script.respond = [](std::uint64_t) { return VK_TIMEOUT; };
    DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
    ASSERT_TRUE(waiter.start());
    // The shortest run that reaches the 600-step twice. Presents go in one at a time because a
    // burst would overflow the queue and shift which ids are counted.
    feed(waiter, 1, 1'201);
    waiter.stop();
    std::vector<std::uint64_t> reported;
    for (const Report& report : reports.all()) {
        EXPECT_FALSE(report.sample);
        EXPECT_EQ(report.result, VK_TIMEOUT);
        reported.push_back(report.present_id);
    }
    // The count before a wait is 0 for present 1: counts 0..7, 600 and 1200.
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 601, 1'201}));
    EXPECT_FALSE(waiter.disabled());  // timeouts are no errors
}

// Errors in a row disable the waiter on the 16th; a success resets the count, and timeouts,
// suboptimal and out-of-date results leave it as it is.
TEST_F(WaiterTest, SixteenWaitErrorsInARowDisableTheWaiter) {
    struct Case {
        const char* name;
        std::vector<VkResult> results;
        bool disabled;
    };
    auto repeat = [](VkResult result, std::size_t n) { return std::vector<VkResult>(n, result); };
    auto join = [](std::initializer_list<std::vector<VkResult>> parts) {
        std::vector<VkResult> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // The third case has thirty errors but never more than fifteen in a row. In the fourth, the
    // three results in between neither count nor reset, so the last error is the sixteenth
    // although it belongs to present 19.
    const Case cases[] = {
        {"sixteen device losses", repeat(VK_ERROR_DEVICE_LOST, 16), true},
        {"fifteen", repeat(VK_ERROR_DEVICE_LOST, 15), false},
        {"fifteen, a success, fifteen",
         join({repeat(VK_ERROR_DEVICE_LOST, 15), {VK_SUCCESS}, repeat(VK_ERROR_SURFACE_LOST_KHR, 15)}), false},
        {"fifteen, a timeout, suboptimal and out of date, one more",
         join({repeat(VK_ERROR_UNKNOWN, 15), {VK_TIMEOUT, VK_SUBOPTIMAL_KHR, VK_ERROR_OUT_OF_DATE_KHR},
               {VK_ERROR_UNKNOWN}}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fixture's script for this round, so that ids and call counts start at 1
        // again. Declared before the waiter, it is destroyed after it.
        ScriptedWait case_script;
        case_script.respond = [&](std::uint64_t id) { return c.results[id - 1]; };
        DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
        ASSERT_TRUE(waiter.start());
        for (std::uint64_t id = 1; id <= c.results.size(); ++id) {
            ASSERT_TRUE(waiter.enqueue(present(id)));
            ASSERT_TRUE(case_script.wait_for_calls(id));
        }
        if (c.disabled) {
            // The sixteenth call is counted before its error is handled, so the state has to be
            // awaited before the next enqueue is judged.
            ASSERT_TRUE(eventually([&] { return waiter.disabled(); }));
            // The table has no result for id 100, so this present must not reach the script.
            EXPECT_FALSE(waiter.enqueue(present(100)));  // dropped from now on
        }
        waiter.stop();
        EXPECT_EQ(waiter.disabled(), c.disabled);
        // Each scripted result was asked for once: no wait was dropped before the waiter was
        // disabled, and none was added after.
        EXPECT_EQ(case_script.ids().size(), c.results.size());
    }
}

TEST_F(WaiterTest, PresentsQueuedBehindTheDisablingErrorAreDropped) {
    script.respond = [](std::uint64_t) { return VK_ERROR_DEVICE_LOST; };
    DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
    ASSERT_TRUE(waiter.start());
    // Leaves the waiter one error short of being disabled.
    feed(waiter, 1, 15);
    // Takes effect from call 16. A call is recorded and checks for the hold under one lock, so
    // once call 15 has been seen it is already past that check.
    script.hold();
    ASSERT_TRUE(waiter.enqueue(present(16)));
    ASSERT_TRUE(script.wait_for_calls(16));
    // Accepted, because the sixteenth error is still held back and the waiter is not disabled yet.
    for (std::uint64_t id = 17; id <= 19; ++id) ASSERT_TRUE(waiter.enqueue(present(id)));
    script.release();
    ASSERT_TRUE(eventually([&] { return waiter.disabled(); }));
    waiter.stop();
    // Presents 17 to 19 were in the queue but were never waited for.
    EXPECT_EQ(script.ids().size(), 16u);
}

TEST_F(WaiterTest, AWaiterWhoseThreadCannotStartMeasuresNothing) {
    DisplayLatencyWaiter waiter(kDevice, &ScriptedWait::wait, Reports::sink());
    // Armed after the waiter is constructed, so the first allocation to fail is one made by
    // start().
    fail_allocation_after(0);  // the thread's state
    EXPECT_FALSE(waiter.start());
    EXPECT_TRUE(disarm_allocation_failure());
    EXPECT_TRUE(waiter.disabled());
    EXPECT_FALSE(waiter.enqueue(present(1)));
    // Stopping has to return even though there is no thread to join.
    waiter.stop();
    EXPECT_TRUE(script.ids().empty());
}

// Wherever memory runs out while the first present of a device is queued, that present is lost
// at most: a device whose waiter exists without its thread is not measured until it is stopped,
// any other failure leaves the next present to be measured.
TEST_F(WaiterTest, TheRegistryAfterMemoryRunsOutWhileCreatingAWaiter) {
    const VkDevice device = fake_handle<VkDevice>(0x7c000000);
    bool thread_failure_seen = false;
    // Each pass lets one more allocation succeed before the failure, so the failure moves through
    // the whole enqueue. The loop ends with the first pass in which nothing failed.
    for (std::size_t pass = 0;; ++pass) {
        SCOPED_TRACE(pass);
        // The script is shared by all passes, so each looks only at the calls it added.
        const std::size_t waits_before = script.ids().size();
        fail_allocation_after(pass);
        display_latency_enqueue(device, &ScriptedWait::wait, kSwapchain, 1, 1'000);
        const bool failed = disarm_allocation_failure();
        // Taken before the second present, which can create a waiter itself and would hide what
        // the failure left behind.
        const bool waiter_kept = display_latency_waiter_count() == 1;
        display_latency_enqueue(device, &ScriptedWait::wait, kSwapchain, 2, 1'000);
        display_latency_stop_device(device);
        // Read after the device is stopped, because stopping finishes the queued waits; earlier
        // the number would depend on timing.
        const std::size_t waits = script.ids().size() - waits_before;
        if (!failed) {
            EXPECT_EQ(waits, 2u);
            break;
        }
        if (waiter_kept) {
            thread_failure_seen = true;
            // The waiter that was kept has no thread and is disabled, so the second present is
            // dropped along with the first.
            EXPECT_EQ(waits, 0u);
        } else {
            EXPECT_EQ(waits, 1u);  // the second present made a waiter
        }
    }
    // Guards the test itself: without this, a sweep that never made the thread's start fail would
    // pass unnoticed.
    EXPECT_TRUE(thread_failure_seen);
    EXPECT_EQ(display_latency_waiter_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Through the hooks: a device that waits for present ids, with display latency switched on.

class DisplayLatencyHooks : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        ::setenv("DIZIZORED_LATENCY_DISPLAY", "1", 1);  // read once: this process is the test's own
        // In place before the device is created, so whatever the layer looks up during creation
        // finds the scripted wait.
        next.wait_for_present = &ScriptedWait::wait;
        device = new_device({VK_KHR_PRESENT_ID_EXTENSION_NAME, VK_KHR_PRESENT_WAIT_EXTENSION_NAME}, true);
        queue = get_queue(device);
        swapchain = create_swapchain(device);
    }
    void TearDown() override { ::unsetenv("DIZIZORED_LATENCY_DISPLAY"); }

    VkResult present_with_id(std::uint64_t id, VkResult* result_out = nullptr) {
        // The present structures point at locals and at the parameter id, so they are valid only
        // until the call returns.
        VkPresentIdKHR ids{VK_STRUCTURE_TYPE_PRESENT_ID_KHR, nullptr, 1, &id};
        std::uint32_t image = 0;
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.pNext = &ids;
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain;
        info.pImageIndices = &image;
        info.pResults = result_out;
        return present(queue, info);
    }
    void destroy_swapchain() { hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device, swapchain, nullptr); }

    FakeClock clock;
    ScriptedWait script;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
};

TEST_F(DisplayLatencyHooks, OnlyPresentsThatReachedTheDisplayWithAnIdAreWaitedFor) {
    present_with_id(0);  // no id: nothing to wait for
    next.present_result = VK_ERROR_OUT_OF_DATE_KHR;
    present_with_id(1);
    next.present_result = VK_ERROR_DEVICE_LOST;
    present_with_id(2);
    next.present_result = VK_SUBOPTIMAL_KHR;
    present_with_id(3);
    // From here on the call as a whole succeeds and the swapchain's own entry in pResults decides:
    // present 4 is left out because of it, present 5 is waited for.
    next.present_result = VK_SUCCESS;
    VkResult per_swapchain = VK_ERROR_SURFACE_LOST_KHR;  // the fake leaves the application's value
    present_with_id(4, &per_swapchain);
    per_swapchain = VK_SUCCESS;
    present_with_id(5, &per_swapchain);
    destroy_swapchain();  // joins the worker: every queued wait has happened
    // Present 3 is included: a suboptimal present still reaches the display.
    EXPECT_EQ(script.ids(), (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(display_latency_waiter_count(), 0u);
}

TEST_F(DisplayLatencyHooks, TheWaitResultAndTheSampleAreSentAsDatagrams) {
    clock.set(8'000'000);
    script.respond = [&](std::uint64_t) {
        // The clock moves only while the wait is answered, so the present is stamped 8'000'000 and
        // the latency is 8'012'345 - 8'000'000 = 12'345.
        clock.set(8'012'345);
        return VK_SUCCESS;
    };
    auto sent = messages_of([&] {
        present_with_id(41);
        // Inside the captured block because it joins the worker, so both datagrams have been sent
        // when the block ends.
        destroy_swapchain();
    });
    auto results = named(sent, "present-wait-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["present_id"], 41);
    EXPECT_EQ(results[0]["result"], 0);
    EXPECT_EQ(results[0]["display_latency_us"], 12'345);
    auto samples = named(sent, "display-latency");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["present_id"], 41);
    EXPECT_EQ(samples[0]["display_latency_us"], 12'345);
    EXPECT_EQ(samples[0]["swapchain"], handle_text(handle_value(swapchain)));
}

TEST_F(DisplayLatencyHooks, DestroyingTheSwapchainReturnsAfterTheQueuedWaits) {
    script.hold();
    present_with_id(1);
    // Once the worker is held in present 1, presents 2 to 4 stay queued, and destruction has both
    // a running wait and waiting ones to finish.
    ASSERT_TRUE(script.wait_for_calls(1));
    for (std::uint64_t id = 2; id <= 4; ++id) present_with_id(id);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        destroy_swapchain();
        destroyed = true;
    });
    // The swapchain goes down only after the waits on it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed);
    // The call has not been passed on to the next layer, so the swapchain still exists for the
    // waits that use it.
    EXPECT_EQ(next.call_count("vkDestroySwapchainKHR"), 0u);
    script.release();
    destroyer.join();
    EXPECT_EQ(script.ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(next.call_count("vkDestroySwapchainKHR"), 1u);
}

TEST_F(DisplayLatencyHooks, ADisabledDeviceIsMeasuredAgainOnANewSwapchain) {
    script.respond = [](std::uint64_t id) { return id <= 16 ? VK_ERROR_DEVICE_LOST : VK_SUCCESS; };
    for (std::uint64_t id = 1; id <= 16; ++id) {
        present_with_id(id);
        ASSERT_TRUE(script.wait_for_calls(id));
    }
    // Present 17 must come after the waiter is disabled. Sent right after the sixteenth call was
    // seen, it could still be accepted.
    ASSERT_TRUE(WaiterTest::eventually([&] { return display_latency_state(device) == DisplayLatencyState::disabled; }));
    present_with_id(17);  // dropped
    destroy_swapchain();
    // Destroying the swapchain removes the disabled waiter altogether, which is what lets a later
    // present create a new one with no errors counted.
    EXPECT_EQ(display_latency_state(device), DisplayLatencyState::no_waiter);
    EXPECT_EQ(script.ids().size(), 16u);

    swapchain = create_swapchain(device);
    present_with_id(18);
    EXPECT_EQ(display_latency_state(device), DisplayLatencyState::measuring);
    destroy_swapchain();
    // Sixteen failed waits plus the one for present 18; present 17 never reached the script.
    EXPECT_EQ(script.ids().size(), 17u);
    EXPECT_EQ(script.ids().back(), 18u);
}

TEST_F(DisplayLatencyHooks, DestroyingTheDeviceStopsItsWaiterFirst) {
    script.hold();
    present_with_id(1);
    ASSERT_TRUE(script.wait_for_calls(1));
    present_with_id(2);
    // The swapchain is deliberately left alive, so only the device's own destruction can stop the
    // waiter here.
    std::thread destroyer([&] { hook<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr); });
    std::this_thread::sleep_for(50ms);
    // The next layer must not destroy the device while a wait on it is in progress.
    EXPECT_EQ(next.call_count("vkDestroyDevice"), 0u);
    script.release();
    destroyer.join();
    // Present 2 was still queued when destruction began and was waited for all the same.
    EXPECT_EQ(script.ids(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(next.call_count("vkDestroyDevice"), 1u);
    EXPECT_EQ(display_latency_waiter_count(), 0u);
}

}  // namespace
