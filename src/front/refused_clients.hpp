// Refused clients, kept open for a moment after their refusal line so that it reaches them. A
// client that writes its request before it reads (socat, a shell pipe) would otherwise find the
// connection closed, fail its write with a broken pipe and never read why it was refused.
//
// The daemon's writing side is shut as the client is handed over, so the client reads the
// refusal and then the end of the stream. Its socket is closed once its first line or its
// hang-up is seen, or when its time is up. No thread waits on them: the accept loop polls them
// beside the listening socket. At most max_refused_clients are kept; a new one closes the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <poll.h>
#include <span>
#include <vector>

#include "base/sys.hpp"

inline constexpr std::size_t max_refused_clients = 64;
inline constexpr std::chrono::milliseconds refused_client_linger{1500};

class RefusedClients {
public:
    using Clock = std::chrono::steady_clock;

    // Takes a client whose refusal line has been written.
    void add(UniqueFd client, Clock::time_point now);

    // Appends one poll entry per client kept, in their order.
    void append_polls(std::vector<pollfd>& polls) const;

    // Reads what the clients of the entries append_polls gave sent (their events filled in by
    // poll), and closes those that are done or whose time is up. No client may be added between
    // append_polls and this call.
    void handle(std::span<const pollfd> polls, Clock::time_point now);

    // When the first kept client's time is up.
    std::optional<Clock::time_point> next_deadline() const;

    std::size_t size() const { return clients_.size(); }

private:
    struct Refused {
        UniqueFd client;
        Clock::time_point close_at;
    };
    std::deque<Refused> clients_;  // oldest first, so deadlines ascend
};
