// The readers of a process's identity, the per-launcher rules (against real processes with
// the arguments and environments of each case) and the /proc session scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "sessions/launcher_identity.hpp"
#include "sessions/scan.hpp"
#include "sessions/registry.hpp"
#include "support/process.hpp"
#include "support/session_peer.hpp"

namespace {

using namespace vztest;
using Json = nlohmann::json;
using namespace std::string_literals;

// The piece count is the number of NUL bytes plus one, so a block that ends in a NUL yields a last
// empty piece and an empty block yields one empty piece. Callers that index the result rely on
// position, which is why a piece that is not valid UTF-8 becomes nullopt instead of being dropped.
TEST(LauncherIdentityText, SplitKeepsPositionsAndEmptyPieces) {
    struct Case {
        std::string bytes;
        std::vector<ProcessArgument> pieces;
    };
    // The s suffix matters: without it the string would be built from a plain char pointer and end
    // at the first embedded NUL.
    const Case cases[] = {
        {"", {""}},
        {"game", {"game"}},
        {"a\0b"s, {"a", "b"}},
        {"a\0b\0"s, {"a", "b", ""}},
        {"\0\0"s, {"", "", ""}},
        // Invalid UTF-8 keeps its place, so the next argument never moves up into it.
        {"\xff\0lutris-wrapper\0title\0"s, {std::nullopt, "lutris-wrapper", "title", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_nul_separated(c.bytes), c.pieces) << c.bytes;
}

// A name ends at the first equals sign, so B keeps "x=y" as its value. An entry without an equals
// sign and one whose name is not valid UTF-8 are left out, while E stays with an empty value. A
// appears twice and ends up as 2.
TEST(LauncherIdentityText, EnvironBlockKeepsTheLastOfRepeatedNames) {
    ProcessEnvironment expected{{"A", "2"}, {"B", "x=y"}, {"E", ""}};
    EXPECT_EQ(parse_environ_block("A=1\0B=x=y\0NOEQUALS\0\xff=1\0A=2\0E=\0"s), expected);
}

// The launcher name is matched exactly, including case, and the id after the first colon must not
// be empty. That id may hold further colons, as in "faugus:a:b:c".
TEST(LauncherIdentityText, LauncherAppIds) {
    const std::pair<std::string, bool> cases[] = {
        {"steam:570", true},   {"lutris:my-game", true}, {"heroic:Quail", true}, {"faugus:a:b:c", true},
        {"steam:", false},     {"Steam:570", false},     {"steam", false},       {"epic:1", false},
        {":570", false},       {"", false},              {"steam :1", false},
    };
    for (const auto& [app_id, valid] : cases) EXPECT_EQ(is_valid_launcher_app_id(app_id), valid) << app_id;
}

// Lays out one game file that can be reached by two paths, directly under drive_c and through the
// c: link in the prefix, so the tests can tell comparison of files from comparison of path text.
class ExecutableMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() + "/drive_c/games");
        std::filesystem::create_directories(root() + "/prefix/dosdevices");
        std::filesystem::create_directory_symlink(root() + "/drive_c", root() + "/prefix/dosdevices/c:");
        std::ofstream(root() + "/drive_c/games/game.exe") << "x";
        // Lies outside drive_c but does exist, so the case that aims at it cannot fail merely
        // because the file is missing.
        std::ofstream(root() + "/target") << "x";
    }
    std::string root() const { return dir_.path(); }
    TempDir dir_;
};

TEST_F(ExecutableMatchTest, DrivePathsResolveBelowTheWinePrefix) {
    const std::string prefix = root() + "/prefix";
    const std::string game = root() + "/drive_c/games/game.exe";
    struct Case {
        std::string argv0, wine_prefix, executable;
        bool matches;
    };
    // In the first case C:\games\game.exe becomes prefix/dosdevices/c:/games/game.exe: the drive
    // letter is lowered, backslashes turn into slashes, and the link then leads to the same file
    // as the executable. Without a prefix a drive path has nowhere to resolve, and a relative or
    // empty executable does not match.
    const Case cases[] = {
        {"C:\\games\\game.exe", prefix, game, true},
        {"c:/games/game.exe", prefix + "/", game, true},
        {"C:\\games\\game.exe", "", game, false},
        {"C:\\games\\game.exe", prefix, "games/game.exe", false},
        {"C:\\games\\game.exe", prefix, "", false},
        {game, "", root() + "/prefix/dosdevices/c:/games/game.exe", true},
        {"game.exe", prefix, game, false},
        {"C:\\games\\missing.exe", prefix, game, false},
        // The rest of a drive path is joined as text: a leading "/" cannot leave the prefix.
        {"C:/" + root() + "/target", prefix, root() + "/target", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher_executable_matches(c.argv0, c.wine_prefix, c.executable), c.matches)
            << c.argv0 << " | " << c.wine_prefix << " | " << c.executable;
    }
}

TEST(LauncherIdentity, EachLauncherIsCheckedByWhatTheProcessShows) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/prefix/dosdevices");
    std::filesystem::create_directories(dir.path() + "/drive_d");
    std::filesystem::create_directory_symlink(dir.path() + "/drive_d", dir.path() + "/prefix/dosdevices/d:");
    std::ofstream(dir.path() + "/drive_d/run.exe") << "x";
    const std::string exe = dir.path() + "/drive_d/run.exe";
    // One text covers every mismatch, an unknown launcher such as "epic:570" included. Malformed
    // input gets its own text instead, so "steam570" without a colon reports the app_id and a
    // missing title reports the title.
    const std::string changed = "launcher process identity changed";
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string app_id;
        Json request;
        std::string outcome;  // "match" or the failure text
    };
    // Steam needs a whole argument, so AppId=5700 does not pass for 570. Lutris takes the title
    // from "lutris-wrapper: title" in the first argument or from the argument after a plain
    // wrapper path; the wrapper's own name is not a title. In Faugus cases with FAUGUSID "zz" the
    // id differs from "abc", so the result rests on whether D:\run.exe resolves through WINEPREFIX
    // to the requested executable.
    const std::vector<Case> cases = {
        {"steam id anywhere in argv", {"game", "-windowed", "AppId=570"}, {}, "steam:570", Json::object(), "match"},
        {"steam id only as a prefix", {"game", "AppId=5700"}, {}, "steam:570", Json::object(), changed},
        {"launcher name in capitals", {"game", "AppId=570"}, {}, "STEAM:570", Json::object(), changed},
        {"unknown launcher", {"game", "AppId=570"}, {}, "epic:570", Json::object(), changed},
        {"app id without colon", {"game", "AppId=570"}, {}, "steam570", Json::object(), "invalid app_id"},
        {"heroic by environment", {"game"}, {{"HEROIC_APP_NAME", "Quail"}}, "heroic:Quail", Json::object(), "match"},
        {"heroic other game", {"game"}, {{"HEROIC_APP_NAME", "Crow"}}, "heroic:Quail", Json::object(), changed},
        {"lutris process title", {"lutris-wrapper: My Game"}, {}, "lutris:my-game", {{"title", "My Game"}}, "match"},
        {"lutris plain wrapper", {"/usr/bin/lutris-wrapper", "My Game"}, {}, "lutris:my-game", {{"title", "My Game"}},
         "match"},
        {"lutris wrapper alone", {"lutris-wrapper"}, {}, "lutris:my-game", {{"title", "lutris-wrapper"}}, changed},
        {"lutris other title", {"lutris-wrapper", "Other"}, {}, "lutris:x", {{"title", "My Game"}}, changed},
        {"lutris without title", {"lutris-wrapper: My Game"}, {}, "lutris:x", Json::object(), "invalid title"},
        {"lutris title with control", {"lutris-wrapper: a"}, {}, "lutris:x", {{"title", "a\n"}}, "invalid title"},
        {"lutris invalid first argument keeps its place",
         {"\xff", "lutris-wrapper", "My Game"}, {}, "lutris:x", {{"title", "My Game"}}, changed},
        {"faugus by id", {"game"}, {{"FAUGUSID", "abc"}}, "faugus:abc", Json::object(), "match"},
        {"faugus without FAUGUSID", {"game"}, {}, "faugus:abc", {{"executable", exe}}, changed},
        {"faugus by executable", {"D:\\run.exe"}, {{"FAUGUSID", "zz"}, {"WINEPREFIX", dir.path() + "/prefix"}},
         "faugus:abc", {{"executable", exe}}, "match"},
        {"faugus drive path without prefix", {"D:\\run.exe"}, {{"FAUGUSID", "zz"}}, "faugus:abc",
         {{"executable", exe}}, changed},
        {"faugus executable not a string", {"D:\\run.exe"}, {{"FAUGUSID", "zz"}, {"WINEPREFIX", dir.path() + "/prefix"}},
         "faugus:abc", {{"executable", 7}}, changed},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case has its own pid, and kept in scope until the
        // stat file has been read, since /proc/<pid> goes away with the process.
        PeerProcess process({.argv = c.argv, .env = c.env});
        // Must hold before the identity is read: between fork and exec, a pid still shows its
        // parent's arguments and environment in /proc.
        ASSERT_TRUE(process.ready()) << c.name;
        Result<std::string> start_time = launcher_identity_matches(process.pid(), c.app_id, c.request);
        if (c.outcome == "match") {
            ASSERT_TRUE(start_time) << c.name << ": " << start_time.error();
            // Success returns the start time as text. The spaces around it make the search match a
            // whole field of stat, so 123 is not found inside 51234. Together with the pid, the
            // start time tells a process from a later one that reuses the same pid.
            std::string stat = read_file("/proc/" + std::to_string(process.pid()) + "/stat");
            EXPECT_NE(stat.find(" " + *start_time + " "), std::string::npos) << c.name;
        } else {
            ASSERT_FALSE(start_time) << c.name;
            EXPECT_EQ(start_time.error(), c.outcome) << c.name;
        }
    }
}

TEST(LauncherIdentity, AProcessThatIsGoneCannotBeRead) {
    pid_t child = ::fork();
    // _exit skips the exit handlers and stdio flushing inherited from the test runner, which would
    // otherwise run a second time in the child.
    if (child == 0) ::_exit(0);
    // The child has to be reaped first. As a zombie it would still have a /proc entry and the pid
    // would still count as existing.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    Result<std::string> gone = launcher_identity_matches(child, "steam:1", Json::object());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
    Result<UniqueFd> pidfd = open_pidfd(child);
    ASSERT_FALSE(pidfd);
    EXPECT_EQ(pidfd.error(), "cannot watch session: No such process (os error 3)");
    // 4294967295 does not fit a signed 32-bit pid and would turn into -1; it has to report the
    // same failure as a pid that is gone.
    EXPECT_EQ(open_pidfd(4294967295u).error(), "cannot watch session: No such process (os error 3)");
}

// Sessions of this test's processes in the snapshot, by pid.
std::map<pid_t, Json> sessions_of(const Json& snapshot, const std::vector<pid_t>& pids) {
    // The snapshot may also hold sessions of processes this test did not start, so only the given
    // pids are kept. A pid without a session has no entry, which is how the caller recognises a
    // rejected process.
    std::map<pid_t, Json> found;
    for (const Json& session : snapshot["sessions"]) {
        pid_t pid = session["pid"].get<pid_t>();
        if (std::find(pids.begin(), pids.end(), pid) != pids.end()) found[pid] = session;
    }
    return found;
}

TEST(SessionScan, RegistersTheUsersProcessesThatDeclareASession) {
    ASSERT_EQ(::geteuid(), 0u) << "the scan test starts processes as another user";
    const uid_t user = private_test_uid();
    // The test's own pid in the id keeps session ids apart between runs that overlap.
    const std::string id = "scan-" + std::to_string(::getpid());
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        // Left unset in the last case, so that process is not started as the user being scanned.
        std::optional<uid_t> uid;
        // Expected (app_id, session_id); session_id "recovered" stands for "recovered-<pid>".
        std::optional<std::pair<std::string, std::string>> session;
    };
    // DIZIZORED_GAME_KEY wins over SteamAppId even when it is empty, so that case yields no
    // session, while SteamAppId 7 alone gives "steam:7". Neither telemetry case sets a session id:
    // the process that names itself gets one made from its pid, the other gets none. In the long
    // app id, "steam:" adds 6 bytes to 251 digits, which makes 257.
    const std::vector<Case> cases = {
        {"declared session", {{"DIZIZORED_SESSION_ID", id + "-a"}, {"DIZIZORED_GAME_KEY", "lutris:g"}}, user,
         std::pair{"lutris:g"s, id + "-a"}},
        {"telemetry names itself", {{"VZTEST_TELEMETRY_SELF", "1"}, {"SteamAppId", "42"}}, user,
         std::pair{"steam:42"s, "recovered"s}},
        {"steam id from SteamAppId", {{"DIZIZORED_SESSION_ID", id + "-b"}, {"SteamAppId", "7"}}, user,
         std::pair{"steam:7"s, id + "-b"}},
        {"telemetry names another process", {{"DIZIZORED_TELEMETRY_SESSION", "1"}, {"SteamAppId", "42"}}, user, {}},
        {"empty game key beats SteamAppId",
         {{"DIZIZORED_SESSION_ID", id + "-c"}, {"DIZIZORED_GAME_KEY", ""}, {"SteamAppId", "42"}}, user, {}},
        {"SteamAppId not digits", {{"DIZIZORED_SESSION_ID", id + "-d"}, {"SteamAppId", "4a2"}}, user, {}},
        {"unknown launcher", {{"DIZIZORED_SESSION_ID", id + "-e"}, {"DIZIZORED_GAME_KEY", "epic:1"}}, user, {}},
        {"session id of 257 bytes", {{"DIZIZORED_SESSION_ID", std::string(257, 's')}, {"DIZIZORED_GAME_KEY", "steam:1"}},
         user, {}},
        {"session id with a control character",
         {{"DIZIZORED_SESSION_ID", id + "\x01"}, {"DIZIZORED_GAME_KEY", "steam:1"}}, user, {}},
        {"app id of 257 bytes",
         {{"DIZIZORED_SESSION_ID", id + "-f"}, {"DIZIZORED_GAME_KEY", "steam:" + std::string(251, '1')}}, user, {}},
        {"another user's process", {{"DIZIZORED_SESSION_ID", id + "-g"}, {"DIZIZORED_GAME_KEY", "steam:1"}}, {}, {}},
    };
    // Holds every process until the test ends, because both scans must find the same ones running.
    std::vector<std::unique_ptr<PeerProcess>> processes;
    std::vector<pid_t> pids;
    for (const auto& c : cases) {
        processes.push_back(std::make_unique<PeerProcess>(PeerOptions{.env = c.env, .uid = c.uid}));
        ASSERT_TRUE(processes.back()->ready()) << c.name;
        // Pids are added in the order of the cases, so index i below refers to the same process in
        // both lists.
        pids.push_back(processes.back()->pid());
    }

    recover_sessions_from_proc(user);
    Json snapshot = launcher_sessions_snapshot();
    std::map<pid_t, Json> found = sessions_of(snapshot, pids);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto session = found.find(pids[i]);
        if (!c.session) {
            // The continue is needed because the iterator is end() here and must not be
            // dereferenced.
            EXPECT_EQ(session, found.end()) << c.name;
            continue;
        }
        ASSERT_NE(session, found.end()) << c.name;
        std::string session_id = c.session->second == "recovered" ? "recovered-" + std::to_string(pids[i])
                                                                   : c.session->second;
        // The whole object is compared, so a field that is added, missing or renamed in the
        // snapshot fails the test too.
        Json expected = {{"app_id", c.session->first}, {"phase", "running"},        {"pid", pids[i]},
                         {"profile", "unconfirmed"},   {"session_id", session_id}, {"wrapped", true}};
        EXPECT_EQ(session->second, expected) << c.name;
    }

    // A second scan finds the same sessions and changes nothing.
    recover_sessions_from_proc(user);
    // The sequence would differ if the second scan had registered or altered a session, so
    // equality shows that scanning can be repeated.
    EXPECT_EQ(launcher_sessions_snapshot()["sequence"], snapshot["sequence"]);
}

}  // namespace
