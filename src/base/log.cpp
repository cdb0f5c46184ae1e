/*
 * Builds one UTC-stamped line per event and writes it to standard error. log_message reads the
 * clock, has format_log_line make the whole line, and takes the mutex just for the write, so
 * threads that use this lock do not mix their lines. lock_stderr and unlock_stderr hand the same
 * mutex to other writers; it is not recursive, so a thread that holds it must not call
 * log_message.
 */
#include "base/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

// Created on first use, so logging also works while other static objects are still being built.
std::mutex& stderr_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Writes all bytes, retrying interrupted and short writes; other errors drop the rest.
void write_all_stderr(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string format_log_line(std::int64_t unix_seconds, std::string_view level, std::string_view message) {
    std::time_t seconds = unix_seconds < 0 ? 0 : static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // gmtime_r fails when the year does not fit an int; the line is then stamped
    // 1970-01-01T00:00:00Z instead of being lost.
    if (gmtime_r(&seconds, &parts) == nullptr) {
        seconds = 0;
        gmtime_r(&seconds, &parts);
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string line;
    line.reserve(40 + message.size());
    line += stamp;
    line += ' ';
    line += level;
    line += " vuzazazide: ";
    line += message;
    line += '\n';
    return line;
}

void log_message(std::string_view level, std::string_view message) {
    // Whole seconds, truncated toward the past; a clock before the epoch counts as 0.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    std::string line = format_log_line(seconds, level, message);
    std::lock_guard lock(stderr_mutex());
    write_all_stderr(line);
}

void lock_stderr() { stderr_mutex().lock(); }
void unlock_stderr() { stderr_mutex().unlock(); }
