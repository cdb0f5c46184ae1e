#include "worker/delete.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "desktop/paths.hpp"
#include "base/utf8_text.hpp"

namespace fs = std::filesystem;

namespace {

// Symbolic links followed inside the profiles directory at most, as the kernel's own limit.
constexpr int kMaxProfileLinks = 40;

Result<fs::path> delete_canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(last_os_error_text());
    fs::path canonical(resolved);
    std::free(resolved);
    return canonical;
}

// A "." that is not the first character, then "json" in any ASCII case.
bool has_profile_extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(extension) || extension.size() != 4) return false;
    return std::equal(extension.begin(), extension.end(), "json",
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// The names of path with "." and ".." taken away as text ("/.." stays "/"), relative names
// resolved against base.
std::vector<std::string> lexical_names(std::string_view path, const std::vector<std::string>& base) {
    std::vector<std::string> names;
    if (path.empty() || path.front() != '/') names = base;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> lexical_names_of(const fs::path& path) { return lexical_names(path.native(), {}); }

// The profiles directory, opened one level at a time from the canonical home without following
// a link: the desktop user owns those levels, and a link planted there must not send root's
// look-ups into directories the user cannot read.
struct ProfilesDirectory {
    fs::path path;  // canonical: the home is resolved and no level below it is a link
    UniqueFd fd;
    // The directory's names as a path may spell it: through the canonical home or through the
    // configured one, which may be a link.
    std::vector<std::vector<std::string>> spellings;
};

Result<ProfilesDirectory> open_profiles_directory() {
    auto home = delete_canonical_path(effective_home_dir().string());
    if (!home) return fail("cannot resolve the effective home directory: " + home.error());
    fs::path joined = *home / ".config" / "Dizizored" / "auto-uv-profiles";
    // A level above the directory that is missing or no directory fails its resolution; the
    // directory itself, once found, fails to open.
    const std::string unresolved = "cannot resolve the Auto-UV profiles directory: ";
    const std::string unopened = "cannot open the Auto-UV profiles directory: ";
    UniqueFd current(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        const int error = errno;
        return fail((error == ENOTDIR ? unresolved : unopened) + os_error_text(error));
    }
    constexpr const char* levels[] = {".config", "Dizizored", "auto-uv-profiles"};
    for (const char* name : levels) {
        struct stat info{};
        if (::fstatat(current.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(unresolved + last_os_error_text());
        }
        if (S_ISLNK(info.st_mode)) {
            return fail("Auto-UV profiles directory must not resolve through a symlink: " + joined.string());
        }
        if (name != levels[2] && !S_ISDIR(info.st_mode)) return fail(unresolved + os_error_text(ENOTDIR));
        UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(unopened + last_os_error_text());
        current = std::move(next);
    }
    std::vector<std::vector<std::string>> spellings{lexical_names_of(joined)};
    auto configured = lexical_names_of(effective_home_dir() / ".config" / "Dizizored" / "auto-uv-profiles");
    if (configured != spellings.front()) spellings.push_back(std::move(configured));
    return ProfilesDirectory{std::move(joined), std::move(current), std::move(spellings)};
}

// The name inside the profiles directory that names (lexical, absolute) points at; none when
// it is not an entry directly inside it.
std::optional<std::string> name_inside(const std::vector<std::string>& names, const ProfilesDirectory& directory) {
    for (const auto& spelling : directory.spellings) {
        if (names.size() == spelling.size() + 1 && std::equal(spelling.begin(), spelling.end(), names.begin())) {
            return names.back();
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_link_at(int dir, const std::string& name) {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t length = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The canonical file a requested path names, after every check. The path is first checked as
// text against the profiles directory, and links are followed only while they stay directly
// inside it: nothing outside the directory is ever looked at, so a file outside answers the
// same whether it exists or not.
Result<fs::path> checked_profile(const std::string& path, const ProfilesDirectory& directory) {
    // Messages quote the path whole up to PATH_MAX, the longest the kernel takes, else an excerpt.
    const std::string quoted = text_excerpt(path, PATH_MAX);
    if (path.empty() || path.front() != '/') return fail("profile path must be absolute: " + quoted);
    // The file system takes C strings: a NUL would silently cut the path short.
    if (path.find('\0') != std::string::npos) return fail("profile path must not contain a NUL byte: " + quoted);
    const std::string outside = "refusing to delete a path outside the Auto-UV profiles directory: " + quoted;
    auto name = name_inside(lexical_names(path, {}), directory);
    if (!name) return fail(outside);

    struct stat info{};
    for (int links = 0;; ++links) {
        if (::fstatat(directory.fd.get(), name->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail("cannot resolve profile path " + quoted + ": " + last_os_error_text());
        }
        if (!S_ISLNK(info.st_mode)) break;
        auto target = links < kMaxProfileLinks ? read_link_at(directory.fd.get(), *name) : std::nullopt;
        if (!target) return fail("cannot resolve profile path " + quoted + ": " + os_error_text(ELOOP));
        name = name_inside(lexical_names(*target, directory.spellings.front()), directory);
        if (!name) return fail(outside);
    }
    // A trailing slash asks for a directory, as the kernel reads it.
    if (path.back() == '/' && !S_ISDIR(info.st_mode)) {
        return fail("cannot resolve profile path " + quoted + ": " + os_error_text(ENOTDIR));
    }
    if (!has_profile_extension(*name)) return fail("refusing to delete a non-profile file: " + quoted);
    if (!S_ISREG(info.st_mode)) return fail("profile path is not a regular file: " + quoted);
    return directory.path / *name;
}

}  // namespace

Result<nlohmann::json> delete_auto_uv_profiles(const nlohmann::json* paths) {
    const char* list_error = "profile paths must be a JSON string list";
    if (paths == nullptr || !paths->is_array()) return fail(list_error);
    if (!std::all_of(paths->begin(), paths->end(), [](const auto& path) { return path.is_string(); })) {
        return fail(list_error);
    }
    nlohmann::json deleted = nlohmann::json::array();
    if (paths->empty()) return nlohmann::json{{"deleted", deleted}};

    auto directory = open_profiles_directory();
    if (!directory) return fail(directory.error());
    std::vector<fs::path> doomed;
    for (const auto& path : *paths) {
        auto profile = checked_profile(path.get<std::string>(), *directory);
        if (!profile) return fail(profile.error());
        if (std::find(doomed.begin(), doomed.end(), *profile) == doomed.end()) doomed.push_back(std::move(*profile));
    }

    for (const auto& profile : doomed) {
        std::string name = profile.filename().string();
        if (name.empty() || name.find('\0') != std::string::npos) {
            return fail("failed to delete " + profile.string() + ": invalid file name");
        }
        if (::unlinkat(directory->fd.get(), name.c_str(), 0) == 0) {
            deleted.push_back(profile.string());
        } else if (errno != ENOENT) {
            return fail("failed to delete " + profile.string() + ": " + last_os_error_text());
        }
    }
    return nlohmann::json{{"deleted", deleted}};
}
