// Energy savings totals and their two files: the persistent file (written at most every 30 s)
// and the live file (rewritten on every counted tick).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct SavingsTotals {
    std::uint32_t format_version = 0;  // 1 once anything was counted
    double active_seconds = 0.0;
    double saved_watt_seconds = 0.0;
    bool operator==(const SavingsTotals&) const = default;
};

// What one tier's profile saves while it runs.
struct SavingsRate {
    double saved_watts = 0.0;
    double min_clock_mhz = 0.0;  // without a utilisation reading, counting needs this clock
    bool operator==(const SavingsRate&) const = default;
};

// What the policy loop keeps while it counts savings.
struct SavingsAccounting {
    std::string persistent_path;
    SavingsTotals totals;
    bool changed = false;  // counted into since the last successful persistent write
    bool logged = false;   // a persistent write failure was logged already
    std::string live_path;
    // By tier key; the empty key is a static runtime's profile.
    std::map<std::string, SavingsRate> rates;
    std::optional<double> previous_sample_s;  // monotonic seconds of the last sample
    bool persisted = false;                   // a persistent write was tried already
    double last_persist_s = 0.0;
};

// VUZAZAZIDE_SAVINGS_STATE_FILE when set and not empty, else the default under /var/lib.
std::string savings_state_path();
// VUZAZAZIDE_SAVINGS_STATE_FILE + ".live" when set and not empty, else the default under /run.
std::string savings_live_state_path();

// The compact JSON of the totals: {"format_version":1,"active_seconds":..,"saved_watt_seconds":..}.
std::string savings_state_json(const SavingsTotals& totals);

// The totals in the file at path; every problem (missing, unreadable, malformed) reads as zeros.
SavingsTotals load_savings_state(const std::string& path);
// The same reading of a file's text.
SavingsTotals savings_totals_from_text(std::string_view text);

// Logs, once per path for the life of the process, a WARN that the savings file at path is
// ignored for problem ("not a regular file", "larger than N bytes"): such a file reads as
// zeros, which would otherwise restart the count without a word.
void warn_unusable_savings_file(const std::string& path, const std::string& problem);

// Replaces the file at path atomically with the totals.
Status write_savings_state(const std::string& path, const SavingsTotals& totals);

// Writes the accounting's totals to its persistent path when they changed; the first failure
// in the record's life is logged at ERROR, and the write is tried again next time.
void write_savings_state_logged(SavingsAccounting& accounting);
