// The interface to one GPU and the records its operations exchange.
//
// Every access to a graphics card goes through `GpuBackend`: the NVIDIA backend talks to the
// driver, the mock backend is an in-memory GPU for tests. Clocks and clock offsets are in MHz,
// V/F frequencies and offsets in kHz, voltages in µV, power in W, temperatures in °C, fan
// speeds and utilisation in percent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The failure of a GPU operation; shown to users as its message alone.
struct GpuError {
    std::string message;
    // The NVML return code or NVAPI status behind the failure; 0 when there is none.
    std::int64_t code = 0;

    bool operator==(const GpuError&) const = default;
};

// NVML return codes that change how a failure is worded.
inline constexpr std::int64_t kNvmlSuccess = 0;
inline constexpr std::int64_t kNvmlErrorInsufficientSize = 7;
inline constexpr std::int64_t kNvmlErrorFunctionNotFound = 13;
// NVML's code for an unclassified error; also used for failures that are no NVML return value
// at all (a library that cannot be loaded, a text that is not UTF-8).
inline constexpr std::int64_t kNvmlErrorUnknown = 999;

// An English description of an NVML return code.
std::string nvml_error_description(std::int64_t nvml_code);

// The error of a failed NVML call named `call` (a function name or a caller's label):
//   "{call} is not available on this system" (code 0) for kNvmlErrorFunctionNotFound, which
//     callers also pass for an entry point the loaded library lacks;
//   "{call} failed with NVML error {code}: {description}" when with_description is set;
//   "{call} failed with NVML error {code}" otherwise.
GpuError gpu_error_from_nvml(std::string_view call, std::int64_t nvml_code, bool with_description);

// "NVML device count query failed: {description}" with the NVML code.
GpuError gpu_error_from_device_count(std::int64_t nvml_code);

// "{call} failed with status {status}: {status_text}" with the NVAPI status as code.
GpuError gpu_error_from_nvapi(std::string_view call, std::int32_t status, std::string_view status_text);

// A value of T or the GpuError of the operation that failed to produce it.
template <class T>
class [[nodiscard]] GpuResult {
public:
    GpuResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    GpuResult(GpuError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const GpuError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, GpuError> state_;
};

// Success, or the GpuError of the operation.
template <>
class [[nodiscard]] GpuResult<void> {
public:
    GpuResult() = default;
    GpuResult(GpuError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const GpuError& error() const { return *error_; }

private:
    std::optional<GpuError> error_;
};

using GpuStatus = GpuResult<void>;

// One point of the voltage/frequency curve. Point lists are always in ascending index order.
struct VfPoint {
    std::uint32_t index = 0;  // 0..254
    std::uint32_t type = 0;   // as the driver reports it
    std::uint32_t voltage_based = 0;  // 1 when the driver marks the point voltage-based
    std::uint64_t freq_khz = 0;
    std::uint64_t voltage_uv = 0;
    std::uint64_t base_freq_khz = 0;  // frequency without offset
    std::uint64_t base_voltage_uv = 0;
    std::int64_t current_offset_khz = 0;  // offset now programmed for the point

    bool operator==(const VfPoint&) const = default;
};

// Only points of type 0 that are voltage-based take offsets.
inline bool vf_point_is_editable(const VfPoint& point) {
    return point.type == 0 && point.voltage_based == 1;
}

// A frequency offset for one V/F point.
struct VfOffset {
    std::uint32_t index = 0;
    std::int32_t offset_khz = 0;

    bool operator==(const VfOffset&) const = default;
};

// Outcome of locking the core clock to one value.
struct SnapResult {
    std::int64_t requested_clock_mhz = 0;
    std::int64_t applied_clock_mhz = 0;
    // "exact", "floor", "ceil", "unsupported-list-unavailable" or "unsnapped".
    std::string mode;
    // The supported clocks the snap was made against; empty when not snapped.
    std::vector<std::uint32_t> supported_steps_mhz;

    bool operator==(const SnapResult&) const = default;
};

// Outcome of locking the core clock to a range. `min_mode` may carry "-clamped-to-max" when the
// lower end was pulled down to the upper one.
struct RangeSnapResult {
    std::int64_t requested_min_clock_mhz = 0;
    std::int64_t requested_max_clock_mhz = 0;
    std::int64_t applied_min_clock_mhz = 0;
    std::int64_t applied_max_clock_mhz = 0;
    std::string min_mode;
    std::string max_mode;
    std::vector<std::uint32_t> supported_steps_mhz;

    bool operator==(const RangeSnapResult&) const = default;
};

// Who the GPU is; a text is empty when it cannot be read.
struct GpuIdentity {
    std::uint32_t index = 0;
    std::string name;
    std::string driver_version;
    std::string pci_bus_id;     // domain:bus:device.function as the driver reports it
    std::string pci_device_id;  // pci_device_id_text of the 32-bit device/vendor id
    std::string uuid;

    bool operator==(const GpuIdentity&) const = default;
};

// "0x" and the id in eight upper-case hexadecimal digits; empty for 0.
std::string pci_device_id_text(std::uint32_t device_id);

struct MemoryInfo {
    std::uint32_t index = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t used_bytes = 0;

    bool operator==(const MemoryInfo&) const = default;
};

// Board power settings in whole watts; a field is absent when its query failed. The two bounds
// are present or absent together.
struct PowerLimits {
    std::optional<bool> power_management_enabled;
    std::optional<std::int64_t> power_limit_w;
    std::optional<std::int64_t> enforced_power_limit_w;
    std::optional<std::int64_t> power_limit_default_w;
    std::optional<std::int64_t> power_limit_min_w;
    std::optional<std::int64_t> power_limit_max_w;

    bool operator==(const PowerLimits&) const = default;
};

// Milliwatts to whole watts, to the nearest whole number with ties to even.
std::int64_t watts_from_milliwatts(std::uint32_t milliwatts);

// The driver's architecture code; callers store and answer the number itself.
enum class GpuArchitecture : std::uint32_t {
    Kepler = 2,
    Maxwell = 3,
    Pascal = 4,
    Volta = 5,
    Turing = 6,
    Ampere = 7,
    Ada = 8,
    Hopper = 9,
    Blackwell = 10,
    Unknown = 0xFFFFFFFF,  // not known to the driver
};

// The architecture for a known code; absent for any other value.
std::optional<GpuArchitecture> gpu_architecture_from_code(std::uint32_t code);

// NVML clock domains with NVML's values. Clock offsets use Graphics ("gpc") and Memory.
enum class ClockType : std::uint32_t {
    Graphics = 0,
    Sm = 1,
    Memory = 2,
    Video = 3,
};

// Result of apply_clock_offsets: a requested value is present exactly when that offset was asked
// for; its read-back is present when the offset could be read again after the write.
struct ClockOffsetsApplied {
    std::optional<std::int32_t> gpc_requested_mhz;
    std::optional<std::int32_t> gpc_readback_mhz;
    std::optional<std::int32_t> mem_requested_mhz;
    std::optional<std::int32_t> mem_readback_mhz;

    bool operator==(const ClockOffsetsApplied&) const = default;
};

// Settable fan speed range; both absent when unreadable or when max < min.
struct FanSpeedRange {
    std::optional<std::uint32_t> min_pct;
    std::optional<std::uint32_t> max_pct;

    bool operator==(const FanSpeedRange&) const = default;
};

// Processes holding a context on the GPU.
struct GpuContextPids {
    std::vector<std::uint32_t> graphics;
    std::vector<std::uint32_t> compute;

    bool operator==(const GpuContextPids&) const = default;
};

// Current clock offsets; each absent when it cannot be read.
struct ClockOffsets {
    std::optional<std::int32_t> graphics_mhz;
    std::optional<std::int32_t> memory_mhz;

    bool operator==(const ClockOffsets&) const = default;
};

// Settable range of a clock offset.
struct ClockOffsetRange {
    std::int32_t min_mhz = 0;
    std::int32_t max_mhz = 0;

    bool operator==(const ClockOffsetRange&) const = default;
};

// Sizes of the last V/F curve read.
struct VfPointCounts {
    std::uint64_t points = 0;
    std::uint64_t editable_points = 0;

    bool operator==(const VfPointCounts&) const = default;
};

// The interface to one GPU, opened for one index and keeping it for its life. Its operations
// are listed in their fixed slot order (0..38). Optional results read as absent when the read
// failed; GpuResult results report failure. The forced-failure keys of the mock are exactly
// the operation names.
//
// A backend is used by one thread at a time. No operation needs exclusive access: reads of the
// V/F curve answer from the copy captured at open time or by the last successful
// refresh_vf_points, which an implementation keeps in a mutable member. apply_vf_offsets_khz
// does not update that copy. Destroying a backend releases everything it holds.
class GpuBackend {
public:
    virtual ~GpuBackend() = default;

    /* 0 */ virtual std::uint32_t gpu_index() const = 0;
    /* 1 */ virtual GpuResult<std::uint32_t> gpu_count() const = 0;
    /* 2 */ virtual GpuIdentity identity() const = 0;
    // Absent when empty.
    /* 3 */ virtual std::optional<std::string> name() const = 0;
    /* 4 */ virtual std::optional<MemoryInfo> memory_info() const = 0;
    /* 5 */ virtual std::optional<GpuArchitecture> architecture() const = 0;
    // Core temperature.
    /* 6 */ virtual GpuResult<double> temperature_c() const = 0;
    // Number of controllable fans.
    /* 7 */ virtual GpuResult<std::uint32_t> fan_count() const = 0;
    /* 8 */ virtual FanSpeedRange fan_speed_range_pct() const = 0;
    // Speeds of fans 0..fan_count-1; absent when fan_count is 0 or any fan cannot be read.
    /* 9 */ virtual std::optional<std::vector<std::uint32_t>> fan_speeds_pct(std::uint32_t fan_count) const = 0;
    /* 10 */ virtual std::optional<double> power_draw_w() const = 0;
    // GPU (not memory) utilisation.
    /* 11 */ virtual std::optional<std::uint32_t> gpu_utilization_pct() const = 0;
    /* 12 */ virtual std::optional<std::uint32_t> clock_mhz(ClockType clock_type) const = 0;
    // Current clock throttle reasons, bits 0..8 only.
    /* 13 */ virtual std::optional<std::uint64_t> throttle_reason_mask() const = 0;
    // Each list ascending without repeats (the NVIDIA backend's contract).
    /* 14 */ virtual GpuResult<GpuContextPids> gpu_context_pids() const = 0;
    /* 15 */ virtual PowerLimits power_limits() const = 0;
    // Returns the watts asked for.
    /* 16 */ virtual GpuResult<std::int64_t> apply_power_limit_w(std::int64_t watts) const = 0;
    /* 17 */ virtual GpuStatus enable_persistence_mode() const = 0;
    // Ascending, no repeats; empty when unreadable.
    /* 18 */ virtual std::vector<std::uint32_t> supported_memory_clocks_mhz() const = 0;
    // Graphics clocks over all memory clocks, ascending, no repeats.
    /* 19 */ virtual std::vector<std::uint32_t> supported_core_clocks_mhz() const = 0;
    /* 20 */ virtual GpuResult<SnapResult> apply_locked_core_clock_mhz(
        std::int64_t clock_mhz, bool prefer_not_above, bool snap_to_supported) const = 0;
    /* 21 */ virtual GpuResult<RangeSnapResult> apply_locked_core_clock_range_mhz(
        std::int64_t min_mhz, std::int64_t max_mhz, bool prefer_max_not_above,
        bool snap_to_supported) const = 0;
    /* 22 */ virtual GpuStatus reset_locked_core_clocks() const = 0;
    /* 23 */ virtual GpuStatus reset_locked_memory_clocks() const = 0;
    /* 24 */ virtual ClockOffsets clock_offsets_mhz() const = 0;
    /* 25 */ virtual std::optional<ClockOffsetRange> memory_clock_offset_range_mhz() const = 0;
    // Sets the given offsets, graphics first.
    /* 26 */ virtual GpuResult<ClockOffsetsApplied> apply_clock_offsets(
        std::optional<std::int32_t> graphics_mhz, std::optional<std::int32_t> memory_mhz) const = 0;
    /* 27 */ virtual GpuStatus set_fan_speed(std::uint32_t fan, std::uint32_t speed_pct) const = 0;
    // Fans 0..fan_count-1; stops at the first failure.
    /* 28 */ virtual GpuStatus set_all_fans_speed(std::uint32_t fan_count, std::uint32_t speed_pct) const = 0;
    // Returns one fan to driver control.
    /* 29 */ virtual GpuStatus set_default_fan_speed(std::uint32_t fan) const = 0;
    // Fans 0..fan_count-1; stops at the first failure.
    /* 30 */ virtual GpuStatus set_all_fans_default(std::uint32_t fan_count) const = 0;
    // Present only within kCoreVoltageMinUv..kCoreVoltageMaxUv.
    /* 31 */ virtual std::optional<std::uint32_t> core_voltage_uv() const = 0;
    /* 32 */ virtual bool vf_curve_available() const = 0;
    // Copy of the last curve read; empty when unavailable.
    /* 33 */ virtual std::vector<VfPoint> vf_points() const = 0;
    /* 34 */ virtual GpuStatus refresh_vf_points() const = 0;
    // Editable subset of the last curve read.
    /* 35 */ virtual std::vector<VfPoint> editable_vf_points() const = 0;
    // Editable point nearest the clock/voltage pair (see gpu/snap.hpp).
    /* 36 */ virtual std::optional<VfPoint> nearest_vf_point(std::int64_t clock_mhz, std::int64_t voltage_uv) const = 0;
    // (0, 0) when unavailable.
    /* 37 */ virtual VfPointCounts vf_point_counts() const = 0;
    /* 38 */ virtual GpuStatus apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const = 0;
};

// The plausible core voltage window; readings outside it are absent.
inline constexpr std::uint32_t kCoreVoltageMinUv = 300000;
inline constexpr std::uint32_t kCoreVoltageMaxUv = 1500000;

// The reading when it lies in the plausible window, else absent.
std::optional<std::uint32_t> plausible_core_voltage_uv(std::uint64_t voltage_uv);
