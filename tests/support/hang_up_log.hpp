// Test support: reading what the daemon's log tells of answers not delivered because their
// clients hung up. A few are logged whole per window; the rest come as one summary line per
// window: "<n> more answers not delivered: their clients had gone (<name> <count>, ...)".
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace vztest {

inline constexpr const char* kHangUpSummaryPart = " more answers not delivered: their clients had gone (";

// The whole line of an answer not delivered for a request that was carried out, or (carried_out
// false) that was answered with an error.
inline std::string answer_not_delivered(const std::string& method, bool carried_out = true) {
    return method + (carried_out ? " carried out" : " answered with an error") +
           "; its answer was not delivered: client has gone";
}

// How many hang-ups the log tells of with `whole_line` (a part of the whole line) or under
// `name` in a summary.
inline std::size_t hang_ups_told(const std::string& log, const std::string& whole_line, const std::string& name) {
    std::size_t told = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(whole_line) != std::string::npos) {
            ++told;
            continue;
        }
        auto summary = line.find(kHangUpSummaryPart);
        if (summary == std::string::npos || line.empty() || line.back() != ')') continue;
        std::string names = line.substr(summary + std::string(kHangUpSummaryPart).size());
        names.pop_back();
        for (std::size_t at = 0; at < names.size();) {
            std::size_t end = names.find(", ", at);
            if (end == std::string::npos) end = names.size();
            std::string entry = names.substr(at, end - at);
            std::size_t blank = entry.rfind(' ');
            if (blank != std::string::npos && entry.substr(0, blank) == name) told += std::stoul(entry.substr(blank + 1));
            at = end + 2;
        }
    }
    return told;
}

}  // namespace vztest
