#include "latency_layer.hpp"

#include <cstring>
#include <iterator>
#include <mutex>

#include "marker_timing.hpp"
#include "telemetry_events.hpp"

namespace dzlayer {

namespace {

// ---------------------------------------------------------------------------------------------
// The loader's link structures.

VkLayerInstanceCreateInfo* instance_chain_info(const VkInstanceCreateInfo* create_info, VkLayerFunction function) {
    auto* found = find_in_chain<VkLayerInstanceCreateInfo>(
        create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO,
        [function](const VkLayerInstanceCreateInfo& info) { return info.function == function; });
    // The loader owns the chain and expects each layer to advance it for the next one.
    return const_cast<VkLayerInstanceCreateInfo*>(found);
}

VkLayerDeviceCreateInfo* device_chain_info(const VkDeviceCreateInfo* create_info, VkLayerFunction function) {
    auto* found = find_in_chain<VkLayerDeviceCreateInfo>(
        create_info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO,
        [function](const VkLayerDeviceCreateInfo& info) { return info.function == function; });
    return const_cast<VkLayerDeviceCreateInfo*>(found);
}

template <class Function>
Function instance_function(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
    return reinterpret_cast<Function>(get(instance, name));
}

InstanceContext new_instance_context(PFN_vkGetInstanceProcAddr next_get, VkInstance instance) {
    InstanceContext context;
    context.GetInstanceProcAddr = next_get;
    context.DestroyInstance = instance_function<PFN_vkDestroyInstance>(next_get, instance, "vkDestroyInstance");
    context.CreateDevice = instance_function<PFN_vkCreateDevice>(next_get, instance, "vkCreateDevice");
    context.EnumeratePhysicalDevices =
        instance_function<PFN_vkEnumeratePhysicalDevices>(next_get, instance, "vkEnumeratePhysicalDevices");
    context.EnumerateDeviceExtensionProperties = instance_function<PFN_vkEnumerateDeviceExtensionProperties>(
        next_get, instance, "vkEnumerateDeviceExtensionProperties");
    context.GetPhysicalDeviceQueueFamilyProperties = instance_function<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        next_get, instance, "vkGetPhysicalDeviceQueueFamilyProperties");
    return context;
}

// The instance a physical device was enumerated from, and a copy of its record; all null for a
// physical device the layer never saw.
InstanceContext instance_of_physical_device(VkPhysicalDevice physical_device) {
    std::lock_guard lock(g_mutex);
    const VkInstance* instance = g_physical_devices->find(handle_value(physical_device));
    if (instance == nullptr) return {};
    const InstanceContext* context = g_instances->find(handle_value(*instance));
    return context == nullptr ? InstanceContext{} : *context;
}

// What the physical device offers and the application asked for, learnt before the device exists.
struct DeviceCapabilities {
    DeviceExtensions extensions;
    std::uint32_t low_latency2_spec_version = 0;
};

DeviceCapabilities device_capabilities(const InstanceContext& instance, VkPhysicalDevice physical_device,
                                       const VkDeviceCreateInfo* create_info) {
    DeviceCapabilities capabilities;
    DeviceExtensions& flags = capabilities.extensions;
    auto low_latency2 = advertised_extension_version(instance, physical_device, VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    flags.low_latency2_advertised = low_latency2.has_value();
    capabilities.low_latency2_spec_version = low_latency2.value_or(0);
    flags.low_latency2_requested = extension_requested(create_info, VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    flags.present_wait_advertised = extension_advertised(instance, physical_device, VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    flags.present_wait_requested = extension_requested(create_info, VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    flags.present_id_advertised = extension_advertised(instance, physical_device, VK_KHR_PRESENT_ID_EXTENSION_NAME);
    flags.present_id_requested = extension_requested(create_info, VK_KHR_PRESENT_ID_EXTENSION_NAME);
    return capabilities;
}

std::vector<VkQueueFamilyProperties> queue_family_properties(const InstanceContext& instance,
                                                             VkPhysicalDevice physical_device) {
    std::vector<VkQueueFamilyProperties> families;
    if (instance.GetPhysicalDeviceQueueFamilyProperties == nullptr) return families;
    std::uint32_t count = 0;
    instance.GetPhysicalDeviceQueueFamilyProperties(physical_device, &count, nullptr);
    if (count == 0) return families;
    families.resize(count);
    instance.GetPhysicalDeviceQueueFamilyProperties(physical_device, &count, families.data());
    if (count < families.size()) families.resize(count);
    return families;
}

DeviceContext new_device_context(VkDevice device, VkPhysicalDevice physical_device, PFN_vkGetDeviceProcAddr next_get,
                                 PFN_vkSetDeviceLoaderData loader_callback, const InstanceContext& instance,
                                 const DeviceCapabilities& capabilities) {
    DeviceContext context;
    context.device = device;
    context.physical_device = physical_device;
    context.GetDeviceProcAddr = next_get;
    context.set_device_loader_data = loader_callback;
    context.extensions = capabilities.extensions;
    context.low_latency2_spec_version = capabilities.low_latency2_spec_version;
    // vkWaitForPresentKHR only exists for the application when it enabled VK_KHR_present_wait.
    auto wanted = [&](const char* name) {
        return std::strcmp(name, "vkWaitForPresentKHR") != 0 || capabilities.extensions.present_wait_requested;
    };
#define DZLAYER_FETCH_NEXT(name) \
    if (wanted("vk" #name)) context.next.name = reinterpret_cast<PFN_vk##name>(next_get(device, "vk" #name));
    DZLAYER_NEXT_DEVICE_FUNCTIONS(DZLAYER_FETCH_NEXT)
#undef DZLAYER_FETCH_NEXT
    if (older_low_latency2_revision(context)) context.next.GetLatencyTimingsNV = nullptr;
    context.queue_families = queue_family_properties(instance, physical_device);
    context.extensions.low_latency2_functions =
        context.next.SetLatencyMarkerNV != nullptr && context.next.GetLatencyTimingsNV != nullptr;
    return context;
}

// ---------------------------------------------------------------------------------------------
// The hook table: what vkGetInstanceProcAddr and vkGetDeviceProcAddr hand out by name.

struct Hook {
    const char* name;
    PFN_vkVoidFunction function;
    bool device_level;  // also handed out by vkGetDeviceProcAddr
};

template <class Function>
PFN_vkVoidFunction as_void(Function function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

const Hook kHooks[] = {
    {"vkGetInstanceProcAddr", as_void(&vkGetInstanceProcAddr), false},
    {"vkGetDeviceProcAddr", as_void(&vkGetDeviceProcAddr), true},
    {"vkCreateInstance", as_void(&layer_create_instance), false},
    {"vkDestroyInstance", as_void(&layer_destroy_instance), false},
    {"vkEnumeratePhysicalDevices", as_void(&layer_enumerate_physical_devices), false},
    {"vkCreateDevice", as_void(&layer_create_device), false},
    {"vkDestroyDevice", as_void(&layer_destroy_device), true},
    {"vkGetDeviceQueue", as_void(&layer_get_device_queue), true},
    {"vkGetDeviceQueue2", as_void(&layer_get_device_queue2), true},
    {"vkCreateSwapchainKHR", as_void(&layer_create_swapchain_khr), true},
    {"vkDestroySwapchainKHR", as_void(&layer_destroy_swapchain_khr), true},
    {"vkQueuePresentKHR", as_void(&layer_queue_present_khr), true},
    {"vkSetLatencySleepModeNV", as_void(&layer_set_latency_sleep_mode_nv), true},
    {"vkLatencySleepNV", as_void(&layer_latency_sleep_nv), true},
    {"vkQueueNotifyOutOfBandNV", as_void(&layer_queue_notify_out_of_band_nv), true},
    {"vkSetLatencyMarkerNV", as_void(&layer_set_latency_marker_nv), true},
    {"vkGetLatencyTimingsNV", as_void(&layer_get_latency_timings_nv), true},
};

const Hook* find_hook(const char* name) {
    for (const Hook& hook : kHooks) {
        if (std::strcmp(hook.name, name) == 0) return &hook;
    }
    return nullptr;
}

}  // namespace

bool swapchain_latency_mode_enabled(const VkSwapchainCreateInfoKHR* create_info) {
    if (create_info == nullptr) return false;
    auto* latency = find_in_chain<VkSwapchainLatencyCreateInfoNV>(create_info->pNext,
                                                                  VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV);
    return latency != nullptr && latency->latencyModeEnable == VK_TRUE;
}

// ---------------------------------------------------------------------------------------------
// Instance and physical devices.

VKAPI_ATTR VkResult VKAPI_CALL layer_create_instance(const VkInstanceCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
    send_status_event_once("create-instance-enter", g_reported_create_instance_enter);
    if (pCreateInfo == nullptr || pInstance == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    VkLayerInstanceCreateInfo* link = instance_chain_info(pCreateInfo, VK_LAYER_LINK_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr || link->u.pLayerInfo->pfnNextGetInstanceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    PFN_vkGetInstanceProcAddr next_get = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;

    auto next_create = instance_function<PFN_vkCreateInstance>(next_get, VK_NULL_HANDLE, "vkCreateInstance");
    if (next_create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    VkResult result = next_create(pCreateInfo, pAllocator, pInstance);
    if (result != VK_SUCCESS) return result;

    VkInstance instance = *pInstance;
    InstanceContext context = new_instance_context(next_get, instance);
    try {
        std::lock_guard lock(g_mutex);
        g_instances->map(handle_value(instance), context);
    } catch (...) {
        // Not recorded, the instance could not be served: undo it rather than hand it out.
        if (context.DestroyInstance != nullptr) context.DestroyInstance(instance, pAllocator);
        *pInstance = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    send_status_event("create-instance", VK_NULL_HANDLE, 0, 1, {});
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL layer_destroy_instance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
    PFN_vkDestroyInstance next_destroy = nullptr;
    bool registered = false;
    try {
        std::lock_guard lock(g_mutex);
        if (const InstanceContext* context = g_instances->find(handle_value(instance))) {
            registered = true;
            next_destroy = context->DestroyInstance;
        }
    } catch (...) {
    }
    if (registered && next_destroy != nullptr) next_destroy(instance, pAllocator);
    after_call([&] {
        std::lock_guard lock(g_mutex);
        g_instances->unmap(handle_value(instance));
        g_physical_devices->unmap_if([instance](VkInstance owner) { return owner == instance; });
    });
}

VKAPI_ATTR VkResult VKAPI_CALL layer_enumerate_physical_devices(VkInstance instance, std::uint32_t* pPhysicalDeviceCount,
                                                                VkPhysicalDevice* pPhysicalDevices) {
    PFN_vkEnumeratePhysicalDevices next_enumerate = nullptr;
    try {
        std::lock_guard lock(g_mutex);
        if (const InstanceContext* context = g_instances->find(handle_value(instance))) {
            next_enumerate = context->EnumeratePhysicalDevices;
        }
    } catch (...) {
    }
    if (next_enumerate == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    VkResult result = next_enumerate(instance, pPhysicalDeviceCount, pPhysicalDevices);
    if ((result == VK_SUCCESS || result == VK_INCOMPLETE) && pPhysicalDeviceCount != nullptr &&
        pPhysicalDevices != nullptr) {
        after_call([&] {
            std::lock_guard lock(g_mutex);
            for (std::uint32_t i = 0; i < *pPhysicalDeviceCount; ++i) {
                g_physical_devices->map(handle_value(pPhysicalDevices[i]), instance);
            }
        });
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Devices and queues.

VKAPI_ATTR VkResult VKAPI_CALL layer_create_device(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                                                   const VkAllocationCallbacks* pAllocator, VkDevice* pDevice) {
    if (pCreateInfo == nullptr || pDevice == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    InstanceContext instance;
    DeviceCapabilities capabilities;
    try {
        instance = instance_of_physical_device(physicalDevice);
        if (instance.CreateDevice == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    } catch (...) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    VkLayerDeviceCreateInfo* link = device_chain_info(pCreateInfo, VK_LAYER_LINK_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr || link->u.pLayerInfo->pfnNextGetDeviceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    PFN_vkGetDeviceProcAddr next_get = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const VkLayerDeviceCreateInfo* callback = device_chain_info(pCreateInfo, VK_LOADER_DATA_CALLBACK);
    PFN_vkSetDeviceLoaderData loader_callback = callback != nullptr ? callback->u.pfnSetDeviceLoaderData : nullptr;
    try {
        capabilities = device_capabilities(instance, physicalDevice, pCreateInfo);
    } catch (...) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }

    VkResult result = instance.CreateDevice(physicalDevice, pCreateInfo, pAllocator, pDevice);
    if (result != VK_SUCCESS) return result;

    VkDevice device = *pDevice;
    DeviceTelemetryFlags flags;
    try {
        DeviceContext context =
            new_device_context(device, physicalDevice, next_get, loader_callback, instance, capabilities);
        flags = {context.extensions.low_latency2_advertised, context.extensions.low_latency2_requested,
                 context.extensions.low_latency2_functions, 0};
        std::lock_guard lock(g_mutex);
        g_devices->map(handle_value(device), std::move(context));
    } catch (...) {
        // Not recorded, the device could not be served: undo it rather than hand it out.
        if (auto next_destroy = reinterpret_cast<PFN_vkDestroyDevice>(next_get(device, "vkDestroyDevice"))) {
            next_destroy(device, pAllocator);
        }
        *pDevice = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    send_status_event("create-device", device, 0, 1, flags);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL layer_destroy_device(VkDevice device, const VkAllocationCallbacks* pAllocator) {
    PFN_vkDeviceWaitIdle next_wait_idle = nullptr;
    PFN_vkDestroyDevice next_destroy = nullptr;
    bool registered = false;
    try {
        std::lock_guard lock(g_mutex);
        if (const DeviceContext* context = g_devices->find(handle_value(device))) {
            registered = true;
            next_wait_idle = context->next.DeviceWaitIdle;
            next_destroy = context->next.DestroyDevice;
        }
    } catch (...) {
    }
    if (registered) {
        // Nothing of the layer may still be in flight on the device when it goes.
        if (next_wait_idle != nullptr) next_wait_idle(device);
        if (next_destroy != nullptr) next_destroy(device, pAllocator);
    }
    after_call([&] {
        std::lock_guard lock(g_mutex);
        g_devices->unmap(handle_value(device));
        g_queues->unmap_if([device](const QueueContext& queue) { return queue.device == device; });
        g_swapchains->unmap_if([device](const SwapchainContext& swapchain) { return swapchain.device == device; });
    });
}

VKAPI_ATTR void VKAPI_CALL layer_get_device_queue(VkDevice device, std::uint32_t queueFamilyIndex,
                                                  std::uint32_t queueIndex, VkQueue* pQueue) {
    auto next_get_queue = next_device_function(device, &DeviceDispatch::GetDeviceQueue);
    if (next_get_queue == nullptr) {
        // Nothing to fetch the queue from: the application must not go on with stale memory.
        if (pQueue != nullptr) *pQueue = VK_NULL_HANDLE;
        return;
    }
    next_get_queue(device, queueFamilyIndex, queueIndex, pQueue);
    if (pQueue != nullptr) after_call([&] { store_queue(device, *pQueue, queueFamilyIndex, queueIndex); });
}

VKAPI_ATTR void VKAPI_CALL layer_get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo,
                                                   VkQueue* pQueue) {
    auto next_get_queue = next_device_function(device, &DeviceDispatch::GetDeviceQueue2);
    if (next_get_queue == nullptr) {
        if (pQueue != nullptr) *pQueue = VK_NULL_HANDLE;
        return;
    }
    next_get_queue(device, pQueueInfo, pQueue);
    if (pQueue != nullptr && pQueueInfo != nullptr) {
        after_call([&] { store_queue(device, *pQueue, pQueueInfo->queueFamilyIndex, pQueueInfo->queueIndex); });
    }
}

// ---------------------------------------------------------------------------------------------
// Swapchains and presents.

VKAPI_ATTR VkResult VKAPI_CALL layer_create_swapchain_khr(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                          const VkAllocationCallbacks* pAllocator,
                                                          VkSwapchainKHR* pSwapchain) {
    PFN_vkCreateSwapchainKHR next_create = nullptr;
    PFN_vkDestroySwapchainKHR next_destroy = nullptr;
    try {
        std::lock_guard lock(g_mutex);
        if (const DeviceContext* context = g_devices->find(handle_value(device))) {
            next_create = context->next.CreateSwapchainKHR;
            next_destroy = context->next.DestroySwapchainKHR;
        }
    } catch (...) {
    }
    if (next_create == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkResult result = next_create(device, pCreateInfo, pAllocator, pSwapchain);
    if (result != VK_SUCCESS || pSwapchain == nullptr) return result;

    std::uint64_t swapchain = handle_value(*pSwapchain);
    SwapchainContext record;
    record.device = device;
    record.latency_mode = swapchain_latency_mode_enabled(pCreateInfo);
    if (pCreateInfo != nullptr) {
        record.image_format = pCreateInfo->imageFormat;
        record.image_width = pCreateInfo->imageExtent.width;
        record.image_height = pCreateInfo->imageExtent.height;
        record.image_array_layers = pCreateInfo->imageArrayLayers;
        record.image_usage = pCreateInfo->imageUsage;
    }
    std::uint64_t live_count = 0;
    try {
        std::lock_guard lock(g_mutex);
        g_swapchains->map(swapchain, record);
        live_count = live_swapchain_count_locked(device);
    } catch (...) {
        if (next_destroy != nullptr) next_destroy(device, *pSwapchain, pAllocator);
        *pSwapchain = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    send_swapchain_event("create-swapchain", device, swapchain, pCreateInfo, live_count, record.latency_mode,
                         device_telemetry_flags(device));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL layer_destroy_swapchain_khr(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkAllocationCallbacks* pAllocator) {
    auto next_destroy = next_device_function(device, &DeviceDispatch::DestroySwapchainKHR);
    if (next_destroy != nullptr) next_destroy(device, swapchain, pAllocator);
    after_call([&] {
        bool latency_mode = false;
        std::uint64_t live_count = 0;
        {
            std::lock_guard lock(g_mutex);
            if (const SwapchainContext* record = g_swapchains->find(handle_value(swapchain))) {
                latency_mode = record->latency_mode;
            }
            g_swapchains->unmap(handle_value(swapchain));
            live_count = live_swapchain_count_locked(device);
        }
        send_swapchain_event("destroy-swapchain", device, handle_value(swapchain), nullptr, live_count, latency_mode,
                             device_telemetry_flags(device));
    });
}

VKAPI_ATTR VkResult VKAPI_CALL layer_queue_present_khr(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
    PFN_vkQueuePresentKHR next_present = nullptr;
    try {
        std::lock_guard lock(g_mutex);
        if (const QueueContext* queue_record = g_queues->find(handle_value(queue))) {
            if (const DeviceContext* device = g_devices->find(handle_value(queue_record->device))) {
                next_present = device->next.QueuePresentKHR;
            }
        }
    } catch (...) {
    }
    if (next_present == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    return next_present(queue, pPresentInfo);
}

VKAPI_ATTR VkResult VKAPI_CALL layer_set_latency_sleep_mode_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                               const VkLatencySleepModeInfoNV* pSleepModeInfo) {
    auto next_set = next_device_function(device, &DeviceDispatch::SetLatencySleepModeNV);
    if (next_set == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
    return next_set(device, swapchain, pSleepModeInfo);
}

VKAPI_ATTR VkResult VKAPI_CALL layer_latency_sleep_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                      const VkLatencySleepInfoNV* pSleepInfo) {
    auto next_sleep = next_device_function(device, &DeviceDispatch::LatencySleepNV);
    if (next_sleep == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
    return next_sleep(device, swapchain, pSleepInfo);
}

VKAPI_ATTR void VKAPI_CALL layer_queue_notify_out_of_band_nv(VkQueue queue,
                                                             const VkOutOfBandQueueTypeInfoNV* pQueueTypeInfo) {
    PFN_vkQueueNotifyOutOfBandNV next_notify = nullptr;
    try {
        std::lock_guard lock(g_mutex);
        if (const QueueContext* queue_record = g_queues->find(handle_value(queue))) {
            if (const DeviceContext* device = g_devices->find(handle_value(queue_record->device))) {
                next_notify = device->next.QueueNotifyOutOfBandNV;
            }
        }
    } catch (...) {
    }
    if (next_notify != nullptr) next_notify(queue, pQueueTypeInfo);
}

}  // namespace dzlayer

// ---------------------------------------------------------------------------------------------
// Exported entry points.

using namespace dzlayer;

extern "C" VK_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* pVersionStruct) {
    send_status_event_once("negotiate", g_reported_negotiate);
    if (pVersionStruct == nullptr || pVersionStruct->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT ||
        pVersionStruct->loaderLayerInterfaceVersion < kLoaderLayerInterfaceVersion) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    pVersionStruct->loaderLayerInterfaceVersion = kLoaderLayerInterfaceVersion;
    pVersionStruct->pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
    pVersionStruct->pfnGetDeviceProcAddr = &vkGetDeviceProcAddr;
    pVersionStruct->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}

extern "C" VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                                      const char* pName) {
    send_status_event_once("get-instance-proc-addr", g_reported_get_instance_proc_addr);
    if (pName == nullptr) return nullptr;
    if (const Hook* hook = find_hook(pName)) return hook->function;
    try {
        // The lock stays held across the call down, so the record cannot go meanwhile.
        std::lock_guard lock(g_mutex);
        const InstanceContext* context = g_instances->find(handle_value(instance));
        if (context == nullptr || context->GetInstanceProcAddr == nullptr) return nullptr;
        return context->GetInstanceProcAddr(instance, pName);
    } catch (...) {
        return nullptr;
    }
}

extern "C" VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device,
                                                                                    const char* pName) {
    send_status_event_once("get-device-proc-addr", g_reported_get_device_proc_addr);
    if (pName == nullptr) return nullptr;
    const Hook* hook = find_hook(pName);
    bool timings = hook != nullptr && std::strcmp(pName, "vkGetLatencyTimingsNV") == 0;
    if (hook != nullptr && hook->device_level && !timings) return hook->function;
    try {
        std::lock_guard lock(g_mutex);
        const DeviceContext* context = g_devices->find(handle_value(device));
        if (timings) {
            // The first revision's vkGetLatencyTimingsNV has another signature; an application
            // written for it talks to its driver directly, past the layer.
            if (context == nullptr || !older_low_latency2_revision(*context)) return hook->function;
        }
        if (context == nullptr || context->GetDeviceProcAddr == nullptr) return nullptr;
        return context->GetDeviceProcAddr(device, pName);
    } catch (...) {
        return nullptr;
    }
}
