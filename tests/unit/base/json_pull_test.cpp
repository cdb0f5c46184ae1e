// The strict JSON pull reader: scalars, string escapes, number kinds and the depth limit.
#include "base/json_pull.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// Reads one scalar and then asks for the end of the input. The reader ends with this function, so
// callers take the decoded text from kept_text, which is a copy of its own, and not from the
// returned scalar.
Result<JsonScalar> scalar_of(const std::string& text, std::string& kept_text) {
    JsonPullReader reader(text);
    auto scalar = reader.read_scalar();
    if (scalar.ok()) {
        kept_text = std::string(scalar->text);
        // A failure at the end of the input replaces a scalar that was itself read without error.
        if (auto end = reader.finish(); !end.ok()) return fail(end.error());
    }
    return scalar;
}

// The columns in the failures show how far reading got. A leading surrogate followed by another
// escape fails at the last digit of that escape, column 13; one followed by the closing quote
// fails at the quote, column 8.
TEST(JsonPullReader, DecodesStringsStrictly) {
    struct Case {
        std::string text;
        std::string decoded;  // or the failure
        bool ok;
    };
    // The raw literals pass their backslashes on to the reader. The escapes d83d and de00 make one
    // character, 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is four bytes in UTF-8.
    const Case cases[] = {
        {R"("plain")", "plain", true},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", true},
        {R"("\u00e9\u0000x")", std::string("\xc3\xa9\0x", 4), true},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", true},
        {"\"\xe2\x82\xac raw\"", "\xe2\x82\xac raw", true},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", false},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8", false},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7", false},
        {R"("\u12x4")", "invalid escape at line 1 column 6", false},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5", false},
        {R"("\x")", "invalid escape at line 1 column 3", false},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2", false},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2", false},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", false},
    };
    for (const auto& c : cases) {
        std::string decoded;
        const auto scalar = scalar_of(c.text, decoded);
        ASSERT_EQ(scalar.ok(), c.ok) << c.text << (scalar.ok() ? "" : " " + scalar.error());
        // The outcome has been settled by the assertion above, so one field can hold either the
        // decoded text or the failure.
        EXPECT_EQ(scalar.ok() ? decoded : scalar.error(), c.decoded) << c.text;
    }
}

TEST(JsonPullReader, TellsIntegersFromFloatingPointNumbers) {
    using Type = JsonScalar::Type;
    struct Case {
        const char* text;
        Type type;
        double value;  // the number as a double, for every kind
    };
    // An integer one step outside its 64-bit range becomes a Float instead of failing. The text -0
    // is a Float too, because an integer zero cannot carry the minus sign.
    const Case cases[] = {
        {"0", Type::Unsigned, 0},
        {"18446744073709551615", Type::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", Type::Float, 18446744073709551616.0},
        {"-1", Type::Negative, -1},
        {"-9223372036854775808", Type::Negative, -9223372036854775808.0},
        {"-9223372036854775809", Type::Float, -9223372036854775809.0},
        {"-0", Type::Float, -0.0},
        {"1.0", Type::Float, 1.0},
        {"1E+2", Type::Float, 100},
        {"1e-400", Type::Float, 0},
        {"-1e-400", Type::Float, -0.0},
    };
    for (const auto& c : cases) {
        std::string ignored;
        const auto scalar = scalar_of(c.text, ignored);
        ASSERT_TRUE(scalar.ok()) << c.text << " " << scalar.error();
        EXPECT_EQ(scalar->type, c.type) << c.text;
        // The type decides which member holds the number, so only that member is read.
        const double value = scalar->type == Type::Unsigned   ? static_cast<double>(scalar->unsigned_value)
                             : scalar->type == Type::Negative ? static_cast<double>(scalar->negative_value)
                                                              : scalar->float_value;
        EXPECT_EQ(value, c.value) << c.text;
        // Zero and minus zero compare equal, so the check above cannot tell 1e-400 from -1e-400;
        // the sign bit can.
        EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
    }
    // A number too small for a double becomes zero, but one too large is a failure, placed at its
    // last character.
    EXPECT_EQ(JsonPullReader("1e309").read_scalar().error(), "number out of range at line 1 column 5");
}

TEST(JsonPullReader, RefusesNestingBeyondTheLimit) {
    // More brackets than the limit, so that the reader meets the limit and not the end of the
    // text.
    const std::string text(200, '[');
    JsonPullReader reader(text);
    for (std::size_t depth = 1; depth <= JsonPullReader::default_depth_limit; ++depth) {
        ASSERT_TRUE(reader.begin_array().ok()) << depth;
        // next_element steps to the value inside the array just begun. After the last allowed
        // array it is left to the code below the loop, which shows that the step still works there
        // and that only beginning array 129 fails.
        if (depth < JsonPullReader::default_depth_limit) {
            ASSERT_TRUE(reader.next_element().value());
        }
    }
    ASSERT_TRUE(reader.next_element().value());
    EXPECT_EQ(reader.begin_array().error(), "recursion limit exceeded at line 1 column 129");
}

}  // namespace
