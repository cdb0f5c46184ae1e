/*
 * Answers savings totals from a map keyed by path, where an entry counts only while the file's
 * stat identity equals the one stored with it. A lookup goes from stat to a check under the shared
 * lock, then to the loader with no lock held, and last to the exclusive lock that stores or drops
 * the entry.
 */
#include "supervisor/savings_file_cache.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <utility>

namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

std::int64_t realtime_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SavingsFileCache::SavingsFileCache(Loader loader, RealtimeClock clock)
    : loader_(std::move(loader)), clock_(clock ? std::move(clock) : RealtimeClock(realtime_ns)) {}

SavingsTotals SavingsFileCache::totals(const std::string& path) {
    struct stat info {};
    const bool found = ::stat(path.c_str(), &info) == 0;
    if (found && !S_ISREG(info.st_mode)) warn_unusable_savings_file(path, "not a regular file");
    if (!found || !S_ISREG(info.st_mode)) {
        bool kept = false;
        {
            std::shared_lock lock(mutex_);
            kept = entries_.contains(path);
        }
        // The exclusive lock is taken only when an entry has to go, so repeated requests for a
        // missing file stay on the shared lock.
        if (kept) {
            std::lock_guard lock(mutex_);
            entries_.erase(path);
        }
        return {};
    }
    const FileIdentity identity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                                nanoseconds(info.st_ctim)};
    {
        std::shared_lock lock(mutex_);
        auto found = entries_.find(path);
        if (found != entries_.end() && found->second.identity == identity) return found->second.totals;
    }

    // Read after the stat: should the file change in between, the totals are newer than the
    // identity they are kept under, and the next stat finds the change and reads again.
    SavingsTotals totals = loader_(path);
    const std::int64_t newest_change_ns = std::max(identity.modified_ns, identity.changed_ns);
    // A file changed at 10 s is not kept at 11.5 s but is at 12 s; a time stamp ahead of the clock
    // gives a negative age and is not kept either.
    const bool settled = clock_() - newest_change_ns >= settle_ns;

    std::lock_guard lock(mutex_);
    if (!settled) {
        entries_.erase(path);
        return totals;
    }
    // Replacing a kept path needs no room, so only a ninth path empties the map.
    if (entries_.size() >= max_entries && !entries_.contains(path)) entries_.clear();
    entries_.insert_or_assign(path, Entry{identity, totals});
    return totals;
}
