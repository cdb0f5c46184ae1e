// The deep-sleep watcher's entry points used by start-up.
//
// Interim: the runtime-D3 probe, the client census and the watcher loop are not built yet.
// The target stays unchosen, the mode stays "not yet probed" (so start-up does not recover
// the persisted runtime) and the watcher thread only idles.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct Supervisor;

struct Rtd3Roots {
    std::string sysfs_root;       // "/sys/bus/pci/devices" or VUZAZAZIDE_TEST_RTD3_SYSFS
    std::string nvidia_proc_root; // "/proc/driver/nvidia/gpus" or VUZAZAZIDE_TEST_RTD3_PROC
};

// The roots from the environment, each defaulted when unset or empty.
Rtd3Roots rtd3_roots_from_environment();

std::optional<std::string> choose_deep_sleep_target(Supervisor& supervisor, const Rtd3Roots& roots);
void refresh_rtd3_status(const Rtd3Roots& roots, const std::optional<std::string>& target);
void deep_sleep_thread(std::shared_ptr<Supervisor> supervisor, Rtd3Roots roots, bool runtime_put_back);
