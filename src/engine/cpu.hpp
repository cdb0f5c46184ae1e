// CPU figures for the overlay: per-process CPU samples from /proc, and the number of CPUs the
// daemon may use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// One reading of a process's CPU time, in clock ticks (sums saturate).
struct CpuSample {
    std::map<std::int64_t, std::uint64_t> thread_ticks;  // thread id -> user + system time
    std::uint32_t pid = 0;
    std::uint64_t process_ticks = 0;  // user + system time of the whole process
    std::uint64_t total_ticks = 0;    // the ten time fields of the "cpu" line of /proc/stat

    bool operator==(const CpuSample&) const = default;
};

// Samples the process whose id the text holds (blanks around it allowed). Absent for a text
// that is no positive 32-bit number, or when the process or /proc/stat cannot be read.
std::optional<CpuSample> sample_process_cpu(std::string_view pid_text);

// The sampler as the overlay keeps it: a plain function.
using CpuSampler = std::optional<CpuSample> (*)(std::string_view pid_text);

// user + system time from the text of a /proc/<pid>/stat file; absent when malformed.
std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat_text);

// The sum of the "cpu " line's ten time fields of a /proc/stat text; absent without the line.
std::optional<std::uint64_t> total_cpu_ticks(std::string_view proc_stat_text);

// The CPUs the daemon may use: its affinity set (the online CPUs when that cannot be read),
// limited by its control group's CPU quota; at least 1.
std::uint32_t available_cpu_count();

// The CPU quota, in whole CPUs rounded up, of the control group named by a /proc/self/cgroup
// text, searched under cgroup_root (normally /sys/fs/cgroup) from the group up to the root;
// the smallest quota found wins. Absent when no quota applies.
std::optional<std::uint32_t> cgroup_cpu_limit(std::string_view proc_cgroup_text, const std::string& cgroup_root);
