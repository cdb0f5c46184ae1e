/*
 * Works out from environment variables and the password database which desktop user a root process
 * serves, derives that user's directories, and changes entries inside them through directory
 * handles. Identity and home lookups feed the rest: require_desktop_identity joins them and opens
 * the configuration directory, and as root the stop marker functions then work by name inside the
 * handle it returns. Handing over a path and creating directories walk below their starting
 * directory one name at a time, each level opened relative to the handle before it. Nothing is
 * cached between calls, so a changed environment takes effect at the next call.
 */
#include "desktop/paths.hpp"

#include "base/decimal_text.hpp"
#include "base/utf8_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW guards just the last component of what is opened, so these flags refuse links on the
// whole way only when each call opens "/" or a single name relative to a handle.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kConfigDirName = "Dizizored";
constexpr const char* kUserDirName = "dizizored";
// A password entry never needs more; a lookup that keeps asking for more is treated as failed.
constexpr std::size_t kMaxPasswdBuffer = std::size_t{1} << 20;

// The system calls take C strings that end at the first NUL. Without this check "a\0b" would be
// judged as one name and opened as "a".
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Stricter than parse_uid_text, which also takes a leading '+': this text is pasted into
// "/run/user/<text>", where "+1000" would name another directory.
bool is_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- Path components ----

enum class PartKind { root, current, parent, name };

// The text of a name points into the path given to path_parts, so a part must not outlive that
// path.
struct PathPart {
    PartKind kind;
    std::string_view text;
};

// Splits a path as ordinary path handling does: repeated slashes and inner "." vanish, a
// leading "/" is the root and a leading "." of a relative path is kept.
std::vector<PathPart> path_parts(std::string_view path) {
    std::vector<PathPart> parts;
    std::size_t pos = 0;
    if (!path.empty() && path.front() == '/') {
        parts.push_back({PartKind::root, "/"});
        pos = path.find_first_not_of('/');
        if (pos == std::string_view::npos) return parts;
    }
    bool first = true;
    // When no slash is left, end is the path size and pos moves one past it, which ends the loop.
    // "./a//b/./c" gives ".", a, b and c; "a/b/" gives a and b, as a trailing slash adds no part.
    while (pos < path.size()) {
        std::size_t end = std::min(path.find('/', pos), path.size());
        std::string_view segment = path.substr(pos, end - pos);
        pos = end + 1;
        if (segment.empty()) continue;
        if (segment == ".") {
            // In an absolute path parts already holds the root, so the "." of "/./a" is dropped
            // like an inner one.
            if (first && parts.empty()) parts.push_back({PartKind::current, segment});
        } else {
            parts.push_back({segment == ".." ? PartKind::parent : PartKind::name, segment});
        }
        first = false;
    }
    return parts;
}

// The plain names of an absolute path below "/"; none when the path is relative or holds a
// "..", a leading "." or a NUL.
std::optional<std::vector<std::string>> absolute_names(std::string_view path) {
    // "/home//ann/./x" gives home, ann, x. "/" alone gives an empty list, not none, so callers
    // that need a directory below the root have to test for empty.
    auto parts = path_parts(path);
    if (parts.empty() || parts.front().kind != PartKind::root) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].kind != PartKind::name || has_nul(parts[i].text)) return std::nullopt;
        names.emplace_back(parts[i].text);
    }
    return names;
}

// The final component of a path when it is a plain name.
std::optional<std::string_view> final_name(const fs::path& path) {
    // "/a/b/" and "/a/b/." both end in b, while "/", an empty path and "a/.." have no final name.
    // The result points into the path, which must stay alive while it is used.
    auto parts = path_parts(path.native());
    if (parts.empty() || parts.back().kind != PartKind::name) return std::nullopt;
    return parts.back().text;
}

// ---- Password database ----

UserRecord user_record_of(const passwd& entry) {
    // The strings of entry lie in the lookup's buffer, which is gone once lookup_user returns, so
    // they are copied here; a null field becomes an empty string.
    return UserRecord{entry.pw_name ? entry.pw_name : "", static_cast<std::uint32_t>(entry.pw_uid),
                      static_cast<std::uint32_t>(entry.pw_gid), fs::path(entry.pw_dir ? entry.pw_dir : "")};
}

std::size_t default_passwd_buffer_size() {
    // sysconf gives -1 when the system names no size. The value is just a starting point, as
    // lookup_user grows the buffer.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

// Runs a re-entrant lookup, doubling the buffer while it reports ERANGE.
template <class Lookup>
std::optional<UserRecord> lookup_user(Lookup lookup, std::size_t initial_buffer_size) {
    // At least one byte, because doubling a size of 0 would stay at 0 and the loop would never end
    // on ERANGE.
    std::vector<char> buffer(std::max<std::size_t>(initial_buffer_size, 1));
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == EINTR) continue;
        // From 1024 bytes ten doublings reach the limit of 1 MiB. ERANGE at that size falls
        // through to the error test below and ends the lookup.
        if (error == ERANGE && buffer.size() < kMaxPasswdBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The lookup reports an unknown user as error 0 with found left null, so both have to be
        // tested.
        if (error != 0 || found == nullptr) return std::nullopt;
        return user_record_of(entry);
    }
}

std::optional<UserRecord> user_by_optional_name(const std::optional<std::string>& name) {
    return name ? user_by_name(*name) : std::nullopt;
}

// ---- Desktop identity and home ----

// The daemon's own home for "~": HOME exactly as set, else the real uid's home, else "/".
fs::path own_home_dir() {
    if (const char* home = std::getenv("HOME")) return fs::path(home);
    if (auto user = user_by_uid(static_cast<std::uint32_t>(::getuid()))) return user->home_dir;
    return "/";
}

// DIZIZORED_HOME with a leading "~" expanded.
fs::path expand_home_setting(const std::string& value) {
    if (value == "~") return own_home_dir();
    if (value.starts_with("~/")) return own_home_dir() / value.substr(2);
    if (!value.starts_with("~")) return value;
    // In "~ann/x" the slash is at 4, so the name is the 3 characters from 1 and the rest starts at
    // 5. A name without a password entry leaves the setting as it was written, "~" included.
    std::size_t slash = value.find('/');
    auto user = user_by_name(value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    if (!user) return value;
    if (slash == std::string::npos) return user->home_dir;
    return user->home_dir / value.substr(slash + 1);
}

// A non-zero id from the first variable that is set (a set but unusable first one is not
// replaced by the second).
std::optional<std::uint32_t> nonzero_id_from(const char* first, const char* second) {
    auto text = env_text(first);
    if (!text) text = env_text(second);
    if (!text) return std::nullopt;
    auto id = parse_uid_text(*text);
    // An id of 0 counts as absent, so desktop_identity turns to the user's password entry instead.
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// stat follows links, and each failure, a denied search as well as a missing entry, counts as
// "does not exist".
bool path_exists(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

fs::path cache_dir_below(const fs::path& home) { return home / ".cache" / kUserDirName; }

// ---- Hand-over ----

// Opens the directory the hand-over starts from (the home, which may be reached through
// links, or /run/user/<uid>): it must not be "/" and must belong to the desktop user.
UniqueFd open_hand_over_base(const std::vector<std::string>& names, std::uint32_t uid) {
    // No names means the path was "/" itself.
    if (names.empty()) return {};
    std::string text;
    for (const auto& name : names) text += "/" + name;
    UniqueFd base(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat base_info{};
    struct stat root_info{};
    // The owner is read from the open handle, so the directory that is checked is the one the
    // later openat calls start from.
    if (!base || ::fstat(base.get(), &base_info) != 0 || ::stat("/", &root_info) != 0) return {};
    if (base_info.st_uid != uid) return {};
    // Device and inode together identify a directory, so a home that reaches "/" through a link is
    // refused too, which comparing the path text would miss.
    if (base_info.st_dev == root_info.st_dev && base_info.st_ino == root_info.st_ino) return {};
    return base;
}

}  // namespace

// ---- Text helpers ----

std::optional<std::uint32_t> parse_uid_text(std::string_view text) { return parse_decimal_u32(text); }

// ---- Password database ----

std::optional<UserRecord> user_by_name(std::string_view name) {
    if (has_nul(name)) return std::nullopt;
    // A string_view need not end in NUL, so getpwnam_r gets a terminated copy.
    std::string c_name(name);
    return lookup_user(
        [&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
            return ::getpwnam_r(c_name.c_str(), entry, buffer, size, found);
        },
        default_passwd_buffer_size());
}

std::optional<UserRecord> user_by_uid(std::uint32_t uid) {
    return paths_detail::user_by_uid_with_buffer(uid, default_passwd_buffer_size());
}

std::optional<UserRecord> paths_detail::user_by_uid_with_buffer(std::uint32_t uid, std::size_t initial_buffer_size) {
    return lookup_user(
        [&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
            return ::getpwuid_r(static_cast<uid_t>(uid), entry, buffer, size, found);
        },
        initial_buffer_size);
}

// ---- Desktop identity and directories ----

fs::path effective_home_dir() {
    // A setting that is present ends the search, even when its "~name" is unknown. The user
    // variables after it are skipped when they lead to no password entry.
    if (auto setting = env_text("DIZIZORED_HOME")) return expand_home_setting(*setting);
    if (auto user = user_by_optional_name(env_text("SUDO_USER"))) return user->home_dir;
    if (auto user = user_by_optional_name(env_text("DIZIZORED_D2ADU_USER"))) return user->home_dir;
    if (auto text = env_text("DIZIZORED_D2ADU_UID")) {
        if (auto uid = parse_uid_text(*text)) {
            if (auto user = user_by_uid(*uid)) return user->home_dir;
        }
    }
    if (const char* home = std::getenv("HOME")) return fs::path(home);
    if (auto user = user_by_uid(static_cast<std::uint32_t>(::getuid()))) return user->home_dir;
    return "/";
}

fs::path config_dir() { return effective_home_dir() / ".config" / kConfigDirName; }

// The uid and gid are found independently, and the password database is asked only when one is
// lacking. With SUDO_UID=1000, no gid variable and a named user of 1001/1001 the result is
// 1000/1001.
std::optional<DesktopIdentity> desktop_identity() {
    auto uid = nonzero_id_from("DIZIZORED_D2ADU_UID", "SUDO_UID");
    auto gid = nonzero_id_from("DIZIZORED_D2ADU_GID", "SUDO_GID");
    if (uid && gid) return DesktopIdentity{*uid, *gid};
    auto name = env_text("DIZIZORED_D2ADU_USER");
    if (!name) name = env_text("SUDO_USER");
    auto user = user_by_optional_name(name);
    if (!user) return std::nullopt;
    return DesktopIdentity{uid.value_or(user->uid), gid.value_or(user->gid)};
}

std::optional<fs::path> desktop_runtime_dir(bool running_as_root) {
    if (!running_as_root) return std::nullopt;
    // The digits go into the path as they stand, with no password lookup. When that directory does
    // not exist, the uid behind SUDO_USER gets a second try.
    if (auto text = env_text("SUDO_UID"); text && is_ascii_digits(*text)) {
        std::string candidate = "/run/user/" + *text;
        if (path_exists(candidate)) return fs::path(candidate) / kUserDirName;
    }
    if (auto user = user_by_optional_name(env_text("SUDO_USER"))) {
        std::string candidate = "/run/user/" + std::to_string(user->uid);
        if (path_exists(candidate)) return fs::path(candidate) / kUserDirName;
    }
    return std::nullopt;
}

std::optional<fs::path> desktop_cache_dir() {
    const char* raw_home = std::getenv("HOME");
    // A HOME that trimmed_utf8_text gives no text for is treated like an unset one, and the sudo
    // user's home is looked up instead.
    std::string home = raw_home ? trimmed_utf8_text(raw_home).value_or("") : "";
    if (!home.empty() && home != "/root") return cache_dir_below(home);
    if (auto text = env_text("SUDO_UID"); text && is_ascii_digits(*text)) {
        // All digits can still be too large: "99999999999" does not fit 32 bits, and the search
        // goes on with SUDO_USER.
        if (auto uid = parse_uid_text(*text)) {
            if (auto user = user_by_uid(*uid)) return cache_dir_below(user->home_dir);
        }
    }
    if (auto user = user_by_optional_name(env_text("SUDO_USER"))) return cache_dir_below(user->home_dir);
    return std::nullopt;
}

// The desktop user can write below the home, so every step below it goes through a directory
// handle opened without following links: a link planted there could otherwise make root hand
// over its own directories. Everything is opened and checked before any owner changes.
void hand_path_to_desktop_user(const fs::path& path, bool with_parents) {
    if (::geteuid() != 0) return;
    auto identity = desktop_identity();
    if (!identity) return;
    auto path_names = absolute_names(path.native());
    if (!path_names) return;

    // Compares whole names, so "/home/ann" contains "/home/ann/x" but not "/home/anna/x", which a
    // text prefix would accept.
    auto inside = [&](const std::vector<std::string>& base) {
        return base.size() <= path_names->size() && std::equal(base.begin(), base.end(), path_names->begin());
    };
    std::vector<std::string> base_names;
    bool collect_parents = with_parents;
    // A home of "/" has no names and therefore contains every path. It is chosen here and then
    // refused by open_hand_over_base, so the /run/user branch is not tried in that case.
    if (auto home_names = absolute_names(effective_home_dir().native()); home_names && inside(*home_names)) {
        base_names = std::move(*home_names);
    } else if (std::vector<std::string> run_names{"run", "user", std::to_string(identity->uid)}; inside(run_names)) {
        base_names = std::move(run_names);
        // Directories between /run/user/<uid> and the path are still opened and checked, but they
        // keep their owner whatever with_parents says.
        collect_parents = false;
    } else {
        return;
    }
    if (path_names->size() == base_names.size()) return;  // the base itself never changes owner

    UniqueFd base = open_hand_over_base(base_names, identity->uid);
    if (!base) return;
    std::vector<UniqueFd> parents;
    // A borrowed descriptor number: base and the entries of parents own the handles. Moving a
    // UniqueFd into the vector keeps its number valid for the next openat.
    int parent = base.get();
    // Opens all levels between the base and the last name. With base home, ann and path home, ann,
    // .cache, d, f it opens .cache and d and leaves f for the step below.
    for (std::size_t i = base_names.size(); i + 1 < path_names->size(); ++i) {
        UniqueFd next(::openat(parent, (*path_names)[i].c_str(), kDirFlags));
        if (!next) return;
        parent = next.get();
        parents.push_back(std::move(next));
    }
    // The file is checked and handed over through one descriptor: a name checked first and
    // changed by name afterwards could meanwhile be swapped for a link to a file of root's.
    const std::string& last = path_names->back();
    // O_PATH gives a handle without opening the file for reading or writing. Together with
    // O_NOFOLLOW it opens a link itself instead of failing, which is why the link test below is
    // needed.
    UniqueFd file(::openat(parent, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return;
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) return;
    if (S_ISLNK(info.st_mode)) return;
    // A second link to a regular file may lead anywhere, e.g. to a file of root's.
    if (!S_ISDIR(info.st_mode) && info.st_nlink > 1) return;

    // Owners change from here on, and a failed change does not stop the others. The last entry
    // needs fchownat with an empty name, because fchown does not accept an O_PATH descriptor.
    if (collect_parents) {
        for (const auto& directory : parents) (void)::fchown(directory.get(), identity->uid, identity->gid);
    }
    (void)::fchownat(file.get(), "", identity->uid, identity->gid, AT_EMPTY_PATH);
}

// ---- Safe directories ----

Result<UniqueFd> open_dir_nofollow(const fs::path& path) {
    // A relative path starts here as well, so "a/b" opens "/a/b"; the working directory plays no
    // part.
    UniqueFd current(::open("/", kDirFlags));
    if (!current) return fail(last_os_error_text());
    for (const auto& part : path_parts(path.native())) {
        if (part.kind == PartKind::root) continue;
        if (part.kind != PartKind::name) return fail("path component is not a plain name: " + std::string(part.text));
        if (has_nul(part.text)) return fail("path component contains NUL");
        UniqueFd next(::openat(current.get(), std::string(part.text).c_str(), kDirFlags));
        if (!next) return fail(last_os_error_text());
        current = std::move(next);
    }
    return current;
}

namespace {

// Symbolic links a walk follows at most, as the kernel's own path resolution.
constexpr int kMaxLinksFollowed = 40;

// The names of a path in order ("." and empty names left out).
void push_names_front(std::deque<std::string>& pending, std::string_view path) {
    std::vector<std::string> names;
    for (const auto& part : path_parts(path)) {
        if (part.kind == PartKind::name || part.kind == PartKind::parent) names.emplace_back(part.text);
    }
    // The names go before those still waiting: with c pending, a link to "x/y" leaves x, y, c.
    // Unlike in open_dir_nofollow, ".." is kept and resolved by the walk.
    pending.insert(pending.begin(), names.begin(), names.end());
}

// A link in dir can only have been made by root or by us when dir belongs to one of them and
// no one else may write to it.
bool link_placed_by_trusted_user(int dir) {
    struct stat info{};
    if (::fstat(dir, &info) != 0) return false;
    // The sticky bit makes no difference: a directory of root's with mode 0755 passes, while 0775
    // and the 1777 usual for /tmp do not.
    bool trusted_owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return trusted_owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> link_target(int dir, const std::string& name) {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t length = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    // readlinkat cuts a long target without an error and adds no NUL. A result that fills the
    // whole buffer may have been cut and is refused.
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

Result<UniqueFd> open_dir_creating(const fs::path& directory, mode_t mode) {
    const std::string& text = directory.native();
    if (has_nul(text)) return fail(os_error_text(EINVAL));
    constexpr int kFollowingDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The starting directory is opened by the flags that follow links; the rules on links apply to
    // the names below it.
    UniqueFd current(::open(text.starts_with('/') ? "/" : ".", kFollowingDirFlags));
    if (!current) return fail(last_os_error_text());
    std::deque<std::string> pending;
    push_names_front(pending, text);
    int links_followed = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        // Creating first and accepting EEXIST leaves no gap between a test and the creation.
        // EEXIST may also mean a file or a link, which the openat below sorts out.
        if (name != ".." && ::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
            return fail(last_os_error_text());
        }
        UniqueFd next(::openat(current.get(), name.c_str(), kDirFlags));
        if (next) {
            current = std::move(next);
            continue;
        }
        // Saved because fstatat may overwrite errno; when the name is no link, this first error is
        // the one to report, such as ENOTDIR for a regular file.
        int error = errno;
        struct stat info{};
        bool is_link = ::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        if (!is_link) return fail(os_error_text(error));
        // The limit lets 40 links through and fails at the 41st, which also ends a loop of links
        // pointing at each other.
        if (!link_placed_by_trusted_user(current.get()) || ++links_followed > kMaxLinksFollowed) {
            return fail(os_error_text(ELOOP));
        }
        auto target = link_target(current.get(), name);
        if (!target || target->empty() || has_nul(*target)) return fail(os_error_text(ELOOP));
        // An absolute target starts again at "/". For a relative one current is still the
        // directory holding the link, which is where such a target is resolved from.
        if (target->starts_with('/')) {
            current = UniqueFd(::open("/", kFollowingDirFlags));
            if (!current) return fail(last_os_error_text());
        }
        // Names from a link target go through the same loop, so missing directories in the target
        // are created and further links in it are checked and counted.
        push_names_front(pending, *target);
    }
    return current;
}

Result<std::optional<UniqueFd>> open_dir_component(int dir, std::string_view name) {
    if (has_nul(name)) return fail("directory name contains NUL");
    UniqueFd opened(::openat(dir, std::string(name).c_str(), kDirFlags));
    if (opened) return std::optional<UniqueFd>(std::move(opened));
    // Just a missing entry is the empty success. A link, a plain file or a denied open is an
    // error, so callers can tell "not set up" from "refused".
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(last_os_error_text());
}

// Takes an open handle instead of a path, so the directory whose owner is checked cannot be
// exchanged before it is used.
Status check_dir_owner(int dir, std::uint32_t uid, std::string_view what) {
    struct stat info{};
    if (::fstat(dir, &info) != 0) return fail("cannot inspect " + std::string(what) + ": " + last_os_error_text());
    if (info.st_uid != uid) {
        return fail("refusing unsafe " + std::string(what) + ": expected uid " + std::to_string(uid) + ", found uid " +
                    std::to_string(info.st_uid));
    }
    return {};
}

Result<std::optional<UniqueFd>> open_config_dir_safely(const fs::path& home, std::uint32_t uid) {
    const std::string shown = home.string();
    if (has_nul(home.native())) return fail("cannot resolve desktop home " + shown + ": " + os_error_text(EINVAL));
    // Links in the home path are resolved once here, then the result is walked without following
    // any. A component replaced by a link in between makes that walk fail.
    char* resolved = ::realpath(home.c_str(), nullptr);
    if (resolved == nullptr) return fail("cannot resolve desktop home " + shown + ": " + last_os_error_text());
    std::string canonical(resolved);
    std::free(resolved);

    auto home_dir = open_dir_nofollow(canonical);
    if (!home_dir) return fail("cannot safely open desktop home " + shown + ": " + home_dir.error());
    if (auto owner = check_dir_owner(home_dir->get(), uid, "desktop home"); !owner) return fail(owner.error());

    auto dot_config = open_dir_component(home_dir->get(), ".config");
    if (!dot_config) return fail("refusing unsafe .config directory: " + dot_config.error());
    // An empty result means nothing is configured yet and is passed on as success; callers must
    // test it before using the handle.
    if (!*dot_config) return std::optional<UniqueFd>();
    if (auto owner = check_dir_owner((*dot_config)->get(), uid, ".config directory"); !owner) return fail(owner.error());

    auto product = open_dir_component((*dot_config)->get(), kConfigDirName);
    if (!product) return fail("refusing unsafe Dizizored config directory: " + product.error());
    if (!*product) return std::optional<UniqueFd>();
    if (auto owner = check_dir_owner((*product)->get(), uid, "Dizizored config directory"); !owner) {
        return fail(owner.error());
    }
    return std::move(product.value());
}

Result<DesktopConfigDir> require_desktop_identity() {
    auto identity = desktop_identity();
    if (!identity) return fail("desktop user identity is unavailable");
    auto dir = open_config_dir_safely(effective_home_dir(), identity->uid);
    if (!dir) return fail(dir.error());
    return DesktopConfigDir{std::move(dir.value()), *identity};
}

// ---- Stop markers ----

namespace {

Status install_marker_as_user(const fs::path& path, std::string_view contents) {
    if (has_nul(path.native())) return fail("marker path contains NUL");
    if (path.has_parent_path()) {
        // The error is dropped because the open below fails as well when the directory is still
        // missing, and reports the reason.
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return fail(last_os_error_text());
    if (!write_all(file.get(), contents.data(), contents.size())) return fail(last_os_error_text());
    return {};
}

// Writes a temporary file in the checked configuration directory and renames it over the
// marker, so the marker appears whole or not at all.
Status install_marker_as_root(std::string_view marker_name, std::string_view contents) {
    auto config = require_desktop_identity();
    if (!config) return fail(config.error());
    if (!config->dir) return {};  // no configuration directory: nobody runs a job to stop
    if (has_nul(marker_name)) return fail("marker name contains NUL");
    const int dir = config->dir->get();
    const std::string marker(marker_name);
    // Lies in the same directory as the marker, so the rename stays within one file system: "stop"
    // is first written as ".stop.tmp".
    const std::string temporary = "." + marker + ".tmp";

    (void)::unlinkat(dir, temporary.c_str(), 0);
    // A leftover from an earlier run was just removed. O_EXCL makes the call fail if something
    // takes the name again, instead of writing into a file someone else made.
    UniqueFd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("cannot safely create stop marker: " + last_os_error_text());
    auto abandon = [&](const std::string& what) {
        // The message is built first, since closing and unlinking may change errno.
        std::string message = what + last_os_error_text();
        file.reset();
        (void)::unlinkat(dir, temporary.c_str(), 0);
        return fail(std::move(message));
    };
    const DesktopIdentity& identity = config->identity;
    // Done before the rename, so the marker never appears under its final name while still owned
    // by root.
    if (::fchown(file.get(), identity.uid, identity.gid) != 0) return abandon("cannot prepare stop marker: ");
    if (!write_all(file.get(), contents.data(), contents.size())) return abandon("cannot write stop marker: ");
    file.reset();
    if (::renameat(dir, temporary.c_str(), dir, marker.c_str()) != 0) return abandon("cannot install stop marker: ");
    return {};
}

}  // namespace

Status install_stop_marker(const fs::path& path, std::string_view contents) {
    if (::geteuid() != 0) return install_marker_as_user(path, contents);
    auto name = final_name(path);
    // A path without a plain final name, such as "/", installs nothing and counts as success.
    if (!name) return {};
    return install_marker_as_root(*name, contents);
}

Status remove_stop_marker(const fs::path& path) {
    if (::geteuid() != 0) {
        if (has_nul(path.native())) return fail("marker path contains NUL");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
        return {};
    }
    // As root the directory part of path is ignored; the name alone is looked up in the checked
    // configuration directory.
    auto name = final_name(path);
    if (!name) return fail("marker path has no file name");
    auto config = require_desktop_identity();
    if (!config) return fail(config.error());
    if (!config->dir) return {};
    if (has_nul(*name)) return fail("marker name contains NUL");
    if (::unlinkat(config->dir->get(), std::string(*name).c_str(), 0) != 0 && errno != ENOENT) {
        return fail(last_os_error_text());
    }
    return {};
}
