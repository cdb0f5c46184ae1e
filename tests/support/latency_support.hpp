// Test support: a datagram handled as the daemon's receiver handles one that arrives now.
#pragma once

#include <mutex>
#include <string_view>

#include "profile/latency_rx.hpp"

namespace vztest {

// Parses the bytes and, for a timing datagram, records it under the state's mutex with the
// monotonic time read after taking the lock. True when stored.
inline bool handle_latency_datagram(LatencyReceiverState& state, std::string_view bytes) {
    auto datagram = parse_timing_datagram(bytes);
    if (!datagram) return false;
    std::lock_guard lock(state.mutex);
    return record_timing_datagram(state, std::move(*datagram), monotonic_seconds());
}

}  // namespace vztest
