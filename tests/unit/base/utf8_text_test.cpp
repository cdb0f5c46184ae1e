// Lossy UTF-8 decoding and Unicode white-space trimming of request bytes.
#include <gtest/gtest.h>

#include "base/utf8_text.hpp"

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        // A truncated four-byte sequence is one maximal subpart.
        {"a\xF0\x9F\x98", "a" + fffd},
        {"\xF0\x9F\x98" "b", fffd + "b"},
        // Overlong forms and surrogates: every byte is its own subpart.
        {"\xC0\xAF", fffd + fffd},
        {"\xE0\x80\xAF", fffd + fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\x80", fffd + fffd},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceCodePointsAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t{\"a\": 1}\r\n", "{\"a\": 1}"},
        // No-break space, ideographic space, line separator, next line.
        {"\xC2\xA0" "1000" "\xE3\x80\x80", "1000"},
        {"\xE2\x80\xA8x y\xC2\x85", "x y"},
        {"\v\f \n", ""},
        {"", ""},
        // Zero-width space is not white space; U+FFFD neither.
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
        {fffd + " ", fffd},
        // A sequence cut off by the end is text, never read past: "\xE0\xA0" would decode as U+0800
        // only by reading beyond it.
        {"\xE0\xA0", "\xE0\xA0"},
        {" \xE2\x80", "\xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

}  // namespace
