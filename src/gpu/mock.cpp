/*
 * Simulates one GPU in memory: reads answer from the public values, while writes append a record
 * to a log and then report a forced failure if one is set for that operation. Of the writes, only
 * an accepted power limit changes a later read. Hooks let a test act in the middle of two of the
 * reads. The creation functions at the end fill the values and apply the environment switches; the
 * census kind also keeps created, dropped and live counts in a file, which its destructor brings
 * up to date.
 */
#include "gpu/mock.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <string_view>
#include <unistd.h>

#include "gpu/snap.hpp"
#include "base/decimal_text.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"

namespace {

// ---- debug texts of recorded writes ----

std::string value_text(std::uint32_t value) { return std::to_string(value); }
std::string value_text(std::int32_t value) { return std::to_string(value); }
std::string value_text(std::int64_t value) { return std::to_string(value); }
std::string value_text(bool value) { return value ? "true" : "false"; }

// Stands below the overloads for plain numbers and bool because the inner call finds only those
// declared before the template. An offset of 120 reads "Some(120)", an absent one "None".
template <class T>
std::string value_text(const std::optional<T>& value) {
    return value ? "Some(" + value_text(*value) + ")" : "None";
}

// Two offsets read "[(3, 15000), (4, -15000)]", and an empty list reads "[]".
std::string value_text(const std::vector<VfOffset>& offsets) {
    std::string text = "[";
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (i > 0) text += ", ";
        text += "(" + value_text(offsets[i].index) + ", " + value_text(offsets[i].offset_khz) + ")";
    }
    return text + "]";
}

// "Name" alone, or "Name { field: value, field: value }".
class DebugText {
public:
    explicit DebugText(const char* name) : text_(name) {}

    template <class T>
    DebugText& field(const char* name, const T& value) {
        // The first field opens the brace and later ones add a comma; text() closes the brace only
        // if a field was added. One field gives "ApplyPowerLimit { power_limit_w: 250 }", none
        // gives just "EnablePersistence".
        text_ += fields_ == 0 ? " { " : ", ";
        text_ += name;
        text_ += ": " + value_text(value);
        ++fields_;
        return *this;
    }

    std::string text() const { return fields_ == 0 ? text_ : text_ + " }"; }

private:
    std::string text_;
    int fields_ = 0;
};

// mock_op_debug_text picks among these overloads through std::visit, so a new kind of MockOp does
// not compile until it has one here. Fields appear in the order of the calls.
std::string debug_text(const mock_op::SetFanSpeed& op) {
    return DebugText("SetFanSpeed").field("fan_idx", op.fan_idx).field("speed_pct", op.speed_pct).text();
}
std::string debug_text(const mock_op::SetAllFansSpeed& op) {
    return DebugText("SetAllFansSpeed").field("fan_count", op.fan_count).field("speed_pct", op.speed_pct).text();
}
std::string debug_text(const mock_op::SetDefaultFanSpeed& op) {
    return DebugText("SetDefaultFanSpeed").field("fan_idx", op.fan_idx).text();
}
std::string debug_text(const mock_op::SetAllFansDefault& op) {
    return DebugText("SetAllFansDefault").field("fan_count", op.fan_count).text();
}
std::string debug_text(const mock_op::ApplyPowerLimit& op) {
    return DebugText("ApplyPowerLimit").field("power_limit_w", op.power_limit_w).text();
}
std::string debug_text(const mock_op::EnablePersistence&) { return DebugText("EnablePersistence").text(); }
std::string debug_text(const mock_op::ApplyLockedCoreClock& op) {
    return DebugText("ApplyLockedCoreClock")
        .field("clock_mhz", op.clock_mhz)
        .field("prefer_not_above", op.prefer_not_above)
        .field("snap", op.snap)
        .text();
}
std::string debug_text(const mock_op::ApplyLockedCoreClockRange& op) {
    return DebugText("ApplyLockedCoreClockRange")
        .field("min_mhz", op.min_mhz)
        .field("max_mhz", op.max_mhz)
        .field("prefer_max_not_above", op.prefer_max_not_above)
        .field("snap", op.snap)
        .text();
}
std::string debug_text(const mock_op::ResetLockedCoreClocks&) { return DebugText("ResetLockedCoreClocks").text(); }
std::string debug_text(const mock_op::ResetLockedMemoryClocks&) {
    return DebugText("ResetLockedMemoryClocks").text();
}
std::string debug_text(const mock_op::ApplyClockOffsets& op) {
    return DebugText("ApplyClockOffsets").field("gpc_mhz", op.gpc_mhz).field("mem_mhz", op.mem_mhz).text();
}
std::string debug_text(const mock_op::ApplyVfOffsets& op) {
    return DebugText("ApplyVfOffsets").field("offsets", op.offsets).text();
}

// ---- environment switches ----

constexpr const char* kMockGpuVar = "VUZAZAZIDE_TEST_MOCK_GPU";
// Holds a path, not the process ids themselves. The path is taken when a mock is created, but the
// file is read at each gpu_context_pids call, so its content can change during the mock's life.
constexpr const char* kContextPidsVar = "VUZAZAZIDE_TEST_MOCK_GPU_CONTEXT_PIDS";
constexpr const char* kFailVar = "VUZAZAZIDE_TEST_MOCK_GPU_FAIL";
constexpr const char* kLifetimeVar = "VUZAZAZIDE_TEST_MOCK_GPU_LIFETIME_FILE";

// The value of a variable that is set and not empty.
std::optional<std::string> env_setting(const char* name) {
    const char* value = nonempty_env(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The operation name of VUZAZAZIDE_TEST_MOCK_GPU_FAIL, taken whole, when set, valid UTF-8 and
// not empty.
std::optional<std::string> forced_failure_switch() {
    std::optional<std::string> value = env_setting(kFailVar);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// Code 0 marks a failure with no driver code behind it; for fan_count the message is "fan_count
// mock failure".
GpuError switch_failure(const std::string& operation) { return GpuError{operation + " mock failure", 0}; }

// ---- files ----

// The whole file as text; empty when it cannot be read.
std::string read_whole_file(const std::string& path, int extra_flags) {
    // extra_flags lets the lifetime file refuse a symbolic link as its last path component, while
    // the context pid file may be reached through one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
    if (!fd) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Any other error discards the text gathered so
        // far, so a caller does not parse half a file.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return {};
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    std::vector<std::string_view> pieces;
    std::size_t start = text.find_first_not_of(kWhiteSpace);
    while (start != std::string_view::npos) {
        // The last piece may have no white space after it; find_first_of then returns npos, which
        // min turns into the text size. The next search starts at the end, finds nothing and stops
        // the loop.
        const std::size_t end = std::min(text.find_first_of(kWhiteSpace, start), text.size());
        pieces.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(kWhiteSpace, end);
    }
    return pieces;
}

// Together with the decrement below, this keeps the lifetime counts from wrapping: the largest
// value stays as it is, and 0 stays 0 when a drop finds no live backend recorded.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::uint64_t saturating_decrement(std::uint64_t value) { return value == 0 ? 0 : value - 1; }

// Works on its own copy, so the lists stored in the mock's values keep the order and repeats a
// test gave them. std::unique drops only neighbours, hence the sort first.
std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// "00000000:" + the bus number in upper-case hex with at least two digits + ":00.0". The bus
// is the index plus one, computed in 64 bits so the last index does not wrap to bus 0.
std::string default_mock_pci_bus_id(std::uint32_t gpu_index) {
    char bus[24];
    // Index 0 gives "01", 9 gives "0A" and 15 gives "10". The highest index, 4294967295, gives the
    // nine digits "100000000", which the buffer holds with room to spare.
    std::snprintf(bus, sizeof bus, "%02llX", static_cast<unsigned long long>(std::uint64_t{gpu_index} + 1));
    return std::string("00000000:") + bus + ":00.0";
}

}  // namespace

std::string mock_op_debug_text(const MockOp& op) {
    return std::visit([](const auto& variant) { return debug_text(variant); }, op);
}

// The order is created, dropped, live, as write_mock_lifetime_file puts them: "3 1 2" means three
// created, one dropped, two live. Pieces that are not numbers are skipped, and unless exactly
// three numbers remain, the default counts are returned. A missing file takes the same path, since
// it reads as empty text.
MockLifetimeCounts read_mock_lifetime_file(const std::string& path) {
    const std::string text = read_whole_file(path, O_NOFOLLOW);
    std::vector<std::uint64_t> numbers;
    for (std::string_view piece : split_white_space(text)) {
        if (auto number = parse_decimal_u64(piece)) numbers.push_back(*number);
    }
    if (numbers.size() != 3) return {};
    return {numbers[0], numbers[1], numbers[2]};
}

std::string mock_lifetime_temp_path(const std::string& path) {
    // Only the extension changes, "counts.txt" becoming "counts.tmp". The temporary file therefore
    // sits in the target's directory, which lets rename replace the target within one file system.
    return std::filesystem::path(path).replace_extension("tmp").string();
}

void write_mock_lifetime_file(const std::string& path, const MockLifetimeCounts& counts) {
    const std::string content = std::to_string(counts.created) + " " + std::to_string(counts.dropped) + " " +
                                std::to_string(counts.live) + "\n";
    const std::string temp_path = mock_lifetime_temp_path(path);
    // A fresh temp file, never one reached through a link planted at its name.
    ::unlink(temp_path.c_str());
    UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    const bool written = write_all(fd.get(), content.data(), content.size());
    fd.reset();
    // The rename puts the complete new content in place at once, so a reader sees either the old
    // counts or the new ones. If the write was incomplete the rename is not tried; after either
    // failure the temporary file is removed and the target keeps its old content. No failure is
    // reported to the caller.
    if (!written || ::rename(temp_path.c_str(), path.c_str()) != 0) ::unlink(temp_path.c_str());
}

// A keyword switches the list that the following numbers go to, and numbers before any keyword
// count as graphics. "10 compute 20 30 graphics 40" gives graphics 10 and 40, compute 20 and 30.
// Other words are ignored; order and repeats are kept as written.
GpuContextPids parse_mock_context_pids(const std::string& text) {
    GpuContextPids pids;
    std::vector<std::uint32_t>* current = &pids.graphics;
    for (std::string_view piece : split_white_space(text)) {
        if (piece == "graphics") {
            current = &pids.graphics;
        } else if (piece == "compute") {
            current = &pids.compute;
        } else if (auto pid = parse_decimal_u32(piece)) {
            current->push_back(*pid);
        }
    }
    return pids;
}

// ---- MockGpuBackend ----

MockGpuBackend::~MockGpuBackend() {
    // Only a backend that was counted at creation has this path. The counts are read afresh
    // because other backends may have changed the file in the meantime; "1 0 1" becomes "1 1 0".
    if (!lifetime_file) return;
    MockLifetimeCounts counts = read_mock_lifetime_file(*lifetime_file);
    counts.dropped = saturating_increment(counts.dropped);
    counts.live = saturating_decrement(counts.live);
    write_mock_lifetime_file(*lifetime_file, counts);
}

// Const like the GPU operations, so a hook that receives a const mock can still set a failure. A
// second failure for the same operation replaces the first, and it stays in force for every later
// call.
void MockGpuBackend::set_mock_failure(const std::string& operation, GpuError error) const {
    forced_failures_.insert_or_assign(operation, std::move(error));
}

std::optional<GpuError> MockGpuBackend::forced_mock_failure(const std::string& operation) const {
    const auto found = forced_failures_.find(operation);
    if (found == forced_failures_.end()) return std::nullopt;
    return found->second;
}

// Keeps the records in call order. Operations call this before they look for a forced failure, so
// the log shows attempted writes, including those that were refused.
void MockGpuBackend::record_mock_op(MockOp op) const { call_log_.push_back(std::move(op)); }

std::vector<MockOp> MockGpuBackend::mock_ops() const { return call_log_; }

// Gives success when nothing is set for the name. The name must match the key exactly, and each
// operation passes its own method name as a literal, so renaming a method means changing that
// literal as well.
GpuStatus MockGpuBackend::forced_status(const char* operation) const {
    const auto found = forced_failures_.find(std::string_view(operation));
    if (found == forced_failures_.end()) return {};
    return found->second;
}

std::uint32_t MockGpuBackend::gpu_index() const { return values.gpu_index; }

GpuResult<std::uint32_t> MockGpuBackend::gpu_count() const {
    // A GpuStatus converts to true on success, so !forced is the branch in which a failure has
    // been set.
    if (GpuStatus forced = forced_status("gpu_count"); !forced) return forced.error();
    return values.gpu_count;
}

// These reads have no error to return and do not consult the forced failures. To simulate an
// unreadable value, a test leaves the optional in values empty.
GpuIdentity MockGpuBackend::identity() const { return values.identity; }
std::optional<std::string> MockGpuBackend::name() const { return values.name; }
std::optional<MemoryInfo> MockGpuBackend::memory_info() const { return values.memory; }
std::optional<GpuArchitecture> MockGpuBackend::architecture() const { return values.architecture; }

GpuResult<double> MockGpuBackend::temperature_c() const {
    // Runs before the failure check, so a hook that calls set_mock_failure for temperature_c
    // already affects this same call.
    if (temperature_hook) temperature_hook(*this);
    if (GpuStatus forced = forced_status("temperature_c"); !forced) return forced.error();
    return values.temperature_c;
}

GpuResult<std::uint32_t> MockGpuBackend::fan_count() const {
    if (GpuStatus forced = forced_status("fan_count"); !forced) return forced.error();
    return values.fan_count;
}

FanSpeedRange MockGpuBackend::fan_speed_range_pct() const { return values.fan_speed_range; }

// The fan count is ignored: the stored list is returned whole even if its length differs.
std::optional<std::vector<std::uint32_t>> MockGpuBackend::fan_speeds_pct(std::uint32_t) const {
    return values.fan_speeds_pct;
}

std::optional<double> MockGpuBackend::power_draw_w() const { return values.power_draw_w; }
std::optional<std::uint32_t> MockGpuBackend::gpu_utilization_pct() const { return values.gpu_utilization_pct; }

std::optional<std::uint32_t> MockGpuBackend::clock_mhz(ClockType clock_type) const {
    const auto slot = static_cast<std::size_t>(clock_type);
    // The slots follow the numbers of ClockType: 0 graphics, 1 SM, 2 memory, 3 video. The check
    // guards against an enum value cast from a number outside the array.
    if (slot >= std::size(values.clocks_mhz)) return std::nullopt;
    return values.clocks_mhz[slot];
}

std::optional<std::uint64_t> MockGpuBackend::throttle_reason_mask() const { return values.throttle_reason_mask; }

GpuResult<GpuContextPids> MockGpuBackend::gpu_context_pids() const {
    // A forced failure wins over the file, and the file wins over the lists in values. A file that
    // cannot be read gives two empty lists and still counts as success.
    if (GpuStatus forced = forced_status("gpu_context_pids"); !forced) return forced.error();
    if (context_pids_file) return parse_mock_context_pids(read_whole_file(*context_pids_file, 0));
    return GpuContextPids{values.graphics_context_pids, values.compute_context_pids};
}

PowerLimits MockGpuBackend::power_limits() const {
    PowerLimits limits = values.power_limits;
    // Replaces only the configured limit in the returned copy. The enforced limit, the default and
    // the bounds stay as stored, and values itself is not touched.
    if (power_limit_override_) limits.power_limit_w = power_limit_override_;
    return limits;
}

GpuResult<std::int64_t> MockGpuBackend::apply_power_limit_w(std::int64_t watts) const {
    record_mock_op(mock_op::ApplyPowerLimit{watts});
    if (GpuStatus forced = forced_status("apply_power_limit_w"); !forced) return forced.error();
    // Reached only when no failure is forced, so a refused write leaves the earlier limit
    // readable. The watts are not compared with the stored bounds: with a maximum of 450, a
    // request for 500 is accepted and read back as 500.
    power_limit_override_ = watts;
    return watts;
}

GpuStatus MockGpuBackend::enable_persistence_mode() const {
    record_mock_op(mock_op::EnablePersistence{});
    return forced_status("enable_persistence_mode");
}

std::vector<std::uint32_t> MockGpuBackend::supported_memory_clocks_mhz() const {
    return sorted_unique(values.supported_memory_clocks_mhz);
}

std::vector<std::uint32_t> MockGpuBackend::supported_core_clocks_mhz() const {
    return sorted_unique(values.supported_core_clocks_mhz);
}

GpuResult<SnapResult> MockGpuBackend::apply_locked_core_clock_mhz(std::int64_t clock_mhz, bool prefer_not_above,
                                                                  bool snap_to_supported) const {
    record_mock_op(mock_op::ApplyLockedCoreClock{clock_mhz, prefer_not_above, snap_to_supported});
    if (GpuStatus forced = forced_status("apply_locked_core_clock_mhz"); !forced) return forced.error();
    // Snapping works on the sorted list without repeats, not on the raw values. Without it, the
    // request is reported as applied unchanged and the list of steps stays empty.
    if (snap_to_supported) return snap_clock_mhz(clock_mhz, supported_core_clocks_mhz(), prefer_not_above);
    return SnapResult{clock_mhz, clock_mhz, "unsnapped", {}};
}

GpuResult<RangeSnapResult> MockGpuBackend::apply_locked_core_clock_range_mhz(std::int64_t min_mhz,
                                                                             std::int64_t max_mhz,
                                                                             bool prefer_max_not_above,
                                                                             bool snap_to_supported) const {
    record_mock_op(mock_op::ApplyLockedCoreClockRange{min_mhz, max_mhz, prefer_max_not_above, snap_to_supported});
    if (GpuStatus forced = forced_status("apply_locked_core_clock_range_mhz"); !forced) return forced.error();
    if (snap_to_supported) {
        return snap_clock_range_mhz(min_mhz, max_mhz, supported_core_clocks_mhz(), prefer_max_not_above);
    }
    return RangeSnapResult{min_mhz, max_mhz, min_mhz, max_mhz, "unsnapped", "unsnapped", {}};
}

GpuStatus MockGpuBackend::reset_locked_core_clocks() const {
    record_mock_op(mock_op::ResetLockedCoreClocks{});
    return forced_status("reset_locked_core_clocks");
}

GpuStatus MockGpuBackend::reset_locked_memory_clocks() const {
    record_mock_op(mock_op::ResetLockedMemoryClocks{});
    return forced_status("reset_locked_memory_clocks");
}

// Answers the stored offsets even after apply_clock_offsets has succeeded: with 120 stored,
// applying 200 still reads 120 here. The outcome of a write is visible in its own result and in
// the log.
ClockOffsets MockGpuBackend::clock_offsets_mhz() const { return values.clock_offsets; }

std::optional<ClockOffsetRange> MockGpuBackend::memory_clock_offset_range_mhz() const {
    return values.memory_offset_range;
}

GpuResult<ClockOffsetsApplied> MockGpuBackend::apply_clock_offsets(std::optional<std::int32_t> graphics_mhz,
                                                                   std::optional<std::int32_t> memory_mhz) const {
    record_mock_op(mock_op::ApplyClockOffsets{graphics_mhz, memory_mhz});
    if (GpuStatus forced = forced_status("apply_clock_offsets"); !forced) return forced.error();
    ClockOffsetsApplied applied;
    applied.gpc_requested_mhz = graphics_mhz;
    applied.gpc_readback_mhz = graphics_mhz;
    applied.mem_requested_mhz = memory_mhz;
    // The override lets a test simulate a driver that settles on another memory offset: a request
    // for 1500 with an override of 1000 reads back 1000. Without a memory request the read-back
    // stays absent, whatever the override. Graphics always reads back as requested.
    if (memory_mhz) applied.mem_readback_mhz = values.memory_offset_readback_override.value_or(*memory_mhz);
    return applied;
}

GpuStatus MockGpuBackend::set_fan_speed(std::uint32_t fan, std::uint32_t speed_pct) const {
    record_mock_op(mock_op::SetFanSpeed{fan, speed_pct});
    return forced_status("set_fan_speed");
}

GpuStatus MockGpuBackend::set_all_fans_speed(std::uint32_t fan_count, std::uint32_t speed_pct) const {
    // Logged as one record carrying the count, not as one SetFanSpeed per fan, so a test must look
    // for this kind.
    record_mock_op(mock_op::SetAllFansSpeed{fan_count, speed_pct});
    return forced_status("set_all_fans_speed");
}

GpuStatus MockGpuBackend::set_default_fan_speed(std::uint32_t fan) const {
    record_mock_op(mock_op::SetDefaultFanSpeed{fan});
    return forced_status("set_default_fan_speed");
}

GpuStatus MockGpuBackend::set_all_fans_default(std::uint32_t fan_count) const {
    record_mock_op(mock_op::SetAllFansDefault{fan_count});
    return forced_status("set_all_fans_default");
}

std::optional<std::uint32_t> MockGpuBackend::core_voltage_uv() const {
    // A stored value beyond 32 bits reads as absent rather than a truncated voltage.
    if (!values.core_voltage_uv || *values.core_voltage_uv > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*values.core_voltage_uv);
}

bool MockGpuBackend::vf_curve_available() const { return values.vf_curve_available; }
std::vector<VfPoint> MockGpuBackend::vf_points() const { return values.vf_points; }
// There is no captured copy to renew, because the curve reads use values directly; this call only
// reports success or the forced failure.
GpuStatus MockGpuBackend::refresh_vf_points() const { return forced_status("refresh_vf_points"); }

std::vector<VfPoint> MockGpuBackend::editable_vf_points() const {
    // Runs before the points are read, so a change it makes to the stored curve already shows in
    // this answer.
    if (editable_points_hook) editable_points_hook(*this);
    return editable_vf_point_filter(values.vf_points);
}

std::optional<VfPoint> MockGpuBackend::nearest_vf_point(std::int64_t clock_mhz, std::int64_t voltage_uv) const {
    // The leading :: selects the free function; without it the name would find this member, which
    // takes two arguments.
    return ::nearest_vf_point(values.vf_points, clock_mhz, voltage_uv);
}

VfPointCounts MockGpuBackend::vf_point_counts() const {
    const auto editable = std::count_if(values.vf_points.begin(), values.vf_points.end(), vf_point_is_editable);
    return {values.vf_points.size(), static_cast<std::uint64_t>(editable)};
}

GpuStatus MockGpuBackend::apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const {
    // The offsets go to the log alone. current_offset_khz and freq_khz of the stored points stay
    // as they were, so a test that needs a changed curve sets values itself.
    record_mock_op(mock_op::ApplyVfOffsets{offsets});
    return forced_status("apply_vf_offsets_khz");
}

// ---- creation ----

bool mock_gpu_enabled() { return env_setting(kMockGpuVar).has_value(); }

// Sets just the index and reads no environment switch; everything else keeps the defaults of the
// values record.
std::unique_ptr<MockGpuBackend> new_mock_backend(std::uint32_t gpu_index) {
    auto mock = std::make_unique<MockGpuBackend>();
    mock->values.gpu_index = gpu_index;
    return mock;
}

std::unique_ptr<MockGpuBackend> default_mock_backend(std::uint32_t gpu_index) {
    auto mock = new_mock_backend(gpu_index);
    MockGpuValues& v = mock->values;
    v.identity = GpuIdentity{gpu_index,          "Mock NVIDIA GPU", "999.0", default_mock_pci_bus_id(gpu_index),
                             "0x000010DE",       "GPU-mock-" + std::to_string(gpu_index)};
    v.name = "Mock NVIDIA GPU";
    // Total, free and used bytes agree: 12 GiB free and 4 GiB used make 16 GiB.
    v.memory = MemoryInfo{gpu_index, 17179869184u, 12884901888u, 4294967296u};
    v.architecture = GpuArchitecture::Blackwell;
    v.temperature_c = 55.0;
    v.fan_count = 2;
    v.fan_speed_range = FanSpeedRange{30, 100};
    v.fan_speeds_pct = std::vector<std::uint32_t>{42, 43};
    v.power_draw_w = 200.5;
    v.gpu_utilization_pct = 97;
    v.clocks_mhz[0] = 2800;
    v.clocks_mhz[1] = 2800;
    v.clocks_mhz[2] = 12000;
    v.clocks_mhz[3] = 1500;
    v.throttle_reason_mask = 0;
    v.power_limits = PowerLimits{true, 300, 300, 300, 150, 450};
    v.supported_memory_clocks_mhz = {10000, 12000};
    v.supported_core_clocks_mhz = {1800, 1900, 2000, 2100};
    v.clock_offsets = ClockOffsets{120, 1500};
    v.memory_offset_range = ClockOffsetRange{-2000, 3000};
    v.core_voltage_uv = 900000;
    v.vf_curve_available = true;
    // One editable point, index 12, of type 0 and voltage-based. Its numbers fit together: 2680000
    // kHz base plus the 120000 kHz offset is 2800000 kHz, matching the 2800 MHz graphics clock and
    // the 120 MHz graphics offset above.
    v.vf_points = {VfPoint{12, 0, 1, 2800000, 900000, 2680000, 900000, 120000}};

    mock->context_pids_file = env_setting(kContextPidsVar);
    if (auto operation = forced_failure_switch()) mock->set_mock_failure(*operation, switch_failure(*operation));
    return mock;
}

// Leaves values nearly bare, since this kind serves the context pid query and lifetime counting. A
// test can tell from the file how many such backends were opened and how many are still alive.
std::unique_ptr<MockGpuBackend> census_mock_backend(std::uint32_t gpu_index) {
    auto mock = new_mock_backend(gpu_index);
    mock->context_pids_file = env_setting(kContextPidsVar);
    if (auto lifetime_path = env_setting(kLifetimeVar)) {
        MockLifetimeCounts counts = read_mock_lifetime_file(*lifetime_path);
        // From a missing file or "0 0 0" the first creation writes "1 0 1". The dropped count is
        // carried over unchanged.
        counts.created = saturating_increment(counts.created);
        counts.live = saturating_increment(counts.live);
        write_mock_lifetime_file(*lifetime_path, counts);
        // Set only in this branch, so that the destructor takes back exactly what was counted
        // here. The move comes last because the path is still needed for the write above.
        mock->lifetime_file = std::move(lifetime_path);
    }
    constexpr const char* kCensusOperation = "gpu_context_pids";
    // An unset switch compares unequal. A switch that names any other operation is ignored here,
    // whereas default_mock_backend forces whichever operation it names.
    if (forced_failure_switch() == kCensusOperation) {
        mock->set_mock_failure(kCensusOperation, switch_failure(kCensusOperation));
    }
    return mock;
}
