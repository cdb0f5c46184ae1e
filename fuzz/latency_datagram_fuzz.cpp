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
// every key of every datagram, and each tick's figures are well formed.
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

constexpr std::string_view read_keys[] = {
    "type", "session_id", "pid", "source", "measurement", "timing_count", "driver_start_us", "driver_end_us",
    "gpu_render_start_us", "gpu_render_end_us", "present_start_us", "gpu_render_us", "render_present_us",
    "present_id", "driver_report_duplicate_count", "device", "swapchain", "present_frametime_us",
    "base_frame_frametime_us", "marker_name", "marker_bits", "input_to_oob_present_us", "sim_to_oob_present_us",
    "input_to_present_us", "sim_to_present_us", "submit_to_present_us", "render_submit_us", "display_latency_us"};

// Every reader over every key the daemon reads; their results only have to exist.
void read_every_value(const nlohmann::json& object) {
    for (std::string_view key : read_keys) {
        (void)event_field_int(object, key);
        (void)event_field_positive(object, key);
        (void)event_field_text(object, key);
        (void)event_field_text_or_null(object, key);
        (void)render_end_span_us(object, key);
    }
    for (const auto& keys : {framegen_active_keys, framegen_frame_keys, framegen_count_keys}) {
        (void)event_flag_any(object, keys);
        (void)event_count_any(object, keys);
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
        const std::string_view datagram = record.substr(1, latency_datagram_max_bytes);
        if (auto object = parse_timing_datagram(datagram)) {
            read_every_value(*object);
            std::lock_guard lock(state.mutex);
            (void)record_timing_datagram(state, std::move(*object), now);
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
