// apply_runtime_spec and its failure ladder, driven by scripted engines. Each case runs in a
// forked child whose state files live in a temp dir, and reports what it saw as one text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "front/answer.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"
#include "support/worker_child_support.hpp"

namespace {

using vztest::ScriptedEngines;
using vztest::spec_from_key;
using vztest::spec_key;
using vztest::StartOutcome;
using vztest::TempDir;

// Checks which engines apply_runtime_spec stops and starts, and what it leaves behind when a step
// fails. A table case sets up a Supervisor with scripted engines in a forked child, applies one
// spec, and sends back five lines: the answer, the engine calls in order, the active spec, the
// state file and the history. Both files are first filled with this seed, so a file that the apply
// left alone can be told from one it wrote or removed. The later tests build their own Supervisor
// for retries after a refused stop, games, worker jobs and invalid specs.
constexpr const char* kSeed = "seed\n";

// The key of the runtime spec in the active runtime state file, "absent", or "untouched".
std::string active_file_summary(const std::string& path) {
    if (!std::filesystem::exists(path)) return "absent";
    // Compared before parsing, since the seed is no runtime state and would otherwise be reported
    // as unreadable.
    if (vztest::read_file(path) == kSeed) return "untouched";
    auto spec = read_active_runtime_state(path);
    // The result holds an optional, so both layers are checked before the double dereference.
    return spec.ok() && spec.value() ? spec_key(**spec) : "unreadable";
}

// The keys of the specs in the history file, comma separated, or "untouched".
std::string history_summary(const std::string& path) {
    // Three results look alike but differ: "untouched" means the seed is still there, an empty
    // text means a history with no specs was written, and "unreadable" means the file is missing
    // its content or cannot be parsed.
    if (vztest::read_file(path) == kSeed) return "untouched";
    auto history = read_applied_runtime_history(path);
    if (!history.ok() || !history.value()) return "unreadable";
    std::string keys;
    for (const auto& spec : **history) keys += (keys.empty() ? "" : ",") + spec_key(spec);
    return keys;
}

std::string apply_joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// The answer line's result with the daemon's own pid shown as "own".
std::string result_with_own_pid(const DaemonAnswer& answer) {
    // ordered_json keeps the members in the order of the answer line, so the dump can be compared
    // with a literal that has the same order.
    auto line = nlohmann::ordered_json::parse(answer_line(answer));
    auto& result = line["result"];
    // Has to run in the process that did the apply, because getpid() is compared with the pid in
    // the answer. Another pid stays as a number and makes the comparison fail.
    if (result.contains("pid") && result["pid"] == ::getpid()) result["pid"] = "own";
    return result.dump();
}

struct ApplySetup {
    std::optional<std::string> active;  // spec key of the runtime attached before the apply
    // The active engine does not stop when asked. Like active_ended, this is looked at only when
    // active is set.
    bool active_wedged = false;
    // The active engine finished by itself before the apply, so no stop call is expected for it.
    bool active_ended = false;
    bool game_owns_runtime = false;
    // Stored by GPU uuid, so a second key for the same GPU would replace the first.
    std::vector<std::string> applied = {};  // applied_specs before the apply
};

// The fields stand in the order in which run_apply prints its lines, and the test joins them with
// newlines in that same order.
struct ApplyExpected {
    // "<started>" stands for the full success answer, which the test loop builds from the spec of
    // the case.
    std::string answer;
    std::string calls;
    // An engine that may still be running stays recorded as active even though its start failed.
    // That is why GPU-A/static is expected here when the failed engine did not stop.
    std::string active;       // spec key or "none"
    // "absent" is expected when no runtime could be started at all: the seeded file is then
    // removed. "untouched" is expected, for example, when the old engine refuses to stop.
    std::string active_file;  // spec key, "absent" or "untouched"
    // A stock fallback for the new spec is not entered here, so the history is empty when nothing
    // had been applied before. A restore on the failed target GPU is entered, as GPU-B/stock.
    std::string history;      // spec keys or "untouched"
};

struct ApplyCase {
    const char* name;
    ApplySetup setup;
    // Outcomes by spec key. A key without an entry starts normally, as the first case shows with
    // an empty map.
    std::map<std::string, std::deque<StartOutcome>> starts;
    // Keys of engines that do not stop when asked, for engines started during the apply.
    std::set<std::string> wedged;
    std::string spec;
    ApplyExpected expected;
};

// Runs one apply in a child with the state files in dir and reports what happened.
std::string run_apply(const TempDir& dir, const ApplyCase& c) {
    vztest::write_file(dir.file("active.json"), kSeed);
    // Only active.json is named in the environment; the history is expected beside it under this
    // name.
    vztest::write_file(dir.file("active.history.json"), kSeed);
    // The child reports through its returned text alone: changes it makes to objects in memory are
    // not seen by the parent.
    return vztest::run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [&] {
        auto engines = std::make_shared<ScriptedEngines>();
        engines->starts = c.starts;
        engines->wedged = c.wedged;
        Supervisor supervisor;
        supervisor.engines = engines;
        if (c.setup.active) {
            // The engine is made directly and not through a start, so the recorded calls begin
            // with what the apply itself does.
            supervisor.active = ActiveRuntime{spec_from_key(*c.setup.active), engines->engine_for(*c.setup.active)};
            if (c.setup.active_wedged) engines->wedged.insert(*c.setup.active);
            if (c.setup.active_ended) ScriptedEngines::end(supervisor.active->engine);
        }
        for (const auto& key : c.setup.applied) {
            RuntimeSpec spec = spec_from_key(key);
            supervisor.applied_specs[spec.gpu.uuid] = spec;
        }
        // A watched game together with the ownership flag makes the current runtime the game's. A
        // failed apply must then leave the state file as it is.
        if (c.setup.game_owns_runtime) {
            supervisor.watched_games[4242] = WatchedGame{};
            supervisor.game_runtime_owned = true;
        }

        auto answer = apply_runtime_spec(supervisor, spec_from_key(c.spec));
        std::string answer_text = answer.ok() ? result_with_own_pid(*answer) : answer.error();
        // One text with five lines, so a mismatch shows the whole outcome at once and not just the
        // first field that differs.
        return answer_text + "\n" + apply_joined(engines->calls) + "\n" +
               (supervisor.active ? spec_key(supervisor.active->spec) : "none") + "\n" +
               active_file_summary(dir.file("active.json")) + "\n" + history_summary(dir.file("active.history.json"));
    });
}

std::string apply_started_answer(const std::string& uuid, const std::string& mode, const std::string& profile) {
    return R"({"started":true,"pid":"own","profile_id":")" + profile +
           R"(","runtime_mode":")" + mode + R"(","gpu_uuid":")" + uuid + R"("})";
}

// The order of steps is: stop the active engine, start the new one, and on failure work back. If
// the target is another GPU, that GPU is first given its last applied spec, or stock, and that
// engine is stopped again. Then the previous runtime is restarted. If there is none, or it fails,
// the stock runtime of the new spec is tried. An engine that may still be running ends the
// sequence at once, so that no second one is started beside it.
TEST(SupervisorApply, LadderOfOutcomes) {
    // The answer opens with the original failure, and each later step adds its own part after a
    // semicolon, so the text tells the whole course in order.
    const std::string failed_a = "failed to apply runtime spec: engine failed for GPU-A/static";
    const std::string failed_b = "failed to apply runtime spec: engine failed for GPU-B/static";
    // Reached in two ways: the restore engine does not stop in time, or its start fails and it is
    // handed back still running.
    const std::string refuse_previous =
        "refusing to restart the previous engine while a failed restore engine may still be running";
    using enum StartOutcome;
    // The columns are name, setup, start outcomes, engines that do not stop, spec to apply, and
    // expected report. For example, with GPU-A/static active and a failing GPU-B/static, the calls
    // are stop A/static, start B/static, start B/stock, stop B/stock, start A/static. A/static is
    // active again, and the history reads A/static, B/stock because the restore counts as applied.
    // If B/adaptive had been applied earlier, it takes the place of B/stock.
    const ApplyCase cases[] = {
        {"first apply starts",
         {},
         {},
         {},
         "GPU-A/static",
         {"<started>", "start GPU-A/static", "GPU-A/static", "GPU-A/static", "GPU-A/static"}},
        {"replacing a runtime stops it first",
         {.active = "GPU-A/stock", .applied = {"GPU-A/stock"}},
         {},
         {},
         "GPU-B/static",
         {"<started>", "stop GPU-A/stock, start GPU-B/static", "GPU-B/static", "GPU-B/static",
          "GPU-A/stock,GPU-B/static"}},
        {"nothing active: only the stock fallback",
         {},
         {{"GPU-A/static", {failed}}},
         {},
         "GPU-A/static",
         {failed_a + "; stock fallback applied", "start GPU-A/static, start GPU-A/stock", "GPU-A/stock",
          "GPU-A/stock", ""}},
        {"no fallback could be started",
         {},
         {{"GPU-A/static", {failed}}, {"GPU-A/stock", {failed}}},
         {},
         "GPU-A/static",
         {failed_a + "; no fallback runtime could be started", "start GPU-A/static, start GPU-A/stock", "none",
          "absent", ""}},
        {"a failed engine that did not stop refuses rollback",
         {.active = "GPU-A/adaptive"},
         {{"GPU-A/static", {failed_still_running}}},
         {},
         "GPU-A/static",
         {failed_a +
              "; engine did not stop after initialization failure; refusing rollback while the failed engine may "
              "still be running",
          "stop GPU-A/adaptive, start GPU-A/static", "GPU-A/static", "untouched", "untouched"}},
        {"same GPU: the previous runtime is restarted",
         {.active = "GPU-A/adaptive", .applied = {"GPU-A/adaptive"}},
         {{"GPU-A/static", {failed}}},
         {},
         "GPU-A/static",
         {failed_a + "; previous runtime restored", "stop GPU-A/adaptive, start GPU-A/static, start GPU-A/adaptive",
          "GPU-A/adaptive", "GPU-A/adaptive", "GPU-A/adaptive"}},
        {"other GPU: its stock is restored, then the previous runtime",
         {.active = "GPU-A/static", .applied = {"GPU-A/static"}},
         {{"GPU-B/static", {failed}}},
         {},
         "GPU-B/static",
         {failed_b + "; failed target GPU restored; previous runtime restored",
          "stop GPU-A/static, start GPU-B/static, start GPU-B/stock, stop GPU-B/stock, start GPU-A/static",
          "GPU-A/static", "GPU-A/static", "GPU-A/static,GPU-B/stock"}},
        {"other GPU: the runtime spec last applied there is restored",
         {.active = "GPU-A/static", .applied = {"GPU-A/static", "GPU-B/adaptive"}},
         {{"GPU-B/static", {failed}}},
         {},
         "GPU-B/static",
         {failed_b + "; failed target GPU restored; previous runtime restored",
          "stop GPU-A/static, start GPU-B/static, start GPU-B/adaptive, stop GPU-B/adaptive, start GPU-A/static",
          "GPU-A/static", "GPU-A/static", "GPU-A/static,GPU-B/adaptive"}},
        {"other GPU: a failed restore is reported, the previous runtime still restarted",
         {.active = "GPU-A/static"},
         {{"GPU-B/static", {failed}}, {"GPU-B/stock", {failed}}},
         {},
         "GPU-B/static",
         {failed_b +
              "; failed to restore the failed target GPU: engine failed for GPU-B/stock; previous runtime restored",
          "stop GPU-A/static, start GPU-B/static, start GPU-B/stock, start GPU-A/static", "GPU-A/static",
          "GPU-A/static", ""}},
        {"other GPU: a restore engine that does not stop ends the ladder",
         {.active = "GPU-A/static"},
         {{"GPU-B/static", {failed}}},
         {"GPU-B/stock"},
         "GPU-B/static",
         {failed_b + "; restore the failed target GPU engine did not stop within timeout; " + refuse_previous,
          "stop GPU-A/static, start GPU-B/static, start GPU-B/stock, stop GPU-B/stock", "GPU-B/stock",
          "untouched", "untouched"}},
        {"other GPU: a restore engine handed back ends the ladder",
         {.active = "GPU-A/static"},
         {{"GPU-B/static", {failed}}, {"GPU-B/stock", {failed_still_running}}},
         {},
         "GPU-B/static",
         {failed_b +
              "; failed to restore the failed target GPU: engine failed for GPU-B/stock; engine did not stop after "
              "initialization failure; " +
              refuse_previous,
          "stop GPU-A/static, start GPU-B/static, start GPU-B/stock", "GPU-B/stock", "untouched", "untouched"}},
        {"previous runtime fails to restart: stock fallback of the new spec",
         {.active = "GPU-A/adaptive"},
         {{"GPU-A/static", {failed}}, {"GPU-A/adaptive", {failed}}},
         {},
         "GPU-A/static",
         {failed_a + "; stock fallback applied",
          "stop GPU-A/adaptive, start GPU-A/static, start GPU-A/adaptive, start GPU-A/stock", "GPU-A/stock",
          "GPU-A/stock", ""}},
        {"previous runtime restart handed back",
         {.active = "GPU-A/adaptive"},
         {{"GPU-A/static", {failed}}, {"GPU-A/adaptive", {failed_still_running}}},
         {},
         "GPU-A/static",
         {failed_a + "; previous runtime restore is still stopping",
          "stop GPU-A/adaptive, start GPU-A/static, start GPU-A/adaptive", "GPU-A/adaptive", "GPU-A/adaptive", ""}},
        {"stock fallback handed back leaves the state file alone",
         {},
         {{"GPU-A/static", {failed}}, {"GPU-A/stock", {failed_still_running}}},
         {},
         "GPU-A/static",
         {failed_a + "; stock fallback is still stopping", "start GPU-A/static, start GPU-A/stock", "GPU-A/stock",
          "untouched", ""}},
        {"an old engine that does not stop refuses the apply",
         {.active = "GPU-A/static", .active_wedged = true},
         {},
         {},
         "GPU-B/static",
         {"runtime profile engine did not stop (wedged GPU call?); refusing to start a new runtime spec",
          "stop GPU-A/static", "GPU-A/static", "untouched", "untouched"}},
        {"an engine that ended on its own is not stopped again",
         {.active = "GPU-A/static", .active_ended = true},
         {},
         {},
         "GPU-B/static",
         {"<started>", "start GPU-B/static", "GPU-B/static", "GPU-B/static", "GPU-B/static"}},
        {"while a game owns the runtime a failed apply keeps the state file",
         {.active = "GPU-A/adaptive", .game_owns_runtime = true},
         {{"GPU-A/static", {failed}}},
         {},
         "GPU-A/static",
         {failed_a + "; previous runtime restored", "stop GPU-A/adaptive, start GPU-A/static, start GPU-A/adaptive",
          "GPU-A/adaptive", "untouched", ""}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so no state file carries over to the next.
        TempDir dir;
        ApplyExpected expected = c.expected;
        // The mode name and profile id are taken from the spec behind the key, so the table need
        // not repeat them.
        if (expected.answer == "<started>") {
            RuntimeSpec spec = spec_from_key(c.spec);
            expected.answer = apply_started_answer(spec.gpu.uuid, std::string(runtime_mode_name(spec.mode)),
                                             active_profile_id(spec));
        }
        EXPECT_EQ(run_apply(dir, c), expected.answer + "\n" + expected.calls + "\n" + expected.active + "\n" +
                                         expected.active_file + "\n" + expected.history)
            << c.name;
    }
}

// A timed out stop leaves the old engine active, but it must not block the runtime for good: the
// next apply asks the same engine to stop again.
TEST(SupervisorApply, ARefusedStopIsTriedAgainByTheNextApply) {
    auto engines = std::make_shared<ScriptedEngines>();
    Supervisor supervisor;
    supervisor.engines = engines;
    supervisor.active = ActiveRuntime{spec_from_key("GPU-A/static"), engines->engine_for("GPU-A/static")};
    engines->wedged.insert("GPU-A/static");
    TempDir dir;
    // The supervisor was built before the fork and the child works on its own copy, so the calls
    // and the final state have to come back inside the text.
    std::string outcome = vztest::run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [&] {
        std::string seen;
        // Two attempts show that the refusal repeats with the same text and that the first one
        // changed nothing that would let the second start a new engine.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = apply_runtime_spec(supervisor, spec_from_key("GPU-B/static"));
            seen += refused.ok() ? "started;" : refused.error() + ";";
        }
        engines->wedged.clear();  // the wedged call finally returns
        auto applied = apply_runtime_spec(supervisor, spec_from_key("GPU-B/static"));
        seen += applied.ok() ? "started;" : applied.error() + ";";
        // The flag belongs to the engine active at the end, GPU-B/static, and prints as 0 or 1.
        return seen + apply_joined(engines->calls) + ";" + std::to_string(supervisor.active->engine.timed_out);
    });
    const std::string refusal =
        "runtime profile engine did not stop (wedged GPU call?); refusing to start a new runtime spec;";
    // Three stops for three applies: two refused, one successful. The single start comes after the
    // third stop, so the new engine never ran beside the old one.
    EXPECT_EQ(outcome, refusal + refusal +
                           "started;stop GPU-A/static, stop GPU-A/static, stop GPU-A/static, start GPU-B/static;0");
}

// A successful apply during a game takes the runtime over from the game: the spec becomes the
// standing one, ownership is dropped and the state file is written. A failed apply in the same
// situation keeps the file, as the last case of the table above shows.
TEST(SupervisorApply, GamesWatchedMakeASuccessfulApplyTheStandingRuntime) {
    TempDir dir;
    std::string outcome = vztest::run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [&] {
        auto engines = std::make_shared<ScriptedEngines>();
        Supervisor supervisor;
        supervisor.engines = engines;
        supervisor.active = ActiveRuntime{spec_from_key("GPU-A/adaptive"), engines->engine_for("GPU-A/adaptive")};
        // Differs from both the active and the applied spec, so the result shows which one ended
        // up as the standing spec.
        supervisor.standing_spec = spec_from_key("GPU-A/stock");
        supervisor.watched_games[4242] = WatchedGame{};
        supervisor.game_runtime_owned = true;
        auto answer = apply_runtime_spec(supervisor, spec_from_key("GPU-A/static"));
        return std::string(answer.ok() ? "started " : answer.error()) + spec_key(*supervisor.standing_spec) +
               (supervisor.game_runtime_owned ? " owned " : " not-owned ") + active_file_summary(dir.file("active.json"));
    });
    EXPECT_EQ(outcome, "started GPU-A/static not-owned GPU-A/static");
}

TEST(SupervisorApply, RefusedWhileAWorkerJobRunsAndAllowedOnceItExited) {
    for (WorkerJobKind kind : {WorkerJobKind::AutoUvScan, WorkerJobKind::ProfileVerification}) {
        // A real process, because the job must be seen as running and later as ended by a signal.
        vztest::OwnedChild worker = vztest::idle_child();
        auto engines = std::make_shared<ScriptedEngines>();
        Supervisor supervisor;
        supervisor.engines = engines;
        supervisor.active = ActiveRuntime{spec_from_key("GPU-A/stock"), engines->engine_for("GPU-A/stock")};
        supervisor.child_job = vztest::adopted_worker(std::vector<std::string>{"--scan"}, worker.pid(), 1, kind);

        // Refused before anything is touched, so no state file is written here.
        auto refused = apply_runtime_spec(supervisor, spec_from_key("GPU-A/static"));
        // The refusal names the kind of job, so both kinds are checked with their own wording.
        EXPECT_EQ(refused.ok() ? "started" : refused.error(),
                  std::string("cannot apply a runtime spec while ") +
                      (kind == WorkerJobKind::AutoUvScan ? "Auto-UV scan" : "profile verification") + " is running");
        // No engine was asked to do anything and the old spec is still active, so the refusal came
        // before the stop.
        EXPECT_TRUE(engines->calls.empty());
        EXPECT_EQ(spec_key(supervisor.active->spec), "GPU-A/stock");

        worker.signal(SIGKILL);
        // The exit is awaited here, before the fork further down. The forked child is not the
        // worker's parent and could not collect its exit status.
        ASSERT_TRUE(vztest::eventually([&] { return !supervisor.child_job->running(); }));
        // Death by a signal is reported as the negative signal number. The job object is still in
        // place, so what blocks an apply is a running job and not the presence of one.
        EXPECT_EQ(supervisor.child_job->exit_code(), std::optional<int>(-SIGKILL));
        TempDir dir;
        // This apply succeeds and writes state files, so it runs in a child with its own path.
        std::string applied = vztest::run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}},
                                                   [&] {
                                                       auto answer = apply_runtime_spec(supervisor,
                                                                                        spec_from_key("GPU-A/static"));
                                                       return answer.ok() ? std::string("started") : answer.error();
                                                   });
        EXPECT_EQ(applied, "started");
    }
}

// A uuid made of blanks counts as missing. The spec is refused before an engine is started, and
// the validation text is the whole answer, without the prefix that start failures carry.
TEST(SupervisorApply, AnInvalidSpecIsAnsweredWithTheValidationText) {
    auto engines = std::make_shared<ScriptedEngines>();
    Supervisor supervisor;
    supervisor.engines = engines;
    RuntimeSpec spec = spec_from_key("GPU-A/static");
    spec.gpu.uuid = " \t";
    auto answer = apply_runtime_spec(supervisor, spec);
    EXPECT_EQ(answer.ok() ? "started" : answer.error(), "runtime spec GPU uuid is required");
    EXPECT_TRUE(engines->calls.empty());
}

}  // namespace
