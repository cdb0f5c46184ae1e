// Reading the texts NVIDIA's libraries hand back: bus ids, status texts, fixed-size buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/driver_text.hpp"
#include "gpu/nvapi.hpp"

namespace {

TEST(PciBusNumber, IsTakenFromTheBusIdText) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> bus;
    };
    const Case cases[] = {
        {"00000000:0A:00.0", 10},
        {"0000:01:00.0", 1},
        {"  00000000:0a:00.0\n", 10},
        {"0A.00.0", 10},             // no colon: the first hex pair before a separator
        {"pci-41_00", 0x41},         // preceded by a non-hex character
        {"x1f0A.00", std::nullopt},  // "1f" is followed by '0'; later pairs follow a hex digit
        {"x1f.0A", 0x1F},
        {"abc1-2", std::nullopt},  // "c1" is preceded by a hex digit, "bc" by one too
        {"zz", std::nullopt},
        {"", std::nullopt},
        {"00000000::00.0", std::nullopt},  // empty bus piece
        {"00000000:+1F:00.0", 0x1F},       // one leading '+'
        {"00000000:++1F:00.0", std::nullopt},
        {"00000000: 1F :00.0", 0x1F},  // the piece is trimmed
        {"00000000:FFFFFFFF:00.0", 0xFFFFFFFFu},
        {"00000000:100000000:00.0", std::nullopt},  // overflow
        {"00000000:000000000001:00.0", 1},          // leading zeros do not overflow
        {"00000000:0g:00.0", std::nullopt},
        {"bus:5", std::nullopt},  // "bus" is not a number
        {"5:", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pci_bus_number(c.text), c.bus) << '"' << c.text << '"';
}

nvapi_abi::NvAPI_Status answer_padded_text(nvapi_abi::NvAPI_Status, char* text) {
    std::strcpy(text, "  NVAPI_ERROR \t");
    return 0;
}

nvapi_abi::NvAPI_Status answer_full_buffer(nvapi_abi::NvAPI_Status, char* text) {
    std::memset(text, 'x', nvapi_abi::kStatusTextSize);  // no NUL anywhere
    return 0;
}

nvapi_abi::NvAPI_Status answer_broken_utf8(nvapi_abi::NvAPI_Status, char* text) {
    std::strcpy(text, "bad \xe2\x82 text \xff");
    return 0;
}

nvapi_abi::NvAPI_Status refuse(nvapi_abi::NvAPI_Status, char*) { return -1; }

TEST(NvapiStatusText, IsTheLibrarysTextOrTheStatusNumber) {
    EXPECT_EQ(nvapi_status_text(answer_padded_text, -1), "NVAPI_ERROR");
    EXPECT_EQ(nvapi_status_text(answer_full_buffer, -1), std::string(64, 'x'));
    EXPECT_EQ(nvapi_status_text(answer_broken_utf8, -1), "bad \xEF\xBF\xBD text \xEF\xBF\xBD");
    EXPECT_EQ(nvapi_status_text(refuse, -5), "status=-5");
    EXPECT_EQ(nvapi_status_text(nullptr, -104), "status=-104");
}

TEST(DriverText, Utf8IsCheckedStrictly) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                                            // truncated: one replacement
        {"\xE2\x82(", false, "\xEF\xBF\xBD("},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(DriverText, BuffersEndAtTheirFirstNulOrTheirSize) {
    const char terminated[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    const char not_utf8[4] = {'\xff', 'a', '\0', '\0'};
    EXPECT_EQ(utf8_text_in_buffer(terminated, sizeof terminated), "ab");
    EXPECT_EQ(utf8_text_in_buffer(unterminated, sizeof unterminated), "wxyz");
    EXPECT_EQ(utf8_text_in_buffer(not_utf8, sizeof not_utf8), std::nullopt);
}

TEST(DriverText, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\nGPU-1 a\r\n"), "GPU-1 a");
    EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80GPU\xE2\x80\x83"), "GPU");  // NBSP, ideographic, em space
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
