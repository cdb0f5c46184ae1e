// FloodLog on an injected clock: which events are logged whole, what the summaries say and when
// they come.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/flood_log.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = FloodLog::Clock;

std::string flood_summary(std::size_t count, const std::string& names) {
    return std::to_string(count) + " more (" + names + ")";
}

// The messages of the log lines in text, without their timestamps and levels.
std::vector<std::string> logged_messages(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = " WARN vuzazazide: ";
        auto at = line.find(prefix);
        found.push_back(at == std::string::npos ? "<" + line + ">" : line.substr(at + prefix.size()));
    }
    return found;
}

TEST(FloodLog, LogsAFewWholePerWindowAndSummarisesTheRestWhenItHasPassed) {
    FloodLog log(2, 10s, flood_summary);
    const Clock::time_point start{};
    testing::internal::CaptureStderr();
    log.note("a 1", "a", start);
    log.note("b 1", "b", start + 1s);
    log.note("b 2", "b", start + 2s);
    log.note("a 2", "a", start + 3s);
    log.note("b 3", "b", start + 4s);
    EXPECT_EQ(log.flush_due(start + 9s), std::optional(start + 10s));  // not yet: the window is open
    EXPECT_EQ(log.flush_due(start + 10s), std::nullopt);               // told, and no window is open
    // A later event opens a new window of its own.
    log.note("a 3", "a", start + 30s);
    log.note("a 4", "a", start + 31s);
    log.note("a 5", "a", start + 32s);
    // Its summary comes with the first event after it, when nothing asked before.
    log.note("c 1", "c", start + 45s);
    log.flush();
    log.flush();  // nothing counted any more
    EXPECT_EQ(logged_messages(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"a 1", "b 1", "3 more (b 2, a 1)", "a 3", "a 4", "1 more (a 1)", "c 1"}));
}

// Whoever writes the summaries learns of each window as it opens, once per window, so that it
// can wake when the window ends instead of with the next event.
TEST(FloodLog, TellsWhenAWindowOpensOncePerWindow) {
    FloodLog log(1, 10s, flood_summary);
    const Clock::time_point start{};
    std::size_t opened = 0;
    log.on_window_open([&] { ++opened; });
    testing::internal::CaptureStderr();
    log.note("a 1", "a", start);
    log.note("a 2", "a", start + 1s);
    log.note("a 3", "a", start + 9s);
    EXPECT_EQ(opened, 1u);
    EXPECT_EQ(log.flush_due(start + 9s), std::optional(start + 10s));
    // The summary is due at the window's end; writing it opens no window.
    EXPECT_EQ(log.flush_due(start + 10s), std::nullopt);
    EXPECT_EQ(opened, 1u);
    // The next event opens the next window, and says so again.
    log.note("a 4", "a", start + 25s);
    EXPECT_EQ(opened, 2u);
    EXPECT_EQ(log.flush_due(start + 25s), std::optional(start + 35s));
    // A window that passed without anyone asking closes with the next event, which opens one.
    log.note("a 5", "a", start + 40s);
    EXPECT_EQ(opened, 3u);
    log.flush();
    EXPECT_EQ(logged_messages(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"a 1", "2 more (a 2)", "a 4", "a 5"}));
}

TEST(FloodLog, NamesBeyondTheFirstEightAreToldTogetherAndNamelessEventsOnlyCounted) {
    FloodLog log(0, 10s, flood_summary);
    const Clock::time_point start{};
    testing::internal::CaptureStderr();
    for (int name = 0; name < 12; ++name) log.note("whole", "n" + std::to_string(name), start);
    log.note("whole", "n0", start);
    log.note("whole", "n11", start);
    log.note("whole", "", start);
    log.flush();
    EXPECT_EQ(logged_messages(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"15 more (n0 2, n1 1, n2 1, n3 1, n4 1, n5 1, n6 1, n7 1, other 5)"}));
}

}  // namespace
