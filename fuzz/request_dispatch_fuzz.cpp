// Fuzzes one request line in process, thousands of inputs a second: the input is a line a
// client sends, and it goes the way serve_connection takes a line (lossy decoding, trimming, the
// request parser, the generic check, routing, the field readers and the method itself on the
// mock GPU, the answer line), with no socket and no thread. Every input starts from a new
// Supervisor whose engines refuse to start, state files in a directory of the harness emptied
// before it, and closed GPU backends. There is no client socket either: methods that need the
// caller's credentials answer that error, and a streamed method, which writes to the client
// itself, ends without an answer. Those paths, framing, long lines and the requests of one
// connection one after the other are the request_line target's, which serves its inputs over a
// socket pair. The seeds are request_line's, one line each (see scripts/fuzz.sh).
//
// The line goes to the daemon's code in a buffer of exactly its size, so that a read past its
// end is reported. No request may throw out of its method, nor its answer line while it is
// built; the answer line is one whole line of JSON: an object whose first member is "ok", with
// "result" after true and a string "error" after false. The input is also checked to be written
// as a string exactly as the JSON library writes it.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "request_support.hpp"
#include "base/json_parse.hpp"
#include "base/utf8_text.hpp"
#include "front/answer.hpp"
#include "front/api.hpp"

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

// Serves one request line (without its line feed) as serve_connection does with a line within
// the size limit.
void serve_line(std::string_view line, Supervisor& supervisor) {
    const ExactBytes line_bytes(line);
    std::string decoded;
    if (!is_valid_utf8(line_bytes.view())) decoded = utf8_lossy(line_bytes.view());
    const std::string_view text = trim_unicode_whitespace(decoded.empty() ? line_bytes.view() : decoded);
    if (text.empty()) return;
    const ExactBytes text_bytes(text);
    const Result<nlohmann::json> request = parse_json_document(text_bytes.view());
    if (!request) return check_answer_line(error_answer(request.error()));
    std::optional<DaemonAnswer> answer;
    try {
        answer = dispatch_request(*request, no_client, supervisor);
    } catch (const std::exception& error) {
        broken("a request ended by an internal error", error.what());
    } catch (...) {
        broken("a request ended by an internal error", "not a std::exception");
    }
    // No answer: a streamed method took the connection over and has finished with it.
    if (answer) check_answer_line(*answer);
}

// The decimal integers of an input, where they stand: an optional minus sign and digits, not
// part of a longer number (no digit, point or exponent right before or after).
struct NumberAt {
    std::size_t begin;
    std::size_t end;
};
std::vector<NumberAt> integers_in(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto part_of_number = [&](char c) { return digit(c) || c == '.' || c == 'e' || c == 'E'; };
    std::vector<NumberAt> found;
    for (std::size_t at = 0; at < text.size();) {
        if (!digit(text[at])) {
            ++at;
            continue;
        }
        std::size_t begin = at;
        while (at < text.size() && digit(text[at])) ++at;
        if (begin > 0 && text[begin - 1] == '-') --begin;
        const bool alone =
            (begin == 0 || !part_of_number(text[begin - 1])) && (at == text.size() || !part_of_number(text[at]));
        if (alone) found.push_back({begin, at});
    }
    return found;
}

// Flips one bit of one decimal integer of the input in place; the new size, or 0 when there is
// no integer that fits 64 bits or the result does not fit max_size.
std::size_t flip_a_bit_of_an_integer(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                     std::minstd_rand& random) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<NumberAt> numbers = integers_in(text);
    if (numbers.empty()) return 0;
    const NumberAt number = numbers[random() % numbers.size()];
    std::int64_t value = 0;
    const char* first = text.data() + number.begin;
    const char* last = text.data() + number.end;
    if (std::from_chars(first, last, value).ptr != last) return 0;
    // Low bits more often: the values requests carry are mostly small.
    const unsigned bit = random() % 4 == 0 ? random() % 64 : random() % 16;
    value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << bit));
    char printed[24];
    const auto length =
        static_cast<std::size_t>(std::to_chars(printed, printed + sizeof printed, value).ptr - printed);
    const std::size_t new_size = size - (number.end - number.begin) + length;
    if (new_size > max_size) return 0;
    std::memmove(data + number.begin + length, data + number.end, size - number.end);
    std::memcpy(data + number.begin, printed, length);
    return new_size;
}

}  // namespace

// libFuzzer changes a number written in decimal by adding or taking 1, halving, doubling or
// drawing a new value, which almost never lands on one particular value. The value profile
// (request_dispatch.options) keeps inputs that bring a compared value closer, bit by bit, to what
// it is compared with; flipping one bit of a number makes such a value reachable step by step.
// One mutation in two does that, the other is libFuzzer's own.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    std::minstd_rand random(seed);
    if (random() % 2 == 0) {
        if (const std::size_t flipped = flip_a_bit_of_an_integer(data, size, max_size, random)) return flipped;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_state_dir = request_fuzz::set_up_daemon_environment("dispatch-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    request_fuzz::check_string_writer(input);

    // The line ends at the first line feed. What follows it would be the connection's next
    // request: such an input is served like its first line and not kept in the corpus.
    const std::size_t line_feed = input.find('\n');
    serve_line(input.substr(0, line_feed), *request_fuzz::fresh_daemon_state(g_state_dir));
    return line_feed == std::string_view::npos || line_feed + 1 == input.size() ? 0 : -1;
}
