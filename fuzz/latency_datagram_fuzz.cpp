// Fuzzes the latency telemetry a game sends: a sequence of datagrams, each read by the datagram
// reader and recorded under the session and duplicate rules at a scripted time, with the tick's
// statistics taken along the way.
//
// Input: records separated by the byte 0x1E. The first byte of a record is how far the clock
// moves before it, in twentieths of a second, and whether a tick follows it (values 0 and 1
// modulo 4, and the last record; odd values ask the statistics for a miss threshold); the rest
// is the datagram, cut to the receiver's 8192 bytes.
//
// Checks: the ring and the stream map stay within their bounds, the value readers answer for
// every member of every datagram, each member read equals what the whole document holds under
// its name, and each tick's figures are well formed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "profile/frametime.hpp"
#include "profile/latency_rx.hpp"

namespace {

using fuzz_support::broken;
using fuzz_support::check;

constexpr char record_separator = '\x1e';

// Every reader over every member the daemon reads; their results only have to exist.
void read_every_value(const TimingDatagram& datagram) {
    for (std::size_t i = 0; i < timing_member_count; ++i) {
        const auto member = static_cast<TimingMember>(i);
        (void)integer_reading(datagram[member]);
        (void)text_reading(datagram[member]);
        (void)compact_json_text(datagram[member]);
        (void)render_end_span_us(datagram, member);
    }
    for (const auto& members : {framegen_active_members, framegen_frame_members, framegen_count_members}) {
        (void)flag_any(datagram, members);
        (void)count_any(datagram, members);
    }
}

// The members read as they stream past must be what the whole document holds under their names.
void check_against_document(std::string_view bytes, const TimingDatagram& datagram) {
    const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return;  // only invalid UTF-8 made it fail; the reader replaced it
    check(document.is_object(), "a datagram that is no object was read");
    for (std::size_t i = 0; i < timing_member_count; ++i) {
        const auto member = static_cast<TimingMember>(i);
        const std::string name(timing_member_name(member));
        check(datagram[member] == document.value(name, nlohmann::json()), "member differs from the document", name);
    }
}

bool is_decimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void check_statistics(const LatencyStatistics& statistics) {
    check(statistics.base_fps_text == "n/a" || is_decimal(statistics.base_fps_text), "base fps text",
          statistics.base_fps_text);
    check(statistics.present_fps_text == "n/a" || is_decimal(statistics.present_fps_text), "present fps text",
          statistics.present_fps_text);
    check(statistics.fps_source == "nvapi-base-frame-marker" || statistics.fps_source == "base-frame-marker" ||
              statistics.fps_source == "present-pacing-deinterlaced" || statistics.fps_source == "present-pacing" ||
              statistics.fps_source == "none",
          "fps source", statistics.fps_source);
    check(statistics.framegen_active == "true" || statistics.framegen_active == "false", "framegen text",
          statistics.framegen_active);
    if (statistics.present_fps) check(*statistics.present_fps > 0, "present fps not positive");
    if (statistics.latency_ms) check(*statistics.latency_ms > 0, "latency not positive");
    if (statistics.display_latency_ms) check(*statistics.display_latency_ms > 0, "display latency not positive");
    if (const auto& summary = statistics.frame_summary) {
        check(summary->p50_us > 0 && summary->p50_us <= summary->p95_us, "median above the 95th percentile");
        check(summary->miss_ratio >= 0.0 && summary->miss_ratio <= 1.0, "miss ratio outside 0..1");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    LatencyReceiverState state;
    double now = 1000.0;
    std::size_t begin = 0;
    while (begin < input.size()) {
        std::size_t end = input.find(record_separator, begin);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view record = input.substr(begin, end - begin);
        begin = end + 1;
        if (record.empty()) continue;

        const auto step = static_cast<unsigned char>(record.front());
        now += step / 20.0;
        const fuzz_support::ExactBytes datagram_bytes(record.substr(1, latency_datagram_max_bytes));
        const std::string_view datagram = datagram_bytes.view();
        if (auto timing = parse_timing_datagram(datagram)) {
            read_every_value(*timing);
            check_against_document(datagram, *timing);
            std::lock_guard lock(state.mutex);
            (void)record_timing_datagram(state, std::move(*timing), now);
            check(state.events.size() <= latency_ring_capacity, "ring above its capacity");
            check(state.driver_report_streams.size() <= driver_report_stream_capacity, "stream map above its capacity");
            check(!(state.session_id && state.pid), "two identities at once");
        }
        // A tick after every fourth step value and after the last record; one after every
        // record would make long inputs quadratic.
        if (step % 4 > 1 && begin < input.size()) continue;
        std::optional<double> threshold;
        if (step % 2 == 1) threshold = 1000.0 / (1 + step);
        if (auto statistics = compute_latency_statistics(state, threshold, now)) check_statistics(*statistics);
    }
    return 0;
}
