/*
 * Checks how requested clocks are snapped to a list of supported steps, and how an editable
 * voltage/frequency point is found for a clock and voltage. Result structs are compared whole, so
 * the applied clocks, the mode texts and the echoed step list must all match. The range cases
 * build on the single-clock rules and add a clamp of the lower end. The point tests go from the
 * filter to the nearest search, and then to a lookup that reads the same kind of points through a
 * mock backend.
 */
#include "gpu/snap.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "gpu/mock.hpp"

namespace {

const std::vector<std::uint32_t> kSteps = {1800, 1900, 2000, 2100};
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(SnapClock, PicksStepByPreference) {
    struct Case {
        std::int64_t requested;
        bool prefer_not_above;
        const char* mode;
        std::int64_t applied;
    };
    // Between two steps the flag sets the direction: 1950 goes up to 2000 or down to 1900. Outside
    // the list it gives way, because one side has no step: 1700 still rises to 1800 and 2200 still
    // falls to 2100. With the 64-bit extremes, a plain difference such as 1800 - kMin64 would
    // overflow.
    const Case cases[] = {
        {1900, false, "exact", 1900}, {1900, true, "exact", 1900},  {1950, false, "ceil", 2000},
        {1950, true, "floor", 1900},  {1700, true, "ceil", 1800},   {1700, false, "ceil", 1800},
        {2200, false, "floor", 2100}, {2200, true, "floor", 2100},  {-5, true, "ceil", 1800},
        {kMax64, false, "floor", 2100}, {kMin64, true, "ceil", 1800},
    };
    for (const auto& c : cases) {
        const SnapResult result = snap_clock_mhz(c.requested, kSteps, c.prefer_not_above);
        EXPECT_EQ(result, (SnapResult{c.requested, c.applied, c.mode, kSteps}))
            << c.requested << " prefer_not_above=" << c.prefer_not_above;
    }
}

TEST(SnapClock, EntriesAboveInt32AreComparedAsUnsigned) {
    // As a signed 32-bit number 0xFFFFFFF0 would be -16, and 200 would then fall to 100 instead of
    // rising.
    const std::vector<std::uint32_t> steps = {100, 0xFFFFFFF0u};
    EXPECT_EQ(snap_clock_mhz(200, steps, false).applied_clock_mhz, 0xFFFFFFF0ll);
    EXPECT_EQ(snap_clock_mhz(0xFFFFFFF0ll, steps, false).mode, "exact");
}

TEST(SnapClock, EmptyListLeavesRequestUnchanged) {
    EXPECT_EQ(snap_clock_mhz(1950, {}, true), (SnapResult{1950, 1950, "unsupported-list-unavailable", {}}));
    EXPECT_EQ(snap_clock_range_mhz(1850, 1950, {}, true),
              (RangeSnapResult{1850, 1950, 1850, 1950, "unsupported-list-unavailable",
                               "unsupported-list-unavailable", {}}));
}

TEST(SnapClockRange, SnapsBothEndsAndClampsMinimumToMaximum) {
    struct Case {
        std::int64_t min, max;
        bool prefer_max_not_above;
        std::int64_t applied_min, applied_max;
        const char* min_mode;
        const char* max_mode;
    };
    // Each end snaps alone first. For 1850..1860 with the flag set, the maximum drops to 1800
    // while the minimum rises to 1900, so the minimum is pulled down to 1800 and its mode gets the
    // suffix. A reversed request such as 2000..1900 ends the same way. At 2300..2400 both ends are
    // already 2100, so no suffix appears.
    const Case cases[] = {
        {1850, 1860, false, 1900, 1900, "ceil", "ceil"},
        {1850, 1860, true, 1800, 1800, "ceil-clamped-to-max", "floor"},
        {1900, 2050, true, 1900, 2000, "exact", "floor"},
        // The lower end never prefers going down.
        {1850, 2100, true, 1900, 2100, "ceil", "exact"},
        {2000, 1900, false, 1900, 1900, "exact-clamped-to-max", "exact"},
        {2300, 2400, false, 2100, 2100, "floor", "floor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snap_clock_range_mhz(c.min, c.max, kSteps, c.prefer_max_not_above),
                  (RangeSnapResult{c.min, c.max, c.applied_min, c.applied_max, c.min_mode, c.max_mode, kSteps}))
            << c.min << ".." << c.max << " prefer=" << c.prefer_max_not_above;
    }
}

// The defaults give an editable point. The voltage fills two fields of the struct, and the base
// frequency stays 0 unless a test needs it.
VfPoint point(std::uint32_t index, std::uint64_t freq_khz, std::uint64_t voltage_uv, std::uint32_t type = 0,
              std::uint32_t voltage_based = 1, std::uint64_t base_freq_khz = 0) {
    return VfPoint{index, type, voltage_based, freq_khz, voltage_uv, base_freq_khz, voltage_uv, 0};
}

TEST(VfPoints, FilterKeepsEditablePointsInOrder) {
    // Point 0 fails by its type alone and point 2 by voltage_based alone, so both conditions are
    // needed.
    const std::vector<VfPoint> curve = {point(0, 1, 1, 1), point(1, 2, 2), point(2, 3, 3, 0, 0), point(3, 4, 4)};
    const std::vector<VfPoint> editable = editable_vf_point_filter(curve);
    ASSERT_EQ(editable.size(), 2u);
    EXPECT_EQ(editable[0].index, 1u);
    EXPECT_EQ(editable[1].index, 3u);
}

TEST(VfPoints, NearestPointByFrequencyPlusVoltageDistance) {
    const std::vector<VfPoint> curve = {
        point(10, 1800000, 800000),
        point(11, 1900000, 850000, /*type=*/1),  // closest, but not editable
        point(12, 2000000, 900000),
        point(13, 2100000, 950000),
    };
    struct Case {
        const char* name;
        std::int64_t clock_mhz, voltage_uv;
        std::uint32_t expected_index;
    };
    // Clocks are in MHz and points in kHz, so a request is scaled by 1000 before the distances are
    // added. For 1900 MHz, point 10 is 100000 kHz and 50000 uV away. Scaling kMax64 does not fit
    // in 64 bits, yet the top point must still win.
    const Case cases[] = {
        {"exact match", 2000, 900000, 12},
        {"skips non-editable", 1900, 850000, 10},  // 10 and 12 tie at 150000: the lower index wins
        {"voltage weighs like kHz", 2000, 950000, 12},  // 12: 50000, 13: 100000
        {"far below", -1, 0, 10},
        {"extreme request", kMax64, kMax64, 13},
        {"extreme negative", kMin64, kMin64, 10},
    };
    for (const auto& c : cases) {
        const auto nearest = nearest_vf_point(curve, c.clock_mhz, c.voltage_uv);
        ASSERT_TRUE(nearest) << c.name;
        EXPECT_EQ(nearest->index, c.expected_index) << c.name;
    }
}

TEST(VfPoints, NoEditablePointGivesNoResult) {
    EXPECT_FALSE(nearest_vf_point({}, 2000, 900000));
    EXPECT_FALSE(nearest_vf_point({point(0, 2000000, 900000, 1), point(1, 2000000, 900000, 0, 0)}, 2000, 900000));
}

TEST(VfPoints, NearClockPairsOperatingPointWithUnshiftedFrequency) {
    auto mock = new_mock_backend();
    // Point 20 matches by its current frequency, point 22 by its base frequency. Point 23 matches
    // both, but its type excludes it.
    mock->values.vf_points = {
        point(20, 2000000, 900000, 0, 1, /*base=*/1880000),
        point(21, 2015000, 905000, 0, 1, /*base=*/1895000),
        point(22, 2030000, 910000, 0, 1, /*base=*/2000000),
        point(23, 2000000, 900000, /*type=*/1, 1, /*base=*/2000000),
    };
    EXPECT_FALSE(vf_point_near_clock(*mock, 2000, 900000)) << "curve unavailable";

    mock->values.vf_curve_available = true;
    const auto pair = vf_point_near_clock(*mock, 2000, 900000);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->nearest.index, 20u);
    EXPECT_EQ(pair->nearest_base.index, 22u);

    mock->values.vf_points = {point(23, 2000000, 900000, 1)};
    EXPECT_FALSE(vf_point_near_clock(*mock, 2000, 900000)) << "no editable point";
}

}  // namespace
