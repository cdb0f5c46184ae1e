// The runtime-D3 probe of the deep-sleep target: the kernel's PCI sysfs files and the NVIDIA
// driver's per-GPU "power" file, classified into a DeepSleepMode and stored, with the kernel's
// runtime power-management status and timers, in the process-wide DeepSleepState.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtd3/state.hpp"

struct Rtd3Roots {
    std::string sysfs_root;        // "/sys/bus/pci/devices" or VUZAZAZIDE_TEST_RTD3_SYSFS
    std::string nvidia_proc_root;  // "/proc/driver/nvidia/gpus" or VUZAZAZIDE_TEST_RTD3_PROC
};

// The roots from the environment, each defaulted when unset or empty.
Rtd3Roots rtd3_roots_from_environment();

// root joined with name ("/" added unless root already ends in one).
std::string join_path(std::string_view root, std::string_view name);

// The whole file, trimmed of Unicode white space; none when it cannot be read or is not UTF-8.
// Read non-blocking, as a regular file only and with a size cap.
std::optional<std::string> read_sysfs_text(const std::string& path);

// "vendor" is exactly "0x10de" and "class" begins with "0x03" (display controller).
bool is_nvidia_display_device(const std::string& sysfs_root, const std::string& name);

// The entry names of the sysfs root that are NVIDIA display devices, in ascending byte order.
std::vector<std::string> list_nvidia_display_devices(const Rtd3Roots& roots);

// A decimal counter of the device's "power" directory (an optional leading "+"); none when
// unreadable, empty, not a number or beyond 64 bits.
std::optional<std::uint64_t> read_power_counter(const Rtd3Roots& roots, const std::string& bus_id,
                                                std::string_view attribute);

// Everything one probe reads of the target, before the deep-sleep record is touched.
struct Rtd3ProbeReading {
    std::optional<std::string> device;  // the probed device's bus id; none when there is none
    DeepSleepMode mode;
    RuntimePmStatus status = RuntimePmStatus::not_read;
    std::optional<std::uint64_t> active_ms;
    std::optional<std::uint64_t> suspended_ms;
};

// Chooses the device (the requested target when visible, else the first NVIDIA display
// device) and reads its files. Touches no state and logs nothing.
Rtd3ProbeReading read_rtd3_probe(const Rtd3Roots& roots, const std::optional<std::string>& requested_target);

// One probe of the target: reads every file first, then updates DeepSleepState under one hold
// of its lock and logs what changed. Returns the new mode.
DeepSleepMode refresh_rtd3_status(const Rtd3Roots& roots, const std::optional<std::string>& requested_target,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
