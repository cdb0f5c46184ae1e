// Fuzzes the readers of what processes show of themselves in /proc and of the CPU figures: a
// process's stat line, environ block and command line as the launcher identity check and the
// session scan read them, /proc/stat, and the CPU quota of a control group (its
// /proc/self/cgroup text and the quota files of a control group tree in a directory of the
// harness).
//
// Input: sections separated by the byte 0x1E, in this order: stat line, environ block, command
// line, app_id, request (JSON), /proc/stat text, /proc/self/cgroup text, then the contents of
// cpu.max at the tree's root, cpu.max in "a", cpu.max in "a/b", cpu.cfs_quota_us and
// cpu.cfs_period_us in "cpu,cpuacct/a". A process file whose section is absent cannot be read.
//
// Checks: splitting keeps every piece in place; the environment read for chosen names is the
// whole environment cut to those names; a declared session is one the registry can hold; the
// identity check answers the stat line's start time or a failure, and the start time reads the
// same from the line as text and as ticks; a CPU quota is at least one CPU.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "engine/cpu.hpp"
#include "sessions/launcher_identity.hpp"
#include "base/proc_stat.hpp"
#include "sessions/scan.hpp"
#include "sessions/registry.hpp"
#include "base/utf8_text.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz_support::broken;
using fuzz_support::check;

constexpr std::uint32_t fuzz_pid = 4242;

using fuzz_support::split_sections;

std::optional<std::string_view> section(const std::vector<std::string_view>& sections, std::size_t index) {
    if (index >= sections.size()) return std::nullopt;
    return sections[index];
}

fs::path g_dir;

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "cannot write a harness file", path.string());
}

void split_and_environment(std::string_view cmdline, std::string_view environ) {
    const std::vector<ProcessArgument> pieces = split_nul_separated(cmdline);
    check(pieces.size() == static_cast<std::size_t>(std::count(cmdline.begin(), cmdline.end(), '\0')) + 1,
          "a piece was lost or made up", cmdline);
    std::string joined;
    bool all_text = true;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += '\0';
        if (!pieces[i]) {
            all_text = false;
            continue;
        }
        check(pieces[i]->find('\0') == std::string::npos && is_valid_utf8(*pieces[i]), "a piece is no argument",
              *pieces[i]);
        joined += *pieces[i];
    }
    if (all_text) check(joined == cmdline, "the pieces do not join to the command line", cmdline);

    const ProcessEnvironment whole = parse_environ_block(environ);
    const ProcessEnvironment chosen = parse_environ_block(environ, session_environment_names);
    ProcessEnvironment expected;
    for (std::string_view name : session_environment_names) {
        if (auto found = whole.find(name); found != whole.end()) expected.insert(*found);
    }
    check(chosen == expected, "the chosen variables differ from the whole environment's", environ);

    if (std::optional<SessionRecord> record = declared_session(fuzz_pid, chosen)) {
        check(record->pid == fuzz_pid && record->wrapped && record->phase == "running" &&
                  record->profile == "unconfirmed",
              "a declared session is not a running wrapped one", record->session_id);
        check(is_valid_launcher_app_id(record->app_id), "a declared session has an invalid app_id", record->app_id);
        check(!record->session_id.empty() && record->session_id.size() <= 256 && is_valid_utf8(record->session_id),
              "a declared session has an unbounded identity", record->session_id);
    }
}

void identity(const std::vector<std::string_view>& sections) {
    const std::optional<std::string_view> stat = section(sections, 0);
    if (stat) {
        (void)stat_cpu_ticks(*stat);
        const std::optional<std::string_view> start = proc_stat_start_time(*stat);
        const std::optional<std::uint64_t> ticks = proc_stat_start_ticks(*stat);
        const bool decimal = start && !start->empty() &&
                             std::all_of(start->begin(), start->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ticks) check(decimal, "start ticks from a start time that is no decimal number", *stat);
        if (decimal && start->size() < 20) check(ticks.has_value(), "a short decimal start time gave no ticks", *stat);
    }
    auto read_file = [&sections](std::string_view file) -> Result<std::string> {
        const std::size_t index = file == "stat" ? 0 : file == "environ" ? 1 : file == "cmdline" ? 2 : sections.size();
        auto text = section(sections, index);
        if (!text) return fail("No such file or directory (os error 2)");
        return std::string(*text);
    };
    const std::string app_id(section(sections, 3).value_or("steam:570"));
    nlohmann::json request = nlohmann::json::parse(section(sections, 4).value_or("{}"), nullptr, false);
    if (request.is_discarded() || !request.is_object()) request = nlohmann::json::object();
    Result<std::string> matched = launcher_identity_matches(read_file, app_id, request);
    if (matched) {
        check(stat && proc_stat_start_time(*stat) == std::string_view(*matched),
              "a match answers something else than the start time", *matched);
    } else {
        check(!matched.error().empty(), "a failure without a text");
    }
}

void cpu_figures(const std::vector<std::string_view>& sections) {
    if (auto proc_stat = section(sections, 5)) (void)total_cpu_ticks(*proc_stat);
    const fs::path tree = g_dir / "cgroup";
    const fs::path files[] = {tree / "cpu.max", tree / "a" / "cpu.max", tree / "a" / "b" / "cpu.max",
                              tree / "cpu,cpuacct" / "a" / "cpu.cfs_quota_us",
                              tree / "cpu,cpuacct" / "a" / "cpu.cfs_period_us"};
    for (std::size_t i = 0; i < std::size(files); ++i) {
        if (auto content = section(sections, 7 + i)) {
            write_file(files[i], *content);
        } else {
            std::error_code ignored;
            fs::remove(files[i], ignored);
        }
    }
    const std::string cgroup(section(sections, 6).value_or("0::/a/b\n"));
    // Group paths that climb out of the tree would read the machine's own control groups.
    if (cgroup.find("..") != std::string::npos) return;
    if (auto limit = cgroup_cpu_limit(cgroup, tree.string())) check(*limit >= 1, "a CPU quota below one CPU", cgroup);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzz_support::scratch_dir("proc-fuzz");
    fs::create_directories(g_dir / "cgroup" / "a" / "b");
    fs::create_directories(g_dir / "cgroup" / "cpu,cpuacct" / "a");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const fuzz_support::Sections split = split_sections(input);
    const std::vector<std::string_view>& sections = split.views;
    split_and_environment(section(sections, 2).value_or(""), section(sections, 1).value_or(""));
    identity(sections);
    cpu_figures(sections);
    return 0;
}
