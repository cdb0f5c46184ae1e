// Fuzzes one request line in process, thousands of inputs a second: the input is a line a
// client sends, and it goes the way serve_connection takes a line (lossy decoding, trimming, the
// request parser, the generic check, routing, the field readers and the method itself on the
// mock GPU, the answer line), with no server and no thread of its own. Every input starts from a
// new Supervisor whose engines refuse to start, state files in a directory of the harness
// emptied before it, and closed GPU backends. The client's connection is one end of a real
// socket pair whose other end has shut down its writing side, as a client does once it has sent
// its line: the methods that read the caller's credentials (SO_PEERCRED: launcher sessions,
// client_identity, game runtimes) serve this process as their caller, and a streamed method
// writes its lines to the pair and ends when it sees that end of file. Framing, long lines and
// the requests of one connection one after the other are the request_line target's, which
// serves its inputs over serve_connection. The seeds are request_line's, one line each, and the
// edge seeds (edge_seeds.hpp; see scripts/fuzz.sh).
//
// The line goes to the daemon's code in a buffer of exactly its size, so that a read past its
// end is reported. No request may throw out of its method, nor its answer line while it is
// built; the answer line, and every line a streamed method writes, is one whole line of JSON:
// an object whose first member is "ok", with "result" after true and a string "error" after
// false. The input is also checked to be written as a string exactly as the JSON library
// writes it.
//
// Besides libFuzzer's mutations, the harness changes the decimal integers of a line (see
// LLVMFuzzerCustomMutator): a fault that hangs on one exact value is then a mutation or two
// away instead of a lucky draw.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "request_support.hpp"
#include "base/json_parse.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"
#include "front/answer.hpp"
#include "front/api.hpp"
#include "supervisor/supervisor.hpp"

namespace {

using fuzz_support::broken;
using fuzz_support::check;
using fuzz_support::ExactBytes;

std::filesystem::path g_state_dir;

// ---- Constants the code compares against --------------------------------------------------
//
// The sanitizer's coverage calls __sanitizer_cov_trace_const_cmp4/8 (constant first) at every
// comparison of a 32- or 64-bit value with a constant. This target is linked with those calls
// wrapped (fuzz/CMakeLists.txt): the wrappers note the constant and the value it was compared
// with, one slot per comparison site, while a request is served, and then jump on to libFuzzer's
// own hooks (a tail call, so those still see the comparison's own site). Narrower comparisons
// are left out: they are mostly the JSON reader's looks at single characters.

// One slot per comparison site. Written and read with relaxed atomic built-ins, never calls:
// a call from the wrappers would be to instrumented code, whose comparisons come back here.
struct Compared {
    std::uint64_t constant;
    std::uint64_t value;
    std::uint8_t bytes;  // 0: slot unused
};
constexpr unsigned compared_slot_bits = 12;
Compared g_compared[std::size_t{1} << compared_slot_bits];
bool g_noting_comparisons = false;

// Neither instrumented nor checked: it runs at every comparison, and a comparison here would call
// its own wrapper.
#define VZ_UNINSTRUMENTED __attribute__((no_sanitize("coverage", "address", "undefined")))

VZ_UNINSTRUMENTED inline void note_comparison(const void* site, std::uint64_t constant, std::uint64_t value,
                                              std::uint8_t bytes) {
    if (!__atomic_load_n(&g_noting_comparisons, __ATOMIC_RELAXED) || constant == value) return;
    const auto hash = reinterpret_cast<std::uintptr_t>(site) * 0x9E3779B97F4A7C15ull;
    Compared& slot = g_compared[hash >> (64 - compared_slot_bits)];
    __atomic_store_n(&slot.constant, constant, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.value, value, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.bytes, bytes, __ATOMIC_RELAXED);
}

void note_comparisons(bool on) { __atomic_store_n(&g_noting_comparisons, on, __ATOMIC_RELAXED); }

// A slot as the mutator reads it.
Compared compared_slot(std::size_t at) {
    return {__atomic_load_n(&g_compared[at].constant, __ATOMIC_RELAXED),
            __atomic_load_n(&g_compared[at].value, __ATOMIC_RELAXED),
            __atomic_load_n(&g_compared[at].bytes, __ATOMIC_RELAXED)};
}

}  // namespace

extern "C" {
void __real___sanitizer_cov_trace_const_cmp4(std::uint32_t constant, std::uint32_t value);
void __real___sanitizer_cov_trace_const_cmp8(std::uint64_t constant, std::uint64_t value);

VZ_UNINSTRUMENTED void __wrap___sanitizer_cov_trace_const_cmp4(std::uint32_t constant, std::uint32_t value) {
    note_comparison(__builtin_return_address(0), constant, value, 4);
    [[clang::musttail]] return __real___sanitizer_cov_trace_const_cmp4(constant, value);
}

VZ_UNINSTRUMENTED void __wrap___sanitizer_cov_trace_const_cmp8(std::uint64_t constant, std::uint64_t value) {
    note_comparison(__builtin_return_address(0), constant, value, 8);
    [[clang::musttail]] return __real___sanitizer_cov_trace_const_cmp8(constant, value);
}
}

namespace {

// ---- Serving a line -----------------------------------------------------------------------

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

// Reads what a method wrote to the client itself (a streamed method's lines) and checks every
// line. The daemon's end is closed by then, so the read ends at the end of file.
void check_written_lines(int peer) {
    std::string written;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(peer, chunk, sizeof chunk);
        if (got > 0) {
            written.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    std::string_view rest = written;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        check(end != std::string_view::npos, "a written line without a line feed", rest);
        request_fuzz::check_answer(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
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
    note_comparisons(true);
    const Result<nlohmann::json> request = parse_json_document(text_bytes.view());
    if (!request) {
        note_comparisons(false);
        return check_answer_line(error_answer(request.error()));
    }

    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "no socket pair");
    UniqueFd client(ends[0]);
    const UniqueFd peer(ends[1]);
    // The client has sent its line and reads the answer.
    check(::shutdown(peer.get(), SHUT_WR) == 0, "cannot shut the client's writing side");
    std::optional<DaemonAnswer> answer;
    try {
        const RequestClientScope scope(client.get());
        answer = dispatch_request(*request, client.get(), supervisor);
    } catch (const std::exception& error) {
        broken("a request ended by an internal error", error.what());
    } catch (...) {
        broken("a request ended by an internal error", "not a std::exception");
    }
    note_comparisons(false);
    client.reset();
    check_written_lines(peer.get());
    // No answer: a streamed method took the connection over and has finished with it.
    if (answer) check_answer_line(*answer);
}

// ---- Mutating the numbers of a line -------------------------------------------------------

// A decimal integer of an input, where it stands: an optional minus sign and digits, not part
// of a longer number (no digit, point or exponent right before or after), and its value when it
// fits 64 bits (as a signed or an unsigned number).
struct NumberAt {
    std::size_t begin;
    std::size_t end;
    bool fits = false;
    bool negative = false;
    std::uint64_t bits = 0;  // the value's two's complement bits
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
        if (!alone) continue;
        NumberAt number{begin, at};
        const char* first = text.data() + begin;
        const char* last = text.data() + at;
        number.negative = *first == '-';
        if (number.negative) {
            std::int64_t value = 0;
            number.fits = std::from_chars(first, last, value).ptr == last;
            number.bits = static_cast<std::uint64_t>(value);
        } else {
            number.fits = std::from_chars(first, last, number.bits).ptr == last;
        }
        found.push_back(number);
    }
    return found;
}

// Puts `printed` where `number` stands; the new size, or 0 when it does not fit max_size.
std::size_t replace_number(std::uint8_t* data, std::size_t size, std::size_t max_size, const NumberAt& number,
                           std::string_view printed) {
    const std::size_t new_size = size - (number.end - number.begin) + printed.size();
    if (new_size > max_size) return 0;
    std::memmove(data + number.begin + printed.size(), data + number.end, size - number.end);
    std::memcpy(data + number.begin, printed.data(), printed.size());
    return new_size;
}

std::string signed_text(std::uint64_t bits) { return std::to_string(static_cast<std::int64_t>(bits)); }

// Flips one bit of a number: with the value profile (request_dispatch.options), which keeps
// inputs that bring a compared value closer to what it is compared with, a value is reached
// step by step.
std::size_t flip_a_bit(std::uint8_t* data, std::size_t size, std::size_t max_size,
                       const std::vector<NumberAt>& numbers, std::minstd_rand& random) {
    const NumberAt& number = numbers[random() % numbers.size()];
    if (!number.fits) return 0;
    // Low bits more often: the values requests carry are mostly small.
    const unsigned bit = random() % 4 == 0 ? random() % 64 : random() % 16;
    const std::uint64_t bits = number.bits ^ (std::uint64_t{1} << bit);
    return replace_number(data, size, max_size, number, number.negative ? signed_text(bits) : std::to_string(bits));
}

// 0, 1, -1, 2^k, -2^k and 2^k - 1 for k up to 64 (which cover the limits of every integer
// type), and 2^64, one beyond them.
const std::vector<std::string>& interesting_values() {
    static const std::vector<std::string> values = [] {
        std::vector<std::string> made{"0", "1", "-1", "18446744073709551615", "18446744073709551616"};
        for (unsigned k = 1; k < 64; ++k) {
            const std::uint64_t power = std::uint64_t{1} << k;
            made.push_back(std::to_string(power));
            made.push_back("-" + std::to_string(power));
            made.push_back(std::to_string(power - 1));
        }
        return made;
    }();
    return values;
}

std::size_t put_an_interesting_value(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                     const std::vector<NumberAt>& numbers, std::minstd_rand& random) {
    const std::vector<std::string>& values = interesting_values();
    return replace_number(data, size, max_size, numbers[random() % numbers.size()], values[random() % values.size()]);
}

// A noted constant in decimal: the constant as the comparison's width has it, unsigned or, when
// its top bit is set, as often signed.
std::string constant_text(std::uint64_t constant, std::uint8_t bytes, bool as_signed) {
    if (bytes == 4) {
        const auto narrow = static_cast<std::uint32_t>(constant);
        return as_signed ? std::to_string(static_cast<std::int32_t>(narrow)) : std::to_string(narrow);
    }
    return as_signed ? signed_text(constant) : std::to_string(constant);
}

// Whether a number of the input, read at a comparison's width, is the value compared.
bool number_is(const NumberAt& number, std::uint64_t value, std::uint8_t bytes) {
    if (!number.fits) return false;
    if (bytes == 8) return number.bits == value;
    const auto as_signed = static_cast<std::int64_t>(number.bits);
    const bool fits_32 = number.negative ? as_signed >= std::numeric_limits<std::int32_t>::min()
                                         : number.bits <= std::numeric_limits<std::uint32_t>::max();
    return fits_32 && static_cast<std::uint32_t>(number.bits) == static_cast<std::uint32_t>(value);
}

// Replaces a number of the input that a comparison saw with the constant it was compared with
// (so `power_limit_w == 4242` is one mutation from any input that reaches it); when no noted
// value stands in the input, puts some noted constant in place of some number.
std::size_t put_a_compared_constant(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                    const std::vector<NumberAt>& numbers, std::minstd_rand& random) {
    struct Match {
        std::size_t number;
        std::uint64_t constant;
        std::uint8_t bytes;
    };
    // The values of the input, sorted, and a bit per hash of them: most noted values are
    // turned away by their bit, and only the rest looked up.
    std::vector<std::uint64_t> present;
    std::uint64_t present_hashes[16] = {};
    const auto hash_bit = [](std::uint64_t value) { return (value * 0x9E3779B97F4A7C15ull) >> 54; };
    for (const NumberAt& number : numbers) {
        if (!number.fits) continue;
        for (const std::uint64_t value : {number.bits, std::uint64_t{static_cast<std::uint32_t>(number.bits)}}) {
            present.push_back(value);
            present_hashes[hash_bit(value) / 64] |= std::uint64_t{1} << (hash_bit(value) % 64);
        }
    }
    std::sort(present.begin(), present.end());
    std::vector<Match> matches;
    std::vector<std::size_t> used;
    for (std::size_t at = 0; at < std::size(g_compared); ++at) {
        const Compared slot = compared_slot(at);
        if (slot.bytes == 0) continue;
        used.push_back(at);
        if ((present_hashes[hash_bit(slot.value) / 64] >> (hash_bit(slot.value) % 64) & 1) == 0) continue;
        if (!std::binary_search(present.begin(), present.end(), slot.value)) continue;
        for (std::size_t number = 0; number < numbers.size(); ++number) {
            if (number_is(numbers[number], slot.value, slot.bytes)) matches.push_back({number, slot.constant, slot.bytes});
        }
    }
    if (used.empty()) return 0;
    if (!matches.empty()) {
        const Match& match = matches[random() % matches.size()];
        const NumberAt& number = numbers[match.number];
        const std::uint64_t top_bit = std::uint64_t{1} << (match.bytes * 8 - 1);
        const bool as_signed = (match.constant & top_bit) != 0 && (number.negative || random() % 2 == 0);
        return replace_number(data, size, max_size, number, constant_text(match.constant, match.bytes, as_signed));
    }
    const Compared slot = compared_slot(used[random() % used.size()]);
    return replace_number(data, size, max_size, numbers[random() % numbers.size()],
                          constant_text(slot.constant, slot.bytes, random() % 2 == 0));
}

}  // namespace

// libFuzzer changes a number written in decimal by adding or taking 1, halving, doubling or
// drawing a new value, which almost never lands on one particular value, and its own use of
// compared constants writes them in binary. Half of the mutations here are libFuzzer's; the
// other half change one decimal integer of the line: a bit flipped, an interesting value, or a
// constant the code compared against, written in decimal.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    std::minstd_rand random(seed);
    const unsigned kind = random() % 8;
    if (kind >= 4) {
        const std::vector<NumberAt> numbers =
            integers_in(std::string_view(reinterpret_cast<const char*>(data), size));
        std::size_t changed = 0;
        if (!numbers.empty()) {
            if (kind == 4) {
                changed = flip_a_bit(data, size, max_size, numbers, random);
            } else if (kind == 5) {
                changed = put_an_interesting_value(data, size, max_size, numbers, random);
            } else {
                changed = put_a_compared_constant(data, size, max_size, numbers, random);
            }
        }
        if (changed != 0) return changed;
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
