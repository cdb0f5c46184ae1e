/*
 * Checks format_log_line, which turns whole seconds since the epoch, a level word and a message
 * into one line with the time in UTC, closed by a line feed. A time of -5 comes out as the epoch
 * itself, and a line feed inside the message stays as it is.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace {

struct LogCase {
    const char* name;
    std::int64_t seconds;
    const char* level;
    const char* message;
    const char* expected;
};

TEST(LogLine, FormatsTimestampLevelAndMessage) {
    const LogCase cases[] = {
        {"plain", 1796871013, "INFO", "listening on /run/vuzazazide.sock",
         "2026-12-10T02:50:13Z INFO vuzazazide: listening on /run/vuzazazide.sock\n"},
        // 12:00:00.999 arrives here already truncated to whole seconds.
        {"noon", 1796904000, "WARN", "x", "2026-12-10T12:00:00Z WARN vuzazazide: x\n"},
        {"before epoch", -5, "INFO", "early", "1970-01-01T00:00:00Z INFO vuzazazide: early\n"},
        {"empty message", 0, "ERROR", "", "1970-01-01T00:00:00Z ERROR vuzazazide: \n"},
        {"embedded line feed", 0, "INFO", "a\nb", "1970-01-01T00:00:00Z INFO vuzazazide: a\nb\n"},
        {"last second of year 9999", 253402300799, "INFO", "m", "9999-12-31T23:59:59Z INFO vuzazazide: m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.seconds, c.level, c.message), c.expected) << c.name;
    }
}

TEST(LogLine, LevelWordIsNeverPadded) {
    // The timestamp takes 20 characters and one space follows, so the level begins at offset 21
    // whatever its length.
    EXPECT_EQ(format_log_line(0, "INFO", "m").find("INFO vuzazazide: "), 21u);
    EXPECT_EQ(format_log_line(0, "ERROR", "m").find("ERROR vuzazazide: "), 21u);
}

}  // namespace
