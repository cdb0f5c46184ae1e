// Test support for the deep-sleep watcher: a fresh process-wide record, and the daemon's log
// lines reduced to "LEVEL message" so that tests compare them without time stamps.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "rtd3/state.hpp"

namespace vztest {

inline void reset_deep_sleep_state() {
    std::lock_guard lock(deep_sleep_mutex());
    deep_sleep_state() = DeepSleepState{};
}

// "INFO deep sleep: ..." for every log line in text; other lines are kept whole.
inline std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string marker = " vuzazazide: ";
        std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            messages.push_back(line);
            continue;
        }
        std::size_t level = line.rfind(' ', at - 1);
        messages.push_back(line.substr(level + 1, at - level - 1) + " " + line.substr(at + marker.size()));
    }
    return messages;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace vztest
