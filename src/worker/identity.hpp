// Who and what a worker job runs: the program file, the interpreter, the desktop user it runs
// as when the daemon is root, and the environment it gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/paths.hpp"
#include "base/result.hpp"

// The desktop user a root daemon runs the worker as.
struct WorkerIdentity {
    std::vector<std::uint32_t> groups;  // supplementary groups, the gid included
    std::vector<std::pair<std::string, std::string>> environment;  // variables set, in order
    std::string user_name;
    std::filesystem::path desktop_home;  // effective_home_dir()
    // .config and .config/Dizizored below the desktop home, created by the worker itself.
    std::vector<std::string> private_dirs;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// DIZIZORED_DAEMON_PROGRAM_FILE with its links resolved (the trimmed text when that fails);
// the empty text when it is not set, which the launch refuses naming the setting: the daemon's
// own executable is no program for the interpreter.
std::string worker_program_file();

// DIZIZORED_DAEMON_PYTHON when set; else bin/python3 of the first virtual environment found
// walking up from the program file's directory (below "/"); else "python3" from PATH.
std::string worker_interpreter(const std::string& program_file);

// The program file and interpreter a launch runs, both looked up with the file-system view of
// identity when there is one: a root daemon then answers about a path the user can change (a
// link in the user's home, say) no more than the user could find out alone, so a missing file
// and one in a directory the user cannot read answer alike. The program file must be a regular
// file. The error is the message after "failed to launch <job>: "; an unset
// DIZIZORED_DAEMON_PROGRAM_FILE is named as such.
struct WorkerProgram {
    std::string program_file;
    std::string interpreter;
};
Result<WorkerProgram> find_worker_program(const WorkerIdentity* identity);

// The user the worker runs as: none when the daemon is not root or its sources name uid 0 or
// nothing. The error is the message after "failed to launch <job>: ".
Result<std::optional<WorkerIdentity>> resolve_worker_identity();

// The identity of one password-database entry with the group it runs under.
Result<WorkerIdentity> worker_identity_for(const UserRecord& user, std::uint32_t gid);

// The eleven variables never passed on to the worker, in removal order.
const std::vector<std::string_view>& worker_removed_variables();

// The worker's environment: the inherited entries without the removed variables and without
// any job mark, then the identity's variables set in their order, and last the job's mark
// (DIZIZORED_WORKER_JOB=<job_mark>), which everything the job starts inherits. A daemon started
// from inside a job thus never passes that job's mark on.
std::vector<std::string> worker_environment(char* const* inherited, const std::optional<WorkerIdentity>& identity,
                                            std::string_view job_mark);

