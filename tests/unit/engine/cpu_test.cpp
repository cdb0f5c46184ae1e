/*
 * Checks CPU accounting by feeding fixed kernel-style text to the parsers and by sampling the
 * running test process itself. The parsers return an empty optional for text they cannot use and
 * cap sums that would overflow, so most tests are tables of text and expected value. The quota
 * test builds a small control group tree in a temp dir and passes its path as the root, so those
 * results do not depend on the host's groups.
 */
#include "engine/cpu.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "support/process.hpp"

namespace {

TEST(CpuSampler, RefusesTextsThatAreNoPositivePid) {
    // 2147483648 is one above the largest 32-bit signed pid. "+-3" must fail even though a single
    // leading plus is accepted.
    for (const char* text : {"abc", "0", "-5", "", "  ", "12x", "2147483648", "+-3", "+"}) {
        EXPECT_FALSE(sample_process_cpu(text).has_value()) << text;
    }
}

TEST(CpuSampler, SamplesALiveProcessAndNotAnEndedOne) {
    const pid_t self = ::getpid();
    auto sample = sample_process_cpu("  " + std::to_string(self) + "\n");
    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(sample_process_cpu("+" + std::to_string(self)).has_value());
    EXPECT_EQ(sample->pid, static_cast<std::uint32_t>(self));
    EXPECT_GT(sample->total_ticks, 0u);
    EXPECT_EQ(sample->thread_ticks.count(static_cast<std::int64_t>(::syscall(SYS_gettid))), 1u);

    // The child has to be reaped before it is sampled: until then it stays a zombie whose /proc
    // entry still exists.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(sample_process_cpu(std::to_string(child)).has_value());
}

TEST(CpuSampler, ProcessTicksFromStatText) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The two summed fields are the 12th and 13th after the last closing parenthesis, so 250 + 75
    // gives 325. The third case would wrap to 4 and must stay at the maximum.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"42 (game) S 1 42 42 0 -1 4194304 100 0 0 0 250 75 0 0 20 0 3", 325},
        // A command name with blanks and parentheses of its own.
        {"42 (my (odd) game) R 1 42 42 0 -1 4194304 100 0 0 0 7 8 0 0", 15},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 18446744073709551615 5", max},
        {"42 (x) S 1 2 3", std::nullopt},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 abc 5", std::nullopt},
        {"no parenthesis here", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(stat_cpu_ticks(text), expected) << text;
}

TEST(CpuSampler, TotalTicksFromProcStat) {
    // The sum of 1 to 10 is 55. Only the aggregate "cpu" line counts, so text starting with "cpu0"
    // has no total.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 55},
        {"cpu  1 2 3 4 5 6 7 8 9 10 100\n", 55},  // fields past the tenth are not times
        {"cpu 1 2 3\n", 6},                       // older kernels report fewer fields
        {"cpu0 1 2 3\nintr 5\n", std::nullopt},
        {"cpu  1 x 3\n", std::nullopt},
        {"cpu  18446744073709551615 1\n", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(total_cpu_ticks(text), expected) << text;
}

TEST(CpuCount, ControlGroupQuotaFromTheGroupUp) {
    vztest::TempDir root;
    auto put = [&](const std::string& relative, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(root.file(relative)).parent_path());
        vztest::write_file(root.file(relative), content);
    };
    put("a/b/cpu.max", "max 100000\n");
    put("a/cpu.max", "150000 100000\n");
    put("small/cpu.max", "50000 100000\n");
    put("free/cpu.max", "max 100000\n");
    put("cpu,cpuacct/svc/cpu.cfs_quota_us", "300000\n");
    put("cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n");
    put("cpu,cpuacct/open/cpu.cfs_quota_us", "-1\n");
    put("cpu,cpuacct/open/cpu.cfs_period_us", "100000\n");

    // The limit is quota divided by period, rounded up: 50000 / 100000 gives 1. "max" and -1 set
    // no limit, and a group without one takes its parent's.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"0::/a/b\n", 2},  // 1.5 CPUs from the parent group, rounded up
        {"0::/small\n", 1},
        {"0::/free\n", std::nullopt},
        {"0::/missing/group\n", std::nullopt},
        {"4:cpu,cpuacct:/svc\n1:name=systemd:/svc\n", 3},
        {"4:cpu,cpuacct:/open\n", std::nullopt},
        {"garbage\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cgroup_cpu_limit(text, root.path()), expected) << text;
    EXPECT_GE(available_cpu_count(), 1u);
}

}  // namespace
