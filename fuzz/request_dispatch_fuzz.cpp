// Fuzzes request lines in process, thousands of inputs a second: the input is the byte stream a
// client sends, cut at its line feeds, and every line goes the way serve_connection takes it
// (lossy decoding, trimming, the request parser, the generic check, routing, the field readers
// and the method itself on the mock GPU, the answer line), with no socket and no thread. The
// Supervisor's engines refuse to start and state files go to a directory of the harness,
// emptied before every input. There is no client socket either: methods that need the caller's
// credentials answer that error, and a streamed method, which writes to the client itself, ends
// the input the way it ends a connection. Those paths, framing and long lines are the
// request_line target's, which serves the same inputs over a socket pair.
//
// Every piece of the input goes to the daemon's code in a buffer of exactly its size, so that a
// read past its end is reported. No request may throw out of its method, nor its answer line
// while it is built; every answer line is one whole line of JSON: an object whose first member
// is "ok", with "result" after true and a string "error" after false. The input is also checked
// to be written as a string exactly as the JSON library writes it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "request_support.hpp"
#include "base/json_parse.hpp"
#include "base/utf8_text.hpp"
#include "front/answer.hpp"
#include "front/api.hpp"
#include "front/server.hpp"

namespace {

using fuzz_support::broken;
using fuzz_support::check;
using fuzz_support::ExactBytes;

std::filesystem::path g_state_dir;

// The client descriptor the methods get: none, so reading the caller's credentials and
// writing to the client fail at once.
constexpr int no_client = -1;

// Checks the line of an answer.
void check_answer_line(const DaemonAnswer& answer) {
    std::string line;
    try {
        line = answer_line(answer);
    } catch (const std::exception& error) {
        broken("an answer could not be built", error.what());
    } catch (...) {
        broken("an answer could not be built", "not a std::exception");
    }
    check(line.find('\n') == line.size() - 1, "answer is not one line ending in a line feed", line);
    request_fuzz::check_answer(std::string_view(line).substr(0, line.size() - 1));
}

// Serves one request line (without its line feed) as serve_connection does; false when the
// connection would end after it.
bool serve_line(std::string_view line, Supervisor& supervisor) {
    if (line.size() > max_request_line_bytes) {
        check_answer_line(error_answer("request line exceeds 1048576 bytes"));
        return false;
    }
    const ExactBytes line_bytes(line);
    std::string decoded;
    if (!is_valid_utf8(line_bytes.view())) decoded = utf8_lossy(line_bytes.view());
    const std::string_view text = trim_unicode_whitespace(decoded.empty() ? line_bytes.view() : decoded);
    if (text.empty()) return true;
    const ExactBytes text_bytes(text);
    const Result<nlohmann::json> request = parse_json_document(text_bytes.view());
    if (!request) {
        check_answer_line(error_answer(request.error()));
        return true;
    }
    std::optional<DaemonAnswer> answer;
    try {
        answer = dispatch_request(*request, no_client, supervisor);
    } catch (const std::exception& error) {
        broken("a request ended by an internal error", error.what());
    } catch (...) {
        broken("a request ended by an internal error", "not a std::exception");
    }
    // No answer: a streamed method took the connection over and has finished with it.
    if (!answer) return false;
    check_answer_line(*answer);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_state_dir = request_fuzz::set_up_daemon_environment("dispatch-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    request_fuzz::check_string_writer(input);

    const auto supervisor = request_fuzz::fresh_daemon_state(g_state_dir);
    for (std::size_t begin = 0; begin < input.size();) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(begin, end - begin);
        begin = end + 1;
        if (!serve_line(line, *supervisor)) break;
    }
    return 0;
}
