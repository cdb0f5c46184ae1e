/*
 * Keeps one simulated graphics driver per process, built from fixed defaults or from a JSON
 * scenario. The model sits behind a pointer that starts null and is guarded by one plain mutex:
 * the control functions and Locked take the mutex, then reach the model through model_locked,
 * which creates it on first use. configure fills the pointer itself instead, so a process that
 * calls it before any other use never reads the scenario file. Scenario text passes through
 * driver_from_scenario, which starts from default GPUs, and read_gpu_overrides, which changes just
 * the listed fields. The mutex is not recursive, so its holder must not call a function that locks
 * it again.
 */
#include "fake_gpu.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fakegpu {

namespace {

// Never destroyed: the fake libraries' destructors may run after this library's static
// destructors at process exit.
std::mutex& model_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Hands out the pointer by reference so that both model_locked and configure can fill it. Touch it
// only with model_mutex held. The model it points to is never deleted, so a library destructor
// that logs its unload at process exit still finds it.
DriverState*& model_slot() {
    static DriverState* state = nullptr;
    return state;
}

// Chooses the first model: an unset or empty variable gives the default driver with one GPU. A
// file that cannot be read or parsed ends the process with a message on stderr, so a mistyped
// scenario is never silently replaced by the defaults.
DriverState load_initial_model() {
    const char* path = std::getenv(kScenarioVariable);
    if (path == nullptr || *path == '\0') return default_driver();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fake GPU: cannot read scenario file %s\n", path);
        std::abort();
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        return driver_from_scenario(text.str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake GPU: invalid scenario %s: %s\n", path, error.what());
        std::abort();
    }
}

// The caller must hold model_mutex, because the null check and the creation are two steps that
// another thread could otherwise enter between.
DriverState& model_locked() {
    DriverState*& slot = model_slot();
    if (slot == nullptr) slot = new DriverState(load_initial_model());
    return *slot;
}

// Writes the text and its line feed in one call on a descriptor opened with O_APPEND, so each
// write lands at the current end even when several processes log to the same file. A failure is
// ignored: the line is then missing from the file, but record_locked still keeps it in memory.
void append_to_file(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// The file is written first because the push_back moves the text out of call. The caller holds
// model_mutex, which keeps both logs in the same order within a process.
void record_locked(DriverState& state, std::string call) {
    if (!state.call_log_path.empty()) append_to_file(state.call_log_path, call);
    state.calls.push_back(std::move(call));
}

// A default curve: points 0..126 are editable (voltage-based, type 0) from 450 mV / 210 MHz
// upwards; points 127..254 are of another type and take no offsets. Every point is in the mask.
void fill_default_curve(GpuState& gpu) {
    // Point 0 is 210000 kHz at 450000 uV, and each step adds 20000 kHz and 6250 uV, so point 126
    // is 2730000 kHz at 1237500 uV. Point 127 starts again at 405000 kHz with no voltage and rises
    // by 80000 kHz, up to 10565000 kHz at point 254.
    for (std::size_t i = 0; i < kVfPointCount; ++i) {
        VfPointState& point = gpu.vf_points[i];
        if (i < 127) {
            point = {0, 1, static_cast<std::uint32_t>(210000 + i * 20000),
                     static_cast<std::uint32_t>(450000 + i * 6250), 0};
        } else {
            point = {1, 0, static_cast<std::uint32_t>(405000 + (i - 127) * 80000), 0, 0};
        }
    }
    gpu.vf_mask.fill(0xFFFFFFFFu);
    gpu.vf_mask[7] = 0x7FFFFFFFu;  // points 0..254; bit 255 names no point
}

// Both ends are included when the step fits: 210 to 405 by 15 gives 14 clocks. The step must not
// be 0, and last + step must fit in 32 bits, or the loop would not end.
std::vector<std::uint32_t> clock_steps(std::uint32_t first, std::uint32_t last, std::uint32_t step) {
    std::vector<std::uint32_t> steps;
    for (std::uint32_t clock = first; clock <= last; clock += step) steps.push_back(clock);
    return steps;
}

using json = nlohmann::json;

// An absent key leaves the field at its default, which is what makes overrides partial. A present
// list or map replaces the whole field and is not merged. A value of the wrong type throws a JSON
// exception, which driver_from_scenario turns into std::runtime_error.
template <class T>
void take(const json& object, const char* key, T& field) {
    if (object.contains(key)) field = object.at(key).get<T>();
}

// Applies one entry of "gpus" on top of a default GPU. Keys are checked before any field changes,
// so a misspelled one is an error instead of an override without effect. A new field needs both
// its name in this set and its read below: without the name the scenario is rejected, without the
// read the key is accepted and does nothing.
void read_gpu_overrides(const json& object, GpuState& gpu) {
    static const std::set<std::string> known = {
        "uuid", "name", "bus_id", "pci_domain", "pci_bus", "pci_device", "pci_device_id", "architecture",
        "memory_total", "memory_reserved", "memory_free", "memory_used", "temperature_c", "power_usage_mw",
        "utilization_gpu", "utilization_memory", "clocks_mhz", "throttle_reasons", "power_mode",
        "power_limit_mw", "enforced_limit_mw", "default_limit_mw", "min_limit_mw", "max_limit_mw",
        "persistence", "memory_clocks", "graphics_clocks", "graphics_offset", "memory_offset",
        "offset_reply_pstate", "fan_speeds", "fan_min_pct", "fan_max_pct", "graphics_pids", "compute_pids",
        "pids_started_after_count", "nvapi_bus", "core_voltage_uv", "vf_mask_points", "vf_points"};
    if (!object.is_object()) throw std::runtime_error("a GPU must be a JSON object");
    for (const auto& [key, value] : object.items()) {
        if (known.count(key) == 0) throw std::runtime_error("unknown GPU key " + key);
    }
    take(object, "uuid", gpu.uuid);
    take(object, "name", gpu.name);
    take(object, "bus_id", gpu.bus_id);
    take(object, "pci_domain", gpu.pci_domain);
    take(object, "pci_bus", gpu.pci_bus);
    take(object, "pci_device", gpu.pci_device);
    take(object, "pci_device_id", gpu.pci_device_id);
    take(object, "architecture", gpu.architecture);
    take(object, "memory_total", gpu.memory_total);
    take(object, "memory_reserved", gpu.memory_reserved);
    take(object, "memory_free", gpu.memory_free);
    take(object, "memory_used", gpu.memory_used);
    take(object, "temperature_c", gpu.temperature_c);
    take(object, "power_usage_mw", gpu.power_usage_mw);
    take(object, "utilization_gpu", gpu.utilization_gpu);
    take(object, "utilization_memory", gpu.utilization_memory);
    take(object, "clocks_mhz", gpu.clocks_mhz);
    take(object, "throttle_reasons", gpu.throttle_reasons);
    take(object, "power_mode", gpu.power_mode);
    take(object, "power_limit_mw", gpu.power_limit_mw);
    take(object, "enforced_limit_mw", gpu.enforced_limit_mw);
    take(object, "default_limit_mw", gpu.default_limit_mw);
    take(object, "min_limit_mw", gpu.min_limit_mw);
    take(object, "max_limit_mw", gpu.max_limit_mw);
    take(object, "persistence", gpu.persistence);
    take(object, "memory_clocks", gpu.memory_clocks);
    // JSON keys are strings, so each memory clock is parsed with stoul. The default table is
    // cleared first: a scenario that lists just "405" leaves the GPU with graphics clocks for that
    // one memory clock.
    if (object.contains("graphics_clocks")) {
        gpu.graphics_clocks.clear();
        for (const auto& [memory_clock, clocks] : object.at("graphics_clocks").items()) {
            gpu.graphics_clocks[static_cast<std::uint32_t>(std::stoul(memory_clock))] =
                clocks.get<std::vector<std::uint32_t>>();
        }
    }
    // The numbers are indices into clock_offsets, the same two that default_gpu fills. A partial
    // object keeps the rest, so {"offset_mhz": 150} for graphics still has the limits -1000 and
    // 1000.
    for (auto [key, type] : {std::pair{"graphics_offset", 0}, std::pair{"memory_offset", 2}}) {
        if (!object.contains(key)) continue;
        const json& offset = object.at(key);
        ClockOffsetState& state = gpu.clock_offsets[type];
        take(offset, "offset_mhz", state.offset_mhz);
        take(offset, "min_mhz", state.min_mhz);
        take(offset, "max_mhz", state.max_mhz);
    }
    if (object.contains("offset_reply_pstate")) {
        gpu.offset_reply_pstate = object.at("offset_reply_pstate").get<std::uint32_t>();
    }
    // The length of the list sets the number of fans: [30, 55, 40] makes three, all under driver
    // control.
    if (object.contains("fan_speeds")) {
        gpu.fans.clear();
        for (std::uint32_t speed : object.at("fan_speeds").get<std::vector<std::uint32_t>>()) {
            gpu.fans.push_back({speed, false});
        }
    }
    take(object, "fan_min_pct", gpu.fan_min_pct);
    take(object, "fan_max_pct", gpu.fan_max_pct);
    take(object, "graphics_pids", gpu.graphics_pids);
    take(object, "compute_pids", gpu.compute_pids);
    take(object, "pids_started_after_count", gpu.pids_started_after_count);
    take(object, "nvapi_bus", gpu.nvapi_bus);
    take(object, "core_voltage_uv", gpu.core_voltage_uv);
    // The listed points replace the default mask completely. Index 40 sets bit 8 of word 1, since
    // 40 / 32 is 1 and 40 % 32 is 8. The mask has 256 bits, one more than the curve has points, so
    // 255 is accepted here but refused in "vf_points".
    if (object.contains("vf_mask_points")) {
        gpu.vf_mask.fill(0);
        for (std::uint32_t index : object.at("vf_mask_points").get<std::vector<std::uint32_t>>()) {
            if (index >= 256) throw std::runtime_error("V/F mask point beyond 255");
            gpu.vf_mask[index / 32] |= 1u << (index % 32);
        }
    }
    // Changes single points of the default curve; "index" is required and the other keys keep
    // their values when absent. Entries are applied in order, so the last one wins for a repeated
    // index.
    if (object.contains("vf_points")) {
        for (const json& point : object.at("vf_points")) {
            auto index = point.at("index").get<std::size_t>();
            if (index >= kVfPointCount) throw std::runtime_error("V/F point index beyond 254");
            VfPointState& state = gpu.vf_points[index];
            take(point, "type", state.type);
            take(point, "voltage_based", state.voltage_based);
            take(point, "base_freq_khz", state.base_freq_khz);
            take(point, "base_voltage_uv", state.base_voltage_uv);
            take(point, "offset_khz", state.offset_khz);
        }
    }
}

}  // namespace

// Identity follows from the index, so several GPUs stay distinguishable: index 0 gets bus 1 and
// "00000000:01:00.0", while index 15 gets bus 16, written in hexadecimal as "00000000:10:00.0".
GpuState default_gpu(std::uint32_t index) {
    GpuState gpu;
    char text[64];
    std::snprintf(text, sizeof text, "GPU-6f1e0000-0000-4000-8000-%012u", index);
    gpu.uuid = text;
    gpu.name = "Simulated NVIDIA GPU";
    gpu.pci_bus = index + 1;
    std::snprintf(text, sizeof text, "00000000:%02X:00.0", gpu.pci_bus);
    gpu.bus_id = text;
    gpu.pci_device_id = 0x278810DE;
    gpu.architecture = 8;
    gpu.memory_total = 12ull << 30;
    gpu.memory_reserved = 300ull << 20;
    gpu.memory_used = 1ull << 30;
    // Derived so that the parts add up to the total: 12288 - 300 - 1024 leaves 10964 MiB. A
    // scenario that overrides one memory figure does not cause the others to be recomputed.
    gpu.memory_free = gpu.memory_total - gpu.memory_reserved - gpu.memory_used;
    gpu.temperature_c = 45;
    gpu.power_usage_mw = 35500;
    gpu.utilization_gpu = 3;
    gpu.utilization_memory = 1;
    gpu.clocks_mhz = {210, 210, 405, 555};
    gpu.throttle_reasons = 0x1;
    gpu.power_limit_mw = gpu.enforced_limit_mw = gpu.default_limit_mw = 200000;
    gpu.min_limit_mw = 100000;
    gpu.max_limit_mw = 220000;
    gpu.memory_clocks = {10501, 5001, 810, 405};
    gpu.graphics_clocks[10501] = clock_steps(210, 2805, 15);
    gpu.graphics_clocks[5001] = clock_steps(210, 2805, 15);
    gpu.graphics_clocks[810] = clock_steps(210, 810, 15);
    gpu.graphics_clocks[405] = clock_steps(210, 405, 15);
    gpu.clock_offsets[0] = {0, -1000, 1000};
    gpu.clock_offsets[2] = {0, -2000, 6000};
    gpu.fans = {FanState{}, FanState{}};
    gpu.fan_min_pct = 30;
    gpu.fan_max_pct = 100;
    // The same bus number as above lets a client match the GPUs of the two libraries; a scenario
    // can set "nvapi_bus" apart to break that match.
    gpu.nvapi_bus = gpu.pci_bus;
    gpu.core_voltage_uv = 650000;
    fill_default_curve(gpu);
    return gpu;
}

DriverState default_driver(std::uint32_t gpu_count) {
    DriverState state;
    for (std::uint32_t index = 0; index < gpu_count; ++index) state.gpus.push_back(default_gpu(index));
    state.nvapi_status_texts = {{-1, "NVAPI_ERROR"}, {-5, "NVAPI_INVALID_ARGUMENT"}, {-104, "NVAPI_NOT_SUPPORTED"}};
    return state;
}

// A scenario is a JSON object; every key is optional:
//   "gpu_count": number of GPUs (default: the length of "gpus", at least 1),
//   "gpus": [ overrides of GPU 0, GPU 1, ... ] with the field names of GpuState, plus
//           "graphics_offset"/"memory_offset" {offset_mhz, min_mhz, max_mhz}, "fan_speeds",
//           "vf_mask_points" (indices) and "vf_points" ([{index, type, voltage_based, ...}]),
//   "driver_version", "failures" {key: code}, "nvapi_order", "nvapi_null_ids",
//   "nvapi_status_texts" {"-5": text}, "call_log" (file the calls are appended to).
DriverState driver_from_scenario(const std::string& json_text) {
    // Parse errors are rethrown as std::runtime_error, the one type the header promises to
    // callers.
    json scenario;
    try {
        scenario = json::parse(json_text);
    } catch (const json::exception& error) {
        throw std::runtime_error(error.what());
    }
    if (!scenario.is_object()) throw std::runtime_error("a scenario must be a JSON object");
    static const std::set<std::string> known = {"gpu_count", "gpus", "driver_version", "failures", "nvapi_order",
                                                "nvapi_null_ids", "nvapi_status_texts", "call_log"};
    for (const auto& [key, value] : scenario.items()) {
        if (known.count(key) == 0) throw std::runtime_error("unknown scenario key " + key);
    }
    try {
        const json gpus = scenario.value("gpus", json::array());
        const auto listed = static_cast<std::uint32_t>(gpus.size());
        // An explicit count wins over the list. With "gpu_count" 2 and one entry, GPU 1 keeps its
        // defaults; with 2 and three entries, the loop stops before the third, which is not looked
        // at.
        const auto gpu_count = scenario.value("gpu_count", std::max<std::uint32_t>(1, listed));
        DriverState state = default_driver(gpu_count);
        for (std::size_t index = 0; index < gpus.size() && index < state.gpus.size(); ++index) {
            read_gpu_overrides(gpus[index], state.gpus[index]);
        }
        take(scenario, "driver_version", state.driver_version);
        take(scenario, "failures", state.failures);
        take(scenario, "nvapi_order", state.nvapi_order);
        take(scenario, "nvapi_null_ids", state.nvapi_null_ids);
        take(scenario, "call_log", state.call_log_path);
        // Merged into the default texts, unlike the fields read by take: a scenario naming "-5"
        // replaces that text and keeps those of -1 and -104.
        if (scenario.contains("nvapi_status_texts")) {
            for (const auto& [status, text] : scenario.at("nvapi_status_texts").items()) {
                state.nvapi_status_texts[std::stoi(status)] = text.get<std::string>();
            }
        }
        return state;
    } catch (const json::exception& error) {
        // The unknown-key and range errors thrown above are already std::runtime_error, so they
        // match neither handler and pass through unchanged.
        throw std::runtime_error(error.what());
    } catch (const std::logic_error& error) {  // stoi/stoul
        throw std::runtime_error(error.what());
    }
}

// Replaces everything, including the counters, the call log and its file path. An existing model
// is assigned in place, so its address stays the same.
void configure(DriverState state) {
    std::lock_guard lock(model_mutex());
    DriverState*& slot = model_slot();
    if (slot == nullptr) {
        slot = new DriverState(std::move(state));
    } else {
        *slot = std::move(state);
    }
}

// The callback runs with the mutex held, so it must work on the reference it gets: calling
// snapshot or calls from inside it would deadlock.
void update(const std::function<void(DriverState&)>& change) {
    std::lock_guard lock(model_mutex());
    change(model_locked());
}

// The copy is made before the lock is released, so later driver calls do not change what the
// caller holds.
DriverState snapshot() {
    std::lock_guard lock(model_mutex());
    return model_locked();
}

std::vector<std::string> calls() {
    std::lock_guard lock(model_mutex());
    return model_locked().calls;
}

void clear_calls() {
    std::lock_guard lock(model_mutex());
    model_locked().calls.clear();
}

// The mutex stays held until the object is destroyed. A thread must not create a second Locked, or
// call update, while it has one.
Locked::Locked() : lock_(model_mutex()) {}
Locked::~Locked() = default;

// The reference may be used only while this object lives, as nothing guards the model afterwards.
DriverState& Locked::state() { return model_locked(); }

void Locked::record(std::string call) { record_locked(model_locked(), std::move(call)); }

// Keys are tried in map order and the first match decides. A bare entry point name sorts before
// the same name followed by '(', so a failure for the whole function wins over one for particular
// arguments.
std::optional<std::int64_t> Locked::forced_failure(const std::string& name, const std::string& call) {
    for (const auto& [key, code] : model_locked().failures) {
        bool is_prefix = key.find('(') != std::string::npos && call.compare(0, key.size(), key) == 0;
        if (key == name || is_prefix) return code;
    }
    return std::nullopt;
}

// Takes the lock itself, so it must not run under a Locked. A name other than the NVML one is
// counted for NVAPI. When a fake library loads before anything has used the model, this call
// creates it and so reads the scenario.
void note_library_event(const char* library, bool loaded) {
    std::lock_guard lock(model_mutex());
    DriverState& state = model_locked();
    const std::string name(library);
    const bool nvml = name == "libnvidia-ml.so.1";
    int& counter = nvml ? (loaded ? state.counters.nvml_loads : state.counters.nvml_unloads)
                        : (loaded ? state.counters.nvapi_loads : state.counters.nvapi_unloads);
    ++counter;
    record_locked(state, (loaded ? "load " : "unload ") + name);
}

}  // namespace fakegpu
