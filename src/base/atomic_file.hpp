// Atomic replacement of a small file: a new file with an exclusive random name in the same
// directory, then a rename over the target, so readers see the old or the new whole file.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <string_view>
#include <vector>

struct AtomicWriteFailure {
    enum class Step { no_parent, create_directory, create_temporary, write, sync, rename };
    Step step;
    std::string directory;  // the parent directory of the target
    std::string error;      // the system error text ("<strerror> (os error N)")
};

struct AtomicWriteOptions {
    bool sync = false;  // fsync the temporary file before the rename
};

// How the new file of a frequent writer takes the target's place.
struct AtomicReplacement {
    // Owner given to the temporary file before it takes the target's place, so that a reader of
    // that owner never finds the target unreadable. A failure to change it is not an error.
    std::optional<std::pair<uid_t, gid_t>> owner;
    // Swap the new file with an existing regular target (RENAME_EXCHANGE), then remove the old
    // one: ext4 writes a file's data out to disk before renaming it over an existing file,
    // which costs a frequent writer a disk round trip. Only for files that need not survive a
    // crash whole; readers still see the old or the new content, never a mix.
    bool swap_in = false;
};

// mkdir -p with mode 0755, whatever the umask: a root-owned state directory never becomes
// writable by others. False with error_number set when a component cannot be made or the
// result is not a directory.
bool create_directories_0755(const std::string& directory, int& error_number);

// Writes content to path atomically. Missing parent directories are created with mode 0755;
// the temporary file is ".tmp" + 6 random letters or digits, created exclusively with mode
// 0600 (so the target ends owner-only), never through a symbolic link, and removed again after
// any failure. nullopt on success.
std::optional<AtomicWriteFailure> write_file_atomically(const std::string& path, const std::string& content,
                                                        AtomicWriteOptions options = {});

// write_file_atomically into an open directory: the temporary file and the rename stay inside
// that directory, whatever its path names meanwhile. directory only names it in failures.
std::optional<AtomicWriteFailure> write_file_atomically_in(int directory_fd, const std::string& directory,
                                                           const std::string& file_name, const std::string& content,
                                                           AtomicWriteOptions options = {},
                                                           const AtomicReplacement& replacement = {});

// The parent directory of path as the writers use it: "." for a bare name, nullopt when path
// is empty or the root.
std::optional<std::string> parent_directory_of(const std::string& path);

// Whether name is one of the temporary names above (".tmp" + 6 letters or digits).
bool is_temporary_file_name(std::string_view name);

// Removes what interrupted writes left in directory: regular files of this process's user
// whose names are temporary names; nothing else is touched. The names removed, in directory
// order (none when the directory cannot be opened).
std::vector<std::string> remove_leftover_temporary_files(const std::string& directory);
