// Fields of a /proc/<pid>/stat line. The process name (field 2) is in parentheses and may
// itself hold blanks and parentheses, so fields are counted after the line's last ")".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// The start time text (field 22 of the line): the 20th whitespace-separated field of `rest`,
// which is what follows the last ")" of the line. None when there are fewer fields.
std::optional<std::string_view> proc_stat_field(std::string_view rest);

// What follows the last ")" of a whole stat line; none when the line has no ")".
std::optional<std::string_view> proc_stat_rest(std::string_view line);

// The start time text of a whole stat line; none when it has no ")" or too few fields.
std::optional<std::string_view> proc_stat_start_time(std::string_view line);

// The start time of a whole stat line in clock ticks; none when it has no start time or that
// field is not a decimal number within 64 bits.
std::optional<std::uint64_t> proc_stat_start_ticks(std::string_view line);

// /proc/<pid>/stat, read as a file the process controls (bounded, never blocking), or the
// read's error text.
Result<std::string> read_proc_stat(std::uint32_t pid);
