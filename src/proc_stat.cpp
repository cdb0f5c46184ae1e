/*
 * Cuts a stat line after its last ")" and picks the start time out of the remainder by counting
 * fields. Both functions return views into the caller's text, which has to outlive them.
 */
#include "proc_stat.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string_view> proc_stat_field(std::string_view rest) {
    // Fields 1 and 2 are cut off with the name, so field 22 becomes number 22 - 2 = 20.
    constexpr int start_time_field = 20;
    int field = 0;
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && is_blank(rest[at])) ++at;
        if (at == rest.size()) break;
        std::size_t end = at;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        if (++field == start_time_field) return rest.substr(at, end - at);
        at = end;
    }
    return std::nullopt;
}

std::optional<std::string_view> proc_stat_rest(std::string_view line) {
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    return line.substr(close + 1);
}
