// Fields of a /proc/<pid>/stat line. The process name (field 2) is in parentheses and may
// itself hold blanks and parentheses, so fields are counted after the line's last ")".
#pragma once

#include <optional>
#include <string_view>

// The start time text (field 22 of the line): the 20th whitespace-separated field of `rest`,
// which is what follows the last ")" of the line. None when there are fewer fields.
std::optional<std::string_view> proc_stat_field(std::string_view rest);

// What follows the last ")" of a whole stat line; none when the line has no ")".
std::optional<std::string_view> proc_stat_rest(std::string_view line);
