// The daemon's one log function: a timestamped line per event on standard error; and the sink
// that steps write their informational lines to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Writes "<UTC timestamp> <level> vuzazazide: <message>\n" to standard error as one write
// under the process-wide standard-error lock. Level is "INFO", "WARN" or "ERROR".
void log_message(std::string_view level, std::string_view message);

// The line log_message writes for a wall-clock time in whole seconds since the epoch
// (negative times count as the epoch).
std::string format_log_line(std::int64_t unix_seconds, std::string_view level, std::string_view message);

// The standard-error lock: anything else that writes whole lines to standard error takes it too.
void lock_stderr();
void unlock_stderr();

// Where a step sends its informational lines (the engine console, the daemon log, a test).
struct LogSink {
    std::function<void(const std::string&)> write;
    void line(const std::string& text) const {
        if (write) write(text);
    }
};
