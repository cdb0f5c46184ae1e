// The status answer of an idle daemon, byte for byte.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using namespace vztest;

TEST(SocketStatus, IdleDaemonAnswersItsInformationOnly) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const std::string expected =
        std::string(R"({"ok":true,"result":{"state":"idle","active_job":null,"version":"0.8.3","build":")") +
        VZ_BUILD_ID +
        R"(","protocol_major":2,"protocol_minor":0,"capabilities":["client-identity-v1","deep-sleep-status-v1",)"
        R"("energy-savings-v1","game-runtime-v1","launcher-sessions-v1","gpu-capabilities-v1","gpu-telemetry-v1",)"
        R"("gpu-vf-snapshot-v1","gpu-writes-v1","runtime-spec-v1","scan-stream-v1","verification-stream-v1"]}})";
    EXPECT_EQ(client.request(R"({"method":"status"})"), expected);
    // The same daemon answers the same way on another connection and on the same one again.
    Client other(daemon.socket_path());
    EXPECT_EQ(other.request(R"({"method":"status"})"), expected);
    EXPECT_EQ(client.request(R"({"method":"status"})"), expected);
}

}  // namespace
