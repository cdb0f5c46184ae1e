// Test support: fixture trees for the runtime-D3 probe. The sysfs root holds one symbolic link
// per PCI device, to a device directory elsewhere, as /sys/bus/pci/devices does; the driver
// root holds the NVIDIA driver's per-GPU "power" and "information" files. Files are replaced
// through a rename, so a running daemon never reads half of one.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vztest {

inline constexpr const char* kFineGrainedPower =
    "Runtime D3 status:          Enabled (fine-grained)\nVideo Memory:               Active\n\n"
    "GPU Hardware Support:\n Video Memory Self Refresh: Supported\n Video Memory Off:          Supported\n";
inline constexpr const char* kCoarseGrainedPower =
    "Runtime D3 status:          Enabled (coarse-grained)\nVideo Memory:               Active\n";
inline constexpr const char* kDisabledPower =
    "Runtime D3 status:          Disabled by default\nVideo Memory:               Active\n";

inline std::string driver_information(unsigned minor, const std::string& bus_id) {
    return "Model: \t\t Simulated NVIDIA GPU\nIRQ:   \t\t 186\nBus Type: \t PCIe\nBus Location: \t " + bus_id +
           "\nDevice Minor: \t " + std::to_string(minor) + "\nGPU Excluded:\t No\n";
}

// One PCI device; an absent file is not written.
struct Rtd3Device {
    std::string bus_id = "0000:01:00.0";
    std::optional<std::string> vendor = "0x10de\n";
    std::optional<std::string> device_class = "0x030000\n";
    std::optional<std::string> control = "on\n";
    std::optional<std::string> runtime_status = "active\n";
    std::optional<std::string> active_time = "1000\n";
    std::optional<std::string> suspended_time = "0\n";
    std::optional<std::string> driver_power = kDisabledPower;  // in the driver root
    std::optional<std::string> information = driver_information(0, "0000:01:00.0");
};

// A desktop GPU: the driver reports runtime D3 disabled.
inline Rtd3Device desktop_gpu() { return Rtd3Device{}; }

// A laptop GPU with runtime D3 on and runtime power management allowed.
inline Rtd3Device mobile_gpu(bool fine_grained, const std::string& bus_id = "0000:01:00.0", unsigned minor = 0) {
    Rtd3Device device;
    device.bus_id = bus_id;
    device.control = "auto\n";
    device.driver_power = fine_grained ? kFineGrainedPower : kCoarseGrainedPower;
    device.information = driver_information(minor, bus_id);
    return device;
}

// Writes content to path through a temporary file and a rename; creates the parents.
inline void replace_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temporary = path + ".fixture-tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::rename(temporary, path);
}

class Rtd3Tree {
public:
    Rtd3Tree(std::string sysfs_root, std::string driver_root)
        : sysfs_root_(std::move(sysfs_root)), driver_root_(std::move(driver_root)) {
        std::filesystem::create_directories(sysfs_root_);
        std::filesystem::create_directories(driver_root_);
    }

    const std::string& sysfs_root() const { return sysfs_root_; }
    const std::string& driver_root() const { return driver_root_; }

    // The device's real directory, beside the sysfs root.
    std::string device_dir(const std::string& bus_id) const {
        return sysfs_root_ + "-devices/pci0000:00/" + bus_id;
    }

    void add(const Rtd3Device& device) {
        const std::string dir = device_dir(device.bus_id);
        std::filesystem::create_directories(dir + "/power");
        write_optional(dir + "/vendor", device.vendor);
        write_optional(dir + "/class", device.device_class);
        write_optional(dir + "/power/control", device.control);
        write_optional(dir + "/power/runtime_status", device.runtime_status);
        write_optional(dir + "/power/runtime_active_time", device.active_time);
        write_optional(dir + "/power/runtime_suspended_time", device.suspended_time);
        const std::string link = sysfs_root_ + "/" + device.bus_id;
        std::error_code ignored;
        std::filesystem::remove(link, ignored);
        const std::string base = std::filesystem::path(sysfs_root_).filename().string();
        std::filesystem::create_directory_symlink("../" + base + "-devices/pci0000:00/" + device.bus_id, link);
        write_optional(driver_root_ + "/" + device.bus_id + "/power", device.driver_power);
        write_optional(driver_root_ + "/" + device.bus_id + "/information", device.information);
    }

    // Replaces one file of a device's sysfs directory, e.g. "power/runtime_status".
    void set(const std::string& bus_id, const std::string& file, const std::string& content) const {
        replace_file(device_dir(bus_id) + "/" + file, content);
    }
    void set_driver(const std::string& bus_id, const std::string& file, const std::string& content) const {
        replace_file(driver_root_ + "/" + bus_id + "/" + file, content);
    }

    // Removes the device's link (the device disappears from the bus) and its driver directory.
    void remove(const std::string& bus_id) const {
        std::error_code ignored;
        std::filesystem::remove(sysfs_root_ + "/" + bus_id, ignored);
        std::filesystem::remove_all(driver_root_ + "/" + bus_id, ignored);
    }

private:
    static void write_optional(const std::string& path, const std::optional<std::string>& content) {
        if (content) replace_file(path, *content);
    }

    std::string sysfs_root_;
    std::string driver_root_;
};

}  // namespace vztest
