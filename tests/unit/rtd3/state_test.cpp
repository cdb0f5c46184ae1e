/*
 * Checks the small building blocks of the deep-sleep record: the normal form of PCI bus ids, the
 * rule for when runtime-D3 handling applies, and the copying accessor for the target. The first
 * two are tables over plain values. The last one writes to the process-wide record under its mutex
 * and puts the target back to empty at the end.
 */
#include "rtd3/state.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PciBusId, NormalFormOrNone) {
    struct Case {
        const char* text;
        const char* normal;  // nullptr: not a bus id
    };
    // The parts are hexadecimal numbers, printed in lower case with at least 4, 2, 2 and 1 digits:
    // "1:0.0" becomes 0000:01:00.0, and "00a" as function becomes a. Values are limited, not digit
    // counts, so bus 100 exceeds ff and fails.
    const Case cases[] = {
        {"00000000:01:00.0", "0000:01:00.0"},
        {"0000:01:00.0", "0000:01:00.0"},
        {"01:00.0", "0000:01:00.0"},
        {"1:0.0", "0000:01:00.0"},
        {"  0000:0A:00.1\n", "0000:0a:00.1"},
        {"\u00a00000:0a:00.1\u3000", "0000:0a:00.1"},
        {"10000:01:00.0", "10000:01:00.0"},
        {"ffffffff:ff:1f.7", "ffffffff:ff:1f.7"},
        {"+0:+1:+0.+00", "0000:01:00.0"},
        {"0000:01:00.00a", "0000:01:00.a"},
        {"0000:01:00", nullptr},
        {"0000:100:00.0", nullptr},
        {"0000:1ff:00.0", nullptr},
        {"0000:01:00.0.1", nullptr},
        {"100000000:01:00.0", nullptr},
        {"0:0000:01:00.0", nullptr},
        {"01", nullptr},
        {"", nullptr},
        {"0000:01:.0", nullptr},
        {"0000::00.0", nullptr},
        {"0000:+:00.0", nullptr},
        {"0000:-1:00.0", nullptr},
        {"0000:++1:00.0", nullptr},
        {"0000:0g:00.0", nullptr},
        {"0000:01:00.0 x", nullptr},
        {"\xe0\xa0" "0000:01:00.0", nullptr},  // not UTF-8
    };
    for (const auto& c : cases) {
        auto normal = normalize_pci_bus_id(c.text);
        // The branch keeps a null pointer from reaching the std::string constructor, which must
        // not be given one.
        if (c.normal) {
            EXPECT_EQ(normal, std::optional<std::string>(c.normal)) << c.text;
        } else {
            EXPECT_EQ(normal, std::nullopt) << c.text;
        }
    }
}

TEST(DeepSleepRecord, HandlingIsActiveOnlyWhereTheGpuCanSuspend) {
    struct Case {
        DeepSleepMode mode;
        bool suspended_observed;
        bool active;
    };
    // An observed suspend outranks a desktop or not yet probed mode. A device that is not visible
    // yet counts as active without one.
    const Case cases[] = {
        {DeepSleepMode::mobile(true), false, true},
        {DeepSleepMode::mobile(false), false, true},
        {DeepSleepMode::unknown(kUnknownDeviceNotVisibleYet), false, true},
        {DeepSleepMode::desktop(kDesktopPowerControlNotAuto), false, false},
        {DeepSleepMode::desktop(kDesktopPowerControlNotAuto), true, true},
        {DeepSleepMode::not_probed(), false, false},
        {DeepSleepMode::not_probed(), true, true},
    };
    for (const auto& c : cases) {
        DeepSleepState state;
        state.mode = c.mode;
        state.suspended_observed = c.suspended_observed;
        EXPECT_EQ(rtd3_handling_active(state), c.active) << deep_sleep_mode_text(c.mode) << c.suspended_observed;
    }
}

TEST(DeepSleepRecord, TargetBusIdIsCopiedUnderTheLock) {
    {
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state().target_bus_id = "0000:01:00.0";
    }
    EXPECT_EQ(deep_sleep_target_bus_id(), std::optional<std::string>("0000:01:00.0"));
    {
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state().target_bus_id.reset();
    }
    EXPECT_EQ(deep_sleep_target_bus_id(), std::nullopt);
}

}  // namespace
