// Clock snapping and V/F point selection: pure functions over the GPU records, shared by the
// backends and the runtime engine. None touches the GPU.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/backend.hpp"

// Snaps a requested core clock to the supported clocks (used as given; callers pass the sorted,
// duplicate-free list of supported_core_clocks_mhz). An exact match wins; otherwise the request
// goes up to the next step, or down with prefer_not_above, falling back to the other side when
// nothing lies on the preferred one. An empty list leaves the request unchanged.
SnapResult snap_clock_mhz(std::int64_t requested_mhz, const std::vector<std::uint32_t>& supported_mhz,
                          bool prefer_not_above);

// Snaps both ends of a range; the lower end never prefers going down. When the upper end lands
// below the lower one, the lower end is pulled down to it and its mode gets "-clamped-to-max".
RangeSnapResult snap_clock_range_mhz(std::int64_t requested_min_mhz, std::int64_t requested_max_mhz,
                                     const std::vector<std::uint32_t>& supported_mhz,
                                     bool prefer_max_not_above);

// The editable points (type 0, voltage-based), in their order.
std::vector<VfPoint> editable_vf_point_filter(const std::vector<VfPoint>& points);

// The editable point with the smallest |freq_khz - clock_mhz*1000| + |voltage_uv - voltage_uv|
// (kHz and µV added as plain numbers); the earlier point wins a tie. Absent without editable
// points.
std::optional<VfPoint> nearest_vf_point(const std::vector<VfPoint>& points, std::int64_t clock_mhz,
                                        std::int64_t voltage_uv);

// The point nearest the present operating point, and the point whose unshifted frequency is
// nearest the present clock.
struct VfPointPair {
    VfPoint nearest;
    VfPoint nearest_base;

    bool operator==(const VfPointPair&) const = default;
};

// Both points of VfPointPair from the backend's cached curve (never refreshed); absent when the
// curve is unavailable or has no editable point.
std::optional<VfPointPair> vf_point_near_clock(const GpuBackend& backend, std::int64_t clock_mhz,
                                               std::int64_t voltage_uv);
