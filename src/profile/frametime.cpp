#include "profile/frametime.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

namespace {

constexpr std::size_t min_summary_samples = 4;
// A "base" rate this much above the presented rate cannot be the game's own rate.
constexpr double base_rate_excess = 1.25;
// Presented at least this many times the base rate: frame generation is at work.
constexpr double framegen_rate_ratio = 1.5;
// Doubled presentation: the presented rate is 2..4 times the last base rate, within this much.
constexpr double doubled_ratio_tolerance = 0.45;
constexpr double doubled_min_rate_margin = 1.6;

constexpr std::array<std::string_view, 3> named_pacing_streams{"oob-present-start", "present-start",
                                                               "rendersubmit-start"};

std::int64_t saturated_round_down(double value) {
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isnan(value)) return 0;
    if (value >= two_to_63) return std::numeric_limits<std::int64_t>::max();
    if (value < -two_to_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Index rint(fraction × (n − 1)) of n sorted samples, clamped to the list.
std::size_t percentile_index(std::size_t n, double fraction) {
    double index = std::rint(fraction * static_cast<double>(n - 1));
    return static_cast<std::size_t>(std::clamp(index, 0.0, static_cast<double>(n - 1)));
}

// The element that sorting would put at index: a selection, not a sort, as a tick reduces up
// to 4096 samples several times. Afterwards no element before index is larger than it.
std::int64_t select_nth(std::vector<std::int64_t>& samples, std::size_t index) {
    auto nth = samples.begin() + static_cast<std::ptrdiff_t>(index);
    std::nth_element(samples.begin(), nth, samples.end());
    return *nth;
}

std::vector<std::int64_t> positive_only(std::vector<std::int64_t> samples) {
    std::erase_if(samples, [](std::int64_t sample) { return sample <= 0; });
    return samples;
}

// Frames per second of positive frame times: count × 10^6 / sum, the sum taken wide enough
// never to overflow.
double rate_of(const std::vector<std::int64_t>& samples) {
    __int128 sum = 0;
    for (std::int64_t sample : samples) sum += sample;
    return static_cast<double>(samples.size()) * 1e6 / static_cast<double>(sum);
}

bool passes_rate_test(const FrameTimeSummary& summary, std::optional<double> present_fps) {
    if (summary.p95_us == 0 || !present_fps) return true;
    return 1e6 / static_cast<double>(summary.p95_us) <= base_rate_excess * *present_fps;
}

bool shows_frame_generation(const LatencyEvent& event) {
    return event.framegen_signalled || event.oob_marker || event.sim_to_oob_present_us > 0 ||
           event.input_to_oob_present_us > 0;
}

// The game marks its frames itself, so presents that come faster than its frames are repeats.
bool shows_own_markers(const LatencyEvent& event) {
    return event.marker_bits != 0 || event.marker_proxy || event.base_frame_frametime_us > 0 ||
           event.sim_to_present_us > 0 || event.sim_to_oob_present_us > 0;
}

bool passes(const LatencyEvent& event, EventFilter filter) {
    switch (filter) {
        case EventFilter::not_marker_proxy: return !event.marker_proxy;
        case EventFilter::marker_proxy_only: return event.marker_proxy;
        case EventFilter::all: return true;
    }
    return true;
}

// Base rate from a presented rate that shows every base frame two to four times, judged
// against the base rate an earlier tick measured.
std::optional<double> deinterlaced_rate(std::optional<double> last_base_fps, std::optional<double> present_fps,
                                        bool evidence, double rate_p95) {
    if (!last_base_fps || !present_fps || !evidence || *present_fps == 0 || *last_base_fps == 0) return std::nullopt;
    double ratio = *present_fps / *last_base_fps;
    double repeats = std::rint(ratio);
    bool doubled = repeats >= 2 && repeats <= 4 && std::fabs(ratio - repeats) <= doubled_ratio_tolerance &&
                   *last_base_fps * doubled_min_rate_margin < rate_p95;
    if (!doubled) return std::nullopt;
    return *present_fps / repeats;
}

PacingStreams pacing_streams_of(const EventBatch& batch) {
    PacingStreams streams;
    for (const LatencyEvent* event : batch) {
        if (event->from_marker_log || event->base_frame_frametime_us <= 0) continue;
        const std::string& key = event->marker_name.empty() ? std::string("unknown") : event->marker_name;
        streams[key].push_back(event->base_frame_frametime_us);
    }
    return streams;
}

std::optional<std::string> latest_text(const EventBatch& batch, std::shared_ptr<const std::string> LatencyEvent::*text,
                                       bool with_present_frame_time) {
    for (auto event = batch.rbegin(); event != batch.rend(); ++event) {
        if (!((*event)->*text)) continue;
        if (with_present_frame_time && (*event)->present_frametime_us <= 0) continue;
        return *((*event)->*text);
    }
    return std::nullopt;
}

// p95_positive of samples that are all positive; reorders them.
std::optional<std::int64_t> p95_of_positive(std::vector<std::int64_t>& samples) {
    if (samples.empty()) return std::nullopt;
    return select_nth(samples, percentile_index(samples.size(), 0.95));
}

// summarize_frame_times of samples that are all positive; reorders them.
std::optional<FrameTimeSummary> summarize_positive(std::vector<std::int64_t>& samples, MissThreshold threshold) {
    if (samples.empty()) return std::nullopt;
    std::size_t misses = 0;
    if (threshold.has_target) {
        misses = static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), [&](std::int64_t sample) {
            return sample > threshold.target_us;
        }));
    }
    FrameTimeSummary summary;
    summary.has_target = threshold.has_target;
    summary.miss_ratio = static_cast<double>(misses) / static_cast<double>(samples.size());
    const std::size_t p95_index = percentile_index(samples.size(), 0.95);
    summary.p95_us = select_nth(samples, p95_index);
    // The median lies at or before the 95th percentile, among the elements the first selection
    // left in front of it.
    const std::size_t p50_index = percentile_index(samples.size(), 0.5);
    if (p50_index == p95_index) {
        summary.p50_us = summary.p95_us;
    } else {
        auto front_end = samples.begin() + static_cast<std::ptrdiff_t>(p95_index);
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(p50_index), front_end);
        summary.p50_us = samples[p50_index];
    }
    return summary;
}

// Buffers the statistics step fills on every tick, kept by the thread that runs it: taking them
// from the heap anew would move a few hundred kilobytes in and out of the heap on every tick.
struct TickScratch {
    EventBatch batch;
    EventBatch marker_log_proxies;
    EventBatch layer_events;
    std::vector<std::int64_t> presented;
    std::vector<std::int64_t> simulation;
    std::vector<std::int64_t> display;
    std::vector<std::int64_t> field_values;  // p95_event_field
};

TickScratch& tick_scratch() {
    thread_local TickScratch scratch;
    return scratch;
}

}  // namespace

MissThreshold miss_threshold_for(std::optional<double> badly_slow_frame_time_ms) {
    if (!badly_slow_frame_time_ms) return {};
    return {true, saturated_round_down(std::round(*badly_slow_frame_time_ms * 1000.0))};
}

std::optional<std::int64_t> p95_positive(std::vector<std::int64_t> samples) {
    samples = positive_only(std::move(samples));
    return p95_of_positive(samples);
}

std::optional<FrameTimeSummary> summarize_frame_times(std::vector<std::int64_t> samples, MissThreshold threshold) {
    samples = positive_only(std::move(samples));
    return summarize_positive(samples, threshold);
}

std::optional<std::int64_t> p95_event_field(const EventBatch& events, LatencyEventField field, EventFilter filter) {
    std::vector<std::int64_t>& values = tick_scratch().field_values;
    values.clear();
    for (const LatencyEvent* event : events) {
        if (event->*field > 0 && passes(*event, filter)) values.push_back(event->*field);
    }
    return p95_of_positive(values);
}

std::optional<std::int64_t> pick_latency_metric(const EventBatch& events, bool prefer_oob) {
    struct Choice {
        LatencyEventField field;
        EventFilter filter;
        bool out_of_band;
    };
    static constexpr Choice order[] = {
        {&LatencyEvent::input_to_oob_present_us, EventFilter::all, true},
        {&LatencyEvent::sim_to_oob_present_us, EventFilter::all, true},
        {&LatencyEvent::input_to_present_us, EventFilter::not_marker_proxy, false},
        {&LatencyEvent::input_to_present_us, EventFilter::marker_proxy_only, false},
        {&LatencyEvent::sim_to_present_us, EventFilter::all, false},
        {&LatencyEvent::sim_to_oob_present_us, EventFilter::all, false},
        {&LatencyEvent::submit_to_present_us, EventFilter::all, false},
        {&LatencyEvent::render_submit_us, EventFilter::all, false},
    };
    for (const Choice& choice : order) {
        if (choice.out_of_band && !prefer_oob) continue;
        if (auto value = p95_event_field(events, choice.field, choice.filter)) return value;
    }
    return std::nullopt;
}

std::optional<PacingStreamChoice> pick_pacing_stream(const PacingStreams& streams, std::optional<double> present_fps,
                                                     MissThreshold threshold) {
    auto qualifies = [&](const PacingStreams::value_type& stream) -> std::optional<PacingStreamChoice> {
        if (stream.second.size() < min_summary_samples) return std::nullopt;
        auto summary = summarize_frame_times(stream.second, threshold);
        if (!summary || !passes_rate_test(*summary, present_fps)) return std::nullopt;
        return PacingStreamChoice{stream.first, stream.second.size(), *summary};
    };
    for (std::string_view name : named_pacing_streams) {
        auto stream = streams.find(std::string(name));
        if (stream == streams.end()) continue;
        if (auto choice = qualifies(*stream)) return choice;
    }
    // The map is in key order, so a stable sort by count keeps equal counts in key order.
    std::vector<const PacingStreams::value_type*> by_count;
    for (const auto& stream : streams) by_count.push_back(&stream);
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
    for (const auto* stream : by_count) {
        if (auto choice = qualifies(*stream)) return choice;
    }
    return std::nullopt;
}

std::string number_text(bool known, double x) {
    if (!known || !(x > 0)) return "n/a";
    return std::to_string(saturated_round_down(std::floor(x + 0.5)));
}

std::optional<LatencyStatistics> compute_latency_statistics(LatencyReceiverState& state,
                                                            std::optional<double> badly_slow_frame_time_ms,
                                                            double now) {
    MissThreshold threshold = miss_threshold_for(badly_slow_frame_time_ms);
    std::lock_guard lock(state.mutex);
    if (state.events.empty()) return std::nullopt;

    // One pass over the ring's events within the window gathers what the figures below are made
    // of: the ring is larger than the cache, so every further pass over it would cost as much
    // again. Arrival times never decrease along the ring, so the events before the window are a
    // prefix, found by bisection and never read.
    TickScratch& scratch = tick_scratch();
    EventBatch& batch = scratch.batch;
    EventBatch& marker_log_proxies = scratch.marker_log_proxies;
    EventBatch& layer_events = scratch.layer_events;
    std::vector<std::int64_t>& presented = scratch.presented;
    std::vector<std::int64_t>& simulation = scratch.simulation;
    std::vector<std::int64_t>& display = scratch.display;
    for (auto* list : {&batch, &marker_log_proxies, &layer_events}) list->clear();
    for (auto* list : {&presented, &simulation, &display}) list->clear();
    bool framegen_seen = false;
    bool framegen_signalled = false;
    bool pacing_evidence = false;
    const auto window_start =
        std::partition_point(state.events.begin(), state.events.end(), [&](const LatencyEvent& event) {
            return !(now - event.arrival_s <= latency_statistics_window_s);
        });
    for (auto at = window_start; at != state.events.end(); ++at) {
        const LatencyEvent& event = *at;
        batch.push_back(&event);
        if (event.from_marker_log) {
            if (event.marker_proxy) marker_log_proxies.push_back(&event);
        } else {
            layer_events.push_back(&event);
        }
        if (event.present_frametime_us > 0) presented.push_back(event.present_frametime_us);
        if (event.base_frame_frametime_us > 0 && event.from_marker_log &&
            std::string_view(event.marker_name) == "simulation-start") {
            simulation.push_back(event.base_frame_frametime_us);
        }
        if (event.display_latency_us > 0) display.push_back(event.display_latency_us);
        framegen_signalled = framegen_signalled || event.framegen_signalled;
        framegen_seen = framegen_seen || shows_frame_generation(event);
        pacing_evidence = pacing_evidence || shows_own_markers(event);
    }
    LatencyStatistics statistics;

    // Presented frames.
    std::optional<FrameTimeSummary> present_summary;
    if (!presented.empty()) statistics.present_fps = rate_of(presented);
    if (presented.size() >= min_summary_samples) {
        present_summary = summarize_positive(presented, threshold);
        statistics.present_fps_text = number_text(true, *statistics.present_fps);
        statistics.present_p50_ms = static_cast<double>(present_summary->p50_us) / 1000.0;
    }

    // Base frames: the marker log's simulation-start stream, else the layer's pacing streams.
    std::optional<FrameTimeSummary> base_summary;
    std::string label = "none";
    if (simulation.size() >= min_summary_samples) {
        auto summary = summarize_positive(simulation, threshold);
        if (summary && passes_rate_test(*summary, statistics.present_fps)) {
            base_summary = summary;
            label = "nvapi-base-frame-marker";
        }
    }
    if (!base_summary) {
        if (auto choice = pick_pacing_stream(pacing_streams_of(batch), statistics.present_fps, threshold)) {
            base_summary = choice->summary;
            label = "base-frame-marker";
        }
    }

    std::optional<double> base_rate;
    bool measured_base = false;  // the base rate comes from markers, pacing or deinterlacing
    if (base_summary) {
        measured_base = true;
        if (base_summary->p95_us != 0) base_rate = 1e6 / static_cast<double>(base_summary->p95_us);
        state.last_base_fps = base_rate;
        statistics.frame_time_ms = static_cast<double>(base_summary->p95_us) / 1000.0;
        statistics.marker_p50_ms = static_cast<double>(base_summary->p50_us) / 1000.0;
        statistics.frame_summary = base_summary;
    } else if (present_summary && present_summary->p95_us != 0) {
        double rate_p95 = 1e6 / static_cast<double>(present_summary->p95_us);
        if (auto rate = deinterlaced_rate(state.last_base_fps, statistics.present_fps, pacing_evidence || framegen_seen,
                                          rate_p95)) {
            base_rate = rate;
            label = "present-pacing-deinterlaced";
            measured_base = true;
        } else if (!framegen_seen) {
            base_rate = rate_p95;
            label = "present-pacing";
            statistics.frame_summary = present_summary;
        }
        if (base_rate) {
            state.last_base_fps = base_rate;
            if (*base_rate != 0) statistics.frame_time_ms = std::rint(1e6 / *base_rate) / 1000.0;
        }
    }
    statistics.base_fps_text = number_text(base_rate.has_value(), base_rate.value_or(0.0));
    statistics.fps_source = label;

    bool framegen_by_rate = measured_base && base_rate && *base_rate > 0 && statistics.present_fps &&
                            *base_rate * framegen_rate_ratio <= *statistics.present_fps;
    statistics.framegen_active = framegen_by_rate || framegen_signalled ? "true" : "false";

    // Latency: the marker log's proxy figures first, else what the layer measured.
    std::optional<std::int64_t> latency_us;
    if (!marker_log_proxies.empty()) latency_us = pick_latency_metric(marker_log_proxies, framegen_seen);
    if (!latency_us) latency_us = pick_latency_metric(layer_events, framegen_seen);
    if (latency_us) statistics.latency_ms = static_cast<double>(*latency_us) / 1000.0;
    if (auto display_p95 = p95_of_positive(display)) {
        statistics.display_latency_ms = static_cast<double>(*display_p95) / 1000.0;
    }

    statistics.game_pid = latest_text(batch, &LatencyEvent::pid, true);
    if (!statistics.game_pid) statistics.game_pid = latest_text(batch, &LatencyEvent::pid, false);
    statistics.session = latest_text(batch, &LatencyEvent::session_id, false);
    return statistics;
}
