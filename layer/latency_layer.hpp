// The layer's loader interface: the three exported entry points, the hook table they hand out,
// and the hooks of instance, physical-device, device, queue and swapchain commands.
#pragma once

#include "latency_state.hpp"

extern "C" {
VK_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* pVersionStruct);
VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* pName);
VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* pName);
}

namespace dzlayer {

// The interface version the layer speaks; the loader must offer at least this one.
inline constexpr std::uint32_t kLoaderLayerInterfaceVersion = 2;

VKAPI_ATTR VkResult VKAPI_CALL layer_create_instance(const VkInstanceCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator, VkInstance* pInstance);
VKAPI_ATTR void VKAPI_CALL layer_destroy_instance(VkInstance instance, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL layer_enumerate_physical_devices(VkInstance instance, std::uint32_t* pPhysicalDeviceCount,
                                                                VkPhysicalDevice* pPhysicalDevices);
VKAPI_ATTR VkResult VKAPI_CALL layer_create_device(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                                                   const VkAllocationCallbacks* pAllocator, VkDevice* pDevice);
VKAPI_ATTR void VKAPI_CALL layer_destroy_device(VkDevice device, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR void VKAPI_CALL layer_get_device_queue(VkDevice device, std::uint32_t queueFamilyIndex,
                                                  std::uint32_t queueIndex, VkQueue* pQueue);
VKAPI_ATTR void VKAPI_CALL layer_get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo,
                                                   VkQueue* pQueue);

VKAPI_ATTR VkResult VKAPI_CALL layer_create_swapchain_khr(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                          const VkAllocationCallbacks* pAllocator,
                                                          VkSwapchainKHR* pSwapchain);
VKAPI_ATTR void VKAPI_CALL layer_destroy_swapchain_khr(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL layer_queue_present_khr(VkQueue queue, const VkPresentInfoKHR* pPresentInfo);
VKAPI_ATTR VkResult VKAPI_CALL layer_set_latency_sleep_mode_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                               const VkLatencySleepModeInfoNV* pSleepModeInfo);
VKAPI_ATTR VkResult VKAPI_CALL layer_latency_sleep_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                      const VkLatencySleepInfoNV* pSleepInfo);
VKAPI_ATTR void VKAPI_CALL layer_queue_notify_out_of_band_nv(VkQueue queue,
                                                             const VkOutOfBandQueueTypeInfoNV* pQueueTypeInfo);

// The id the application gives the swapchain of index i in a VkPresentIdKHR of the present's
// chain (the first one with ids for that index); 0 when none does.
std::uint64_t present_id_for_swapchain(const VkPresentInfoKHR* present_info, std::uint32_t index);
// Some structure of the present's chain is a VkPresentIdKHR.
bool present_info_has_present_id_struct(const VkPresentInfoKHR* present_info);
// The next present id the layer gives the swapchain: above every id given on it so far, its own
// and the application's; 0 when there is none left. Caller holds g_mutex.
std::uint64_t next_injected_present_id(SwapchainContext& swapchain);

// The create info asks for the swapchain's latency mode (its first VkSwapchainLatencyCreateInfoNV
// has latencyModeEnable 1).
bool swapchain_latency_mode_enabled(const VkSwapchainCreateInfoKHR* create_info);

}  // namespace dzlayer
