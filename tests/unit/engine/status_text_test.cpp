/*
 * Checks the two texts made from GPU figures: the detailed tick status and the short console
 * status line. The tick text is a list of key=value parts with units, and parse_key_number_unit
 * reads single numbers back out of it. The console line depends on state the caller keeps between
 * calls, which decides whether a new line is printed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/status_text.hpp"

namespace {

using ::testing::ElementsAre;

TEST(PolicyStatusText, NumbersAreReadBackByKeyAndUnit) {
    const std::string text = "temp=65.0C fan=n/a gpu_clock=1905MHz mem_clock=n/a voltage=850mV vf_point=1905MHz@850mV";
    EXPECT_EQ(parse_key_number_unit(text, "gpu_clock", "MHz"), 1905.0f);
    EXPECT_EQ(parse_key_number_unit(text, "voltage", "mV"), 850.0f);
    EXPECT_EQ(parse_key_number_unit(text, "mem_clock", "MHz"), std::nullopt);
    // An unreadable value does not end the search: the later entry with the same key is used.
    EXPECT_EQ(parse_key_number_unit("gpu_clock=n/a gpu_clock=1200MHz", "gpu_clock", "MHz"), 1200.0f);
    // The number must run right up to the unit, so 12 is not accepted as a partial result.
    EXPECT_EQ(parse_key_number_unit("gpu_clock=12x0MHz", "gpu_clock", "MHz"), std::nullopt);
}

TEST(PolicyStatusText, TickStatusTextShowsEveryKnownFigure) {
    TickTelemetry full{
        .temperature_c = 65.0,
        .fan_speeds_pct = std::vector<std::uint32_t>{45, 47},
        .power_w = 123.456,
        .gpu_clock_mhz = 1905,
        .mem_clock_mhz = 10501,
        .core_voltage_uv = 850400,
        .clock_lock = StatusClockLock{false, 210, 1950, 850},
        .mem_offset_mhz = 500,
        .vf_point = VfPoint{60, 0, 1, 1830000, 850000, 1905500, 900000, -75500},
    };
    // Offsets are rounded, -75500 kHz to -76MHz, while the base clock is cut from 1905500 kHz to
    // 1905MHz. The uv part is 850 - 900 = -50mV.
    EXPECT_EQ(tick_status_text(full),
              "temp=65.0C fan=45%/47% power=123.46W gpu_clock=1905MHz mem_clock=10501MHz voltage=850mV "
              "clk_ceiling=210->1950MHz@850mV mem_vf_offset=+500MHz vf_point=1830MHz@850mV vf_offset=-76MHz "
              "vf_base=1905MHz@900mV uv=-50mV");

    // Basic figures without a value print n/a, but the memory offset and V/F parts vanish
    // altogether.
    TickTelemetry sparse;
    sparse.temperature_c = 40.04;
    sparse.clock_lock = StatusClockLock{true, 1800, 1800, std::nullopt};
    EXPECT_EQ(tick_status_text(sparse),
              "temp=40.0C fan=n/a power=n/a gpu_clock=n/a mem_clock=n/a voltage=n/a clk_lock=1800MHz");
}

TEST(PolicyStatusText, StatusLineIsPrintedOnlyWhenARoundedFigureChanges) {
    std::vector<std::string> lines;
    const LogSink console{[&](const std::string& line) { lines.push_back(line); }};
    std::optional<PrintedStatusLine> last;
    StatusLineFigures figures{65.2, 121.0, 1905.0, 850.0, "Balanced"};

    print_status_line_if_changed(figures, true, "manual", last, 45.0, console);
    figures.temperature_c = 66.8;  // same key 33
    figures.power_w = 124.0;       // same key 12
    // Prints nothing, since neither key moved.
    print_status_line_if_changed(figures, true, "manual", last, 45.0, console);
    // The fan change alone triggers a line, which then shows the current 67C and 124W.
    print_status_line_if_changed(figures, true, "manual", last, 46.0, console);
    print_status_line_if_changed(figures, false, "auto", last, 0.0, console);
    figures.power_w.reset();
    figures.voltage_mv.reset();
    figures.tier_text.clear();
    // Missing power, voltage and tier drop their parts of the line, and a disabled fan reads as
    // off.
    print_status_line_if_changed(figures, false, "disabled", last, 0.0, console);

    EXPECT_THAT(lines, ElementsAre("status | 65C | 121W | 1905MHz @ 850mV | fan 45% manual | Balanced",
                                   "status | 67C | 124W | 1905MHz @ 850mV | fan 46% manual | Balanced",
                                   "status | 67C | 124W | 1905MHz @ 850mV | fan auto | Balanced",
                                   "status | 67C | 1905MHz | fan off"));
}

}  // namespace
