// Small wrappers over the C library: owned descriptors and system error texts.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"
#include <utility>

// The C library's text for an error number followed by " (os error N)".
std::string os_error_text(int error_number);

// os_error_text of the current errno.
std::string last_os_error_text();

// The socket peer of a connected unix socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A process descriptor (pidfd, always close-on-exec) of pid: readable once the process has
// ended, and a handle that can never name another process that takes the pid over. Invalid,
// with errno set, when it cannot be had; a pid that is not positive names no process (ESRCH).
UniqueFd open_process_fd(pid_t pid);

// Whether the process of a pidfd has ended, without waiting: the descriptor reads as ready, or
// it cannot be polled at all (then nothing is left to watch).
bool process_has_ended(int pidfd);

// The value of an environment variable when it is set and not empty; null otherwise.
const char* nonempty_env(const char* name);

// The variable's value trimmed of Unicode white space when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_text(const char* name);

// Writes every byte to fd, retrying interrupted and short writes. False on any other error.
bool write_all(int fd, const void* data, std::size_t size);

// Raises the soft limit of open descriptors to the hard limit.
Status raise_descriptor_limit();
