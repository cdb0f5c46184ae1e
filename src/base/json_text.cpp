/*
 * Appends strings, integers and doubles as JSON text to a string the caller supplies, and makes
 * two readable forms, quoted text and plain decimals. Doubles are first split by shortest_decimal
 * into digits and the place of the point, from which the callers choose a layout. JsonObjectWriter
 * adds only the braces, keys, colons and commas: member returns the output string, the caller
 * appends one value to it, and finish closes the object.
 */
#include "base/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace {

// The shortest round-trip decimal form of a finite double: value = digits × 10^(point - digits.size()),
// that is, the decimal point stands `point` digits from the left of `digits`.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

// The value must be finite, since the parsing below counts on an exponent being present. 1500 is
// written as "1.5e+03" and yields digits "15" and point 4; 0.00025 yields "25" and -3.
ShortestDecimal shortest_decimal(double value) {
    // The longest shortest-form doubles take 24 characters, such as -1.7976931348623157e+308, so
    // to_chars has room to spare.
    std::array<char, 64> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));

    ShortestDecimal decimal;
    // The sign is taken from the text rather than by comparing with zero, so -0.0 keeps its minus.
    if (!text.empty() && text.front() == '-') {
        decimal.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t exponent_at = text.find('e');
    for (const char c : text.substr(0, exponent_at)) {
        if (c != '.') decimal.digits.push_back(c);
    }
    int exponent = 0;
    const std::string_view exponent_text = text.substr(exponent_at + 1);
    const char* first = exponent_text.data();
    // from_chars accepts a minus but not a plus, and to_chars writes "e+03".
    if (*first == '+') ++first;
    std::from_chars(first, exponent_text.data() + exponent_text.size(), exponent);
    // Scientific form has one digit before the point, hence the 1.
    decimal.point = exponent + 1;
    return decimal;
}

void append_zeros(std::string& out, int count) {
    if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// Appends the digits at their place without exponent; "0.00025", "1500", "62.5".
void append_plain(std::string& out, const ShortestDecimal& decimal) {
    const int length = static_cast<int>(decimal.digits.size());
    // The three cases by example: digits "25" with point -3 give "0." + "000" + "25"; "15" with
    // point 4 gives "15" + "00"; "625" with point 2 gives "62" + "." + "5".
    if (decimal.point <= 0) {
        out.append("0.");
        append_zeros(out, -decimal.point);
        out.append(decimal.digits);
    } else if (decimal.point >= length) {
        out.append(decimal.digits);
        append_zeros(out, decimal.point - length);
    } else {
        out.append(decimal.digits, 0, static_cast<std::size_t>(decimal.point));
        out.push_back('.');
        out.append(decimal.digits, static_cast<std::size_t>(decimal.point));
    }
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xf]; }

// Escapes of the characters below U+0020 that have a short form.
char short_escape(unsigned char c) {
    switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
    }
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
    // Kept so that invalid UTF-8 found halfway can be undone: on false, out has its earlier
    // content and no half-written string.
    const std::size_t original_size = out.size();
    out.push_back('"');
    std::size_t plain_from = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const Utf8Sequence sequence = decode_utf8(text, at);
            if (!sequence.valid) {
                out.resize(original_size);
                return false;
            }
            // Valid multi-byte text is not escaped; it stays in the pending run and is copied
            // unchanged.
            at += sequence.length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        out.append(text.substr(plain_from, at - plain_from));
        out.push_back('\\');
        if (c == '"' || c == '\\') {
            out.push_back(static_cast<char>(c));
        } else if (const char escape = short_escape(c)) {
            out.push_back(escape);
        } else {
            out.append("u00");
            out.push_back(hex_digit(c >> 4));
            out.push_back(hex_digit(c));
        }
        // Both positions move past the escaped byte, so the next run begins behind it.
        plain_from = ++at;
    }
    out.append(text.substr(plain_from));
    out.push_back('"');
    return true;
}

void append_json_integer(std::string& out, std::int64_t value) {
    // 20 characters are the most a 64-bit integer needs, sign included, so the conversion fits.
    std::array<char, 24> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), written.ptr);
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
    std::array<char, 24> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), written.ptr);
}

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        // JSON has no spelling for infinities or NaN.
        out.append("null");
        return;
    }
    const ShortestDecimal decimal = shortest_decimal(value);
    const int length = static_cast<int>(decimal.digits.size());
    const int point = decimal.point;
    if (decimal.negative) out.push_back('-');

    constexpr int longest_plain = 16;  // digits before the point written without exponent
    if (point >= length && point <= longest_plain) {
        out.append(decimal.digits);
        append_zeros(out, point - length);
        // The added ".0" keeps a whole number a floating-point one when read back: JsonPullReader
        // would take "1500" as an integer. 1e15 has point 16 and is still written out, while 1e16
        // has point 17 and becomes "1e16".
        out.append(".0");
    } else if (point > -5 && point <= longest_plain) {
        // Small values stay plain down to point -4: 0.00001 is written so, and 0.000001, with
        // point -5, becomes "1e-6".
        append_plain(out, decimal);
    } else {
        out.push_back(decimal.digits.front());
        if (length > 1) {
            out.push_back('.');
            out.append(decimal.digits, 1);
        }
        out.push_back('e');
        // Undoes the 1 added in shortest_decimal: digits "25" with point -6 give "2.5e-7".
        append_json_integer(out, point - 1);
    }
}

// Does not use an exponent at any size, so 1e300 comes out with 300 zeros, and whole numbers get
// no ".0". The value must be finite, as for shortest_decimal.
std::string plain_decimal_text(double value) {
    const ShortestDecimal decimal = shortest_decimal(value);
    std::string text;
    if (decimal.negative) text.push_back('-');
    append_plain(text, decimal);
    return text;
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// The caller must append exactly one value to the returned string before the next member or
// finish; the comma for the previous value is written here, not after it.
std::string& JsonObjectWriter::member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (!append_json_string(out_, key)) {
        // Keys are the program's own names; one that is not UTF-8 becomes "" rather than broken JSON.
        out_.append("\"\"");
    }
    out_.push_back(':');
    return out_;
}

void JsonObjectWriter::finish() { out_.push_back('}'); }

std::string quoted_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string quoted = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        Utf8Sequence sequence = decode_utf8(text, at);
        if (!sequence.valid) {  // a byte that is no UTF-8 is kept as it is
            // Moves on by a single byte, so a valid sequence right behind a bad byte is still
            // recognised.
            quoted.push_back(text[at++]);
            continue;
        }
        char32_t code_point = sequence.code_point;
        switch (code_point) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            case 0: quoted += "\\0"; break;
            default:
                if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
                    quoted += "\\u{";
                    if (code_point >= 0x10) quoted.push_back(hex[code_point >> 4]);
                    quoted.push_back(hex[code_point & 0xF]);
                    quoted += "}";
                } else {
                    quoted.append(text.substr(at, sequence.length));
                }
        }
        at += sequence.length;
    }
    quoted += "\"";
    return quoted;
}
