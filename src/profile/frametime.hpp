// Frame-time and latency statistics: once per policy tick the recent latency events are
// reduced to the game's own frame rate and frame time, the presented frame rate, which source
// those came from, whether frame generation is at work, and the latency figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profile/latency_rx.hpp"

// Events older than this (seconds) take no part in a tick's statistics.
inline constexpr double latency_statistics_window_s = 3.0;

// Summary of positive frame-time samples in µs.
struct FrameTimeSummary {
    bool has_target = false;  // a miss threshold was given
    double miss_ratio = 0.0;  // share of samples above the miss threshold
    std::int64_t p95_us = 0;
    std::int64_t p50_us = 0;
    bool operator==(const FrameTimeSummary&) const = default;
};

// The frame-time threshold above which a frame counts as a miss, when the runtime has one.
struct MissThreshold {
    bool has_target = false;
    std::int64_t target_us = 0;
};

// Result of one tick.
struct LatencyStatistics {
    std::optional<double> frame_time_ms;       // base frame time
    std::optional<double> marker_p50_ms;       // median of the chosen base-frame marker stream
    std::optional<double> present_p50_ms;      // median present-to-present time
    std::optional<double> present_fps;         // presented frames per second
    std::optional<double> latency_ms;          // pick_latency_metric
    std::optional<double> display_latency_ms;  // 95th-percentile display latency
    std::optional<FrameTimeSummary> frame_summary;
    std::string base_fps_text = "n/a";
    std::string fps_source = "none";
    std::string present_fps_text = "n/a";
    std::string framegen_active = "false";
    std::optional<std::string> game_pid;
    std::optional<std::string> session;
};

// Which events take part in p95_event_field.
enum class EventFilter {
    not_marker_proxy = 0,   // `measurement` is not "marker-proxy"
    marker_proxy_only = 1,  // `measurement` is "marker-proxy"
    all = 2,
};

using EventBatch = std::vector<const LatencyEvent*>;
using LatencyEventField = std::int64_t LatencyEvent::*;

// The miss threshold for a badly-slow frame time in ms: rounded to whole µs, halves away
// from zero, saturated; NaN gives 0. No threshold without a frame time.
MissThreshold miss_threshold_for(std::optional<double> badly_slow_frame_time_ms);

// Element rint(0.95 × (n − 1)) of the sorted positive samples; none without positive samples.
std::optional<std::int64_t> p95_positive(std::vector<std::int64_t> samples);
// p95 and p50 of the positive samples and the share above the threshold; none without
// positive samples.
std::optional<FrameTimeSummary> summarize_frame_times(std::vector<std::int64_t> samples, MissThreshold threshold);
// p95_positive of one field over the events that pass the filter.
std::optional<std::int64_t> p95_event_field(const EventBatch& events, LatencyEventField field, EventFilter filter);
// The first latency figure (µs) that the events give, out-of-band figures first when asked.
std::optional<std::int64_t> pick_latency_metric(const EventBatch& events, bool prefer_oob);

// Positive base-frame frame times per marker stream, in arrival order.
using PacingStreams = std::map<std::string, std::vector<std::int64_t>>;

struct PacingStreamChoice {
    std::string key;
    std::size_t sample_count = 0;
    FrameTimeSummary summary;
};

// The pacing stream that gives the base frame rate: the named present streams first, then
// every stream by sample count (largest first) and key; the first with at least 4 samples
// whose rate is not well above the presented rate.
std::optional<PacingStreamChoice> pick_pacing_stream(const PacingStreams& streams, std::optional<double> present_fps,
                                                     MissThreshold threshold);

// The decimal digits of floor(x + 0.5) (saturated) when known and x > 0, else "n/a".
std::string number_text(bool known, double x);

// Reduces the events of the last 3.0 s before now to the tick's statistics and keeps the base
// frame rate in state.last_base_fps. None when the ring is empty. Takes state.mutex.
std::optional<LatencyStatistics> compute_latency_statistics(LatencyReceiverState& state,
                                                            std::optional<double> badly_slow_frame_time_ms,
                                                            double now);
