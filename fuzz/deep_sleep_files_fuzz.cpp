// Fuzzes the deep-sleep watcher's readers of sysfs, the NVIDIA driver's per-GPU files and /proc:
// the input becomes the files of one PCI device, its driver directory and one process in trees
// of the harness, which the probe, the device-minor reader and the GPU client census then read.
//
// Input: sections separated by the byte 0x1E, in this order: the device's vendor, class,
// power/control, power/runtime_status, power/runtime_active_time and
// power/runtime_suspended_time; the driver's "power" and "information" files; the process's
// comm and status files; its descriptor link targets, one per line (at most 8); the requested
// target. An absent section leaves its file out.
//
// Checks: the probe settles on a known mode and names a device only when it chose one; the
// device minor and the census agree with the links, and the census names the process only
// with its comm; a root nvidia-powerd needs the name and a status file with a root effective
// uid; the census line names every holder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fuzz_support.hpp"
#include "rtd3/clients.hpp"
#include "rtd3/probe.hpp"
#include "rtd3/state.hpp"
#include "rtd3/watch.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz_support::broken;
using fuzz_support::check;

constexpr std::string_view bus_id = "0000:01:00.0";
constexpr std::uint32_t process_pid = 4242;
constexpr std::size_t max_links = 8;

enum Section : std::size_t {
    vendor, device_class, control, runtime_status, active_time, suspended_time, driver_power, information, comm,
    status, links, requested, section_count
};

using fuzz_support::split_sections;

fs::path g_dir;
Rtd3Roots g_roots;
std::string g_process_root;

// Writes the file when its section is present, removes it otherwise.
void place(const fs::path& path, const std::vector<std::string_view>& sections, Section which) {
    std::error_code ignored;
    fs::remove(path, ignored);
    if (which >= sections.size()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(sections[which].data(), static_cast<std::streamsize>(sections[which].size()));
    check(out.good(), "cannot write a harness file", path.string());
}

// The descriptor links; returns the targets made.
std::vector<std::string> place_links(const fs::path& fd_dir, std::string_view text) {
    std::error_code ignored;
    fs::remove_all(fd_dir, ignored);
    fs::create_directory(fd_dir);
    std::vector<std::string> targets;
    while (!text.empty() && targets.size() < max_links) {
        const std::size_t end = text.find('\n');
        std::string target(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (target.empty() || target.find('\0') != std::string::npos || target.size() >= 4096) continue;
        const std::string name = std::to_string(targets.size() + 3);
        check(::symlink(target.c_str(), (fd_dir / name).c_str()) == 0, "cannot make a descriptor link", target);
        targets.push_back(std::move(target));
    }
    return targets;
}

void probe(const std::vector<std::string_view>& sections) {
    std::optional<std::string> requested;
    if (Section::requested < sections.size()) requested = std::string(sections[Section::requested]);
    const Rtd3ProbeReading reading = read_rtd3_probe(g_roots, requested);
    check(!deep_sleep_mode_text(reading.mode).empty(), "a mode without a text");
    check(reading.mode.tag != DeepSleepMode::Tag::not_probed, "a probe left the mode unprobed");
    if (reading.device) {
        check(normalize_pci_bus_id(*reading.device) == reading.device, "the probed device is no bus id", *reading.device);
    } else {
        check(reading.status == RuntimePmStatus::not_read && !reading.active_ms && !reading.suspended_ms,
              "figures without a device");
    }
    for (const std::string& device : list_nvidia_display_devices(g_roots)) {
        check(device == bus_id, "a device that is not in the tree was listed", device);
    }
    (void)read_power_counter(g_roots, std::string(bus_id), "runtime_active_time");
}

void census(const std::vector<std::string_view>& sections, const std::vector<std::string>& targets) {
    const std::optional<std::uint32_t> minor = read_device_minor(g_roots, std::string(bus_id));
    const std::optional<std::string> comm = read_proc_comm(g_process_root, process_pid);
    if (comm) {
        check(!comm->empty() && Section::comm < sections.size() && sections[Section::comm].starts_with(*comm),
              "a comm that is not the file's", *comm);
    }
    bool any_node = false;
    for (const std::string& target : targets) {
        any_node = any_node || (target.starts_with("/dev/nvidia") && target.size() > 11 &&
                                target.find_first_not_of("0123456789", 11) == std::string::npos);
    }
    const std::vector<ClientProcess> any = scan_device_node_holders(g_process_root, 1, false, 0);
    check(any.size() <= 1, "the census saw processes that are not in the tree");
    if (!any.empty()) {
        check(any.front().pid == process_pid && any.front().name == comm, "the census names another process");
    }
    if (any.empty() && any_node) {
        // Only targets that overflow 32 bits or carry a sign are no nodes.
        for (const std::string& target : targets) {
            if (!target.starts_with("/dev/nvidia") || target.size() <= 11 || target.size() > 21) continue;
            if (target.find_first_not_of("0123456789", 11) != std::string::npos) continue;
            check(std::stoull(target.substr(11)) > 0xffffffffull, "a GPU node link the census missed", target);
        }
    }
    if (minor) {
        const std::vector<ClientProcess> exact = scan_device_node_holders(g_process_root, 1, true, *minor);
        check(exact.size() <= any.size(), "the exact census saw more than the wide one");
        check(scan_device_node_holders(g_process_root, process_pid, true, *minor).empty(),
              "the census counted its own process");
    }
    const std::string line = format_process_list("holders", any);
    check(line.starts_with("holders=" + std::to_string(any.size())), "the census line miscounts", line);

    const bool powerd = is_root_nvidia_powerd(g_process_root, {process_pid, comm});
    if (powerd) check(comm == "nvidia-powerd" && Section::status < sections.size(), "a root powerd without its files");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzz_support::scratch_dir("deep-sleep-fuzz");
    g_roots = {(g_dir / "sys").string(), (g_dir / "driver").string()};
    g_process_root = (g_dir / "proc").string();
    fs::create_directories(g_dir / "sys" / bus_id / "power");
    fs::create_directories(g_dir / "driver" / bus_id);
    fs::create_directories(g_dir / "proc" / std::to_string(process_pid));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::Sections split = split_sections(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<std::string_view>& sections = split.views;
    const fs::path device = g_dir / "sys" / bus_id;
    const fs::path driver = g_dir / "driver" / bus_id;
    const fs::path process = g_dir / "proc" / std::to_string(process_pid);
    place(device / "vendor", sections, Section::vendor);
    place(device / "class", sections, Section::device_class);
    place(device / "power" / "control", sections, Section::control);
    place(device / "power" / "runtime_status", sections, Section::runtime_status);
    place(device / "power" / "runtime_active_time", sections, Section::active_time);
    place(device / "power" / "runtime_suspended_time", sections, Section::suspended_time);
    place(driver / "power", sections, Section::driver_power);
    place(driver / "information", sections, Section::information);
    place(process / "comm", sections, Section::comm);
    place(process / "status", sections, Section::status);
    const std::vector<std::string> targets =
        place_links(process / "fd", Section::links < sections.size() ? sections[Section::links] : "");
    probe(sections);
    census(sections, targets);
    return 0;
}
