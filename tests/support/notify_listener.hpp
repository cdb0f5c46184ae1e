// Test support: a datagram socket standing in for the service manager's notification socket
// (NOTIFY_SOCKET). A path starting with '@' names an abstract socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace vztest {

class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) return;
        socklen_t length = sizeof address;
        if (path[0] == '@') {
            std::memcpy(address.sun_path + 1, path.data() + 1, path.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        } else {
            std::memcpy(address.sun_path, path.data(), path.size());
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        address_ = address;
        address_length_ = length;
    }
    ~NotifyListener() { ::close(fd_); }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool bound() const { return bound_; }

    // The next message, none when nothing came within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Queues datagrams of its own until its queue is full, as that of a service manager that has
    // stopped reading is: a blocking send to it waits until someone reads. The count queued.
    std::size_t fill() {
        int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::size_t queued = 0;
        while (::sendto(sender, "FILLER=1", 8, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address_),
                        address_length_) == 8) {
            ++queued;
        }
        ::close(sender);
        return queued;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    sockaddr_un address_{};
    socklen_t address_length_ = 0;
};

}  // namespace vztest
