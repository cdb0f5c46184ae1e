// Parsing request text: one document, the parser's own messages, and the nesting bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace {

// Wraps inner in depth pairs of square brackets, so nested(2) is [[]] and the nesting is exactly
// depth levels when inner is empty.
std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonDocument, BoundsNestingAndReportsWhereItStopped) {
    EXPECT_TRUE(parse_json_document(nested(128)).ok());
    auto too_deep = parse_json_document(nested(129));
    ASSERT_FALSE(too_deep.ok());
    // The brackets fill columns 1 to 129, so the column named is that of the first bracket beyond
    // the bound.
    EXPECT_EQ(too_deep.error(), "parse error at line 1, column 129: nesting deeper than 128 levels");

    // Objects count too; brackets inside strings do not.
    std::string objects;
    // The 127 objects stay one below the bound. Their innermost value is a string holding three
    // brackets, a brace and an escaped quote; counting those four openers would give 131 levels,
    // and taking the escaped quote for the end of the string would break the text.
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "\"[[[{\\\"\"";
    for (int i = 0; i < 127; ++i) objects += "}";
    EXPECT_TRUE(parse_json_document(objects).ok());

    auto second_line = parse_json_document("[\n" + nested(128) + "]");
    ASSERT_FALSE(second_line.ok());
    EXPECT_EQ(second_line.error(), "parse error at line 2, column 128: nesting deeper than 128 levels");

    // A megabyte of open brackets is refused, not built.
    EXPECT_FALSE(parse_json_document(std::string(1048576, '[')).ok());
}

TEST(ParseJsonDocument, AnswersTheParsersDescriptionWithPosition) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    // A number overflow is placed at the last character of the number: in [1e999] the bracket is
    // column 1 and the final 9 is column 6.
    const Case cases[] = {
        {"{x", "parse error at line 1, column 2: syntax error while parsing object key"},
        {"{\"method\":\"status\"} x", "parse error at line 1, column 21: syntax error while parsing value"},
        {"{\"a\":\n  tru}", "parse error at line 2, column 6: syntax error while parsing value"},
        // The library names no position for a number too large for a double; the answer does.
        {"[1e999]", "parse error at line 1, column 6: number overflow parsing '1e999'"},
        {"{\"a\":\n -1e999 }", "parse error at line 2, column 7: number overflow parsing '-1e999'"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_document(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        // Searching backwards from position 0 can match only at the very start, so this compares
        // the beginning and leaves the rest of the library's wording open.
        EXPECT_EQ(parsed.error().rfind(c.message_start, 0), 0u) << parsed.error();
    }
}

TEST(ParseJsonDocument, RefusesANulByteWherever) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;
    };
    // The s suffix keeps the full length of each literal. Without it the conversion to std::string
    // would end at the NUL, and the byte under test would be lost.
    const Case cases[] = {
        // Text after a NUL was ignored before: now the NUL itself is the fault.
        {"{\"method\":\"status\"}\0{\"method\":\"stop\"}"s,
         "parse error at line 1, column 20: syntax error while parsing value - invalid literal; last read: '<U+0000>'"},
        {"{\"method\":\0\"status\"}"s,
         "parse error at line 1, column 11: syntax error while parsing value - invalid literal; last read: '<U+0000>'"},
        {"[1,\n\0]"s,
         "parse error at line 2, column 1: syntax error while parsing value - invalid literal; last read: '<U+0000>'"},
        // Inside a string the library names the fault itself.
        {"{\"method\":\"sta\0tus\"}"s,
         "parse error at line 1, column 15: syntax error while parsing value - invalid string: control character "
         "U+0000 (NUL) must be escaped to \\u0000; last read: '\"sta<U+0000>'"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_document(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(ParseJsonDocument, QuotesOnlyAnExcerptOfALongBadToken) {
    // Ten bytes of {"method": come first, then the quote, 40 + 1048000 + 40 letters and the
    // control character, which therefore stands in column 1048092.
    std::string long_string = "\"" + std::string(40, 'a') + std::string(1048000, 'b') + std::string(40, 'c') + "\u0001";
    auto bad_string = parse_json_document("{\"method\":" + long_string + "\"}");
    ASSERT_FALSE(bad_string.ok());
    // The excerpt has 32 characters from each end: the quote and 31 letters in front, then 24
    // letters and the eight characters of <U+0001> behind.
    EXPECT_EQ(bad_string.error(),
              "parse error at line 1, column 1048092: syntax error while parsing value - invalid string: control "
              "character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" + std::string(31, 'a') + "..." +
                  std::string(24, 'c') + "<U+0001>'");

    // The number is 1 + 500000 + 4 = 500005 characters long and follows one bracket, so it ends in
    // column 500006.
    std::string long_number = "1" + std::string(500000, '0') + "e999";
    auto overflow = parse_json_document("[" + long_number + "]");
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), "parse error at line 1, column 500006: number overflow parsing '1" + std::string(31, '0') +
                                    "..." + std::string(28, '0') + "e999'");

    // A multi-byte character is never cut in two.
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "\u00e9";
    // The quote and the x take two bytes and each accent takes two, so thirty bytes of accents,
    // which are fifteen whole characters, complete a beginning of 32 bytes.
    auto cut = parse_json_document("\"x" + accents + "\\q\"");
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().find("last read: '\"x" + accents.substr(0, 30) + "..."), std::string::npos) << cut.error();
}

TEST(ParseJsonDocument, KeepsTheLastValueOfARepeatedKey) {
    auto parsed = parse_json_document(R"({"method":"a","method":"status"})");
    ASSERT_TRUE(parsed.ok());
    // Comparing the whole dump also shows that the key is there once and that the first value is
    // gone.
    EXPECT_EQ(parsed->dump(), R"({"method":"status"})");
}

TEST(JsonUnsignedInteger, AcceptsOnlyNonNegativeIntegers) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"7\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_unsigned_integer(nlohmann::json::parse(c.text)), c.value) << c.text;
    // The library stores a value built from a signed integer as signed even when it is not
    // negative, while it stores a parsed 5 as unsigned. Both kinds have to be accepted.
    EXPECT_EQ(json_unsigned_integer(nlohmann::json(std::int64_t{5})), 5u);
}

}  // namespace
