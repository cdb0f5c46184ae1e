/*
 * Turns telemetry into console text and reads single figures back out of such text. The full tick
 * text shows unreadable basic figures as "n/a" and leaves out absent optional sections. The short
 * status line is throttled: its figures are reduced to coarse keys, compared with those of the
 * last printed line, and printed unrounded by those steps only when a key or text differs.
 */
#include "engine/status_text.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "profile/fan.hpp"

namespace {

// Nearest whole number, ties to even, as a key; saturated so that no figure can overflow.
std::int64_t rounded_key(double x) {
    // Under the default rounding mode 32.5 goes to 32 and 33.5 to 34.
    const double r = std::nearbyint(x);
    if (std::isnan(r)) return 0;
    // The bound lies just below the largest 64-bit value, about 9.223e18, so the cast further down
    // stays in range.
    if (r >= 9.2e18) return INT64_MAX;
    if (r <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(r);
}

}  // namespace

std::optional<float> parse_key_number_unit(std::string_view text, std::string_view key, std::string_view unit) {
    while (!text.empty()) {
        while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
        std::size_t end = 0;
        while (end < text.size() && !is_ascii_blank(text[end])) ++end;
        std::string_view token = text.substr(0, end);
        text.remove_prefix(end);
        // This length check must come first: it keeps the index of the '=' inside the token and
        // the length of the number from wrapping below zero.
        if (token.size() < key.size() + 1 + unit.size()) continue;
        if (!token.starts_with(key) || token[key.size()] != '=' || !token.ends_with(unit)) continue;
        std::string_view number = token.substr(key.size() + 1, token.size() - key.size() - 1 - unit.size());
        // std::from_chars does not accept a leading plus, which signed figures such as "+500MHz"
        // carry.
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
        float value = 0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The number must fill the whole space between '=' and the unit. A matching token without
        // a valid number, such as "power=n/a", does not end the search; a later token may still
        // answer.
        if (ec == std::errc() && ptr == number.data() + number.size() && !number.empty()) return value;
    }
    return std::nullopt;
}

std::int64_t floor_div(std::int64_t x, std::int64_t d) {
    std::int64_t q = x / d;
    // Division truncates toward zero, so an inexact quotient with differing signs is one too high:
    // -1500 / 1000 gives -1 and is corrected to -2. The divisor must not be 0.
    if ((x % d != 0) && ((x < 0) != (d < 0))) --q;
    return q;
}

std::string tick_status_text(const TickTelemetry& t) {
    std::string fans = "n/a";
    // An absent list stays "n/a", while a present but empty one leaves nothing after "fan=".
    if (t.fan_speeds_pct) {
        fans.clear();
        for (std::size_t i = 0; i < t.fan_speeds_pct->size(); ++i) {
            if (i != 0) fans += "/";
            fans += std::to_string((*t.fan_speeds_pct)[i]) + "%";
        }
    }
    auto clock = [](const std::optional<std::uint32_t>& mhz) {
        return mhz ? std::to_string(*mhz) + "MHz" : std::string("n/a");
    };
    std::string text = "temp=" + one_decimal_text(t.temperature_c) + "C fan=" + fans +
                       " power=" + (t.power_w ? two_decimal_text(*t.power_w) + "W" : "n/a") +
                       " gpu_clock=" + clock(t.gpu_clock_mhz) + " mem_clock=" + clock(t.mem_clock_mhz) +
                       " voltage=" +
                       (t.core_voltage_uv ? rounded_text(*t.core_voltage_uv / 1000.0) + "mV" : "n/a") + " ";
    if (t.clock_lock) {
        const StatusClockLock& lock = *t.clock_lock;
        text += lock.fixed ? "clk_lock=" : "clk_ceiling=";
        text += std::to_string(lock.low_mhz);
        if (lock.high_mhz != lock.low_mhz) text += "->" + std::to_string(lock.high_mhz);
        text += "MHz";
        if (lock.voltage_mv) text += "@" + std::to_string(*lock.voltage_mv) + "mV";
        text += " ";
    }
    if (t.mem_offset_mhz) text += "mem_vf_offset=" + sign_text(*t.mem_offset_mhz) + "MHz ";
    if (t.vf_point) {
        const VfPoint& p = *t.vf_point;
        // Both voltages are cut to whole millivolts before they are subtracted, so the "uv" figure
        // matches the two shown. The signed type allows a negative result: 850 - 900 gives -50.
        const auto mv = [](std::uint64_t uv) { return static_cast<std::int64_t>(uv / 1000); };
        const auto mhz = [](std::uint64_t khz) { return static_cast<std::int64_t>(khz / 1000); };
        text += "vf_point=" + std::to_string(mhz(p.freq_khz)) + "MHz@" + std::to_string(mv(p.voltage_uv)) +
                "mV vf_offset=" + sign_text(floor_div(p.current_offset_khz, 1000)) + "MHz vf_base=" +
                std::to_string(mhz(p.base_freq_khz)) + "MHz@" + std::to_string(mv(p.base_voltage_uv)) +
                "mV uv=" + sign_text(mv(p.voltage_uv) - mv(p.base_voltage_uv)) + "mV";
    }
    while (!text.empty() && is_ascii_blank(text.back())) text.pop_back();
    return text;
}

void print_status_line_if_changed(const StatusLineFigures& figures, bool speed_known, std::string_view mode,
                                  std::optional<PrintedStatusLine>& last_printed, double speed,
                                  const LogSink& console) {
    // With the 10 W step, 121 W and 124 W both give key 12 and stay quiet, while 126 W gives 13
    // and prints. An absent figure has no key, so its appearing or vanishing also prints.
    const auto key = [](const std::optional<double>& x, double step) -> std::optional<std::int64_t> {
        if (!x) return std::nullopt;
        return rounded_key(*x / step);
    };
    PrintedStatusLine keys{
        .temperature_key = rounded_key(figures.temperature_c / 2.0),
        .power_key = key(figures.power_w, 10.0),
        .clock_key = key(figures.clock_mhz, 30.0),
        .voltage_key = key(figures.voltage_mv, 5.0),
        .fan_key = speed_known ? std::optional<std::int64_t>(rounded_key(speed)) : std::nullopt,
        .mode = std::string(mode),
        .tier_text = figures.tier_text,
    };
    // Keys are stored only when a line is printed, so slow drift is measured against the last line
    // shown and cannot slip by in small steps.
    if (last_printed && *last_printed == keys) return;
    last_printed = keys;

    std::optional<std::string> clock_part;
    if (figures.clock_mhz && figures.voltage_mv) {
        clock_part = rounded_text(*figures.clock_mhz) + "MHz @ " + rounded_text(*figures.voltage_mv) + "mV";
    } else if (figures.clock_mhz) {
        clock_part = rounded_text(*figures.clock_mhz) + "MHz";
    } else if (figures.voltage_mv) {
        clock_part = rounded_text(*figures.voltage_mv) + "mV";
    }
    console.line(status_message(
        "status", {rounded_text(figures.temperature_c) + "C",
                   figures.power_w ? std::optional<std::string>(rounded_text(*figures.power_w) + "W") : std::nullopt,
                   clock_part, fan_status_text(speed_known, mode, speed), figures.tier_text}));
}
