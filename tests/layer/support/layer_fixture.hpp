// Test support: a test with a fake next layer below the layer, reaching the layer the way the
// loader does (through its exported vkGetInstanceProcAddr), and copies of the layer's records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "latency_layer.hpp"
#include "latency_state.hpp"
#include "support/datagrams.hpp"
#include "support/fake_next_layer.hpp"

namespace layertest {

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override { process_receiver().drain(); }

    // The layer's hook for a command, as the loader gets it before any instance exists.
    template <class Function>
    static Function hook(const char* name) {
        return reinterpret_cast<Function>(vkGetInstanceProcAddr(VK_NULL_HANDLE, name));
    }

    VkInstance create_instance() {
        InstanceCreateChain chain(next);
        VkInstance instance = VK_NULL_HANDLE;
        EXPECT_EQ(hook<PFN_vkCreateInstance>("vkCreateInstance")(&chain.create_info, nullptr, &instance), VK_SUCCESS);
        return instance;
    }

    std::vector<VkPhysicalDevice> enumerate(VkInstance instance) {
        auto enumerate_devices = hook<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
        std::uint32_t count = 0;
        EXPECT_EQ(enumerate_devices(instance, &count, nullptr), VK_SUCCESS);
        std::vector<VkPhysicalDevice> devices(count);
        EXPECT_EQ(enumerate_devices(instance, &count, devices.data()), VK_SUCCESS);
        devices.resize(count);
        return devices;
    }

    VkDevice create_device(VkPhysicalDevice physical_device, std::vector<const char*> extensions = {},
                           bool present_features = false) {
        DeviceCreateChain chain(next, std::move(extensions));
        if (present_features) chain.enable_present_features();
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(hook<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, &chain.create_info, nullptr, &device),
                  VK_SUCCESS);
        return device;
    }

    // An instance, its physical devices and a device on the first one.
    VkDevice new_device(std::vector<const char*> extensions = {}, bool present_features = false) {
        VkInstance instance = create_instance();
        return create_device(enumerate(instance).at(0), std::move(extensions), present_features);
    }

    VkQueue get_queue(VkDevice device, std::uint32_t index = 0) {
        VkQueue queue = VK_NULL_HANDLE;
        hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, index, &queue);
        return queue;
    }

    VkResult present(VkQueue queue, const VkPresentInfoKHR& info) {
        return hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue, &info);
    }

    // A present of these swapchains with image index 0 each and the given chain.
    VkResult present(VkQueue queue, const std::vector<VkSwapchainKHR>& swapchains, const void* chain = nullptr) {
        std::vector<std::uint32_t> images(swapchains.size(), 0);
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.pNext = chain;
        info.swapchainCount = static_cast<std::uint32_t>(swapchains.size());
        info.pSwapchains = swapchains.data();
        info.pImageIndices = images.data();
        return present(queue, info);
    }

    VkSwapchainKHR create_swapchain(VkDevice device, const VkSwapchainCreateInfoKHR* create_info = nullptr) {
        VkSwapchainCreateInfoKHR plain{};
        plain.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        EXPECT_EQ(hook<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(
                      device, create_info != nullptr ? create_info : &plain, nullptr, &swapchain),
                  VK_SUCCESS);
        return swapchain;
    }

    FakeNextLayer next;
};

// The layer's clock, moved by the test: every time stamp of the layer comes from it while the
// test lives.
class FakeClock {
public:
    FakeClock() { dzlayer::monotonic_clock.store(&read); }
    ~FakeClock() { dzlayer::monotonic_clock.store(&dzlayer::steady_clock_us); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set(std::uint64_t now_us) { now_.store(now_us); }
    void advance(std::uint64_t us) { now_.fetch_add(us); }

private:
    static std::uint64_t read() { return now_.load(); }
    static inline std::atomic<std::uint64_t> now_{1'000'000};
};

// The messages the action sends, in order. The socket's queue holds only ten datagrams: the
// action must send fewer.
inline std::vector<nlohmann::json> messages_of(const std::function<void()>& action) {
    process_receiver().drain();
    action();
    std::vector<nlohmann::json> messages;
    for (const auto& datagram : process_receiver().drain()) messages.push_back(parse_message(datagram));
    return messages;
}

// The messages with this measurement (timing) or event (status).
inline std::vector<nlohmann::json> named(const std::vector<nlohmann::json>& messages, const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const auto& message : messages) {
        if (message.value("measurement", "") == name || message.value("event", "") == name) found.push_back(message);
    }
    return found;
}

// A copy of the record kept under the handle, taken under the layer's mutex.
template <class Record, class Handle>
std::optional<Record> record_of(dzlayer::NeverDestroyed<dzlayer::HandleRegistry<Record>>& registry, Handle handle) {
    std::lock_guard lock(dzlayer::g_mutex);
    const Record* record = registry->find(dzlayer::handle_value(handle));
    return record == nullptr ? std::nullopt : std::optional<Record>(*record);
}

}  // namespace layertest
