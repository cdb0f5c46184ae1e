#include "worker/job_group.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <linux/magic.h>

#include "base/bounded_file.hpp"
#include "base/decimal_text.hpp"
#include "base/log.hpp"

namespace {

constexpr std::string_view kJobPrefix = "job-";
constexpr const char* kDaemonLeaf = "daemon";
constexpr std::string_view kOwnDirectoryPrefix = "vuzazazide-";
// cgroup.procs lists every member; a group of the daemon's jobs never holds that many.
constexpr std::size_t kProcsCap = std::size_t{4} << 20;
// Only a job that runs as root can make groups below its own; they are followed this deep.
constexpr int kMaxGroupDepth = 32;
constexpr int kDirectoryPath = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using SharedFd = std::shared_ptr<const UniqueFd>;

// Where the groups are made, worked out once at start-up before any job runs.
struct GroupBase {
    JobTracking tracking = JobTracking::process_marks;
    std::string directory;  // absolute and normalised; empty when no base could be worked out
    SharedFd fd;            // the base directory; none when it does not exist
    bool exclusive = false; // only this daemon makes groups below it
    // The daemon sits in "<directory>/daemon" (not for a named base).
    bool daemon_leaf = false;
    // For a directory of the daemon's own: the group the daemon was started in, and the
    // directory's name in it.
    SharedFd start_group;
    std::string own_name;
};
GroupBase g_base;

// The next field of a mountinfo line, separated by one space.
std::string_view next_field(std::string_view& line) {
    const std::size_t space = std::min(line.find(' '), line.size());
    std::string_view field = line.substr(0, space);
    line.remove_prefix(std::min(space + 1, line.size()));
    return field;
}

// Mount points escape a space, a tab, a line feed and a backslash as octal.
std::string unescape_mount_field(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// The path without "." and ".." steps and without repeated or trailing slashes.
std::string normalised(const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool is_cgroup2(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

bool is_read_only(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && (info.f_flags & ST_RDONLY) != 0;
}

bool owned_by_root(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_uid == 0;
}

bool is_mark_text(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SharedFd share(UniqueFd fd) { return std::make_shared<const UniqueFd>(std::move(fd)); }

// Opens the directory at relative ("a/b", no "." or ".." steps) below dir_fd, never through a
// symbolic link; with create, makes the directories that are missing. shown: dir_fd's path, for
// the error text.
Result<UniqueFd> open_below(int dir_fd, std::string_view relative, bool create, std::string shown) {
    UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!current) return fail("cannot open " + shown + ": " + last_os_error_text());
    while (!relative.empty()) {
        const std::size_t slash = std::min(relative.find('/'), relative.size());
        const std::string step(relative.substr(0, slash));
        relative.remove_prefix(std::min(slash + 1, relative.size()));
        if (step.empty()) continue;
        shown += "/" + step;
        if (step == "." || step == "..") return fail(shown + " is not a normal path");
        if (create && ::mkdirat(current.get(), step.c_str(), 0755) != 0 && errno != EEXIST) {
            return fail("cannot create " + shown + ": " + last_os_error_text());
        }
        UniqueFd next(::openat(current.get(), step.c_str(), kDirectoryPath));
        if (!next) return fail("cannot open " + shown + ": " + last_os_error_text());
        current = std::move(next);
    }
    return current;
}

// Groups below one that is not root's are not the daemon's alone: its owner could move a job's
// processes out of their group through it, or make the groups the daemon would use.
std::string not_roots(const std::string& directory) {
    return directory + " is not owned by root, so a job's processes could leave their group through it";
}

// systemd marks the group of a unit with Delegate=yes with "trusted.delegate" (since version
// 251), newer versions with "user.delegate" as well. The group's owner can set "user." marks, so
// only a group of root's counts: a user's own group is never taken for the daemon's unit.
bool is_delegated(const std::string& directory, int group_fd) {
    if (!owned_by_root(group_fd)) return false;
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8];
        const ssize_t size = ::getxattr(directory.c_str(), name, value, sizeof value);
        if (size == 1 && value[0] == '1') return true;
    }
    return false;
}

// The pids a cgroup.procs text lists (0 stands for a process outside the reader's pid namespace).
std::vector<pid_t> procs_in(int group_fd) {
    std::vector<pid_t> pids;
    auto text = read_bounded_file_at(group_fd, "cgroup.procs", {.max_bytes = kProcsCap});
    if (!text) return pids;
    for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (auto pid = parse_decimal_u32(rest.substr(0, end)); pid && *pid > 0) pids.push_back(static_cast<pid_t>(*pid));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return pids;
}

// Calls visit(directory descriptor, name) for every directory in dir_fd; stops when it returns
// false.
template <typename Visit>
void each_subdirectory(int dir_fd, Visit visit) {
    UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    DIR* directory = ::fdopendir(listing.get());
    if (directory == nullptr) return;
    (void)listing.release();
    while (dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
        if (!visit(::dirfd(directory), entry->d_name)) break;
    }
    ::closedir(directory);
}

// Calls visit for the group and every group below it, deepest first.
template <typename Visit>
void each_group_deepest_first(int group_fd, Visit& visit, int depth = 0) {
    if (depth < kMaxGroupDepth) {
        each_subdirectory(group_fd, [&](int parent_fd, const char* name) {
            UniqueFd child(::openat(parent_fd, name, kDirectoryPath));
            if (child) each_group_deepest_first(child.get(), visit, depth + 1);
            return true;
        });
    }
    visit(group_fd);
}

// Removes every group below group_fd, deepest first; the error number of the first removal that
// failed, 0 when none did.
int remove_subgroups(int group_fd, int depth = 0) {
    int first_error = 0;
    if (depth >= kMaxGroupDepth) return first_error;
    each_subdirectory(group_fd, [&](int parent_fd, const char* name) {
        UniqueFd child(::openat(parent_fd, name, kDirectoryPath));
        int error = child ? remove_subgroups(child.get(), depth + 1) : 0;
        if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0) error = errno;
        if (first_error == 0) first_error = error;
        return true;
    });
    return first_error;
}

bool write_text_at(int dir_fd, const char* name, std::string_view text) {
    UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && write_all(fd.get(), text.data(), text.size());
}

std::optional<bool> read_populated(int events_fd) {
    char buffer[256];
    ssize_t got;
    do {
        got = ::pread(events_fd, buffer, sizeof buffer - 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    const std::size_t at = text.find("populated ");
    if (at == std::string_view::npos || at + 10 >= text.size()) return std::nullopt;
    return text[at + 10] != '0';
}

// Works out the base; with create (a root daemon that will use it), makes what is missing of it,
// and refuses a read-only mount. The daemon is not moved here.
Result<GroupBase> locate_base(const std::string& owner, bool create) {
    auto mountinfo = read_bounded_file("/proc/self/mountinfo", {.max_bytes = 4 << 20});
    if (!mountinfo) return fail("cannot read /proc/self/mountinfo: " + mountinfo.error());
    const std::optional<std::string> mount = cgroup2_mount_point(*mountinfo);
    if (!mount) return fail("no cgroup2 file system is mounted");
    UniqueFd mount_fd(::open(mount->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mount_fd) return fail("cannot open the cgroup2 mount " + *mount + ": " + last_os_error_text());
    if (!is_cgroup2(mount_fd.get())) return fail(*mount + " is not a cgroup2 file system");
    if (create && is_read_only(mount_fd.get())) return fail("the cgroup2 mount " + *mount + " is read-only");

    GroupBase base;
    base.tracking = JobTracking::control_groups;
    const char* setting = nonempty_env("VUZAZAZIDE_WORKER_CGROUP");
    if (setting != nullptr && std::string_view(setting) != "off") {
        // For the jobs only: the daemon stays in the group it was started in.
        const std::string path = normalised(setting);
        const bool below_mount = path == *mount || path.starts_with(*mount + "/");
        if (setting[0] != '/' || !below_mount) {
            return fail(std::string("VUZAZAZIDE_WORKER_CGROUP=") + setting + " is not a directory of the cgroup2 mount " + *mount);
        }
        base.directory = path;
        auto opened = open_below(mount_fd.get(), std::string_view(path).substr(mount->size()), create, *mount);
        if (opened && !owned_by_root(opened->get())) return fail(not_roots(path));
        if (opened) {
            base.fd = share(std::move(*opened));
        } else if (create) {
            return fail(opened.error());
        }
        return base;
    }

    auto own = read_bounded_file("/proc/self/cgroup", {.max_bytes = 64 * 1024});
    const std::optional<std::string> own_path = own ? unified_cgroup_path(*own) : std::nullopt;
    if (!own_path) return fail("the daemon's own cgroup v2 group is not known");
    const std::string own_directory = normalised(*mount + *own_path);
    auto own_group = open_below(mount_fd.get(), *own_path, false, *mount);
    if (!own_group) return fail(own_group.error());
    if (!owned_by_root(own_group->get())) return fail(not_roots(own_directory));
    base.daemon_leaf = true;
    if (is_delegated(own_directory, own_group->get())) {
        // The unit's group, where nothing says that no other daemon (on state of its own) runs
        // jobs too: its groups are not swept at start-up. The unit's stop ends them all.
        base.directory = own_directory;
        base.fd = share(std::move(*own_group));
        return base;
    }
    base.exclusive = true;
    base.own_name = own_group_directory_name(owner);
    base.directory = own_directory + "/" + base.own_name;
    auto opened = open_below(own_group->get(), base.own_name, create, own_directory);
    if (opened && !owned_by_root(opened->get())) return fail(not_roots(base.directory));
    if (opened) {
        base.fd = share(std::move(*opened));
    } else if (create) {
        return fail(opened.error());
    }
    base.start_group = share(std::move(*own_group));
    return base;
}

// Moves the daemon into "<base>/daemon", once the kernel is known to offer what the jobs need.
Status enter_daemon_leaf(const GroupBase& base) {
    const int base_fd = base.fd->get();
    int probe_fd = base_fd;
    std::string probe = base.directory;
    UniqueFd leaf;
    const std::string leaf_path = base.directory + "/" + kDaemonLeaf;
    if (base.daemon_leaf) {
        if (::mkdirat(base_fd, kDaemonLeaf, 0755) != 0 && errno != EEXIST) {
            return fail("cannot create " + leaf_path + ": " + last_os_error_text());
        }
        leaf = UniqueFd(::openat(base_fd, kDaemonLeaf, kDirectoryPath));
        if (!leaf) return fail("cannot open " + leaf_path + ": " + last_os_error_text());
        if (!owned_by_root(leaf.get())) return fail(not_roots(leaf_path));
        if (!is_cgroup2(leaf.get())) return fail(leaf_path + " is not a cgroup2 group");
        probe_fd = leaf.get();
        probe = leaf_path;
    }
    // The root group has neither cgroup.type nor cgroup.kill: a named base at the root is not
    // checked here (its jobs' groups are killed through pidfds as well).
    struct stat file {};
    const bool root_group = ::fstatat(probe_fd, "cgroup.type", &file, 0) != 0 && errno == ENOENT;
    if (!root_group && ::fstatat(probe_fd, "cgroup.kill", &file, 0) != 0) {
        return fail(errno == ENOENT ? "the kernel offers no cgroup.kill in " + probe
                                    : "cannot look at " + probe + "/cgroup.kill: " + last_os_error_text());
    }
    if (leaf && !write_text_at(leaf.get(), "cgroup.procs", std::to_string(::getpid()))) {
        return fail("cannot move the daemon into " + leaf_path + ": " + last_os_error_text());
    }
    return {};
}

// Removes what set-up made of a directory of the daemon's own when it cannot be used.
void remove_own_directory(const GroupBase& base) {
    if (!base.start_group || !base.fd) return;
    (void)::unlinkat(base.fd->get(), kDaemonLeaf, AT_REMOVEDIR);
    (void)::unlinkat(base.start_group->get(), base.own_name.c_str(), AT_REMOVEDIR);
}

JobTracking fall_back(const std::string& why, Result<GroupBase> base) {
    log_message("WARN", "worker jobs are not put in control groups (" + why +
                            "): their processes are told by the job's mark, process group and session");
    if (base) g_base = std::move(*base);
    g_base.tracking = JobTracking::process_marks;
    g_base.daemon_leaf = false;
    return g_base.tracking;
}

}  // namespace

std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo) {
    while (!mountinfo.empty()) {
        const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
        std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
        // "id parent major:minor root mount-point options [optional fields] - type source ..."
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) continue;
        std::string_view after = line.substr(separator + 3);
        if (next_field(after) != "cgroup2") continue;
        for (int skipped = 0; skipped < 4; ++skipped) (void)next_field(line);
        return unescape_mount_field(next_field(line));
    }
    return std::nullopt;
}

std::optional<std::string> unified_cgroup_path(std::string_view proc_cgroup) {
    while (!proc_cgroup.empty()) {
        const std::size_t end = std::min(proc_cgroup.find('\n'), proc_cgroup.size());
        std::string_view line = proc_cgroup.substr(0, end);
        proc_cgroup.remove_prefix(std::min(end + 1, proc_cgroup.size()));
        if (line.starts_with("0::/")) return std::string(line.substr(3));
    }
    return std::nullopt;
}

std::string own_group_directory_name(std::string_view owner) {
    // FNV-1a: stable from one daemon to the next, which is all the name needs.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : owner) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string name(kOwnDirectoryPrefix);
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(hash >> shift) & 0xF]);
    return name;
}

JobTracking set_up_job_tracking(const std::string& owner) {
    const char* setting = nonempty_env("VUZAZAZIDE_WORKER_CGROUP");
    if (setting != nullptr && std::string_view(setting) == "off") {
        return fall_back("VUZAZAZIDE_WORKER_CGROUP=off", locate_base(owner, false));
    }
    if (::geteuid() != 0) return fall_back("the daemon does not run as root", locate_base(owner, false));
    auto base = locate_base(owner, true);
    if (!base) return fall_back(base.error(), locate_base(owner, false));
    if (auto entered = enter_daemon_leaf(*base); !entered) {
        remove_own_directory(*base);
        return fall_back(entered.error(), locate_base(owner, false));
    }
    g_base = std::move(*base);
    log_message("INFO", "worker jobs run in control groups of their own below " + g_base.directory);
    return g_base.tracking;
}

JobTracking job_tracking() { return g_base.tracking; }

void leave_job_groups() {
    if (g_base.tracking != JobTracking::control_groups || !g_base.start_group || !g_base.fd) return;
    if (!write_text_at(g_base.start_group->get(), "cgroup.procs", std::to_string(::getpid()))) {
        log_message("WARN", "cannot move the daemon back out of " + g_base.directory + ": " + last_os_error_text());
        return;
    }
    // Other children the daemon started in its leaf (never a job's) go back with it.
    if (UniqueFd leaf{::openat(g_base.fd->get(), kDaemonLeaf, kDirectoryPath)}) {
        for (pid_t pid : procs_in(leaf.get())) {
            (void)write_text_at(g_base.start_group->get(), "cgroup.procs", std::to_string(pid));
        }
    }
    (void)::unlinkat(g_base.fd->get(), kDaemonLeaf, AT_REMOVEDIR);
    // A job's group still in it (one that could not be ended) keeps it for the next daemon.
    if (::unlinkat(g_base.start_group->get(), g_base.own_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EBUSY) {
        log_message("WARN", "cannot remove " + g_base.directory + ": " + last_os_error_text());
    }
}

JobGroup::JobGroup(std::shared_ptr<const UniqueFd> base, std::string mark, std::shared_ptr<const UniqueFd> group,
                   std::string directory)
    : base_(std::move(base)), mark_(std::move(mark)), group_(std::move(group)), directory_(std::move(directory)) {}

Result<JobGroup> JobGroup::create(std::string_view mark) {
    if (g_base.tracking != JobTracking::control_groups || !g_base.fd) return fail("control groups are not in use");
    const std::string name = std::string(kJobPrefix) + std::string(mark);
    const std::string directory = g_base.directory + "/" + name;
    if (::mkdirat(g_base.fd->get(), name.c_str(), 0755) != 0) {
        return fail("cannot create the job's control group " + directory + ": " + last_os_error_text());
    }
    UniqueFd group(::openat(g_base.fd->get(), name.c_str(), kDirectoryPath));
    if (!group) {
        const std::string error = last_os_error_text();
        (void)::unlinkat(g_base.fd->get(), name.c_str(), AT_REMOVEDIR);
        return fail("cannot open the job's control group " + directory + ": " + error);
    }
    return JobGroup(g_base.fd, std::string(mark), share(std::move(group)), directory);
}

Result<std::optional<JobGroup>> JobGroup::open_recorded(const std::string& directory, std::string_view mark) {
    const std::string name = std::string(kJobPrefix) + std::string(mark);
    if (g_base.directory.empty()) return fail("cgroup " + directory + " cannot be checked: the daemon has no base for job groups");
    const std::string expected = g_base.directory + "/" + name;
    if (directory.empty() || directory.front() != '/' || normalised(directory) != expected) {
        return fail("cgroup " + directory + " is not " + expected);
    }
    // Gone with the base (a reboot, say): nothing of the job is left there.
    if (!g_base.fd) return std::optional<JobGroup>();
    UniqueFd group(::openat(g_base.fd->get(), name.c_str(), kDirectoryPath));
    if (!group) {
        if (errno == ENOENT) return std::optional<JobGroup>();
        return fail("cannot open cgroup " + expected + ": " + last_os_error_text());
    }
    if (!is_cgroup2(group.get())) return fail("cgroup " + expected + " is not a cgroup2 group");
    if (!owned_by_root(group.get())) return fail("cgroup " + expected + " is not owned by root");
    return std::optional<JobGroup>(JobGroup(g_base.fd, std::string(mark), share(std::move(group)), expected));
}

std::vector<JobGroup> JobGroup::unrecorded(const std::vector<std::string>& known_marks) {
    std::vector<JobGroup> groups;
    if (!g_base.exclusive || !g_base.fd) return groups;
    each_subdirectory(g_base.fd->get(), [&](int base_fd, const char* entry) {
        const std::string_view name = entry;
        if (!name.starts_with(kJobPrefix)) return true;
        const std::string mark(name.substr(kJobPrefix.size()));
        if (!is_mark_text(mark) || std::find(known_marks.begin(), known_marks.end(), mark) != known_marks.end()) return true;
        UniqueFd group(::openat(base_fd, entry, kDirectoryPath));
        if (group && is_cgroup2(group.get()) && owned_by_root(group.get())) {
            groups.push_back(JobGroup(g_base.fd, mark, share(std::move(group)), g_base.directory + "/" + std::string(name)));
        }
        return true;
    });
    return groups;
}

Result<UniqueFd> JobGroup::open_procs_for_joining() const {
    UniqueFd fd(::openat(group_->get(), "cgroup.procs", O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail("cannot open " + directory_ + "/cgroup.procs: " + last_os_error_text());
    return fd;
}

std::vector<pid_t> JobGroup::members() const {
    std::vector<pid_t> pids;
    auto collect = [&](int group_fd) {
        std::vector<pid_t> listed = procs_in(group_fd);
        pids.insert(pids.end(), listed.begin(), listed.end());
    };
    each_group_deepest_first(group_->get(), collect);
    return pids;
}

int JobGroup::signal_members(int signal_number, bool continue_after) const {
    int signalled = 0;
    auto signal_group = [&](int group_fd) {
        // A pidfd names one process for good. A pid the group lists again after the pidfd was
        // opened is that process while it lives: its number cannot pass to another meanwhile.
        std::vector<std::pair<pid_t, UniqueFd>> opened;
        for (pid_t pid : procs_in(group_fd)) {
            if (UniqueFd pidfd = open_process_fd(pid)) opened.emplace_back(pid, std::move(pidfd));
        }
        if (opened.empty()) return;
        std::vector<pid_t> again = procs_in(group_fd);
        std::sort(again.begin(), again.end());
        for (const auto& [pid, pidfd] : opened) {
            if (!std::binary_search(again.begin(), again.end(), pid)) continue;
            if (::pidfd_send_signal(pidfd.get(), signal_number, nullptr, 0) != 0) continue;
            ++signalled;
            if (continue_after) (void)::pidfd_send_signal(pidfd.get(), SIGCONT, nullptr, 0);
        }
    };
    each_group_deepest_first(group_->get(), signal_group);
    return signalled;
}

void JobGroup::kill_members() const {
    (void)write_text_at(group_->get(), "cgroup.kill", "1");
    (void)signal_members(SIGKILL, false);
}

bool JobGroup::wait_until_empty(Clock::time_point until) const {
    UniqueFd events(::openat(group_->get(), "cgroup.events", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!events) return members().empty();
    for (;;) {
        std::optional<bool> populated = read_populated(events.get());
        if (!populated) return members().empty();
        if (!*populated) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        // The kernel wakes a poll for POLLPRI whenever the file's content changes.
        pollfd wait{events.get(), POLLPRI, 0};
        if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) < 0 && errno != EINTR) {
            return members().empty();
        }
    }
}

Status JobGroup::remove() const {
    int error = remove_subgroups(group_->get());
    const std::string name = std::string(kJobPrefix) + mark_;
    if (::unlinkat(base_->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0) error = errno;
    if (error != 0) return fail("cannot remove " + directory_ + ": " + os_error_text(error));
    return {};
}
