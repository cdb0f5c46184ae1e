/*
 * Picks single fields out of a stat line by number. proc_stat_field finds the text and
 * proc_stat_number parses it; the start-time functions apply them to one fixed field. Returned
 * views point into the caller's line, so that text must outlive them.
 */
#include "base/proc_stat.hpp"

#include <charconv>

#include "base/bounded_file.hpp"

namespace {

// 52 numeric fields and a name of at most 16 bytes: far below this.
constexpr BoundedRead kStatLineLimit{.max_bytes = 64 * 1024};

bool stat_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr int proc_stat_start_time_field = 22;

}  // namespace

std::optional<std::string_view> proc_stat_field(std::string_view line, int number) {
    constexpr int first_after_name = 3;
    // In "7 (a) b) S 1" the last ")" follows the b, so field 3 is "S"; counting from the first one
    // would give "b)".
    std::size_t close = line.rfind(')');
    if (number < first_after_name || close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // Starts at 2, the number of the name, because the count goes up before it is compared.
    int field = first_after_name - 1;
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && stat_is_blank(rest[at])) ++at;
        if (at == rest.size()) break;
        std::size_t end = at;
        while (end < rest.size() && !stat_is_blank(rest[end])) ++end;
        if (++field == number) return rest.substr(at, end - at);
        at = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> proc_stat_number(std::string_view line, int number) {
    std::optional<std::string_view> field = proc_stat_field(line, number);
    if (!field || field->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
    // from_chars stops at the first non-digit without an error, so "12x" is caught by the end
    // check alone. A value above 64 bits sets the error, and a sign fails because the type is
    // unsigned.
    if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
    return value;
}

std::optional<std::string_view> proc_stat_start_time(std::string_view line) {
    return proc_stat_field(line, proc_stat_start_time_field);
}

std::optional<std::uint64_t> proc_stat_start_ticks(std::string_view line) {
    return proc_stat_number(line, proc_stat_start_time_field);
}

Result<std::string> read_proc_stat(std::uint32_t pid) {
    return read_bounded_file("/proc/" + std::to_string(pid) + "/stat", kStatLineLimit);
}
