// Short texts: ASCII trimming and messages joined with their parts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace {

TEST(AsciiText, TrimsOnlyTheSixAsciiBlanks) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // The texts with a NUL give their length, since a literal alone would end at its first NUL.
    // The blank behind that x goes, while the NUL in front stays.
    const Case cases[] = {
        {" \t\n\v\f\rBalanced \t\n\v\f\r", "Balanced"},
        {"  a b  ", "a b"},
        {" \t ", ""},
        // No-break space and a NUL byte are text, not ASCII white space.
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {std::string("\0x ", 3), std::string("\0x", 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_ascii_whitespace(c.text), c.trimmed) << c.text;
}

TEST(StatusMessage, MessagesJoinTheirPresentParts) {
    struct Case {
        std::string message;
        std::vector<std::optional<std::string>> parts;
        std::string expected;
    };
    // Absent and empty parts leave no separator behind, and an empty message leaves none in front.
    // Line breaks inside a part become separators, so "a\nb\r\nc" reads as a | b | c.
    const Case cases[] = {
        {"telemetry", {"2026-12-10 03:00:00", "temp=61.0C"}, "telemetry | 2026-12-10 03:00:00 | temp=61.0C"},
        {"  vf ", {std::nullopt, "", "a\nb\r\nc"}, "vf | a | b | c"},
        {"status", {}, "status"},
        {"", {"x", "y"}, "x | y"},
        {" ", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(status_message(c.message, c.parts), c.expected) << c.expected;
}

}  // namespace
