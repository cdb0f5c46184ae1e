/*
 * Decides whether a running process is the game an app_id names, using its /proc files, and walks
 * /proc for session scans. The check reads stat, environ and cmdline, splits the last two at NUL
 * bytes, and hands them to the one rule whose launcher name stands before the colon in the app_id.
 * A match returns the process's start time, which together with the pid tells it from a later
 * process reusing that number. The walk opens a process descriptor before reading and passes it on
 * with the owner and the selected variables. Nothing is kept between calls.
 */
#include "sessions/launcher_identity.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/bounded_file.hpp"
#include "base/proc_files.hpp"
#include "base/json_parse.hpp"
#include "desktop/paths.hpp"
#include "base/proc_stat.hpp"
#include "base/utf8_text.hpp"

namespace {

// An environment or command line is at most what execve accepts with the default stack limit
// (a quarter of 8 MiB); a larger file is refused rather than read whole.
constexpr BoundedRead process_block_limit{.max_bytes = 2 * 1024 * 1024};

std::string proc_path(std::uint32_t pid, std::string_view file) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// Null means the variable is absent, which the rules tell apart from one set to an empty value.
// The pointer refers into the map and lasts only as long as its entry.
const std::string* environment_value(const ProcessEnvironment& environment, std::string_view name) {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
}

// An index past the end and a piece that was not valid UTF-8 both give empty text. The view points
// into the arguments, so they must outlive it.
std::string_view argument_text(const std::vector<ProcessArgument>& arguments, std::size_t index) {
    if (index >= arguments.size() || !arguments[index]) return {};
    return *arguments[index];
}

// realpath follows symbolic links and needs every component to exist, so a missing file gives none
// rather than a cleaned-up path.
std::optional<std::string> canonical_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
}

// The slash in the suffix keeps a name such as "my-lutris-wrapper" from matching.
bool is_lutris_wrapper_program(std::string_view argument) {
    return argument == "lutris-wrapper" || argument.ends_with("/lutris-wrapper");
}

// The per-launcher rule for one process. `id` is the text after the app_id's first ":".
struct LauncherCheck {
    // These are references to the caller's objects, so a check must not outlive the call that
    // built it.
    const std::vector<ProcessArgument>& arguments;
    const ProcessEnvironment& environment;
    const nlohmann::json& request;
};

Result<bool> steam_matches(const LauncherCheck& check, std::string_view id) {
    return argv_has_app_id(check.arguments, id);
}

Result<bool> heroic_matches(const LauncherCheck& check, std::string_view id) {
    const std::string* name = environment_value(check.environment, "HEROIC_APP_NAME");
    return name != nullptr && *name == id;
}

// An equal id settles it without touching the file system. With a different id, the program being
// run is compared with the request's executable instead, but a process with no FAUGUSID at all is
// refused first.
Result<bool> faugus_matches(const LauncherCheck& check, std::string_view id) {
    const std::string* faugus_id = environment_value(check.environment, "FAUGUSID");
    if (id.empty() || faugus_id == nullptr) return false;
    if (*faugus_id == id) return true;
    const std::string* wine_prefix = environment_value(check.environment, "WINEPREFIX");
    const nlohmann::json* executable = json_member(check.request, "executable");
    // Stays empty when the member is missing or not a string, and launcher_executable_matches
    // refuses an empty executable.
    std::string_view executable_text;
    if (executable != nullptr && executable->is_string()) {
        executable_text = executable->get_ref<const std::string&>();
    }
    return launcher_executable_matches(argument_text(check.arguments, 0), wine_prefix ? *wine_prefix : "",
                                       executable_text);
}

// The title is validated before the arguments are looked at, so a bad title is reported as an
// error even for a process that would not match. The id plays no part in this rule.
Result<bool> lutris_matches(const LauncherCheck& check, std::string_view) {
    Result<std::string> title = request_bounded_text(check.request, "title");
    if (!title) return fail(title.error());
    if (check.arguments.empty() || !check.arguments.front()) return false;
    const std::string& first = *check.arguments.front();
    // Two forms are accepted: the prefix and title together in argument 0, or the wrapper program
    // in argument 0 with the title alone in argument 1.
    if (is_lutris_wrapper_title(*title, first)) return true;
    return is_lutris_wrapper_program(first) && check.arguments.size() >= 2 && argument_text(check.arguments, 1) == *title;
}

struct LauncherRule {
    std::string_view launcher;
    Result<bool> (*matches)(const LauncherCheck&, std::string_view id);
};

// Names are compared exactly and the search stops at the first equal one, so a second entry for
// the same launcher would never run.
constexpr std::array<LauncherRule, 4> launcher_rules{{
    {"steam", steam_matches},
    {"heroic", heroic_matches},
    {"faugus", faugus_matches},
    {"lutris", lutris_matches},
}};

Result<std::string> read_process_file(std::uint32_t pid, std::string_view file, BoundedRead limits) {
    return read_bounded_file(proc_path(pid, file), limits);
}

}  // namespace

std::vector<ProcessArgument> split_nul_separated(std::string_view bytes) {
    std::vector<ProcessArgument> pieces;
    for (;;) {
        std::size_t end = bytes.find('\0');
        std::string_view piece = bytes.substr(0, end);
        // An invalid piece still takes a slot; dropping it would shift later arguments, and the
        // rules read arguments 0 and 1 by position.
        pieces.push_back(is_valid_utf8(piece) ? ProcessArgument(std::string(piece)) : std::nullopt);
        if (end == std::string_view::npos) return pieces;
        bytes.remove_prefix(end + 1);
    }
}

ProcessEnvironment parse_environ_block(std::string_view bytes) {
    ProcessEnvironment environment;
    for (const ProcessArgument& piece : split_nul_separated(bytes)) {
        if (!piece) continue;
        std::size_t equals = piece->find('=');
        if (equals == std::string::npos) continue;
        // Only the first "=" separates, so "A=B=C" stores "B=C" under "A".
        environment.insert_or_assign(piece->substr(0, equals), piece->substr(equals + 1));
    }
    return environment;
}

ProcessEnvironment parse_environ_block(std::string_view bytes, std::span<const std::string_view> names) {
    ProcessEnvironment environment;
    while (!bytes.empty()) {
        std::string_view piece = bytes.substr(0, bytes.find('\0'));
        // The last piece may lack its NUL: for "A=1" the piece is 3 bytes and piece.size() + 1 is
        // 4, so the minimum keeps the removal within the buffer.
        bytes.remove_prefix(std::min(bytes.size(), piece.size() + 1));
        std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = piece.substr(0, equals);
        // The name is tested first, so unwanted variables cost neither a UTF-8 check nor a copy.
        if (std::find(names.begin(), names.end(), name) == names.end() || !is_valid_utf8(piece)) continue;
        environment.insert_or_assign(std::string(name), std::string(piece.substr(equals + 1)));
    }
    return environment;
}

bool argv_has_app_id(const std::vector<ProcessArgument>& arguments, std::string_view id) {
    for (const ProcessArgument& argument : arguments) {
        // 6 is the length of "AppId=". The whole rest must be equal, so id "57" does not match
        // "AppId=570".
        if (argument && argument->starts_with("AppId=") && std::string_view(*argument).substr(6) == id) return true;
    }
    return false;
}

bool is_lutris_wrapper_title(std::string_view title, std::string_view argument) {
    constexpr std::string_view prefix = "lutris-wrapper: ";
    return argument.starts_with(prefix) && argument.substr(prefix.size()) == title;
}

bool launcher_executable_matches(std::string_view argv0, std::string_view wine_prefix, std::string_view executable) {
    // A relative path would be resolved against this process's own working directory.
    if (executable.empty() || executable.front() != '/') return false;
    std::string program(argv0);
    for (char& c : program) {
        if (c == '\\') c = '/';
    }
    std::string path;
    // "C:" alone and "C:game.exe" fail this test, take the other branch and are then refused for
    // not starting with a slash.
    if (program.size() > 2 && program[1] == ':' && program[2] == '/') {
        if (wine_prefix.empty()) return false;
        std::string drive = program.substr(0, 2);
        if (drive[0] >= 'A' && drive[0] <= 'Z') drive[0] = static_cast<char>(drive[0] - 'A' + 'a');
        path = std::string(wine_prefix);
        if (!path.ends_with('/')) path += '/';
        // With prefix "/p", "C:\g\a.exe" has become "C:/g/a.exe" and gives
        // "/p/dosdevices/c:/g/a.exe". Wine names its drive links in lower case, hence the
        // conversion above.
        path += "dosdevices/" + drive + "/" + program.substr(3);
    } else {
        path = std::move(program);
    }
    if (path.empty() || path.front() != '/') return false;
    std::optional<std::string> resolved_program = canonical_path(path);
    std::optional<std::string> resolved_executable = canonical_path(std::string(executable));
    // Both must have resolved, since two failed lookups would otherwise compare as equal.
    return resolved_program && resolved_executable && *resolved_program == *resolved_executable;
}

Result<std::string> launcher_identity_matches(std::uint32_t pid, std::string_view app_id,
                                              const nlohmann::json& request) {
    auto read_file = [pid](std::string_view file) {
        return file == "stat" ? read_proc_stat(pid) : read_process_file(pid, file, process_block_limit);
    };
    return launcher_identity_matches(read_file, app_id, request);
}

Result<std::string> launcher_identity_matches(const ProcessFileReader& read_file, std::string_view app_id,
                                              const nlohmann::json& request) {
    Result<std::string> stat = read_file("stat");
    if (!stat) return fail(stat.error());
    if (!is_valid_utf8(*stat)) return fail("stream did not contain valid UTF-8");
    std::optional<std::string_view> start_time = proc_stat_start_time(*stat);
    if (!start_time) return fail("missing process identity");
    std::string start_time_text(*start_time);

    Result<std::string> environ = read_file("environ");
    if (!environ) return fail(environ.error());
    ProcessEnvironment environment = parse_environ_block(*environ);
    Result<std::string> cmdline = read_file("cmdline");
    if (!cmdline) return fail(cmdline.error());
    std::vector<ProcessArgument> arguments = split_nul_separated(*cmdline);

    // Splits at the first colon, so "steam:a:b" leaves "a:b" as the id. This comes after the
    // reads, so an unreadable process reports its read error even when the app_id is malformed.
    std::size_t colon = app_id.find(':');
    if (colon == std::string_view::npos) return fail("invalid app_id");
    std::string_view launcher = app_id.substr(0, colon);
    std::string_view id = app_id.substr(colon + 1);

    LauncherCheck check{arguments, environment, request};
    for (const LauncherRule& rule : launcher_rules) {
        if (rule.launcher != launcher) continue;
        Result<bool> matches = rule.matches(check, id);
        if (!matches) return fail(matches.error());
        if (*matches) return start_time_text;
        // An unknown launcher and a rule that says no both end in the error below.
        break;
    }
    return fail("launcher process identity changed");
}

Result<UniqueFd> open_pidfd(std::uint32_t pid) {
    // Ids above the largest pid_t name no process; passing them on would turn them negative.
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return fail("cannot watch session: " + os_error_text(ESRCH));
    UniqueFd pidfd = open_process_fd(static_cast<pid_t>(pid));
    if (!pidfd) return fail("cannot watch session: " + last_os_error_text());
    return pidfd;
}

void walk_proc_processes(std::optional<std::uint32_t> skip_pid, std::span<const std::string_view> names,
                         const std::function<bool(uid_t)>& wanted, const std::function<void(ProcProcess)>& visit) {
    for_each_process([&](std::uint32_t pid, int proc_fd) {
        // An empty skip_pid equals no number, so nothing is skipped then.
        if (pid == skip_pid) return;
        // The descriptor first: once it is seen alive after the reads, they were of this process.
        Result<UniqueFd> pidfd = open_pidfd(pid);
        if (!pidfd) return;
        const std::string name = std::to_string(pid);
        struct stat info {};
        // The owner is tested before the environment is read, so unwanted processes cost no large
        // read.
        if (::fstatat(proc_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !wanted(info.st_uid)) return;
        Result<std::string> environ = read_bounded_file_at(proc_fd, name + "/environ", process_block_limit);
        if (!environ) return;
        // Ownership of the descriptor passes to visit. The walk does not test it after the reads,
        // so a visitor relying on the data checks that the process has not ended.
        visit(ProcProcess{pid, std::move(*pidfd), info.st_uid, parse_environ_block(*environ, names)});
    });
}
