// Test support: the element below the layer in a Vulkan call chain, as the loader would link
// it. Its functions are scripted through the FakeNextLayer of the running test, hand out
// distinct fake handles, and record every call and every function lookup.
#pragma once

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_gpu.hpp"
#include "vk_nv_low_latency2.hpp"

namespace layertest {

// A handle value no other call of the process returns.
std::uint64_t unique_handle_value();

template <class Handle>
Handle fake_handle(std::uint64_t value) {
    if constexpr (std::is_pointer_v<Handle>) {
        return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(value));
    } else {
        return static_cast<Handle>(value);
    }
}

template <class Handle>
Handle new_fake_handle() {
    return fake_handle<Handle>(unique_handle_value());
}

struct RecordedCall {
    std::string name;        // the Vulkan command, e.g. "vkCreateDevice"
    std::uint64_t handle;    // its first handle argument, or the handle it created
};

// A swapchain create info as it reached the next layer.
struct SeenSwapchainCreate {
    const VkSwapchainCreateInfoKHR* info = nullptr;  // the pointer passed down
    VkImageUsageFlags image_usage = 0;
    const void* next = nullptr;  // its pNext
};

// A present info as it reached the next layer.
struct SeenPresent {
    VkQueue queue = VK_NULL_HANDLE;
    const VkPresentInfoKHR* info = nullptr;  // the pointer passed down
    const void* next = nullptr;              // its pNext
    std::uint32_t wait_semaphore_count = 0;
    const VkSemaphore* wait_semaphores = nullptr;
    std::vector<VkSemaphore> wait_semaphore_values;  // copied: the pointer may not outlive the call
    bool present_id_at_head = false;         // the chain starts with a VkPresentIdKHR
    std::vector<std::uint64_t> head_present_ids;  // the ids of that structure
    const void* head_next = nullptr;         // and what follows it
};

// A vkSetLatencySleepModeNV call as it reached the next layer.
struct SeenSleepMode {
    std::uint64_t swapchain = 0;
    bool has_info = false;
    VkLatencySleepModeInfoNV info{};
};

class FakeNextLayer {
public:
    // Becomes the next layer of every chain built while it lives (one per test).
    FakeNextLayer();
    ~FakeNextLayer();
    FakeNextLayer(const FakeNextLayer&) = delete;
    FakeNextLayer& operator=(const FakeNextLayer&) = delete;

    // The device functions of the overlay renderer.
    FakeGpu gpu;

    // Script.
    VkResult create_instance_result = VK_SUCCESS;
    VkResult create_device_result = VK_SUCCESS;
    VkResult create_swapchain_result = VK_SUCCESS;
    VkResult enumerate_physical_devices_result = VK_SUCCESS;
    VkResult present_result = VK_SUCCESS;
    std::uint32_t physical_device_count = 2;
    std::vector<VkExtensionProperties> device_extensions;
    std::vector<VkQueueFamilyProperties> queue_families;  // two by default: graphics, transfer
    std::set<std::string> missing_functions;  // lookups of these names answer NULL
    // Handed out for vkWaitForPresentKHR in place of the fake that answers VK_SUCCESS at once.
    PFN_vkWaitForPresentKHR wait_for_present = nullptr;
    // vkGetPhysicalDeviceSurfaceCapabilitiesKHR answers this with these usage flags.
    VkResult surface_capabilities_result = VK_SUCCESS;
    VkImageUsageFlags surface_supported_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

    // What vkGetLatencyTimingsNV reports, in the two-call form, from now on.
    void set_timing_reports(std::vector<VkLatencyTimingsFrameReportNV> reports);
    // Results of the next vkSetLatencySleepModeNV calls, in order; VK_SUCCESS once used up.
    void queue_sleep_mode_results(std::vector<VkResult> results);

    // Adds an extension to those the physical devices advertise.
    void advertise(const char* name, std::uint32_t spec_version = 1);

    // What happened, in order.
    std::vector<RecordedCall> calls() const;
    std::vector<std::string> call_names() const;
    std::size_t call_count(const std::string& name) const;
    std::vector<std::string> instance_lookups() const;  // names asked of the next vkGetInstanceProcAddr
    std::vector<std::string> device_lookups() const;    // names asked of the next vkGetDeviceProcAddr
    std::vector<SeenSwapchainCreate> swapchain_creates() const;
    std::vector<SeenPresent> presents() const;
    std::vector<SeenSleepMode> sleep_mode_calls() const;

    // The i-th physical device of an instance; each instance has its own, as with a driver.
    static VkPhysicalDevice physical_device(VkInstance instance, std::uint32_t i);

    PFN_vkGetInstanceProcAddr get_instance_proc_addr() const;
    PFN_vkGetDeviceProcAddr get_device_proc_addr() const;

    // Used by the fake functions.
    void record(const char* name, std::uint64_t handle);
    void record_lookup(bool device, const char* name);
    bool has_function(const char* name) const;
    void record_swapchain_create(const VkSwapchainCreateInfoKHR* info);
    void record_present(VkQueue queue, const VkPresentInfoKHR* info);
    VkResult record_sleep_mode(VkSwapchainKHR swapchain, const VkLatencySleepModeInfoNV* info);
    void answer_timings(VkGetLatencyMarkerInfoNV* info);

private:
    mutable std::mutex mutex_;
    std::vector<VkLatencyTimingsFrameReportNV> timing_reports_;
    std::vector<VkResult> sleep_mode_results_;
    std::vector<SeenSwapchainCreate> swapchain_creates_;
    std::vector<SeenPresent> presents_;
    std::vector<SeenSleepMode> sleep_mode_calls_;
    std::vector<RecordedCall> calls_;
    std::vector<std::string> instance_lookups_;
    std::vector<std::string> device_lookups_;
};

// The next layer of the running test.
FakeNextLayer& next_layer();

// The loader's view of a vkSetDeviceLoaderData callback, recognisable in device records.
VKAPI_ATTR VkResult VKAPI_CALL fake_set_device_loader_data(VkDevice device, void* object);

// The create info of an instance as the loader hands it to the first layer.
struct InstanceCreateChain {
    VkLayerInstanceLink link{};
    VkLayerInstanceCreateInfo link_info{};
    VkInstanceCreateInfo create_info{};

    explicit InstanceCreateChain(const FakeNextLayer& next);
    InstanceCreateChain(const InstanceCreateChain&) = delete;
    InstanceCreateChain& operator=(const InstanceCreateChain&) = delete;
};

// The create info of a device as the loader hands it to the first layer: the link, the loader
// callback, and the application's extensions.
struct DeviceCreateChain {
    VkLayerDeviceLink link{};
    VkLayerDeviceCreateInfo link_info{};
    VkLayerDeviceCreateInfo callback_info{};
    std::vector<const char*> extensions;
    VkDeviceCreateInfo create_info{};

    // The application's feature structures, linked in front of the loader's by enable_present_features.
    VkPhysicalDevicePresentIdFeaturesKHR present_id_features{};
    VkPhysicalDevicePresentWaitFeaturesKHR present_wait_features{};

    DeviceCreateChain(const FakeNextLayer& next, std::vector<const char*> enabled_extensions = {});
    // Turns on the presentId and presentWait features, as an application that uses them does.
    void enable_present_features();
    DeviceCreateChain(const DeviceCreateChain&) = delete;
    DeviceCreateChain& operator=(const DeviceCreateChain&) = delete;
};

}  // namespace layertest
