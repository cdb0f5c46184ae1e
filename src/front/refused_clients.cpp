#include "front/refused_clients.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

// Most bytes read from one refused client per wake-up: a client that floods its socket costs the
// accept loop no more than this each time.
constexpr std::size_t kRefusedReadPerWake = 64 * 1024;

// Reads what the client sent without waiting; true when nothing more is to be waited for: its
// first line has ended, it has shut down its writing side or hung up, or its socket failed.
bool refused_client_is_done(int client_fd) {
    char chunk[4096];
    for (std::size_t read = 0; read < kRefusedReadPerWake;) {
        ssize_t got = ::recv(client_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        if (got == 0) return true;
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(got)) != nullptr) return true;
        read += static_cast<std::size_t>(got);
    }
    return false;
}

}  // namespace

void RefusedClients::add(UniqueFd client, Clock::time_point now) {
    // The client reads the refusal, then the end of the stream.
    (void)::shutdown(client.get(), SHUT_WR);
    if (clients_.size() >= max_refused_clients) clients_.pop_front();
    clients_.push_back({std::move(client), now + refused_client_linger});
}

void RefusedClients::append_polls(std::vector<pollfd>& polls) const {
    for (const auto& refused : clients_) polls.push_back({refused.client.get(), POLLIN | POLLRDHUP, 0});
}

void RefusedClients::handle(std::span<const pollfd> polls, Clock::time_point now) {
    std::deque<Refused> kept;
    for (std::size_t index = 0; index < clients_.size(); ++index) {
        Refused& refused = clients_[index];
        const bool stirred = index < polls.size() && polls[index].revents != 0;
        if (stirred && refused_client_is_done(refused.client.get())) continue;
        if (refused.close_at <= now) continue;
        kept.push_back(std::move(refused));
    }
    clients_ = std::move(kept);
}

std::optional<RefusedClients::Clock::time_point> RefusedClients::next_deadline() const {
    if (clients_.empty()) return std::nullopt;
    return clients_.front().close_at;
}
