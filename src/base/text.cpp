/*
 * Formats numbers and joins short texts, without shared state. The fixed-decimal functions go
 * through formatted, and status_message builds on join_part_lines and trim_ascii_whitespace. The
 * trimmed result is a view into the argument, which must outlive it.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// snprintf returns the length it needed even when it cut the text. 1e300 with two decimals takes
// over 300 characters, so a result that does not fit is written again into a string of the right
// size.
std::string formatted(const char* format, double x) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, x);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
    // The extra byte holds the NUL that snprintf writes; resize takes it off again.
    std::string large(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(large.data(), large.size(), format, x);
    large.resize(static_cast<std::size_t>(n));
    return large;
}

}  // namespace

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// "a\r\nb\n" gives "a | b", as a final line feed opens no further line, but an empty line inside
// the text keeps its place between two separators.
std::string join_part_lines(std::string_view text) {
    std::string joined;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A flag rather than joined.empty() decides this, so an empty first line still gets its
        // separator.
        if (!first) joined += " | ";
        joined += line;
        first = false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return joined;
}

std::string status_message(std::string_view message, const std::vector<std::optional<std::string>>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!part) continue;
        const std::string line = join_part_lines(*part);
        if (line.empty()) continue;
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    const std::string_view head = trim_ascii_whitespace(message);
    if (head.empty()) return joined;
    if (joined.empty()) return std::string(head);
    return std::string(head) + " | " + joined;
}

// Adding 0.0 turns negative zero into zero, so -0.3 gives "0" and not "-0". Under the default
// rounding mode 2.5 gives "2".
std::string rounded_text(double x) { return formatted("%.0f", std::nearbyint(x) + 0.0); }
std::string one_decimal_text(double x) { return formatted("%.1f", x); }
std::string two_decimal_text(double x) { return formatted("%.2f", x); }

std::string shortest_text(double x) {
    // Without an exponent the smallest doubles run to about 330 characters, which this size holds.
    char buffer[400];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
    if (ec != std::errc()) return formatted("%g", x);
    return std::string(buffer, ptr);
}

// to_string writes the minus itself, so just the plus is added.
std::string sign_text(std::int64_t value) { return (value >= 0 ? "+" : "") + std::to_string(value); }
