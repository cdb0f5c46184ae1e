/*
 * Chooses, from what the GPU offers, a supported clock for a requested one and a V/F curve point
 * for a clock and voltage. The range snap runs the single-clock snap on each end and then
 * reconciles the two results. The point searches drop non-editable points first and share one
 * linear scan. Nothing is kept between calls; the curve lookup reads the backend's points once and
 * runs both searches over that one list.
 */
#include "gpu/snap.hpp"

#include <algorithm>

namespace {

// Distances between kHz/µV readings and requests can exceed 64 bits (a request near the int64
// limit times 1000), so they are computed in 128 bits.
using Wide = __int128;

Wide absolute_difference(Wide a, Wide b) { return a > b ? a - b : b - a; }

// The cast comes before the multiplication, so the product is formed in 128 bits and cannot
// overflow for any int64 request.
Wide khz_from_mhz(std::int64_t mhz) { return static_cast<Wide>(mhz) * 1000; }

// The point of `points` with the smallest distance; the earliest wins a tie.
template <class Distance>
std::optional<VfPoint> closest_point(const std::vector<VfPoint>& points, Distance distance) {
    std::optional<VfPoint> best;
    Wide best_distance = 0;
    for (const VfPoint& point : points) {
        const Wide d = distance(point);
        // The strict comparison is what keeps the earlier point on a tie. Testing best first makes
        // the initial best_distance of 0 irrelevant.
        if (!best || d < best_distance) {
            best = point;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace

SnapResult snap_clock_mhz(std::int64_t requested_mhz, const std::vector<std::uint32_t>& supported_mhz,
                          bool prefer_not_above) {
    SnapResult result{requested_mhz, requested_mhz, "unsupported-list-unavailable", {}};
    if (supported_mhz.empty()) return result;
    result.supported_steps_mhz = supported_mhz;

    // Entries are compared as signed 64-bit numbers, so a negative request has nothing below it.
    std::optional<std::int64_t> floor;
    std::optional<std::int64_t> ceil;
    for (std::uint32_t entry : supported_mhz) {
        const std::int64_t step = entry;
        if (step == requested_mhz) {
            result.mode = "exact";
            return result;
        }
        if (step < requested_mhz && (!floor || step > *floor)) floor = step;
        if (step > requested_mhz && (!ceil || step < *ceil)) ceil = step;
    }
    // With steps 300, 600, 900 and a request of 700, floor is 600 and ceil is 900, so the flag
    // decides. A request of 200 has no floor and goes up to 300 even with the flag; 1000 has no
    // ceil and goes down to 900. The list is not empty and held no exact match, so the side chosen
    // here is always set.
    const bool go_down = (prefer_not_above && floor) || !ceil;
    result.mode = go_down ? "floor" : "ceil";
    result.applied_clock_mhz = go_down ? *floor : *ceil;
    return result;
}

RangeSnapResult snap_clock_range_mhz(std::int64_t requested_min_mhz, std::int64_t requested_max_mhz,
                                     const std::vector<std::uint32_t>& supported_mhz,
                                     bool prefer_max_not_above) {
    const SnapResult lo = snap_clock_mhz(requested_min_mhz, supported_mhz, false);
    const SnapResult hi = snap_clock_mhz(requested_max_mhz, supported_mhz, prefer_max_not_above);
    RangeSnapResult result;
    result.requested_min_clock_mhz = requested_min_mhz;
    result.requested_max_clock_mhz = requested_max_mhz;
    result.applied_max_clock_mhz = hi.applied_clock_mhz;
    result.max_mode = hi.mode;
    // The ends can cross when both fall between two steps: with 300, 600, 900, a range of 700 to
    // 800 snaps to 900 and, preferring not above, 600. The minimum then becomes 600 with mode
    // "ceil-clamped-to-max".
    if (hi.applied_clock_mhz >= lo.applied_clock_mhz) {
        result.applied_min_clock_mhz = lo.applied_clock_mhz;
        result.min_mode = lo.mode;
    } else {
        result.applied_min_clock_mhz = hi.applied_clock_mhz;
        result.min_mode = lo.mode + "-clamped-to-max";
    }
    result.supported_steps_mhz = supported_mhz;
    return result;
}

std::vector<VfPoint> editable_vf_point_filter(const std::vector<VfPoint>& points) {
    std::vector<VfPoint> editable;
    std::copy_if(points.begin(), points.end(), std::back_inserter(editable), vf_point_is_editable);
    return editable;
}

std::optional<VfPoint> nearest_vf_point(const std::vector<VfPoint>& points, std::int64_t clock_mhz,
                                        std::int64_t voltage_uv) {
    const Wide clock_khz = khz_from_mhz(clock_mhz);
    // One MHz weighs as much as one mV: for 1500 MHz at 800000 µV, a point 5 MHz off scores 5000
    // and beats one 10 mV off at 10000.
    return closest_point(editable_vf_point_filter(points), [&](const VfPoint& point) {
        return absolute_difference(point.freq_khz, clock_khz) +
               absolute_difference(point.voltage_uv, voltage_uv);
    });
}

std::optional<VfPointPair> vf_point_near_clock(const GpuBackend& backend, std::int64_t clock_mhz,
                                               std::int64_t voltage_uv) {
    if (!backend.vf_curve_available()) return std::nullopt;
    const std::vector<VfPoint> points = backend.vf_points();
    std::optional<VfPoint> nearest = nearest_vf_point(points, clock_mhz, voltage_uv);
    if (!nearest) return std::nullopt;
    const Wide clock_khz = khz_from_mhz(clock_mhz);
    // Voltage plays no part here. The same filtered list already gave a nearest point, so this
    // search finds one too and can be dereferenced below.
    std::optional<VfPoint> nearest_base = closest_point(
        editable_vf_point_filter(points),
        [&](const VfPoint& point) { return absolute_difference(point.base_freq_khz, clock_khz); });
    return VfPointPair{*nearest, *nearest_base};
}
