/*
 * Sends a state text as one datagram to the unix socket NOTIFY_SOCKET names, with a new descriptor
 * per call, so nothing is shared between calls; failures are either returned or logged.
 */
#include "front/notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/log.hpp"
#include "base/sys.hpp"

bool notify_socket_configured() { return nonempty_env("NOTIFY_SOCKET") != nullptr; }

Status send_systemd_notification(std::string_view state) {
    const char* value = nonempty_env("NOTIFY_SOCKET");
    if (value == nullptr) return {};
    std::string path(value);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A filesystem path needs a byte for its terminating NUL, an abstract name does not: of
    // Linux's 108-byte sun_path they may fill 107 and 108.
    if (path.size() > sizeof address.sun_path - (path[0] == '@' ? 0 : 1)) {
        return fail("NOTIFY_SOCKET is too long for a socket address: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Every byte the length covers belongs to an abstract name, so sizeof address would name a
    // different, zero-padded socket.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // abstract namespace: no terminating NUL counted
    } else {
        // Counts the NUL that the zeroed address already holds after the path.
        length += 1;
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(last_os_error_text());
    for (;;) {
        if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&address), length) >= 0) {
            return {};
        }
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

void notify_systemd(std::string_view state) {
    if (auto sent = send_systemd_notification(state); !sent) {
        log_message("WARN", "systemd notification " + std::string(state) + " not sent: " + sent.error());
    }
}
