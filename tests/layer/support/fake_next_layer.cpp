/*
 * Plays the next element below a Vulkan layer: functions with Vulkan's signatures record their
 * call in the one live FakeNextLayer, then answer from results a test has set on it. The layer
 * gets in through InstanceCreateChain or DeviceCreateChain, whose links carry two proc-address
 * functions; both end in lookup, which picks from a table here, from FakeGpu, or a catch-all.
 * Vulkan callbacks have no context argument, so they find the object through a global pointer, and
 * a FakeNextLayer must exist before the first call and outlive the last. Recorded lists are
 * mutex-guarded and read back as copies; scripted results such as create_device_result are read
 * without the lock, so set them before calls can overlap.
 */
#include "support/fake_next_layer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/allocation_failure.hpp"

namespace layertest {

namespace {

// Set by the FakeNextLayer constructor and cleared by its destructor. Atomic, because fake
// functions may load it from threads the layer runs.
std::atomic<FakeNextLayer*> current{nullptr};

// Dispatchable handles are pointers on every platform, but non-dispatchable ones such as
// VkSwapchainKHR are pointers in 64-bit builds and plain 64-bit integers in 32-bit ones. Both
// branches are needed for the same callers to compile in either.
template <class Handle>
std::uint64_t value_of(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    } else {
        return static_cast<std::uint64_t>(handle);
    }
}

// VK_NULL_HANDLE can be nullptr, which is not a pointer type to is_pointer_v, so the template
// would attempt a static_cast to an integer that does not compile. Where the macro is an integer
// zero, the template takes it and this overload goes unused.
[[maybe_unused]] std::uint64_t value_of(std::nullptr_t) { return 0; }

// Every fake function starts here: it records the call, and its own allocations never count
// as the layer's.
#define FAKE_ENTER(name, handle)        \
    AllocationFailurePause pause_alloc; \
    next_layer().record(name, value_of(handle))

// Success leaves two entries: the call itself, with a null handle because no instance exists yet,
// and "created-instance" with the new handle. A scripted failure leaves just the first and does
// not write *pInstance.
VKAPI_ATTR VkResult VKAPI_CALL fake_create_instance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                                    VkInstance* pInstance) {
    FAKE_ENTER("vkCreateInstance", VK_NULL_HANDLE);
    if (next_layer().create_instance_result != VK_SUCCESS) return next_layer().create_instance_result;
    *pInstance = new_fake_handle<VkInstance>();
    next_layer().record("created-instance", value_of(*pInstance));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_destroy_instance(VkInstance instance, const VkAllocationCallbacks*) {
    FAKE_ENTER("vkDestroyInstance", instance);
}

// Follows Vulkan's two-call pattern: a null array asks for the count, otherwise *pCount is the
// capacity on entry and the number written on return. With 3 devices and a capacity of 2, two
// handles are written and the result is VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL fake_enumerate_physical_devices(VkInstance instance, std::uint32_t* pCount,
                                                               VkPhysicalDevice* pDevices) {
    FAKE_ENTER("vkEnumeratePhysicalDevices", instance);
    FakeNextLayer& next = next_layer();
    // Negative results are errors and end the call before any output is written. A scripted
    // non-negative status carries on and is returned at the end together with the handles,
    // provided the caller's array held them all.
    if (next.enumerate_physical_devices_result < 0) return next.enumerate_physical_devices_result;
    std::uint32_t available = next.physical_device_count;
    if (pDevices == nullptr) {
        *pCount = available;
        return VK_SUCCESS;
    }
    std::uint32_t written = std::min(*pCount, available);
    for (std::uint32_t i = 0; i < written; ++i) pDevices[i] = FakeNextLayer::physical_device(instance, i);
    *pCount = written;
    return written < available ? VK_INCOMPLETE : next.enumerate_physical_devices_result;
}

// Same two-call pattern over the extensions added by advertise(). The layer name argument is
// ignored, so a query for one layer's extensions gets the same list.
VKAPI_ATTR VkResult VKAPI_CALL fake_enumerate_device_extension_properties(VkPhysicalDevice physical_device,
                                                                          const char*, std::uint32_t* pCount,
                                                                          VkExtensionProperties* pProperties) {
    FAKE_ENTER("vkEnumerateDeviceExtensionProperties", physical_device);
    const auto& extensions = next_layer().device_extensions;
    auto available = static_cast<std::uint32_t>(extensions.size());
    if (pProperties == nullptr) {
        *pCount = available;
        return VK_SUCCESS;
    }
    std::uint32_t written = std::min(*pCount, available);
    std::copy_n(extensions.begin(), written, pProperties);
    *pCount = written;
    return written < available ? VK_INCOMPLETE : VK_SUCCESS;
}

// The Vulkan command returns void, so a short array is not signalled: with two families and a
// capacity of 1, the caller just gets *pCount = 1.
VKAPI_ATTR void VKAPI_CALL fake_get_queue_family_properties(VkPhysicalDevice physical_device, std::uint32_t* pCount,
                                                            VkQueueFamilyProperties* pProperties) {
    FAKE_ENTER("vkGetPhysicalDeviceQueueFamilyProperties", physical_device);
    const auto& families = next_layer().queue_families;
    auto available = static_cast<std::uint32_t>(families.size());
    if (pProperties == nullptr) {
        *pCount = available;
        return;
    }
    std::uint32_t written = std::min(*pCount, available);
    std::copy_n(families.begin(), written, pProperties);
    *pCount = written;
}

// Records like fake_create_instance, except that the first entry carries the physical device. The
// create info is not looked at, so enabled extensions have no effect on which functions can be
// looked up.
VKAPI_ATTR VkResult VKAPI_CALL fake_create_device(VkPhysicalDevice physical_device, const VkDeviceCreateInfo*,
                                                  const VkAllocationCallbacks*, VkDevice* pDevice) {
    FAKE_ENTER("vkCreateDevice", physical_device);
    if (next_layer().create_device_result != VK_SUCCESS) return next_layer().create_device_result;
    *pDevice = new_fake_handle<VkDevice>();
    next_layer().record("created-device", value_of(*pDevice));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_destroy_device(VkDevice device, const VkAllocationCallbacks*) {
    FAKE_ENTER("vkDestroyDevice", device);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_device_wait_idle(VkDevice device) {
    FAKE_ENTER("vkDeviceWaitIdle", device);
    return VK_SUCCESS;
}

// Queue handles are derived from the device, family and index, so fetching twice gives the
// same handle, as a driver does.
VkQueue queue_handle(VkDevice device, std::uint32_t family, std::uint32_t index) {
    // Family 1, index 1 gives the device's value plus 0x208. Families are 0x100 apart and queues 8
    // apart, so handles stay distinct for up to 32 queues per family; the + 1 keeps queue 0 of
    // family 0 from sharing the device's own value.
    return fake_handle<VkQueue>(value_of(device) + 0x100 * (family + 1) + 8 * index);
}

VKAPI_ATTR void VKAPI_CALL fake_get_device_queue(VkDevice device, std::uint32_t family, std::uint32_t index,
                                                 VkQueue* pQueue) {
    FAKE_ENTER("vkGetDeviceQueue", device);
    *pQueue = queue_handle(device, family, index);
}

VKAPI_ATTR void VKAPI_CALL fake_get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* info, VkQueue* pQueue) {
    FAKE_ENTER("vkGetDeviceQueue2", device);
    *pQueue = queue_handle(device, info->queueFamilyIndex, info->queueIndex);
}

// On success just supportedUsageFlags is written; the other fields keep what the caller had in
// them, so code under test cannot rely on extents or image counts from here.
VKAPI_ATTR VkResult VKAPI_CALL fake_get_surface_capabilities(VkPhysicalDevice physical_device, VkSurfaceKHR,
                                                             VkSurfaceCapabilitiesKHR* capabilities) {
    FAKE_ENTER("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", physical_device);
    if (next_layer().surface_capabilities_result != VK_SUCCESS) return next_layer().surface_capabilities_result;
    capabilities->supportedUsageFlags = next_layer().surface_supported_usage;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_create_swapchain(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                                     const VkAllocationCallbacks*, VkSwapchainKHR* pSwapchain) {
    FAKE_ENTER("vkCreateSwapchainKHR", device);
    // Recorded before the scripted result is checked, so a refused request is also in
    // swapchain_creates() and a test can compare a failed attempt with the retry after it.
    next_layer().record_swapchain_create(info);
    if (next_layer().create_swapchain_result != VK_SUCCESS) return next_layer().create_swapchain_result;
    *pSwapchain = new_fake_handle<VkSwapchainKHR>();
    next_layer().record("created-swapchain", value_of(*pSwapchain));
    return VK_SUCCESS;
}

// Recorded under the swapchain rather than the device, so the entry can be matched with the
// "created-swapchain" entry of the same handle.
VKAPI_ATTR void VKAPI_CALL fake_destroy_swapchain(VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
    FAKE_ENTER("vkDestroySwapchainKHR", swapchain);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_queue_present(VkQueue queue, const VkPresentInfoKHR* info) {
    FAKE_ENTER("vkQueuePresentKHR", queue);
    next_layer().record_present(queue, info);
    return next_layer().present_result;
}

// The result comes from the queue filled by queue_sleep_mode_results(), so successive calls can
// answer differently, unlike the single fixed result of a present.
VKAPI_ATTR VkResult VKAPI_CALL fake_set_latency_sleep_mode(VkDevice device, VkSwapchainKHR swapchain,
                                                           const VkLatencySleepModeInfoNV* info) {
    FAKE_ENTER("vkSetLatencySleepModeNV", device);
    return next_layer().record_sleep_mode(swapchain, info);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_latency_sleep(VkDevice device, VkSwapchainKHR, const VkLatencySleepInfoNV*) {
    FAKE_ENTER("vkLatencySleepNV", device);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_set_latency_marker(VkDevice device, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV*) {
    FAKE_ENTER("vkSetLatencyMarkerNV", device);
}

VKAPI_ATTR void VKAPI_CALL fake_get_latency_timings(VkDevice device, VkSwapchainKHR, VkGetLatencyMarkerInfoNV* info) {
    FAKE_ENTER("vkGetLatencyTimingsNV", device);
    next_layer().answer_timings(info);
}

VKAPI_ATTR void VKAPI_CALL fake_queue_notify_out_of_band(VkQueue queue, const VkOutOfBandQueueTypeInfoNV*) {
    FAKE_ENTER("vkQueueNotifyOutOfBandNV", queue);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_wait_for_present(VkDevice device, VkSwapchainKHR, std::uint64_t, std::uint64_t) {
    FAKE_ENTER("vkWaitForPresentKHR", device);
    return VK_SUCCESS;
}

// Every other command the layer may look up: present, never expected to run in these tests.
VKAPI_ATTR void VKAPI_CALL fake_other_command() {
    // All such commands share this one name in the list of calls, so a single count shows whether
    // any of them ran. Which names were asked for is in the lookup lists.
    FAKE_ENTER("unexpected command", VK_NULL_HANDLE);
}

struct FakeFunction {
    const char* name;
    PFN_vkVoidFunction function;
};

// Gives functions of different signatures one type for the table. A caller must cast the pointer
// back to the command's real type before calling it, as Vulkan requires of proc-address results.
template <class Function>
PFN_vkVoidFunction as_void(Function function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

const FakeFunction kFakeFunctions[] = {
    {"vkCreateInstance", as_void(&fake_create_instance)},
    {"vkDestroyInstance", as_void(&fake_destroy_instance)},
    {"vkEnumeratePhysicalDevices", as_void(&fake_enumerate_physical_devices)},
    {"vkEnumerateDeviceExtensionProperties", as_void(&fake_enumerate_device_extension_properties)},
    {"vkGetPhysicalDeviceQueueFamilyProperties", as_void(&fake_get_queue_family_properties)},
    {"vkCreateDevice", as_void(&fake_create_device)},
    {"vkDestroyDevice", as_void(&fake_destroy_device)},
    {"vkDeviceWaitIdle", as_void(&fake_device_wait_idle)},
    {"vkGetDeviceQueue", as_void(&fake_get_device_queue)},
    {"vkGetDeviceQueue2", as_void(&fake_get_device_queue2)},
    {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", as_void(&fake_get_surface_capabilities)},
    {"vkCreateSwapchainKHR", as_void(&fake_create_swapchain)},
    {"vkDestroySwapchainKHR", as_void(&fake_destroy_swapchain)},
    {"vkQueuePresentKHR", as_void(&fake_queue_present)},
    {"vkSetLatencySleepModeNV", as_void(&fake_set_latency_sleep_mode)},
    {"vkLatencySleepNV", as_void(&fake_latency_sleep)},
    {"vkSetLatencyMarkerNV", as_void(&fake_set_latency_marker)},
    {"vkGetLatencyTimingsNV", as_void(&fake_get_latency_timings)},
    {"vkQueueNotifyOutOfBandNV", as_void(&fake_queue_notify_out_of_band)},
    {"vkWaitForPresentKHR", as_void(&fake_wait_for_present)},
};

// The order decides which answer wins: a name in missing_functions gives null even if it is
// implemented, then a test's own wait_for_present replaces the table's entry, then the table, then
// FakeGpu. Any other name gets the catch-all, not null, so a command looks unsupported only when a
// test lists it as missing.
PFN_vkVoidFunction lookup(bool device, const char* name) {
    // Taken directly instead of through FAKE_ENTER because a lookup belongs in the lookup lists,
    // not in the list of calls.
    AllocationFailurePause pause_alloc;
    FakeNextLayer& next = next_layer();
    // Done before the missing check, so names answered with null are in the lookup lists as well.
    next.record_lookup(device, name);
    if (!next.has_function(name)) return nullptr;
    if (next.wait_for_present != nullptr && std::strcmp(name, "vkWaitForPresentKHR") == 0) {
        return as_void(next.wait_for_present);
    }
    for (const FakeFunction& fake : kFakeFunctions) {
        if (std::strcmp(fake.name, name) == 0) return fake.function;
    }
    if (PFN_vkVoidFunction gpu_function = FakeGpu::function(name)) return gpu_function;
    return as_void(&fake_other_command);
}

// Ignores the instance, and resolves the same names as the device version; the two differ in which
// lookup list they fill.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc_addr(VkInstance, const char* name) {
    return lookup(false, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_device_proc_addr(VkDevice, const char* name) {
    return lookup(true, name);
}

VkQueueFamilyProperties queue_family(VkQueueFlags flags) {
    VkQueueFamilyProperties family{};
    family.queueFlags = flags;
    family.queueCount = 2;
    return family;
}

}  // namespace

// The first value is 0x5a000000, the next 0x5a010000. The gap of 0x10000 leaves room for handles
// derived by small offsets, such as the physical devices of an instance and the queues of a
// device. The atomic add gives concurrent callers different values.
std::uint64_t unique_handle_value() {
    // Aligned like real handles, far from anything a test writes by hand.
    static std::atomic<std::uint64_t> next{0x5a000000};
    return next.fetch_add(0x10000);
}

// By default family 0 does graphics and compute and family 1 transfer only, with two queues each,
// so a test has a queue that cannot draw without setting anything up.
FakeNextLayer::FakeNextLayer()
    : queue_families{queue_family(VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT), queue_family(VK_QUEUE_TRANSFER_BIT)} {
    FakeNextLayer* expected = nullptr;
    // The exchange succeeds only while no other fake is registered. A second one would silently
    // take over the first one's calls, so it ends the process instead.
    if (!current.compare_exchange_strong(expected, this)) std::abort();  // one per test
}

// Lets the next test construct its own fake. Layer threads must have stopped by now: a fake
// function called later finds null and aborts in next_layer().
FakeNextLayer::~FakeNextLayer() { current = nullptr; }

FakeNextLayer& next_layer() {
    FakeNextLayer* next = current.load();
    if (next == nullptr) std::abort();  // a fake function ran outside a test's fake
    return *next;
}

// Derived from the instance, so enumerating twice gives equal handles and the layer can use them
// as keys. Device 0 is the instance's value plus 0x10, never the instance's own value.
VkPhysicalDevice FakeNextLayer::physical_device(VkInstance instance, std::uint32_t i) {
    return fake_handle<VkPhysicalDevice>(value_of(instance) + 0x10 * (i + 1));
}

// Appends without looking for duplicates, so advertising a name twice lists it twice. It takes no
// lock, so call it before the layer starts to enumerate.
void FakeNextLayer::advertise(const char* name, std::uint32_t spec_version) {
    VkExtensionProperties extension{};
    // Copies at most one character less than the array holds; the zeroed struct supplies the
    // terminator, and a longer name is cut.
    std::strncpy(extension.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    extension.specVersion = spec_version;
    device_extensions.push_back(extension);
}

// Returns a copy made under the lock, so a test can walk it while layer threads go on recording.
std::vector<RecordedCall> FakeNextLayer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeNextLayer::call_names() const {
    std::vector<std::string> names;
    // calls() does the locking and hands back a copy, so this loop needs no lock of its own.
    for (const auto& call : calls()) names.push_back(call.name);
    return names;
}

// Matches whole names, and counts marker entries such as "created-device" just like real calls.
std::size_t FakeNextLayer::call_count(const std::string& name) const {
    auto all = call_names();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
}

std::vector<std::string> FakeNextLayer::instance_lookups() const {
    std::lock_guard lock(mutex_);
    return instance_lookups_;
}

std::vector<std::string> FakeNextLayer::device_lookups() const {
    std::lock_guard lock(mutex_);
    return device_lookups_;
}

PFN_vkGetInstanceProcAddr FakeNextLayer::get_instance_proc_addr() const { return &fake_get_instance_proc_addr; }
PFN_vkGetDeviceProcAddr FakeNextLayer::get_device_proc_addr() const { return &fake_get_device_proc_addr; }

// Entries of all threads go into one list, in the order in which they get the lock, which is what
// lets a test check the order of calls across objects.
void FakeNextLayer::record(const char* name, std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    calls_.push_back({name, handle});
}

void FakeNextLayer::record_lookup(bool device, const char* name) {
    std::lock_guard lock(mutex_);
    (device ? device_lookups_ : instance_lookups_).push_back(name);
}

bool FakeNextLayer::has_function(const char* name) const { return missing_functions.count(name) == 0; }

// Replaces the earlier reports. They are not used up by reading: later timing queries get the same
// ones until the next set.
void FakeNextLayer::set_timing_reports(std::vector<VkLatencyTimingsFrameReportNV> reports) {
    std::lock_guard lock(mutex_);
    timing_reports_ = std::move(reports);
}

// One result is used per call, first to last. A new list discards whatever was left of the
// previous one.
void FakeNextLayer::queue_sleep_mode_results(std::vector<VkResult> results) {
    std::lock_guard lock(mutex_);
    sleep_mode_results_ = std::move(results);
}

std::vector<SeenSwapchainCreate> FakeNextLayer::swapchain_creates() const {
    std::lock_guard lock(mutex_);
    return swapchain_creates_;
}

std::vector<SeenPresent> FakeNextLayer::presents() const {
    std::lock_guard lock(mutex_);
    return presents_;
}

std::vector<SeenSleepMode> FakeNextLayer::sleep_mode_calls() const {
    std::lock_guard lock(mutex_);
    return sleep_mode_calls_;
}

// Accepts a null info, recording zero usage and a null chain. The usage is read out at call time,
// since the caller's structure may be gone when the test looks.
void FakeNextLayer::record_swapchain_create(const VkSwapchainCreateInfoKHR* info) {
    std::lock_guard lock(mutex_);
    swapchain_creates_.push_back({info, info != nullptr ? info->imageUsage : 0u, info != nullptr ? info->pNext : nullptr});
}

// Keeps the caller's pointers so a test can tell whether the layer passed its own or the
// application's structures, and copies the semaphores and present ids because the memory behind
// those pointers need not outlive the call. Compare the pointers afterwards, but do not follow
// them.
void FakeNextLayer::record_present(VkQueue queue, const VkPresentInfoKHR* info) {
    SeenPresent seen;
    seen.queue = queue;
    seen.info = info;
    if (info != nullptr) {
        seen.next = info->pNext;
        seen.wait_semaphore_count = info->waitSemaphoreCount;
        seen.wait_semaphores = info->pWaitSemaphores;
        if (info->pWaitSemaphores != nullptr) {
            seen.wait_semaphore_values.assign(info->pWaitSemaphores, info->pWaitSemaphores + info->waitSemaphoreCount);
        }
        // Looks at the first structure of the chain alone; a VkPresentIdKHR further down is not
        // noted. head_next keeps what follows it, so a test can check that the application's chain
        // is still attached behind an inserted structure.
        auto* head = static_cast<const VkBaseInStructure*>(info->pNext);
        if (head != nullptr && head->sType == VK_STRUCTURE_TYPE_PRESENT_ID_KHR) {
            auto* ids = reinterpret_cast<const VkPresentIdKHR*>(head);
            seen.present_id_at_head = true;
            seen.head_next = ids->pNext;
            // Vulkan allows a null pPresentIds, so the count alone does not prove there is an
            // array to read.
            if (ids->pPresentIds != nullptr) seen.head_present_ids.assign(ids->pPresentIds, ids->pPresentIds + ids->swapchainCount);
        }
    }
    std::lock_guard lock(mutex_);
    presents_.push_back(std::move(seen));
}

// Records the request before choosing the result, so failed calls are seen too. With two results
// queued, the first two calls get them in order and the third gets VK_SUCCESS. The info is copied
// by value, but its pNext still points into the caller's memory.
VkResult FakeNextLayer::record_sleep_mode(VkSwapchainKHR swapchain, const VkLatencySleepModeInfoNV* info) {
    std::lock_guard lock(mutex_);
    SeenSleepMode seen;
    seen.swapchain = value_of(swapchain);
    seen.has_info = info != nullptr;
    if (info != nullptr) seen.info = *info;
    sleep_mode_calls_.push_back(seen);
    if (sleep_mode_results_.empty()) return VK_SUCCESS;
    VkResult result = sleep_mode_results_.front();
    sleep_mode_results_.erase(sleep_mode_results_.begin());
    return result;
}

// With null pTimings it reports how many reports there are; otherwise timingCount is the capacity
// on entry and the number written on return. With 2 reports and a capacity of 4, two records are
// filled and the count becomes 2; the remaining records are untouched.
void FakeNextLayer::answer_timings(VkGetLatencyMarkerInfoNV* info) {
    if (info == nullptr) return;
    std::lock_guard lock(mutex_);
    auto available = static_cast<std::uint32_t>(timing_reports_.size());
    if (info->pTimings == nullptr) {
        info->timingCount = available;
        return;
    }
    std::uint32_t written = std::min(info->timingCount, available);
    for (std::uint32_t i = 0; i < written; ++i) {
        // The driver fills the records in place, keeping the caller's chain.
        VkLatencyTimingsFrameReportNV report = timing_reports_[i];
        // The assignment below replaces the whole record, so the caller's type and chain pointer
        // are put into the copy first; otherwise structures chained to the record would be cut
        // off.
        report.sType = info->pTimings[i].sType;
        report.pNext = info->pTimings[i].pNext;
        info->pTimings[i] = report;
    }
    info->timingCount = written;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_set_device_loader_data(VkDevice device, void* object) {
    return FakeGpu::set_device_loader_data(device, object);
}

// The create info points at link_info, which points at link, all inside this object. It must stay
// in place while create_info is in use; a copy would still point into the original.
InstanceCreateChain::InstanceCreateChain(const FakeNextLayer& next) {
    link.pfnNextGetInstanceProcAddr = next.get_instance_proc_addr();
    link_info.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
    link_info.function = VK_LAYER_LINK_INFO;
    link_info.u.pLayerInfo = &link;
    create_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create_info.pNext = &link_info;
}

// Builds create_info, then callback_info, then link_info. Both loader structures have the same
// sType, so a layer walking the chain must also check function to tell the callback from the link.
// As in the instance chain, the pointers lead into this object, so it must not be moved while in
// use.
DeviceCreateChain::DeviceCreateChain(const FakeNextLayer& next, std::vector<const char*> enabled_extensions)
    : extensions(std::move(enabled_extensions)) {
    link.pfnNextGetInstanceProcAddr = next.get_instance_proc_addr();
    link.pfnNextGetDeviceProcAddr = next.get_device_proc_addr();
    // The loader puts its callback first, then the link, as it does.
    callback_info.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
    callback_info.function = VK_LOADER_DATA_CALLBACK;
    callback_info.u.pfnSetDeviceLoaderData = &fake_set_device_loader_data;
    callback_info.pNext = &link_info;
    link_info.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
    link_info.function = VK_LAYER_LINK_INFO;
    link_info.u.pLayerInfo = &link;
    create_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    create_info.pNext = &callback_info;
    // Count and pointer are taken from the vector now, so changing extensions afterwards leaves
    // create_info out of date.
    create_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    create_info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
}

// Puts both features in front of what is already chained, giving create_info, present id, present
// wait, callback, link. Call it at most once per chain: a second call would make the present wait
// structure point back at the present id one, and a walk would never end. It does not add
// extension names; those go to the constructor.
void DeviceCreateChain::enable_present_features() {
    present_wait_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
    present_wait_features.presentWait = VK_TRUE;
    // Must be read before create_info.pNext is overwritten below, or the loader's callback and
    // link would drop out of the chain.
    present_wait_features.pNext = const_cast<void*>(create_info.pNext);
    present_id_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
    present_id_features.presentId = VK_TRUE;
    present_id_features.pNext = &present_wait_features;
    create_info.pNext = &present_id_features;
}

}  // namespace layertest
