// Test support: a unix datagram socket bound in a temp directory that collects what the layer
// sends, and the process-wide one the layer's own socket reports to in these tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace layertest {

using namespace std::chrono_literals;

class DatagramReceiver {
public:
    // Binds a datagram socket at path (the directory must exist); aborts the test run when it
    // cannot. The socket file goes with the receiver.
    explicit DatagramReceiver(std::string path);
    ~DatagramReceiver();
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    const std::string& path() const { return path_; }
    // The next datagram, waiting up to timeout; none when nothing arrives.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Everything queued now.
    std::vector<std::string> drain();

private:
    std::string path_;
    int socket_ = -1;
};

// Set up by the test main before any layer code runs: HOME, XDG_RUNTIME_DIR and
// DIZIZORED_LATENCY_SOCKET point into a temp directory, and this receiver is bound at the
// socket path, so every message of the process's layer code arrives here.
DatagramReceiver& process_receiver();
const std::string& process_temp_dir();

// The message parsed; a datagram that is not JSON fails the calling test.
nlohmann::json parse_message(const std::string& datagram);

// Waits (generously) for a message on the process receiver that matches, dropping the others.
std::optional<nlohmann::json> wait_for_message(const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds timeout = 10s);
// A status message with this event and, when given, this device handle text.
std::function<bool(const nlohmann::json&)> status_event(const std::string& event, const std::string& device = "");

// A handle as the messages write it.
std::string handle_text(std::uint64_t value);

}  // namespace layertest
