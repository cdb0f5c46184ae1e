/*
 * Keeps the one deep-sleep record with its mutex, and gives modes, statuses and PCI bus ids their
 * text and comparison rules. The probe stores what it read in the record and the watcher adds its
 * deferral and parked flags, while other callers take copies through the locking helpers. The
 * mutex is not recursive: a caller that already holds it must use deep_sleep_state and
 * rtd3_handling_active directly, because the snapshot, "now" and target helpers lock it
 * themselves.
 */
#include "rtd3/state.hpp"

#include <cstdio>
#include <limits>

#include "base/utf8_text.hpp"

namespace {

// One hexadecimal field of a bus id: non-empty, an optional single leading "+", hex digits
// only, and no larger than max.
std::optional<std::uint32_t> parse_hex_field(std::string_view text, std::uint32_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        // Upper-case digits are refused here; normalize_pci_bus_id lowers the text first.
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked after every digit, so value cannot overflow 64 bits however long the text is.
        // With max 0xff, "100" runs 1, 16, 256 and is refused, while "0001" gives 1.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// runtime_pm_status_from_word recognizes file words through these texts, so changing one here also
// changes what is accepted from sysfs.
const char* runtime_pm_status_text(RuntimePmStatus status) {
    switch (status) {
        case RuntimePmStatus::active: return "active";
        case RuntimePmStatus::suspending: return "suspending";
        case RuntimePmStatus::suspended: return "suspended";
        case RuntimePmStatus::resuming: return "resuming";
        case RuntimePmStatus::error: return "error";
        case RuntimePmStatus::unsupported: return "unsupported";
        case RuntimePmStatus::unknown: return "unknown";
        case RuntimePmStatus::not_read: return "";
    }
    return "";
}

bool DeepSleepMode::operator==(const DeepSleepMode& other) const {
    if (tag != other.tag) return false;
    switch (tag) {
        case Tag::mobile: return fine_grained == other.fine_grained;
        case Tag::desktop:
        // Compares the characters of the reasons, not their addresses.
        case Tag::unknown: return std::string(reason) == other.reason;
        case Tag::not_probed: return true;
    }
    return true;
}

std::string deep_sleep_mode_text(const DeepSleepMode& mode) {
    switch (mode.tag) {
        case DeepSleepMode::Tag::mobile:
            return mode.fine_grained ? "mobile (fine-grained RTD3)" : "mobile (coarse-grained RTD3)";
        case DeepSleepMode::Tag::desktop: return std::string("desktop: ") + mode.reason;
        case DeepSleepMode::Tag::unknown: return std::string("unknown: ") + mode.reason;
        case DeepSleepMode::Tag::not_probed: return "";
    }
    return "";
}

// For NVML contexts, the union of graphics and compute, with a pid in both counted once. For any
// other source, the device-node holders minus the ignored ones: holders 100 and 200 with 200
// ignored give {100}.
std::set<std::uint32_t> counted_client_pids(const GpuClientSnapshot& snapshot) {
    std::set<std::uint32_t> pids;
    if (snapshot.source == "nvml-contexts") {
        for (const auto& client : snapshot.graphics) pids.insert(client.pid);
        for (const auto& client : snapshot.compute) pids.insert(client.pid);
        return pids;
    }
    std::set<std::uint32_t> ignored;
    for (const auto& client : snapshot.ignored_clients) ignored.insert(client.pid);
    for (const auto& client : snapshot.device_node_holders) {
        if (!ignored.count(client.pid)) pids.insert(client.pid);
    }
    return pids;
}

std::mutex& deep_sleep_mutex() {
    static std::mutex mutex;
    return mutex;
}

DeepSleepState& deep_sleep_state() {
    static DeepSleepState state;
    return state;
}

DeepSleepState deep_sleep_snapshot() {
    std::lock_guard lock(deep_sleep_mutex());
    // The copy is complete before the guard unlocks, since the return value is built first.
    return deep_sleep_state();
}

// Takes no lock, so the caller passes either a copy or the record with its mutex held.
bool rtd3_handling_active(const DeepSleepState& state) {
    switch (state.mode.tag) {
        case DeepSleepMode::Tag::mobile:
        case DeepSleepMode::Tag::unknown: return true;
        case DeepSleepMode::Tag::desktop:
        case DeepSleepMode::Tag::not_probed: return state.suspended_observed;
    }
    return false;
}

bool rtd3_handling_active_now() {
    std::lock_guard lock(deep_sleep_mutex());
    return rtd3_handling_active(deep_sleep_state());
}

std::optional<std::string> deep_sleep_target_bus_id() {
    std::lock_guard lock(deep_sleep_mutex());
    return deep_sleep_state().target_bus_id;
}

// "01:00.0" splits into two parts, takes domain 0 and becomes "0000:01:00.0"; "00000000:01:00.0"
// ends up the same, since the fields are parsed as numbers and printed again.
std::optional<std::string> normalize_pci_bus_id(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string lowered(trim_unicode_whitespace(text));
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }

    std::vector<std::string_view> parts;
    std::string_view rest(lowered);
    for (;;) {
        auto colon = rest.find(':');
        // Empty parts are kept, so a stray colon either makes the count wrong or leaves a field
        // that parse_hex_field refuses.
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;

    std::optional<std::uint32_t> domain = 0;
    if (parts.size() == 3) {
        domain = parse_hex_field(parts[0], std::numeric_limits<std::uint32_t>::max());
        // With the domain removed, parts[0] is the bus and parts[1] is "device.function" in both
        // accepted forms.
        parts.erase(parts.begin());
    }
    std::string_view device_function = parts[1];
    auto dot = device_function.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto bus = parse_hex_field(parts[0], 0xff);
    auto device = parse_hex_field(device_function.substr(0, dot), 0xff);
    auto function = parse_hex_field(device_function.substr(dot + 1), 0xff);
    if (!domain || !bus || !device || !function) return std::nullopt;

    char normal[32];
    // The widest result, "ffffffff:ff:ff.ff", is 17 characters and fits the buffer.
    std::snprintf(normal, sizeof normal, "%04x:%02x:%02x.%x", *domain, *bus, *device, *function);
    return std::string(normal);
}
