// A Vulkan layer that does nothing but be a layer: it puts itself into instance and device
// creation, keeps the next layer's functions per dispatch table, and passes vkQueuePresentKHR on
// after looking its queue up, as any layer that watches presents must. The baseline of the
// layer's vkcube benchmark: what remains above it is the work of our layer.
//
// Built a second time with VZ_BENCH_FRAME_PACER as the benchmarks' frame limiter: it then holds
// an application's presents to the rate VZ_BENCH_FRAME_RATE gives (frames a second), as a
// display's refresh or a game's own limiter would. Each present waits for its turn on a steady
// schedule; an application that falls behind is not allowed to catch up in a burst. Without the
// variable (or with 0) it only passes calls on.
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan_core.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

// The loader's dispatch table pointer, the first word of every dispatchable handle: a device
// and its queues share it.
template <class Handle>
void* dispatch_key(Handle handle) {
    return *reinterpret_cast<void**>(handle);
}

struct InstanceFunctions {
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    PFN_vkDestroyInstance destroy_instance = nullptr;
};

struct DeviceFunctions {
    PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
    PFN_vkDestroyDevice destroy_device = nullptr;
    PFN_vkQueuePresentKHR queue_present = nullptr;
};

std::mutex g_lock;
#ifdef VZ_BENCH_FRAME_PACER
// The frame schedule, shared by every queue of the process.
std::mutex g_schedule_lock;
std::chrono::steady_clock::time_point g_next_present{};

std::chrono::nanoseconds frame_period() {
    static const std::chrono::nanoseconds period = [] {
        const char* rate = std::getenv("VZ_BENCH_FRAME_RATE");
        double frames_per_second = rate != nullptr ? std::atof(rate) : 0.0;
        return frames_per_second > 0 ? std::chrono::nanoseconds(static_cast<long long>(1e9 / frames_per_second))
                                     : std::chrono::nanoseconds(0);
    }();
    return period;
}

// Waits until the present's turn and schedules the next one a period later.
void wait_for_turn() {
    const std::chrono::nanoseconds period = frame_period();
    if (period.count() == 0) return;
    std::chrono::steady_clock::time_point turn;
    {
        std::lock_guard lock(g_schedule_lock);
        const auto now = std::chrono::steady_clock::now();
        if (g_next_present < now) g_next_present = now;  // behind: start again from now
        turn = g_next_present;
        g_next_present += period;
    }
    std::this_thread::sleep_until(turn);
}
#else
void wait_for_turn() {}
#endif

std::unordered_map<void*, InstanceFunctions> g_instances;
std::unordered_map<void*, DeviceFunctions> g_devices;

template <class Chain>
Chain* link_info(const void* next, VkStructureType type) {
    for (auto* item = static_cast<const VkBaseInStructure*>(next); item != nullptr; item = item->pNext) {
        auto* candidate = reinterpret_cast<const Chain*>(item);
        if (item->sType == type && candidate->function == VK_LAYER_LINK_INFO) return const_cast<Chain*>(candidate);
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                               VkInstance* instance) {
    auto* link = link_info<VkLayerInstanceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr next_get = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto next_create = reinterpret_cast<PFN_vkCreateInstance>(next_get(VK_NULL_HANDLE, "vkCreateInstance"));
    VkResult result = next_create(info, allocator, instance);
    if (result != VK_SUCCESS) return result;
    std::lock_guard lock(g_lock);
    g_instances[dispatch_key(*instance)] = {
        next_get, reinterpret_cast<PFN_vkDestroyInstance>(next_get(*instance, "vkDestroyInstance"))};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance, const VkAllocationCallbacks* allocator) {
    InstanceFunctions functions;
    {
        std::lock_guard lock(g_lock);
        functions = g_instances[dispatch_key(instance)];
        g_instances.erase(dispatch_key(instance));
    }
    if (functions.destroy_instance != nullptr) functions.destroy_instance(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice physical_device, const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks* allocator, VkDevice* device) {
    auto* link = link_info<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr next_get_instance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr next_get_device = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto next_create = reinterpret_cast<PFN_vkCreateDevice>(next_get_instance(VK_NULL_HANDLE, "vkCreateDevice"));
    VkResult result = next_create(physical_device, info, allocator, device);
    if (result != VK_SUCCESS) return result;
    std::lock_guard lock(g_lock);
    g_devices[dispatch_key(*device)] = {
        next_get_device, reinterpret_cast<PFN_vkDestroyDevice>(next_get_device(*device, "vkDestroyDevice")),
        reinterpret_cast<PFN_vkQueuePresentKHR>(next_get_device(*device, "vkQueuePresentKHR"))};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks* allocator) {
    DeviceFunctions functions;
    {
        std::lock_guard lock(g_lock);
        functions = g_devices[dispatch_key(device)];
        g_devices.erase(dispatch_key(device));
    }
    if (functions.destroy_device != nullptr) functions.destroy_device(device, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue queue, const VkPresentInfoKHR* info) {
    PFN_vkQueuePresentKHR next = nullptr;
    {
        std::lock_guard lock(g_lock);
        auto found = g_devices.find(dispatch_key(queue));
        if (found != g_devices.end()) next = found->second.queue_present;
    }
    if (next == nullptr) return VK_ERROR_DEVICE_LOST;
    wait_for_turn();
    return next(queue, info);
}

PFN_vkVoidFunction own_function(const char* name) {
    struct Hook {
        const char* name;
        PFN_vkVoidFunction function;
    };
    static const Hook hooks[] = {
        {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(&create_instance)},
        {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(&destroy_instance)},
        {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(&create_device)},
        {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&destroy_device)},
        {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(&queue_present)},
    };
    for (const Hook& hook : hooks) {
        if (std::strcmp(hook.name, name) == 0) return hook.function;
    }
    return nullptr;
}

}  // namespace

extern "C" {

VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL passthrough_get_device_proc_addr(VkDevice device,
                                                                                       const char* name);

VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL passthrough_get_instance_proc_addr(VkInstance instance,
                                                                                         const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&passthrough_get_instance_proc_addr);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&passthrough_get_device_proc_addr);
    }
    if (PFN_vkVoidFunction own = own_function(name)) return own;
    if (instance == VK_NULL_HANDLE) return nullptr;
    PFN_vkGetInstanceProcAddr next = nullptr;
    {
        std::lock_guard lock(g_lock);
        auto found = g_instances.find(dispatch_key(instance));
        if (found != g_instances.end()) next = found->second.get_instance_proc_addr;
    }
    return next == nullptr ? nullptr : next(instance, name);
}

VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL passthrough_get_device_proc_addr(VkDevice device,
                                                                                       const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&passthrough_get_device_proc_addr);
    }
    if (std::strcmp(name, "vkDestroyDevice") == 0 || std::strcmp(name, "vkQueuePresentKHR") == 0) {
        return own_function(name);
    }
    PFN_vkGetDeviceProcAddr next = nullptr;
    {
        std::lock_guard lock(g_lock);
        auto found = g_devices.find(dispatch_key(device));
        if (found != g_devices.end()) next = found->second.get_device_proc_addr;
    }
    return next == nullptr ? nullptr : next(device, name);
}

VK_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version == nullptr || version->loaderLayerInterfaceVersion < 2) return VK_ERROR_INITIALIZATION_FAILED;
    version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = &passthrough_get_instance_proc_addr;
    version->pfnGetDeviceProcAddr = &passthrough_get_device_proc_addr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}

}  // extern "C"
