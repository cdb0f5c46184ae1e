#include "supervisor/savings_file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using vztest::TempDir;
using vztest::write_file;

std::string totals_json(double active, double saved) {
    return savings_state_json(SavingsTotals{1, active, saved});
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Replaces path the way the daemon's writers do: a new file renamed over the old one.
void replace_file(const std::string& path, const std::string& content) {
    write_file(path + ".new", content);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST(SavingsFileCache, ReadsAgainOnlyWhenTheFileChanged) {
    TempDir dir;
    const std::string path = dir.file("energy-savings.json");
    int loads = 0;
    std::int64_t clock_offset_ns = 0;
    SavingsFileCache cache(
        [&](const std::string& file) {
            ++loads;
            return load_savings_state(file);
        },
        [&] { return now_ns() + clock_offset_ns; });

    struct Step {
        const char* what;
        std::function<void()> change;
        std::int64_t clock_offset_ns;
        SavingsTotals expected;
        int loads_after;
    };
    const std::int64_t settled = SavingsFileCache::settle_ns + 1'000'000'000;
    const Step steps[] = {
        {"missing file: zeros, nothing read", [] {}, settled, {}, 0},
        {"new file: read", [&] { replace_file(path, totals_json(5, 20)); }, settled, {1, 5, 20}, 1},
        {"unchanged: kept", [] {}, settled, {1, 5, 20}, 1},
        {"replaced by rename: read", [&] { replace_file(path, totals_json(6, 21)); }, settled, {1, 6, 21}, 2},
        {"rewritten in place: read", [&] { write_file(path, totals_json(7.5, 22)); }, settled, {1, 7.5, 22}, 3},
        {"unchanged again: kept", [] {}, settled, {1, 7.5, 22}, 3},
        // A file that changed within the time stamp granularity could change again unseen.
        {"just changed: read", [&] { replace_file(path, totals_json(8, 23)); }, 0, {1, 8, 23}, 4},
        {"still unsettled: read again", [] {}, 0, {1, 8, 23}, 5},
        {"settled: read once more, then kept", [] {}, settled, {1, 8, 23}, 6},
        {"settled and unchanged: kept", [] {}, settled, {1, 8, 23}, 6},
        {"removed: zeros", [&] { ::unlink(path.c_str()); }, settled, {}, 6},
        // Opening a FIFO for reading would wait for a writer.
        {"a FIFO in its place: zeros, never opened", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, settled, {}, 6},
    };
    for (const auto& step : steps) {
        step.change();
        clock_offset_ns = step.clock_offset_ns;
        EXPECT_EQ(cache.totals(path), step.expected) << step.what;
        EXPECT_EQ(loads, step.loads_after) << step.what;
    }
}

// Concurrent readers while the file is replaced again and again see one whole version or another,
// never zeros; run under ThreadSanitizer this also checks the cache's locking. (The clock calls
// every file settled, so that versions are kept and found again.)
TEST(SavingsFileCache, ConcurrentReadersSeeWholeVersions) {
    TempDir dir;
    const std::string path = dir.file("energy-savings.json");
    replace_file(path, totals_json(1, 1));
    SavingsFileCache cache(load_savings_state, [] { return now_ns() + 10 * SavingsFileCache::settle_ns; });

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                SavingsTotals totals = cache.totals(path);
                if (totals.format_version != 1 || totals.active_seconds != totals.saved_watt_seconds) ++torn;
            }
        });
    }
    for (int version = 2; version < 200; ++version) replace_file(path, totals_json(version, version));
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
