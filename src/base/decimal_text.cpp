/*
 * Parses unsigned decimals through one template for both widths, checking the characters before
 * converting.
 */
#include "base/decimal_text.hpp"

#include <algorithm>
#include <charconv>

namespace {

template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
    // Only one plus is dropped: "+" alone becomes empty and "++5" keeps a non-digit, so both give
    // nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Number value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow here: 4294967296 gives nullopt for 32 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text); }

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }
