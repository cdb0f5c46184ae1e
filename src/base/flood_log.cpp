/*
 * Limits repeated warnings by time window, with one mutex guarding the window's start and
 * counters. note opens a window, logs its first events whole and counts the others; close_window
 * writes the summary and resets the state. An expired window is closed by the next note or
 * flush_due, whichever comes first, since no timer runs here.
 */
#include "base/flood_log.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/sys.hpp"

FloodLog::FloodLog(std::size_t whole_lines, Clock::duration window, SummaryText summary)
    : whole_lines_(whole_lines), window_(window), summary_(summary) {}

void FloodLog::note(std::string_view message, std::string_view name, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (window_start_ && now - *window_start_ >= window_) close_window();
    if (!window_start_) {
        window_start_ = now;
        // Runs with mutex_ held, so a callback that entered this log again would deadlock.
        if (wake_) wake_();
    }
    // With whole_lines 3, ten events in one window give three full lines and a summary of seven.
    if (logged_ < whole_lines_) {
        ++logged_;
        log_message("WARN", message);
        return;
    }
    ++counted_;
    // A nameless event still counts in the summary's total.
    if (name.empty()) return;
    // Names come from clients: past kMaxNames of them, the rest are told together.
    if (std::none_of(counted_names_.begin(), counted_names_.end(), [&](const auto& entry) { return entry.first == name; }) &&
        counted_names_.size() >= kMaxNames) {
        // Names already listed keep their own count; "other" can become a ninth entry beside the
        // eight.
        name = "other";
    }
    auto known = std::find_if(counted_names_.begin(), counted_names_.end(),
                              [&](const auto& entry) { return entry.first == name; });
    if (known != counted_names_.end()) {
        ++known->second;
    } else {
        counted_names_.emplace_back(name, 1);
    }
}

std::optional<FloodLog::Clock::time_point> FloodLog::flush_due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (window_start_ && now - *window_start_ >= window_) close_window();
    if (!window_start_) return std::nullopt;
    return *window_start_ + window_;
}

void FloodLog::on_window_open(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void FloodLog::flush() {
    std::lock_guard lock(mutex_);
    // With nothing counted, this only resets the window and logs no summary.
    close_window();
}

void FloodLog::close_window() {
    if (counted_ > 0) {
        std::string names;
        for (const auto& [name, count] : counted_names_) {
            if (!names.empty()) names += ", ";
            names += name + " " + std::to_string(count);
        }
        log_message("WARN", summary_(counted_, names));
    }
    window_start_.reset();
    logged_ = 0;
    counted_ = 0;
    counted_names_.clear();
}

FloodLog::Clock::duration flood_log_window() {
    if (nonempty_env("VUZAZAZIDE_TEST_TIMINGS") != nullptr) return std::chrono::seconds(1);
    return std::chrono::seconds(10);
}
