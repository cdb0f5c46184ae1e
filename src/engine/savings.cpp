/*
 * Turns energy savings totals into compact JSON and back, and picks the paths of the persistent
 * and the live file. Loading runs from a bounded read through a depth-limited parse to typed key
 * reads, and a failure at any stage gives zero totals instead of an error. Saving replaces the
 * file atomically, and the logged variant uses the accounting's flags to skip unchanged totals and
 * to retry after a failure.
 */
#include "engine/savings.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/bounded_file.hpp"
#include "base/json_parse.hpp"
#include "base/log.hpp"
#include "base/sys.hpp"

namespace {

const char* savings_path_override() { return nonempty_env("VUZAZAZIDE_SAVINGS_STATE_FILE"); }

// Reads one key of the document; false when it is present with a value of the wrong kind.
bool read_version(const nlohmann::json& document, std::uint32_t& out) {
    // An absent key leaves out as the caller set it, so a document without a version loads as 0
    // and is still accepted.
    const nlohmann::json* found = json_member(document, "format_version");
    if (found == nullptr) return true;
    std::optional<std::uint32_t> value = json_u32(*found);
    if (!value) return false;
    out = *value;
    return true;
}

bool read_number(const nlohmann::json& document, const char* key, double& out) {
    auto found = document.find(key);
    if (found == document.end()) return true;
    if (!found->is_number()) return false;
    out = found->get<double>();
    return true;
}

}  // namespace

std::string savings_state_path() {
    const char* path = savings_path_override();
    return path != nullptr ? path : "/var/lib/dizizored/energy-savings.json";
}

std::string savings_live_state_path() {
    const char* path = savings_path_override();
    // With an override of "s.json" the live file is "s.json.live", so one variable moves both
    // files and keeps them apart.
    return path != nullptr ? std::string(path) + ".live" : "/run/dizizored/energy-savings-live.json";
}

std::string savings_state_json(const SavingsTotals& totals) {
    nlohmann::ordered_json document;
    document["format_version"] = totals.format_version;
    document["active_seconds"] = totals.active_seconds;
    document["saved_watt_seconds"] = totals.saved_watt_seconds;
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SavingsTotals load_savings_state(const std::string& path) {
    // A regular file only, and small: a FIFO or a device in its place reads as zeros.
    constexpr std::size_t max_savings_file_bytes = 65536;
    auto text = read_bounded_file(path, BoundedRead{max_savings_file_bytes});
    // The two tests match the wording of the reader's errors: if that wording changes, the warning
    // stops without any compile error.
    if (!text) {
        // Missing or unreadable files stay silent: the first run has none.
        if (text.error() == "not a regular file" || text.error().starts_with("larger than ")) {
            warn_unusable_savings_file(path, text.error());
        }
        return {};
    }
    return savings_totals_from_text(*text);
}

SavingsTotals savings_totals_from_text(std::string_view text) {
    // Depth-limited: only an object one level deep is meaningful here.
    int depth = 0;
    bool too_deep = false;
    // Counts open objects and arrays together: the 129th nested opening sets too_deep, which stays
    // set, so the document is refused even if the rest parses.
    auto limit_depth = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
            too_deep = too_deep || ++depth > 128;
        } else if (event == nlohmann::json::parse_event_t::object_end ||
                   event == nlohmann::json::parse_event_t::array_end) {
            --depth;
        }
        return !too_deep;
    };
    // The last argument turns exceptions off; malformed text comes back as a discarded value and
    // is tested below.
    nlohmann::json document = nlohmann::json::parse(text, limit_depth, false);
    if (too_deep || document.is_discarded() || !document.is_object()) return {};

    SavingsTotals totals;
    // All or nothing: {"active_seconds":5} loads with the other two at 0, but
    // {"active_seconds":5,"saved_watt_seconds":"x"} drops the 5 already read and gives zeros.
    if (!read_version(document, totals.format_version) ||
        !read_number(document, "active_seconds", totals.active_seconds) ||
        !read_number(document, "saved_watt_seconds", totals.saved_watt_seconds)) {
        return {};
    }
    return totals;
}

void warn_unusable_savings_file(const std::string& path, const std::string& problem) {
    // Only the paths of the environment in force come here; the cap bounds a test that moves
    // them again and again.
    constexpr std::size_t max_remembered = 16;
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        // The size test comes first, so once 16 paths are remembered no further path is warned
        // about. The lock ends before the message is logged.
        if (warned.size() >= max_remembered || !warned.insert(path).second) return;
    }
    log_message("WARN", "energy savings state file " + path + " is ignored (" + problem + "): it counts as zero");
}

Status write_savings_state(const std::string& path, const SavingsTotals& totals) {
    auto failure = write_file_atomically(path, savings_state_json(totals));
    if (!failure) return {};
    using Step = AtomicWriteFailure::Step;
    switch (failure->step) {
        case Step::no_parent: return fail("savings state path has no parent");
        case Step::rename: return fail("failed to persist temporary file: " + failure->error);
        default: return fail(failure->error);
    }
}

// A failed write leaves changed set, which makes the next call try again. Nothing here clears
// logged, so a later failure stays silent even after a successful write in between.
void write_savings_state_logged(SavingsAccounting& accounting) {
    if (!accounting.changed) return;
    auto written = write_savings_state(accounting.persistent_path, accounting.totals);
    if (written) {
        accounting.changed = false;
        return;
    }
    if (!accounting.logged) {
        log_message("ERROR", "energy savings state write failed (" + accounting.persistent_path + "): " + written.error());
        accounting.logged = true;
    }
}
