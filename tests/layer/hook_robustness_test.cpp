// Hooks under stress: memory running out at every allocation a hook makes (no exception may
// leave a hook; a create hook that cannot keep its record undoes the creation and answers
// VK_ERROR_OUT_OF_HOST_MEMORY; other hooks still pass the application's call through), and
// many application threads creating, using and destroying objects at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "latency_layer.hpp"
#include "support/allocation_failure.hpp"
#include "support/layer_fixture.hpp"

namespace {

using namespace dzlayer;
using namespace layertest;

// Runs attempt with the n-th allocation failing, for n = 0, 1, ... until an attempt makes no
// allocation fail. check sees each failed attempt's result. Gives the number of failed attempts.
std::size_t fail_each_allocation_in_turn(const std::function<VkResult()>& attempt,
                                         const std::function<void(VkResult)>& check) {
    for (std::size_t n = 0; n < 200; ++n) {
        fail_allocation_after(n);
        VkResult result = attempt();
        bool failed = disarm_allocation_failure();
        if (!failed) {
            EXPECT_EQ(result, VK_SUCCESS);
            return n;
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        check(result);
    }
    ADD_FAILURE() << "the hook never succeeded";
    return 0;
}

TEST_F(LayerTest, AnInstanceThatCannotBeRecordedIsDestroyedAgain) {
    auto create = hook<PFN_vkCreateInstance>("vkCreateInstance");
    VkInstance instance = VK_NULL_HANDLE;
    std::size_t failures = fail_each_allocation_in_turn(
        [&] {
            InstanceCreateChain chain(next);
            instance = fake_handle<VkInstance>(1);  // whatever the application's variable held
            return create(&chain.create_info, nullptr, &instance);
        },
        [&](VkResult result) {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(instance, nullptr);
            // Every instance the next layer made so far was destroyed again.
            EXPECT_EQ(next.call_count("vkDestroyInstance"), next.call_count("created-instance"));
        });
    EXPECT_GT(failures, 0u);
    EXPECT_TRUE(record_of(g_instances, instance).has_value());
}

TEST_F(LayerTest, ADeviceThatCannotBeRecordedIsDestroyedAgain) {
    next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2);
    next.advertise(VK_KHR_PRESENT_ID_EXTENSION_NAME);
    next.advertise(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    VkPhysicalDevice physical_device = enumerate(create_instance()).at(0);
    auto create = hook<PFN_vkCreateDevice>("vkCreateDevice");
    VkDevice device = VK_NULL_HANDLE;
    std::size_t created_before = 0;
    std::size_t failures = fail_each_allocation_in_turn(
        [&] {
            std::optional<DeviceCreateChain> chain;
            {
                AllocationFailurePause fixture_allocations;
                chain.emplace(next, std::vector<const char*>{VK_NV_LOW_LATENCY_2_EXTENSION_NAME});
                created_before = next.call_count("created-device");
            }
            device = fake_handle<VkDevice>(1);
            return create(physical_device, &chain->create_info, nullptr, &device);
        },
        [&](VkResult result) {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            // A device made by the next layer is not handed out; before that, nothing was made.
            if (next.call_count("created-device") > created_before) {
                EXPECT_EQ(device, nullptr);
            }
            EXPECT_EQ(next.call_count("vkDestroyDevice"), next.call_count("created-device"));
        });
    // Failures before the device exists (extension lists) and after (families, the record).
    EXPECT_GT(failures, 4u);
    EXPECT_GT(next.call_count("vkDestroyDevice"), 0u);
    auto record = record_of(g_devices, device);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->extensions.low_latency2_functions);
}

TEST_F(LayerTest, ASwapchainThatCannotBeRecordedIsDestroyedAgain) {
    VkDevice device = new_device();
    auto create = hook<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR");
    VkSwapchainCreateInfoKHR create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::size_t failures = fail_each_allocation_in_turn(
        [&] {
            swapchain = fake_handle<VkSwapchainKHR>(1);
            return create(device, &create_info, nullptr, &swapchain);
        },
        [&](VkResult result) {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(swapchain, VkSwapchainKHR{});
            EXPECT_EQ(next.call_count("vkDestroySwapchainKHR"), next.call_count("created-swapchain"));
        });
    EXPECT_GT(failures, 0u);
    EXPECT_TRUE(record_of(g_swapchains, swapchain).has_value());
}

TEST_F(LayerTest, OtherHooksStillAnswerTheApplicationWhenTheirBookkeepingFails) {
    VkInstance instance = create_instance();
    std::uint32_t count = 2;
    VkPhysicalDevice devices[2] = {};
    fail_allocation_after(0);
    VkResult enumerated = hook<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(instance, &count, devices);
    EXPECT_TRUE(disarm_allocation_failure());
    EXPECT_EQ(enumerated, VK_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(devices[1], FakeNextLayer::physical_device(instance, 1));

    VkDevice device = create_device(enumerate(instance).at(0));
    VkQueue queue = VK_NULL_HANDLE;
    fail_allocation_after(0);
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 0, &queue);
    EXPECT_TRUE(disarm_allocation_failure());
    EXPECT_NE(queue, nullptr);  // the application has its queue, unrecorded
}

// Application threads each run a whole object lifetime several times while another thread
// keeps looking functions up through the handles in use.
TEST_F(LayerTest, ManyThreadsCreateUseAndDestroyObjectsAtOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    std::atomic<bool> done{false};
    std::array<std::atomic<VkDevice>, kThreads> last_devices{};
    std::thread lookups([&] {
        while (!done) {
            for (const auto& last : last_devices) {
                vkGetDeviceProcAddr(last.load(), "vkCmdDraw");
                vkGetDeviceProcAddr(last.load(), "vkQueuePresentKHR");
            }
            vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice");
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                VkInstance instance = VK_NULL_HANDLE;
                {
                    InstanceCreateChain chain(next);
                    ASSERT_EQ(hook<PFN_vkCreateInstance>("vkCreateInstance")(&chain.create_info, nullptr, &instance),
                              VK_SUCCESS);
                }
                std::uint32_t count = 1;
                VkPhysicalDevice physical_device = VK_NULL_HANDLE;
                hook<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(instance, &count, &physical_device);
                VkDevice device = VK_NULL_HANDLE;
                {
                    DeviceCreateChain chain(next);
                    ASSERT_EQ(hook<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, &chain.create_info, nullptr,
                                                                         &device),
                              VK_SUCCESS);
                }
                last_devices[t] = device;
                VkQueue queue = VK_NULL_HANDLE;
                hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 0, &queue);
                VkSwapchainKHR swapchain = create_swapchain(device);
                VkPresentInfoKHR present{};
                present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
                present.swapchainCount = 1;
                present.pSwapchains = &swapchain;
                EXPECT_EQ(hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue, &present), VK_SUCCESS);
                if (round % 2 == 0) hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device, swapchain, nullptr);
                hook<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
                hook<PFN_vkDestroyInstance>("vkDestroyInstance")(instance, nullptr);
                EXPECT_FALSE(record_of(g_devices, device).has_value());
                EXPECT_FALSE(record_of(g_queues, queue).has_value());
                EXPECT_FALSE(record_of(g_swapchains, swapchain).has_value());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    lookups.join();
    EXPECT_EQ(next.call_count("vkDestroyDevice"), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(next.call_count("vkQueuePresentKHR"), static_cast<std::size_t>(kThreads * kRounds));
}


// A present whose bookkeeping cannot get memory still goes down as the application gave it, and
// its result comes back; a present in the steady state allocates nothing at all.
TEST_F(LayerTest, PresentsGoDownWhateverHappensToTheLayersBookkeeping) {
    FakeClock clock;
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    // More swapchains than a present keeps on the stack: its records need the heap.
    std::vector<VkSwapchainKHR> swapchains;
    for (int i = 0; i < 20; ++i) swapchains.push_back(create_swapchain(device));
    std::vector<std::uint32_t> images(swapchains.size(), 0);
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 0, nullptr,
                          static_cast<std::uint32_t>(swapchains.size()), swapchains.data(), images.data(), nullptr};
    next.present_result = VK_SUBOPTIMAL_KHR;
    fail_allocation_after(0);
    EXPECT_EQ(present(queue, info), VK_SUBOPTIMAL_KHR);
    EXPECT_TRUE(disarm_allocation_failure());
    ASSERT_EQ(next.presents().size(), 1u);
    EXPECT_EQ(next.presents()[0].info, &info);
    EXPECT_EQ(record_of(g_swapchains, swapchains[0])->present_count, 0u);  // not counted, not reported

    // One swapchain: after the first present has read the overlay settings, nothing more is
    // allocated while the settings' cache holds (the clock stands still).
    info.swapchainCount = 1;
    present(queue, info);
    for (int i = 0; i < 3; ++i) {
        fail_allocation_after(0);
        VkResult result = present(queue, info);
        EXPECT_FALSE(disarm_allocation_failure()) << "present " << i << " allocated";
        EXPECT_EQ(result, VK_SUBOPTIMAL_KHR);
    }
    EXPECT_EQ(record_of(g_swapchains, swapchains[0])->present_count, 4u);
}

// Two queues presenting, a thread setting markers and a swapchain destroyed and created again,
// all at once; the driver answers every query with reports. Built for ThreadSanitizer.
TEST_F(LayerTest, PresentsMarkersAndSwapchainDestructionRunTogether) {
    next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2);
    VkLatencyTimingsFrameReportNV report{};
    report.presentID = 1;
    report.gpuRenderEndTimeUs = 10;
    next.set_timing_reports({report});
    VkDevice device = new_device({VK_NV_LOW_LATENCY_2_EXTENSION_NAME});
    VkQueue queues[2] = {get_queue(device, 0), get_queue(device, 1)};
    VkSwapchainKHR kept = create_swapchain(device);
    std::atomic<VkSwapchainKHR> replaced{create_swapchain(device)};
    VkLatencySleepModeInfoNV mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_TRUE, VK_FALSE, 0};
    ASSERT_EQ(hook<PFN_vkSetLatencySleepModeNV>("vkSetLatencySleepModeNV")(device, kept, &mode), VK_SUCCESS);

    constexpr int kPresents = 300;
    std::atomic<int> ready{0};
    auto start_together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 4) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start_together();
        for (int i = 0; i < kPresents; ++i) present(queues[0], {kept});
    });
    threads.emplace_back([&] {
        start_together();
        for (int i = 0; i < kPresents; ++i) present(queues[1], {replaced.load()});
    });
    threads.emplace_back([&] {
        start_together();
        auto set_marker = hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV");
        for (std::uint64_t id = 1; id <= kPresents; ++id) {
            for (auto kind : {VK_LATENCY_MARKER_SIMULATION_START_NV, VK_LATENCY_MARKER_PRESENT_START_NV,
                              VK_LATENCY_MARKER_PRESENT_END_NV}) {
                VkSetLatencyMarkerInfoNV info{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, id, kind};
                set_marker(device, kept, &info);
                set_marker(device, replaced.load(), &info);
            }
        }
    });
    threads.emplace_back([&] {
        start_together();
        auto destroy = hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR");
        for (int round = 0; round < 20; ++round) {
            VkSwapchainKHR old = replaced.exchange(create_swapchain(device));
            destroy(device, old, nullptr);
        }
    });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(record_of(g_swapchains, kept)->present_count, static_cast<std::uint64_t>(kPresents));
    EXPECT_EQ(next.call_count("vkQueuePresentKHR"), 2u * kPresents);
    EXPECT_EQ(record_of(g_devices, device)->marker_count, 6u * kPresents);
    // The remembered mode went to every new swapchain.
    EXPECT_EQ(record_of(g_devices, device)->sleep_mode_replay_count, 20u);
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(live_swapchain_count_locked(device), 2u);
    }
}

}  // namespace
