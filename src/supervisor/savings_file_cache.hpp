// The savings files as the status answer reads them: each file is read again only when it
// changed, so a burst of status requests costs one stat per file instead of a read and a JSON
// parse, and answers never wait for file I/O of another answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <sys/types.h>

#include "engine/savings.hpp"

class SavingsFileCache {
public:
    using Loader = std::function<SavingsTotals(const std::string& path)>;
    // Nanoseconds of the real-time clock, the clock file time stamps are taken from.
    using RealtimeClock = std::function<std::int64_t()>;

    // A file changed this recently may change again within the granularity of its time stamps
    // without its identity changing, so its totals are not kept (2 s covers file systems that
    // keep whole seconds).
    static constexpr std::int64_t settle_ns = 2'000'000'000;

    explicit SavingsFileCache(Loader loader = load_savings_state, RealtimeClock clock = nullptr);

    // The totals in the file at path, as load_savings_state reads them; a path that is missing,
    // unreadable or not a regular file reads as zeros without being opened.
    SavingsTotals totals(const std::string& path);

private:
    // What tells one version of a file from another: a replacement by rename brings a new
    // inode and change time; a write in place a new size, modification or change time.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    struct Entry {
        FileIdentity identity;
        SavingsTotals totals;
    };

    // Only the paths of the environment in force are asked for; a few spares cover tests that
    // move the files.
    static constexpr std::size_t max_entries = 8;

    Loader loader_;
    RealtimeClock clock_;
    // Guards entries_ only; files are read without it. Answers that find their version kept
    // share it, so concurrent status answers do not queue behind one another.
    std::shared_mutex mutex_;
    std::map<std::string, Entry> entries_;
};
