// Many clients at once: the daemon raises its descriptor limit, serves up to its connection
// cap, refuses what comes beyond with an error line that reaches even a client that writes
// first, logs that once per window, and serves again once a place is free.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "support/process.hpp"

namespace {

using namespace vztest;

const std::string status_request = R"({"method":"status"})";
const std::string refusal = R"x({"ok":false,"error":"too many client connections (at most 512)"})x";
const std::string cap_log_line = "WARN vuzazazide: refusing client connections: 512 connections are open\n";

bool answers_status(Client& client) {
    return client.request(status_request).value_or("").rfind(R"({"ok":true,)", 0) == 0;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The "Max open files" soft and hard limits of a process.
std::string open_file_limits(pid_t pid) {
    std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    auto line = limits.find("Max open files");
    if (line == std::string::npos) return "";
    std::istringstream fields(limits.substr(line + 14, limits.find('\n', line) - line - 14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
}

TEST(ConnectionCap, RefusesBeyondTheCapAndServesAgainWhenAPlaceFrees) {
    // The daemon starts with a low soft limit, far below what its connections need.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_GE(original.rlim_max, 2048u) << "the test needs a hard limit of at least 2048 descriptors";
    rlimit low = original;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Daemon daemon;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    std::string hard = std::to_string(original.rlim_max);
    EXPECT_EQ(open_file_limits(daemon.pid()), hard + " " + hard);

    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < 512; ++i) {
        clients.push_back(std::make_unique<Client>(daemon.socket_path()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Clients are accepted in order: an answer to the last means all of them hold a place.
    ASSERT_TRUE(answers_status(*clients.back()));

    for (int burst = 0; burst < 20; ++burst) {
        Client extra(daemon.socket_path());
        ASSERT_TRUE(extra.connected());
        if (burst % 2 == 1) {
            // As socat does: the request is written before anything is read, here once the
            // refusal is already there to read. The connection is still open to take it.
            pollfd answer{extra.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&answer, 1, 20000), 1) << burst;
            EXPECT_TRUE(extra.send_raw(status_request + "\n")) << burst << ": " << std::strerror(errno);
        }
        EXPECT_EQ(extra.read_line(), refusal) << burst;
        EXPECT_TRUE(extra.closed_by_server()) << burst;
    }
    EXPECT_EQ(occurrences(daemon.stderr_text(), cap_log_line), 1u) << daemon.stderr_text();
    EXPECT_TRUE(answers_status(*clients.front()));

    // A closed connection gives its place back.
    clients.front().reset();
    EXPECT_TRUE(eventually([&] {
        Client again(daemon.socket_path());
        return again.connected() && answers_status(again);
    }));
    EXPECT_FALSE(daemon.exited());
}

}  // namespace
