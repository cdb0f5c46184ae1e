// Test support: a test with a fake next layer below the layer, reaching the layer the way the
// loader does (through its exported vkGetInstanceProcAddr), and copies of the layer's records.
#pragma once

#include <gtest/gtest.h>

#include <optional>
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

    VkDevice create_device(VkPhysicalDevice physical_device, std::vector<const char*> extensions = {}) {
        DeviceCreateChain chain(next, std::move(extensions));
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(hook<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, &chain.create_info, nullptr, &device),
                  VK_SUCCESS);
        return device;
    }

    // An instance, its physical devices and a device on the first one.
    VkDevice new_device(std::vector<const char*> extensions = {}) {
        VkInstance instance = create_instance();
        return create_device(enumerate(instance).at(0), std::move(extensions));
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

// A copy of the record kept under the handle, taken under the layer's mutex.
template <class Record, class Handle>
std::optional<Record> record_of(dzlayer::NeverDestroyed<dzlayer::HandleRegistry<Record>>& registry, Handle handle) {
    std::lock_guard lock(dzlayer::g_mutex);
    const Record* record = registry->find(dzlayer::handle_value(handle));
    return record == nullptr ? std::nullopt : std::optional<Record>(*record);
}

}  // namespace layertest
