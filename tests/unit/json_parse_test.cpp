// Parsing request text: one document, the parser's own messages, and the nesting bound.
#include <gtest/gtest.h>

#include "json_parse.hpp"

namespace {

// Puts depth brackets on each side of inner, so nested(2) is [[]].
std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonDocument, BoundsNestingAndReportsWhereItStopped) {
    EXPECT_TRUE(parse_json_document(nested(128)).ok());
    // All brackets stand on one line, so the column of the first refused one equals its depth,
    // 129.
    auto too_deep = parse_json_document(nested(129));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error(), "parse error at line 1, column 129: nesting deeper than 128 levels");

    // Objects count too; brackets inside strings do not.
    std::string objects;
    // The 127 objects are within the bound, but the string inside holds four more brackets.
    // Counting those would give 131 levels and a refusal. Its escaped quote must not end the
    // string early.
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
    // The position is that of the character that broke the parse: after "tru" it is the closing
    // brace in column 6, where an "e" was due.
    const Case cases[] = {
        {"{x", "parse error at line 1, column 2: syntax error while parsing object key"},
        {"{\"method\":\"status\"} x", "parse error at line 1, column 21: syntax error while parsing value"},
        {"{\"a\":\n  tru}", "parse error at line 2, column 6: syntax error while parsing value"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_document(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        // Compares the start only, leaving the library's further wording free.
        EXPECT_EQ(parsed.error().rfind(c.message_start, 0), 0u) << parsed.error();
    }
}

TEST(ParseJsonDocument, KeepsTheLastValueOfARepeatedKey) {
    auto parsed = parse_json_document(R"({"method":"a","method":"status"})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->dump(), R"({"method":"status"})");
}

TEST(JsonUnsignedInteger, AcceptsOnlyNonNegativeIntegers) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // 1.0 and 1e2 are whole numbers but parse as floating point, so they are refused.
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
    // Parsed text stores 5 as unsigned, this constructor as signed; both must be accepted.
    EXPECT_EQ(json_unsigned_integer(nlohmann::json(std::int64_t{5})), 5u);
}

}  // namespace
