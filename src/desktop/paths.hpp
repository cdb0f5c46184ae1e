// The desktop user the root daemon works for, that user's directories, and safe root writes
// inside them: directories opened without following symbolic links, owner checks, stop markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"
#include "base/sys.hpp"

// The desktop user the root daemon acts for.
struct DesktopIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool operator==(const DesktopIdentity&) const = default;
};

// One password-database entry.
struct UserRecord {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::filesystem::path home_dir;
};

// ---- Text helpers ----

// An unsigned 32-bit decimal number: an optional leading '+', then digits only, no overflow.
std::optional<std::uint32_t> parse_uid_text(std::string_view text);

// ---- Password database (getpwnam_r / getpwuid_r; the buffer grows on ERANGE) ----

// None when there is no such user or the lookup fails.
std::optional<UserRecord> user_by_name(std::string_view name);
std::optional<UserRecord> user_by_uid(std::uint32_t uid);

// ---- The desktop user's identity and directories, from the environment ----

// The desktop user's home: DIZIZORED_HOME (with "~" expanded), else the home of SUDO_USER,
// DIZIZORED_D2ADU_USER or DIZIZORED_D2ADU_UID, else HOME, else the real uid's home, else "/".
std::filesystem::path effective_home_dir();

// effective_home_dir() / ".config" / "Dizizored".
std::filesystem::path config_dir();

// From DIZIZORED_D2ADU_UID/GID or SUDO_UID/GID, completed from DIZIZORED_D2ADU_USER or
// SUDO_USER; none when neither gives a user.
std::optional<DesktopIdentity> desktop_identity();

// "/run/user/<uid>/dizizored" of the sudo user when the daemon runs as root and that user's
// runtime directory exists; the "dizizored" directory itself is neither checked nor created.
std::optional<std::filesystem::path> desktop_runtime_dir(bool running_as_root);

// HOME (unless it is /root) or the sudo user's home, joined with ".cache/dizizored".
std::optional<std::filesystem::path> desktop_cache_dir();

// Gives a path the root daemon created below the desktop home (or below /run/user/<uid>) to
// the desktop user; with_parents also hands over the directories between the home and the
// path. Best effort and silent. Nothing is handed over when the daemon is not root, the path
// has a ".." or a symbolic link below the home, the final file is a hard link, or the home is
// "/" or not owned by the desktop user; the home itself never changes owner.
void hand_path_to_desktop_user(const std::filesystem::path& path, bool with_parents);

// ---- Safe directories and stop markers ----

// Opens a directory from "/" one component at a time, never following a symbolic link.
// "..", a leading "." and names with NUL are refused. The error is a system error text.
Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& path);

// Opens directory (absolute, or relative to the working directory) one component at a time,
// creating missing levels with mode (the umask applies). A symbolic link on the way is followed
// only where nobody but root or this process's user could have placed it: in a directory owned
// by one of them that no one else may write to. A link anywhere else, such as below a user's
// home, in /run/user/<uid> or in /tmp, fails the walk with ELOOP, so a link planted there
// cannot send root elsewhere. The error is a system error text.
Result<UniqueFd> open_dir_creating(const std::filesystem::path& directory, mode_t mode);

// Opens the directory name inside dir without following a symbolic link; none when it does
// not exist.
Result<std::optional<UniqueFd>> open_dir_component(int dir, std::string_view name);

// Fails unless the directory is owned by uid; what names it in the message.
Status check_dir_owner(int dir, std::uint32_t uid, std::string_view what);

// The desktop user's "Dizizored" configuration directory below home, each level opened
// without following links and checked to be owned by uid (home itself may be reached through
// links). None when ".config" or "Dizizored" does not exist.
Result<std::optional<UniqueFd>> open_config_dir_safely(const std::filesystem::path& home, std::uint32_t uid);

// The desktop identity with its checked configuration directory (none when it does not exist).
struct DesktopConfigDir {
    std::optional<UniqueFd> dir;
    DesktopIdentity identity;
};
Result<DesktopConfigDir> require_desktop_identity();

// Writes a stop marker whole or not at all. As root the marker goes by its file name into the
// checked configuration directory, owned by the desktop user with mode 0600, and nothing is
// done when that directory does not exist; otherwise path is written directly.
Status install_stop_marker(const std::filesystem::path& path, std::string_view contents);

// Removes a stop marker (as root: by name from the checked configuration directory); a marker
// or configuration directory that does not exist is success.
Status remove_stop_marker(const std::filesystem::path& path);

namespace paths_detail {
// user_by_uid starting from a lookup buffer of initial_buffer_size bytes.
std::optional<UserRecord> user_by_uid_with_buffer(std::uint32_t uid, std::size_t initial_buffer_size);
}  // namespace paths_detail
