/*
 * Turns the text of /proc and control group files into CPU tick counts and a number of usable
 * CPUs. The parsing functions work on text alone; sample_process_cpu and available_cpu_count read
 * the live files and hand the contents to them. No state is kept between calls, so a usage rate
 * takes two samples compared by the caller. Input that cannot be read or parsed becomes an empty
 * optional, and each caller decides whether that ends the sample, skips one entry or means no
 * limit.
 */
#include "engine/cpu.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <sched.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "base/bounded_file.hpp"
#include "base/proc_stat.hpp"
#include "base/text.hpp"

namespace {

// /proc/stat grows with the number of CPUs and interrupts; the other files are a line each.
constexpr BoundedRead kCpuFileLimit{.max_bytes = 1024 * 1024};

// Read like every file the kernel or another process controls: never blocking, regular files
// only, bounded.
std::optional<std::string> read_proc_text(const std::string& path) {
    auto content = read_bounded_file(path, kCpuFileLimit);
    if (!content) return std::nullopt;
    return std::move(*content);
}

// The words are views into the given text, so the text must outlive the result.
std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        std::size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        // Trailing blanks leave end equal to at; the test keeps them from adding an empty word.
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The number must fill the whole text: "12x", "", " 12" and "+12" all give nothing, as does a
// value outside T's range. Callers therefore trim first.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Comparing with the maximum minus b detects the overflow before it happens; testing a + b
    // afterwards would look at a wrapped value.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The quota of one control group directory in whole CPUs, from either cgroup version's files.
std::optional<std::uint32_t> quota_in(const std::filesystem::path& dir, bool version2) {
    std::optional<std::int64_t> quota;
    std::optional<std::int64_t> period;
    if (version2) {
        auto text = read_proc_text(dir / "cpu.max");
        if (!text) return std::nullopt;
        auto words = split_blanks(*text);
        // The version 2 file holds quota and period on one line, such as "150000 100000". A quota
        // of "max" passes this test but fails to parse as a number below.
        if (words.size() != 2) return std::nullopt;
        quota = parse_number<std::int64_t>(words[0]);
        period = parse_number<std::int64_t>(words[1]);
    } else {
        auto quota_text = read_proc_text(dir / "cpu.cfs_quota_us");
        auto period_text = read_proc_text(dir / "cpu.cfs_period_us");
        if (!quota_text || !period_text) return std::nullopt;
        quota = parse_number<std::int64_t>(trim_ascii_whitespace(*quota_text));
        period = parse_number<std::int64_t>(trim_ascii_whitespace(*period_text));
    }
    // "max" (v2) and -1 (v1) mean no quota.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // Rounds up so that part of a CPU counts as a whole one: 150000 over 100000 gives 249999 /
    // 100000 = 2.
    const std::int64_t cpus = (*quota + *period - 1) / *period;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(cpus, 1, std::numeric_limits<std::uint32_t>::max()));
}

// A parent group's quota also binds its children, so every level counts. For "/a/b" the
// directories looked at are root/a/b, root/a and root.
std::optional<std::uint32_t> smallest_quota_up_from(const std::filesystem::path& root, std::string_view group,
                                                    bool version2) {
    std::optional<std::uint32_t> smallest;
    // The leading slash has to go: joining an absolute path to root would replace root altogether.
    std::filesystem::path relative = std::filesystem::path(std::string(group)).relative_path();
    for (;;) {
        if (auto quota = quota_in(root / relative, version2)) smallest = std::min(smallest.value_or(*quota), *quota);
        // Tested after the quota lookup so that root itself is still examined; the parent of a
        // single component is empty, which ends the walk.
        if (relative.empty()) break;
        relative = relative.parent_path();
    }
    return smallest;
}

}  // namespace

std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat_text) {
    // utime is field 14 and stime field 15.
    auto user = proc_stat_number(stat_text, 14);
    auto system = proc_stat_number(stat_text, 15);
    if (!user || !system) return std::nullopt;
    return saturating_add(*user, *system);
}

std::optional<std::uint64_t> total_cpu_ticks(std::string_view proc_stat_text) {
    std::istringstream lines{std::string(proc_stat_text)};
    std::string line;
    while (std::getline(lines, line)) {
        // The blank after "cpu" picks the line for the whole system and passes over "cpu0", "cpu1"
        // and so on.
        if (line.rfind("cpu ", 0) != 0) continue;
        auto fields = split_blanks(std::string_view(line).substr(4));
        std::uint64_t total = 0;
        // Fewer than ten fields are accepted and summed as they are; fields past the tenth are
        // ignored. One unparsable field makes the whole total absent instead of too small.
        for (std::size_t i = 0; i < fields.size() && i < 10; ++i) {
            auto value = parse_number<std::uint64_t>(fields[i]);
            if (!value) return std::nullopt;
            total = saturating_add(total, *value);
        }
        return total;
    }
    return std::nullopt;
}

std::optional<CpuSample> sample_process_cpu(std::string_view pid_text) {
    std::string_view number = trim_ascii_whitespace(pid_text);
    // A signed integer text may carry an explicit plus sign.
    if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
    auto pid = parse_number<std::int32_t>(number);
    if (!pid || *pid <= 0) return std::nullopt;
    const std::string process_dir = "/proc/" + std::to_string(*pid);

    auto stat_text = read_proc_text(process_dir + "/stat");
    if (!stat_text) return std::nullopt;
    auto process_ticks = stat_cpu_ticks(*stat_text);
    if (!process_ticks) return std::nullopt;

    // Read right after the process's own figures, so that both tick counts describe nearly the
    // same moment.
    auto system_text = read_proc_text("/proc/stat");
    if (!system_text) return std::nullopt;
    auto total_ticks = total_cpu_ticks(*system_text);
    if (!total_ticks) return std::nullopt;

    CpuSample sample;
    sample.pid = static_cast<std::uint32_t>(*pid);
    sample.process_ticks = *process_ticks;
    sample.total_ticks = *total_ticks;

    std::error_code error;
    std::filesystem::directory_iterator tasks(process_dir + "/task", error);
    if (error) return std::nullopt;
    for (const auto& task : tasks) {
        auto tid = parse_number<std::int32_t>(task.path().filename().string());
        if (!tid) continue;
        auto thread_stat = read_proc_text(task.path().string() + "/stat");
        if (!thread_stat) continue;  // the thread ended meanwhile
        // A thread whose figures cannot be parsed is left out without failing the sample, so
        // thread_ticks may lack threads while process_ticks still covers the process.
        if (auto ticks = stat_cpu_ticks(*thread_stat)) sample.thread_ticks[*tid] = *ticks;
    }
    return sample;
}

std::optional<std::uint32_t> cgroup_cpu_limit(std::string_view proc_cgroup_text, const std::string& cgroup_root) {
    std::optional<std::uint32_t> limit;
    std::istringstream lines{std::string(proc_cgroup_text)};
    std::string line;
    while (std::getline(lines, line)) {
        // "<id>:<controllers>:<path>"; version 2 has id 0 and no controllers.
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields; later ones stay part of the group path. A
        // line with fewer than two is skipped.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        std::optional<std::uint32_t> quota;
        if (controllers.empty()) {
            quota = smallest_quota_up_from(cgroup_root, group, true);
        } else {
            std::stringstream names(controllers);
            std::string name;
            // Names are compared whole, so "cpuset" or "cpuacct" alone does not count as the cpu
            // controller.
            bool has_cpu = false;
            while (std::getline(names, name, ',')) has_cpu = has_cpu || name == "cpu";
            // The version 1 directory is looked up under the full controller list as written, for
            // example "cpu,cpuacct" below cgroup_root.
            if (has_cpu) quota = smallest_quota_up_from(std::filesystem::path(cgroup_root) / controllers, group, false);
        }
        // With both cgroup versions mounted several lines can yield a quota; the tightest one
        // applies.
        if (quota) limit = std::min(limit.value_or(*quota), *quota);
    }
    return limit;
}

std::uint32_t available_cpu_count() {
    std::uint32_t count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::uint32_t>(CPU_COUNT(&set));
    } else {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::uint32_t>(online) : 0;
    }
    if (count == 0) return 1;
    if (auto cgroup_text = read_proc_text("/proc/self/cgroup")) {
        // A quota can only lower the count: 16 CPUs in the affinity set with a quota of 2 give 2,
        // while a quota of 32 leaves 16.
        if (auto quota = cgroup_cpu_limit(*cgroup_text, "/sys/fs/cgroup")) count = std::min(count, *quota);
    }
    return std::max<std::uint32_t>(count, 1);
}
