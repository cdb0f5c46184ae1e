#include "rtd3/state.hpp"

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
    return deep_sleep_state();
}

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
