/*
 * Creates the Supervisor with a non-blocking socket pair and runs the loop that sleeps on its
 * receiving end: a byte sent wakes the loop, and closing the sending end stops it.
 */
#include "supervisor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Result<std::shared_ptr<Supervisor>> make_supervisor() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return fail("game watch wake socket: " + last_os_error_text());
    }
    // Both ends get an owner before anything else can fail, so an early return closes them.
    UniqueFd rx(ends[0]);
    UniqueFd tx(ends[1]);
    if (!set_nonblocking(rx.get())) return fail("nonblocking game watch receiver: " + last_os_error_text());
    if (!set_nonblocking(tx.get())) return fail("nonblocking game watch wakeup: " + last_os_error_text());
    auto supervisor = std::make_shared<Supervisor>();
    supervisor->game_watch_wake_rx = std::move(rx);
    supervisor->game_watch_wake_tx = std::move(tx);
    return supervisor;
}

void game_watch_loop(std::weak_ptr<Supervisor> /*supervisor*/, UniqueFd wake_rx) {
    for (;;) {
        pollfd wait{wake_rx.get(), POLLIN, 0};
        int ready = ::poll(&wait, 1, -1);
        if (ready < 0 && errno != EINTR) return;
        char drain[64];
        // Empties the socket so that many wake bytes cost one round. This needs the non-blocking
        // mode: a blocking read would hang here once the bytes are gone.
        while (::read(wake_rx.get(), drain, sizeof drain) > 0) {
        }
        if (wait.revents & (POLLHUP | POLLERR)) return;
    }
}

void recover_persisted_runtime(Supervisor& /*supervisor*/) {}

void recover_sessions_from_proc(unsigned /*uid*/) {}

bool stop_active_engine_for_shutdown(Supervisor& /*supervisor*/) { return false; }
