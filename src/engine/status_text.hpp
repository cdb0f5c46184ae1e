// The texts of the policy loop's console: a figure read back from a status text, the per-tick
// status text with its telemetry figures, and the short status line that is printed only when one
// of its rounded figures changes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lifecycle.hpp"
#include "gpu/backend.hpp"

// The number in the first white-space separated token "<key>=<number><unit>" of the text.
std::optional<float> parse_key_number_unit(std::string_view text, std::string_view key, std::string_view unit);

// x / d rounded down (also for negative x).
std::int64_t floor_div(std::int64_t x, std::int64_t d);

// The clock lock shown in the status text.
struct StatusClockLock {
    bool fixed = false;  // a single-clock lock ("clk_lock"), else a ceiling ("clk_ceiling")
    std::int64_t low_mhz = 0;
    std::int64_t high_mhz = 0;
    std::optional<std::int64_t> voltage_mv;
};

// The telemetry of one tick as the status text shows it; absent figures could not be read.
struct TickTelemetry {
    double temperature_c = 0.0;
    std::optional<std::vector<std::uint32_t>> fan_speeds_pct;
    std::optional<double> power_w;
    std::optional<std::uint32_t> gpu_clock_mhz;
    std::optional<std::uint32_t> mem_clock_mhz;
    std::optional<std::uint32_t> core_voltage_uv;
    std::optional<StatusClockLock> clock_lock;
    std::optional<std::int32_t> mem_offset_mhz;
    std::optional<VfPoint> vf_point;  // the editable point nearest the operating point
};

// "temp=65.0C fan=45%/47% power=123.46W gpu_clock=1905MHz mem_clock=10501MHz voltage=850mV
// clk_ceiling=210->1950MHz mem_vf_offset=+500MHz vf_point=..." with trailing blanks removed.
std::string tick_status_text(const TickTelemetry& telemetry);

// The figures of a status line, before rounding.
struct StatusLineFigures {
    double temperature_c = 0.0;
    std::optional<double> power_w;
    std::optional<double> clock_mhz;
    std::optional<double> voltage_mv;
    std::string tier_text;
};

// What the last printed status line showed, as rounded keys and texts.
struct PrintedStatusLine {
    std::int64_t temperature_key = 0;
    std::optional<std::int64_t> power_key;
    std::optional<std::int64_t> clock_key;
    std::optional<std::int64_t> voltage_key;
    std::optional<std::int64_t> fan_key;
    std::string mode;
    std::string tier_text;
    bool operator==(const PrintedStatusLine&) const = default;
};

// Prints "status | 66C | 121W | 1905MHz @ 850mV | fan 45% manual | Balanced" unless a line was
// printed before and every rounded figure (temperature/2, power/10, clock/30, voltage/5, fan
// speed), the mode and the tier text are the same.
void print_status_line_if_changed(const StatusLineFigures& figures, bool speed_known, std::string_view mode,
                                  std::optional<PrintedStatusLine>& last_printed, double speed,
                                  const LogSink& console);
