// The request field readers shared by several methods.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace {

using nlohmann::json;

TEST(RequestBoundedText, AcceptsOneTo256BytesWithoutControlCharacters) {
    struct Case {
        json value;
        bool accepted;
    };
    // The bytes C2 85 and C2 9F are U+0085 and U+009F, which are control characters; C2 A0 is
    // U+00A0, just above that range, and is accepted.
    const Case cases[] = {
        {"steam:570", true},
        {" padded ", true},
        {std::string(256, 'x'), true},
        // 256 bytes, 254 characters: the limit counts bytes.
        {std::string(192, 'x') + "\xC3\xA9\xC3\xA9" + std::string(60, 'y'), true},
        {std::string(192, 'x') + "\xC3\xA9\xC3\xA9" + std::string(61, 'y'), false},
        {std::string(257, 'x'), false},
        {"", false},
        {"tab\there", false},
        {"del\x7F", false},
        {"c1 \xC2\x85 control", false},
        {"c1 \xC2\x9F control", false},
        {"nbsp \xC2\xA0 is fine", true},
        {42, false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        auto text = request_bounded_text(json{{"session_id", c.value}}, "session_id");
        // With replace, dump substitutes bytes that are not valid UTF-8 where it would otherwise
        // throw, so describing a case cannot end the test.
        EXPECT_EQ(text.ok(), c.accepted) << c.value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (text.ok()) {
            // Accepted text comes back unchanged, including the outer blanks of " padded ".
            EXPECT_EQ(*text, c.value.get<std::string>());
        } else {
            EXPECT_EQ(text.error(), "invalid session_id");
        }
    }
    // A missing field gives the same failure as a bad value, with the name that was asked for.
    auto missing = request_bounded_text(json::object(), "app_id");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "invalid app_id");
}

}  // namespace
