// Game runtimes: the start and its failure ladder and the restore after the games have exited,
// driven by scripted engines, with games that are real processes or descriptors whose peer a
// test closes; the game-watch thread on real child processes.
#include "supervisor/game_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <thread>

#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"
#include "support/worker_child_support.hpp"

namespace {

using nlohmann::json;
using vztest::ScriptedEngines;
using vztest::spec_key;
using vztest::StartOutcome;
using enum StartOutcome;
using Lines = std::vector<std::string>;

// Every spec a test builds gets its own fan poll interval, so the fan settings a runtime ends
// up with show which spec they came from.
std::vector<std::string>& fan_owners() {
    // One list serves the whole test process, so a key keeps the position it got on first use.
    // Positions depend on which tests ran before, so expectations compare owner names rather than
    // intervals.
    static std::vector<std::string> owners;
    return owners;
}

// "GPU-A/static" as a valid spec; "GPU-A/static~fanoff" with fan control off.
RuntimeSpec spec_of(const std::string& key) {
    // Without a '~', find returns npos and substr takes the whole key. The suffix is cut before
    // the owner lookup, so "GPU-A/static" and "GPU-A/static~fanoff" count as one owner with one
    // interval.
    const std::string base = key.substr(0, key.find('~'));
    RuntimeSpec spec = vztest::spec_from_key(base);
    auto& owners = fan_owners();
    auto owner = std::find(owners.begin(), owners.end(), base);
    if (owner == owners.end()) owner = owners.insert(owners.end(), base);
    // The interval is the owner's position plus one: the first key seen gets 1.0, the third 3.0.
    // Whole numbers survive the cast back to a position in described().
    spec.fan.config.poll_interval_s = 1.0 + static_cast<double>(owner - owners.begin());
    spec.fan.enabled = key.find("~fanoff") == std::string::npos;
    return spec;
}

// "GPU-A/static fan:on GPU-A/stock": the runtime spec, its fan switch and whose fan settings it has.
std::string described(const RuntimeSpec& spec) {
    // Undoes the arithmetic of spec_of: 3.0 becomes position 2. An interval below 1 becomes 0 - 1,
    // which wraps to the largest size_t, fails the range check and shows as "?".
    auto owner = static_cast<std::size_t>(spec.fan.config.poll_interval_s) - 1;
    std::string from = owner < fan_owners().size() ? fan_owners()[owner] : "?";
    // The owner is appended when it differs from the spec's own key, so a static spec carrying the
    // fan settings of the stock spec reads "GPU-A/static fan:on GPU-A/stock".
    return spec_key(spec) + (spec.fan.enabled ? " fan:on" : " fan:off") + (from == spec_key(spec) ? "" : " " + from);
}

// An empty list gives an empty string, which is why expectations write "" for no engine calls and
// "watched=" for no games.
std::string game_joined(const Lines& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// Games that are descriptors: alive while the test keeps the peer of a socket pair open, exited
// once it is closed.
class GameDescriptors {
public:
    // For a game that has exited, the peer stays in the local variable and is closed on return, so
    // the descriptor handed out has already hung up. No start time is set, which leaves the
    // descriptor as the sign of life.
    WatchedGame game(bool alive, std::string app_id = "") {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd peer(ends[1]);
        if (alive) peers_.push_back(std::move(peer));
        return WatchedGame{std::nullopt, std::move(app_id), UniqueFd(ends[0])};
    }

private:
    // Closing these ends would make the games look exited, so the object has to outlive the calls
    // that check the games. start_game and restore declare it before the Supervisor for that
    // reason.
    std::vector<UniqueFd> peers_;
};

// The lookups of a game that is a live process without a session.
GameProcessLookup process_lookup() {
    // An empty optional inside a successful Result means "no session", which is different from a
    // failed lookup. The real open_process then supplies the descriptor to watch.
    return {[](std::int32_t) -> Result<std::optional<UniqueFd>> { return std::optional<UniqueFd>(); },
            system_game_process_lookup().open_process};
}

// The test process itself plays the game: it outlives the request, has a /proc entry and can be
// opened by pid. Its number changes from run to run, so the texts below show it as "self" or
// "own".
const std::int32_t kSelf = ::getpid();
constexpr std::int32_t kOtherGame = 4242;

// What the Supervisor holds before the request. Specs are given as keys in the form spec_of takes,
// and the defaults describe an idle daemon, so a case names just the fields it depends on.
struct Setup {
    std::optional<std::string> active = {};
    // The runtime is still attached but its engine has already ended by itself, so it must not
    // count as running.
    bool active_ended = false;
    Lines applied = {};
    std::vector<std::int32_t> watched = {};  // games alive before the request
    bool owned = false;
    std::optional<std::string> standing = {};
    // The spec the game's GPU should get back once the game is over. It differs from `standing`
    // when the game runs on another GPU than the runtime before it.
    std::optional<std::string> game_target = {};
};

// The outcome as four texts, so that one comparison covers a whole case: the answer, the engine
// calls in order, the attached runtime and the game bookkeeping.
struct Seen {
    std::string answer;
    std::string calls;
    std::string active;  // described, " stuck" when its engine did not stop
    std::string game;    // "watched=<pids> owned|not-owned standing=<key> target=<key>"
    bool operator==(const Seen&) const = default;
};

// gtest uses this operator to print both sides of a failed comparison; without it a Seen would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "\n answer: " << seen.answer << "\n calls: " << seen.calls << "\n active: " << seen.active
               << "\n game: " << seen.game;
}

// Reads the Supervisor without locking. The table tests have no watch thread running; a test that
// has one must hold the mutex around such reads, as WatchedSupervisor::active does for active_of.
std::string game_fields(const Supervisor& supervisor) {
    Lines pids;
    for (const auto& [pid, game] : supervisor.watched_games) {
        pids.push_back(pid == kSelf ? "self" : std::to_string(pid));
    }
    // With nothing recorded this reads "watched= not-owned standing=none target=none", the text
    // the tables expect after a refused or failed start.
    return "watched=" + game_joined(pids) + (supervisor.game_runtime_owned ? " owned" : " not-owned") +
           " standing=" + (supervisor.standing_spec ? spec_key(*supervisor.standing_spec) : "none") +
           " target=" + (supervisor.game_target_spec ? spec_key(*supervisor.game_target_spec) : "none");
}

// A stuck runtime stays attached on purpose in the expectations: "GPU-A/stock fan:on stuck" shows
// that the engine which would not stop is still held rather than dropped.
std::string active_of(const Supervisor& supervisor) {
    if (!supervisor.active) return "none";
    return described(supervisor.active->spec) + (supervisor.active->engine.timed_out ? " stuck" : "");
}

// The answer with the daemon's pid shown as "own" and the watched pid as "self".
std::string answer_text(const Result<json>& answer) {
    // An error comes back as its plain text, so an expectation can hold either an error message or
    // a JSON dump in the same field.
    if (!answer) return answer.error();
    json shown = *answer;
    // The answer for an ignored game has no "pid". Indexing a mutable json with a missing key
    // inserts a null, which would then appear in the dump, hence the contains check. Both pids are
    // the same number here, so they are told apart by field.
    if (shown.contains("pid") && shown["pid"] == kSelf) shown["pid"] = "own";
    if (shown["watching_pid"] == kSelf) shown["watching_pid"] = "self";
    return shown.dump();
}

// The script for ScriptedEngines. `starts` lists outcomes by spec key, and a key without an entry
// starts normally; `wedged` names the engines that do not stop when told to.
struct Engines {
    std::map<std::string, std::deque<StartOutcome>> starts = {};
    std::set<std::string> wedged = {};
};

// Fills the Supervisor's fields directly instead of going through requests, so a case can begin
// from any combination, including ones that would take several requests to reach.
Supervisor& prepared(Supervisor& supervisor, ScriptedEngines& engines, const Setup& setup, GameDescriptors& games) {
    if (setup.active) {
        // The engine is attached without a start, so the recorded calls begin with what the
        // request under test does. spec_key drops "~fanoff", so the engine is scripted and logged
        // under the plain key.
        supervisor.active = ActiveRuntime{spec_of(*setup.active), engines.engine_for(spec_key(spec_of(*setup.active)))};
        if (setup.active_ended) ScriptedEngines::end(supervisor.active->engine);
    }
    // Stored by GPU, so of two keys for the same GPU the later one wins.
    for (const auto& key : setup.applied) supervisor.applied_specs[spec_of(key).gpu.uuid] = spec_of(key);
    for (std::int32_t pid : setup.watched) supervisor.watched_games[pid] = games.game(true);
    supervisor.game_runtime_owned = setup.owned;
    if (setup.standing) supervisor.standing_spec = spec_of(*setup.standing);
    if (setup.game_target) supervisor.game_target_spec = spec_of(*setup.game_target);
    return supervisor;
}

// Runs one request against a fresh Supervisor and collects the result. The engines are held by a
// shared pointer here as well, because their call list is read after the request.
Seen start_game(const Setup& setup, const Engines& script, const std::string& request) {
    auto engines = std::make_shared<ScriptedEngines>();
    engines->starts = script.starts;
    engines->wedged = script.wedged;
    GameDescriptors games;
    Supervisor supervisor;
    supervisor.engines = engines;
    prepared(supervisor, *engines, setup, games);
    // The watched pid is this process, opened through the real process lookup, so the game is
    // alive throughout the request.
    auto answer = start_game_runtime_profile(supervisor, spec_of(request), static_cast<std::uint32_t>(kSelf),
                                             "steam:570", process_lookup());
    return {answer_text(answer), game_joined(engines->calls), active_of(supervisor), game_fields(supervisor)};
}

// nlohmann::json keeps object keys sorted, so the dump does not depend on the order written here.
// The pids are the placeholders that answer_text puts in, which makes the text the same on each
// run.
std::string started_answer(const std::string& uuid, const std::string& mode, const std::string& profile) {
    return json{{"gpu_uuid", uuid}, {"pid", "own"},         {"profile_id", profile},
                {"runtime_mode", mode}, {"started", true}, {"watching_pid", "self"}}
        .dump();
}

// One request and its full outcome. `request` is a spec key as well, so "~fanoff" can be asked
// for.
struct StartCase {
    const char* name;
    Setup setup;
    Engines engines;
    std::string request;
    Seen expected;
};

TEST(GameRuntimeStart, WhatTheGameTakesOverAndKeeps) {
    // The profile id follows the mode in these specs: static answers with "uv-1", adaptive with
    // "uv-b" and stock with an empty id.
    const std::string static_a = started_answer("GPU-A", "static", "uv-1");
    const std::string static_b = started_answer("GPU-B", "static", "uv-1");
    // Standing is the runtime that ran before the first game; target is what the game's GPU gets
    // back. With GPU-A/static running, GPU-B/adaptive applied earlier and a game asking for
    // GPU-B/static, standing is GPU-A/static and target GPU-B/adaptive. A later request by the
    // same game must leave both alone, or the game's own earlier spec would be restored at its
    // end. With "~fanoff" on a static spec, the switch and the settings both come from the spec
    // already in force for that GPU, so the result shows fan:on and the other owner.
    const StartCase cases[] = {
        {"the runtime before the game stands and is the target on its own GPU",
         {.active = "GPU-A/stock"},
         {},
         "GPU-A/static",
         {static_a, "stop GPU-A/stock, start GPU-A/static", "GPU-A/static fan:on",
          "watched=self owned standing=GPU-A/stock target=GPU-A/stock"}},
        {"a standing runtime on another GPU; the game GPU's target is its last applied spec",
         {.active = "GPU-A/static", .applied = {"GPU-B/adaptive"}},
         {},
         "GPU-B/static",
         {static_b, "stop GPU-A/static, start GPU-B/static", "GPU-B/static fan:on",
          "watched=self owned standing=GPU-A/static target=GPU-B/adaptive"}},
        {"nothing running: no standing runtime",
         {},
         {},
         "GPU-A/static",
         {static_a, "start GPU-A/static", "GPU-A/static fan:on", "watched=self owned standing=none target=none"}},
        {"an engine that ended on its own does not stand",
         {.active = "GPU-A/stock", .active_ended = true},
         {},
         "GPU-A/static",
         {static_a, "start GPU-A/static", "GPU-A/static fan:on", "watched=self owned standing=none target=none"}},
        {"another game while one is watched is ignored",
         {.active = "GPU-A/static", .watched = {kOtherGame}, .owned = true, .standing = "GPU-A/stock"},
         {},
         "GPU-B/adaptive",
         {json{{"gpu_uuid", "GPU-B"},
               {"ignored", true},
               {"profile_id", "uv-b"},
               {"reason", "first-game-runtime-active"},
               {"runtime_mode", "adaptive"},
               {"started", false},
               {"watching_pid", "self"}}
              .dump(),
          "", "GPU-A/static fan:on", "watched=4242 owned standing=GPU-A/stock target=none"}},
        {"the same game may change its spec but keeps standing and target",
         {.active = "GPU-A/static", .watched = {kSelf}, .owned = true, .standing = "GPU-A/stock",
          .game_target = "GPU-A/stock"},
         {},
         "GPU-A/adaptive",
         {started_answer("GPU-A", "adaptive", "uv-b"), "stop GPU-A/static, start GPU-A/adaptive",
          "GPU-A/adaptive fan:on",
          "watched=self owned standing=GPU-A/stock target=GPU-A/stock"}},
        {"the same game may not move to another GPU",
         {.active = "GPU-A/static", .watched = {kSelf}, .owned = true},
         {},
         "GPU-B/static",
         {"cannot change a running game's target GPU; restart the game first", "", "GPU-A/static fan:on",
          "watched=self owned standing=none target=none"}},
        {"fan control off on the standing runtime's GPU keeps its fan settings",
         {.active = "GPU-A/stock"},
         {},
         "GPU-A/static~fanoff",
         {static_a, "stop GPU-A/stock, start GPU-A/static", "GPU-A/static fan:on GPU-A/stock",
          "watched=self owned standing=GPU-A/stock target=GPU-A/stock"}},
        {"fan control off on another GPU takes the fan settings of that GPU's target",
         {.active = "GPU-A/stock", .applied = {"GPU-B/adaptive"}},
         {},
         "GPU-B/static~fanoff",
         {static_b, "stop GPU-A/stock, start GPU-B/static", "GPU-B/static fan:on GPU-B/adaptive",
          "watched=self owned standing=GPU-A/stock target=GPU-B/adaptive"}},
        {"a game that owns the runtime with a stock spec passes on the standing fan settings",
         {.active = "GPU-A/stock~fanoff", .watched = {kSelf}, .owned = true, .standing = "GPU-A/adaptive"},
         {},
         "GPU-A/static~fanoff",
         {static_a, "stop GPU-A/stock, start GPU-A/static", "GPU-A/static fan:on GPU-A/adaptive",
          "watched=self owned standing=GPU-A/adaptive target=none"}},
        {"a stock game spec keeps its own fan settings",
         {.active = "GPU-A/static"},
         {},
         "GPU-A/stock~fanoff",
         {started_answer("GPU-A", "stock", ""), "stop GPU-A/static, start GPU-A/stock", "GPU-A/stock fan:off",
          "watched=self owned standing=GPU-A/static target=GPU-A/static"}},
        {"an old engine that does not stop refuses the game",
         {.active = "GPU-A/stock"},
         {.wedged = {"GPU-A/stock"}},
         "GPU-A/static",
         {"runtime profile engine did not stop (wedged GPU call?); refusing to start a game runtime profile",
          "stop GPU-A/stock", "GPU-A/stock fan:on stuck", "watched= not-owned standing=none target=none"}},
    };
    // Failures of different cases report the same source line, so the case name is what tells them
    // apart.
    for (const auto& c : cases) EXPECT_EQ(start_game(c.setup, c.engines, c.request), c.expected) << c.name;
}

TEST(GameRuntimeStart, FailureLadder) {
    // The first part of the error names the spec that failed. The ladder appends what it did next,
    // separated by semicolons, so the caller learns in one message which runtime is in force now.
    const std::string failed_a = "failed to apply game runtime spec: engine failed for GPU-A/static";
    const std::string failed_b = "failed to apply game runtime spec: engine failed for GPU-B/static";
    // Added by the failed_still_running outcome, where the start fails and the engine is handed
    // back still running. Plain `failed` leaves no engine behind.
    const std::string still_running = "; engine did not stop after initialization failure";
    // A game whose runtime did not start is not recorded in any of these cases, so its exit has
    // nothing to restore.
    const std::string nothing = "watched= not-owned standing=none target=none";
    // One engine runs at a time on every rung. When GPU-B/static fails after GPU-A/static was
    // stopped, GPU-B/adaptive is started to put that GPU's settings back, stopped again, and then
    // GPU-A/static is started. As soon as an engine does not stop, the ladder ends and that engine
    // stays attached as stuck. A GPU with no saved spec gets the stock form of the requested spec,
    // with fan control off but the requested fan settings, hence "GPU-A/stock fan:off
    // GPU-A/static".
    const StartCase cases[] = {
        {"same GPU: the previous runtime is restarted and the game not recorded",
         {.active = "GPU-A/stock"},
         {.starts = {{"GPU-A/static", {failed}}}},
         "GPU-A/static",
         {failed_a + "; previous runtime restored", "stop GPU-A/stock, start GPU-A/static, start GPU-A/stock",
          "GPU-A/stock fan:on", nothing}},
        {"a failed engine that did not stop refuses rollback",
         {.active = "GPU-A/stock"},
         {.starts = {{"GPU-A/static", {failed_still_running}}}},
         "GPU-A/static",
         {failed_a + still_running + "; refusing rollback while the failed engine may still be running",
          "stop GPU-A/stock, start GPU-A/static", "GPU-A/static fan:on stuck", nothing}},
        {"other GPU: its target is restored, then the previous runtime",
         {.active = "GPU-A/static", .applied = {"GPU-B/adaptive"}},
         {.starts = {{"GPU-B/static", {failed}}}},
         "GPU-B/static",
         {failed_b + "; failed game target GPU restored; previous runtime restored",
          "stop GPU-A/static, start GPU-B/static, start GPU-B/adaptive, stop GPU-B/adaptive, start GPU-A/static",
          "GPU-A/static fan:on", nothing}},
        {"other GPU: a failed restore is reported, the previous runtime still restarted",
         {.active = "GPU-A/static"},
         {.starts = {{"GPU-B/static", {failed}}, {"GPU-B/stock", {failed}}}},
         "GPU-B/static",
         {failed_b + "; failed to restore the failed game target GPU: engine failed for GPU-B/stock; previous runtime "
                     "restored",
          "stop GPU-A/static, start GPU-B/static, start GPU-B/stock, start GPU-A/static", "GPU-A/static fan:on",
          nothing}},
        {"other GPU: a restore engine that does not stop ends the ladder",
         {.active = "GPU-A/static"},
         {.starts = {{"GPU-B/static", {failed}}}, .wedged = {"GPU-B/stock"}},
         "GPU-B/static",
         {failed_b + "; restore the failed game target GPU engine did not stop within timeout; refusing to restart "
                     "the previous engine while a failed restore engine may still be running",
          "stop GPU-A/static, start GPU-B/static, start GPU-B/stock, stop GPU-B/stock",
          "GPU-B/stock fan:off GPU-B/static stuck",
          nothing}},
        {"a failed restart of the previous runtime has no stock fallback",
         {.active = "GPU-A/stock"},
         {.starts = {{"GPU-A/static", {failed}}, {"GPU-A/stock", {failed}}}},
         "GPU-A/static",
         {failed_a + "; no fallback runtime could be started",
          "stop GPU-A/stock, start GPU-A/static, start GPU-A/stock",
          "none", nothing}},
        {"a restart of the previous runtime handed back",
         {.active = "GPU-A/stock"},
         {.starts = {{"GPU-A/static", {failed}}, {"GPU-A/stock", {failed_still_running}}}},
         "GPU-A/static",
         {failed_a + "; previous runtime restore is still stopping",
          "stop GPU-A/stock, start GPU-A/static, start GPU-A/stock", "GPU-A/stock fan:on stuck", nothing}},
        {"nothing before: the stock fallback of the game spec",
         {},
         {.starts = {{"GPU-A/static", {failed}}}},
         "GPU-A/static",
         {failed_a + "; stock fallback applied", "start GPU-A/static, start GPU-A/stock",
          "GPU-A/stock fan:off GPU-A/static", nothing}},
        {"nothing before and the stock fallback fails",
         {},
         {.starts = {{"GPU-A/static", {failed}}, {"GPU-A/stock", {failed}}}},
         "GPU-A/static",
         {failed_a + "; no fallback runtime could be started", "start GPU-A/static, start GPU-A/stock", "none",
          nothing}},
        {"nothing before and the stock fallback handed back",
         {},
         {.starts = {{"GPU-A/static", {failed}}, {"GPU-A/stock", {failed_still_running}}}},
         "GPU-A/static",
         {failed_a + "; stock fallback is still stopping", "start GPU-A/static, start GPU-A/stock",
          "GPU-A/stock fan:off GPU-A/static stuck", nothing}},
    };
    for (const auto& c : cases) EXPECT_EQ(start_game(c.setup, c.engines, c.request), c.expected) << c.name;
}

TEST(GameRuntimeStart, HowTheGameIsWatched) {
    // Shared by the blocks below, so its call list grows across them; the checks look at the
    // Supervisor's own state instead.
    auto engines = std::make_shared<ScriptedEngines>();
    const auto self = static_cast<std::uint32_t>(kSelf);
    const auto no_session = [](std::int32_t) -> Result<std::optional<UniqueFd>> { return std::optional<UniqueFd>(); };
    // An empty descriptor, the result when a process could not be opened. The code then has to
    // fall back on the start time.
    const auto no_pidfd = [](std::int32_t) { return UniqueFd(); };

    {  // A wrapped session: its link is watched, the process descriptor is not kept.
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // The far end of the session link. While it is open the game counts as running, even
        // though the link says nothing about the process itself.
        UniqueFd registry_end(ends[1]);
        // UniqueFd can be moved but not copied; holding it through a shared pointer keeps the
        // lambda copyable. The lookup moves the descriptor out, so it can hand the link over once.
        auto link = std::make_shared<UniqueFd>(ends[0]);
        Supervisor supervisor;
        supervisor.engines = engines;
        GameProcessLookup lookup{[link](std::int32_t) -> Result<std::optional<UniqueFd>> {
                                     return std::optional<UniqueFd>(std::move(*link));
                                 },
                                 system_game_process_lookup().open_process};
        auto answer = start_game_runtime_profile(supervisor, spec_of("GPU-A/static"), self, "steam:1", lookup);
        ASSERT_TRUE(answer.ok()) << answer.error();
        // Refers to the entry in the map, which is erased when the game ends, so it must not be
        // read after the link is closed below.
        const WatchedGame& game = supervisor.watched_games.at(kSelf);
        // Moving a UniqueFd does not change the descriptor's number, so an equal number shows that
        // the link itself is watched and not a process descriptor.
        EXPECT_EQ(game.fd.get(), ends[0]);
        EXPECT_EQ(game.start_time, std::nullopt);
        EXPECT_EQ(game.app_id, "steam:1");
        // The game lasts until the registry closes its end of the link.
        EXPECT_TRUE(restore_after_game_exit(supervisor).ok());
        EXPECT_EQ(supervisor.watched_games.size(), 1u);
        // Closing the peer hangs up the watched end. The process is still alive at this point, so
        // the removal that follows comes from the link alone.
        registry_end.reset();
        EXPECT_TRUE(restore_after_game_exit(supervisor).ok());
        EXPECT_TRUE(supervisor.watched_games.empty());
    }
    {  // The session lookup fails: its error is the answer and nothing changes.
        Supervisor supervisor;
        supervisor.engines = engines;
        // A failed lookup must not be taken for "no session". If it were, the code would go on to
        // watch this live process by its start time and the request would succeed.
        GameProcessLookup lookup{[](std::int32_t) -> Result<std::optional<UniqueFd>> {
                                     return fail("Too many open files (os error 24)");
                                 },
                                 no_pidfd};
        auto answer = start_game_runtime_profile(supervisor, spec_of("GPU-A/static"), self, "", lookup);
        EXPECT_EQ(answer_text(answer), "Too many open files (os error 24)");
        EXPECT_FALSE(supervisor.active);
    }
    {  // No process descriptor: the start time is kept, and its change means the game ended.
        Supervisor supervisor;
        supervisor.engines = engines;
        auto answer = start_game_runtime_profile(supervisor, spec_of("GPU-A/static"), self, "", {no_session, no_pidfd});
        ASSERT_TRUE(answer.ok()) << answer.error();
        // Not const, because the test changes the recorded start time to imitate a reused pid.
        WatchedGame& game = supervisor.watched_games.at(kSelf);
        EXPECT_FALSE(game.fd);
        // A pid alone can pass to a new process after the game has gone. Pid and start time
        // together identify one process.
        EXPECT_EQ(game.start_time, process_start_time(kSelf));
        EXPECT_TRUE(restore_after_game_exit(supervisor).ok());
        EXPECT_EQ(supervisor.watched_games.size(), 1u);
        *game.start_time += 1;  // as if the pid now belonged to another process
        EXPECT_TRUE(restore_after_game_exit(supervisor).ok());
        EXPECT_TRUE(supervisor.watched_games.empty());
    }
    {  // Neither a descriptor nor a /proc entry.
        // Forking and reaping a child gives a pid that did exist but no longer has a process or a
        // /proc entry.
        pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        Supervisor supervisor;
        supervisor.engines = engines;
        // The second value is the largest uint32, which turns into -1 as a signed pid. The refusal
        // has to show the number as it was requested, so the expected text is built from the
        // unsigned value.
        for (std::uint32_t pid : {static_cast<std::uint32_t>(gone), 4294967295u}) {
            auto answer = start_game_runtime_profile(supervisor, spec_of("GPU-A/static"), pid, "",
                                                     system_game_process_lookup());
            EXPECT_EQ(answer_text(answer), "watch_pid " + std::to_string(pid) + " is not a running process");
        }
        EXPECT_TRUE(supervisor.watched_games.empty());
    }
}

TEST(GameRuntimeStart, RefusedWhileAWorkerJobRuns) {
    // Both kinds of worker job block a game start, and the message names the kind that is running.
    for (WorkerJobKind kind : {WorkerJobKind::AutoUvScan, WorkerJobKind::ProfileVerification}) {
        // A real child process, because the adopted job is built around a pid.
        vztest::OwnedChild worker = vztest::idle_child();
        auto engines = std::make_shared<ScriptedEngines>();
        Supervisor supervisor;
        supervisor.engines = engines;
        supervisor.child_job = vztest::adopted_worker(Lines{"--scan"}, worker.pid(), 1, kind);
        auto answer = start_game_runtime_profile(supervisor, spec_of("GPU-A/static"),
                                                 static_cast<std::uint32_t>(kSelf), "", process_lookup());
        EXPECT_EQ(answer_text(answer), std::string("cannot start a game runtime profile while ") +
                                           worker_job_name(kind) + " is running");
        // The refusal comes before any engine is touched; no start or stop was recorded.
        EXPECT_TRUE(engines->calls.empty());
    }
}

// One game exit and its full outcome, with the Supervisor described the same way as for a start.
struct RestoreCase {
    const char* name;
    Setup setup;  // the games in `watched` are alive; one more game has exited
    Engines engines;
    Seen expected;  // answer: the restore's error text, or "ok"
};

// `prepare` runs last, after the setup and the exited game are in place, so it can add state that
// Setup has no field for, such as a worker job.
Seen restore(const RestoreCase& c, const std::function<void(Supervisor&)>& prepare = {}) {
    auto engines = std::make_shared<ScriptedEngines>();
    engines->starts = c.engines.starts;
    engines->wedged = c.engines.wedged;
    GameDescriptors games;
    Supervisor supervisor;
    supervisor.engines = engines;
    prepared(supervisor, *engines, c.setup, games);
    // The game whose exit is to be noticed. The pid 7 is just a map key; its descriptor has
    // already hung up, and that marks it as gone.
    supervisor.watched_games[7] = games.game(false);
    if (prepare) prepare(supervisor);
    auto restored = restore_after_game_exit(supervisor);
    return {restored ? "ok" : restored.error(), game_joined(engines->calls), active_of(supervisor), game_fields(supervisor)};
}

TEST(GameRuntimeRestore, AfterTheLastGameExited) {
    // The game bookkeeping is cleared even when the restore fails, so a failed restore is reported
    // once and not repeated for the same game.
    const std::string cleared = "watched= not-owned standing=none target=none";
    // The restore waits for the last watched game and applies when the game still owns the
    // runtime. The game's engine stops first. If the standing runtime is on another GPU, the
    // game's GPU is put right before it: from GPU-B/static, GPU-B/adaptive is started and stopped,
    // then GPU-A/stock started. On the same GPU the standing runtime replaces the game's directly.
    // A failure on the game's GPU ends the restore before the standing runtime is tried.
    const RestoreCase cases[] = {
        {"a game still alive: nothing happens",
         {.active = "GPU-A/static", .watched = {kOtherGame}, .owned = true, .standing = "GPU-A/stock"},
         {},
         {"ok", "", "GPU-A/static fan:on", "watched=4242 owned standing=GPU-A/stock target=none"}},
        {"the standing runtime on the game's GPU is restarted",
         {.active = "GPU-A/static", .owned = true, .standing = "GPU-A/stock", .game_target = "GPU-A/stock"},
         {},
         {"ok", "stop GPU-A/static, start GPU-A/stock", "GPU-A/stock fan:on", cleared}},
        {"the game's GPU gets its saved spec back, then the standing runtime",
         {.active = "GPU-B/static", .owned = true, .standing = "GPU-A/stock", .game_target = "GPU-B/adaptive"},
         {},
         {"ok", "stop GPU-B/static, start GPU-B/adaptive, stop GPU-B/adaptive, start GPU-A/stock",
          "GPU-A/stock fan:on", cleared}},
        {"nothing saved for the game's GPU: its stock fallback",
         {.active = "GPU-B/static", .owned = true, .standing = "GPU-A/stock"},
         {},
         {"ok", "stop GPU-B/static, start GPU-B/stock, stop GPU-B/stock, start GPU-A/stock", "GPU-A/stock fan:on",
          cleared}},
        {"no standing runtime: only the game's GPU is restored",
         {.active = "GPU-A/static", .owned = true},
         {},
         {"ok", "stop GPU-A/static, start GPU-A/stock, stop GPU-A/stock", "none", cleared}},
        {"the runtime was applied or stopped during the game: nothing is restored",
         {.active = "GPU-A/adaptive", .owned = false, .standing = "GPU-A/adaptive"},
         {},
         {"ok", "", "GPU-A/adaptive fan:on", cleared}},
        {"the game's engine does not stop",
         {.active = "GPU-A/static", .owned = true, .standing = "GPU-A/stock"},
         {.wedged = {"GPU-A/static"}},
         {"runtime profile engine did not stop (wedged GPU call?); refusing to start the standing runtime after game "
          "exit",
          "stop GPU-A/static", "GPU-A/static fan:on stuck", cleared}},
        {"the game's GPU cannot be restored: the standing runtime is not restarted",
         {.active = "GPU-B/static", .owned = true, .standing = "GPU-A/stock"},
         {.starts = {{"GPU-B/stock", {failed}}}},
         {"failed to restore game target GPU after game exit: engine failed for GPU-B/stock",
          "stop GPU-B/static, start GPU-B/stock", "none", cleared}},
        {"the standing runtime fails to restart",
         {.active = "GPU-A/static", .owned = true, .standing = "GPU-A/stock"},
         {.starts = {{"GPU-A/stock", {failed}}}},
         {"failed to restore standing runtime after game exit: engine failed for GPU-A/stock",
          "stop GPU-A/static, start GPU-A/stock", "none", cleared}},
        {"the standing runtime fails and does not stop: held",
         {.active = "GPU-A/static", .owned = true, .standing = "GPU-A/stock"},
         {.starts = {{"GPU-A/stock", {failed_still_running}}}},
         {"failed to restore standing runtime after game exit: engine failed for GPU-A/stock; engine did not stop "
          "after initialization failure",
          "stop GPU-A/static, start GPU-A/stock", "GPU-A/stock fan:on stuck", cleared}},
    };
    for (const auto& c : cases) EXPECT_EQ(restore(c), c.expected) << c.name;

    // A worker job running when the game ends: nothing is restored then.
    vztest::OwnedChild worker = vztest::idle_child();
    // The expected part stays empty because the result is compared separately below.
    RestoreCase with_worker{"worker", {.active = "GPU-A/static", .owned = true, .standing = "GPU-A/stock"}, {}, {}};
    // The game's runtime stays attached, yet the bookkeeping is cleared as in the other cases, so
    // the end of the worker job does not find a pending restore here.
    EXPECT_EQ(restore(with_worker,
                      [&](Supervisor& supervisor) {
                          supervisor.child_job =
                              vztest::adopted_worker(Lines{}, worker.pid(), 1, WorkerJobKind::AutoUvScan);
                      }),
              (Seen{"ok", "", "GPU-A/static fan:on", cleared}));
}

TEST(GameRuntime, StartTimeIsCountedAfterTheLastParenthesis) {
    // Holds the child back until the parent has read the start time under the ordinary process
    // name.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Taken before the fork, so the child has something to compare its parent with.
    const pid_t parent = ::getpid();
    pid_t game = ::fork();
    if (game == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was requested, that signal would never
        // arrive. A changed parent pid reveals this case, and the child leaves instead of pausing
        // forever.
        if (::getppid() != parent) ::_exit(0);
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) ::_exit(1);
        ::prctl(PR_SET_NAME, "a) b (c) 1 2 3");
        ::pause();
        ::_exit(0);
    }
    // The reference value, read while the name holds no parentheses or spaces that could mislead
    // the parser.
    std::optional<std::uint64_t> before = process_start_time(game);
    char byte = 1;
    ASSERT_EQ(::write(ready[1], &byte, 1), 1);
    ASSERT_TRUE(vztest::eventually([&] {
        // The rename happens at some moment after the byte is sent, so the test waits until /proc
        // shows it. The kernel wraps the name in parentheses without escaping. A parser that
        // stopped at the first ')' would take "b" for the state field and count the later fields
        // from the wrong place. At 14 characters the name fits the 15 that Linux keeps.
        return vztest::read_file("/proc/" + std::to_string(game) + "/stat").find("(a) b (c) 1 2 3)") !=
               std::string::npos;
    }));
    EXPECT_TRUE(before.has_value());
    EXPECT_EQ(process_start_time(game), before);
    ::kill(game, SIGKILL);
    ::waitpid(game, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Once the child is reaped its /proc entry is gone, and the absence is reported as an empty
    // value rather than an error.
    EXPECT_EQ(process_start_time(game), std::nullopt);
    EXPECT_EQ(process_start_time(-1), std::nullopt);
}

// A saved target comes first, then the GPU's last applied spec, then nothing. GPU-B has an applied
// adaptive spec here, yet the saved stock spec wins.
TEST(GameRuntime, ResolveTargetSpec) {
    Supervisor supervisor;
    supervisor.applied_specs["GPU-B"] = spec_of("GPU-B/adaptive");
    auto key = [](const std::optional<RuntimeSpec>& spec) { return spec ? spec_key(*spec) : std::string("none"); };
    EXPECT_EQ(key(resolve_target_spec(spec_of("GPU-B/stock"), supervisor, "GPU-B")), "GPU-B/stock");
    EXPECT_EQ(key(resolve_target_spec(std::nullopt, supervisor, "GPU-B")), "GPU-B/adaptive");
    EXPECT_EQ(key(resolve_target_spec(std::nullopt, supervisor, "GPU-C")), "none");
}

// --- the game-watch thread ---

// A Supervisor with its wake pair and scripted engines, and the game-watch thread on it.
struct WatchedSupervisor {
    // The strong pointer that keeps the Supervisor alive. A test may reset it early to end the
    // watch, after which active() and start() must not be called.
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<ScriptedEngines> engines = std::make_shared<ScriptedEngines>();
    std::thread watch;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    // The wait function can be replaced so that a test can make waits fail. The default is the
    // real poll.
    explicit WatchedSupervisor(GameWatchWait wait = ::poll) {
        supervisor = make_supervisor().value();
        supervisor->engines = engines;
        // The receiving end moves into the thread together with a weak pointer, so the thread does
        // not keep the Supervisor alive and the loop can end when the last strong pointer goes.
        UniqueFd rx = std::move(supervisor->game_watch_wake_rx);
        watch = std::thread([weak = std::weak_ptr<Supervisor>(supervisor), rx = std::move(rx), wait,
                             ended = ended]() mutable {
            game_watch_loop(std::move(weak), std::move(rx), wait);
            ended->store(true);
        });
    }
    ~WatchedSupervisor() {
        // The reset must come before the join: the loop runs as long as the Supervisor exists, so
        // joining first would wait forever. If a test has already reset the pointer, this does
        // nothing.
        supervisor.reset();
        if (watch.joinable()) watch.join();
    }

    std::string active() {
        // The watch thread replaces the active runtime when a game ends, so the read has to happen
        // under the mutex.
        std::lock_guard lock(supervisor->mutex);
        return active_of(*supervisor);
    }
    // The standing runtime attached, then a game started for pid through lookup.
    std::string start(std::int32_t pid, const GameProcessLookup& lookup) {
        {
            // The block releases the mutex before start_game_runtime_profile, which these tests
            // call without holding it. As in the table tests, the stock runtime is attached and
            // not started.
            std::lock_guard lock(supervisor->mutex);
            supervisor->active = ActiveRuntime{spec_of("GPU-A/stock"), engines->engine_for("GPU-A/stock")};
        }
        return answer_text(start_game_runtime_profile(*supervisor, spec_of("GPU-A/static"),
                                                      static_cast<std::uint32_t>(pid), "steam:9", lookup));
    }
};

TEST(GameWatch, RestoresTheStandingRuntimeWhenTheGameIsKilled) {
    WatchedSupervisor watched;
    vztest::OwnedChild game = vztest::idle_child();
    EXPECT_NE(watched.start(game.pid(), process_lookup()).find(R"("started":true)"), std::string::npos);
    EXPECT_EQ(watched.active(), "GPU-A/static fan:on");
    // The child is not reaped until end() below, so its /proc entry is still there as a zombie.
    // The restore therefore depends on the process descriptor, which becomes readable when the
    // process terminates.
    game.signal(SIGKILL);
    EXPECT_TRUE(vztest::eventually([&] { return watched.active() == "GPU-A/stock fan:on"; })) << watched.active();
    game.end();
    {
        // The lock must be released before the Supervisor is reset further down, because the mutex
        // belongs to it.
        std::lock_guard lock(watched.supervisor->mutex);
        EXPECT_TRUE(watched.supervisor->watched_games.empty());
    }
    // The thread ends with the Supervisor.
    watched.supervisor.reset();
    EXPECT_TRUE(vztest::eventually([&] { return watched.ended->load(); }));
}

// Once the daemon shuts down, a game that ends puts nothing back: the shutdown stops the
// game's engine, and the watch ends.
TEST(GameWatch, StartsNothingOnceTheDaemonShutsDown) {
    WatchedSupervisor watched;
    vztest::OwnedChild game = vztest::idle_child();
    EXPECT_NE(watched.start(game.pid(), process_lookup()).find(R"("started":true)"), std::string::npos);
    // Refused before the game is killed; the other way round, the watch thread could restore the
    // stock runtime before the shutdown is visible.
    watched.supervisor->mutex.refuse_requests();
    game.signal(SIGKILL);
    // Waiting for the end of the loop gives the checks below their weight: from here on the thread
    // can no longer start anything late.
    EXPECT_TRUE(vztest::eventually([&] { return watched.ended->load(); }));
    EXPECT_EQ(watched.active(), "GPU-A/static fan:on");
    std::lock_guard lock(watched.supervisor->mutex);
    // The stock runtime was attached without a start, so a single such call would have to come
    // from a restore.
    EXPECT_EQ(std::count(watched.engines->calls.begin(), watched.engines->calls.end(), "start GPU-A/stock"), 0);
}

TEST(GameWatch, AGameWatchedBySessionLinkEndsWhenTheLinkHangsUp) {
    WatchedSupervisor watched;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd registry_end(ends[1]);
    auto link = std::make_shared<UniqueFd>(ends[0]);
    // The second lookup finds no process descriptor, which leaves the link as the means of
    // watching.
    GameProcessLookup lookup{[link](std::int32_t) -> Result<std::optional<UniqueFd>> {
                                 return std::optional<UniqueFd>(std::move(*link));
                             },
                             [](std::int32_t) { return UniqueFd(); }};
    // The game is this test process, which goes on living. A restore can therefore come from the
    // hung-up link and not from a process exit.
    EXPECT_NE(watched.start(kSelf, lookup).find(R"("started":true)"), std::string::npos);
    EXPECT_EQ(watched.active(), "GPU-A/static fan:on");
    registry_end.reset();
    EXPECT_TRUE(vztest::eventually([&] { return watched.active() == "GPU-A/stock fan:on"; })) << watched.active();
}

// Fails the first waits as if the system were short of memory, then waits for real.
std::atomic<int> g_failing_waits{0};
// Keeps poll's contract for a failure, -1 with errno set. The counter is atomic because the test
// sets it while the watch thread counts it down. Reading and decrementing are two steps, which is
// enough with a single waiting thread.
int flaky_wait(pollfd* fds, nfds_t count, int timeout_ms) {
    if (g_failing_waits.load() > 0) {
        g_failing_waits.fetch_sub(1);
        errno = ENOMEM;
        return -1;
    }
    return ::poll(fds, count, timeout_ms);
}

TEST(GameWatch, WatchesByStartTimeAndSurvivesFailedWaits) {
    // The short interval of the test timings; run in a child that has the switch set.
    vztest::TempDir dir;
    // The environment switch and the redirected stderr stay inside the child process, so neither
    // reaches the other tests. The findings come back as one string.
    std::string seen = vztest::run_in_child({{{"VUZAZAZIDE_TEST_TIMINGS", "1"}}, {}}, [&] {
        // Stderr goes to a file so that the error lines written by the watch thread can be counted
        // afterwards.
        int log = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, STDERR_FILENO);
        ::close(log);
        std::string text = std::to_string(game_watch_poll_interval().count()) + "ms";
        // Set before the thread exists, so that its first three waits fail.
        g_failing_waits = 3;
        {
            // The inner scope ends the watch thread before the log is read, so no line can be
            // added while the failures are counted.
            WatchedSupervisor watched(flaky_wait);
            vztest::OwnedChild game = vztest::idle_child();
            // Without a process descriptor the game is watched by its start time, on the timer.
            std::string answer = watched.start(game.pid(), {[](std::int32_t) -> Result<std::optional<UniqueFd>> {
                                                          return std::optional<UniqueFd>();
                                                      },
                                                      [](std::int32_t) { return UniqueFd(); }});
            // On failure the whole answer or the current runtime goes into the text, since the
            // comparison outside the child sees nothing else.
            text += answer.find(R"("started":true)") != std::string::npos ? " started" : " " + answer;
            text += " " + watched.active();
            game.end();  // the /proc entry goes with the reaped process
            bool restored = vztest::eventually([&] { return watched.active() == "GPU-A/stock fan:on"; });
            text += restored ? " restored" : " not restored: " + watched.active();
        }
        std::fflush(stderr);
        std::string lines = vztest::read_file(dir.file("log"));
        const std::string line = "ERROR vuzazazide: game-watch event wait failed\n";
        std::size_t failures = 0;
        // The search resumes behind the line just found, so each logged failure is counted once.
        for (auto at = lines.find(line); at != std::string::npos; at = lines.find(line, at + line.size())) ++failures;
        return text + " logged=" + std::to_string(failures);
    });
    // Three failed waits in a row give a single log line, and the watch still notices the game's
    // end afterwards.
    EXPECT_EQ(seen, "20ms started GPU-A/static fan:on restored logged=1");
    // Checked in the parent, where the switch is not set: the normal interval is 250 ms against 20
    // ms in the child.
    EXPECT_EQ(game_watch_poll_interval(), std::chrono::milliseconds(250));
}

}  // namespace
