/*
 * Wraps system calls for descriptors, processes, the environment and the descriptor limit.
 * raise_descriptor_limit returns its error as text, while write_all and open_process_fd leave it
 * in errno, which the caller must read before another call changes it.
 */
#include "base/sys.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include "base/utf8_text.hpp"

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

void UniqueFd::reset(int fd) {
    // A negative fd_ means nothing is owned, so an empty or moved-from object closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd open_process_fd(pid_t pid) {
    // The kernel would answer EINVAL here; ESRCH makes it look like a process that is gone.
    if (pid <= 0) {
        errno = ESRCH;
        return {};
    }
    return UniqueFd(::pidfd_open(pid, 0));
}

bool process_has_ended(int pidfd) {
    pollfd check{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&check, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // With a zero timeout, 0 means still running, 1 ended and -1 a failed poll, which counts as
    // ended. poll skips a negative descriptor and returns 0, so the caller must check that the
    // descriptor is valid first.
    return ready != 0;
}

// The pointer leads into the environment itself and may go stale once the variable is changed.
const char* nonempty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    auto text = trimmed_utf8_text(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

Status raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(last_os_error_text());
    // Raising the soft limit as far as the hard one needs no privilege.
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(last_os_error_text());
    return {};
}
