/*
 * Works out what a worker launch needs: the program and interpreter, the user to run as when the
 * daemon is root, and the environment entries. resolve_worker_identity picks a user from
 * environment settings, and worker_identity_for turns that user into groups, variables and
 * directories. Given such an identity, find_worker_program looks at the files through
 * UserFileView, which switches the calling thread to the user's file credentials and puts its own
 * back on destruction. worker_environment merges the identity's variables into the inherited ones.
 * Failures travel up as Result texts, while an empty identity is a valid answer that leaves
 * lookups on the thread's own credentials.
 */
#include "worker/identity.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/json_text.hpp"
#include "worker/job_processes.hpp"

namespace fs = std::filesystem;

namespace {

// A std::string can hold a NUL, but C interfaces stop reading there, so a name or path with one
// would reach them cut short.
bool identity_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// stat follows links, and a failure of whatever kind, a directory that may not be searched
// included, counts as "no such file".
bool regular_file_at(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool directory_at(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A virtual environment's interpreter in dir, when dir holds pyvenv.cfg and an executable
// bin/python3 (both through links).
std::optional<fs::path> venv_interpreter(const fs::path& dir) {
    if (!regular_file_at(dir / "pyvenv.cfg")) return std::nullopt;
    fs::path python = dir / "bin" / "python3";
    struct stat info{};
    // Asks for an execute bit of owner, group or others, not whether this thread may execute the
    // file: mode 0744 passes (0744 & 0111 = 0100), mode 0644 does not.
    if (::stat(python.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
        return std::nullopt;
    }
    return python;
}

// "EINVAL: Invalid argument".
std::string named_error_text(int error_number) {
    // strerrorname_np returns null for a number it does not know, and building a std::string from
    // null is undefined.
    const char* name = ::strerrorname_np(error_number);
    return std::string(name ? name : "E?") + ": " + std::strerror(error_number);
}

// An id variable that is set: its value, or the invalid-value message. Zero counts as invalid
// for a group: the desktop identity refuses gid 0 too, and the worker never runs as group root.
Result<std::uint32_t> id_variable(const std::string& name, const std::string& text, bool zero_allowed) {
    auto id = parse_uid_text(text);
    if (!id || (!zero_allowed && *id == 0)) return fail("invalid " + name + " value: " + quoted_text(text));
    return *id;
}

// Without an explicit gid the passwd entry's primary group is used; worker_identity_for refuses
// group 0 from either source.
Result<std::optional<WorkerIdentity>> identity_of_uid(std::uint32_t uid, std::optional<std::uint32_t> gid) {
    auto user = user_by_uid(uid);
    if (!user) return fail("no passwd entry for uid " + std::to_string(uid));
    auto identity = worker_identity_for(*user, gid.value_or(user->gid));
    if (!identity) return fail(identity.error());
    return std::optional<WorkerIdentity>(std::move(*identity));
}

// Asks getgrouplist with a growing buffer. When the buffer is too small the call returns -1 and
// puts the needed size in count: for a user in 100 groups the first round offers 64, gets 100
// back, and the second round succeeds.
Result<std::vector<std::uint32_t>> group_list(const std::string& name, std::uint32_t gid) {
    long max_groups = ::sysconf(_SC_NGROUPS_MAX);
    // sysconf gives -1 when it reports no limit; the loop still needs an upper bound for its
    // allocations.
    if (max_groups <= 0) max_groups = 65536;
    int capacity = 64;
    for (;;) {
        std::vector<gid_t> groups(static_cast<std::size_t>(capacity));
        int count = capacity;
        errno = 0;
        if (::getgrouplist(name.c_str(), static_cast<gid_t>(gid), groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::vector<std::uint32_t>(groups.begin(), groups.end());
        }
        if (count > max_groups) return fail(named_error_text(EINVAL));
        // A failure that asks for no more room is not about size; trying again with the same
        // capacity could loop forever.
        if (count <= capacity) return fail(named_error_text(errno != 0 ? errno : EINVAL));
        capacity = count;
    }
}

// While it lives, the calling thread opens and examines files with the file-system credentials
// of the worker user: fsuid, fsgid and supplementary groups. Linux keeps credentials per
// thread, and the raw system calls change them for this thread alone (glibc's setgroups would
// change every thread of the daemon). The thread's effective uid stays 0 throughout, which is
// what lets it take its own credentials back.
class UserFileView {
public:
    explicit UserFileView(const WorkerIdentity& identity) {
        int count = ::getgroups(0, nullptr);
        if (count < 0) return;
        saved_groups_.resize(static_cast<std::size_t>(count));
        // A list that grew between the two calls no longer fits and fails here, before anything is
        // changed, so the destructor has nothing to undo.
        if (::getgroups(count, saved_groups_.data()) != count) return;
        // The id -1 is never valid, so this call changes nothing and just returns the current
        // fsuid; setfsgid works the same way.
        saved_fsuid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
        saved_fsgid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
        std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
        // Set before the first change, so that a switch that stops halfway is undone by the
        // destructor too.
        saved_ = true;
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
        ::setfsgid(static_cast<gid_t>(identity.gid));
        ::setfsuid(static_cast<uid_t>(identity.uid));
        // setfsuid and setfsgid return the previous id whether or not they succeed, so reading the
        // ids back is the way to learn that the switch took effect.
        applied_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == identity.uid &&
                   static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == identity.gid;
    }
    ~UserFileView() {
        if (!saved_) return;
        ::setfsuid(saved_fsuid_);
        ::setfsgid(saved_fsgid_);
        // The ids are read back here for the same reason as in the constructor; one part that did
        // not return is enough to count as not restored.
        bool restored = ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data()) == 0 &&
                        static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == saved_fsuid_ &&
                        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == saved_fsgid_;
        // A connection thread left with a user's credentials would go on acting with them.
        if (!restored) std::abort();
    }
    // A copy would restore the credentials a second time, possibly on another thread or while the
    // first object's view is still needed.
    UserFileView(const UserFileView&) = delete;
    UserFileView& operator=(const UserFileView&) = delete;

    bool applied() const { return applied_; }

private:
    std::vector<gid_t> saved_groups_;
    uid_t saved_fsuid_ = 0;
    gid_t saved_fsgid_ = 0;
    // True once the three saved values are complete; until then the destructor must not write them
    // back.
    bool saved_ = false;
    bool applied_ = false;
};

// Uses whatever file-system credentials the thread has at the moment, so the caller decides whose
// view the answer reflects.
Result<WorkerProgram> find_program_here() {
    WorkerProgram program{worker_program_file(), {}};
    if (program.program_file.empty()) {
        return fail("the worker program is not configured: DIZIZORED_DAEMON_PROGRAM_FILE is not set");
    }
    program.interpreter = worker_interpreter(program.program_file);
    struct stat info{};
    if (::stat(program.program_file.c_str(), &info) != 0) {
        return fail("daemon worker " + program.program_file + " is not accessible: " + last_os_error_text());
    }
    if (!S_ISREG(info.st_mode)) return fail("daemon worker " + program.program_file + " is not a regular file");
    return program;
}

}  // namespace

Result<WorkerProgram> find_worker_program(const WorkerIdentity* identity) {
    if (identity == nullptr) return find_program_here();
    UserFileView view(*identity);
    if (!view.applied()) {
        return fail("cannot look up the daemon worker as uid " + std::to_string(identity->uid) + ": " +
                    last_os_error_text());
    }
    // The result, error text included, is built before view is destroyed, so the whole lookup runs
    // with the user's credentials.
    return find_program_here();
}

std::string worker_program_file() {
    auto configured = env_text("DIZIZORED_DAEMON_PROGRAM_FILE");
    if (!configured) return {};
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free once copied.
    char* resolved = ::realpath(configured->c_str(), nullptr);
    // Keeping the configured text lets the later stat fail on it and name the path in its message.
    if (resolved == nullptr) return *configured;
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
}

// The walk goes by the text of the path: for /opt/app/src/main.py it tries /opt/app/src, /opt/app
// and /opt, then stops at the root without trying it. A relative path ends when its parent becomes
// empty.
std::string worker_interpreter(const std::string& program_file) {
    if (auto configured = env_text("DIZIZORED_DAEMON_PYTHON")) return *configured;
    fs::path dir = fs::path(program_file).parent_path();
    while (!dir.empty() && dir != dir.root_path()) {
        if (auto python = venv_interpreter(dir)) return python->string();
        fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = std::move(parent);
    }
    return "python3";
}

// The first source that is set decides, in the order DIZIZORED_D2ADU_UID,
// DIZIZORED_DAEMON_ALLOWED_UID, SUDO_USER. An invalid value there is an error and does not fall
// through to the next source.
Result<std::optional<WorkerIdentity>> resolve_worker_identity() {
    auto d2adu_uid = env_text("DIZIZORED_D2ADU_UID");
    auto d2adu_gid = env_text("DIZIZORED_D2ADU_GID");
    auto allowed_uid = env_text("DIZIZORED_DAEMON_ALLOWED_UID");
    auto sudo_user = env_text("SUDO_USER");
    if (::geteuid() != 0) return std::optional<WorkerIdentity>();

    if (d2adu_uid) {
        auto uid = id_variable("DIZIZORED_D2ADU_UID", *d2adu_uid, true);
        if (!uid) return fail(uid.error());
        // Uid 0 ends the search with no identity, even when SUDO_USER names someone, and the gid
        // setting is then not examined.
        if (*uid == 0) return std::optional<WorkerIdentity>();
        std::optional<std::uint32_t> gid;
        if (d2adu_gid) {
            auto parsed = id_variable("DIZIZORED_D2ADU_GID", *d2adu_gid, false);
            if (!parsed) return fail(parsed.error());
            gid = *parsed;
        }
        return identity_of_uid(*uid, gid);
    }
    if (allowed_uid) {
        auto uid = id_variable("DIZIZORED_DAEMON_ALLOWED_UID", *allowed_uid, true);
        if (!uid) return fail(uid.error());
        if (*uid == 0) return std::optional<WorkerIdentity>();
        return identity_of_uid(*uid, std::nullopt);
    }
    if (sudo_user) {
        auto user = user_by_name(*sudo_user);
        if (!user) return fail("no passwd entry for SUDO_USER " + quoted_text(*sudo_user));
        if (user->uid == 0) return std::optional<WorkerIdentity>();
        auto identity = worker_identity_for(*user, user->gid);
        if (!identity) return fail(identity.error());
        return std::optional<WorkerIdentity>(std::move(*identity));
    }
    return std::optional<WorkerIdentity>();
}

Result<WorkerIdentity> worker_identity_for(const UserRecord& user, std::uint32_t gid) {
    if (identity_has_nul(user.name)) return fail("child user name contains NUL: " + quoted_text(user.name));
    if (gid == 0) return fail("refusing group id 0 for worker user " + quoted_text(user.name));
    // getgrouplist adds the given gid to the groups it finds, so the list holds the group the
    // worker runs under even if the group database does not name the user there.
    auto groups = group_list(user.name, gid);
    if (!groups) return fail("getgrouplist failed for user " + quoted_text(user.name) + ": " + groups.error());

    WorkerIdentity identity;
    identity.groups = std::move(*groups);
    identity.user_name = user.name;
    identity.uid = user.uid;
    identity.gid = gid;

    const fs::path& home = user.home_dir;
    auto& environment = identity.environment;
    environment = {
        {"HOME", home.string()},
        {"USER", user.name},
        {"LOGNAME", user.name},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local" / "share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
    };
    std::string runtime_dir = "/run/user/" + std::to_string(user.uid);
    // Set just when the directory exists, for uid 1000 /run/user/1000, so the worker is not
    // pointed at a missing one by this entry.
    if (directory_at(runtime_dir)) environment.emplace_back("XDG_RUNTIME_DIR", runtime_dir);
    fs::path xauthority = home / ".Xauthority";
    // A variable that is already set, even to the empty text, takes precedence: the identity then
    // does not name it, and worker_environment leaves an inherited entry in place.
    if (std::getenv("XAUTHORITY") == nullptr && regular_file_at(xauthority)) {
        environment.emplace_back("XAUTHORITY", xauthority.string());
    }

    // This home comes from effective_home_dir(), not from the passwd entry that supplies HOME
    // above, so the two can differ.
    identity.desktop_home = effective_home_dir();
    // The parent comes before its child, so that creating the directories in list order works.
    for (const fs::path& dir : {identity.desktop_home / ".config", identity.desktop_home / ".config/Dizizored"}) {
        if (identity_has_nul(dir.native())) return fail("child config path contains NUL: " + dir.string());
        identity.private_dirs.push_back(dir.string());
    }
    return identity;
}

// The list is built on the first call and lives until the program ends, so the reference and the
// views of literals in it stay valid.
const std::vector<std::string_view>& worker_removed_variables() {
    static const std::vector<std::string_view> names = {
        "FLATPAK_ID",      "FLATPAK_SANDBOX_DIR", "container",     "LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONHOME",
        "VIRTUAL_ENV",     "NOTIFY_SOCKET",       "LISTEN_FDS",    "LISTEN_FDNAMES",  "LISTEN_PID",
    };
    return names;
}

// With HOME=/root and PATH=/usr/bin inherited and an identity whose HOME is /home/u, the result
// keeps PATH, drops the old HOME, then adds HOME=/home/u with the identity's other variables, and
// the mark last.
std::vector<std::string> worker_environment(char* const* inherited, const std::optional<WorkerIdentity>& identity,
                                            std::string_view job_mark) {
    // An entry without "=" counts as a name in full, since substr with npos takes the whole text.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    // Old entries must go before new ones are appended: getenv finds the first match, so a
    // leftover would hide the new value. Names are compared whole, so HOME does not drop HOMEPAGE.
    auto replaced = [&](std::string_view name) {
        if (name == job_mark_variable) return true;
        const auto& removed = worker_removed_variables();
        if (std::find(removed.begin(), removed.end(), name) != removed.end()) return true;
        if (!identity) return false;
        return std::any_of(identity->environment.begin(), identity->environment.end(),
                           [&](const auto& variable) { return variable.first == name; });
    };
    std::vector<std::string> entries;
    // A null array is treated as an empty environment; otherwise the array must end with a null
    // pointer.
    for (char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (!replaced(name_of(text))) entries.emplace_back(text);
    }
    if (identity) {
        for (const auto& [name, value] : identity->environment) entries.push_back(name + "=" + value);
    }
    entries.push_back(std::string(job_mark_variable) + "=" + std::string(job_mark));
    return entries;
}
