// The swapchain and present hooks against the fake next layer: the colour-attachment usage added
// at swapchain creation, present counts, frame times and their pacing samples, the present ids
// the layer injects, and the messages of each present.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "latency_layer.hpp"
#include "support/in_child.hpp"
#include "support/layer_fixture.hpp"

namespace {

using namespace dzlayer;
using namespace layertest;

// Value initialisation zeroes every field not set here, so pNext starts out null and a test can
// hang its own chain on it. The 640 by 480 extent matters later: the first test expects the
// layer's record to hold the width 640.
VkSwapchainCreateInfoKHR swapchain_info(VkImageUsageFlags usage, VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR) {
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.imageUsage = usage;
    info.presentMode = mode;
    info.imageExtent = {640, 480};
    info.imageArrayLayers = 1;
    return info;
}

// Runs each case against one device and checks three things: whether the surface was queried, what
// reached the next layer, and what the layer recorded for the new swapchain.
TEST_F(LayerTest, SwapchainsGetColourAttachmentUsageWhereTheSurfaceAllowsIt) {
    constexpr VkImageUsageFlags kColour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    constexpr VkImageUsageFlags kTransfer = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // The fields up to capabilities_function set up the application's request and the fake next
    // layer; queried and added are the expected outcome.
    struct Case {
        const char* name;
        VkImageUsageFlags usage;
        VkPresentModeKHR mode;
        VkResult capabilities_result;
        VkImageUsageFlags supported;
        bool capabilities_function;
        bool queried;
        bool added;
    };
    // The query is expected only when the colour bit is missing, the present mode is not a shared
    // one and the query function exists. The bit is added only when the query also succeeds and
    // lists it as supported. The failing query still has kColour as its supported usage, so the
    // error result alone must keep the bit out.
    const Case cases[] = {
        {"surface allows it", kTransfer, VK_PRESENT_MODE_FIFO_KHR, VK_SUCCESS, kColour | kTransfer, true, true, true},
        {"already there", kColour, VK_PRESENT_MODE_MAILBOX_KHR, VK_SUCCESS, kColour, true, false, false},
        {"shared demand refresh", kTransfer, VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, VK_SUCCESS, kColour, true, false,
         false},
        {"shared continuous refresh", kTransfer, VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR, VK_SUCCESS, kColour,
         true, false, false},
        {"surface does not allow it", kTransfer, VK_PRESENT_MODE_FIFO_KHR, VK_SUCCESS, kTransfer, true, true, false},
        {"query fails", kTransfer, VK_PRESENT_MODE_FIFO_KHR, VK_ERROR_SURFACE_LOST_KHR, kColour, true, true, false},
        {"no query function", kTransfer, VK_PRESENT_MODE_FIFO_KHR, VK_SUCCESS, kColour, false, false, false},
    };
    VkDevice device = new_device();
    // Chained into every create info for two reasons: its VK_TRUE is what record->latency_mode
    // must reflect, and its address shows whether the chain arrived below unchanged.
    VkSwapchainLatencyCreateInfoNV latency{VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV, nullptr, VK_TRUE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next.surface_capabilities_result = c.capabilities_result;
        next.surface_supported_usage = c.supported;
        // The fake next layer is shared by all cases, so a function removed for one case must be
        // put back before the next.
        next.missing_functions.clear();
        if (!c.capabilities_function) next.missing_functions.insert("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        // The fake's call count keeps growing across cases, so only the difference from this value
        // belongs to the current one.
        std::size_t queries = next.call_count("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        VkSwapchainCreateInfoKHR info = swapchain_info(c.usage, c.mode);
        info.pNext = &latency;

        VkSwapchainKHR swapchain = create_swapchain(device, &info);
        EXPECT_EQ(info.imageUsage, c.usage);  // the application's structure is never changed
        EXPECT_EQ(next.call_count("vkGetPhysicalDeviceSurfaceCapabilitiesKHR") - queries, c.queried ? 1u : 0u);
        SeenSwapchainCreate seen = next.swapchain_creates().back();
        // The same address below means the application's own structure was passed on. When the bit
        // is added the layer must pass a different structure, because the application's one has to
        // stay as it was.
        EXPECT_EQ(seen.info == &info, !c.added);
        EXPECT_EQ(seen.image_usage, c.usage | (c.added ? kColour : 0));
        EXPECT_EQ(seen.next, &latency);  // the application's chain goes down whole
        auto record = record_of(g_swapchains, swapchain);
        ASSERT_TRUE(record.has_value());
        // The record keeps the usage the swapchain was really created with, including an added
        // bit, not the usage the application asked for.
        EXPECT_EQ(record->image_usage, seen.image_usage);
        EXPECT_TRUE(record->latency_mode);
        EXPECT_EQ(record->image_width, 640u);
    }
}

// Present counts, frame times from the layer's clock and the messages of each present.
TEST_F(LayerTest, EachPresentIsCountedTimedAndReported) {
    FakeClock clock;
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR first = create_swapchain(device);
    VkSwapchainKHR second = create_swapchain(device);
    const std::string first_text = handle_text(handle_value(first));

    // All times below build on this start value in microseconds. It only has to be a known point,
    // since a frame time is the difference between two presents of the same swapchain.
    clock.set(5'000'000);
    auto sent = messages_of([&] { EXPECT_EQ(present(queue, {first}), VK_SUCCESS); });
    EXPECT_TRUE(named(sent, "present-pacing").empty());  // the first present has no frame time
    // An assertion rather than an expectation, because the next line indexes element 0 and must
    // not run on an empty list.
    ASSERT_EQ(named(sent, "present").size(), 1u);
    EXPECT_EQ(named(sent, "present")[0]["count"], 1);
    EXPECT_EQ(named(sent, "latency-timing-empty").size(), 1u);  // the driver had no report yet

    clock.advance(16'667);
    sent = messages_of([&] { present(queue, {first}); });
    auto pacing = named(sent, "present-pacing");
    ASSERT_EQ(pacing.size(), 1u);
    EXPECT_EQ(pacing[0]["present_frametime_us"], 16'667);
    EXPECT_EQ(pacing[0]["present_count"], 2);
    EXPECT_EQ(pacing[0]["swapchain"], first_text);
    EXPECT_EQ(pacing[0]["session_id"], "");

    // The clock did not move: no frame time, no sample.
    sent = messages_of([&] { present(queue, {first}); });
    EXPECT_TRUE(named(sent, "present-pacing").empty());
    // A present without a frame time still counts, so the count moves from 2 to 3 although no
    // pacing sample was sent.
    EXPECT_EQ(named(sent, "present")[0]["count"], 3);

    // Two swapchains in one present: each has its own count and frame time.
    clock.advance(1'000);
    sent = messages_of([&] { present(queue, {first, second}); });
    pacing = named(sent, "present-pacing");
    // Only the first swapchain gives a sample: its previous present was 1,000 microseconds ago,
    // while this is the second swapchain's first present and it has nothing to measure from.
    ASSERT_EQ(pacing.size(), 1u);
    EXPECT_EQ(pacing[0]["present_count"], 4);
    EXPECT_EQ(pacing[0]["present_frametime_us"], 1'000);
    auto presents = named(sent, "present");
    ASSERT_EQ(presents.size(), 1u);  // the first swapchain's fourth present is not reported
    EXPECT_EQ(presents[0]["swapchain"], handle_text(handle_value(second)));
    EXPECT_EQ(presents[0]["count"], 1);

    auto record = record_of(g_swapchains, first);
    EXPECT_EQ(record->present_count, 4u);
    // The start value plus both advances: 5,000,000 + 16,667 + 1,000. The third present left the
    // time where it was.
    EXPECT_EQ(record->last_present_time_us, 5'017'667u);
    // Counts calls that reached the next layer, not swapchains: the present of two swapchains went
    // down as one call.
    EXPECT_EQ(next.presents().size(), 4u);

    // Presents of a swapchain the layer never saw are reported, with count 0, every time.
    auto unknown = new_fake_handle<VkSwapchainKHR>();
    // The second round shows that the first present did not start a count for the unknown handle,
    // as the count is still 0.
    for (int i = 0; i < 2; ++i) {
        sent = messages_of([&] { present(queue, {unknown}); });
        ASSERT_EQ(named(sent, "present").size(), 1u);
        EXPECT_EQ(named(sent, "present")[0]["count"], 0);
    }
}

// The first three presents are reported, then those whose count is a multiple of 600; 1200
// presents are enough to see that step twice. Each present fails with an out-of-date result, which
// must come back to the caller and must not stop the counting.
TEST_F(LayerTest, PresentMessagesAreThrottledAndTheNextLayersResultReturned) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = create_swapchain(device);
    next.present_result = VK_ERROR_OUT_OF_DATE_KHR;
    std::set<int> reported;
    for (int i = 1; i <= 1200; ++i) {
        auto sent = messages_of([&] { EXPECT_EQ(present(queue, {swapchain}), VK_ERROR_OUT_OF_DATE_KHR); });
        for (const auto& message : named(sent, "present")) reported.insert(message["count"].get<int>());
    }
    EXPECT_EQ(reported, (std::set<int>{1, 2, 3, 600, 1200}));
}

// The switch is set after the device and swapchain exist and still applies to the presents that
// follow. The notice that replaces the query is throttled too: four presents give messages for
// counts 1, 2 and 3 only.
TEST_F(LayerTest, TimingQueriesCanBeSwitchedOff) {
    VkDevice device = new_device();
    VkQueue queue = get_queue(device);
    VkSwapchainKHR swapchain = create_swapchain(device);
    ::setenv("DIZIZORED_LATENCY_QUERY_TIMINGS", "Off", 1);
    std::vector<int> disabled;
    for (int i = 1; i <= 4; ++i) {
        auto sent = messages_of([&] { present(queue, {swapchain}); });
        for (const auto& message : named(sent, "latency-timing-query-disabled")) disabled.push_back(message["count"]);
    }
    ::unsetenv("DIZIZORED_LATENCY_QUERY_TIMINGS");
    EXPECT_EQ(disabled, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(next.call_count("vkGetLatencyTimingsNV"), 0u);
}

// With the flow switch on, presents report their flow (throttled, with the present's result)
// and sleeps report every call. The switch is read once per process: a child of its own.
TEST_F(LayerTest, WithTheFlowSwitchPresentsAndSleepsReportTheirFlow) {
    // The lambda runs in the child, so what it observes comes back as the returned string, and the
    // comparison is made in the parent.
    std::string seen = vztest::run_in_child({{{"DIZIZORED_LATENCY_DEBUG_FLOW", "1"}}, {}}, [&] {
        VkDevice device = new_device();
        VkQueue queue = get_queue(device);
        VkSwapchainKHR swapchain = create_swapchain(device);
        next.present_result = VK_ERROR_OUT_OF_DATE_KHR;
        std::string flow;
        // Four rounds here and four sleeps below make the difference visible: the fourth present
        // is past the throttle and stays silent, while the fourth sleep is still reported.
        for (int i = 0; i < 4; ++i) {
            for (const auto& message : named(messages_of([&] { present(queue, {swapchain}); }), "present-flow")) {
                // The result is written as its number; -1000001004 in the expected text is
                // VK_ERROR_OUT_OF_DATE_KHR, the result set on the fake above.
                flow += "present " + message["count"].dump() + " " + message["result"].dump() + "; ";
            }
        }
        VkLatencySleepInfoNV sleep{VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV, nullptr, VK_NULL_HANDLE, 5};
        for (int i = 0; i < 4; ++i) {
            auto sent = messages_of([&] { hook<PFN_vkLatencySleepNV>("vkLatencySleepNV")(device, swapchain, &sleep); });
            for (const auto& message : named(sent, "latency-sleep")) flow += "sleep " + message["count"].dump() + "; ";
        }
        return flow;
    });
    EXPECT_EQ(seen, "present 1 -1000001004; present 2 -1000001004; present 3 -1000001004; "
                    "sleep 1; sleep 2; sleep 3; sleep 4; ");
}

// ---------------------------------------------------------------------------------------------
// Present ids. The switches are read once per process, so each case runs in a child of its own
// and describes what reached the next layer: "app" for the application's present info, else
// the ids of the layer's VkPresentIdKHR and whether it replaced the application's head
// structure or went in front of the chain.

struct AppIds {
    // Where the application puts its VkPresentIdKHR: nowhere, directly at the present info's
    // pNext, or behind another structure. An empty initialiser in the case table therefore means a
    // present without ids.
    enum Where { none, head, deeper } where = none;
    // One id per swapchain, in the order of the present info. An id of 0 stands for no id, so the
    // layer may fill that place.
    std::vector<std::uint64_t> ids;
};

// The four flags are the conditions for injection, and turning off any one must leave presents
// untouched. Each entry of presents is one present, and expected joins their descriptions with ";
// ".
struct InjectionCase {
    const char* name;
    bool switches;    // DIZIZORED_LATENCY_INJECT_PRESENT_ID and DIZIZORED_LATENCY_DISPLAY
    bool extensions;  // VK_KHR_present_id and VK_KHR_present_wait enabled
    bool features;    // their features turned on
    bool wait_function;
    std::uint32_t swapchains;
    std::vector<AppIds> presents;
    std::string expected;
};

class PresentIdInjection : public LayerTest {
protected:
    std::string run(const InjectionCase& c) {
        vztest::EnvChanges env;
        if (c.switches) {
            env.set = {{"DIZIZORED_LATENCY_INJECT_PRESENT_ID", "1"}, {"DIZIZORED_LATENCY_DISPLAY", "1"}};
        } else {
            // Removed explicitly, so that values inherited from the environment of the test run
            // cannot turn the switches on in the child.
            env.unset = {"DIZIZORED_LATENCY_INJECT_PRESENT_ID", "DIZIZORED_LATENCY_DISPLAY"};
        }
        return vztest::run_in_child(env, [&] { return presents_seen(c); });
    }

    // Runs in the child: builds the device as the case asks, makes its presents in order and
    // describes how each arrived at the next layer. The order matters, as later ids depend on
    // earlier ones.
    std::string presents_seen(const InjectionCase& c) {
        // Both extensions are on offer in every case, so the cases differ in what the application
        // enables, not in what is available.
        next.advertise(VK_KHR_PRESENT_ID_EXTENSION_NAME);
        next.advertise(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
        if (!c.wait_function) next.missing_functions.insert("vkWaitForPresentKHR");
        std::vector<const char*> extensions;
        if (c.extensions) extensions = {VK_KHR_PRESENT_ID_EXTENSION_NAME, VK_KHR_PRESENT_WAIT_EXTENSION_NAME};
        VkDevice device = new_device(extensions, c.features);
        VkQueue queue = get_queue(device);
        std::vector<VkSwapchainKHR> swapchains;
        for (std::uint32_t i = 0; i < c.swapchains; ++i) swapchains.push_back(create_swapchain(device));

        std::ostringstream seen;
        for (const AppIds& app : c.presents) {
            // The application's chain: its VkPresentIdKHR at the head or behind another structure.
            VkPresentIdKHR ids{VK_STRUCTURE_TYPE_PRESENT_ID_KHR, nullptr, static_cast<std::uint32_t>(app.ids.size()),
                               app.ids.data()};
            // An empty structure that serves only as a link, giving the layer something in the
            // chain that it must preserve.
            VkPresentRegionsKHR other{VK_STRUCTURE_TYPE_PRESENT_REGIONS_KHR, nullptr, 0, nullptr};
            const void* chain = nullptr;
            if (app.where == AppIds::head) {
                ids.pNext = &other;
                chain = &ids;
            } else if (app.where == AppIds::deeper) {
                other.pNext = &ids;
                chain = &other;
            } else {
                // Even without application ids the chain is not empty, so an injected structure
                // has to link on to this one.
                chain = &other;
            }
            std::vector<std::uint32_t> images(swapchains.size(), 0);
            VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, chain, 0, nullptr,
                                  static_cast<std::uint32_t>(swapchains.size()), swapchains.data(), images.data(),
                                  nullptr};
            present(queue, info);
            SeenPresent down = next.presents().back();
            if (!seen.str().empty()) seen << "; ";
            // An unchanged address means the layer passed the application's present info through
            // without building its own.
            if (down.info == &info) {
                seen << "app";
                continue;
            }
            seen << "ids";
            for (std::uint64_t id : down.head_present_ids) seen << ' ' << id;
            // When the application's head structure is replaced, the new one must continue with
            // what followed it; when ids go in front, it must continue with the old head. No
            // expected text contains "(chain lost)", so a broken link fails the case.
            seen << (down.head_next == (app.where == AppIds::head ? ids.pNext : chain) ? "" : " (chain lost)");
            seen << (app.where == AppIds::head ? " replacing" : " in front");
        }
        return seen.str();
    }
};

// Ids are kept per swapchain and only grow. An application id of 40 goes down as 40, the next
// present without ids gets 41, and an application id of 0 then becomes 42.
TEST_F(PresentIdInjection, IdsGoDownOnlyWhenEverythingIsInPlaceAndNeverGoBackwards) {
    using W = AppIds::Where;
    // In the last case the first present brings an id for only one of two swapchains: 9 stays and
    // the second swapchain gets 1. Next, {12, 0} becomes 12 and 2, as the second swapchain follows
    // its own sequence. Ids deeper in the chain leave the present untouched, even when the id is
    // 0.
    const std::vector<InjectionCase> cases = {
        {"switches off", false, true, true, true, 1, {{}, {}}, "app; app"},
        {"extensions not enabled", true, false, false, true, 1, {{}, {}}, "app; app"},
        {"extensions without their features", true, true, false, true, 1, {{}, {}}, "app; app"},
        {"no wait function", true, true, true, false, 1, {{}, {}}, "app; app"},
        {"no application ids", true, true, true, true, 1, {{}, {}, {}}, "ids 1 in front; ids 2 in front; ids 3 in front"},
        {"application id 0 at the head", true, true, true, true, 1, {{W::head, {0}}, {W::head, {0}}},
         "ids 1 replacing; ids 2 replacing"},
        // The application's own id goes down as it is; the layer's next one is above it.
        {"application id at the head, then none", true, true, true, true, 1, {{W::head, {40}}, {}, {W::head, {0}}},
         "ids 40 replacing; ids 41 in front; ids 42 replacing"},
        {"application id deeper in the chain", true, true, true, true, 1, {{W::deeper, {7}}, {W::deeper, {0}}},
         "app; app"},
        {"two swapchains, an application id for the first", true, true, true, true, 2, {{W::head, {9}}, {W::head, {12, 0}}},
         "ids 9 1 replacing; ids 12 2 replacing"},
    };
    for (const InjectionCase& c : cases) {
        EXPECT_EQ(run(c), c.expected) << c.name;
    }
}

}  // namespace
