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

TEST(Utf8Text, TrimmedTextTrimsUnicodeWhiteSpaceAndRejectsBrokenUtf8) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  /srv/x \t\n", "/srv/x"},
        {"\u00a0\u3000x y\u2029", "x y"},
        {"   ", ""},
        {"caf\u00e9", "caf\u00e9"},
        {"\xff", std::nullopt},
        {"a\xc0\xaf", std::nullopt},      // overlong "/"
        {"\xed\xa0\x80", std::nullopt},   // surrogate
        {"\xf4\x90\x80\x80", std::nullopt},  // above U+10FFFF
        {"x\xe2\x82", std::nullopt},      // cut short
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trimmed_utf8_text(input), expected) << input;
}

TEST(Utf8Decode, ReadsOneSequenceOrItsMaximalValidBeginning) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t code_point;
        bool valid;
    };
    const Case cases[] = {
        {"A", 1, U'A', true},
        {"\xC3\xA9", 2, 0xE9, true},
        {"\xE2\x80\xA8", 3, 0x2028, true},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, true},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, true},
        {"\xC0\xAF", 1, 0xFFFD, false},          // overlong: the lead starts nothing
        {"\xE0\x9F\xBF", 1, 0xFFFD, false},      // overlong three-byte form
        {"\xED\xA0\x80", 1, 0xFFFD, false},      // surrogate
        {"\xF4\x90\x80\x80", 1, 0xFFFD, false},  // above U+10FFFF
        {"\xE2\x80", 2, 0xFFFD, false},           // cut off by the end
        {"\xF0\x9F\x98" "A", 3, 0xFFFD, false},  // cut off by another character
        {"\x80", 1, 0xFFFD, false},
    };
    for (const auto& c : cases) {
        const Utf8Sequence sequence = decode_utf8(c.bytes, 0);
        EXPECT_EQ(sequence.length, c.length) << c.bytes;
        EXPECT_EQ(sequence.code_point, c.code_point) << c.bytes;
        EXPECT_EQ(sequence.valid, c.valid) << c.bytes;
    }
}

TEST(Utf8Text, ABoundaryMovesBackOnlyToTheStartOfTheSequenceItFallsIn) {
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t boundary;
    };
    const Case cases[] = {
        {"ab", 1, 1},
        {"a\xE2\x82\xAC", 1, 1},                 // before a whole character
        {"a\xE2\x82\xAC", 2, 1},                 // inside it
        {"a\xE2\x82\xAC", 3, 1},
        {"a\xE2\x82\xAC", 4, 4},                 // the end
        {"a\xF0\x9F\x98\x80" "b", 4, 1},        // the last byte of four
        {"a" + std::string(8, '\x80') + "b", 8, 5},  // stray continuation bytes: three at most
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_boundary_before(c.text, c.at), c.boundary) << c.at;
}

TEST(Utf8Text, BoundedTextIsOneToMaxBytesWithoutControls) {
    EXPECT_TRUE(is_bounded_text("steam:570", 9));
    EXPECT_FALSE(is_bounded_text("steam:570", 8));
    EXPECT_FALSE(is_bounded_text("", 8));
    EXPECT_FALSE(is_bounded_text("a\x7F", 8));
    EXPECT_FALSE(is_bounded_text("a\xC2\x85", 8));
    EXPECT_FALSE(is_bounded_text("a\xFF", 8));
    EXPECT_TRUE(is_bounded_text("a\xC2\xA0", 8));
}

}  // namespace
