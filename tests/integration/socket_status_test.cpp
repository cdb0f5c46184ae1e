// The status answer of an idle daemon, byte for byte, and the savings files it reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "support/process.hpp"

namespace {

using namespace vztest;

// The version and build of "vuzazazide <version> (<build>)", the binary's --version line.
std::pair<std::string, std::string> version_and_build() {
    // Asks the same binary that the tests start, so the expected values follow each build without
    // edits here.
    std::string line = run_command(VZ_DAEMON_BINARY, {"--version"}).out;
    const std::string prefix = "vuzazazide ";
    const std::size_t open = line.find(" (");
    // All three parts must be there before the positions below make sense. Otherwise the question
    // marks make the status comparison fail with a readable difference.
    if (!line.starts_with(prefix) || open == std::string::npos || !line.ends_with(")\n")) return {"?", "?"};
    // For "vuzazazide 1.2 (abc)\n" the prefix is 11 long, open is 14 and the size is 21. The
    // version is 3 characters from 11, and the build is 21 - 14 - 4 = 3 characters from 16. The 4
    // covers the space, both parentheses and the newline.
    return {line.substr(prefix.size(), open - prefix.size()), line.substr(open + 2, line.size() - open - 4)};
}

// Compares whole answers three times, so a value that moved with time or counted requests would
// fail it.
TEST(SocketStatus, IdleDaemonAnswersItsInformationAndDeepSleepState) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    // The status tells what --version tells.
    const auto [version, build] = version_and_build();
    // Only version and build are filled in. A new capability, a protocol change or a reordered key
    // has to be entered here by hand.
    const std::string expected =
        std::string(R"({"ok":true,"result":{"state":"idle","active_job":null,"version":")") + version +
        R"(","build":")" + build +
        R"(","protocol_major":2,"protocol_minor":0,"capabilities":["client-identity-v1","deep-sleep-status-v1",)"
        R"("energy-savings-v1","game-runtime-v1","launcher-sessions-v1","gpu-capabilities-v1","gpu-telemetry-v1",)"
        R"("gpu-vf-snapshot-v1","gpu-writes-v1","runtime-spec-v1","scan-stream-v1","verification-stream-v1"],)"
        // The test daemon's GPU is a desktop one: the watcher leaves it alone and takes no census.
        R"("deep_sleep":{"state":"desktop","reason":"driver reports runtime D3 disabled or unsupported",)"
        R"("pci_addr":"0000:01:00.0","runtime_status":"active","runtime_active_ms":1000,"runtime_suspended_ms":0,)"
        R"("autostart_deferred":false,"suspended_observed":false,"parked":false,)"
        R"("daemon":{"engine_attached":false,"rpc_backends":0}}}})";
    EXPECT_EQ(client.request(R"({"method":"status"})"), expected);
    // The same daemon answers the same way on another connection and on the same one again.
    Client other(daemon.socket_path());
    // Asked while the first connection is still open, so the two are served side by side.
    EXPECT_EQ(other.request(R"({"method":"status"})"), expected);
    EXPECT_EQ(client.request(R"({"method":"status"})"), expected);
}

// The file with the larger active_seconds is reported whole, and the two are never added up. When
// the winning time is zero, the member is left out.
TEST(SocketStatus, ReportsTheSavingsFileThatCountedLonger) {
    struct Case {
        const char* name;
        // Content of the live file, or none when the file must not exist for this row.
        std::optional<std::string> live;
        std::optional<std::string> persistent;
        std::optional<std::string> reported;  // the energy_savings object, none when left out
    };
    // Takes the numbers as text so that they reach the file exactly as written. The daemon prints
    // them as floating point, so 500 comes back as 500.0.
    auto totals = [](const char* active, const char* saved) {
        return std::string(R"({"format_version":1,"active_seconds":)") + active + R"(,"saved_watt_seconds":)" + saved +
               "}";
    };
    // The equal times row gives the live file the smaller saving, 111 against 300.25, to show that
    // savings do not decide. In the nothing counted row the 7 saved is dropped because its time is
    // 0.
    const Case cases[] = {
        {"persistent counted longer", totals("10", "100.5"), totals("20", "300.25"),
         R"({"active_seconds":20.0,"saved_watt_seconds":300.25})"},
        {"live counted longer", totals("30", "500"), totals("20", "300.25"),
         R"({"active_seconds":30.0,"saved_watt_seconds":500.0})"},
        {"equal times take the live file", totals("20", "111"), totals("20", "300.25"),
         R"({"active_seconds":20.0,"saved_watt_seconds":111.0})"},
        {"live file alone", totals("0.5", "2"), std::nullopt, R"({"active_seconds":0.5,"saved_watt_seconds":2.0})"},
        {"malformed file reads as zeros", totals("3", "4"), "{not json", R"({"active_seconds":3.0,"saved_watt_seconds":4.0})"},
        {"nothing counted", totals("0", "0"), totals("0", "7"), std::nullopt},
        {"no files", std::nullopt, std::nullopt, std::nullopt},
    };
    // One daemon serves all rows while the files change under it, so each status has to reflect
    // the files as they are at that moment.
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string persistent_path = daemon.dir().file("energy-savings.json");
    const std::string live_path = persistent_path + ".live";
    Client client(daemon.socket_path());
    for (const auto& c : cases) {
        // Both files are set in every round, so nothing from the row before can leak into this
        // one.
        for (const auto& [path, content] : {std::pair{live_path, c.live}, std::pair{persistent_path, c.persistent}}) {
            if (content) {
                write_file(path, *content);
            } else {
                ::unlink(path.c_str());
            }
        }
        std::string answer = client.request(R"({"method":"status"})").value_or("");
        // Searches for the name with its colon, whose 17 characters are skipped below to reach the
        // object.
        std::size_t at = answer.find(R"("energy_savings":)");
        if (!c.reported) {
            EXPECT_EQ(at, std::string::npos) << c.name << ": " << answer;
            continue;
        }
        // Without a match the position is npos, and adding 17 to it would wrap around to an
        // unrelated place.
        ASSERT_NE(at, std::string::npos) << c.name << ": " << answer;
        // Cuts out as many characters as the expected object has. Its closing brace is among them,
        // so an extra member would show as a difference.
        EXPECT_EQ(answer.substr(at + 17, c.reported->size()), *c.reported) << c.name;
    }
}

}  // namespace
