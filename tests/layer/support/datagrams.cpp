/*
 * Collects the layer's reports from a unix datagram socket and turns them into JSON that tests can
 * match. The constructor binds the socket, receive takes one datagram from its queue, and drain
 * and wait_for_message are built on receive. Reading consumes: a message that one call has taken
 * or skipped is gone for the next.
 */
#include "support/datagrams.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace layertest {

DatagramReceiver::DatagramReceiver(std::string path) : path_(std::move(path)) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes.
    if (socket_ < 0 || path_.size() >= sizeof address.sun_path) std::abort();
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror(("bind " + path_).c_str());
        std::abort();
    }
}

DatagramReceiver::~DatagramReceiver() {
    ::close(socket_);
    ::unlink(path_.c_str());
}

std::optional<std::string> DatagramReceiver::receive(std::chrono::milliseconds timeout) {
    pollfd ready{socket_, POLLIN, 0};
    // Zero is a timeout and a negative result an error; both read as nothing received.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string datagram(65536, '\0');
    // poll has already waited, so the read itself must not block beyond the timeout.
    ssize_t length = ::recv(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (length < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(length));
    return datagram;
}

std::vector<std::string> DatagramReceiver::drain() {
    std::vector<std::string> datagrams;
    while (auto datagram = receive(0ms)) datagrams.push_back(std::move(*datagram));
    return datagrams;
}

nlohmann::json parse_message(const std::string& datagram) {
    // Parsing without exceptions gives a discarded value for bad input, which the check below
    // reports.
    auto message = nlohmann::json::parse(datagram, nullptr, false);
    EXPECT_FALSE(message.is_discarded()) << "not JSON: " << datagram;
    return message;
}

std::optional<nlohmann::json> wait_for_message(const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so a spent deadline has to end here.
        if (left.count() <= 0) return std::nullopt;
        auto datagram = process_receiver().receive(left);
        if (!datagram) return std::nullopt;
        auto message = parse_message(*datagram);
        if (match(message)) return message;
    }
}

std::function<bool(const nlohmann::json&)> status_event(const std::string& event, const std::string& device) {
    return [event, device](const nlohmann::json& message) {
        return message.value("type", "") == "status" && message.value("event", "") == event &&
               (device.empty() || message.value("device", "") == device);
    };
}

// Zero-padded to 16 digits whatever the pointer width: 255 becomes 0x00000000000000ff.
std::string handle_text(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace layertest
