/*
 * Decodes, checks, writes and trims UTF-8. Reading rests on decode_utf8, and its callers advance
 * by the length it returns, which is at least 1 even for bad bytes, so their loops end. The
 * decoder reads its first byte without a bounds check, so the index must lie inside the text.
 * Trimmed views point into the caller's bytes.
 */
#include "base/utf8_text.hpp"

#include <cstdint>

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr char32_t replacement_code_point = 0xFFFD;

// Length of a well-formed sequence starting with lead, or 0 for a byte that never starts
// one; second_low/second_high bound the byte after the lead (this excludes overlongs,
// surrogates and code points above U+10FFFF).
struct SequenceShape {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

SequenceShape sequence_shape(unsigned char lead) {
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    // ED also lies in the range tested next, so it must come first. Its second byte ends at 9F
    // because ED A0 would begin the surrogate U+D800.
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    // F4 90 would begin U+110000, one past the last code point.
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, lead, true};
    const SequenceShape shape = sequence_shape(lead);
    if (shape.length == 0) return {1, replacement_code_point, false};
    // The shift leaves the lead's payload bits: mask 1F for two bytes, 0F for three, 07 for four.
    // E2 82 AC starts with 2, grows to 82 and ends as 20AC, all in hexadecimal.
    char32_t code_point = lead & (0x7F >> shape.length);
    std::size_t taken = 1;
    while (taken < shape.length) {
        // A text that ends in E2 82 reports length 2, so the cut-off sequence costs one
        // replacement, not two.
        if (at + taken >= bytes.size()) return {taken, replacement_code_point, false};
        const auto byte = static_cast<unsigned char>(bytes[at + taken]);
        const unsigned char low = taken == 1 ? shape.second_low : 0x80;
        const unsigned char high = taken == 1 ? shape.second_high : 0xBF;
        // The offending byte is not counted: E2 41 reports length 1, and the 41 is then read as
        // "A".
        if (byte < low || byte > high) return {taken, replacement_code_point, false};
        code_point = (code_point << 6) | (byte & 0x3F);
        ++taken;
    }
    return {taken, code_point, true};
}

// The limits are what 7, 11 and 16 payload bits can hold. The lead carries the top bits and each
// later byte six more, so U+20AC becomes E2 82 AC. Values above U+10FFFF are not checked for.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    }
}

std::size_t utf8_boundary_before(std::string_view text, std::size_t at) {
    // For bytes 61 E2 82 AC, a cut at 3 moves back to 1, before the E2. A position at or past the
    // end comes back unchanged, since there is no byte to look at; the caller must clamp it where
    // that matters.
    for (int steps = 0; steps < 3 && at > 0 && at < text.size(); ++steps) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
        --at;
    }
    return at;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        const Utf8Sequence sequence = decode_utf8(bytes, position);
        if (sequence.valid) {
            text.append(bytes.substr(position, sequence.length));
        } else {
            // One bad byte can become three, so the result may outgrow the reserved size.
            text.append(replacement_character);
        }
        position += sequence.length;
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        // A shortcut for ASCII; decode_utf8 would give the same answer.
        if (static_cast<unsigned char>(bytes[position]) < 0x80) {
            ++position;
            continue;
        }
        const Utf8Sequence sequence = decode_utf8(bytes, position);
        if (!sequence.valid) return false;
        position += sequence.length;
    }
    return true;
}

// position must be below text.size(). A returned U+FFFD may also be a real one in the text;
// callers that must tell them apart need decode_utf8.
char32_t next_code_point(std::string_view text, std::size_t& position) {
    const Utf8Sequence sequence = decode_utf8(text, position);
    position += sequence.length;
    return sequence.code_point;
}

// U+200B, the zero width space, lies just past the 2000 to 200A range and does not count.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    // Stopping at begin makes an all-blank text come out empty and keeps the backward walk off
    // what the first loop removed.
    while (end > begin) {
        // Step back to the start of the last code point: continuation bytes are 10xxxxxx.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t cursor = start;
        if (!is_unicode_whitespace(next_code_point(text, cursor))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> trimmed_utf8_text(std::string_view bytes) {
    // Validity is tested first because the backward trim finds code points by their continuation
    // bytes, which is exact for well-formed text.
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(trim_unicode_whitespace(bytes));
}

bool is_control_code_point(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
    // The limit counts bytes, not characters: a single U+20AC needs max_bytes of at least 3.
    if (text.empty() || text.size() > max_bytes) return false;
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Sequence sequence = decode_utf8(text, position);
        // The valid flag is tested rather than the code point, so a U+FFFD properly encoded in the
        // text is accepted.
        if (!sequence.valid || is_control_code_point(sequence.code_point)) return false;
        position += sequence.length;
    }
    return true;
}
