#include "worker/delete.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/paths.hpp"
#include "base/utf8_text.hpp"

namespace fs = std::filesystem;

namespace {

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

// The checked profiles directory: its canonical path, which must be the joined one.
Result<fs::path> profiles_directory() {
    auto home = delete_canonical_path(effective_home_dir().string());
    if (!home) return fail("cannot resolve the effective home directory: " + home.error());
    fs::path joined = *home / ".config" / "Dizizored" / "auto-uv-profiles";
    auto canonical = delete_canonical_path(joined.string());
    if (!canonical) return fail("cannot resolve the Auto-UV profiles directory: " + canonical.error());
    if (*canonical != joined) {
        return fail("Auto-UV profiles directory must not resolve through a symlink: " + joined.string());
    }
    return joined;
}

// The canonical file a requested path names, after every check.
Result<fs::path> checked_profile(const std::string& path, const fs::path& directory) {
    if (path.empty() || path.front() != '/') return fail("profile path must be absolute: " + path);
    // The file system takes C strings: a NUL would silently cut the path short.
    if (path.find('\0') != std::string::npos) return fail("profile path must not contain a NUL byte: " + path);
    auto canonical = delete_canonical_path(path);
    if (!canonical) return fail("cannot resolve profile path " + path + ": " + canonical.error());
    if (canonical->parent_path() != directory) {
        return fail("refusing to delete a path outside the Auto-UV profiles directory: " + path);
    }
    if (!has_profile_extension(canonical->filename().string())) {
        return fail("refusing to delete a non-profile file: " + path);
    }
    struct stat info{};
    if (::lstat(canonical->c_str(), &info) != 0) {
        return fail("cannot resolve profile path " + path + ": " + last_os_error_text());
    }
    if (!S_ISREG(info.st_mode)) return fail("profile path is not a regular file: " + path);
    return canonical;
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

    auto directory = profiles_directory();
    if (!directory) return fail(directory.error());
    std::vector<fs::path> doomed;
    for (const auto& path : *paths) {
        auto profile = checked_profile(path.get<std::string>(), *directory);
        if (!profile) return fail(profile.error());
        if (std::find(doomed.begin(), doomed.end(), *profile) == doomed.end()) doomed.push_back(std::move(*profile));
    }

    auto dir = open_dir_nofollow(*directory);
    if (!dir) return fail("cannot open the Auto-UV profiles directory: " + dir.error());
    for (const auto& profile : doomed) {
        std::string name = profile.filename().string();
        if (name.empty() || name.find('\0') != std::string::npos) {
            return fail("failed to delete " + profile.string() + ": invalid file name");
        }
        if (::unlinkat(dir->get(), name.c_str(), 0) == 0) {
            deleted.push_back(profile.string());
        } else if (errno != ENOENT) {
            return fail("failed to delete " + profile.string() + ": " + last_os_error_text());
        }
    }
    return nlohmann::json{{"deleted", deleted}};
}
