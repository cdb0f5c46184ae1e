// Fuzzes the readers of the files the daemon keeps: the input is written as a file and read as
// the active runtime state, the applied runtime history, the boot runtime set and a savings file.
//
// Checks: a failure names the file with the reader's own prefix; what reads writes back and
// reads again to the same record (the boot set and the savings totals through their writers,
// the active state through the runtime spec writer).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

void check_prefix(const std::string& error, const std::string& path, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
        if (error.starts_with(std::string(prefix) + path + ": ")) return;
    }
    broken("failure without the reader's prefix and path", error);
}

bool operator==(const BootRuntimeSet& a, const BootRuntimeSet& b) {
    return a.format_version == b.format_version && a.active_gpu_uuid == b.active_gpu_uuid &&
           a.main_gpu_uuid == b.main_gpu_uuid && a.specs == b.specs;
}

void active_state(const std::string& path) {
    auto read = read_active_runtime_state(path);
    if (!read) return check_prefix(read.error(), path, {"failed to read runtime state ", "invalid runtime state "});
    check(read->has_value(), "a present file read as absent");
    check(validate_runtime_spec(**read).ok(), "an invalid spec was read");
    std::string text;
    check(write_runtime_spec(**read, text).ok(), "a read spec does not write");
    auto again = runtime_spec_from_json(text);
    check(again.ok() && *again == **read, "a read spec does not read back", text);
}

void applied_history(const std::string& path) {
    auto read = read_applied_runtime_history(path);
    if (!read) {
        return check_prefix(read.error(), path,
                            {"failed to read applied runtime history ", "invalid applied runtime history "});
    }
    check(read->has_value(), "a present file read as absent");
    for (const auto& spec : **read) check(validate_runtime_spec(spec).ok(), "an invalid spec was read");
}

void boot_set(const std::string& path) {
    auto read = read_boot_runtime_set(path);
    if (!read) return check_prefix(read.error(), path, {"failed to read runtime state ", "invalid runtime state "});
    const std::string copy = (g_dir / "boot-copy.json").string();
    auto written = write_boot_runtime_set(copy, *read);
    check(written.ok(), "a read boot set does not write", written.ok() ? "" : written.error());
    auto again = read_boot_runtime_set(copy);
    check(again.ok(), "a written boot set does not read", again.ok() ? "" : again.error());
    check(*again == *read, "a boot set reads back different");
}

void savings(const std::string& path) {
    const SavingsTotals totals = load_savings_state(path);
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
    const std::string path = (g_dir / "state.json").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(out.good(), "cannot write the input file");
    }
    active_state(path);
    applied_history(path);
    boot_set(path);
    savings(path);
    return 0;
}
