/*
 * Turns the sysfs and driver files of one GPU into a reading and merges that reading into the
 * shared deep-sleep record. refresh_rtd3_status drives it: read_rtd3_probe picks a device,
 * classifies it and reads its status and counters with no lock held, then store_reading compares
 * the result with the record under the deep-sleep mutex. Log lines are collected during the merge
 * and written after the unlock. A change of device wipes what was learned about the previous GPU,
 * so a stable choice of device matters to everything downstream.
 */
#include "rtd3/probe.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/bounded_file.hpp"
#include "base/decimal_text.hpp"
#include "base/log.hpp"
#include "base/sys.hpp"
#include "base/text.hpp"
#include "base/utf8_text.hpp"

namespace {

// Sysfs attributes and the driver's text files are a few hundred bytes at most.
constexpr std::size_t kMaxSysfsFileBytes = 64 * 1024;

std::string env_or(const char* name, const char* fallback) {
    const char* value = nonempty_env(name);
    return value != nullptr ? value : fallback;
}

// stat follows symbolic links, which matters because the entries under /sys/bus/pci/devices are
// links to the real device directories.
bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file as UTF-8 text, untrimmed; none when unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
    auto content = read_bounded_file(path, BoundedRead{kMaxSysfsFileBytes});
    if (!content || !is_valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

// The driver's verdict on runtime D3 from its "power" file: the mode when it settles the
// question, or none when runtime D3 is on and "power/control" decides (with the granularity).
struct DriverVerdict {
    std::optional<DeepSleepMode> settled;
    bool fine_grained = false;
};

// Scans line by line, and the first line that begins with the status label decides. "Runtime D3
// status:   Enabled (fine-grained)" becomes "enabled (fine-grained)" after trimming and lowering,
// which leaves settled empty and sets fine_grained.
DriverVerdict driver_verdict(std::string_view power_file) {
    constexpr std::string_view kStatusLine = "Runtime D3 status:";
    while (!power_file.empty()) {
        std::size_t end = power_file.find('\n');
        std::string_view line = power_file.substr(0, end);
        // The newline is consumed with its line. A last line without one consumes the rest of the
        // text, which is what ends the loop.
        power_file.remove_prefix(end == std::string_view::npos ? power_file.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, kStatusLine.size()) != kStatusLine) continue;

        std::string verdict = ascii_lower(trim_unicode_whitespace(line.substr(kStatusLine.size())));
        // Fine-grained is the default for an enabled verdict: only the words "coarse-grained" turn
        // it off, so a bare "enabled" counts as fine-grained.
        if (verdict.starts_with("enabled")) return {std::nullopt, verdict.find("coarse-grained") == std::string::npos};
        if (verdict.starts_with("disabled") || verdict.starts_with("not supported")) {
            return {DeepSleepMode::desktop(kDesktopDriverRtd3Disabled)};
        }
        // A status line with any other wording ends the search and gives the same unknown mode as
        // a file that has no status line.
        break;
    }
    return {DeepSleepMode::unknown(kUnknownDriverPowerFileMissing)};
}

// Matches against the output of runtime_pm_status_text, so reading and printing share one set of
// words. The match is exact and case-sensitive. not_read is absent from the table because its text
// is empty and an empty file would match it; such a file yields unknown instead.
RuntimePmStatus runtime_pm_status_from_word(std::string_view word) {
    static constexpr RuntimePmStatus kWords[] = {RuntimePmStatus::active,   RuntimePmStatus::suspending,
                                                 RuntimePmStatus::suspended, RuntimePmStatus::resuming,
                                                 RuntimePmStatus::error,    RuntimePmStatus::unsupported};
    for (RuntimePmStatus status : kWords) {
        if (word == runtime_pm_status_text(status)) return status;
    }
    return RuntimePmStatus::unknown;
}

// The device the probe looks at, as chosen from the requested target and the visible devices.
std::optional<std::string> choose_probe_device(const Rtd3Roots& roots, const std::optional<std::string>& requested) {
    // A requested id that cannot be normalized counts as no request, and the choice falls to the
    // listed devices.
    std::optional<std::string> target = requested ? normalize_pci_bus_id(*requested) : std::nullopt;
    if (target && is_nvidia_display_device(roots.sysfs_root, *target)) return target;
    std::vector<std::string> listed = list_nvidia_display_devices(roots);
    if (!listed.empty()) return listed.front();
    // A requested device that is not visible yet stays the target until another appears.
    if (target && !is_directory(join_path(roots.sysfs_root, *target))) return target;
    // Reached with no usable target, or with one whose directory exists but is not an NVIDIA
    // display device; waiting for that one would not help.
    return std::nullopt;
}

// The order of the checks picks the reason that gets reported: visibility first, then the driver's
// file, then the kernel's policy. A driver verdict of disabled wins without power/control being
// read. With the driver enabled, "auto" gives Mobile and any other word, such as "on", gives
// Desktop.
DeepSleepMode classify_device(const Rtd3Roots& roots, const std::string& device) {
    const std::string sysfs_dir = join_path(roots.sysfs_root, device);
    if (!is_directory(sysfs_dir)) return DeepSleepMode::unknown(kUnknownDeviceNotVisibleYet);
    auto power = read_text_file(join_path(join_path(roots.nvidia_proc_root, device), "power"));
    if (!power) return DeepSleepMode::unknown(kUnknownDriverPowerFileMissing);
    DriverVerdict verdict = driver_verdict(*power);
    if (verdict.settled) return *verdict.settled;
    auto control = read_sysfs_text(join_path(sysfs_dir, "power/control"));
    if (!control) return DeepSleepMode::unknown(kUnknownPowerControlUnreadable);
    if (*control == "auto") return DeepSleepMode::mobile(verdict.fine_grained);
    return DeepSleepMode::desktop(kDesktopPowerControlNotAuto);
}

// One decimal place, with a negative duration shown as 0.0; 12.34 seconds gives "12.3".
std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
    double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// Stores a reading in the record (the caller holds the deep-sleep lock) and returns the lines
// to log once the lock is released, in order.
std::vector<std::string> store_reading(DeepSleepState& state, const Rtd3ProbeReading& reading,
                                       std::chrono::steady_clock::time_point now) {
    std::vector<std::string> lines;
    // Applies only when the record already had a target. Losing the device counts as a rebind too
    // and is logged as "-> unknown"; the first probe finds no target and has nothing to reset.
    if (state.target_bus_id && reading.device != state.target_bus_id) {
        lines.push_back("deep sleep: rebinding GPU target " + *state.target_bus_id + " -> " +
                        reading.device.value_or("unknown"));
        // Everything below describes the old GPU. Going back to not_probed and not_read also makes
        // the new GPU's mode and status be logged afresh, even when they equal the old ones.
        state.mode = DeepSleepMode::not_probed();
        state.status_changed_at.reset();
        state.runtime_active_ms.reset();
        state.runtime_suspended_ms.reset();
        state.suspended_observed = false;
        state.autostart_deferred = false;
        state.parked = false;
        state.runtime_status = RuntimePmStatus::not_read;
        state.last_client_snapshot.reset();
        state.last_client_snapshot_at.reset();
    }
    state.target_bus_id = reading.device;

    // Without a device, the status and the counters keep their reset or default values.
    if (reading.device) {
        const std::string new_text = runtime_pm_status_text(reading.status);
        if (state.runtime_status == RuntimePmStatus::not_read) {
            lines.push_back("deep sleep: runtime_status " + new_text + " (initial)");
            state.status_changed_at = now;
        } else if (state.runtime_status != reading.status) {
            const std::string old_text = runtime_pm_status_text(state.runtime_status);
            std::string since;
            if (state.status_changed_at) {
                // Gives, for example, "runtime_status active -> suspended (active for 12.3s)".
                since = " (" + old_text + " for " + seconds_text(now - *state.status_changed_at) + "s)";
            }
            lines.push_back("deep sleep: runtime_status " + old_text + " -> " + new_text + since);
            state.status_changed_at = now;
        }
        state.runtime_status = reading.status;
        // Latches until the target changes: one observed suspension is enough for
        // rtd3_handling_active to stay true even when the mode is Desktop.
        if (reading.status == RuntimePmStatus::suspended && !state.suspended_observed) {
            state.suspended_observed = true;
            // state.mode still holds the previous probe's mode here, since it is replaced only at
            // the end of the function.
            if (state.mode.tag != DeepSleepMode::Tag::mobile) {
                lines.push_back("deep sleep mode: GPU observed suspended; selecting Mobile handling");
            }
        }
        state.runtime_active_ms = reading.active_ms;
        state.runtime_suspended_ms = reading.suspended_ms;
    }

    // Logged on a change only, so repeated probes with the same result stay silent.
    if (state.mode.tag == DeepSleepMode::Tag::not_probed || !(state.mode == reading.mode)) {
        lines.push_back("deep sleep mode: " + deep_sleep_mode_text(reading.mode) +
                        " (gpu=" + state.target_bus_id.value_or("unknown") + ")");
    }
    state.mode = reading.mode;
    return lines;
}

}  // namespace

Rtd3Roots rtd3_roots_from_environment() {
    return {env_or("VUZAZAZIDE_TEST_RTD3_SYSFS", "/sys/bus/pci/devices"),
            env_or("VUZAZAZIDE_TEST_RTD3_PROC", "/proc/driver/nvidia/gpus")};
}

std::string join_path(std::string_view root, std::string_view name) {
    std::string path(root);
    // An empty root also gets the slash, so "" and "vendor" give "/vendor".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

std::optional<std::string> read_sysfs_text(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return std::string(trim_unicode_whitespace(*text));
}

// An unreadable attribute means false. The prefix "0x03" takes in both VGA ("0x030000") and 3D
// ("0x030200") controllers, while the audio function of the same card, class 0x0403, is left out.
bool is_nvidia_display_device(const std::string& sysfs_root, const std::string& name) {
    const std::string device = join_path(sysfs_root, name);
    auto vendor = read_sysfs_text(join_path(device, "vendor"));
    if (!vendor || *vendor != "0x10de") return false;
    auto device_class = read_sysfs_text(join_path(device, "class"));
    return device_class && device_class->starts_with("0x03");
}

std::vector<std::string> list_nvidia_display_devices(const Rtd3Roots& roots) {
    std::vector<std::string> devices;
    DIR* dir = ::opendir(roots.sysfs_root.c_str());
    // A root that cannot be opened looks the same to callers as a host without NVIDIA GPUs.
    if (dir == nullptr) return devices;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
        if (is_nvidia_display_device(roots.sysfs_root, std::string(name))) devices.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting keeps front() the same from probe to probe in
    // choose_probe_device; otherwise the target could flip between two GPUs and store_reading
    // would wipe the record each time.
    std::sort(devices.begin(), devices.end());
    return devices;
}

std::optional<std::uint64_t> read_power_counter(const Rtd3Roots& roots, const std::string& bus_id,
                                                std::string_view attribute) {
    auto text = read_sysfs_text(join_path(join_path(join_path(roots.sysfs_root, bus_id), "power"), attribute));
    if (!text) return std::nullopt;
    return parse_decimal_u64(*text);
}

Rtd3ProbeReading read_rtd3_probe(const Rtd3Roots& roots, const std::optional<std::string>& requested) {
    Rtd3ProbeReading reading;
    reading.device = choose_probe_device(roots, requested);
    // The early return leaves status at not_read and both counters empty.
    if (!reading.device) {
        reading.mode = DeepSleepMode::unknown(kUnknownNoNvidiaDisplayDevice);
        return reading;
    }
    reading.mode = classify_device(roots, *reading.device);
    auto status = read_sysfs_text(join_path(join_path(roots.sysfs_root, *reading.device), "power/runtime_status"));
    // An unreadable status file gives unknown rather than not_read, which keeps not_read for "no
    // status has been taken yet" and lets store_reading log the first one as initial.
    reading.status = status ? runtime_pm_status_from_word(trim_unicode_whitespace(*status)) : RuntimePmStatus::unknown;
    reading.active_ms = read_power_counter(roots, *reading.device, "runtime_active_time");
    reading.suspended_ms = read_power_counter(roots, *reading.device, "runtime_suspended_time");
    return reading;
}

// The files are read before the lock is taken, so slow file access cannot hold up other users of
// the record.
DeepSleepMode refresh_rtd3_status(const Rtd3Roots& roots, const std::optional<std::string>& requested_target,
                                  std::chrono::steady_clock::time_point now) {
    Rtd3ProbeReading reading = read_rtd3_probe(roots, requested_target);
    std::vector<std::string> lines;
    {
        std::lock_guard lock(deep_sleep_mutex());
        lines = store_reading(deep_sleep_state(), reading, now);
    }
    // Written after the lock is released: the deep-sleep lock is never held across file output.
    for (const auto& line : lines) log_message("INFO", line);
    return reading.mode;
}
