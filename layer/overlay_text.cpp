/*
 * Turns settings, telemetry texts and the measured frame rate into the single line that the
 * overlay shows. Environment variables and a small override file decide whether it may show at
 * all, a config file picks items and scale, and a key=value state file supplies the readings.
 * compose_overlay_line then walks the chosen items and joins the text that each table row makes.
 * OverlayTextSource caches the results for a short time, so most calls touch no file. Its locks
 * nest in one order, file_mutex_, config_mutex_, override_mutex_, and new code must keep that
 * order to avoid a deadlock.
 */
#include "overlay_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

#include "latency_state.hpp"
#include "overlay_files.hpp"

namespace dzlayer {
namespace {

// ---- Text helpers (ASCII only: a byte outside ASCII is never changed or matched by case) ----

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The size test has to come first: std::equal reads as many characters from b as a has, and would
// run past a shorter b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The size test also keeps the subtraction from wrapping when the text is shorter than the suffix.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

template <std::size_t N>
bool equals_any_ignoring_case(std::string_view text, const std::string_view (&words)[N]) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view word) { return equals_ignoring_case(text, word); });
}

// a + "/" + b, without doubling a slash that a already ends with.
std::string join_path(std::string_view directory, std::string_view name) {
    std::string path(directory);
    // An empty directory gives an absolute path: "" and "x" make "/x", while "/home/u/" and "x"
    // make "/home/u/x".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// ---- Numbers, parsed the same way in every locale and every word width ----

enum class ParsedNumber { none, ok, out_of_range };

// The decimal number at the start of text (after an optional sign), as strtod reads it in the
// "C" locale; consumed text after it is ignored. Hexadecimal forms are not accepted.
ParsedNumber parse_leading_double(std::string_view text, double& value) {
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A second sign has to be refused here, since from_chars takes a minus itself and "+-5" would
    // otherwise read as -5.
    if (text.empty() || text[0] == '+' || text[0] == '-') return ParsedNumber::none;
    double parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // With no number at the start, from_chars leaves end at the first character. An overflowing
    // number moves end past its digits, so this test does not hide the range error below. The
    // caller's value is written only on ok.
    if (end == text.data()) return ParsedNumber::none;
    if (error == std::errc::result_out_of_range) return ParsedNumber::out_of_range;
    if (error != std::errc()) return ParsedNumber::none;
    value = negative ? -parsed : parsed;
    return ParsedNumber::ok;
}

// The base-10 integer at the start of text (leading blanks and a sign allowed, the rest
// ignored), as strtol reads it; numbers outside the signed 32-bit range are out of range, so
// the result and any sum of two results are the same with 32-bit and 64-bit longs.
ParsedNumber parse_leading_int32(std::string_view text, std::int64_t& value) {
    std::size_t at = 0;
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Requiring a digit here refuses a lone sign and a doubled one such as "--5".
    if (at == text.size() || !is_ascii_digit(text[at])) return ParsedNumber::none;
    std::uint64_t magnitude = 0;
    const std::errc error = std::from_chars(text.data() + at, text.data() + text.size(), magnitude).ec;
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is out of
    // range.
    const std::uint64_t limit = negative ? std::uint64_t{INT32_MAX} + 1 : std::uint64_t{INT32_MAX};
    if (error != std::errc() || magnitude > limit) return ParsedNumber::out_of_range;
    // The magnitude is widened to 64 bits before it is negated, so 2147483648 can change sign
    // without overflow.
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return ParsedNumber::ok;
}

std::string decimal(std::uint64_t number) { return std::to_string(number); }

// ---- Settings ----

constexpr std::string_view kTrueWords[] = {"1", "true", "yes", "on"};
// A word in neither list, such as "2" or an empty text, is neither true nor false, so each caller
// decides what an unknown word means.
constexpr std::string_view kFalseWords[] = {"0", "false", "no", "off"};

// The defaults are the leading names of kOverlayItemOrder, so reordering that array also changes
// which items show by default.
std::vector<std::string> default_overlay_items() {
    return {kOverlayItemOrder.begin(), kOverlayItemOrder.begin() + kOverlayDefaultItemCount};
}

// The texts of the state file, by key (framegen_active and profile_tier are read apart).
struct StateTextField {
    // Compared exactly, case included, with the trimmed key of a line.
    std::string_view key;
    std::string OverlayGpuState::*field;
};

// The reader finds the destination of a value through this table, so a further plain text needs
// only its field and a row here. A key without a row is ignored.
constexpr StateTextField kStateTextFields[] = {
    {"present_fps", &OverlayGpuState::present_fps},
    {"framegen_fps", &OverlayGpuState::framegen_fps},
    {"latency_ms", &OverlayGpuState::latency_ms},
    {"display_latency_ms", &OverlayGpuState::display_latency_ms},
    {"clock_mhz", &OverlayGpuState::clock_mhz},
    {"voltage_mv", &OverlayGpuState::voltage_mv},
    {"power_w", &OverlayGpuState::power_w},
    {"gpu_util_pct", &OverlayGpuState::gpu_util_pct},
    {"cpu_util_pct", &OverlayGpuState::cpu_util_pct},
    {"cpu_peak_thread_pct", &OverlayGpuState::cpu_peak_thread_pct},
    {"fan_pct", &OverlayGpuState::fan_pct},
    {"temperature_c", &OverlayGpuState::temperature_c},
    {"uv_offset_mv", &OverlayGpuState::uv_offset_mv},
    {"profile_id", &OverlayGpuState::profile_id},
};

// A "key=value" line split at its first '=', both sides trimmed; false without '='.
bool split_setting(std::string_view line, std::string_view& key, std::string_view& value) {
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". Both results are views
    // into line and must not be used once its characters are gone.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = trim_ascii(line.substr(0, equals));
    value = trim_ascii(line.substr(equals + 1));
    return true;
}

// ---- The line ----

// A part with a prefix, or nothing when the value gave nothing.
std::string prefixed(std::string_view prefix, const std::string& value) {
    return value.empty() ? std::string() : std::string(prefix) + value;
}

// Keeps the label on the line when there is no reading, as in "CPU --%", where prefixed() would
// drop the whole part.
std::string or_unknown_percent(const std::string& value) { return value.empty() ? "--%" : value; }

using OverlayItemPart = std::string (*)(std::uint64_t fps, const OverlayGpuState& state);

// One row of the item table. The lambdas capture nothing, so they convert to plain function
// pointers and the table can be constexpr.
struct OverlayItem {
    std::string_view name;
    OverlayItemPart part;  // empty when the item is left out
};

// Rows are found by name, so their order here has no effect on the line; the order comes from the
// config's items. Names must stay unique, because every matching row adds a part.
constexpr OverlayItem kOverlayItems[] = {
    {"base_fps", [](std::uint64_t fps, const OverlayGpuState& s) { return overlay_fps_text(fps, s); }},
    {"fg_fps",
     [](std::uint64_t fps, const OverlayGpuState& s) {
         // The parsed rate serves only as a test that the text is a positive number; what is shown
         // comes from the text itself. "120 fps" gives "120 FG", while "0" or "n/a" drops the
         // item.
         double rate = 0;
         if (!s.framegen_active || !overlay_parse_fps_value(s.framegen_fps, rate)) return std::string();
         return overlay_framegen_fps_text(fps, s) + " FG";
     }},
    {"latency_ms",
     [](std::uint64_t, const OverlayGpuState& s) {
         // The two latencies become one sum before the unit is added: "12" and "5" show as "LAT 17
         // ms".
         return prefixed("LAT ", overlay_optional_value(overlay_combined_latency_value(s.latency_ms, s.display_latency_ms),
                                                        " ms"));
     }},
    {"clock_mhz", [](std::uint64_t, const OverlayGpuState& s) { return overlay_value_or_na(s.clock_mhz) + " MHz"; }},
    {"voltage_mv", [](std::uint64_t, const OverlayGpuState& s) { return overlay_value_or_na(s.voltage_mv) + " mV"; }},
    {"power_w", [](std::uint64_t, const OverlayGpuState& s) { return overlay_value_or_na(s.power_w) + " W"; }},
    {"profile", [](std::uint64_t, const OverlayGpuState& s) { return compact_profile_tier(s.profile_tier); }},
    {"gpu_util_pct",
     [](std::uint64_t, const OverlayGpuState& s) { return prefixed("GPU ", overlay_optional_value(s.gpu_util_pct, "%")); }},
    {"cpu_util_pct",
     [](std::uint64_t, const OverlayGpuState& s) {
         return "CPU " + or_unknown_percent(overlay_optional_value(s.cpu_util_pct, "%"));
     }},
    {"cpu_peak_thread_pct",
     [](std::uint64_t, const OverlayGpuState& s) {
         return "CPU-T " + or_unknown_percent(overlay_optional_value(s.cpu_peak_thread_pct, "%"));
     }},
    {"fan_pct", [](std::uint64_t, const OverlayGpuState& s) { return prefixed("FAN ", overlay_optional_value(s.fan_pct, "%")); }},
    {"temperature_c",
     [](std::uint64_t, const OverlayGpuState& s) { return prefixed("T ", overlay_optional_value(s.temperature_c, " C")); }},
    {"uv_offset_mv",
     [](std::uint64_t, const OverlayGpuState& s) {
         // The sign step strips a unit that is already there and this step puts it back, so "25"
         // and "25mV" both show as "UV +25 mV".
         return prefixed("UV ", overlay_optional_value(overlay_signed_value(s.uv_offset_mv), " mV"));
     }},
};

// Short labels of the known tiers, by lower-cased tier text.
constexpr std::pair<std::string_view, std::string_view> kTierLabels[] = {
    {"balanced", "BAL"}, {"efficiency", "EFF"}, {"performance", "PERF"}};
// Tier texts that mean the driver's own settings, compared exactly.
constexpr std::string_view kDefaultTierTexts[] = {"stock", "Stock", "default", "Default"};
// Counted in bytes, and applied only to tiers that have no label in the table.
constexpr std::size_t kTierLabelBytes = 6;

// The override is re-read when a second has passed (more than 999,999,999 ns, counted in
// whole microseconds).
constexpr std::uint64_t kOverrideRefreshUs = 999'999;
// Both the settings and the finished line use this limit. The comparison is strictly greater, so a
// re-read happens once 250,000 us have passed.
constexpr std::uint64_t kCacheRefreshUs = 249'999;

// A last time of 0 stands for never read. A clock value behind the last one also counts as
// expired, which keeps the unsigned subtraction from wrapping. With last 1,000,000 and limit
// 249,999, a now of 1,249,999 is still fresh and 1,250,000 is expired.
bool cache_expired(std::uint64_t last, std::uint64_t now, std::uint64_t limit) {
    return last == 0 || now < last || now - last > limit;
}

}  // namespace

// ---- Settings ----

std::string overlay_runtime_path(const OverlayRuntimeFile& file) {
    // The file's own variable wins over every derived location and is used as written, with no
    // file name added.
    if (auto configured = overlay_env_text(file.variable)) return std::string(*configured);
    // A home of "/root" is passed over, so the search goes on with the runtime directory and then
    // the temporary path.
    if (auto home = overlay_env_text("HOME"); home && *home != "/root") {
        return join_path(*home, std::string(".cache/dizizored/") + file.file_name);
    }
    if (auto runtime = overlay_env_text("XDG_RUNTIME_DIR")) {
        return join_path(*runtime, std::string("dizizored/") + file.file_name);
    }
    // The user id in the name keeps the files of different users apart in a shared directory.
    return file.tmp_prefix + decimal(::getuid()) + ".txt";
}

// Nothing is copied: the result is a view into the caller's text and lives only as long as that
// does. A text of blanks alone becomes empty.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool value_is_true(std::string_view text) { return equals_any_ignoring_case(trim_ascii(text), kTrueWords); }
bool value_is_false(std::string_view text) { return equals_any_ignoring_case(trim_ascii(text), kFalseWords); }

std::string overlay_env_value() {
    for (const char* name : {"DIZIZORED_OVERLAY", "DZ_OVERLAY"}) {
        // The first variable that is set wins even when its value is empty; the second name is
        // then not looked at.
        if (const char* value = std::getenv(name)) return std::string(trim_ascii(value));
    }
    return {};
}

std::string overlay_config_path() {
    const char* configured = std::getenv("DIZIZORED_OVERLAY_CONFIG");
    // A configured path is returned without a check that the file exists.
    if (configured != nullptr && *configured != '\0') return configured;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || std::string_view(home) == "/root") return {};
    std::string lower_case = join_path(home, ".config/dizizored/overlay.toml");
    // The file is opened only to learn whether it can be, then closed at once. If it cannot, the
    // capitalised path is returned untested.
    if (int fd = open_overlay_file(lower_case.c_str()); fd >= 0) {
        ::close(fd);
        return lower_case;
    }
    return join_path(home, ".config/Dizizored/overlay.toml");
}

double parse_overlay_scale(std::string_view value) {
    double scale = 0;
    // Written as a negated comparison so that NaN fails it too. Unreadable, zero and negative
    // values give 1.0, while positive ones are clamped: "0.1" becomes 0.25 and "10" becomes 4.
    if (parse_leading_double(trim_ascii(value), scale) != ParsedNumber::ok || !(scale > 0)) return 1.0;
    return std::clamp(scale, 0.25, 4.0);
}

bool overlay_item_known(std::string_view name) {
    return std::find(kOverlayItemOrder.begin(), kOverlayItemOrder.end(), name) != kOverlayItemOrder.end();
}

// Works on a single line: without both brackets on it the result is empty, which the config reader
// turns into the default items. Names count only between quotes, and whatever stands outside them,
// commas included, is skipped.
std::vector<std::string> parse_overlay_items_line(std::string_view line) {
    std::vector<std::string> items;
    std::size_t open = line.find('[');
    if (open == std::string_view::npos) return items;
    std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return items;
    bool inside = false;
    std::string collected;
    for (char c : line.substr(open + 1, close - open - 1)) {
        if (c != '"') {
            if (inside) collected += c;
            continue;
        }
        if (inside) {
            std::string_view name = trim_ascii(collected);
            // Unknown names and repeats are dropped silently: ["fg_fps", "bogus", "fg_fps"] yields
            // just fg_fps.
            if (!name.empty() && overlay_item_known(name) && std::find(items.begin(), items.end(), name) == items.end()) {
                items.emplace_back(name);
            }
            collected.clear();
        }
        // Each quote switches between inside and outside. A name whose closing quote is missing is
        // never added, since adding happens at that quote.
        inside = !inside;
    }
    return items;
}

std::vector<std::string> normalize_overlay_items(const std::vector<std::string>& items) {
    std::vector<std::string> ordered;
    // Walking the fixed order instead of the input means that the order written in the file has no
    // effect and duplicates collapse into one.
    for (std::string_view name : kOverlayItemOrder) {
        if (std::find(items.begin(), items.end(), name) != items.end()) ordered.emplace_back(name);
    }
    // Guarantees at least one item, so the line has something to ask for.
    if (ordered.empty()) ordered.emplace_back(kOverlayItemOrder[0]);
    return ordered;
}

OverlayTextConfig default_overlay_text_config(bool enabled) {
    return OverlayTextConfig{enabled, default_overlay_items(), 1.0};
}

std::string profile_voltage_mv_from_id(std::string_view profile_id) {
    // The bound is written as at + 1 < size because size - 1 would wrap for an empty id.
    for (std::size_t at = 0; at + 1 < profile_id.size(); ++at) {
        if (ascii_lower(profile_id[at]) != 'm' || ascii_lower(profile_id[at + 1]) != 'v') continue;
        std::size_t start = at;
        while (start > 0 && is_ascii_digit(profile_id[start - 1])) --start;
        // The first "mv" with digits right before it wins: "mv-900mV" skips the bare one and gives
        // "900". Only the unbroken run of digits is taken.
        if (start < at) return std::string(profile_id.substr(start, at - start));
    }
    return {};
}

OverlayTextConfig read_overlay_text_config_file(const char* path, bool env_fallback) {
    OverlayLineReader reader(path);
    // Without a file the environment's answer alone decides whether the overlay is on.
    if (!reader.is_open()) return default_overlay_text_config(env_fallback);
    bool file_enabled = env_fallback;
    double scale = 1.0;
    std::vector<std::string> items;
    std::string_view line, key, value;
    while (reader.next_line(line)) {
        if (!split_setting(line, key, value)) continue;
        // The item parser gets the whole line because it looks for the brackets itself. For a
        // repeated key the last line counts.
        if (key == "items") items = parse_overlay_items_line(line);
        else if (key == "scale") scale = parse_overlay_scale(value);
        else if (key == "enabled") file_enabled = value_is_true(value);
    }
    // The file can turn the overlay on but not off: with env_fallback true, "enabled = false"
    // still gives an enabled config.
    return OverlayTextConfig{file_enabled || env_fallback,
                             items.empty() ? default_overlay_items() : normalize_overlay_items(items), scale};
}

OverlayGpuState read_overlay_gpu_state_file(const char* path) {
    OverlayGpuState state;
    OverlayLineReader reader(path);
    std::string_view line, key, value;
    while (reader.next_line(line)) {
        if (!split_setting(line, key, value)) continue;
        if (key == "framegen_active") {
            state.framegen_active = value_is_true(value);
        } else if (key == "profile_tier") {
            // An empty tier leaves the struct's initial value in place, whereas the other texts
            // are overwritten even by an empty value.
            if (!value.empty()) state.profile_tier = value;
        } else {
            for (const StateTextField& field : kStateTextFields) {
                if (key == field.key) state.*field.field = value;
            }
        }
    }
    // This has to wait until the loop is done, since profile_id may follow voltage_mv in the file.
    // A voltage in the id replaces the reported one: voltage_mv 900 with an id containing "875mv"
    // shows 875.
    if (std::string voltage = profile_voltage_mv_from_id(state.profile_id); !voltage.empty()) {
        state.voltage_mv = std::move(voltage);
    }
    return state;
}

// ---- The line ----

std::uint64_t median_fps_from_present_frametime_locked(FrameTimeHistory& history, std::uint64_t frametime_us) {
    // A zero is not stored, so it neither takes a slot nor reaches the division below.
    if (frametime_us == 0) return 0;
    history.frametimes_us[history.next_index] = frametime_us;
    // The index wraps, so once the history is full each new time replaces the oldest one.
    history.next_index = (history.next_index + 1) % FrameTimeHistory::kSlots;
    history.filled = std::min(history.filled + 1, FrameTimeHistory::kSlots);

    std::array<std::uint64_t, FrameTimeHistory::kSlots> values;
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < history.filled; ++i) {
        // Skipping zeros keeps the median above zero, which the division relies on.
        if (history.frametimes_us[i] != 0) values[count++] = history.frametimes_us[i];
    }
    if (count == 0) return 0;
    // For an even count this is the upper of the two middle values.
    auto middle = values.begin() + count / 2;
    // Only the middle element has to be in its sorted place, so a full sort is not needed.
    std::nth_element(values.begin(), middle, values.begin() + count);
    // Half the median is added below so that the division rounds to nearest: 16,667 us gives
    // 1,008,333 / 16,667 = 60, where plain division would give 59. A median above 2,000,000 us
    // rounds to 0, which the text functions show as "n/a".
    const std::uint64_t median = *middle;
    // Cannot overflow: median / 2 is at most 2^63.
    return (median / 2 + 1'000'000) / median;
}

std::string overlay_value_or_na(std::string_view value) { return value.empty() ? "n/a" : std::string(value); }

// The word "n/a" in either case counts as missing, just like an empty or blank text.
bool overlay_value_missing(std::string_view value) {
    std::string_view text = trim_ascii(value);
    return text.empty() || equals_ignoring_case(text, "n/a");
}

std::string overlay_optional_value(std::string_view value, std::string_view unit) {
    if (overlay_value_missing(value)) return {};
    std::string_view text = trim_ascii(value);
    // A unit already present is not doubled: with "%", both "45" and "45%" give "45%". The unit
    // passed in brings its own leading space where one is wanted.
    if (ends_with_ignoring_case(text, unit)) return std::string(text);
    return std::string(text) + std::string(unit);
}

std::string overlay_combined_latency_value(std::string_view latency_ms, std::string_view display_latency_ms) {
    // The first latency is required: if it is missing or unreadable the result is empty, even when
    // a display latency exists. The display latency is only added when it can be read.
    if (overlay_value_missing(latency_ms)) return {};
    std::int64_t total = 0;
    // Only whole milliseconds count, because parsing stops at the decimal point: "12.7" and "5.9"
    // add up to 17.
    if (parse_leading_int32(trim_ascii(latency_ms), total) != ParsedNumber::ok) return {};
    std::int64_t display = 0;
    if (!overlay_value_missing(display_latency_ms) &&
        parse_leading_int32(trim_ascii(display_latency_ms), display) == ParsedNumber::ok) {
        total += display;  // two 32-bit numbers: the 64-bit sum cannot overflow
    }
    return std::to_string(total);
}

std::string overlay_signed_value(std::string_view value) {
    if (overlay_value_missing(value)) return {};
    std::string_view text = trim_ascii(value);
    // The unit is cut off so that the caller can append it in one form; "-50 mV" becomes "-50".
    if (text.size() >= 2 && ends_with_ignoring_case(text, "mv")) text = trim_ascii(text.substr(0, text.size() - 2));
    std::int64_t number = 0;
    // A number too large to be an offset is shown as written rather than as a clamped value.
    if (parse_leading_int32(text, number) != ParsedNumber::ok) return std::string(text);
    // A negative number brings its own minus, so only the plus is added, for zero as well: "0"
    // becomes "+0".
    return (number < 0 ? "" : "+") + std::to_string(number);
}

// The space goes in only between two non-empty parts, so an item left out leaves no gap.
void append_overlay_part(std::string& line, std::string_view part) {
    if (part.empty()) return;
    if (!line.empty()) line += ' ';
    line += part;
}

std::string overlay_fps_value_text(std::string_view value, std::uint64_t fps) {
    std::string_view text = trim_ascii(value);
    // A text from the state file takes precedence over the measured rate, which is used only when
    // that text is empty.
    if (!text.empty()) {
        if (text.size() > 2 && ends_with_ignoring_case(text, "fps")) return std::string(text);
        return std::string(text) + " FPS";
    }
    // A rate of 0 means that no measurement is available.
    return fps != 0 ? decimal(fps) + " FPS" : "n/a FPS";
}

std::string overlay_fps_text(std::uint64_t fps, const OverlayGpuState& state) {
    return overlay_fps_value_text(state.present_fps, fps);
}

std::string overlay_framegen_fps_text(std::uint64_t fps, const OverlayGpuState& state) {
    std::string_view text = trim_ascii(state.framegen_fps);
    if (!text.empty()) {
        // The unit is removed because the item adds " FG" itself: "120 FPS" becomes "120", and a
        // bare "fps" ends up as "n/a".
        if (text.size() > 2 && ends_with_ignoring_case(text, "fps")) text = trim_ascii(text.substr(0, text.size() - 3));
        return text.empty() ? "n/a" : std::string(text);
    }
    return fps != 0 ? decimal(fps) : "n/a";
}

bool overlay_parse_fps_value(std::string_view value, double& out) {
    std::string_view text = trim_ascii(value);
    if (text.empty() || equals_ignoring_case(text, "n/a")) return false;
    if (text.size() > 2 && ends_with_ignoring_case(text, "fps")) text = trim_ascii(text.substr(0, text.size() - 3));
    double rate = 0;
    // A NaN or a number beyond the double range is not a frame rate.
    if (parse_leading_double(text, rate) != ParsedNumber::ok || !(rate > 0)) return false;
    // Written only on success, so a caller's variable keeps its value when the text is refused.
    out = rate;
    return true;
}

std::string compact_profile_tier(std::string_view tier) {
    std::string_view text = trim_ascii(tier);
    // The exact comparison makes a difference: "stock" gives "DEF", but "STOCK" falls through to
    // the shortening below and stays "STOCK".
    if (text.empty() || std::find(std::begin(kDefaultTierTexts), std::end(kDefaultTierTexts), text) !=
                            std::end(kDefaultTierTexts)) {
        return "DEF";
    }
    for (const auto& [name, label] : kTierLabels) {
        if (equals_ignoring_case(text, name)) return std::string(label);
    }
    // substr clips the count to the text's length, so tiers shorter than the limit are kept whole.
    // "overclocked" becomes "OVERCL".
    std::string label(text.substr(0, kTierLabelBytes));
    std::transform(label.begin(), label.end(), label.begin(), ascii_upper);
    return label;
}

std::string compose_overlay_line(const OverlayTextConfig& config, std::uint64_t fps, const OverlayGpuState& state) {
    if (!config.enabled) return {};
    std::string line;
    // The outer loop runs over the configured items, which therefore set the order of the parts.
    for (const std::string& name : config.items) {
        for (const OverlayItem& item : kOverlayItems) {
            if (item.name == name) append_overlay_part(line, item.part(fps, state));
        }
    }
    // An enabled overlay never yields an empty line, so an empty result means that it is disabled.
    return line.empty() ? "DZ WAITING" : line;
}

// ---- Process-wide caches ----

OverlayTextSource::OverlayTextSource(SteadyClockUs steady_now_us)
    : steady_now_us_(steady_now_us), config_(default_overlay_text_config(false)) {}

// On unless the environment says a false word, whereas env_fallback_enabled is off unless it says
// a true one. With no variable set, this is true and the fallback false, which leaves the decision
// to the config file. The environment is read once, so later changes to it are not noticed.
bool OverlayTextSource::enabled() {
    std::call_once(env_default_once_, [this] { env_default_ = !value_is_false(overlay_env_value()); });
    // -1 means no override, 0 forces off and 1 forces on, ahead of the environment's answer.
    int forced = visibility_override();
    return forced < 0 ? env_default_ : forced == 1;
}

bool OverlayTextSource::env_fallback_enabled() {
    std::call_once(env_fallback_once_, [this] { env_fallback_ = value_is_true(overlay_env_value()); });
    int forced = visibility_override();
    return forced < 0 ? env_fallback_ : forced == 1;
}

int OverlayTextSource::visibility_override() {
    // Held during the file read as well, so threads arriving at the same time wait for one read
    // instead of each doing their own.
    std::lock_guard lock(override_mutex_);
    const std::uint64_t now = steady_now_us_();
    if (!cache_expired(override_last_check_us_, now, kOverrideRefreshUs)) return override_state_;
    // Reset before reading, so that a removed file or an unknown word ends an earlier override
    // instead of leaving it in force.
    override_state_ = -1;
    override_last_check_us_ = now;
    // The path is worked out once and kept; the lock above protects this flag and the string.
    if (!override_path_resolved_) {
        override_path_ = overlay_runtime_path(kOverlayOverrideFile);
        override_path_resolved_ = true;
    }
    OverlayLineReader reader(override_path_.c_str());
    std::string_view first_line;
    // Only the first line of the file counts.
    if (reader.next_line(first_line)) {
        if (value_is_true(first_line)) override_state_ = 1;
        else if (value_is_false(first_line)) override_state_ = 0;
    }
    return override_state_;
}

OverlayTextConfig OverlayTextSource::read_config() {
    // Asked before the config file is opened, so an override of 0 or a false word in the
    // environment beats whatever the file says.
    if (!enabled()) return default_overlay_text_config(false);
    bool env_fallback = env_fallback_enabled();
    return read_overlay_text_config_file(overlay_config_path().c_str(), env_fallback);
}

OverlayTextConfig OverlayTextSource::config(std::uint64_t now_us) {
    // Held while read_config runs, which takes override_mutex_ further down. Callers get a copy,
    // so they can use the settings after the lock is released.
    std::lock_guard lock(config_mutex_);
    if (cache_expired(config_last_read_us_, now_us, kCacheRefreshUs)) {
        config_ = read_config();
        config_last_read_us_ = now_us;
        // Stored atomically so that user_scale() can read it without config_mutex_. Relaxed order
        // is enough because the number stands alone and announces no other data.
        user_scale_.store(config_.scale, std::memory_order_relaxed);
    }
    return config_;
}

// Composes anew on each call from the given state; only the settings come from a cache.
std::string OverlayTextSource::build_line(std::uint64_t fps, const OverlayGpuState& state, std::uint64_t now_us) {
    return compose_overlay_line(config(now_us), fps, state);
}

void OverlayTextSource::cached_line(std::uint64_t fps, std::uint64_t now_us, std::string& line) {
    std::lock_guard lock(file_mutex_);
    // The fps argument matters only when the line is rebuilt. In between, the stored text is
    // returned with the older rate.
    if (cache_expired(line_last_read_us_, now_us, kCacheRefreshUs)) {
        OverlayTextConfig settings = config(now_us);
        // A disabled line is empty whatever the state says: the state file is left unread.
        last_text_ = settings.enabled ? compose_overlay_line(settings, fps, read_overlay_gpu_state()) : std::string();
        line_last_read_us_ = now_us;
    }
    // Assigning into the caller's string lets it reuse its storage from call to call.
    line.assign(last_text_);
}

// Changes only when config() re-reads the settings, so a new scale appears after the next refresh,
// not at the moment the file is edited.
double OverlayTextSource::user_scale() const { return user_scale_.load(std::memory_order_relaxed); }

OverlayTextSource& overlay_text_source() {
    // The object is never deleted, so its mutexes and strings stay usable for threads still
    // running while static objects are destroyed at exit. The language makes the first call's
    // initialisation happen once even with several threads.
    static OverlayTextSource* const source = new OverlayTextSource(now_monotonic_us);
    return *source;
}

bool overlay_enabled() { return overlay_text_source().enabled(); }
OverlayTextConfig overlay_text_config(std::uint64_t now_us) { return overlay_text_source().config(now_us); }

// Resolves the path and reads the file on every call; the limit on how often that happens lies in
// cached_line.
OverlayGpuState read_overlay_gpu_state() {
    return read_overlay_gpu_state_file(overlay_runtime_path(kOverlayStateFile).c_str());
}

void cached_overlay_text(std::uint64_t fps, std::uint64_t now_us, std::string& line) {
    overlay_text_source().cached_line(fps, now_us, line);
}

double overlay_user_scale() { return overlay_text_source().user_scale(); }

}  // namespace dzlayer
