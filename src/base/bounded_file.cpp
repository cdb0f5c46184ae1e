/*
 * Reads whole files under a byte cap through one shared loop; the public functions differ in how
 * they open the file and in whether absence is an error. The type check runs on the open
 * descriptor, so the file judged is the file read even if its name is replaced meanwhile.
 */
#include "base/bounded_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sys.hpp"

namespace {

int open_flags(const BoundedRead& limits) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block before the type check
    // could refuse it.
    return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (limits.follow_final_link ? 0 : O_NOFOLLOW);
}

Result<std::string> read_open_file(const UniqueFd& file, const BoundedRead& limits) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(last_os_error_text());
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");

    std::string content;
    char chunk[16384];
    for (;;) {
        ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) return content;
        // content never exceeds max_bytes, so the subtraction cannot wrap. With a cap of 20000, a
        // first read of 16384 leaves 3616: 3616 more bytes pass, 3617 fail.
        if (static_cast<std::size_t>(got) > limits.max_bytes - content.size()) {
            return fail("larger than " + std::to_string(limits.max_bytes) + " bytes");
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

Result<std::string> read_bounded_file(const std::string& path, BoundedRead limits) {
    return read_bounded_file_at(AT_FDCWD, path, limits);
}

Result<std::string> read_bounded_file_at(int dir_fd, const std::string& name, BoundedRead limits) {
    UniqueFd file(::openat(dir_fd, name.c_str(), open_flags(limits)));
    if (!file) return fail(last_os_error_text());
    return read_open_file(file, limits);
}

Result<std::optional<std::string>> read_bounded_file_if_present(const std::string& path, BoundedRead limits) {
    UniqueFd file(::open(path.c_str(), open_flags(limits)));
    if (!file) {
        // ENOENT also covers a missing directory on the way to the file.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(last_os_error_text());
    }
    auto content = read_open_file(file, limits);
    if (!content) return fail(content.error());
    return std::optional<std::string>(std::move(*content));
}
