// Fuzzes the readers of the files the daemon keeps: the input is read as the text of the active
// runtime state, the applied runtime history, the boot runtime set and a savings file. The
// readers get the fuzzer's own buffer, sized exactly, so that a read past the text's end is
// reported (a copy in a std::string would end in a NUL byte that hides it).
//
// Checks: a failure names the file with the reader's own prefix; what reads writes back and
// reads again to the same record (the boot set and the savings totals through their writers
// and file readers, the active state through the runtime spec writer).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "engine/savings.hpp"
#include "spec/runtime_spec.hpp"
#include "supervisor/state_files.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz_support::broken;
using fuzz_support::check;

fs::path g_dir;

// The name the readers' failures give the file.
const std::string input_path = "state.json";

void check_prefix(const std::string& error, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
        if (error.starts_with(std::string(prefix) + input_path + ": ")) return;
    }
    broken("failure without the reader's prefix and path", error);
}

bool operator==(const BootRuntimeSet& a, const BootRuntimeSet& b) {
    return a.format_version == b.format_version && a.active_gpu_uuid == b.active_gpu_uuid &&
           a.main_gpu_uuid == b.main_gpu_uuid && a.specs == b.specs;
}

void active_state(std::string_view text) {
    auto read = active_runtime_state_from_text(text, input_path);
    if (!read) return check_prefix(read.error(), {"invalid runtime state "});
    check(validate_runtime_spec(*read).ok(), "an invalid spec was read");
    std::string written;
    check(write_runtime_spec(*read, written).ok(), "a read spec does not write");
    auto again = runtime_spec_from_json(written);
    check(again.ok() && *again == *read, "a read spec does not read back", written);
}

void applied_history(std::string_view text) {
    auto read = applied_runtime_history_from_text(text, input_path);
    if (!read) return check_prefix(read.error(), {"invalid applied runtime history "});
    for (const auto& spec : *read) check(validate_runtime_spec(spec).ok(), "an invalid spec was read");
}

void boot_set(std::string_view text) {
    auto read = boot_runtime_set_from_text(text, input_path);
    if (!read) return check_prefix(read.error(), {"invalid runtime state "});
    const std::string copy = (g_dir / "boot-copy.json").string();
    auto written = write_boot_runtime_set(copy, *read);
    check(written.ok(), "a read boot set does not write", written.ok() ? "" : written.error());
    auto again = read_boot_runtime_set(copy);
    check(again.ok(), "a written boot set does not read", again.ok() ? "" : again.error());
    check(*again == *read, "a boot set reads back different");
}

void savings(std::string_view text) {
    const SavingsTotals totals = savings_totals_from_text(text);
    if (!std::isfinite(totals.active_seconds) || !std::isfinite(totals.saved_watt_seconds)) return;
    const std::string copy = (g_dir / "savings-copy.json").string();
    check(write_savings_state(copy, totals).ok(), "read totals do not write");
    check(load_savings_state(copy) == totals, "savings totals read back different", savings_state_json(totals));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzz_support::scratch_dir("state-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    active_state(text);
    applied_history(text);
    boot_set(text);
    savings(text);
    return 0;
}
