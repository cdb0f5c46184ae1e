// Reading small files that another user, a game, a driver or the kernel controls (/proc, sysfs,
// state files): opened non-blocking and close-on-exec, read only when they are regular files,
// and never more than a cap, so a FIFO or a link to /dev/zero in their place can neither hang
// the reading thread nor exhaust its memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct BoundedRead {
    std::size_t max_bytes;
    // O_NOFOLLOW: a symbolic link at the last component is refused (ELOOP).
    bool follow_final_link = true;
};

// The whole content of path. Errors: the system error text of open/read, "not a regular file",
// or "larger than N bytes" when the file holds more than max_bytes.
Result<std::string> read_bounded_file(const std::string& path, BoundedRead limits);

// The same, with the name taken relative to the directory descriptor dir_fd (openat).
Result<std::string> read_bounded_file_at(int dir_fd, const std::string& name, BoundedRead limits);

// Like read_bounded_file, but a missing file (ENOENT) is none instead of an error.
Result<std::optional<std::string>> read_bounded_file_if_present(const std::string& path, BoundedRead limits);
