// A fake libnvidia-api.so.1 answering from the simulated GPUs of fake_gpu.hpp.
//
// Like the real library it exports only nvapi_QueryInterface; the functions it hands out log
// every call, answer forced failures first, and check the version word of every buffer. The
// V/F functions read and write the model's 255-point curve, so offsets that SetControl stores
// show up in the next GetStatus (as frequency) and GetControl (as offset).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_gpu.hpp"
#include "gpu/nvapi_abi.hpp"

using nvapi_abi::NvAPI_Status;
using nvapi_abi::NvPhysicalGpuHandle;

// Declaring the entry point through the ABI header's function type makes the compiler reject a
// definition below whose signature differs from it. The visibility given here also holds for that
// definition.
extern "C" __attribute__((visibility("default"))) nvapi_abi::QueryInterfaceFunction nvapi_QueryInterface;

namespace {

// The default model has a text for -5 but none for -4 or -9, so for those two status_text answers
// with its generic wording.
constexpr NvAPI_Status kInvalidArgument = -5;
constexpr NvAPI_Status kNotInitialized = -4;
constexpr NvAPI_Status kIncompatibleStructVersion = -9;

// GPU handles point into this array; they die with the library.
char g_gpu_tokens[nvapi_abi::kMaxPhysicalGpus];

// Eight hexadecimal digits, the prefix and the terminating NUL take 11 bytes, so the buffer holds
// any 32-bit id.
std::string hex_id(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// One call: holds the model's lock, logs "name(arguments)" and answers forced failures and
// calls made before NvAPI_Initialize.
class Call {
public:
    // The order matters: the call is logged before anything can reject it, so refused calls show
    // up in the log too. A forced failure is looked up next and wins over the initialization
    // check. The logged text is also what failure keys with '(' are compared with, so changing its
    // format changes which keys match.
    Call(const char* name, const std::string& arguments, bool needs_init = true) {
        std::string text = std::string(name) + "(" + arguments + ")";
        model_.record(text);
        if (auto forced = model_.forced_failure(name, text)) {
            early_ = static_cast<NvAPI_Status>(*forced);
        } else if (needs_init && model_.state().nvapi_init_depth == 0) {
            early_ = kNotInitialized;
        }
    }

    std::optional<NvAPI_Status> early() const { return early_; }
    fakegpu::DriverState& state() { return model_.state(); }

    // Turns a handle back into a GPU by its offset in the token array, one byte per GPU. It gives
    // null for a pointer from elsewhere, and for a token whose index the model no longer has, for
    // example after configure installed fewer GPUs. The result may be used only while this Call
    // holds the lock.
    fakegpu::GpuState* gpu(NvPhysicalGpuHandle handle) {
        auto* token = reinterpret_cast<char*>(handle);
        if (token < g_gpu_tokens || token >= g_gpu_tokens + sizeof g_gpu_tokens) return nullptr;
        auto index = static_cast<std::size_t>(token - g_gpu_tokens);
        auto& gpus = model_.state().gpus;
        return index < gpus.size() ? &gpus[index] : nullptr;
    }

private:
    // Each entry point keeps its Call as a local variable, so the lock lasts until the function
    // returns, and checks, reads and writes happen as one step for other threads.
    fakegpu::Locked model_;
    std::optional<NvAPI_Status> early_;
};

// Runs while the Call's arguments are built, before the lock is taken, so it looks at the token
// array and not at the model. A token shows its index even when the model has no such GPU; a
// foreign handle shows "?".
std::string gpu_text(NvPhysicalGpuHandle handle) {
    auto* token = reinterpret_cast<char*>(handle);
    if (token >= g_gpu_tokens && token < g_gpu_tokens + sizeof g_gpu_tokens) {
        return std::to_string(token - g_gpu_tokens);
    }
    return "?";
}

// Declares call in the enclosing function and may return from it, so it belongs at the start,
// before any argument is checked or any state is changed.
#define VZ_BEGIN_CALL(...)  \
    Call call(__VA_ARGS__); \
    if (auto early = call.early()) return *early

// Needs the call variable from VZ_BEGIN_CALL and declares gpu for the lines after it. Coming
// second, it lets a forced failure be answered even for an invalid handle.
#define VZ_HANDLE_GPU(handle)                  \
    fakegpu::GpuState* gpu = call.gpu(handle); \
    if (gpu == nullptr) return kInvalidArgument

// Point 40 is bit 8 of word 1. The caller keeps the point within the mask, as there is no range
// check.
bool mask_has(const std::uint32_t* mask, std::size_t point) { return (mask[point / 32] >> (point % 32)) & 1u; }

// The sum is made in 64 bits so that a large negative offset cannot wrap: 210000 with -300000
// gives -90000 and is reported as 0, while +150000 gives 360000.
std::uint32_t current_freq_khz(const fakegpu::VfPointState& point) {
    auto freq = static_cast<std::int64_t>(point.base_freq_khz) + point.offset_khz;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(freq, 0));
}

// Passes false for needs_init, since this is the call that ends the uninitialized state. Repeated
// calls add up, and a forced failure leaves the depth as it was.
NvAPI_Status initialize() {
    VZ_BEGIN_CALL("NvAPI_Initialize", "", false);
    ++call.state().nvapi_init_depth;
    ++call.state().counters.nvapi_inits;
    return nvapi_abi::kOk;
}

// Needs a prior initialization, so the depth is at least 1 when it is lowered. Without one, the
// call is logged and answers -4, and the counter does not move.
NvAPI_Status unload() {
    VZ_BEGIN_CALL("nvapi_unload", "");
    --call.state().nvapi_init_depth;
    ++call.state().counters.nvapi_unload_calls;
    return nvapi_abi::kOk;
}

// Works before initialization, so a client can get the text of a failed NvAPI_Initialize.
NvAPI_Status status_text(NvAPI_Status status, char text[nvapi_abi::kStatusTextSize]) {
    VZ_BEGIN_CALL("nvapi_status_text_entry", std::to_string(status), false);
    const auto& texts = call.state().nvapi_status_texts;
    auto known = texts.find(status);
    std::string answer = known != texts.end() ? known->second : "NVAPI status " + std::to_string(status);
    // The extra byte copies the terminating NUL when it fits: "NVAPI_ERROR" has 11 characters and
    // writes 12 bytes. The buffer must have room for kStatusTextSize bytes.
    std::memcpy(text, answer.c_str(), std::min<std::size_t>(answer.size() + 1, nvapi_abi::kStatusTextSize));
    return nvapi_abi::kOk;
}

NvAPI_Status enum_physical_gpus(NvPhysicalGpuHandle handles[nvapi_abi::kMaxPhysicalGpus], std::uint32_t* count) {
    VZ_BEGIN_CALL("NvAPI_EnumPhysicalGPUs", "");
    if (handles == nullptr || count == nullptr) return kInvalidArgument;
    // A copy, because the default order and the cut below must not be written back to the model.
    std::vector<std::uint32_t> order = call.state().nvapi_order;
    if (order.empty()) {
        for (std::uint32_t index = 0; index < call.state().gpus.size(); ++index) order.push_back(index);
    }
    if (order.size() > nvapi_abi::kMaxPhysicalGpus) order.resize(nvapi_abi::kMaxPhysicalGpus);
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
        // The handle depends on the GPU's index and not on its slot. With an order of 1, 0 the
        // first handle is GPU 1, and it is logged as 1 in later calls. Slots beyond the count are
        // left untouched.
        handles[slot] = reinterpret_cast<NvPhysicalGpuHandle>(&g_gpu_tokens[order[slot]]);
    }
    *count = static_cast<std::uint32_t>(order.size());
    return nvapi_abi::kOk;
}

// Lets a client tell which GPU a handle means, as the enumeration order may differ from NVML's.
NvAPI_Status gpu_bus_number(NvPhysicalGpuHandle handle, std::uint32_t* bus) {
    VZ_BEGIN_CALL("nvapi_gpu_bus_number", gpu_text(handle));
    VZ_HANDLE_GPU(handle);
    if (bus == nullptr) return kInvalidArgument;
    *bus = gpu->nvapi_bus;
    return nvapi_abi::kOk;
}

NvAPI_Status core_voltage_query(NvPhysicalGpuHandle handle, nvapi_abi::VoltageStatus* status) {
    VZ_BEGIN_CALL("nvapi_core_voltage_query", gpu_text(handle));
    VZ_HANDLE_GPU(handle);
    if (status == nullptr) return kInvalidArgument;
    // The caller must set the version before the call; a mismatch is refused before anything is
    // written to the buffer.
    if (status->version != nvapi_abi::kVoltageStatusVersion) return kIncompatibleStructVersion;
    status->core_voltage_uv = gpu->core_voltage_uv;
    return nvapi_abi::kOk;
}

// Here the mask is output: the model's mask overwrites the caller's, and then decides which
// entries are filled. In the three functions below it is input, chosen by the caller. Entries
// outside the mask keep their former contents.
NvAPI_Status vf_get_info(NvPhysicalGpuHandle handle, nvapi_abi::VfInfo* info) {
    VZ_BEGIN_CALL("ClockClientClkVfPointsGetInfo", gpu_text(handle));
    VZ_HANDLE_GPU(handle);
    if (info == nullptr) return kInvalidArgument;
    if (info->version != nvapi_abi::kVfInfoVersion) return kIncompatibleStructVersion;
    std::copy(gpu->vf_mask.begin(), gpu->vf_mask.end(), info->mask);
    // The loops use the ABI's point count to index the model's array, so that count must not
    // exceed fakegpu::kVfPointCount.
    for (std::size_t i = 0; i < nvapi_abi::kVfPointCount; ++i) {
        if (!mask_has(info->mask, i)) continue;
        info->entries[i].type = gpu->vf_points[i].type;
        info->entries[i].voltage_based = gpu->vf_points[i].voltage_based;
    }
    return nvapi_abi::kOk;
}

// An offset moves the frequency but not the voltage. A point with base 210000 and offset 15000
// reports 225000 as its frequency and 210000 as its base, with the same voltage in both voltage
// fields.
NvAPI_Status vf_get_status(NvPhysicalGpuHandle handle, nvapi_abi::VfStatus* status) {
    VZ_BEGIN_CALL("ClockClientClkVfPointsGetStatus", gpu_text(handle));
    VZ_HANDLE_GPU(handle);
    if (status == nullptr) return kInvalidArgument;
    if (status->version != nvapi_abi::kVfStatusVersion) return kIncompatibleStructVersion;
    for (std::size_t i = 0; i < nvapi_abi::kVfPointCount; ++i) {
        if (!mask_has(status->mask, i)) continue;
        const fakegpu::VfPointState& point = gpu->vf_points[i];
        status->entries[i].freq_khz = current_freq_khz(point);
        status->entries[i].voltage_uv = point.base_voltage_uv;
        status->entries[i].base_freq_khz = point.base_freq_khz;
        status->entries[i].base_voltage_uv = point.base_voltage_uv;
    }
    return nvapi_abi::kOk;
}

// Returns the stored offset itself, even where vf_get_status limits the resulting frequency to 0.
NvAPI_Status vf_get_control(NvPhysicalGpuHandle handle, nvapi_abi::VfControl* control) {
    VZ_BEGIN_CALL("ClockClientClkVfPointsGetControl", gpu_text(handle));
    VZ_HANDLE_GPU(handle);
    if (control == nullptr) return kInvalidArgument;
    if (control->version != nvapi_abi::kVfControlVersion) return kIncompatibleStructVersion;
    for (std::size_t i = 0; i < nvapi_abi::kVfPointCount; ++i) {
        if (mask_has(control->mask, i)) control->entries[i].freq_offset_khz = gpu->vf_points[i].offset_khz;
    }
    return nvapi_abi::kOk;
}

// Stores the offsets of the points in the buffer's mask; other entries are not looked at.
NvAPI_Status vf_set_control(NvPhysicalGpuHandle handle, nvapi_abi::VfControl* control) {
    // A forced failure returns here, before any offset is stored, so the curve stays as it was.
    VZ_BEGIN_CALL("ClockClientClkVfPointsSetControl", gpu_text(handle));
    VZ_HANDLE_GPU(handle);
    if (control == nullptr) return kInvalidArgument;
    if (control->version != nvapi_abi::kVfControlVersion) return kIncompatibleStructVersion;
    for (std::size_t i = 0; i < nvapi_abi::kVfPointCount; ++i) {
        // The new offset replaces the old one and is not added to it: 15000 followed by 30000
        // leaves 30000. It is stored without a range check, and an empty mask succeeds without
        // changing anything.
        if (mask_has(control->mask, i)) gpu->vf_points[i].offset_khz = control->entries[i].freq_offset_khz;
    }
    return nvapi_abi::kOk;
}

// The function's type is lost in the void pointer, and the client casts it back by id. A new entry
// therefore needs its own type check among the assertions below.
struct InterfaceEntry {
    std::uint32_t id;
    void* function;
};

const InterfaceEntry kInterfaces[] = {
    {nvapi_abi::kIdInitialize, reinterpret_cast<void*>(&initialize)},
    {nvapi_abi::kIdUnload, reinterpret_cast<void*>(&unload)},
    {nvapi_abi::kIdStatusText, reinterpret_cast<void*>(&status_text)},
    {nvapi_abi::kIdEnumPhysicalGpus, reinterpret_cast<void*>(&enum_physical_gpus)},
    {nvapi_abi::kIdGpuBusNumber, reinterpret_cast<void*>(&gpu_bus_number)},
    {nvapi_abi::kIdCoreVoltageQuery, reinterpret_cast<void*>(&core_voltage_query)},
    {nvapi_abi::kIdVfPointsGetInfo, reinterpret_cast<void*>(&vf_get_info)},
    {nvapi_abi::kIdVfPointsGetStatus, reinterpret_cast<void*>(&vf_get_status)},
    {nvapi_abi::kIdVfPointsGetControl, reinterpret_cast<void*>(&vf_get_control)},
    {nvapi_abi::kIdVfPointsSetControl, reinterpret_cast<void*>(&vf_set_control)},
};

// The handed-out functions must have exactly the types the backend calls them through.
static_assert(std::is_same_v<decltype(initialize), nvapi_abi::fn::Initialize>);
static_assert(std::is_same_v<decltype(unload), nvapi_abi::fn::Unload>);
static_assert(std::is_same_v<decltype(status_text), nvapi_abi::fn::StatusText>);
static_assert(std::is_same_v<decltype(enum_physical_gpus), nvapi_abi::fn::EnumPhysicalGpus>);
static_assert(std::is_same_v<decltype(gpu_bus_number), nvapi_abi::fn::GpuBusNumber>);
static_assert(std::is_same_v<decltype(core_voltage_query), nvapi_abi::fn::CoreVoltageQuery>);
static_assert(std::is_same_v<decltype(vf_get_info), nvapi_abi::fn::VfPointsGetInfo>);
static_assert(std::is_same_v<decltype(vf_get_status), nvapi_abi::fn::VfPointsGetStatus>);
static_assert(std::is_same_v<decltype(vf_get_control), nvapi_abi::fn::VfPointsGetControl>);
static_assert(std::is_same_v<decltype(vf_set_control), nvapi_abi::fn::VfPointsSetControl>);

// Runs while the library is being loaded, before a client can look up nvapi_QueryInterface, so the
// load line comes before the lines of its calls.
__attribute__((constructor)) void on_load() { fakegpu::note_library_event("libnvidia-api.so.1", true); }
// Runs when the library is unloaded or the process exits, and still needs the model and its mutex
// then.
__attribute__((destructor)) void on_unload() { fakegpu::note_library_event("libnvidia-api.so.1", false); }

}  // namespace

// Uses Locked directly instead of Call, so it works before initialization and ignores the failures
// map; a missing function is simulated through nvapi_null_ids. The lookup is logged first, so
// unknown ids are recorded as well, with id 16 shown as 0x10. The lock is released on return,
// which lets the function handed out take it when it is called.
extern "C" void* nvapi_QueryInterface(unsigned id) {
    fakegpu::Locked model;
    model.record("nvapi_QueryInterface(" + hex_id(id) + ")");
    if (model.state().nvapi_null_ids.count(id) > 0) return nullptr;
    for (const InterfaceEntry& entry : kInterfaces) {
        if (entry.id == id) return entry.function;
    }
    return nullptr;
}
