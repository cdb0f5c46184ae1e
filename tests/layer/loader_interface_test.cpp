// The loader interface against a fake next layer: negotiation, the two proc-address tables,
// instance, physical-device, device, queue and swapchain hooks with the records they keep, and
// the loader-protocol failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "latency_layer.hpp"
#include "latency_state.hpp"
#include "support/layer_fixture.hpp"

namespace {

using namespace dzlayer;
using namespace layertest;

// The device-level commands the layer hooks; the others only vkGetInstanceProcAddr hands out.
const std::vector<std::string> kDeviceHooks = {
    "vkGetDeviceProcAddr",     "vkDestroyDevice",         "vkGetDeviceQueue",         "vkGetDeviceQueue2",
    "vkCreateSwapchainKHR",    "vkDestroySwapchainKHR",   "vkQueuePresentKHR",        "vkSetLatencySleepModeNV",
    "vkLatencySleepNV",        "vkQueueNotifyOutOfBandNV", "vkSetLatencyMarkerNV",    "vkGetLatencyTimingsNV"};
// vkCreateDevice belongs here because it is dispatched on a physical device: no VkDevice exists
// yet when it is called. The table test relies on the split, expecting null for these names from
// an unknown device and a hook for the names in kDeviceHooks.
const std::vector<std::string> kInstanceOnlyHooks = {"vkGetInstanceProcAddr", "vkCreateInstance", "vkDestroyInstance",
                                                     "vkEnumeratePhysicalDevices", "vkCreateDevice"};

// The next-layer device functions a device record holds, in the order they are fetched.
const std::vector<std::string> kNextDeviceFunctions = {
    "vkDestroyDevice",        "vkDeviceWaitIdle",       "vkGetDeviceQueue",        "vkGetDeviceQueue2",
    "vkCreateSwapchainKHR",   "vkDestroySwapchainKHR",  "vkGetSwapchainImagesKHR", "vkQueuePresentKHR",
    "vkQueueSubmit",          "vkCreateImageView",      "vkDestroyImageView",      "vkCreateRenderPass",
    "vkDestroyRenderPass",    "vkCreateFramebuffer",    "vkDestroyFramebuffer",    "vkCreateCommandPool",
    "vkDestroyCommandPool",   "vkAllocateCommandBuffers", "vkResetCommandBuffer",  "vkBeginCommandBuffer",
    "vkEndCommandBuffer",     "vkCmdBeginRenderPass",   "vkCmdEndRenderPass",      "vkCmdClearAttachments",
    "vkCreateSemaphore",      "vkDestroySemaphore",     "vkCreateFence",           "vkDestroyFence",
    "vkGetFenceStatus",       "vkResetFences",          "vkWaitForFences",         "vkSetLatencySleepModeNV",
    "vkLatencySleepNV",       "vkSetLatencyMarkerNV",   "vkGetLatencyTimingsNV",   "vkQueueNotifyOutOfBandNV",
    "vkWaitForPresentKHR"};

// ---------------------------------------------------------------------------------------------
// Negotiation and the proc-address tables.

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL loader_own_get(VkInstance, const char*) { return nullptr; }

// A plain TEST without the fixture, because the negotiation works on one local structure and needs
// neither an instance nor the fake next layer.
TEST(LoaderNegotiation, AnswersVersionTwoToAnyOfferFromTwoUpAndRefusesOlderOnes) {
    struct Case {
        VkNegotiateLayerStructType type;
        std::uint32_t offered;
        VkResult result;
    };
    // The accepted rows show that the answer does not depend on the offer: 2, 3 and 0xffffffff all
    // come back as 2. The last row pairs an acceptable version with the wrong structure type, so
    // only a separate check of the type can refuse it.
    const Case cases[] = {{LAYER_NEGOTIATE_INTERFACE_STRUCT, 0, VK_ERROR_INITIALIZATION_FAILED},
                          {LAYER_NEGOTIATE_INTERFACE_STRUCT, 1, VK_ERROR_INITIALIZATION_FAILED},
                          {LAYER_NEGOTIATE_INTERFACE_STRUCT, 2, VK_SUCCESS},
                          {LAYER_NEGOTIATE_INTERFACE_STRUCT, 3, VK_SUCCESS},
                          {LAYER_NEGOTIATE_INTERFACE_STRUCT, 0xffffffffu, VK_SUCCESS},
                          {LAYER_NEGOTIATE_UNINTIALIZED, 2, VK_ERROR_INITIALIZATION_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE("offered " + std::to_string(c.offered) + " type " + std::to_string(c.type));
        // What the loader left in the fields: the layer overwrites them only when it accepts.
        VkNegotiateLayerInterface offer{c.type, nullptr, c.offered, &loader_own_get, nullptr, nullptr};
        // The call edits the offer in place, so the checks below read the same object. An accepted
        // offer must have loader_own_get replaced by the layer's own entry point, while a refused
        // one keeps its version number.
        ASSERT_EQ(vkNegotiateLoaderLayerInterfaceVersion(&offer), c.result);
        if (c.result == VK_SUCCESS) {
            EXPECT_EQ(offer.loaderLayerInterfaceVersion, 2u);
            EXPECT_EQ(offer.pfnGetInstanceProcAddr, &vkGetInstanceProcAddr);
            EXPECT_EQ(offer.pfnGetDeviceProcAddr, &vkGetDeviceProcAddr);
            // Null tells the loader that the layer has no physical-device commands of its own to
            // route.
            EXPECT_EQ(offer.pfnGetPhysicalDeviceProcAddr, nullptr);
        } else {
            EXPECT_EQ(offer.loaderLayerInterfaceVersion, c.offered);  // untouched
        }
    }
    EXPECT_EQ(vkNegotiateLoaderLayerInterfaceVersion(nullptr), VK_ERROR_INITIALIZATION_FAILED);
}

// Uses three kinds of handle: null, one created through the layer, and one the layer has never
// seen. A hooked name must give the same pointer for all the handles tried with it, while any
// other name needs a known handle to find the next layer.
TEST_F(LayerTest, ProcAddressTablesHandOutHooksWhateverTheHandleAndForwardTheRest) {
    VkInstance instance = create_instance();
    VkDevice device = create_device(enumerate(instance).at(0));
    auto unknown_device = new_fake_handle<VkDevice>();

    for (const auto& name : kInstanceOnlyHooks) {
        SCOPED_TRACE(name);
        // The pointer obtained with a null instance is the reference value; the lookups with real
        // handles are compared with it, so a table that answered differently per handle would
        // fail.
        PFN_vkVoidFunction hooked = vkGetInstanceProcAddr(VK_NULL_HANDLE, name.c_str());
        ASSERT_NE(hooked, nullptr);
        EXPECT_EQ(vkGetInstanceProcAddr(instance, name.c_str()), hooked);
        // Not a device command: vkGetDeviceProcAddr asks the next layer, and knows no next
        // layer for an unknown device.
        EXPECT_EQ(vkGetDeviceProcAddr(unknown_device, name.c_str()), nullptr);
    }
    for (const auto& name : kDeviceHooks) {
        SCOPED_TRACE(name);
        PFN_vkVoidFunction hooked = vkGetInstanceProcAddr(VK_NULL_HANDLE, name.c_str());
        ASSERT_NE(hooked, nullptr);
        // The unknown device gets the hook as well, which means that the name is matched before
        // the device is looked up. This is the opposite of the instance-only names above.
        EXPECT_EQ(vkGetInstanceProcAddr(instance, name.c_str()), hooked);
        EXPECT_EQ(vkGetDeviceProcAddr(unknown_device, name.c_str()), hooked);
        EXPECT_EQ(vkGetDeviceProcAddr(device, name.c_str()), hooked);
    }
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkGetInstanceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(&vkGetInstanceProcAddr));

    // Everything else goes to the next layer of the handle, when the layer knows one.
    const char* other = "vkGetPhysicalDeviceProperties";
    // Not a hooked name, and a null instance leads to no next layer, so there is nobody to ask and
    // the answer is null.
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(instance, other), next.get_instance_proc_addr()(instance, other));
    // The comparison above would also hold if both sides were null. This line makes sure that a
    // real function was forwarded; the vkCmdDraw pair below works the same way.
    EXPECT_NE(vkGetInstanceProcAddr(instance, other), nullptr);
    EXPECT_EQ(vkGetDeviceProcAddr(device, "vkCmdDraw"), next.get_device_proc_addr()(device, "vkCmdDraw"));
    EXPECT_NE(vkGetDeviceProcAddr(device, "vkCmdDraw"), nullptr);
    EXPECT_EQ(vkGetDeviceProcAddr(unknown_device, "vkCmdDraw"), nullptr);
    // A null name has to be caught before any string comparison, even though the handle itself is
    // known.
    EXPECT_EQ(vkGetInstanceProcAddr(instance, nullptr), nullptr);
    EXPECT_EQ(vkGetDeviceProcAddr(device, nullptr), nullptr);
    // Case matters.
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkcreateinstance"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Instances and physical devices.

TEST_F(LayerTest, InstanceCreationRecordsTheNextFunctionsAdvancesTheLinkAndReports) {
    // The chain plays the loader's part: a create info that leads to a link structure, which in
    // turn points at the next layer's vkGetInstanceProcAddr. Adding a second link gives the test
    // an address to recognise once the layer has moved the pointer on.
    InstanceCreateChain chain(next);
    VkLayerInstanceLink second_link{};
    chain.link.pNext = &second_link;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(hook<PFN_vkCreateInstance>("vkCreateInstance")(&chain.create_info, nullptr, &instance), VK_SUCCESS);

    EXPECT_EQ(chain.link_info.u.pLayerInfo, &second_link);  // the next layer finds its own link
    // The whole list is compared, so both the set of functions and their order are fixed. Fetching
    // one more instance function in the layer means adding its name here, at the position where it
    // is fetched.
    EXPECT_EQ(next.instance_lookups(),
              (std::vector<std::string>{"vkCreateInstance", "vkDestroyInstance", "vkCreateDevice",
                                        "vkEnumeratePhysicalDevices", "vkEnumerateDeviceExtensionProperties",
                                        "vkGetPhysicalDeviceQueueFamilyProperties"}));
    auto record = record_of(g_instances, instance);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->GetInstanceProcAddr, next.get_instance_proc_addr());
    EXPECT_NE(record->DestroyInstance, nullptr);
    EXPECT_NE(record->GetPhysicalDeviceQueueFamilyProperties, nullptr);

    // The report arrives through a socket and not through the return value, hence the wait. The
    // assertion must come before the dereference below, since a message that never arrives yields
    // an empty optional.
    auto message = wait_for_message(status_event("create-instance"));
    ASSERT_TRUE(message.has_value());
    // Comparing the complete dump makes an added, missing or renamed key fail, not just a wrong
    // value. The process id is the one part that varies, so it is spliced into the expected text;
    // parsing and dumping that text again removes formatting differences.
    EXPECT_EQ(message->dump(),
              nlohmann::json::parse(R"({"v":1,"type":"status","event":"create-instance","pid":)" +
                                    std::to_string(::getpid()) +
                                    R"(,"device":"0x0000000000000000","swapchain":"0x0000000000000000","count":1,)"
                                    R"("vk_nv_low_latency2_advertised":false,"vk_nv_low_latency2_requested":false,)"
                                    R"("vk_nv_low_latency2_functions":false,"marker_count":0})")
                  .dump());
}

// Each row carries a function that breaks exactly one part of an otherwise complete chain, so a
// failure points to one check in the layer. Lambdas without captures convert to the plain function
// pointer in the table.
TEST_F(LayerTest, InstanceCreationWithABrokenLoaderChainFailsWithoutCallingDown) {
    struct Case {
        const char* name;
        void (*damage)(InstanceCreateChain&);
    };
    // The rows follow the path the layer has to walk: find a link structure, confirm its function
    // field, read the layer info, then take the next lookup function from it. Skipping any of
    // these checks would end in a null or misread pointer.
    const Case cases[] = {
        {"no link structure", [](InstanceCreateChain& chain) { chain.create_info.pNext = nullptr; }},
        {"link of another function",
         [](InstanceCreateChain& chain) { chain.link_info.function = VK_LOADER_DATA_CALLBACK; }},
        {"no layer info", [](InstanceCreateChain& chain) { chain.link_info.u.pLayerInfo = nullptr; }},
        {"no next vkGetInstanceProcAddr", [](InstanceCreateChain& chain) { chain.link.pfnNextGetInstanceProcAddr = nullptr; }},
    };
    auto create = hook<PFN_vkCreateInstance>("vkCreateInstance");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the damage is permanent and would otherwise add up from
        // one case to the next.
        InstanceCreateChain chain(next);
        c.damage(chain);
        VkInstance instance = VK_NULL_HANDLE;
        EXPECT_EQ(create(&chain.create_info, nullptr, &instance), VK_ERROR_INITIALIZATION_FAILED);
    }
    InstanceCreateChain chain(next);
    EXPECT_EQ(create(nullptr, nullptr, nullptr), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(create(&chain.create_info, nullptr, nullptr), VK_ERROR_INITIALIZATION_FAILED);
    // Here the chain is intact but the next layer does not offer vkCreateInstance. The setting
    // stays on the shared fake, so this case comes last, after the ones that should fail for other
    // reasons.
    next.missing_functions.insert("vkCreateInstance");
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(create(&chain.create_info, nullptr, &instance), VK_ERROR_INITIALIZATION_FAILED);
    // One check at the end covers all the attempts above: the four table rows, the two null
    // arguments and the missing function.
    EXPECT_EQ(next.call_count("vkCreateInstance"), 0u);
}

// The three creation hooks are tried in turn, each with a different error code, so a hook that
// returned a fixed error of its own would be noticed. Between the stages the previous result is
// set back to success, because the next stage needs a working parent object.
TEST_F(LayerTest, FailuresOfTheNextLayerPassUnchangedAndLeaveNoRecord) {
    // Takes the registry mutex for the length of one read. It is generic because the instance and
    // device registries have different types but are both reached through a pointer and both have
    // size().
    auto registered = [](auto& registry) {
        std::lock_guard lock(g_mutex);
        return registry->size();
    };
    // The registries are globals that can still hold records from elsewhere in the process, so the
    // test compares the size before and after instead of expecting zero.
    std::size_t instances = registered(g_instances);
    next.create_instance_result = VK_ERROR_INCOMPATIBLE_DRIVER;
    InstanceCreateChain chain(next);
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(hook<PFN_vkCreateInstance>("vkCreateInstance")(&chain.create_info, nullptr, &instance),
              VK_ERROR_INCOMPATIBLE_DRIVER);
    EXPECT_EQ(registered(g_instances), instances);

    next.create_instance_result = VK_SUCCESS;
    VkPhysicalDevice physical_device = enumerate(create_instance()).at(0);
    // Counted after the instance and its physical devices exist, so the only thing that could
    // change the number is the failing device creation that follows.
    std::size_t devices = registered(g_devices);
    next.create_device_result = VK_ERROR_DEVICE_LOST;
    DeviceCreateChain device_chain(next);
    VkDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(hook<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, &device_chain.create_info, nullptr, &device),
              VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(registered(g_devices), devices);

    next.create_device_result = VK_SUCCESS;
    VkDevice good = create_device(physical_device);
    // Set only after a good device exists. With an unknown device the hook would answer
    // VK_ERROR_EXTENSION_NOT_PRESENT by itself and the driver's error would never be seen.
    next.create_swapchain_result = VK_ERROR_SURFACE_LOST_KHR;
    VkSwapchainCreateInfoKHR create_info{};
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    EXPECT_EQ(hook<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(good, &create_info, nullptr, &swapchain),
              VK_ERROR_SURFACE_LOST_KHR);

    // The count function expects its caller to hold g_mutex. The lock is taken after the last hook
    // call, so no hook runs while the test owns it.
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(live_swapchain_count_locked(good), 0u);
}

// The mapping made here is what vkCreateDevice later uses to find the instance behind a physical
// device, so it has to be right even when the application reads only part of the list.
TEST_F(LayerTest, EnumerationMapsPhysicalDevicesToTheirInstanceOnlyForAKnownInstance) {
    VkInstance instance = create_instance();
    // Room for one of two: VK_INCOMPLETE, and the one written is mapped.
    std::uint32_t count = 1;
    VkPhysicalDevice first = VK_NULL_HANDLE;
    EXPECT_EQ(hook<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(instance, &count, &first),
              VK_INCOMPLETE);
    // Comparing the optional with a plain handle checks two things at once: that a record exists
    // and that it names this instance. An empty optional is never equal to a value.
    EXPECT_EQ(record_of(g_physical_devices, first), instance);
    // The fake can compute the handle at index 1 without returning it to the application. That
    // handle was not written to the output, so it must have no mapping yet.
    EXPECT_EQ(record_of(g_physical_devices, FakeNextLayer::physical_device(instance, 1)), std::nullopt);

    auto all = enumerate(instance);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(record_of(g_physical_devices, all[1]), instance);

    // A well-formed handle that never came out of vkCreateInstance, so the layer has no record and
    // no next function for it.
    auto unknown = new_fake_handle<VkInstance>();
    count = 0;
    EXPECT_EQ(hook<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(unknown, &count, nullptr),
              VK_ERROR_INITIALIZATION_FAILED);
    // One call was made directly above and two by enumerate(), which asks for the count and then
    // for the handles: 1 + 2 = 3. A forwarded call for the unknown instance would make it 4.
    EXPECT_EQ(next.call_count("vkEnumeratePhysicalDevices"), 3u);  // the unknown instance's never went down
}

TEST_F(LayerTest, InstanceDestructionForgetsTheInstanceAndItsPhysicalDevices) {
    VkInstance instance = create_instance();
    // The handles are kept from before the destruction, since afterwards they can no longer be
    // enumerated; they serve as keys to show that their mappings went with the instance.
    auto devices = enumerate(instance);
    hook<PFN_vkDestroyInstance>("vkDestroyInstance")(instance, nullptr);
    EXPECT_EQ(next.call_count("vkDestroyInstance"), 1u);
    EXPECT_EQ(record_of(g_instances, instance), std::nullopt);
    for (auto device : devices) EXPECT_EQ(record_of(g_physical_devices, device), std::nullopt);

    // Unknown now: not forwarded again.
    hook<PFN_vkDestroyInstance>("vkDestroyInstance")(instance, nullptr);
    // Still 1 after two calls: with the record gone, the layer has no next vkDestroyInstance to
    // call. A second forward would destroy the same instance twice in the driver.
    EXPECT_EQ(next.call_count("vkDestroyInstance"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Devices.

TEST_F(LayerTest, DeviceCreationRecordsTheNextFunctionsFamiliesFlagsAndCallback) {
    // What the driver offers must be set before the device is created, because the flags are
    // worked out during creation. VK_KHR_present_wait is advertised here but not requested below,
    // which keeps the two flags for it apart.
    next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2);
    next.advertise(VK_KHR_PRESENT_ID_EXTENSION_NAME);
    next.advertise(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    VkPhysicalDevice physical_device = enumerate(create_instance()).at(0);

    DeviceCreateChain chain(next, {VK_NV_LOW_LATENCY_2_EXTENSION_NAME, VK_KHR_PRESENT_ID_EXTENSION_NAME});
    VkLayerDeviceLink second_link{};
    // As with instances, the second link's address shows that the layer moved the pointer on
    // before calling down. Left in place, the next layer would read a link that was not meant for
    // it.
    chain.link.pNext = &second_link;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(hook<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, &chain.create_info, nullptr, &device),
              VK_SUCCESS);
    EXPECT_EQ(chain.link_info.u.pLayerInfo, &second_link);

    // vkWaitForPresentKHR is left out: the application did not enable VK_KHR_present_wait.
    std::vector<std::string> expected(kNextDeviceFunctions.begin(), kNextDeviceFunctions.end() - 1);
    // The shortened list depends on vkWaitForPresentKHR being the last entry of
    // kNextDeviceFunctions. A name added behind it would be the one dropped, and this comparison
    // would fail.
    EXPECT_EQ(next.device_lookups(), expected);

    auto record = record_of(g_devices, device);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->device, device);
    EXPECT_EQ(record->physical_device, physical_device);
    EXPECT_EQ(record->GetDeviceProcAddr, next.get_device_proc_addr());
    // The loader's callback travels in its own structure of the chain, separate from the link, and
    // has to be stored at creation because the chain belongs to the caller and is not available
    // later.
    EXPECT_EQ(record->set_device_loader_data, &fake_set_device_loader_data);
    EXPECT_NE(record->next.QueuePresentKHR, nullptr);
    EXPECT_EQ(record->next.WaitForPresentKHR, nullptr);
    // The assertion guards the index below. The fake has two families, and the second, with only
    // the transfer bit, is the one that shows the flags were stored per family and in order.
    ASSERT_EQ(record->queue_families.size(), 2u);
    EXPECT_EQ(record->queue_families[1].queueFlags, static_cast<VkQueueFlags>(VK_QUEUE_TRANSFER_BIT));
    const DeviceExtensions& flags = record->extensions;
    EXPECT_TRUE(flags.low_latency2_advertised && flags.low_latency2_requested && flags.low_latency2_functions);
    EXPECT_TRUE(flags.present_id_advertised && flags.present_id_requested);
    EXPECT_TRUE(flags.present_wait_advertised);
    EXPECT_FALSE(flags.present_wait_requested);
    // The revision has to be kept beside the flags, since it decides whether the timing function
    // may be used: 2 is accepted here, while revision 1 turns the functions flag off.
    EXPECT_EQ(record->low_latency2_spec_version, 2u);
    EXPECT_EQ(record->marker_count, 0u);
    EXPECT_FALSE(record->has_sleep_mode);

    // Matching on the device's handle text as well as the event name keeps a create-device report
    // of some other device from being taken for this one.
    auto message = wait_for_message(status_event("create-device", handle_text(handle_value(device))));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)["count"], 1);
    EXPECT_EQ((*message)["swapchain"], "0x0000000000000000");
    EXPECT_EQ((*message)["vk_nv_low_latency2_advertised"], true);
    EXPECT_EQ((*message)["vk_nv_low_latency2_requested"], true);
    EXPECT_EQ((*message)["vk_nv_low_latency2_functions"], true);
    EXPECT_EQ((*message)["marker_count"], 0);
}

// Shows that the three flags are independent. With nothing advertised or requested the functions
// flag is still true, because the driver's functions are there; with revision 1 it is false
// although both other flags are true.
TEST_F(LayerTest, DeviceFlagsFollowWhatIsAdvertisedRequestedAndPresent) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint32_t>> advertised;
        std::vector<const char*> requested;
        std::vector<std::string> missing;
        bool advertised_flag, requested_flag, functions_flag;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}, false, false, true},
        {"requested but not advertised", {}, {VK_NV_LOW_LATENCY_2_EXTENSION_NAME}, {}, false, true, true},
        {"marker function missing", {{VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2}}, {}, {"vkSetLatencyMarkerNV"}, true,
         false, false},
        {"timing function missing", {{VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2}}, {}, {"vkGetLatencyTimingsNV"}, true,
         false, false},
        // The first revision's vkGetLatencyTimingsNV takes other arguments: never the layer's to call.
        {"revision 1", {{VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 1}}, {VK_NV_LOW_LATENCY_2_EXTENSION_NAME}, {}, true, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fake, so its extensions and missing functions are replaced at the
        // start of each round. Otherwise the revision 2 entry of one row would still be advertised
        // in the next.
        next.device_extensions.clear();
        for (const auto& [name, version] : c.advertised) next.advertise(name, version);
        next.missing_functions = {c.missing.begin(), c.missing.end()};
        VkDevice device = new_device(c.requested);
        auto record = record_of(g_devices, device);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->extensions.low_latency2_advertised, c.advertised_flag);
        EXPECT_EQ(record->extensions.low_latency2_requested, c.requested_flag);
        EXPECT_EQ(record->extensions.low_latency2_functions, c.functions_flag);
        // Telemetry reads the flags through its own function, so this makes sure that it reports
        // the same value as the device record.
        EXPECT_EQ(device_telemetry_flags(device).low_latency2_functions, c.functions_flag);
    }
}

TEST_F(LayerTest, AFirstRevisionDriverGetsTheApplicationsTimingCallsDirectly) {
    next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 1);
    VkDevice old_driver = new_device({VK_NV_LOW_LATENCY_2_EXTENSION_NAME});
    // Asking the fake directly gives the driver's own pointer, the expected answer here. For this
    // one name and revision the device table must hand out the driver's function instead of the
    // layer's hook.
    PFN_vkVoidFunction drivers = next.get_device_proc_addr()(old_driver, "vkGetLatencyTimingsNV");
    EXPECT_EQ(vkGetDeviceProcAddr(old_driver, "vkGetLatencyTimingsNV"), drivers);
    // With the stored pointer null, the layer cannot call the function itself by mistake, even
    // though the driver does have one.
    EXPECT_EQ(record_of(g_devices, old_driver)->next.GetLatencyTimingsNV, nullptr);
    // Reached through the instance's table all the same: nothing is written through what is a
    // count pointer in that revision.
    alignas(8) std::uint32_t count_and_guard[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    hook<PFN_vkGetLatencyTimingsNV>("vkGetLatencyTimingsNV")(
        old_driver, VkSwapchainKHR{}, reinterpret_cast<VkGetLatencyMarkerInfoNV*>(count_and_guard));
    // The eight words are 32 bytes, the size of VkGetLatencyMarkerInfoNV in a 64-bit build, where
    // timingCount is word 4. Had the hook set that count to zero, as it does for an unknown
    // device, the word would read 0 instead of 5.
    for (std::uint32_t word : count_and_guard) EXPECT_EQ(word, 5u);

    // The old entry is cleared so that the extension is advertised with a single revision. The
    // same lookup on a revision 2 device then has to return the hook, which shows that the choice
    // is made per device.
    next.device_extensions.clear();
    next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2);
    VkDevice current = new_device({VK_NV_LOW_LATENCY_2_EXTENSION_NAME});
    EXPECT_EQ(vkGetDeviceProcAddr(current, "vkGetLatencyTimingsNV"),
              vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkGetLatencyTimingsNV"));
}

TEST_F(LayerTest, PresentWaitIsFetchedOnlyWhenTheApplicationEnabledIt) {
    next.advertise(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    VkDevice device = new_device({VK_KHR_PRESENT_WAIT_EXTENSION_NAME});
    // The exact comparison works because only one device is created in this test; a second one
    // would add its own lookups to the log. The full list, last entry included, is the counterpart
    // of the shortened one used when present wait is not requested.
    EXPECT_EQ(next.device_lookups(), kNextDeviceFunctions);
    auto record = record_of(g_devices, device);
    EXPECT_NE(record->next.WaitForPresentKHR, nullptr);
    EXPECT_TRUE(record->extensions.present_wait_requested);
}

// Each failing call has one fault: an unknown physical device, a missing argument, or a gap in the
// loader chain. In every one of them the layer must stop before it reaches the driver.
TEST_F(LayerTest, DeviceCreationWithoutItsInstanceOrLinkFailsWithoutCallingDown) {
    auto create = hook<PFN_vkCreateDevice>("vkCreateDevice");
    DeviceCreateChain chain(next);
    VkDevice device = VK_NULL_HANDLE;
    // A physical device never enumerated through the layer.
    EXPECT_EQ(create(new_fake_handle<VkPhysicalDevice>(), &chain.create_info, nullptr, &device),
              VK_ERROR_INITIALIZATION_FAILED);

    // From here on the physical device is known, so the errors that follow can only come from the
    // arguments and the chain.
    VkPhysicalDevice physical_device = enumerate(create_instance()).at(0);
    EXPECT_EQ(create(physical_device, nullptr, nullptr, &device), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(create(physical_device, &chain.create_info, nullptr, nullptr), VK_ERROR_INITIALIZATION_FAILED);
    DeviceCreateChain no_link(next);
    // The create info points at the callback structure and that one points at the link. Cutting
    // here leaves the callback reachable but no link, so the layer must not take the first loader
    // structure it meets for the link.
    no_link.callback_info.pNext = nullptr;
    EXPECT_EQ(create(physical_device, &no_link.create_info, nullptr, &device), VK_ERROR_INITIALIZATION_FAILED);
    DeviceCreateChain no_next_get(next);
    no_next_get.link.pfnNextGetDeviceProcAddr = nullptr;
    EXPECT_EQ(create(physical_device, &no_next_get.create_info, nullptr, &device), VK_ERROR_INITIALIZATION_FAILED);
    // Has to stand before the successful creation below, which does reach the driver.
    EXPECT_EQ(next.call_count("vkCreateDevice"), 0u);

    // Without a loader callback the device is still served.
    DeviceCreateChain no_callback(next);
    // Points the create info straight at the link, past the callback structure. The link is
    // required to call down at all, whereas the callback is optional and is simply recorded as
    // null.
    no_callback.create_info.pNext = &no_callback.link_info;
    ASSERT_EQ(create(physical_device, &no_callback.create_info, nullptr, &device), VK_SUCCESS);
    EXPECT_EQ(record_of(g_devices, device)->set_device_loader_data, nullptr);
}

TEST_F(LayerTest, QueuesAreRecordedWithTheirFamilyAndRefetchingStartsTheirCountAgain) {
    VkDevice device = new_device();
    VkQueue graphics = VK_NULL_HANDLE;
    // Family 0 with queue index 1: two different numbers, so a record that swapped them would fail
    // the checks below.
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 1, &graphics);
    ASSERT_NE(graphics, nullptr);
    auto record = record_of(g_queues, graphics);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->device, device);
    EXPECT_EQ(record->family_index, 0u);
    EXPECT_EQ(record->queue_index, 1u);
    // The flags are not part of the call. They come from the family list that the device record
    // stored at creation, looked up with the family index.
    EXPECT_EQ(record->queue_flags, static_cast<VkQueueFlags>(VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT));

    {
        std::lock_guard lock(g_mutex);
        // Writes straight into the registry to stand for earlier notifications. The pointer from
        // find() leads into the registry itself, so it is used only while the lock is held.
        g_queues->find(handle_value(graphics))->out_of_band_notify_count = 5;
    }
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 1, &graphics);
    // Fetching the same queue again writes a new record in place of the old one, so the 5 set
    // above becomes 0.
    EXPECT_EQ(record_of(g_queues, graphics)->out_of_band_notify_count, 0u);

    // vkGetDeviceQueue2, and a family the device does not have: recorded with no flags.
    VkDeviceQueueInfo2 info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, 0, 9, 0};
    VkQueue odd = VK_NULL_HANDLE;
    // Family 9 lies far outside the two families of the fake device. The layer must check the
    // index against the size of its list before reading the flags, and still keep a record with
    // the number as given.
    hook<PFN_vkGetDeviceQueue2>("vkGetDeviceQueue2")(device, &info, &odd);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(record_of(g_queues, odd)->family_index, 9u);
    EXPECT_EQ(record_of(g_queues, odd)->queue_flags, 0u);
}

TEST_F(LayerTest, AQueueOfAnUnknownDeviceIsNullAndNothingIsCalled) {
    auto unknown = new_fake_handle<VkDevice>();
    VkQueue queue = new_fake_handle<VkQueue>();  // what the application's variable held before
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(unknown, 0, 0, &queue);
    // The variable started out non-null, so a null here can only have been written by the hook. An
    // application that ignored this would otherwise go on with a stale queue.
    EXPECT_EQ(queue, nullptr);
    queue = new_fake_handle<VkQueue>();
    VkDeviceQueueInfo2 info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, 0, 0, 0};
    hook<PFN_vkGetDeviceQueue2>("vkGetDeviceQueue2")(unknown, &info, &queue);
    EXPECT_EQ(queue, nullptr);
    // With no place to write the null to, the hook must also cope with a missing output pointer.
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(unknown, 0, 0, nullptr);
    EXPECT_EQ(next.call_count("vkGetDeviceQueue") + next.call_count("vkGetDeviceQueue2"), 0u);
}

// A second device with its own queue and swapchain runs alongside the first. It shows that the
// cleanup selects by owning device and does not simply empty the registries.
TEST_F(LayerTest, DeviceDestructionWaitsDestroysAndForgetsItsQueuesAndSwapchains) {
    VkDevice device = new_device();
    VkDevice other = new_device();
    VkQueue queue = VK_NULL_HANDLE;
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 0, &queue);
    VkQueue other_queue = VK_NULL_HANDLE;
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(other, 0, 0, &other_queue);
    VkSwapchainKHR swapchain = create_swapchain(device);  // never destroyed by the application
    VkSwapchainKHR other_swapchain = create_swapchain(other);

    hook<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
    auto calls = next.call_names();
    auto wait = std::find(calls.begin(), calls.end(), "vkDeviceWaitIdle");
    EXPECT_NE(wait, calls.end());
    // The search starts at the wait, so it succeeds only when vkDestroyDevice was called after
    // vkDeviceWaitIdle. If the wait is missing, the range is empty and this check fails too,
    // without reading past the end.
    EXPECT_NE(std::find(wait, calls.end(), "vkDestroyDevice"), calls.end());
    EXPECT_EQ(record_of(g_devices, device), std::nullopt);
    EXPECT_EQ(record_of(g_queues, queue), std::nullopt);
    EXPECT_EQ(record_of(g_swapchains, swapchain), std::nullopt);
    EXPECT_TRUE(record_of(g_queues, other_queue).has_value());
    EXPECT_TRUE(record_of(g_swapchains, other_swapchain).has_value());

    // An unknown device is not forwarded, but what was kept of it still goes.
    auto unknown = new_fake_handle<VkDevice>();
    // The layer never records a queue for a device it does not know, so the test places one in the
    // registry by hand to have something for the cleanup to find.
    auto stray_queue = new_fake_handle<VkQueue>();
    {
        std::lock_guard lock(g_mutex);
        g_queues->map(handle_value(stray_queue), QueueContext{unknown, 0, 0, 0, 0});
    }
    hook<PFN_vkDestroyDevice>("vkDestroyDevice")(unknown, nullptr);
    // Still the single call for the first device: without a record there is no next function for
    // the unknown one, yet its queue entry is removed all the same.
    EXPECT_EQ(next.call_count("vkDestroyDevice"), 1u);
    EXPECT_EQ(record_of(g_queues, stray_queue), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Swapchains and the hooks that pass calls through.

TEST_F(LayerTest, SwapchainsAreRecordedAndReportedOnCreationAndDestruction) {
    // Two swapchains are created from one create info that is changed in between. The first has
    // the latency structure chained and no predecessor, the second has no latency structure and
    // names the first as its old swapchain.
    VkDevice device = new_device();
    VkSwapchainLatencyCreateInfoNV latency{VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV, nullptr, VK_TRUE};
    VkSwapchainCreateInfoKHR create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    create_info.pNext = &latency;
    create_info.minImageCount = 3;
    create_info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    create_info.imageExtent = {1920, 1080};
    create_info.imageArrayLayers = 1;
    create_info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    create_info.presentMode = VK_PRESENT_MODE_MAILBOX_KHR;
    VkSwapchainKHR first = create_swapchain(device, &create_info);
    // Unlinking the structure must turn latency mode off for the second swapchain: the mode is
    // read from each create info and not carried over from the old swapchain.
    create_info.pNext = nullptr;
    create_info.oldSwapchain = first;
    create_info.presentMode = static_cast<VkPresentModeKHR>(1000111000);  // shared demand refresh
    VkSwapchainKHR second = create_swapchain(device, &create_info);

    auto record = record_of(g_swapchains, first);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->device, device);
    EXPECT_TRUE(record->latency_mode);
    EXPECT_EQ(record->image_format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(record->image_width, 1920u);
    EXPECT_EQ(record->image_height, 1080u);
    EXPECT_EQ(record->present_count, 0u);

    // Every event in this test belongs to the same device, so the filter uses its handle text and
    // the swapchain field tells the events apart.
    std::string device_text = handle_text(handle_value(device));
    auto created = wait_for_message(status_event("create-swapchain", device_text));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ((*created)["swapchain"], handle_text(handle_value(first)));
    EXPECT_EQ((*created)["old_swapchain"], "0x0000000000000000");
    // Both swapchains already exist when this message is read, so a 1 proves that the count was
    // taken when the first one was created.
    EXPECT_EQ((*created)["live_swapchain_count"], 1);
    EXPECT_EQ((*created)["min_image_count"], 3);
    EXPECT_EQ((*created)["image_width"], 1920);
    EXPECT_EQ((*created)["image_format"], VK_FORMAT_B8G8R8A8_UNORM);
    // VK_PRESENT_MODE_MAILBOX_KHR has the value 1; the message carries the number next to the
    // readable name.
    EXPECT_EQ((*created)["present_mode"], 1);
    EXPECT_EQ((*created)["present_mode_name"], "MAILBOX");
    EXPECT_EQ((*created)["swapchain_latency_mode"], true);
    // The same filter finds the second creation because the first message has already been taken
    // from the queue. The order of these two waits therefore matters.
    auto recreated = wait_for_message(status_event("create-swapchain", device_text));
    ASSERT_TRUE(recreated.has_value());
    EXPECT_EQ((*recreated)["old_swapchain"], handle_text(handle_value(first)));
    EXPECT_EQ((*recreated)["live_swapchain_count"], 2);
    // A mode the layer has no name for is still reported with its exact number, so nothing is lost
    // behind UNKNOWN.
    EXPECT_EQ((*recreated)["present_mode"], 1000111000);
    EXPECT_EQ((*recreated)["present_mode_name"], "UNKNOWN");
    EXPECT_EQ((*recreated)["swapchain_latency_mode"], false);

    // The first swapchain is destroyed while its successor lives on, which takes the live count
    // from 2 to 1 and not to 0.
    hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device, first, nullptr);
    EXPECT_EQ(record_of(g_swapchains, first), std::nullopt);
    auto destroyed = wait_for_message(status_event("destroy-swapchain", device_text));
    ASSERT_TRUE(destroyed.has_value());
    EXPECT_EQ((*destroyed)["swapchain"], handle_text(handle_value(first)));
    EXPECT_EQ((*destroyed)["live_swapchain_count"], 1);
    EXPECT_EQ((*destroyed)["swapchain_latency_mode"], true);  // the erased record's
    // Destruction has no create info to read a mode from. Zero would be misleading, since it is
    // the value of VK_PRESENT_MODE_IMMEDIATE_KHR, so -1 marks the mode as unknown.
    EXPECT_EQ((*destroyed)["present_mode"], -1);
    EXPECT_EQ((*destroyed)["present_mode_name"], "UNKNOWN");
    EXPECT_EQ((*destroyed)["image_width"], 0);
    EXPECT_EQ((*destroyed)["old_swapchain"], "0x0000000000000000");
    EXPECT_EQ(next.call_count("vkDestroySwapchainKHR"), 1u);
    EXPECT_TRUE(record_of(g_swapchains, second).has_value());
}

// No device is created here, so the log of the fake starts empty and one check at the end is
// enough for all the hooks. The ones with a result must return an error; the ones without must
// return quietly.
TEST_F(LayerTest, HooksOfUnknownHandlesAnswerWithoutCallingDown) {
    auto unknown_device = new_fake_handle<VkDevice>();
    auto unknown_queue = new_fake_handle<VkQueue>();
    VkSwapchainCreateInfoKHR create_info{};
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    EXPECT_EQ(hook<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(unknown_device, &create_info, nullptr, &swapchain),
              VK_ERROR_EXTENSION_NOT_PRESENT);
    VkPresentInfoKHR present{};
    // A present is refused with a different code from the device-level hooks, because its lookup
    // starts from the queue and not from the device.
    EXPECT_EQ(hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(unknown_queue, &present), VK_ERROR_INITIALIZATION_FAILED);
    VkLatencySleepModeInfoNV mode{};
    EXPECT_EQ(hook<PFN_vkSetLatencySleepModeNV>("vkSetLatencySleepModeNV")(unknown_device, swapchain, &mode),
              VK_ERROR_EXTENSION_NOT_PRESENT);
    VkLatencySleepInfoNV sleep{};
    EXPECT_EQ(hook<PFN_vkLatencySleepNV>("vkLatencySleepNV")(unknown_device, swapchain, &sleep),
              VK_ERROR_EXTENSION_NOT_PRESENT);
    // The null info pointer must not be read when the queue is unknown.
    hook<PFN_vkQueueNotifyOutOfBandNV>("vkQueueNotifyOutOfBandNV")(unknown_queue, nullptr);
    VkSetLatencyMarkerInfoNV marker{};
    hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV")(unknown_device, swapchain, &marker);
    VkGetLatencyMarkerInfoNV timings{};
    // A caller that asks for 64 reports may loop over the returned count. Leaving 64 in place
    // would make it read entries that nobody filled in.
    timings.timingCount = 64;
    hook<PFN_vkGetLatencyTimingsNV>("vkGetLatencyTimingsNV")(unknown_device, swapchain, &timings);
    EXPECT_EQ(timings.timingCount, 0u);  // no reports to give
    hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(unknown_device, swapchain, nullptr);
    EXPECT_TRUE(next.calls().empty());
}

TEST_F(LayerTest, LatencyAndPresentHooksPassTheApplicationsCallsThrough) {
    next.advertise(VK_NV_LOW_LATENCY_2_EXTENSION_NAME, 2);
    VkDevice device = new_device({VK_NV_LOW_LATENCY_2_EXTENSION_NAME});
    VkQueue queue = VK_NULL_HANDLE;
    hook<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 0, &queue);
    VkSwapchainKHR swapchain = create_swapchain(device);

    // A success code other than VK_SUCCESS: a hook that reduced the driver's answer to plain
    // success or failure would lose it, and the application would not learn that its swapchain no
    // longer fits the surface.
    next.present_result = VK_SUBOPTIMAL_KHR;
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    EXPECT_EQ(hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue, &present), VK_SUBOPTIMAL_KHR);
    VkLatencySleepModeInfoNV mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_TRUE, VK_FALSE, 0};
    EXPECT_EQ(hook<PFN_vkSetLatencySleepModeNV>("vkSetLatencySleepModeNV")(device, swapchain, &mode), VK_SUCCESS);
    VkLatencySleepInfoNV sleep{};
    EXPECT_EQ(hook<PFN_vkLatencySleepNV>("vkLatencySleepNV")(device, swapchain, &sleep), VK_SUCCESS);
    hook<PFN_vkQueueNotifyOutOfBandNV>("vkQueueNotifyOutOfBandNV")(queue, nullptr);
    VkSetLatencyMarkerInfoNV marker{};
    hook<PFN_vkSetLatencyMarkerNV>("vkSetLatencyMarkerNV")(device, swapchain, &marker);
    // Seven is a number the application did not supply, since its own count starts at zero.
    // Finding it in the structure afterwards shows that the driver filled in the caller's
    // structure.
    next.set_timing_reports(std::vector<VkLatencyTimingsFrameReportNV>(7));
    VkGetLatencyMarkerInfoNV timings{};
    hook<PFN_vkGetLatencyTimingsNV>("vkGetLatencyTimingsNV")(device, swapchain, &timings);
    EXPECT_EQ(timings.timingCount, 7u);  // the fake driver's answer

    // Exactly one call for each name rules out both a hook that swallows the application's call
    // and one that sends it down twice.
    for (const char* name : {"vkQueuePresentKHR", "vkSetLatencySleepModeNV", "vkLatencySleepNV",
                             "vkQueueNotifyOutOfBandNV", "vkSetLatencyMarkerNV", "vkGetLatencyTimingsNV"}) {
        EXPECT_EQ(next.call_count(name), 1u) << name;
    }
}

}  // namespace
