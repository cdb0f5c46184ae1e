// Log lines of events that can come in floods (connections refused over the cap, answers whose
// clients had hung up): a few are logged whole in each window, the rest are counted
// by name and told in one summary line once the window has passed. A flood then writes a few
// lines per window instead of one per event, and still says how many there were and of what.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FloodLog {
public:
    using Clock = std::chrono::steady_clock;
    // The summary line's message for `count` events that were not logged whole; `names` lists
    // their names, each with its count ("stop_runtime_profile 12, gpu_reset_fans 3"), and is
    // empty when the events carry no name.
    using SummaryText = std::string (*)(std::size_t count, const std::string& names);

    // A window opens with the first event after the previous one has passed and lasts `window`.
    FloodLog(std::size_t whole_lines, Clock::duration window, SummaryText summary);
    FloodLog(const FloodLog&) = delete;
    FloodLog& operator=(const FloodLog&) = delete;

    // One event: `message` is logged as a WARN line while its window has logged fewer than
    // whole_lines; otherwise the event is counted under `name`.
    void note(std::string_view message, std::string_view name, Clock::time_point now = Clock::now());

    // Logs the summary of a window that has passed. Returns when the open window passes, if
    // one is open: the next time this is worth calling.
    std::optional<Clock::time_point> flush_due(Clock::time_point now = Clock::now());

    // Called by note() each time it opens a window, so that whoever calls flush_due learns the
    // new time at once, also while it waits for nothing else: the window's summary is then
    // written when the window ends, not with whatever event comes next. It must not call back
    // into this log.
    void on_window_open(std::function<void()> wake);

    // Logs what is counted now, whether or not the window has passed (the daemon is ending).
    void flush();

private:
    // Names kept apart in a summary; the events of further names are told as "other".
    static constexpr std::size_t kMaxNames = 8;

    void close_window();

    const std::size_t whole_lines_;
    const Clock::duration window_;
    const SummaryText summary_;
    std::mutex mutex_;
    std::function<void()> wake_;
    std::optional<Clock::time_point> window_start_;
    std::size_t logged_ = 0;
    std::size_t counted_ = 0;
    std::vector<std::pair<std::string, std::size_t>> counted_names_;
};

// The window of the daemon's flood logs: 10 s, or 1 s when VUZAZAZIDE_TEST_TIMINGS is set.
FloodLog::Clock::duration flood_log_window();
