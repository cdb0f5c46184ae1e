/*
 * Replaces files by writing a randomly named neighbour and moving it over the target in one step.
 * write_file_atomically prepares and opens the parent directory, then hands over to
 * write_file_atomically_in, which works relative to that descriptor: create, write, optionally
 * sync and change owner, then swap or rename. The cleanup function recognises leftovers by the
 * same prefix, length and alphabet that the name generator uses, so changing these leaves files
 * from earlier interrupted writes unrecognised.
 */
#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sys.hpp"

namespace {

constexpr std::string_view temporary_prefix = ".tmp";
constexpr std::size_t temporary_suffix_length = 6;
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_temporary_name() {
    // One generator per thread, seeded once, needs no lock. A repeated name does no harm: the
    // exclusive create refuses it and the caller draws again.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the closing NUL: 63 - 2 = 61, the index of the
    // last of 62 characters.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string name(temporary_prefix);
    for (std::size_t i = 0; i < temporary_suffix_length; ++i) name += alphabet[pick(generator)];
    return name;
}

}  // namespace

// mkdir -p with mode 0755: a root-owned state directory must never become writable by others,
// whatever the process umask.
bool create_directories_0755(const std::string& directory, int& error_number) {
    std::filesystem::path path(directory);
    std::filesystem::path built;
    // Builds the path one component at a time: "/a/b" tries "/", "/a", then "/a/b". Existing
    // directories answer EEXIST and keep the mode they have.
    for (const auto& component : path) {
        built /= component;
        if (::mkdir(built.c_str(), 0755) == 0 || errno == EEXIST) continue;
        error_number = errno;
        return false;
    }
    struct stat info {};
    // mkdir also answers EEXIST when a plain file stands at the path, so the result is checked
    // here. stat follows links, so a link to a directory is accepted.
    if (::stat(directory.c_str(), &info) != 0) {
        error_number = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error_number = ENOTDIR;
        return false;
    }
    return true;
}

// Swaps the temporary file with the target. False when there is no target yet, or the file
// system cannot swap: a plain rename then puts the file in place.
bool swapped_in(int directory_fd, const std::string& temporary, const std::string& file_name) {
    return ::renameat2(directory_fd, temporary.c_str(), directory_fd, file_name.c_str(), RENAME_EXCHANGE) == 0;
}

std::optional<std::string> parent_directory_of(const std::string& path) {
    std::filesystem::path target(path);
    // A path ending in a slash, such as "a/b/", has no file name and gives nullopt too.
    if (path.empty() || !target.has_filename()) return std::nullopt;
    std::string parent = target.parent_path().string();
    return parent.empty() ? "." : parent;
}

std::optional<AtomicWriteFailure> write_file_atomically(const std::string& path, const std::string& content,
                                                        AtomicWriteOptions options) {
    using Step = AtomicWriteFailure::Step;
    auto parent = parent_directory_of(path);
    if (!parent) return AtomicWriteFailure{Step::no_parent, "", ""};
    const std::string& directory = *parent;

    int error_number = 0;
    if (!create_directories_0755(directory, error_number)) {
        return AtomicWriteFailure{Step::create_directory, directory, os_error_text(error_number)};
    }
    UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd) return AtomicWriteFailure{Step::create_temporary, directory, last_os_error_text()};
    return write_file_atomically_in(directory_fd.get(), directory, std::filesystem::path(path).filename().string(),
                                    content, options);
}

std::optional<AtomicWriteFailure> write_file_atomically_in(int directory_fd, const std::string& directory,
                                                           const std::string& file_name, const std::string& content,
                                                           AtomicWriteOptions options,
                                                           const AtomicReplacement& replacement) {
    using Step = AtomicWriteFailure::Step;
    std::string temporary;
    UniqueFd file;
    // Only a name already taken is worth another draw; a different error ends the loop at once,
    // with errno still describing it for the failure below.
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temporary = random_temporary_name();
        file.reset(::openat(directory_fd, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) break;
    }
    if (!file) return AtomicWriteFailure{Step::create_temporary, directory, last_os_error_text()};

    // The error arrives by value because the close and the unlink here can overwrite errno before
    // its text is made.
    auto abandon = [&](Step step, int error) {
        file.reset();
        ::unlinkat(directory_fd, temporary.c_str(), 0);
        return AtomicWriteFailure{step, directory, os_error_text(error)};
    };
    if (!write_all(file.get(), content.data(), content.size())) return abandon(Step::write, errno);
    if (options.sync) {
        int synced;
        do {
            synced = ::fsync(file.get());
        } while (synced != 0 && errno == EINTR);
        if (synced != 0) return abandon(Step::sync, errno);
    }
    if (replacement.owner) (void)::fchown(file.get(), replacement.owner->first, replacement.owner->second);
    // A failed swap, as when no target exists yet, changes nothing and falls through to the plain
    // rename.
    if (replacement.swap_in && swapped_in(directory_fd, temporary, file_name)) {
        // The old file now has the temporary name.
        file.reset();
        // unlinkat without AT_REMOVEDIR refuses a directory, which is how one at the target is
        // noticed after the swap.
        if (::unlinkat(directory_fd, temporary.c_str(), 0) == 0) return std::nullopt;
        int error = errno;
        if (error == EISDIR) {
            // A directory stood at the target, where a rename would have failed: put it back.
            (void)::renameat2(directory_fd, temporary.c_str(), directory_fd, file_name.c_str(), RENAME_EXCHANGE);
            ::unlinkat(directory_fd, temporary.c_str(), 0);
        }
        return AtomicWriteFailure{Step::rename, directory, os_error_text(error)};
    }
    if (::renameat(directory_fd, temporary.c_str(), directory_fd, file_name.c_str()) != 0) {
        return abandon(Step::rename, errno);
    }
    return std::nullopt;
}

bool is_temporary_file_name(std::string_view name) {
    if (name.size() != temporary_prefix.size() + temporary_suffix_length || !name.starts_with(temporary_prefix)) {
        return false;
    }
    std::string_view suffix = name.substr(temporary_prefix.size());
    // The length again leaves out the closing NUL. ".tmpaB3dE9" passes, ".tmpaB3d-9" does not.
    return suffix.find_first_not_of(std::string_view(alphabet, sizeof alphabet - 1)) == std::string_view::npos;
}

std::vector<std::string> remove_leftover_temporary_files(const std::string& directory) {
    std::vector<std::string> removed;
    int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) return removed;
    // On success the stream owns the descriptor: closedir closes it, and until then the loop can
    // still use it for its relative calls.
    DIR* listing = ::fdopendir(directory_fd);
    if (listing == nullptr) {
        ::close(directory_fd);
        return removed;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_file_name(entry->d_name)) continue;
        struct stat info {};
        // Looks at the entry itself, so a symbolic link is seen as a link and left alone by the
        // next check.
        if (::fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        // An entry that cannot be removed is left out of the result, and the sweep goes on.
        if (::unlinkat(directory_fd, entry->d_name, 0) == 0) removed.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return removed;
}
