#include "worker/job_group.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
// cgroup.procs lists every member; a group of the daemon's jobs never holds that many.
constexpr std::size_t kProcsCap = std::size_t{4} << 20;

// Where the groups are made, set once at start-up before any job runs.
struct GroupBase {
    JobTracking tracking = JobTracking::process_marks;
    std::string directory;    // absolute
    std::string cgroup_path;  // relative to the mount, as /proc/<pid>/cgroup shows it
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

bool is_cgroup2_directory(const std::string& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

std::string member_cgroup(pid_t pid) {
    auto text = read_bounded_file("/proc/" + std::to_string(pid) + "/cgroup", {.max_bytes = 64 * 1024});
    if (!text) return {};
    return unified_cgroup_path(*text).value_or("");
}

bool in_group(const std::string& cgroup, const std::string& group) {
    return cgroup == group || (cgroup.size() > group.size() && cgroup.starts_with(group) && cgroup[group.size()] == '/');
}

// The pids a cgroup.procs text lists (0 stands for a process outside the reader's pid namespace).
void append_pids(std::string_view text, std::vector<pid_t>& pids) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (auto pid = parse_decimal_u32(text.substr(0, end)); pid && *pid > 0) pids.push_back(static_cast<pid_t>(*pid));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// Calls visit for the directory and every directory below it, deepest first.
template <typename Visit>
void each_group_deepest_first(const std::string& directory, Visit visit) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code type_error;
        if (it->is_directory(type_error) && !it->is_symlink(type_error)) each_group_deepest_first(it->path().string(), visit);
    }
    visit(directory);
}

bool write_text(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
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

JobTracking fall_back(const std::string& why) {
    log_message("WARN", "worker jobs are not put in control groups (" + why +
                            "): their processes are told by the job's mark, process group and session");
    return g_base.tracking = JobTracking::process_marks;
}

Result<GroupBase> choose_base(const std::string& mount) {
    GroupBase base;
    base.tracking = JobTracking::control_groups;
    if (const char* setting = nonempty_env("VUZAZAZIDE_WORKER_CGROUP")) {
        const std::string path = std::filesystem::path(setting).lexically_normal().string();
        const bool below_mount = path == mount || (path.starts_with(mount) && path[mount.size()] == '/');
        if (path.front() != '/' || !below_mount) {
            return fail(std::string("VUZAZAZIDE_WORKER_CGROUP=") + setting + " is not a directory of the cgroup2 mount " + mount);
        }
        base.directory = path;
        base.cgroup_path = path == mount ? "/" : path.substr(mount.size());
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error) return fail("cannot create " + path + ": " + os_error_text(error.value()));
    } else {
        auto own = read_bounded_file("/proc/self/cgroup", {.max_bytes = 64 * 1024});
        std::optional<std::string> path = own ? unified_cgroup_path(*own) : std::nullopt;
        if (!path) return fail("the daemon's own cgroup v2 group is not known");
        base.cgroup_path = *path;
        base.directory = *path == "/" ? mount : mount + *path;
    }
    // The daemon itself sits in a leaf of its own: where controllers are enabled, a group with
    // subgroups may hold no process of its own, and systemd expects a delegated service so.
    const std::string leaf = base.directory + "/" + kDaemonLeaf;
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot create " + leaf + ": " + last_os_error_text());
    if (!is_cgroup2_directory(leaf)) return fail(leaf + " is not a cgroup2 group");
    if (::access((leaf + "/cgroup.kill").c_str(), W_OK) != 0) {
        return fail("the kernel offers no cgroup.kill in " + leaf + ": " + last_os_error_text());
    }
    if (!write_text(leaf + "/cgroup.procs", std::to_string(::getpid()))) {
        return fail("cannot move the daemon into " + leaf + ": " + last_os_error_text());
    }
    return base;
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

JobTracking set_up_job_tracking() {
    const char* setting = nonempty_env("VUZAZAZIDE_WORKER_CGROUP");
    if (setting != nullptr && std::string_view(setting) == "off") return fall_back("VUZAZAZIDE_WORKER_CGROUP=off");
    if (::geteuid() != 0) return fall_back("the daemon does not run as root");
    auto mountinfo = read_bounded_file("/proc/self/mountinfo", {.max_bytes = 4 << 20});
    if (!mountinfo) return fall_back("cannot read /proc/self/mountinfo: " + mountinfo.error());
    std::optional<std::string> mount = cgroup2_mount_point(*mountinfo);
    if (!mount) return fall_back("no cgroup2 file system is mounted");
    auto base = choose_base(*mount);
    if (!base) return fall_back(base.error());
    g_base = std::move(*base);
    log_message("INFO", "worker jobs run in control groups of their own below " + g_base.directory);
    return g_base.tracking;
}

JobTracking job_tracking() { return g_base.tracking; }

JobGroup::JobGroup(std::string directory, std::string cgroup_path)
    : directory_(std::move(directory)), cgroup_path_(std::move(cgroup_path)) {}

Result<JobGroup> JobGroup::create(std::string_view mark) {
    if (g_base.tracking != JobTracking::control_groups) return fail("control groups are not in use");
    const std::string name = std::string(kJobPrefix) + std::string(mark);
    const std::string directory = g_base.directory + "/" + name;
    if (::mkdir(directory.c_str(), 0755) != 0) {
        return fail("cannot create the job's control group " + directory + ": " + last_os_error_text());
    }
    return JobGroup(directory, (g_base.cgroup_path == "/" ? "" : g_base.cgroup_path) + "/" + name);
}

Result<JobGroup> JobGroup::open_recorded(const std::string& directory, std::string_view mark) {
    const std::filesystem::path path(directory);
    if (!path.is_absolute() || path.lexically_normal() != path || path.filename() != std::string(kJobPrefix) + std::string(mark)) {
        return fail("cgroup is not an absolute path ending in job-<mark>");
    }
    auto mountinfo = read_bounded_file("/proc/self/mountinfo", {.max_bytes = 4 << 20});
    std::optional<std::string> mount = mountinfo ? cgroup2_mount_point(*mountinfo) : std::nullopt;
    if (!mount || !directory.starts_with(*mount + "/")) return fail("cgroup is not below the cgroup2 mount");
    if (!is_cgroup2_directory(directory)) return fail("cgroup " + directory + " is not a cgroup2 group");
    return JobGroup(directory, directory.substr(mount->size()));
}

Result<UniqueFd> JobGroup::open_procs_for_joining() const {
    UniqueFd fd(::open((directory_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail("cannot open " + directory_ + "/cgroup.procs: " + last_os_error_text());
    return fd;
}

std::vector<pid_t> JobGroup::members() const {
    std::vector<pid_t> pids;
    each_group_deepest_first(directory_, [&](const std::string& group) {
        if (auto text = read_bounded_file(group + "/cgroup.procs", {.max_bytes = kProcsCap})) append_pids(*text, pids);
    });
    return pids;
}

int JobGroup::signal_members(int signal_number, bool continue_after) const {
    int signalled = 0;
    for (pid_t pid : members()) {
        // The pidfd names one process for good; once it is open, /proc shows that process.
        UniqueFd pidfd = open_process_fd(pid);
        if (!pidfd || !in_group(member_cgroup(pid), cgroup_path_)) continue;
        if (::pidfd_send_signal(pidfd.get(), signal_number, nullptr, 0) != 0) continue;
        ++signalled;
        if (continue_after) (void)::pidfd_send_signal(pidfd.get(), SIGCONT, nullptr, 0);
    }
    return signalled;
}

void JobGroup::kill_members() const {
    (void)write_text(directory_ + "/cgroup.kill", "1");
    (void)signal_members(SIGKILL, false);
}

bool JobGroup::wait_until_empty(Clock::time_point until) const {
    UniqueFd events(::open((directory_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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

bool JobGroup::remove() const {
    bool removed = true;
    each_group_deepest_first(directory_, [&](const std::string& group) {
        if (::rmdir(group.c_str()) != 0 && errno != ENOENT) removed = false;
    });
    return removed;
}
