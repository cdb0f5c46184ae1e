/*
 * Walks JSON text with one cursor, index_, and hands out one token at a time without building a
 * tree. For an object the caller runs begin_object, then next_key, read_colon and one value per
 * member until next_key gives nothing, then end_object; arrays do the same with next_element, and
 * finish closes the document. Nested containers share the no_member_yet_ stack, whose top tells
 * whether a comma must come before the next item. Strings come back as views, either into the
 * input or into scratch_ when they had escapes. Failures carry a position worked out from index_.
 */
#include "base/json_pull.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/json_text.hpp"

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a decimal number whose conversion left the double range is too large (rather than too
// small) for a double, judged by the place of its first significant digit.
bool overflows_double(std::string_view number) {
    // Relies on read_number having checked the grammar: the text is not empty, and at least one
    // digit follows an exponent mark and its sign, so the front() calls here have a byte to read.
    if (number.front() == '-') number.remove_prefix(1);
    const std::size_t exponent_at = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view exponent_text = number.substr(exponent_at + 1);
        const bool negative = exponent_text.front() == '-';
        if (exponent_text.front() == '-' || exponent_text.front() == '+') exponent_text.remove_prefix(1);
        for (const char c : exponent_text) {
            // Without the cap an exponent with dozens of digits would overflow long long; 10^9 *
            // 10 + 9 still fits, and is far beyond what a double can hold.
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);  // saturates
        }
        if (negative) exponent = -exponent;
    }
    // Without a '.', find gives npos and min turns it into the end of the mantissa, so "123" has
    // its point at 3.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_significant = mantissa.find_first_of("123456789");
    // A mantissa of zeros is zero whatever its exponent, so it cannot be too large.
    if (first_significant == std::string_view::npos) return false;
    // place is the power of ten in the form 0.d... * 10^place: "123.4" gives 3 - 0 = 3, and
    // "0.001" gives -(4 - 1 - 1) = -2.
    const long long place = first_significant < point
                                ? static_cast<long long>(point - first_significant)
                                : -static_cast<long long>(first_significant - point - 1);
    // Numbers outside the double range lie far from 1, so the sign of the sum is enough: "1e400"
    // gives 1 + 400 and is too large, "0.001e-400" gives -2 - 400 and is too small.
    return place + exponent > 0;
}

}  // namespace

JsonPullReader::JsonPullReader(std::string_view text, std::size_t depth_limit)
    : text_(text), depth_limit_(depth_limit) {}

Failure JsonPullReader::failure_at(std::size_t offset, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Lines are counted from the start of the text on each failure, which spares successful reads
    // any bookkeeping. offset is a count of bytes and must not exceed the text's size.
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // The column counts bytes, not characters, and is 1 for the first byte of a line. When the
    // last byte counted is a newline, the result is column 0 of the following line.
    message += " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
    return fail(std::move(message));
}

Failure JsonPullReader::failure_here(std::string message) const {
    return failure_at(index_, std::move(message));
}

Failure JsonPullReader::failure_at_next(std::string message) const {
    // Clamped because at the end of the text there is no next byte to include; the position is
    // then the same as in failure_here.
    return failure_at(std::min(index_ + 1, text_.size()), std::move(message));
}

std::optional<char> JsonPullReader::peek_byte() {
    while (index_ < text_.size() && is_whitespace(text_[index_])) ++index_;
    if (index_ == text_.size()) return std::nullopt;
    return text_[index_];
}

Result<JsonKind> JsonPullReader::peek_value() {
    const std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing a value");
    // Only the first byte is judged, so "nope" is announced as Null here and fails later in
    // read_scalar.
    switch (*next) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Boolean;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
        if (*next == '-' || is_digit(*next)) return JsonKind::Number;
        return failure_at_next("expected value");
    }
}

Result<JsonScalar> JsonPullReader::read_scalar() {
    const std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing a value");
    JsonScalar scalar;
    switch (*next) {
    case 'n':
        if (auto status = read_literal("null"); !status) return fail(status.error());
        return scalar;
    case 't':
    case 'f':
        if (auto status = read_literal(*next == 't' ? "true" : "false"); !status) return fail(status.error());
        scalar.type = JsonScalar::Type::Boolean;
        // next holds a copy of the first letter, so it still tells true from false after
        // read_literal has moved index_.
        scalar.boolean = *next == 't';
        return scalar;
    case '"': {
        ++index_;
        auto text = read_string_body();
        if (!text) return fail(text.error());
        scalar.type = JsonScalar::Type::String;
        // The view may point into scratch_, which the next string with escapes overwrites; a
        // caller that keeps the text longer has to copy it.
        scalar.text = *text;
        return scalar;
    }
    default:
        if (*next == '-' || is_digit(*next)) return read_number();
        // Arrays and objects end up here too, since a '[' or '{' does not start a scalar.
        return failure_at_next("expected value");
    }
}

Status JsonPullReader::read_literal(std::string_view literal) {
    ++index_;  // the first letter was peeked
    for (const char expected : literal.substr(1)) {
        if (index_ == text_.size()) return failure_here("EOF while parsing a value");
        // The byte is taken before it is compared, so the reported column includes the mismatch:
        // "nulx" fails at column 4. Bytes after a complete literal are left for the next call to
        // judge.
        if (text_[index_++] != expected) return failure_here("expected ident");
    }
    return {};
}

Result<JsonScalar> JsonPullReader::read_number() {
    const std::size_t start = index_;
    const bool negative = text_[index_] == '-';
    if (negative) ++index_;
    if (index_ == text_.size()) return failure_here("EOF while parsing a value");
    if (text_[index_] == '0') {
        ++index_;
        // JSON allows no leading zeros, so "01" fails at its second digit instead of being read as
        // 0 with a stray 1 behind it.
        if (index_ < text_.size() && is_digit(text_[index_])) return failure_at_next("invalid number");
    } else if (is_digit(text_[index_])) {
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    } else {
        // Takes the byte after the minus so that the column points at it: "-x" fails at column 2.
        ++index_;
        return failure_here("invalid number");
    }

    bool integer = true;
    // Demands at least one digit after a point or an exponent mark, which refuses "1.", "1.e5" and
    // "1e+".
    const auto take_digits = [&]() -> Status {
        if (index_ == text_.size()) return failure_at_next("EOF while parsing a value");
        if (!is_digit(text_[index_])) return failure_at_next("invalid number");
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
        return {};
    };
    if (index_ < text_.size() && text_[index_] == '.') {
        ++index_;
        integer = false;
        if (auto status = take_digits(); !status) return fail(status.error());
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        ++index_;
        integer = false;
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
        if (auto status = take_digits(); !status) return fail(status.error());
    }

    const std::string_view number = text_.substr(start, index_ - start);
    JsonScalar scalar;
    if (integer) {
        // The sign is cut off because from_chars accepts no minus for an unsigned type; the
        // magnitude is range-checked separately for each sign below.
        const std::string_view digits = negative ? number.substr(1) : number;
        std::uint64_t magnitude = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // The negative range reaches one further than the positive one: -9223372036854775808 fits
        // std::int64_t, although its magnitude does not.
        constexpr std::uint64_t most_negative_magnitude = std::uint64_t{1} << 63;
        // When the digits exceed 64 bits, ec is set and both integer branches are passed over, so
        // 18446744073709551616 is converted as a double below.
        if (parsed.ec == std::errc() && !negative) {
            scalar.type = JsonScalar::Type::Unsigned;
            scalar.unsigned_value = magnitude;
            return scalar;
        }
        if (parsed.ec == std::errc() && magnitude != 0 && magnitude <= most_negative_magnitude) {
            scalar.type = JsonScalar::Type::Negative;
            // Subtracting in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5,
            // which converts to -5, and 2^63 becomes the smallest std::int64_t, which negating a
            // signed value could not reach.
            scalar.negative_value = static_cast<std::int64_t>(0 - magnitude);
            return scalar;
        }
        // -0 and integers beyond the 64-bit ranges are floating-point numbers.
    }
    double value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports the same error for too large and too small and leaves value unset, so the
    // text itself has to decide.
    if (parsed.ec == std::errc::result_out_of_range) {
        if (overflows_double(number)) return failure_here("number out of range");
        // A number too small for a double is accepted as zero with its sign kept: "-1e-400" reads
        // as -0.0.
        value = negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc() || !std::isfinite(value)) {
        return failure_here("number out of range");
    }
    scalar.type = JsonScalar::Type::Float;
    scalar.float_value = value;
    return scalar;
}

// Expects the opening quote to be taken already, and takes the closing one. plain_from marks the
// start of the run of bytes not yet copied to scratch_.
Result<std::string_view> JsonPullReader::read_string_body() {
    std::size_t plain_from = index_;
    bool unescaped = false;
    while (true) {
        if (index_ == text_.size()) return failure_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            const std::string_view plain = text_.substr(plain_from, index_ - plain_from);
            ++index_;
            // Without escapes the body is returned as a view into the input, with no copy and
            // scratch_ untouched.
            if (!unescaped) return plain;
            scratch_.append(plain);
            return std::string_view(scratch_);
        }
        if (c == '\\') {
            // Cleared at the first escape only; later escapes in the same string add to what is
            // already there. For a\nb the buffer grows from "a" to "a" and a newline, and the
            // closing quote adds "b".
            if (!unescaped) scratch_.clear();
            unescaped = true;
            scratch_.append(text_.substr(plain_from, index_ - plain_from));
            ++index_;
            if (auto status = read_escape(); !status) return fail(status.error());
            // The next run starts behind the escape, so its raw characters are not copied along
            // with the decoded one.
            plain_from = index_;
        } else if (c < 0x20) {
            ++index_;
            return failure_here("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (c < 0x80) {
            ++index_;
        } else {
            // Checks a whole multi-byte sequence at once and steps over it. An invalid one is
            // reported with just its first byte counted in the column.
            const Utf8Sequence sequence = decode_utf8(text_, index_);
            if (!sequence.valid) {
                ++index_;
                return failure_here("invalid unicode code point");
            }
            index_ += sequence.length;
        }
    }
}

// Starts behind the backslash and appends the decoded character to scratch_, so read_string_body
// must have cleared the buffer and copied the preceding run first.
Status JsonPullReader::read_escape() {
    if (index_ == text_.size()) return failure_here("EOF while parsing a string");
    const char escape = text_[index_++];
    switch (escape) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return failure_here("invalid escape");
    }

    auto unit = read_hex_escape();
    if (!unit) return fail(unit.error());
    char32_t code_point = *unit;
    // A trailing surrogate is valid only as the second half of a pair, and that half is consumed
    // below, so one met here stands alone.
    if (code_point >= 0xdc00 && code_point <= 0xdfff) return failure_here("lone trailing surrogate in hex escape");
    if (code_point >= 0xd800 && code_point <= 0xdbff) {
        for (const char expected : {'\\', 'u'}) {
            if (index_ == text_.size()) return failure_here("EOF while parsing a string");
            if (text_[index_++] != expected) return failure_here("unexpected end of hex escape");
        }
        auto low = read_hex_escape();
        if (!low) return fail(low.error());
        if (*low < 0xdc00 || *low > 0xdfff) return failure_here("lone leading surrogate in hex escape");
        code_point = 0x10000 + ((code_point - 0xd800) << 10) + (*low - 0xdc00);
    }
    append_utf8(scratch_, code_point);
    return {};
}

// Takes exactly four hex digits of either case, so "00e9" gives 0xe9. A bad digit is already taken
// when it fails and so counts in the column.
Result<char32_t> JsonPullReader::read_hex_escape() {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        if (index_ == text_.size()) return failure_here("EOF while parsing a string");
        const int digit = hex_value(text_[index_++]);
        if (digit < 0) return failure_here("invalid escape");
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
}

// The bracket is taken without being examined, so the caller must have peeked it, which also skips
// the white space before it. The stack's size is the number of open containers: with a limit of
// 128, the 129th fails and nothing is pushed.
Status JsonPullReader::enter_nested() {
    if (no_member_yet_.size() >= depth_limit_) return failure_at_next("recursion limit exceeded");
    no_member_yet_.push_back(true);
    ++index_;
    return {};
}

Status JsonPullReader::begin_object() { return enter_nested(); }

Result<std::optional<std::string_view>> JsonPullReader::next_key() {
    std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing an object");
    // Tested before the comma rule, so it covers both an empty object and the end after a complete
    // member. The brace stays for end_object to take.
    if (*next == '}') return std::optional<std::string_view>{};
    // Reads the top of the stack, so an object must be open. The first member needs no comma;
    // clearing the flag makes one compulsory from then on.
    if (no_member_yet_.back()) {
        no_member_yet_.back() = false;
    } else if (*next == ',') {
        ++index_;
        next = peek_byte();
        if (!next) return failure_at_next("EOF while parsing a value");
    } else {
        return failure_at_next("expected `,` or `}`");
    }
    // Reached with a brace only after a comma, as in {"a":1,}, because a brace standing first has
    // already returned above.
    if (*next == '}') return failure_at_next("trailing comma");
    if (*next != '"') return failure_at_next("key must be a string");
    ++index_;
    auto key = read_string_body();
    if (!key) return fail(key.error());
    return std::optional<std::string_view>(*key);
}

Status JsonPullReader::read_colon() {
    const std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing an object");
    if (*next != ':') return failure_at_next("expected `:`");
    ++index_;
    return {};
}

Status JsonPullReader::end_object() {
    const std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing an object");
    if (*next == ',') return failure_at_next("trailing comma");
    if (*next != '}') return failure_at_next("trailing characters");
    ++index_;
    // Uncovers the flag of the enclosing container. If this object was a member or element there,
    // that flag is already false, so the next item needs its comma.
    no_member_yet_.pop_back();
    return {};
}

Status JsonPullReader::begin_array() { return enter_nested(); }

// Follows the same comma rule as next_key. After true the caller must read exactly one value
// before asking again, or the comma check meets the wrong byte.
Result<bool> JsonPullReader::next_element() {
    std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing a list");
    if (*next == ']') return false;
    if (no_member_yet_.back()) {
        no_member_yet_.back() = false;
    } else if (*next == ',') {
        ++index_;
        next = peek_byte();
        if (!next) return failure_at_next("EOF while parsing a value");
    } else {
        return failure_at_next("expected `,` or `]`");
    }
    if (*next == ']') return failure_at_next("trailing comma");
    return true;
}

Status JsonPullReader::end_array() {
    const std::optional<char> next = peek_byte();
    if (!next) return failure_at_next("EOF while parsing a list");
    // Matters to callers that stop after a fixed number of elements: having read two, [1,2,] fails
    // as a trailing comma and [1,2,3] as trailing characters.
    if (*next == ',') {
        ++index_;
        if (peek_byte() == ']') return failure_at_next("trailing comma");
        return failure_at_next("trailing characters");
    }
    if (*next != ']') return failure_at_next("trailing characters");
    ++index_;
    no_member_yet_.pop_back();
    return {};
}

Status JsonPullReader::finish() {
    if (peek_byte()) return failure_at_next("trailing characters");
    return {};
}
