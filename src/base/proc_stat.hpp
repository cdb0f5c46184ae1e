// Fields of a /proc/<pid>/stat line. The process name (field 2) is in parentheses and may
// itself hold blanks and parentheses, so fields are counted after the line's last ")".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Field `number` of a whole stat line, numbered as the kernel documents them: 1 the pid, 2 the
// name in parentheses, 3 the state, 9 the flags, 14 and 15 the user and system time, 22 the
// start time. Fields from 3 on are counted after the line's last ")"; none for fields 1 and 2,
// for a line without ")" and for one with fewer fields.
std::optional<std::string_view> proc_stat_field(std::string_view line, int number);

// The same field as a decimal number (digits only) within 64 bits; none otherwise.
std::optional<std::uint64_t> proc_stat_number(std::string_view line, int number);

// The start time text of a whole stat line; none when it has no ")" or too few fields.
std::optional<std::string_view> proc_stat_start_time(std::string_view line);

// The start time of a whole stat line in clock ticks; none when it has no start time or that
// field is not a decimal number within 64 bits.
std::optional<std::uint64_t> proc_stat_start_ticks(std::string_view line);

// /proc/<pid>/stat, read as a file the process controls (bounded, never blocking), or the
// read's error text.
Result<std::string> read_proc_stat(std::uint32_t pid);
