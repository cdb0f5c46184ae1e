/*
 * Sits between a Vulkan application and the next layer or driver, counting, timing and reporting
 * low-latency and present calls on their way down. Create calls take the next link from the
 * loader's chain, call down, then store the next functions in shared maps keyed by handle; later
 * calls look their handle up there. Those maps are read and written under g_mutex, and most hooks
 * copy what they need and release it before calling down. Presents are the richest path: a plan is
 * prepared under the lock, the present runs unlocked, then results are reported. Destroy hooks run
 * this backwards and drop the records after the call down. The exported lookup functions at the
 * end hand the hooks out by name.
 */
#include "latency_layer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>

#include "display_latency.hpp"
#include "marker_timing.hpp"
#include "overlay_render.hpp"
#include "overlay_text.hpp"
#include "telemetry_events.hpp"

namespace dzlayer {

namespace {

// ---------------------------------------------------------------------------------------------
// The loader's link structures.

VkLayerInstanceCreateInfo* instance_chain_info(const VkInstanceCreateInfo* create_info, VkLayerFunction function) {
    // The chain can hold several loader structures of this type, told apart by their function
    // field, so the type alone is not enough to pick one. The result is null when no element
    // carries the wanted function.
    auto* found = find_in_chain<VkLayerInstanceCreateInfo>(
        create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO,
        [function](const VkLayerInstanceCreateInfo& info) { return info.function == function; });
    // The loader owns the chain and expects each layer to advance it for the next one.
    return const_cast<VkLayerInstanceCreateInfo*>(found);
}

// Device counterpart of instance_chain_info. layer_create_device calls it twice, once for the link
// it advances and once for the loader's data callback, which are separate elements of the same
// chain.
VkLayerDeviceCreateInfo* device_chain_info(const VkDeviceCreateInfo* create_info, VkLayerFunction function) {
    auto* found = find_in_chain<VkLayerDeviceCreateInfo>(
        create_info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO,
        [function](const VkLayerDeviceCreateInfo& info) { return info.function == function; });
    // The const goes because layer_create_device writes the advanced link back into this
    // structure.
    return const_cast<VkLayerDeviceCreateInfo*>(found);
}

// The cast is unchecked: Function has to be the PFN type that belongs to name. A null lookup
// result stays null, so callers test the pointer before use.
template <class Function>
Function instance_function(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
    return reinterpret_cast<Function>(get(instance, name));
}

// Needs the instance already created below, since these commands are looked up on its handle. The
// lookups go to next_get and not to this layer's own vkGetInstanceProcAddr, which would return the
// hooks and make them call themselves.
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
    // Two steps: physical device to owning instance, then instance to record. The first map is
    // filled by layer_enumerate_physical_devices, so a physical device that did not come through
    // there has no entry.
    const VkInstance* instance = g_physical_devices->find(handle_value(physical_device));
    if (instance == nullptr) return {};
    const InstanceContext* context = g_instances->find(handle_value(*instance));
    // Returned by value, so the caller can go on using the pointers after the lock is gone.
    return context == nullptr ? InstanceContext{} : *context;
}

// What the physical device offers and the application asked for, learnt before the device exists.
struct DeviceCapabilities {
    DeviceExtensions extensions;
    // Stays 0 when VK_NV_low_latency2 is not advertised.
    std::uint32_t low_latency2_spec_version = 0;
};

// Keeps three questions apart for the present extensions: does the physical device advertise it,
// does the application list it, and is its feature switched on in the pNext chain. A listed
// extension without its feature structure counts as requested but not enabled, and
// can_wait_for_present_ids asks for both.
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
    auto* present_id = find_in_chain<VkPhysicalDevicePresentIdFeaturesKHR>(
        create_info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR);
    // A missing feature structure and one set to VK_FALSE both read as not enabled.
    flags.present_id_enabled = present_id != nullptr && present_id->presentId == VK_TRUE;
    auto* present_wait = find_in_chain<VkPhysicalDevicePresentWaitFeaturesKHR>(
        create_info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR);
    flags.present_wait_enabled = present_wait != nullptr && present_wait->presentWait == VK_TRUE;
    return capabilities;
}

// Empty when the query function is missing or reports no families; callers must not take a family
// index as valid without checking the size.
std::vector<VkQueueFamilyProperties> queue_family_properties(const InstanceContext& instance,
                                                             VkPhysicalDevice physical_device) {
    std::vector<VkQueueFamilyProperties> families;
    if (instance.GetPhysicalDeviceQueueFamilyProperties == nullptr) return families;
    std::uint32_t count = 0;
    // The usual Vulkan two-call query: with a null array the first call writes just the number of
    // families, and the second fills that many.
    instance.GetPhysicalDeviceQueueFamilyProperties(physical_device, &count, nullptr);
    if (count == 0) return families;
    families.resize(count);
    instance.GetPhysicalDeviceQueueFamilyProperties(physical_device, &count, families.data());
    // The second call writes back how many entries it filled. With 4 announced and 3 filled, the
    // vector is cut to 3 so that no zeroed family remains at its end.
    if (count < families.size()) families.resize(count);
    return families;
}

// Order matters here. The extension flags and spec version go in first because the revision test
// below takes the context as its input; the functions are fetched next, and low_latency2_functions
// is worked out last, from the pointers that survived that test.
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
// Expands once per listed function. For DestroyDevice it looks up "vkDestroyDevice" through
// next_get, casts it to PFN_vkDestroyDevice and stores it in context.next.DestroyDevice. A
// function the next layer lacks is stored as null, so users of the table test it first.
#define DZLAYER_FETCH_NEXT(name) \
    if (wanted("vk" #name)) context.next.name = reinterpret_cast<PFN_vk##name>(next_get(device, "vk" #name));
    DZLAYER_NEXT_DEVICE_FUNCTIONS(DZLAYER_FETCH_NEXT)
#undef DZLAYER_FETCH_NEXT
    if (older_low_latency2_revision(context)) context.next.GetLatencyTimingsNV = nullptr;
    // Read through the instance's function, as queue families belong to the physical device and
    // not to the new VkDevice.
    context.queue_families = queue_family_properties(instance, physical_device);
    // Reads the table after the older-revision case has cleared GetLatencyTimingsNV, so such a
    // device reports false here even when both lookups succeeded.
    context.extensions.low_latency2_functions =
        context.next.SetLatencyMarkerNV != nullptr && context.next.GetLatencyTimingsNV != nullptr;
    return context;
}

// ---------------------------------------------------------------------------------------------
// The hook table: what vkGetInstanceProcAddr and vkGetDeviceProcAddr hand out by name.

struct Hook {
    // Matched by full, case-sensitive comparison in find_hook.
    const char* name;
    // Stored with its real type erased; the caller casts it back to the signature that belongs to
    // name before calling it.
    PFN_vkVoidFunction function;
    bool device_level;  // also handed out by vkGetDeviceProcAddr
};

// Vulkan passes every command around as PFN_vkVoidFunction. The conversion changes the pointer's
// type and nothing else.
template <class Function>
PFN_vkVoidFunction as_void(Function function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

// A new hook needs a row here to be reachable by name. The flag must be true for commands an
// application may fetch with vkGetDeviceProcAddr; with false, that lookup goes to the next layer
// and bypasses the hook.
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

// name must not be null, as strcmp reads it at once; both exported lookups check that first. A
// null result means the layer does not intercept the command and the lookup belongs further down.
const Hook* find_hook(const char* name) {
    for (const Hook& hook : kHooks) {
        if (std::strcmp(hook.name, name) == 0) return &hook;
    }
    return nullptr;
}

}  // namespace

// False for a null create_info, for a chain without the latency structure and for one that sets
// latencyModeEnable to VK_FALSE. The answer is stored in the swapchain's record and reported with
// its create and destroy events.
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
    // Read before the link is advanced: after the next line pLayerInfo describes the layer below,
    // or is null at the end of the chain.
    PFN_vkGetInstanceProcAddr next_get = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;

    // There is no instance yet, so vkCreateInstance is looked up with a null handle, as Vulkan
    // allows for global commands.
    auto next_create = instance_function<PFN_vkCreateInstance>(next_get, VK_NULL_HANDLE, "vkCreateInstance");
    if (next_create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    VkResult result = next_create(pCreateInfo, pAllocator, pInstance);
    if (result != VK_SUCCESS) return result;

    VkInstance instance = *pInstance;
    // Built outside the lock because it calls down for each function pointer; the lock then covers
    // just the map insertion.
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
    // Called with g_mutex released, on the pointer copied above. An instance without a record is
    // not passed down, as there is no function to call for it.
    if (registered && next_destroy != nullptr) next_destroy(instance, pAllocator);
    after_call([&] {
        std::lock_guard lock(g_mutex);
        g_instances->unmap(handle_value(instance));
        // The physical devices go with their instance; a stale entry would lead
        // instance_of_physical_device to a destroyed one.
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
    // A call with a null array just asks for the count and gives nothing to record. VK_INCOMPLETE
    // still fills the array: with room for 1 of 2 devices, *pPhysicalDeviceCount comes back as 1
    // and that one device is mapped.
    if ((result == VK_SUCCESS || result == VK_INCOMPLETE) && pPhysicalDeviceCount != nullptr &&
        pPhysicalDevices != nullptr) {
        after_call([&] {
            std::lock_guard lock(g_mutex);
            for (std::uint32_t i = 0; i < *pPhysicalDeviceCount; ++i) {
                // Applications often enumerate more than once; each pass maps the same handle to
                // the same instance again.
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
        // Also the way out for an unknown physical device, whose record comes back with all
        // pointers null.
        if (instance.CreateDevice == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    } catch (...) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    VkLayerDeviceCreateInfo* link = device_chain_info(pCreateInfo, VK_LAYER_LINK_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr || link->u.pLayerInfo->pfnNextGetDeviceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // As for instances, the next function is read first and the link advanced afterwards, and both
    // happen before CreateDevice, so that the layer below finds its own link at the front.
    PFN_vkGetDeviceProcAddr next_get = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const VkLayerDeviceCreateInfo* callback = device_chain_info(pCreateInfo, VK_LOADER_DATA_CALLBACK);
    // Optional: without the loader's callback the context holds a null pointer and device creation
    // continues.
    PFN_vkSetDeviceLoaderData loader_callback = callback != nullptr ? callback->u.pfnSetDeviceLoaderData : nullptr;
    try {
        // Done before the device exists, so a failure here can simply return. From CreateDevice
        // onwards a failure has a device to undo.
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
        // Copied out before the context is moved into the map and for use after the lock is
        // released. The last value is the marker count, which is 0 for a new device.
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

// The teardown order is fixed: stop the waiter, wait for the device to go idle, destroy overlay
// resources, destroy the device, and last drop the records. The overlay step needs both the live
// device and its record, so neither may go earlier.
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
    // The waiter uses the device: it goes first.
    display_latency_stop_device(device);
    if (registered) {
        // Nothing of the layer may still be in flight on the device when it goes.
        if (next_wait_idle != nullptr) next_wait_idle(device);
        after_call([&] {
            std::lock_guard lock(g_mutex);
            const DeviceContext* owner = g_devices->find(handle_value(device));
            if (owner == nullptr) return;
            // Covers swapchains of this device that still have a record, such as ones the
            // application did not destroy itself. Swapchains of other devices share the map and
            // are passed over.
            g_swapchains->for_each([&](SwapchainContext& swapchain) {
                if (swapchain.device == device) destroy_overlay_resources(*owner, swapchain);
            });
        });
        if (next_destroy != nullptr) next_destroy(device, pAllocator);
    }
    // Runs for an unregistered device too. Queues have no destroy call in Vulkan, so their records
    // can go no later than here, together with those of the device's remaining swapchains.
    after_call([&] {
        std::lock_guard lock(g_mutex);
        g_devices->unmap(handle_value(device));
        g_queues->unmap_if([device](const QueueContext& queue) { return queue.device == device; });
        g_swapchains->unmap_if([device](const SwapchainContext& swapchain) { return swapchain.device == device; });
    });
}

VKAPI_ATTR void VKAPI_CALL layer_get_device_queue(VkDevice device, std::uint32_t queueFamilyIndex,
                                                  std::uint32_t queueIndex, VkQueue* pQueue) {
    // The member pointer selects which entry of the device's next-function table is fetched. The
    // result is null when there is nothing to call.
    auto next_get_queue = next_device_function(device, &DeviceDispatch::GetDeviceQueue);
    if (next_get_queue == nullptr) {
        // Nothing to fetch the queue from: the application must not go on with stale memory.
        if (pQueue != nullptr) *pQueue = VK_NULL_HANDLE;
        return;
    }
    next_get_queue(device, queueFamilyIndex, queueIndex, pQueue);
    // The present and out-of-band hooks receive just a VkQueue. This record is what leads them
    // from it to the device, so a queue that was not stored cannot present through the layer.
    if (pQueue != nullptr) after_call([&] { store_queue(device, *pQueue, queueFamilyIndex, queueIndex); });
}

VKAPI_ATTR void VKAPI_CALL layer_get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo,
                                                   VkQueue* pQueue) {
    // Same path as layer_get_device_queue, except that the family and queue index for the record
    // come out of pQueueInfo, which is therefore checked for null too.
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
// Swapchains.

namespace {

// What swapchain creation needs, read in one lock section.
struct SwapchainCreateTarget {
    // Null when the next layer has no vkCreateSwapchainKHR, which happens when the swapchain
    // extension is not enabled; creation then reports the extension as not present.
    PFN_vkCreateSwapchainKHR create = nullptr;
    PFN_vkDestroySwapchainKHR destroy = nullptr;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;  // null when the instance is unknown
};

// Empty for an unknown device. A known device whose instance cannot be found still gives a target:
// creation works, but the surface cannot be queried and the image usage stays as the application
// set it.
std::optional<SwapchainCreateTarget> swapchain_create_target(VkDevice device) {
    std::lock_guard lock(g_mutex);
    const DeviceContext* record = g_devices->find(handle_value(device));
    if (record == nullptr) return std::nullopt;
    SwapchainCreateTarget target{record->next.CreateSwapchainKHR, record->next.DestroySwapchainKHR,
                                 record->physical_device, VK_NULL_HANDLE, nullptr};
    if (const VkInstance* instance = g_physical_devices->find(handle_value(record->physical_device))) {
        if (const InstanceContext* context = g_instances->find(handle_value(*instance))) {
            target.instance = *instance;
            target.get_instance_proc_addr = context->GetInstanceProcAddr;
        }
    }
    return target;
}

// In these two modes the application and the display use the same image at the same time. The
// answer decides whether the usage is extended and is kept in the swapchain's record.
bool shared_present_mode(VkPresentModeKHR mode) {
    return mode == VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR || mode == VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR;
}

// The overlay draws into the swapchain's images as colour attachments: the usage is added when
// the application left it out and the surface allows it.
bool surface_allows_colour_attachment(const SwapchainCreateTarget& target, const VkSwapchainCreateInfoKHR& create_info) {
    // False means nothing to add as well as not allowed: an application that already asked for
    // colour attachment usage needs no copy. Shared present modes are left alone because
    // supportedUsageFlags does not describe them; Vulkan reports their usage in a separate
    // structure.
    if (target.get_instance_proc_addr == nullptr || (create_info.imageUsage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0 ||
        shared_present_mode(create_info.presentMode)) {
        return false;
    }
    auto get_capabilities = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
        target.get_instance_proc_addr(target.instance, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR"));
    if (get_capabilities == nullptr) return false;
    VkSurfaceCapabilitiesKHR capabilities{};
    // A failed query counts as not allowed, so the application's own usage goes down unchanged.
    return get_capabilities(target.physical_device, create_info.surface, &capabilities) == VK_SUCCESS &&
           (capabilities.supportedUsageFlags & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0;
}

// Takes the create info that was really passed down, so image_usage includes a usage bit the layer
// added. Formats and extents are copied by value, as the application's structure need not outlive
// the call.
SwapchainContext new_swapchain_context(VkDevice device, const VkSwapchainCreateInfoKHR* create_info) {
    SwapchainContext record;
    record.device = device;
    record.latency_mode = swapchain_latency_mode_enabled(create_info);
    if (create_info != nullptr) {
        record.image_format = create_info->imageFormat;
        record.image_width = create_info->imageExtent.width;
        record.image_height = create_info->imageExtent.height;
        record.image_array_layers = create_info->imageArrayLayers;
        record.image_usage = create_info->imageUsage;
        record.shared_present = shared_present_mode(create_info->presentMode);
    }
    return record;
}

}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL layer_create_swapchain_khr(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                          const VkAllocationCallbacks* pAllocator,
                                                          VkSwapchainKHR* pSwapchain) {
    std::optional<SwapchainCreateTarget> target;
    try {
        target = swapchain_create_target(device);
    } catch (...) {
    }
    if (!target || target->create == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;

    // Never the application's structure: a copy goes down when the usage is added.
    VkSwapchainCreateInfoKHR with_colour_attachment{};
    const VkSwapchainCreateInfoKHR* passed = pCreateInfo;
    // With an application usage of VK_IMAGE_USAGE_TRANSFER_DST_BIT (0x2), the copy asks for 0x12,
    // colour attachment being 0x10. The copy is shallow: its pNext chain and queue family array
    // are still the application's, which stay valid for the length of the call.
    if (pCreateInfo != nullptr && surface_allows_colour_attachment(*target, *pCreateInfo)) {
        with_colour_attachment = *pCreateInfo;
        with_colour_attachment.imageUsage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        passed = &with_colour_attachment;
    }
    VkResult result = target->create(device, passed, pAllocator, pSwapchain);
    if (result != VK_SUCCESS || pSwapchain == nullptr) return result;

    const std::uint64_t swapchain = handle_value(*pSwapchain);
    const SwapchainContext record = new_swapchain_context(device, passed);
    std::uint64_t live_count = 0;
    try {
        std::lock_guard lock(g_mutex);
        g_swapchains->map(swapchain, record);
        // Counted in the same lock section as the insertion, so the number includes this swapchain
        // and belongs to the same moment.
        live_count = live_swapchain_count_locked(device);
    } catch (...) {
        // Not recorded, the swapchain could not be served: undo it rather than hand it out.
        if (target->destroy != nullptr) target->destroy(device, *pSwapchain, pAllocator);
        *pSwapchain = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    after_call([&] {
        send_swapchain_event("create-swapchain", device, swapchain, passed, live_count, record.latency_mode,
                             device_telemetry_flags(device));
    });
    // Comes after the swapchain is recorded and goes by the device, as the sleep mode is kept in
    // the device's record and not in the swapchain's.
    after_call([&] { reapply_latency_sleep_mode("latency-sleep-mode-reapplied-create", device, swapchain, 0, 0); });
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL layer_destroy_swapchain_khr(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkAllocationCallbacks* pAllocator) {
    PFN_vkDestroySwapchainKHR next_destroy = nullptr;
    bool registered = false;
    try {
        std::lock_guard lock(g_mutex);
        if (const DeviceContext* owner = g_devices->find(handle_value(device))) {
            registered = true;
            next_destroy = owner->next.DestroySwapchainKHR;
            if (SwapchainContext* record = g_swapchains->find(handle_value(swapchain))) {
                // Done while both records are at hand and before the swapchain goes down, since
                // the overlay draws into images the swapchain owns.
                destroy_overlay_resources(*owner, *record);
            }
        }
    } catch (...) {
    }
    // The waiter may be waiting on this swapchain: it goes before the swapchain does.
    display_latency_stop_device(device);
    if (registered && next_destroy != nullptr) next_destroy(device, swapchain, pAllocator);
    after_call([&] {
        bool latency_mode = false;
        std::uint64_t live_count = 0;
        {
            std::lock_guard lock(g_mutex);
            if (const SwapchainContext* record = g_swapchains->find(handle_value(swapchain))) {
                // Saved before the record is removed, because the event below still reports it.
                latency_mode = record->latency_mode;
            }
            g_swapchains->unmap(handle_value(swapchain));
            // Counted after the removal, so destroying the last of a device's swapchains reports
            // 0.
            live_count = live_swapchain_count_locked(device);
        }
        // Sent after the inner block has released g_mutex, so neither the event nor the flag
        // lookup runs under it.
        send_swapchain_event("destroy-swapchain", device, handle_value(swapchain), nullptr, live_count, latency_mode,
                             device_telemetry_flags(device));
    });
}

// ---------------------------------------------------------------------------------------------
// Presents.

std::uint64_t present_id_for_swapchain(const VkPresentInfoKHR* present_info, std::uint32_t index) {
    if (present_info == nullptr || index >= present_info->swapchainCount) return 0;
    auto* ids = find_in_chain<VkPresentIdKHR>(
        present_info->pNext, VK_STRUCTURE_TYPE_PRESENT_ID_KHR,
        [index](const VkPresentIdKHR& info) { return info.pPresentIds != nullptr && info.swapchainCount > index; });
    return ids == nullptr ? 0 : ids->pPresentIds[index];
}

// Looks at the structure's presence alone. One with a null id array still counts, because it
// occupies the chain and decides whether the layer may add its own.
bool present_info_has_present_id_struct(const VkPresentInfoKHR* present_info) {
    return present_info != nullptr &&
           find_in_chain<VkPresentIdKHR>(present_info->pNext, VK_STRUCTURE_TYPE_PRESENT_ID_KHR) != nullptr;
}

// Present ids must rise within a swapchain, so the new one goes above both the layer's last and
// the application's last. With 7 injected before and 12 last used by the application the result is
// 13, and the next call gives 14. The record changes, so the caller must hold g_mutex.
std::uint64_t next_injected_present_id(SwapchainContext& swapchain) {
    const std::uint64_t above = std::max(swapchain.injected_present_id, swapchain.last_app_present_id);
    // No id is left above the application's: nothing is injected rather than a wrapped id.
    if (above == std::numeric_limits<std::uint64_t>::max()) return 0;
    swapchain.injected_present_id = above + 1;
    return swapchain.injected_present_id;
}

namespace {

// What the present path needs of the queue and its device, copied in one lock section so that
// the present itself runs unlocked.
struct PresentTarget {
    QueueContext queue;
    PFN_vkQueuePresentKHR present = nullptr;
    // Null unless the application requested VK_KHR_present_wait, which makes
    // can_wait_for_present_ids false.
    PFN_vkWaitForPresentKHR wait_for_present = nullptr;
    DeviceExtensions extensions;
};

// Goes from queue to device record and copies what it finds. Empty when either is unknown, in
// which case layer_queue_present_khr fails without calling down.
std::optional<PresentTarget> present_target(VkQueue queue) {
    std::lock_guard lock(g_mutex);
    const QueueContext* queue_record = g_queues->find(handle_value(queue));
    if (queue_record == nullptr) return std::nullopt;
    const DeviceContext* device = g_devices->find(handle_value(queue_record->device));
    if (device == nullptr) return std::nullopt;
    return PresentTarget{*queue_record, device->next.QueuePresentKHR, device->next.WaitForPresentKHR,
                         device->extensions};
}

// The device can wait for presents by id: both extensions and both features enabled and the
// next layer's wait function at hand.
bool can_wait_for_present_ids(const PresentTarget& target) {
    // Tests what the application requested and enabled, not what the physical device advertises,
    // as using an extension that was not enabled on the device is invalid.
    const DeviceExtensions& e = target.extensions;
    return e.present_id_requested && e.present_wait_requested && e.present_id_enabled && e.present_wait_enabled &&
           target.wait_for_present != nullptr;
}

// One swapchain of a present: what the telemetry after the present reports.
struct SwapchainPresentRecord {
    std::uint64_t swapchain = 0;
    // Counts this present, starting at 1; stays 0 for a swapchain without a record.
    std::uint64_t present_count = 0;
    std::uint64_t frametime_us = 0;  // 0: none
    // Filled just when the overlay is on and there is a frame time; otherwise 0 is handed to the
    // overlay text.
    std::uint64_t overlay_fps = 0;
    std::uint64_t app_present_id = 0;
    // 0 when the application supplied its own id, injection is off or no id was left. When it is
    // not 0 it takes precedence over app_present_id.
    std::uint64_t injected_present_id = 0;
};

// Everything one present works with, kept on the stack: a present of up to kInlineSwapchains
// swapchains allocates nothing.
class PresentPlan {
public:
    static constexpr std::size_t kInlineSwapchains = 16;

private:
    // Declared first: built before, and destroyed after, the vectors that use it.
    alignas(std::max_align_t) std::array<std::byte, kInlineSwapchains*(sizeof(SwapchainPresentRecord) + 8) + 64>
        storage_;
    // A record is six 64-bit values, 48 bytes, and each swapchain adds 8 for its id: 16 swapchains
    // need 896 bytes, and 64 more leave room for alignment. Larger presents spill to the default
    // memory resource. The arena does not reuse freed blocks, so each vector reserves its full
    // size once.
    std::pmr::monotonic_buffer_resource arena_{storage_.data(), storage_.size()};

public:
    PresentPlan() = default;
    // A copy would keep pointers into the original: the arena points at storage_, and present_info
    // at the semaphore and id structure beside it.
    PresentPlan(const PresentPlan&) = delete;
    PresentPlan& operator=(const PresentPlan&) = delete;

    std::pmr::vector<SwapchainPresentRecord> records{&arena_};
    std::pmr::vector<std::uint64_t> present_ids{&arena_};  // the ids passed down, one per swapchain
    VkPresentIdKHR present_id_info{};
    VkPresentInfoKHR present_info{};
    VkSemaphore overlay_semaphore = VK_NULL_HANDLE;
};

// The per-swapchain bookkeeping of a present under g_mutex: counts, injected ids, frame times,
// the overlay. Returns the present info to pass down: the application's own unless the layer
// adds an overlay wait or present ids, then a copy.
const VkPresentInfoKHR* prepare_present(PresentPlan& plan, const PresentTarget& target, VkQueue queue,
                                        const VkPresentInfoKHR& info, std::uint64_t now, bool want_inject,
                                        bool present_id_at_head) {
    // A null swapchain array gives a count of 0, so the loop below never reads through it.
    const std::uint32_t count = info.pSwapchains != nullptr ? info.swapchainCount : 0;
    // Reserved before the lock and before any overlay work is submitted. The push_back calls
    // further on then cannot allocate, and so cannot throw once the overlay has consumed the
    // application's semaphores.
    plan.records.reserve(count);
    if (want_inject) plan.present_ids.reserve(count);
    const bool overlay_on = overlay_enabled();
    // Kept per presenting thread: once it has the line's size, copying the line allocates nothing.
    thread_local std::string overlay_text;
    {
        std::lock_guard lock(g_mutex);
        for (std::uint32_t i = 0; i < count; ++i) {
            SwapchainPresentRecord entry;
            entry.swapchain = handle_value(info.pSwapchains[i]);
            entry.app_present_id = present_id_for_swapchain(&info, i);
            SwapchainContext* record = g_swapchains->find(entry.swapchain);
            // An unknown swapchain still gets an entry. Index i must mean the same swapchain in
            // records, present_ids, pSwapchains and pResults, and leaving one out would shift all
            // that follow.
            if (record == nullptr) {
                plan.records.push_back(entry);
                continue;
            }
            entry.present_count = ++record->present_count;
            // An application id wins and is remembered, so that a later injected one lands above
            // it.
            if (entry.app_present_id != 0) {
                record->last_app_present_id = entry.app_present_id;
            } else if (want_inject) {
                entry.injected_present_id = next_injected_present_id(*record);
            }
            // Zero means no earlier present. The strict comparison also keeps the unsigned
            // subtraction from wrapping when the time did not advance. Presents at 1,000,000 and
            // 1,016,667 microseconds give a frame time of 16,667, about 60 per second.
            if (record->last_present_time_us != 0 && record->last_present_time_us < now) {
                entry.frametime_us = now - record->last_present_time_us;
                if (overlay_on) {
                    entry.overlay_fps = median_fps_from_present_frametime_locked(record->frametime_history,
                                                                                entry.frametime_us);
                }
            }
            record->last_present_time_us = now;
            // The overlay is limited to presents of one swapchain. Its single semaphore later
            // replaces the whole wait list, and overlay_text holds one line.
            if (overlay_on && info.swapchainCount == 1 && info.pImageIndices != nullptr) {
                const DeviceContext* device = g_devices->find(handle_value(target.queue.device));
                try {
                    cached_overlay_text(entry.overlay_fps, now, overlay_text);
                } catch (...) {
                    overlay_text.clear();  // no line this time; the present goes on
                }
                if (device != nullptr && !overlay_text.empty()) {
                    // Runs under g_mutex with the live record, since the overlay's resources are
                    // kept there. A null semaphore means no overlay was submitted, and the present
                    // keeps the application's wait list.
                    plan.overlay_semaphore = submit_overlay_locked(*device, entry.swapchain, *record, target.queue,
                                                                   queue, info.pImageIndices[i], &info, overlay_text);
                }
            }
            plan.records.push_back(entry);
        }
    }

    bool any_id = false;
    if (want_inject) {
        for (const SwapchainPresentRecord& entry : plan.records) {
            // Ids are given for the whole present, so application and injected ones may mix: if
            // swapchain 0 brings 5 and swapchain 1 gets an injected 8, the array passed down is
            // {5, 8}. Where neither exists the entry is 0.
            plan.present_ids.push_back(entry.injected_present_id != 0 ? entry.injected_present_id
                                                                      : entry.app_present_id);
            any_id = any_id || plan.present_ids.back() != 0;
        }
    }
    if (plan.overlay_semaphore == VK_NULL_HANDLE && !any_id) return &info;
    // A shallow copy: swapchains, image indices and pResults still point at the application's
    // arrays, so per-swapchain results are written straight where the application reads them.
    plan.present_info = info;
    if (plan.overlay_semaphore != VK_NULL_HANDLE) {
        // The overlay's submission waited on the application's semaphores.
        plan.present_info.waitSemaphoreCount = 1;
        plan.present_info.pWaitSemaphores = &plan.overlay_semaphore;
    }
    if (any_id) {
        // A structure at the head is replaced by continuing from the one behind it, since a chain
        // may not hold two of the same type. Its ids are not lost: they were copied into
        // present_ids. Without one, the layer's goes in front of the full chain.
        const void* rest = present_id_at_head ? static_cast<const VkBaseInStructure*>(info.pNext)->pNext : info.pNext;
        plan.present_id_info = {VK_STRUCTURE_TYPE_PRESENT_ID_KHR, rest, count, plan.present_ids.data()};
        plan.present_info.pNext = &plan.present_id_info;
    }
    return &plan.present_info;
}

// The image of swapchain i went to the display: the present succeeded (or was suboptimal) as a
// whole and, where the application asked for per-swapchain results, for that swapchain. Only
// such a present can ever be waited for; any other would hold the waiter for its whole timeout.
bool present_reached_display(const VkPresentInfoKHR& info, std::size_t i, VkResult result) {
    // Both tests must pass. When the present as a whole returns VK_ERROR_OUT_OF_DATE_KHR this is
    // false for each swapchain, even one whose own pResults entry is VK_SUCCESS.
    auto shown = [](VkResult r) { return r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR; };
    return shown(result) && (info.pResults == nullptr || shown(info.pResults[i]));
}

// Runs once per swapchain after the present has returned, without g_mutex. Status, flow and
// injection events are thinned out by the present count; the pacing sample and the latency wait
// are handled on each present that qualifies.
void report_present(const PresentTarget& target, VkQueue queue, const SwapchainPresentRecord& entry, VkResult result,
                    bool reached_display, std::uint64_t now, bool chain_has_present_id, bool present_id_at_head,
                    bool want_inject) {
    const VkDevice device = target.queue.device;
    const bool throttled_report = should_report_counter(entry.present_count);
    if (throttled_report) {
        send_status_event("present", device, entry.swapchain, entry.present_count, device_telemetry_flags(device));
    }
    if (debug_flow_enabled() && throttled_report) {
        send_flow_state_event("present-flow", device, entry.swapchain, queue, entry.present_count, result, -1, 0,
                              flow_snapshot(device, entry.swapchain));
    }
    if (entry.frametime_us != 0) {
        send_present_pacing_sample(device, entry.swapchain, entry.frametime_us, entry.present_count);
    }
    // The same choice as in prepare_present, so the id waited for is the id that went down.
    const std::uint64_t id = entry.injected_present_id != 0 ? entry.injected_present_id : entry.app_present_id;
    // An id of 0 means none was given and leaves nothing to wait for. now was taken before the
    // present went down, so the time spent in the call below falls after it.
    if (display_latency_enabled() && can_wait_for_present_ids(target) && id != 0 && reached_display) {
        display_latency_enqueue(device, target.wait_for_present, entry.swapchain, id, now);
    }
    if (inject_present_id_enabled() && throttled_report) {
        send_inject_debug_event(device, entry.swapchain, entry.present_count, chain_has_present_id, present_id_at_head,
                                want_inject, entry.injected_present_id);
    }
    if (timing_queries_enabled()) {
        query_latency_timing(device, entry.swapchain);
    } else if (throttled_report) {
        send_status_event("latency-timing-query-disabled", device, entry.swapchain, entry.present_count,
                          device_telemetry_flags(device));
    }
}

}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL layer_queue_present_khr(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
    std::optional<PresentTarget> target;
    try {
        target = present_target(queue);
    } catch (...) {
    }
    if (!target || target->present == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    // Taken once before calling down and used for all swapchains of this present, so frame times
    // run from one present call to the next.
    const std::uint64_t now = now_monotonic_us();
    // With no info there is nothing to count, and the next layer decides the result.
    if (pPresentInfo == nullptr) return target->present(queue, nullptr);

    const bool chain_has_present_id = present_info_has_present_id_struct(pPresentInfo);
    // Only the head can be replaced without editing the application's own structures, because just
    // the copied present info's pNext has to change. Further in, the structure before it would
    // need rewriting.
    const bool present_id_at_head =
        pPresentInfo->pNext != nullptr &&
        static_cast<const VkBaseInStructure*>(pPresentInfo->pNext)->sType == VK_STRUCTURE_TYPE_PRESENT_ID_KHR;
    // Ids of the layer never go down behind an application's structure that it cannot replace.
    const bool want_inject = inject_present_id_enabled() && display_latency_enabled() &&
                             can_wait_for_present_ids(*target) && (!chain_has_present_id || present_id_at_head);

    // Lives until the end of the function: passed may point into it during the present, and the
    // reporting loop reads its records afterwards.
    PresentPlan plan;
    const VkPresentInfoKHR* passed = pPresentInfo;
    bool prepared = false;
    try {
        passed = prepare_present(plan, *target, queue, *pPresentInfo, now, want_inject, present_id_at_head);
        prepared = true;
    } catch (...) {
        // The application's present goes down as it came; this present is not reported.
        passed = pPresentInfo;
    }
    const VkResult result = target->present(queue, passed);
    // After a failed preparation the records may be incomplete, so none are reported and the
    // application still gets the result of its present.
    if (prepared) {
        for (std::size_t i = 0; i < plan.records.size(); ++i) {
            after_call([&] {
                // pResults is read through the application's own structure, which is valid here
                // because the present has returned and the copy shared the same array.
                report_present(*target, queue, plan.records[i], result,
                               present_reached_display(*pPresentInfo, i, result), now, chain_has_present_id,
                               present_id_at_head, want_inject);
            });
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// VK_NV_low_latency2 sleep hooks: passed through and reported.

VKAPI_ATTR VkResult VKAPI_CALL layer_set_latency_sleep_mode_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                               const VkLatencySleepModeInfoNV* pSleepModeInfo) {
    // Null when there is nothing to call; the application then gets VK_ERROR_EXTENSION_NOT_PRESENT
    // and the event is still sent with that result.
    auto next_set = next_device_function(device, &DeviceDispatch::SetLatencySleepModeNV);
    const bool has_info = pSleepModeInfo != nullptr;
    VkLatencySleepModeInfoNV copy{};
    if (has_info) {
        copy = *pSleepModeInfo;
        // The copy outlives this call in the device's record, while the application's chain may be
        // gone once it returns. The call itself still receives the original with its chain.
        copy.pNext = nullptr;
    }
    const VkResult result =
        next_set != nullptr ? next_set(device, swapchain, pSleepModeInfo) : VK_ERROR_EXTENSION_NOT_PRESENT;
    after_call([&] {
        // Stays 0 when the call failed or the device has no record, which sets such an event apart
        // from the first successful one, numbered 1.
        std::uint64_t set_count = 0;
        DeviceTelemetryFlags flags;
        if (result == VK_SUCCESS) {
            std::lock_guard lock(g_mutex);
            if (DeviceContext* record = g_devices->find(handle_value(device))) {
                // A successful call without an info forgets the mode; a failed one keeps it.
                record->has_sleep_mode = has_info;
                record->sleep_mode = copy;
                set_count = ++record->sleep_mode_set_count;
                // Filled from the record under the lock already held. The last value is the
                // running marker count.
                flags = {record->extensions.low_latency2_advertised, record->extensions.low_latency2_requested,
                         record->extensions.low_latency2_functions, record->marker_count};
            }
        } else {
            flags = device_telemetry_flags(device);
        }
        send_latency_sleep_mode_event("latency-sleep-mode-set", device, handle_value(swapchain), set_count, result,
                                      has_info, copy, 0, 0, flags);
    });
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL layer_latency_sleep_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                      const VkLatencySleepInfoNV* pSleepInfo) {
    PFN_vkLatencySleepNV next_sleep = nullptr;
    std::uint64_t count = 0;
    try {
        std::lock_guard lock(g_mutex);
        if (DeviceContext* record = g_devices->find(handle_value(device))) {
            // Counted before calling down, so failed sleeps and those the next layer does not
            // offer are included. A count of 0 means the device is unknown.
            count = ++record->latency_sleep_count;
            next_sleep = record->next.LatencySleepNV;
        }
    } catch (...) {
    }
    // Runs outside g_mutex: this call may block to pace the application, and other threads must be
    // able to present and set markers meanwhile.
    const VkResult result =
        next_sleep != nullptr ? next_sleep(device, swapchain, pSleepInfo) : VK_ERROR_EXTENSION_NOT_PRESENT;
    if (debug_flow_enabled() || should_report_counter(count)) {
        after_call([&] {
            send_flow_state_event("latency-sleep", device, handle_value(swapchain), VK_NULL_HANDLE, count, result, -1,
                                  pSleepInfo != nullptr ? pSleepInfo->value : 0,
                                  flow_snapshot(device, handle_value(swapchain)));
        });
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL layer_queue_notify_out_of_band_nv(VkQueue queue,
                                                             const VkOutOfBandQueueTypeInfoNV* pQueueTypeInfo) {
    // -1 stands for no info given, the same value the other flow events pass for their missing
    // queue type.
    int queue_type = -1;
    if (pQueueTypeInfo != nullptr) {
        std::int32_t raw = 0;
        static_assert(sizeof pQueueTypeInfo->queueType == sizeof raw);
        // Copies the enum's bytes so that an unlisted value is reported as it came. The
        // static_assert above stops the build if the two sizes ever differ.
        std::memcpy(&raw, &pQueueTypeInfo->queueType, sizeof raw);
        queue_type = raw;
    }
    VkDevice device = VK_NULL_HANDLE;
    std::uint64_t count = 0;
    PFN_vkQueueNotifyOutOfBandNV next_notify = nullptr;
    try {
        std::lock_guard lock(g_mutex);
        if (QueueContext* queue_record = g_queues->find(handle_value(queue))) {
            count = ++queue_record->out_of_band_notify_count;
            // Taken from the queue's record before the device is looked up, so the event can name
            // the device even when its own record is not found.
            device = queue_record->device;
            if (const DeviceContext* owner = g_devices->find(handle_value(device))) {
                next_notify = owner->next.QueueNotifyOutOfBandNV;
            }
        }
    } catch (...) {
    }
    // The Vulkan command returns nothing, so this result exists for the event alone: success means
    // that the call was passed down, not that it had any effect.
    VkResult result = VK_ERROR_EXTENSION_NOT_PRESENT;
    if (next_notify != nullptr) {
        next_notify(queue, pQueueTypeInfo);
        result = VK_SUCCESS;
    }
    if (debug_flow_enabled() || should_report_counter(count)) {
        after_call([&] {
            send_flow_state_event("latency-queue-out-of-band", device, 0, queue, count, result, queue_type, 0,
                                  flow_snapshot(device, 0));
        });
    }
}

}  // namespace dzlayer

// ---------------------------------------------------------------------------------------------
// Exported entry points.

using namespace dzlayer;

// First contact with the loader, before any instance exists. It settles the interface version and
// hands over the two lookup functions through which the loader reaches the hooks.
extern "C" VK_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* pVersionStruct) {
    send_status_event_once("negotiate", g_reported_negotiate);
    if (pVersionStruct == nullptr || pVersionStruct->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT ||
        pVersionStruct->loaderLayerInterfaceVersion < kLoaderLayerInterfaceVersion) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Answers with the layer's own version. A loader offering a newer one is thereby brought down
    // to it, while an older one was refused above.
    pVersionStruct->loaderLayerInterfaceVersion = kLoaderLayerInterfaceVersion;
    pVersionStruct->pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
    pVersionStruct->pfnGetDeviceProcAddr = &vkGetDeviceProcAddr;
    // The loader interface lets this be null for a layer that adds no physical device commands of
    // its own.
    pVersionStruct->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}

extern "C" VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                                      const char* pName) {
    send_status_event_once("get-instance-proc-addr", g_reported_get_instance_proc_addr);
    if (pName == nullptr) return nullptr;
    // Answered before the instance is looked at, because vkCreateInstance is asked for with a null
    // handle. Device-level hooks are handed out here too, as Vulkan lets applications fetch device
    // commands through the instance.
    if (const Hook* hook = find_hook(pName)) return hook->function;
    try {
        // The lock stays held across the call down, so the record cannot go meanwhile.
        std::lock_guard lock(g_mutex);
        const InstanceContext* context = g_instances->find(handle_value(instance));
        // With no record there is no next layer to ask, so an unhooked name gives null.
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
    // Singled out because this hook's answer depends on the device: the record has to be read
    // before choosing between the hook and the next layer's function.
    bool timings = hook != nullptr && std::strcmp(pName, "vkGetLatencyTimingsNV") == 0;
    // A hook that is not device level falls through to the next layer's lookup, which by Vulkan's
    // rules returns null for instance commands.
    if (hook != nullptr && hook->device_level && !timings) return hook->function;
    try {
        std::lock_guard lock(g_mutex);
        const DeviceContext* context = g_devices->find(handle_value(device));
        if (timings) {
            // The first revision's vkGetLatencyTimingsNV has another signature; an application
            // written for it talks to its driver directly, past the layer.
            if (context == nullptr || !older_low_latency2_revision(*context)) return hook->function;
        }
        // Reached by names the layer does not hook, by instance-level names, and by
        // vkGetLatencyTimingsNV on a device with the older revision.
        if (context == nullptr || context->GetDeviceProcAddr == nullptr) return nullptr;
        return context->GetDeviceProcAddr(device, pName);
    } catch (...) {
        return nullptr;
    }
}
