// What a process shows of itself in /proc (its start time, arguments and environment), the
// per-launcher rules that tie a running process to the game an app_id names, and the walk over
// /proc that the session scans share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sys.hpp"

// A process's environment: variable name to value.
using ProcessEnvironment = std::map<std::string, std::string, std::less<>>;

// One argument of a process's command line. None for a piece that is not valid UTF-8: it keeps
// its position in the list but matches nothing.
using ProcessArgument = std::optional<std::string>;

// The bytes split at every NUL byte, in order. Empty pieces stay, so a buffer ending in a NUL
// yields a last empty piece and an empty buffer yields one empty piece.
std::vector<ProcessArgument> split_nul_separated(std::string_view bytes);

// An environ block as a map: pieces that are not valid UTF-8 or hold no "=" are dropped, each
// piece is split at its first "=", and the last of repeated names wins.
ProcessEnvironment parse_environ_block(std::string_view bytes);

// The same, keeping only the variables named: what a walk over every process needs, without
// building the whole map of each.
ProcessEnvironment parse_environ_block(std::string_view bytes, std::span<const std::string_view> names);

// True when some argument equals "AppId=" + id exactly.
bool argv_has_app_id(const std::vector<ProcessArgument>& arguments, std::string_view id);

// True when argument equals "lutris-wrapper: " + title exactly.
bool is_lutris_wrapper_title(std::string_view title, std::string_view argument);

// True when argv0 (backslashes read as slashes; a drive path such as "C:/x" taken below
// wine_prefix/dosdevices/c:) and the absolute executable resolve to the same canonical file.
// The drive path is joined to the prefix as text, so a rest starting with "/" stays below it.
// Every unreadable or unresolvable path gives false; absent values are passed as "".
bool launcher_executable_matches(std::string_view argv0, std::string_view wine_prefix, std::string_view executable);

// Checks that process pid is the game that app_id names, by its own arguments and environment;
// request is the observe_launcher_session request (its "title" and "executable"). The process's
// start time text, or: the read error of /proc/<pid>/stat, environ or cmdline, "missing process
// identity", "invalid app_id", "invalid title" or "launcher process identity changed".
Result<std::string> launcher_identity_matches(std::uint32_t pid, std::string_view app_id,
                                              const nlohmann::json& request);

// One file of a process's /proc directory ("stat", "environ" or "cmdline"), or the read's error.
using ProcessFileReader = std::function<Result<std::string>(std::string_view file)>;

// The same check on the files read_file gives, read in the order stat, environ, cmdline.
Result<std::string> launcher_identity_matches(const ProcessFileReader& read_file, std::string_view app_id,
                                              const nlohmann::json& request);

// A process descriptor (close-on-exec) for pid, or "cannot watch session: " + the system error.
Result<UniqueFd> open_pidfd(std::uint32_t pid);

// One process met by walk_proc_processes. Its descriptor was opened before anything of it was
// read, so once the descriptor is seen not to have ended, what was read belongs to it.
struct ProcProcess {
    std::uint32_t pid = 0;
    UniqueFd pidfd;
    uid_t owner_uid = 0;          // owner of /proc/<pid>, read without following a link
    ProcessEnvironment environment;  // the variables asked for
};

// Walks the numeric entries of /proc in listing order, skipping skip_pid and every process
// whose descriptor, metadata or environment cannot be had, and for which wanted(owner uid)
// is false. The environment handed to visit holds only the variables in names. Gives nothing
// when /proc cannot be listed. Holds no lock.
void walk_proc_processes(std::optional<std::uint32_t> skip_pid, std::span<const std::string_view> names,
                         const std::function<bool(uid_t)>& wanted, const std::function<void(ProcProcess)>& visit);

