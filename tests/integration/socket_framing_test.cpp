// Cutting the byte stream into request lines: size limit, white space, encoding, parse
// errors, and what ends a connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/process.hpp"

namespace {

using namespace vztest;

// Has no line feed, so each case decides how its line ends. It is 19 bytes long, and the columns
// in the expected parse errors build on that: in the case with " 1" after it, the blank is column
// 20 and the digit column 21.
const std::string framing_status_request = R"({"method":"status"})";
// Only the start of a status answer is compared. It includes the idle state, which holds because
// no test here applies a runtime spec.
const std::string status_answer_start = R"({"ok":true,"result":{"state":"idle",)";

// A status request padded with blanks to exactly size bytes.
std::string padded_status(std::size_t size) { return framing_status_request + std::string(size - framing_status_request.size(), ' '); }

// The message is pasted in without JSON escaping, so a caller whose text holds quotes or
// backslashes must pass it already escaped, as the bad token case does.
std::string framing_error_line(const std::string& message) { return R"({"ok":false,"error":")" + message + R"("})"; }

TEST(SocketFraming, CutsLinesAndAnswersOrEndsAsTheLineDemands) {
    struct Case {
        const char* name;
        // Built with explicit lengths where needed, so it can carry a NUL byte.
        std::string bytes;
        bool half_close;                    // end the stream after the bytes
        std::vector<std::string> answers;   // exact lines; "STATUS" is any status answer
        bool closes;                        // the server ends the connection afterwards
    };
    // The limit leaves out the line feed: 1048576 bytes plus "\n" still get a status answer, one
    // byte more gets this error.
    const std::string too_long = framing_error_line("request line exceeds 1048576 bytes");
    // Columns count bytes from 1. In the bad token case the bracket and quote take columns 1 and
    // 2, the x's run to 1048002, the backslash is 1048003 and the q 1048004. Its quotation keeps
    // 32 bytes from each end of the token: the quote with 31 x's, then 30 x's with the backslash
    // and q. Among the open brackets, the 129th is the first beyond 128 levels.
    const Case cases[] = {
        {"line of exactly the limit", padded_status(1048576) + "\n", false, {"STATUS"}, false},
        {"one byte over the limit", padded_status(1048577) + "\n", false, {too_long}, true},
        {"over the limit without a line feed", padded_status(1048578), false, {too_long}, true},
        {"carriage return before the line feed", framing_status_request + "\r\n", false, {"STATUS"}, false},
        {"blank lines are skipped", "\n \n\t\r\n" + framing_status_request + "\n\n", false, {"STATUS"}, false},
        {"unicode white space is trimmed", "\xC2\xA0" + framing_status_request + "\xE3\x80\x80\n", false, {"STATUS"}, false},
        {"two requests in one write", framing_status_request + "\n" + R"({"method":"x"})" "\n", false,
         {"STATUS", framing_error_line("unknown daemon method: x")}, false},
        {"parse error keeps the connection",
         "{x\n" + framing_status_request + "\n", false,
         {framing_error_line("parse error at line 1, column 2: syntax error while parsing object key - invalid literal; "
                     "last read: '{x'; expected string literal"),
          "STATUS"},
         false},
        {"text after the document", framing_status_request + " 1\n", false,
         {framing_error_line("parse error at line 1, column 21: syntax error while parsing value - unexpected number "
                     "literal; expected end of input")},
         false},
        {"invalid utf-8 becomes U+FFFD", "{\"method\":\"a\xFF\"}\n", false,
         {framing_error_line("unknown daemon method: a\xEF\xBF\xBD")}, false},
        {"a NUL byte ends nothing", framing_status_request + std::string(1, '\0') + R"({"method":"x"})" "\n", false,
         {framing_error_line("parse error at line 1, column 20: syntax error while parsing value - invalid literal; "
                     "last read: '<U+0000>'")},
         false},
        {"a megabyte-long bad token is quoted in part", "[\"" + std::string(1048000, 'x') + "\\q\"]\n", false,
         {framing_error_line("parse error at line 1, column 1048004: syntax error while parsing value - invalid string: "
                     "forbidden character after backslash; last read: '\\\"" + std::string(31, 'x') + "..." +
                     std::string(30, 'x') + "\\\\q'")},
         false},
        {"a megabyte of open brackets", std::string(1048576, '[') + "\n", false,
         {framing_error_line("parse error at line 1, column 129: nesting deeper than 128 levels")}, false},
        {"last line without a line feed", framing_status_request, true, {"STATUS"}, true},
        {"end of stream alone", "", true, {}, true},
    };
    // One daemon serves all the cases, so damage done by one shows in those after it.
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    for (const auto& c : cases) {
        Client client(daemon.socket_path());
        ASSERT_TRUE(client.connected()) << c.name;
        ASSERT_TRUE(client.send_raw(c.bytes)) << c.name;
        // Shuts only the sending side, so the answer to an unfinished last line can still be read.
        if (c.half_close) ::shutdown(client.fd(), SHUT_WR);
        for (const auto& expected : c.answers) {
            auto line = client.read_line();
            ASSERT_TRUE(line) << c.name;
            if (expected == "STATUS") {
                EXPECT_EQ(line->rfind(status_answer_start, 0), 0u) << c.name << ": " << *line;
            } else {
                EXPECT_EQ(*line, expected) << c.name;
            }
        }
        if (c.closes) {
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        } else {
            // A missing answer becomes an empty string, where rfind gives npos instead of 0, so a
            // dropped connection fails here.
            EXPECT_EQ(client.request(framing_status_request).value_or("").rfind(status_answer_start, 0), 0u) << c.name;
        }
    }
    EXPECT_FALSE(daemon.exited());
}

// Writing to a socket whose peer has gone raises SIGPIPE, which by default ends a process, so one
// such client could take down the service for everyone.
TEST(SocketFraming, ClientsThatVanishMidAnswerDoNotEndTheDaemon) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    std::string burst;
    // 2000 lines of 20 bytes make 40000 bytes of requests per client.
    for (int i = 0; i < 2000; ++i) burst += framing_status_request + "\n";
    for (int round = 0; round < 8; ++round) {
        Client client(daemon.socket_path());
        ASSERT_TRUE(client.send_raw(burst));
        // Closed unread: the daemon's answers meet a vanished peer.
    }
    Client survivor(daemon.socket_path());
    EXPECT_EQ(survivor.request(framing_status_request).value_or("").rfind(status_answer_start, 0), 0u);
    EXPECT_FALSE(daemon.exited());
    // A client leaving early must not be logged as an error either.
    EXPECT_EQ(daemon.stderr_text().find("ERROR"), std::string::npos) << daemon.stderr_text();
}

}  // namespace
