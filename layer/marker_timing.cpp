/*
 * Takes the latency markers an application sets, keeps their times per present id, and turns them
 * into telemetry samples; it also polls the driver's own frame reports and re-applies the sleep
 * mode when those reports go stale. The marker hook passes the call on first, then feeds two
 * independent recorders. A driver query sends the reports it has not sent before; when there are
 * none, it resends the newest, which raises a duplicate count that the recovery step then reads.
 * Device and swapchain records are shared under g_mutex: functions copy what they need inside the
 * lock and call the driver or send events after releasing it.
 */
#include "marker_timing.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "telemetry_events.hpp"

namespace dzlayer {

namespace {

// ---------------------------------------------------------------------------------------------
// Marker kinds, by VkLatencyMarkerNV value.

struct MarkerKind {
    std::uint32_t bit;  // 0: the kind is ignored
    // Index into marker_counts.by_slot. The ignored kind takes no slot of its own, so from value 8
    // on the slot is one less than the marker value.
    std::size_t count_slot;
    MarkerGroup group;
    std::uint64_t MarkerTiming::*time;  // null: no time is kept for the kind
};

// Indexed directly by marker value, so the order of the entries is part of the meaning. The
// ignored entry at position 7 has to stay, or the later ones would shift: value 8 finds bit 128
// and slot 7.
constexpr MarkerKind kMarkerKinds[] = {
    {1, 0, MarkerGroup::simulation, &MarkerTiming::simulation_start_us},
    {2, 1, MarkerGroup::simulation, &MarkerTiming::simulation_end_us},
    {4, 2, MarkerGroup::render_submit, &MarkerTiming::render_submit_start_us},
    {8, 3, MarkerGroup::render_submit, &MarkerTiming::render_submit_end_us},
    {16, 4, MarkerGroup::present, &MarkerTiming::present_start_us},
    {32, 5, MarkerGroup::present, &MarkerTiming::present_end_us},
    {64, 6, MarkerGroup::input_sample, &MarkerTiming::input_sample_us},
    {0, 0, MarkerGroup::input_sample, nullptr},  // TRIGGER_FLASH
    {128, 7, MarkerGroup::out_of_band_render_submit, nullptr},
    {256, 8, MarkerGroup::out_of_band_render_submit, nullptr},
    {512, 9, MarkerGroup::out_of_band_present, nullptr},
    {1024, 10, MarkerGroup::out_of_band_present, &MarkerTiming::out_of_band_present_end_us},
};

// The kind of a marker value, null for one that is ignored.
const MarkerKind* marker_kind(std::int64_t marker) {
    // Twelve entries, so 0 to 11 pass. The value comes straight from the application, and both
    // ends need the test before it is used as an index.
    if (marker < 0 || marker >= static_cast<std::int64_t>(std::size(kMarkerKinds))) return nullptr;
    const MarkerKind& kind = kMarkerKinds[marker];
    return kind.bit != 0 ? &kind : nullptr;
}

// The marker as the signed 32-bit value the application stored: an application may store any
// value, also one outside what the C++ enum type can hold.
std::int64_t marker_value(const VkSetLatencyMarkerInfoNV& info) {
    // The memcpy below fills a 32-bit integer from the enum's bytes, which is right only while
    // both have the same size.
    static_assert(sizeof info.marker == sizeof(std::int32_t));
    std::int32_t raw = 0;
    std::memcpy(&raw, &info.marker, sizeof raw);
    // Widening keeps the sign: stored bits 0xFFFFFFFF come back as -1, which marker_kind rejects.
    return raw;
}

// The intervals of a MarkerTiming: their metric bits and, for all but one, the quality word
// they stand for.
struct MetricInterval {
    std::uint32_t bit;
    std::uint64_t MarkerTiming::*start;
    std::uint64_t MarkerTiming::*end;
    const char* quality;  // null: never names the quality
};

// kQualityOrder refers to these entries by position, so a new interval belongs at the end unless
// that list is renumbered too. Position 3 is absent from that list because it has no quality word.
constexpr MetricInterval kMetricIntervals[] = {
    {1, &MarkerTiming::input_sample_us, &MarkerTiming::present_end_us, "reflex-input-present"},
    {2, &MarkerTiming::render_submit_start_us, &MarkerTiming::render_submit_end_us, "reflex-render-submit"},
    {4, &MarkerTiming::simulation_start_us, &MarkerTiming::simulation_end_us, "reflex-simulation"},
    {8, &MarkerTiming::present_start_us, &MarkerTiming::present_end_us, nullptr},
    {16, &MarkerTiming::simulation_start_us, &MarkerTiming::present_end_us, "reflex-sim-present"},
    {32, &MarkerTiming::render_submit_start_us, &MarkerTiming::present_end_us, "reflex-submit-present"},
    {64, &MarkerTiming::simulation_start_us, &MarkerTiming::out_of_band_present_end_us, "reflex-sim-oob-present"},
};
// The intervals that name the quality, most telling first (indexes into kMetricIntervals).
constexpr std::size_t kQualityOrder[] = {0, 4, 6, 5, 1, 2};

std::uint64_t interval_us(const MarkerTiming& timing, const MetricInterval& interval) {
    return elapsed_us(timing.*interval.start, timing.*interval.end);
}

// The seven report times from inputSample to presentEnd, and the six from driverStart on.
std::array<std::uint64_t, 7> reflex_marker_times(const VkLatencyTimingsFrameReportNV& r) {
    return {r.inputSampleTimeUs,       r.simStartTimeUs,     r.simEndTimeUs,     r.renderSubmitStartTimeUs,
            r.renderSubmitEndTimeUs, r.presentStartTimeUs, r.presentEndTimeUs};
}
std::array<std::uint64_t, 6> driver_times(const VkLatencyTimingsFrameReportNV& r) {
    return {r.driverStartTimeUs,        r.driverEndTimeUs,       r.osRenderQueueStartTimeUs,
            r.osRenderQueueEndTimeUs, r.gpuRenderStartTimeUs, r.gpuRenderEndTimeUs};
}

template <std::size_t N>
bool any_set(const std::array<std::uint64_t, N>& values) {
    return std::any_of(values.begin(), values.end(), [](std::uint64_t value) { return value != 0; });
}

// query_latency_timing zeroes its reports before the driver fills them, so an entry the driver
// left untouched has no value here and is dropped. The sType set beforehand is not looked at.
bool report_has_any_value(const VkLatencyTimingsFrameReportNV& report) {
    return report.presentID != 0 || report_has_reflex_markers(report) || report_has_driver_timing(report);
}

// ---------------------------------------------------------------------------------------------
// Marker state of a device. Callers hold g_mutex.

// The timing of the present id, remembering the id (and forgetting the oldest one beyond the
// capacity) when it is new. Nothing is changed when memory runs out.
MarkerTiming& remember_present_id_locked(DeviceContext& device, std::uint64_t present_id) {
    auto& bits = device.marker_bits_by_present_id;
    auto& timings = device.marker_timing_by_present_id;
    auto& order = device.present_id_order;
    auto found = bits.find(present_id);
    // An id whose entry holds no bits is treated as new too: its timing starts over and it is
    // entered in the order list.
    if (found == bits.end() || found->second == 0) {
        // Making room first means the push_back further down cannot throw once the maps have
        // changed. The extra place is needed because the new id is added before the oldest is
        // removed.
        order.reserve(kMarkerPresentIdCapacity + 1);
        // Remembers whether this call made the entry, so that the rollback removes nothing that
        // was there before.
        bool bits_added = bits.try_emplace(present_id, 0).second;
        try {
            // Assigning, not just inserting, clears any timing left over under the same id. If
            // this throws, the bits entry is taken back out so the two maps stay in step.
            timings.insert_or_assign(present_id, MarkerTiming{});
        } catch (...) {
            if (bits_added) bits.erase(present_id);
            throw;
        }
        order.push_back(present_id);  // within the reserved room
        // Ids leave in the order they were first seen; a marker for a known id does not move it to
        // the back. The list and both maps drop the id together, and if it turns up again it
        // starts as new.
        if (order.size() > kMarkerPresentIdCapacity) {
            std::uint64_t oldest = order.front();
            order.erase(order.begin());
            bits.erase(oldest);
            timings.erase(oldest);
        }
    }
    // Looked up after the eviction, so the returned reference is to an entry that still exists. It
    // stays usable only while g_mutex is held, since another thread's marker may evict the id
    // afterwards.
    auto timing = timings.find(present_id);
    if (timing == timings.end()) timing = timings.try_emplace(present_id).first;
    return timing->second;
}

// A copy by value, so events sent after unlocking report the marker count as it stood at this
// moment.
DeviceTelemetryFlags telemetry_flags_locked(const DeviceContext& device) {
    return {device.extensions.low_latency2_advertised, device.extensions.low_latency2_requested,
            device.extensions.low_latency2_functions, device.marker_count};
}

// Adds one to a counter of the swapchain's record and returns it; 0, nothing added, without a
// record. Takes g_mutex.
std::uint64_t count_on_swapchain(std::uint64_t swapchain, std::uint64_t SwapchainContext::*counter) {
    std::lock_guard lock(g_mutex);
    SwapchainContext* record = g_swapchains->find(swapchain);
    return record == nullptr ? 0 : ++(record->*counter);
}

// The lock taken in count_on_swapchain is released again before device_telemetry_flags and the
// send are called. Without a swapchain record the count handed to should_report_counter is 0.
void report_query_outcome(const char* event, VkDevice device, std::uint64_t swapchain,
                          std::uint64_t SwapchainContext::*counter) {
    std::uint64_t count = count_on_swapchain(swapchain, counter);
    if (should_report_counter(count)) send_status_event(event, device, swapchain, count, device_telemetry_flags(device));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables.

std::uint32_t marker_bit(std::int64_t marker) {
    // The bit is not simply one shifted by the marker value: 6 gives 64, 7 gives 0, 8 gives 128
    // and 11 gives 1024. Values outside the table also give 0.
    const MarkerKind* kind = marker_kind(marker);
    return kind == nullptr ? 0 : kind->bit;
}

// Names just the three kinds that is_base_frame_marker accepts; "other" covers valid, ignored and
// out-of-range values alike.
const char* latency_marker_name(std::int64_t marker) {
    switch (marker) {
        case VK_LATENCY_MARKER_PRESENT_START_NV: return "present-start";
        case VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV: return "oob-present-start";
        case VK_LATENCY_MARKER_RENDERSUBMIT_START_NV: return "rendersubmit-start";
        default: return "other";
    }
}

// Must accept no marker that base_marker_state_for lacks a case for: observe_latency_marker relies
// on this test and uses the returned state without a null check.
bool is_base_frame_marker(std::int64_t marker) {
    return marker == VK_LATENCY_MARKER_RENDERSUBMIT_START_NV || marker == VK_LATENCY_MARKER_PRESENT_START_NV ||
           marker == VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV;
}

// Each of the three kinds has its own state, so their frame times are measured separately. The
// pointer leads into the swapchain record and is good only while g_mutex is held.
BaseFrameMarkerState* base_marker_state_for(SwapchainContext& swapchain, std::int64_t marker) {
    BaseFrameMarker which;
    switch (marker) {
        case VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV: which = BaseFrameMarker::out_of_band_present_start; break;
        case VK_LATENCY_MARKER_PRESENT_START_NV: which = BaseFrameMarker::present_start; break;
        case VK_LATENCY_MARKER_RENDERSUBMIT_START_NV: which = BaseFrameMarker::render_submit_start; break;
        default: return nullptr;
    }
    return &swapchain.base_frame_markers[static_cast<std::size_t>(which)];
}

// An interval that comes out as 0 leaves its bit clear. If just simulation (4) and simulation to
// present (16) are nonzero, the result is 20.
std::uint32_t marker_timing_metric_bits(const MarkerTiming& timing) {
    std::uint32_t bits = 0;
    for (const MetricInterval& interval : kMetricIntervals) {
        if (interval_us(timing, interval) != 0) bits |= interval.bit;
    }
    return bits;
}

// The first nonzero interval in kQualityOrder decides, not the lowest bit: with both simulation
// and simulation to present measured, the answer is "reflex-sim-present". A timing with nothing
// but the present interval (8) falls through to the last line.
const char* marker_timing_quality(const MarkerTiming& timing) {
    for (std::size_t index : kQualityOrder) {
        if (interval_us(timing, kMetricIntervals[index]) != 0) return kMetricIntervals[index].quality;
    }
    return "reflex-marker-presence";
}

bool report_has_reflex_markers(const VkLatencyTimingsFrameReportNV& report) {
    return any_set(reflex_marker_times(report));
}

bool report_has_driver_timing(const VkLatencyTimingsFrameReportNV& report) { return any_set(driver_times(report)); }

// Tests run from the strongest evidence to the weakest, and the first hit wins. A report with just
// simulation start and end times gives "reflex-markers". The bits of markers seen by the layer
// count only when the report itself holds no times; with a present id alone and no bits, the
// result is "present-frametime".
const char* driver_report_quality(const VkLatencyTimingsFrameReportNV& report, std::uint32_t marker_bits) {
    if (elapsed_us(report.inputSampleTimeUs, report.presentEndTimeUs) != 0) return "reflex-input-present";
    if (elapsed_us(report.renderSubmitStartTimeUs, report.renderSubmitEndTimeUs) != 0) return "reflex-render-submit";
    if (report_has_reflex_markers(report)) return "reflex-markers";
    if (report_has_driver_timing(report)) return "driver-timing";
    if (marker_bits != 0) return "reflex-marker-presence";
    return "present-frametime";
}

// ---------------------------------------------------------------------------------------------
// Markers.

void record_marker(VkDevice device, VkSwapchainKHR swapchain_handle, const VkSetLatencyMarkerInfoNV* info) {
    if (info == nullptr || info->presentID == 0) return;
    const std::int64_t marker = marker_value(*info);
    const MarkerKind* kind = marker_kind(marker);
    if (kind == nullptr) return;
    // Read before waiting for g_mutex, so time spent waiting for the lock does not end up in the
    // recorded marker time.
    const std::uint64_t now = now_monotonic_us();
    const std::uint64_t present_id = info->presentID;
    const std::uint64_t swapchain = handle_value(swapchain_handle);

    MarkerCounts counts;
    DeviceTelemetryFlags flags;
    bool send_sample = false;
    MarkerTiming sample;
    std::uint64_t sample_count = 0;
    {
        std::lock_guard lock(g_mutex);
        DeviceContext* record = g_devices->find(handle_value(device));
        if (record == nullptr) return;
        record->latest_marker_present_id = present_id;
        // Comes before the counters: if memory runs out here, the slot counts, the per-group ids
        // and marker_count have not been advanced for a marker that was not stored.
        MarkerTiming& timing = remember_present_id_locked(*record, present_id);
        record->marker_bits_by_present_id[present_id] |= kind->bit;  // present: no allocation
        // Kept in the timing as well as in the map, so the copy sent as a sample carries its own
        // bits.
        timing.marker_bits |= kind->bit;
        record->marker_counts.by_slot[kind->count_slot] += 1;
        record->last_present_id_by_group[static_cast<std::size_t>(kind->group)] = present_id;
        // A marker repeated for the same id overwrites the earlier time.
        if (kind->time != nullptr) timing.*(kind->time) = now;
        record->marker_count += 1;
        counts = record->marker_counts;
        flags = telemetry_flags_locked(*record);

        SwapchainContext* swapchain_record = g_swapchains->find(swapchain);
        // Signed, because now was read before the lock and the present time may have been updated
        // since: now 5000 against 5200 gives -200. This has to be set before the timing is copied
        // into the sample below.
        if (marker == VK_LATENCY_MARKER_PRESENT_END_NV && swapchain_record != nullptr &&
            swapchain_record->last_present_time_us != 0) {
            timing.present_marker_lag_us =
                static_cast<std::int64_t>(now) - static_cast<std::int64_t>(swapchain_record->last_present_time_us);
        }
        std::uint32_t metric = marker_timing_metric_bits(timing);
        // A sample goes out only when the set of measured intervals has changed since the last one
        // for this id. With nonzero intervals, simulation end makes the set 4 and is sent; render
        // submit start leaves it at 4 and sends nothing; render submit end makes it 6 and is sent.
        if (metric != 0 && metric != timing.last_metric_bits_sent) {
            timing.last_metric_bits_sent = metric;
            sample = timing;
            send_sample = true;
            // Without a swapchain record the sample is still sent, with a sample count of 0.
            if (swapchain_record != nullptr) sample_count = ++swapchain_record->sample_count;
        }
    }
    if (should_report_counter(flags.marker_count)) {
        send_status_event("latency-marker", device, swapchain, flags.marker_count, flags);
        send_marker_coverage_event(device, swapchain, flags.marker_count, counts, flags);
    }
    // Works on the copy: the timing reference may be gone once the lock is released.
    if (send_sample) send_marker_timing_sample(device, swapchain, present_id, sample, sample_count, flags);
}

void observe_latency_marker(VkDevice device, VkSwapchainKHR swapchain_handle, const VkSetLatencyMarkerInfoNV* info) {
    if (info == nullptr || info->presentID == 0) return;
    const std::int64_t marker = marker_value(*info);
    if (!is_base_frame_marker(marker)) return;
    const std::uint64_t now = now_monotonic_us();
    const std::uint64_t swapchain = handle_value(swapchain_handle);
    std::uint64_t frametime = 0;
    {
        std::lock_guard lock(g_mutex);
        SwapchainContext* record = g_swapchains->find(swapchain);
        if (record == nullptr) return;
        BaseFrameMarkerState* state = base_marker_state_for(*record, marker);
        // A second marker of the same kind for the same id changes nothing, so the frame time runs
        // from the first marker of one frame to the first of the next.
        if (info->presentID == state->last_present_id) return;
        // The first marker has no predecessor and yields no frame time. The comparison also keeps
        // the unsigned subtraction from wrapping when the clock value is not later. Markers at
        // 1000000 and 1016667 give 16667 us.
        if (state->last_time_us != 0 && state->last_time_us < now) frametime = now - state->last_time_us;
        *state = {info->presentID, now};
    }
    if (frametime != 0) send_base_frame_marker_sample(device, swapchain, info->presentID, frametime, marker);
}

// The driver gets the marker before any bookkeeping, so the layer's lock and events do not delay
// it. The two recorders do not depend on each other: one needs a device record, the other a
// swapchain record. Markers are recorded even when there is no next function.
VKAPI_ATTR void VKAPI_CALL layer_set_latency_marker_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                       const VkSetLatencyMarkerInfoNV* pLatencyMarkerInfo) {
    if (auto next = next_device_function(device, &DeviceDispatch::SetLatencyMarkerNV)) {
        next(device, swapchain, pLatencyMarkerInfo);
    }
    after_call([&] { record_marker(device, swapchain, pLatencyMarkerInfo); });
    after_call([&] { observe_latency_marker(device, swapchain, pLatencyMarkerInfo); });
}

VKAPI_ATTR void VKAPI_CALL layer_get_latency_timings_nv(VkDevice device, VkSwapchainKHR swapchain,
                                                        VkGetLatencyMarkerInfoNV* pLatencyMarkerInfo) {
    PFN_vkGetLatencyTimingsNV next = nullptr;
    bool older_revision = false;
    // No exception may leave a function called through the Vulkan C interface. If locking fails,
    // next stays null and the caller gets a count of 0.
    try {
        std::lock_guard lock(g_mutex);
        if (const DeviceContext* record = g_devices->find(handle_value(device))) {
            next = record->next.GetLatencyTimingsNV;
            older_revision = older_low_latency2_revision(*record);
        }
    } catch (...) {
    }
    if (next != nullptr) {
        next(device, swapchain, pLatencyMarkerInfo);
    } else if (pLatencyMarkerInfo != nullptr && !older_revision) {
        // A first-revision device gets its driver's own function handed out; should a call
        // reach this hook all the same, its third argument is a count pointer, not an info.
        pLatencyMarkerInfo->timingCount = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Driver frame reports.

void query_latency_timing(VkDevice device, std::uint64_t swapchain) {
    // Copied out under the lock, because the driver is called below without it.
    PFN_vkGetLatencyTimingsNV get_timings = nullptr;
    {
        std::lock_guard lock(g_mutex);
        const DeviceContext* record = g_devices->find(handle_value(device));
        if (record == nullptr) return;
        get_timings = record->next.GetLatencyTimingsNV;
    }
    if (get_timings == nullptr) {
        report_query_outcome("latency-timing-unavailable", device, swapchain,
                             &SwapchainContext::timing_unavailable_count);
        return;
    }
    const auto swapchain_handle = handle_from_value<VkSwapchainKHR>(swapchain);
    // With a null pTimings the first call asks just for the number of reports; the second, with a
    // buffer, fetches them.
    VkGetLatencyMarkerInfoNV info{VK_STRUCTURE_TYPE_GET_LATENCY_MARKER_INFO_NV, nullptr, 0, nullptr};
    get_timings(device, swapchain_handle, &info);
    if (info.timingCount == 0) {
        report_query_outcome("latency-timing-empty", device, swapchain, &SwapchainContext::timing_empty_count);
        return;
    }
    // Limits the request to the size of the local array. Passed back in timingCount, it tells the
    // driver how many entries it may write.
    std::uint32_t count = std::min(info.timingCount, kMaxFrameReports);
    std::array<VkLatencyTimingsFrameReportNV, kMaxFrameReports> reports{};
    // Vulkan requires the caller to set sType in each output structure before the call.
    for (std::uint32_t i = 0; i < count; ++i) reports[i].sType = VK_STRUCTURE_TYPE_LATENCY_TIMINGS_FRAME_REPORT_NV;
    info.timingCount = count;
    info.pTimings = reports.data();
    get_timings(device, swapchain_handle, &info);
    if (info.timingCount == 0) {
        report_query_outcome("latency-timing-empty", device, swapchain, &SwapchainContext::timing_empty_count);
        return;
    }
    // The driver rewrites timingCount. Taking the smaller value keeps the loops below within the
    // entries that were offered.
    count = std::min(info.timingCount, count);

    // Pointers into reports, not copies, so they hold no longer than this function's array.
    std::array<const VkLatencyTimingsFrameReportNV*, kMaxFrameReports> selected{};
    std::size_t selected_count = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (report_has_any_value(reports[i])) selected[selected_count++] = &reports[i];
    }
    if (selected_count == 0) return;

    std::uint64_t last_sent = 0;
    {
        std::lock_guard lock(g_mutex);
        if (const SwapchainContext* record = g_swapchains->find(swapchain)) {
            last_sent = record->last_sent_driver_report_present_id;
        }
    }
    const VkLatencyTimingsFrameReportNV* newest = selected[0];
    bool older = false;
    bool newer = false;
    for (std::size_t i = 0; i < selected_count; ++i) {
        std::uint64_t id = selected[i]->presentID;
        // Compares ids instead of relying on the driver's order; between equal ids the later entry
        // wins.
        if (id >= newest->presentID) newest = selected[i];
        older = older || (id > 0 && id < last_sent);
        newer = newer || id > last_sent;
    }
    // The driver's ids fell below everything already sent: it numbers its frames anew.
    const bool restarted = last_sent != 0 && older && !newer && newest->presentID < last_sent;
    const std::uint64_t threshold = restarted ? 0 : last_sent;

    std::uint64_t highest_sent = threshold;
    bool sent_any = false;
    for (std::size_t i = 0; i < selected_count; ++i) {
        const VkLatencyTimingsFrameReportNV& report = *selected[i];
        // A report without an id cannot be compared and is sent each time. With a threshold of 10,
        // ids 9, 10, 11 and 0 lead to 11 and 0 being sent, and the highest becomes 11.
        if (report.presentID != 0 && report.presentID <= threshold) continue;
        send_timing_sample(device, swapchain, report, count);
        highest_sent = std::max(highest_sent, report.presentID);
        sent_any = true;
    }
    // After a restart the stored id goes down, in the example above from 900 to 3; otherwise the
    // new numbers would stay below the threshold.
    if (highest_sent != last_sent || restarted) {
        std::lock_guard lock(g_mutex);
        if (SwapchainContext* record = g_swapchains->find(swapchain)) {
            record->last_sent_driver_report_present_id = highest_sent;
        }
    }
    // Nothing new, so the newest report is sent again. This has to come first: send_timing_sample
    // raises the duplicate count that the recovery check then reads.
    if (!sent_any) {
        send_timing_sample(device, swapchain, *newest, count);
        maybe_recover_stale_latency_stream(device, swapchain);
    }
}

// Updates the swapchain's counters for this report and gathers them under the lock, then sends.
// Without a swapchain or device record the report still goes out, with the matching counts left at
// their defaults.
void send_timing_sample(VkDevice device, std::uint64_t swapchain, const VkLatencyTimingsFrameReportNV& report,
                        std::uint32_t timing_count) {
    DriverReportCounts counts;
    {
        std::lock_guard lock(g_mutex);
        if (SwapchainContext* record = g_swapchains->find(swapchain)) {
            const std::uint64_t render_end = report.gpuRenderEndTimeUs;
            // The previous end has to be used before it is replaced. A report without a GPU end
            // time leaves it alone, so the next one is measured across the gap.
            if (render_end != 0) {
                counts.gpu_frame_time_us = elapsed_us(record->last_gpu_render_end_us, render_end);
                record->last_gpu_render_end_us = render_end;
            }
            counts.driver_report_count = ++record->driver_report_count;
            // Counts repeats in a row: ids 7, 7, 7, 8 give 0, 1, 2, 0 when 7 is new. An id of 0 is
            // not a repeat and resets the count.
            if (report.presentID != 0 && report.presentID == record->last_driver_report_present_id) {
                record->driver_report_duplicate_count += 1;
            } else {
                record->last_driver_report_present_id = report.presentID;
                record->driver_report_duplicate_count = 0;
            }
            counts.duplicate_count = record->driver_report_duplicate_count;
            // The same counter that record_marker advances, so marker samples and driver reports
            // of a swapchain share one numbering.
            counts.sample_count = ++record->sample_count;
        }
        if (const DeviceContext* record = g_devices->find(handle_value(device))) {
            // An id that was not marked, or has been evicted since, gives no bits.
            auto bits = record->marker_bits_by_present_id.find(report.presentID);
            counts.marker_bits = bits == record->marker_bits_by_present_id.end() ? 0 : bits->second;
            counts.low_latency2_advertised = record->extensions.low_latency2_advertised;
            counts.low_latency2_requested = record->extensions.low_latency2_requested;
            counts.low_latency2_functions = record->extensions.low_latency2_functions;
        }
    }
    send_driver_report(device, swapchain, report, timing_count, counts);
}

// ---------------------------------------------------------------------------------------------
// Sleep mode: recovery of a stale report stream, and re-application.

void maybe_recover_stale_latency_stream(VkDevice device, std::uint64_t swapchain) {
    std::uint64_t recovery_count = 0;
    std::uint64_t duplicate_count = 0;
    std::uint64_t present_count = 0;
    bool has_sleep_mode = false;
    VkLatencySleepModeInfoNV sleep_mode{};
    PFN_vkSetLatencySleepModeNV set_sleep_mode = nullptr;
    DeviceTelemetryFlags flags;
    {
        std::lock_guard lock(g_mutex);
        SwapchainContext* record = g_swapchains->find(swapchain);
        if (record == nullptr) return;
        duplicate_count = record->driver_report_duplicate_count;
        if (duplicate_count < kStaleDuplicateCount) return;
        // Zero means no recovery has happened yet. The duplicate count restarts with each new
        // report id, so it can be below this value: 30 after a recovery at 40 wraps to a huge
        // difference, and a new stall is not held back by the old one.
        const std::uint64_t at_last = record->duplicate_count_at_last_recovery;
        // Modulo 2^64: a count below the one of the last recovery counts as far from it.
        if (at_last != 0 && duplicate_count - at_last < kStaleRecoveryInterval) return;
        // Noted under the lock before the driver is called, so another thread arriving with the
        // same duplicate count finds the attempt already made. It is noted even if recovery proves
        // unavailable, which spaces out that event as well.
        recovery_count = ++record->recovery_count;
        record->duplicate_count_at_last_recovery = duplicate_count;
        present_count = record->present_count;
        if (const DeviceContext* owner = g_devices->find(handle_value(device))) {
            has_sleep_mode = owner->has_sleep_mode;
            sleep_mode = owner->sleep_mode;
            set_sleep_mode = owner->next.SetLatencySleepModeNV;
            flags = telemetry_flags_locked(*owner);
        }
    }
    const auto swapchain_handle = handle_from_value<VkSwapchainKHR>(swapchain);
    send_flow_state_event("latency-stream-stale", device, swapchain, VK_NULL_HANDLE, recovery_count,
                          static_cast<VkResult>(1), -1, 0, flow_snapshot(device, swapchain));
    auto report = [&](const char* event, VkResult result, bool has, const VkLatencySleepModeInfoNV& info) {
        send_latency_sleep_mode_event(event, device, swapchain, recovery_count, result, has, info, duplicate_count,
                                      present_count, flags);
    };
    if (set_sleep_mode == nullptr || !has_sleep_mode) {
        report("latency-recovery-unavailable", VK_ERROR_EXTENSION_NOT_PRESENT, has_sleep_mode, sleep_mode);
        return;
    }
    // Changes a copy, because the kept mode is needed again for the last step. Fields not touched
    // here, such as minimumIntervalUs, keep their values.
    VkLatencySleepModeInfoNV disabled = sleep_mode;
    disabled.pNext = nullptr;
    disabled.lowLatencyMode = VK_FALSE;
    disabled.lowLatencyBoost = VK_FALSE;
    // The driver call is an argument of report, so it runs first and the event carries its result.
    report("latency-recovery-disable-sleep-mode", set_sleep_mode(device, swapchain_handle, &disabled), true, disabled);
    if (env_flag_enabled("DIZIZORED_LATENCY_RECOVERY_RESET")) {
        // Sent before the driver call, so a call that does not return still leaves an event
        // behind.
        report("latency-recovery-reset-sleep-mode-enter", static_cast<VkResult>(1), false, sleep_mode);
        report("latency-recovery-reset-sleep-mode", set_sleep_mode(device, swapchain_handle, nullptr), false, sleep_mode);
    }
    // Reached whatever the earlier calls returned; otherwise a failed step could leave low latency
    // mode switched off.
    report("latency-recovery-reapply-sleep-mode", set_sleep_mode(device, swapchain_handle, &sleep_mode), true,
           sleep_mode);
}

// An empty result has a null function, which is what reapply_latency_sleep_mode tests. The replay
// count goes up only when there is a function and a kept mode to replay. The mode is copied, so
// the driver call can follow without the lock.
LatencySleepModeReplay load_latency_sleep_mode_replay(VkDevice device) {
    std::lock_guard lock(g_mutex);
    DeviceContext* record = g_devices->find(handle_value(device));
    if (record == nullptr || record->next.SetLatencySleepModeNV == nullptr || !record->has_sleep_mode) return {};
    return {record->next.SetLatencySleepModeNV, record->sleep_mode, true, ++record->sleep_mode_replay_count,
            telemetry_flags_locked(*record)};
}

// False means either that there was nothing to replay, in which case no event is sent, or that the
// driver returned something other than VK_SUCCESS, in which case the event holds the result.
bool reapply_latency_sleep_mode(const char* event, VkDevice device, std::uint64_t swapchain,
                                std::uint64_t duplicate_count, std::uint64_t present_count) {
    LatencySleepModeReplay replay = load_latency_sleep_mode_replay(device);
    if (replay.set_sleep_mode == nullptr) return false;
    const auto swapchain_handle = handle_from_value<VkSwapchainKHR>(swapchain);
    VkResult result = replay.set_sleep_mode(device, swapchain_handle, &replay.sleep_mode);
    send_latency_sleep_mode_event(event, device, swapchain, replay.replay_count, result, true, replay.sleep_mode,
                                  duplicate_count, present_count, replay.flags);
    return result == VK_SUCCESS;
}

}  // namespace dzlayer
