// Unsigned decimal numbers as the kernel, the driver and the environment write them: ASCII
// digits with an optional leading "+", nothing else (no blanks, no sign "-"), and no value
// larger than the type holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
