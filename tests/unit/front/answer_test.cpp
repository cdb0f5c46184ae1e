// The exact bytes of answer lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include "front/answer.hpp"

namespace {

// A value whose JSON form cannot be made.
struct Unwritable {};
// Found by the JSON library through argument-dependent lookup when it converts an Unwritable, so
// the exception leaves the json constructor itself.
[[noreturn]] void to_json(nlohmann::json&, const Unwritable&) { throw std::runtime_error("no JSON form"); }

TEST(AnswerLine, WritesEachVariantInItsEnvelope) {
    nlohmann::json value;
    value["zeta"] = 1;
    // A list of pairs that start with strings becomes a JSON object, not an array.
    value["alpha"] = {{"b", true}, {"a", nullptr}};
    value["Beta"] = "x";

    struct Case {
        const char* name;
        DaemonAnswer answer;
        std::string line;
    };
    // Typed answers keep a fixed key order and leave out unset optionals. Free JSON values are
    // sorted by byte, which puts "Beta" before "alpha" because capitals come first, and this
    // applies to nested objects too.
    const Case cases[] = {
        {"runtime started", RuntimeStarted{true, 4242, "p1", "static", "GPU-1"},
         R"({"ok":true,"result":{"started":true,"pid":4242,"profile_id":"p1","runtime_mode":"static","gpu_uuid":"GPU-1"}})"},
        {"stopped, everything", Stopped{true, "stopped", 17},
         R"({"ok":true,"result":{"stopped":true,"state":"stopped","pid":17}})"},
        {"stopped alone", Stopped{false, std::nullopt, std::nullopt}, R"({"ok":true,"result":{"stopped":false}})"},
        {"stopped with pid only", Stopped{true, std::nullopt, 9}, R"({"ok":true,"result":{"stopped":true,"pid":9}})"},
        {"value, keys in byte order", value, R"({"ok":true,"result":{"Beta":"x","alpha":{"a":null,"b":true},"zeta":1}})"},
        {"value, not an object", nlohmann::json::array({1, "two"}), R"({"ok":true,"result":[1,"two"]})"},
        {"value, nested doubles", nlohmann::json{{"b", {0.5, 22214.11540437033, -3}}, {"a", {{"x", 2.0}}}},
         R"({"ok":true,"result":{"a":{"x":2.0},"b":[0.5,22214.11540437033,-3]}})"},
        {"error", error_answer("spec must be an object"), R"({"ok":false,"error":"spec must be an object"})"},
        {"error escaping", error_answer("a \"quoted\"\ttab\n"), R"({"ok":false,"error":"a \"quoted\"\ttab\n"})"},
    };
    // The newline ends the answer. One inside an error text is escaped, so it cannot split the
    // line.
    for (const auto& c : cases) EXPECT_EQ(answer_line(c.answer), c.line + "\n") << c.name;
}

TEST(AnswerLine, WritesDoublesShortestWithAFractionAndNonFiniteAsNull) {
    struct Case {
        double seconds;
        std::string text;
    };
    const Case cases[] = {
        {12.0, "12.0"},
        {0.1, "0.1"},
        {406.25, "406.25"},
        {1e300, "1e300"},
        {-0.0, "-0.0"},
        // Sums of many ticks carry 16 or 17 digits: the shortest that reads back, and the
        // nearest when two of that length would.
        {14071.50797714081, "14071.50797714081"},
        {70002.65637612614, "70002.65637612614"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        StatusReport report;
        report.state = "idle";
        // The second figure is fixed, so the number under test is enclosed on both sides in the
        // expected text and a longer number cannot match by accident.
        report.energy_savings = EnergySavingsStatus{c.seconds, 1.5};
        std::string line = answer_line(report);
        std::string expected = "\"energy_savings\":{\"active_seconds\":" + c.text + ",\"saved_watt_seconds\":1.5}";
        EXPECT_NE(line.find(expected), std::string::npos) << line;
    }
}

// Bad bytes become U+FFFD, in keys as well as values. The cut-off sequence E2 82 yields one
// replacement character, not one per byte.
TEST(AnswerLine, ReplacesInvalidUtf8InsteadOfFailing) {
    EXPECT_EQ(answer_line(error_answer("bad \xFF byte")), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}\n");
    EXPECT_EQ(answer_line(nlohmann::json{{"k\xC0", "v\xE2\x82"}}),
              "{\"ok\":true,\"result\":{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}}\n");
}

TEST(WriteAnswer, ReportsAFailedWrite) {
    int ends[2];
    // A stream socket does not keep message boundaries, so both lines, written before the read,
    // can arrive in one recv.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_TRUE(write_answer(ends[0], Stopped{true, std::nullopt, std::nullopt}));
    EXPECT_TRUE(write_error_line(ends[0], "gone"));
    char received[128] = {};
    ssize_t got = ::recv(ends[1], received, sizeof received - 1, 0);
    // A failed recv returns -1, which is turned into length 0 so that the comparison fails
    // cleanly.
    EXPECT_EQ(std::string(received, got > 0 ? got : 0),
              "{\"ok\":true,\"result\":{\"stopped\":true}}\n{\"ok\":false,\"error\":\"gone\"}\n");

    ::close(ends[1]);
    // The peer is closed, so the write fails. The result must be false, and the process must
    // survive, which means that SIGPIPE may not end it.
    EXPECT_FALSE(write_answer(ends[0], error_answer("nobody reads this")));
    EXPECT_FALSE(write_error_line(ends[0], "nor this"));
    ::close(ends[0]);
}

// An answer whose line throws while it is built (here one left without a value by a failed
// assignment) is answered with the internal error, and the cause is logged; the connection
// goes on with the next answer.
TEST(WriteAnswer, AnswersAnAnswerThatCannotBeBuiltWithAnInternalErrorAndLogsIt) {
    DaemonAnswer unbuildable = Stopped{true, std::nullopt, std::nullopt};
    try {
        // The variant drops its old value before building the new one in place. The conversion
        // then throws and leaves the variant with no value.
        unbuildable.emplace<nlohmann::json>(Unwritable{});
    } catch (const std::runtime_error&) {
    }
    // Confirms the setup, as the standard allows but does not promise a valueless variant here.
    ASSERT_TRUE(unbuildable.valueless_by_exception());
    ASSERT_THROW((void)answer_line(unbuildable), std::bad_variant_access);

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Capture surrounds one call, so the log holds nothing from the checks that follow.
    testing::internal::CaptureStderr();
    const bool written = write_answer(ends[0], unbuildable);
    const std::string log = testing::internal::GetCapturedStderr();
    // True because the replacement error line reached the peer; the result tells whether the
    // connection still works, not whether the answer could be built.
    EXPECT_TRUE(written);
    EXPECT_TRUE(write_answer(ends[0], Stopped{false, std::nullopt, std::nullopt}));
    char received[256] = {};
    ssize_t got = ::recv(ends[1], received, sizeof received - 1, 0);
    EXPECT_EQ(std::string(received, got > 0 ? got : 0),
              "{\"ok\":false,\"error\":\"internal error while building the answer\"}\n"
              "{\"ok\":true,\"result\":{\"stopped\":false}}\n");
    // Matches the fixed part of the message and leaves out the exception's own text, which depends
    // on the library.
    EXPECT_NE(log.find(" ERROR vuzazazide: answer not sent, internal error while building it: "), std::string::npos)
        << log;
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
