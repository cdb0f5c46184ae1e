// The method table, the request field readers and handle_gpu_rpc.
#include "gpu_rpc/methods.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "rtd3/state.hpp"

namespace {

using Json = nlohmann::json;

// Lets an explicit null mean the same as leaving the field out. The pointer test must come first,
// since is_null() needs a value to look at.
bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// The value of a JSON integer that fits 64 signed bits; none for anything else (fractional
// numbers such as 1.0 included).
std::optional<std::int64_t> json_signed_integer(const Json& value) {
    // The library stores parsed non-negative integers as unsigned and negative ones as signed, so
    // this branch takes the negatives and any value that code stored as signed. The rest needs the
    // upper bound check below: 9223372036854775808 would otherwise turn negative in the cast.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    std::optional<std::uint64_t> unsigned_value = json_unsigned_integer(value);
    if (!unsigned_value || *unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*unsigned_value);
}

// Goes through 64 bits so that the range is checked before narrowing: 2147483648 gives none
// instead of wrapping to -2147483648.
std::optional<std::int32_t> json_i32(const Json& value) {
    std::optional<std::int64_t> wide = json_signed_integer(value);
    if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*wide);
}

Failure must_be_integer(std::string_view key) { return fail(std::string(key) + " must be an integer"); }

// The returned pointer stays valid for the rest of the program, because the table is a constant
// static that is not changed after it is built. An unknown name gives nullptr.
const GpuRpcMethod* find_gpu_rpc_method(std::string_view name) {
    const auto& methods = gpu_rpc_methods();
    auto found = std::find_if(methods.begin(), methods.end(), [&](const GpuRpcMethod& row) { return row.name == name; });
    return found == methods.end() ? nullptr : &*found;
}

// ---- field reading per write method, in the fixed reader order ----
//
// Each reader stores its write into `write` (assigning the alternative in place keeps GCC from
// seeing a variant moved through another variant).

Status read_vf_offsets_write(const Json& request, GpuWriteRequest& write) {
    // As in the other readers here, a failure returns before the assignment, so `write` then keeps
    // its earlier value.
    auto offsets = request_vf_offsets(request);
    if (!offsets) return fail(offsets.error());
    write = gpu_write::VfOffsets{std::move(*offsets)};
    return {};
}

Status read_power_limit_write(const Json& request, GpuWriteRequest& write) {
    auto watts = request_i64_field(request, "power_limit_w");
    if (!watts) return fail(watts.error());
    write = gpu_write::PowerLimit{*watts};
    return {};
}

// An offset that is not given stays none rather than becoming 0, so gpu_rpc_write can tell the two
// apart. Both may be none; that is not refused here.
Status read_clock_offsets_write(const Json& request, GpuWriteRequest& write) {
    auto graphics = request_optional_i32_field(request, "gpc_clk_vf_offset_mhz");
    if (!graphics) return fail(graphics.error());
    auto memory = request_optional_i32_field(request, "mem_clk_vf_offset_mhz");
    if (!memory) return fail(memory.error());
    write = gpu_write::ClockOffsets{*graphics, *memory};
    return {};
}

// The lock's booleans count as true when absent: snap, and stay at or below the request.
Status read_locked_clock_write(const Json& request, GpuWriteRequest& write) {
    auto clock = request_i64_field(request, "clock_mhz");
    if (!clock) return fail(clock.error());
    auto prefer_not_above = request_optional_bool_field(request, "prefer_not_above");
    if (!prefer_not_above) return fail(prefer_not_above.error());
    auto snap = request_optional_bool_field(request, "snap_to_supported");
    if (!snap) return fail(snap.error());
    // The readers return an optional inside a Result: the outer layer was checked above, and
    // value_or fills in only the inner one. An explicit false is therefore kept.
    write = gpu_write::LockedClock{*clock, prefer_not_above->value_or(true), snap->value_or(true)};
    return {};
}

// Fields are read one at a time and the first failure ends the reading, so a request with several
// bad fields reports min_mhz first. The order of the two ends is not compared here.
Status read_locked_range_write(const Json& request, GpuWriteRequest& write) {
    auto min_mhz = request_i64_field(request, "min_mhz");
    if (!min_mhz) return fail(min_mhz.error());
    auto max_mhz = request_i64_field(request, "max_mhz");
    if (!max_mhz) return fail(max_mhz.error());
    auto prefer_max_not_above = request_optional_bool_field(request, "prefer_max_not_above");
    if (!prefer_max_not_above) return fail(prefer_max_not_above.error());
    auto snap = request_optional_bool_field(request, "snap_to_supported");
    if (!snap) return fail(snap.error());
    write = gpu_write::LockedRange{*min_mhz, *max_mhz, prefer_max_not_above->value_or(true), snap->value_or(true)};
    return {};
}

// The reader for writes without fields of their own. The template argument selects the variant
// alternative, and the unnamed request parameter is there only to match the signature WriteReader
// expects.
template <class Write>
Status read_nothing_more(const Json&, GpuWriteRequest& write) {
    write = Write{};
    return {};
}

// Ties a method name to its reader. A plain function pointer is enough because the readers capture
// nothing, and it lets the table below be constexpr.
struct WriteReader {
    std::string_view method;
    Status (*read)(const Json& request, GpuWriteRequest& write);
};

// The names must match rows in gpu_rpc_methods(). A write that has a row there but no entry here
// passes is_gpu_rpc_method and is then refused as an unknown daemon method.
// probe_power_limit_support has no entry because it is served by its own function.
constexpr WriteReader write_readers[] = {
    {"gpu_apply_vf_offsets", read_vf_offsets_write},
    {"gpu_apply_power_limit", read_power_limit_write},
    {"gpu_apply_clock_offsets", read_clock_offsets_write},
    {"gpu_apply_locked_core_clock", read_locked_clock_write},
    {"gpu_apply_locked_core_clock_range", read_locked_range_write},
    {"gpu_reset_locked_core_clocks", read_nothing_more<gpu_write::ResetCoreClocks>},
    {"gpu_reset_locked_memory_clocks", read_nothing_more<gpu_write::ResetMemoryClocks>},
    {"gpu_reset_defaults", read_nothing_more<gpu_write::ResetDefaults>},
    {"gpu_reset_fans", read_nothing_more<gpu_write::ResetFans>},
    {"gpu_enable_persistence_mode", read_nothing_more<gpu_write::Persistence>},
};

// Persistence mode keeps the GPU powered, so it is allowed only where the GPU is not expected
// to suspend: a Desktop GPU (or one not probed yet) never seen suspended. The deep-sleep lock is
// released before the caller takes the registry lock.
Status persistence_gate() {
    DeepSleepMode::Tag mode;
    bool suspended_observed;
    {
        // Both values are copied under one lock, so the decision below rests on a mode and an
        // observation from the same moment.
        std::lock_guard lock(deep_sleep_mutex());
        mode = deep_sleep_state().mode.tag;
        suspended_observed = deep_sleep_state().suspended_observed;
    }
    bool desktop_like = mode == DeepSleepMode::Tag::desktop || mode == DeepSleepMode::Tag::not_probed;
    if (!desktop_like || suspended_observed) return fail(kPersistenceGateMessage);
    return {};
}

// The debug texts of the call-log entries from position `from` on.
Json mock_ops_since(const MockGpuBackend& mock, std::size_t from) {
    std::vector<MockOp> log = mock.mock_ops();
    // Starting from an explicit array makes the result [] rather than null when nothing was
    // recorded.
    Json texts = Json::array();
    for (std::size_t i = from; i < log.size(); ++i) texts.push_back(mock_op_debug_text(log[i]));
    return texts;
}

}  // namespace

// Built on the first call and shared from then on; the language makes that first construction
// happen once even with several threads. The string views refer to literals, so they stay valid. A
// new write needs a row here, an entry in write_readers and, if no existing one fits, an
// alternative in GpuWriteRequest.
const std::vector<GpuRpcMethod>& gpu_rpc_methods() {
    static const std::vector<GpuRpcMethod> methods = {
        {"gpu_capabilities", {"gpu_index"}, true},
        {"gpu_telemetry", {"gpu_index"}, true},
        {"gpu_vf_snapshot", {"gpu_index"}, true},
        {"probe_power_limit_support", {"gpu_index"}, false},
        {"gpu_apply_vf_offsets", {"gpu_index", "offsets"}, false},
        {"gpu_apply_power_limit", {"gpu_index", "power_limit_w"}, false},
        {"gpu_apply_clock_offsets", {"gpu_index", "gpc_clk_vf_offset_mhz", "mem_clk_vf_offset_mhz"}, false},
        {"gpu_apply_locked_core_clock", {"gpu_index", "clock_mhz", "prefer_not_above", "snap_to_supported"}, false},
        {"gpu_apply_locked_core_clock_range",
         {"gpu_index", "min_mhz", "max_mhz", "prefer_max_not_above", "snap_to_supported"},
         false},
        {"gpu_reset_locked_core_clocks", {"gpu_index"}, false},
        {"gpu_reset_locked_memory_clocks", {"gpu_index"}, false},
        {"gpu_reset_defaults", {"gpu_index"}, false},
        {"gpu_reset_fans", {"gpu_index"}, false},
        {"gpu_enable_persistence_mode", {"gpu_index"}, false},
    };
    return methods;
}

bool is_gpu_rpc_method(std::string_view name) { return find_gpu_rpc_method(name) != nullptr; }

// Each row lists at least gpu_index, so an empty result can only mean an unknown name.
std::vector<std::string_view> gpu_rpc_method_fields(std::string_view name) {
    const GpuRpcMethod* method = find_gpu_rpc_method(name);
    return method ? method->fields : std::vector<std::string_view>{};
}

// False for probe_power_limit_support as well as the writes, since the probe rewrites the current
// limit, and false for unknown names.
bool is_read_only_gpu_rpc_method(std::string_view name) {
    const GpuRpcMethod* method = find_gpu_rpc_method(name);
    return method != nullptr && method->read_only;
}

Result<std::uint32_t> request_gpu_index(const Json& request) {
    const Json* value = json_member(request, "gpu_index");
    // Stays empty both when the field is missing and when json_u32 rejects its value, so the two
    // cases share one message.
    std::optional<std::uint32_t> index;
    if (value != nullptr) index = json_u32(*value);
    if (!index) return fail("gpu_index must be an integer");
    return *index;
}

Result<std::int64_t> request_i64_field(const Json& request, std::string_view key) {
    const Json* value = json_member(request, key);
    std::optional<std::int64_t> number;
    if (value != nullptr) number = json_signed_integer(*value);
    if (!number) return must_be_integer(key);
    return *number;
}

Result<std::optional<std::int32_t>> request_optional_i32_field(const Json& request, std::string_view key) {
    const Json* value = json_member(request, key);
    // This is a success holding none, not a failure; callers must check the Result first and the
    // optional second.
    if (absent_or_null(value)) return std::optional<std::int32_t>();
    std::optional<std::int32_t> number = json_i32(*value);
    if (!number) return must_be_integer(key);
    return number;
}

Result<std::optional<bool>> request_optional_bool_field(const Json& request, std::string_view key) {
    const Json* value = json_member(request, key);
    if (absent_or_null(value)) return std::optional<bool>();
    // Numbers and strings are not converted: 0, 1 and "true" are all refused.
    if (!value->is_boolean()) return fail(std::string(key) + " must be a boolean");
    return std::optional<bool>(value->get<bool>());
}

Result<std::vector<VfOffset>> request_vf_offsets(const Json& request) {
    // One message serves each kind of malformed input. The first bad pair refuses the whole list,
    // so a caller never gets part of it. An empty list is accepted, and repeated indexes are kept
    // as they come.
    const Failure refused = fail("offsets must be a list of [index, offset_khz] integer pairs");
    const Json* value = json_member(request, "offsets");
    if (value == nullptr || !value->is_array()) return refused;
    std::vector<VfOffset> offsets;
    offsets.reserve(value->size());
    for (const Json& pair : *value) {
        // The size must be checked before pair[0] and pair[1] are read, because indexing a
        // constant JSON array past its end is undefined in this library.
        if (!pair.is_array() || pair.size() != 2) return refused;
        std::optional<std::uint32_t> index = json_u32(pair[0]);
        std::optional<std::int32_t> offset_khz = json_i32(pair[1]);
        if (!index || !offset_khz) return refused;
        offsets.push_back(VfOffset{*index, *offset_khz});
    }
    return offsets;
}

Status read_gpu_write_request(std::string_view method, const Json& request, GpuWriteRequest& write) {
    for (const WriteReader& reader : write_readers) {
        if (reader.method == method) return reader.read(request, write);
    }
    // Also reached by the read-only methods and probe_power_limit_support, which have no reader in
    // the table.
    return fail("unknown daemon method: " + std::string(method));
}

Result<Json> handle_gpu_rpc(GpuBackendRegistry& registry, std::string_view method, const Json& request) {
    Result<std::uint32_t> gpu_index = request_gpu_index(request);
    if (!gpu_index) return fail(gpu_index.error());
    // The read-only rows are exactly the three reads.
    if (is_read_only_gpu_rpc_method(method)) return gpu_rpc_read_answer(registry, *gpu_index, method);

    // Starts out as an empty VfOffsets, the first alternative; a successful read always replaces
    // it, so it must not be used before the check on the next line.
    GpuWriteRequest write;
    if (Status read = read_gpu_write_request(method, request, write); !read) return fail(read.error());
    // The gate runs after the fields are parsed but before the registry is asked for a backend, so
    // a refused request never reaches one.
    if (std::holds_alternative<gpu_write::Persistence>(write)) {
        if (Status gate = persistence_gate(); !gate) return fail(gate.error());
    }

    // Must stay alive until the return: the entry pointer refers into the registry, and holding
    // the lock across both log readings keeps writes by other holders out of this answer.
    GpuBackendRegistry::Held held = registry.hold();
    Result<RegisteredBackend*> entry = registry.backend_for_gpu(held, *gpu_index);
    if (!entry) return fail(entry.error());
    const MockGpuBackend* mock = (*entry)->mock;
    // The log length before the write marks where this call's entries begin. With 5 entries
    // already there and 2 added by the write, the answer carries positions 5 and 6.
    const std::size_t log_length = mock ? mock->mock_ops().size() : 0;
    Result<Json> answer = gpu_rpc_write(*(*entry)->backend, write);
    // A failure has no answer to extend, and the object test is needed because assigning a key to,
    // say, a JSON array throws.
    if (answer && mock && answer->is_object()) (*answer)["mock_ops"] = mock_ops_since(*mock, log_length);
    return answer;
}

Result<Json> handle_gpu_rpc(std::string_view method, const Json& request) {
    return handle_gpu_rpc(gpu_backend_registry(), method, request);
}

// Takes the registry lock itself, so it must not be called by code already holding it. A backend
// error becomes the reason in an ordinary answer instead of a failure.
nlohmann::json probe_power_limit_support(GpuBackendRegistry& registry, std::uint32_t gpu_index) {
    GpuBackendRegistry::Held held = registry.hold();
    Result<RegisteredBackend*> entry = registry.backend_for_gpu(held, gpu_index);
    if (!entry) return Json{{"gpu_index", gpu_index}, {"reason", entry.error()}, {"supported", false}};
    const MockGpuBackend* mock = (*entry)->mock;
    const std::size_t log_length = mock ? mock->mock_ops().size() : 0;
    Json answer = probe_power_limit(gpu_index, *(*entry)->backend);
    // The probe returns plain JSON rather than a Result, so the recorded writes are attached
    // whether or not it reports the limit as supported.
    if (mock) answer["mock_ops"] = mock_ops_since(*mock, log_length);
    return answer;
}

// The Result is always a success here; it only gives the call the same return type as
// handle_gpu_rpc.
Result<Json> probe_power_limit_support(std::uint32_t gpu_index) {
    return probe_power_limit_support(gpu_backend_registry(), gpu_index);
}
