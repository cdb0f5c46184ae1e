// Runtime recovery on state files in a temp dir, GPUs found through the test identity switch
// and scripted engines for every row of its ladders. Each run happens in a forked child (the
// paths come from the environment) that reports what it saw, its log lines included.
#include "supervisor/recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <fstream>

#include "rtd3/state.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"
#include "support/worker_child_support.hpp"

namespace {

using nlohmann::json;
using vztest::ScriptedEngines;
using vztest::spec_key;
using vztest::StartOutcome;
using vztest::TempDir;
using enum StartOutcome;
using Lines = std::vector<std::string>;

// GPU-A, GPU-B and GPU-C are present at indexes 0, 1 and 2 on buses 01, 02 and 03; GPU-X is not.
constexpr const char* kIdentities =
    R"([{"uuid":"GPU-A","index":0},{"uuid":"GPU-B","index":1},{"uuid":"GPU-C","index":2}])";

std::uint32_t index_of(const std::string& uuid) {
    if (uuid == "GPU-A") return 0;
    if (uuid == "GPU-B") return 1;
    if (uuid == "GPU-C") return 2;
    return 7;
}

// "GPU-B/static" saved at its present index, "GPU-B/static@0" saved at index 0.
RuntimeSpec recovery_spec_of(const std::string& key) {
    auto at = key.find('@');
    RuntimeSpec spec = vztest::spec_from_key(key.substr(0, at));
    spec.gpu.index_at_resolution =
        at == std::string::npos ? index_of(spec.gpu.uuid) : static_cast<std::uint32_t>(std::stoul(key.substr(at + 1)));
    spec.gpu.pci_bus_id = "0000:0" + std::to_string(index_of(spec.gpu.uuid) + 1) + ":00.0";
    return spec;
}

std::string indexed_key(const RuntimeSpec& spec) {
    return spec_key(spec) + "@" + std::to_string(spec.gpu.index_at_resolution);
}

std::string recovery_joined(const Lines& parts, const char* separator = ", ") {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// What a run starts from.
struct World {
    Lines history = {};  // spec keys of the applied history
    std::optional<std::string> history_text = {};
    std::optional<std::string> active = {};  // spec key of the active runtime state
    std::optional<std::string> active_text = {};
    Lines boot = {};                   // spec keys of the boot runtime set, in file order
    std::string boot_active = {};      // its active_gpu_uuid; the last spec's GPU when empty
    std::optional<std::string> boot_text = {};
    std::map<std::string, std::deque<StartOutcome>> starts = {};
    std::set<std::string> wedged = {};
    DeepSleepMode::Tag deep_sleep = DeepSleepMode::Tag::desktop;
    bool suspended_observed = false;
    std::optional<std::string> target_bus = {};
    bool game_watched = false;
};

// What a run did.
struct RecoverySeen {
    std::string returned = {};    // "true"/"false", then " superseded" when the flag was set
    std::string calls = {};       // engine starts and stops
    std::string active = {};      // indexed key of the active runtime, " stuck" when its engine did not stop
    std::string applied = {};     // applied_specs
    std::string outcomes = {};    // "uuid:index:outcome:error" per record, "-" for no index
    std::string state_file = {};  // indexed key of the active runtime state, or "absent"
    Lines log = {};               // "LEVEL message", the temp dir shown as <dir>
    std::string standing = {};    // game fields, when a game was watched

    bool operator==(const RecoverySeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RecoverySeen& seen) {
    return out << "\n returned: " << seen.returned << "\n calls: " << seen.calls << "\n active: " << seen.active
               << "\n applied: " << seen.applied << "\n outcomes: " << seen.outcomes
               << "\n state file: " << seen.state_file << "\n log: " << recovery_joined(seen.log, "\n      ")
               << "\n standing: " << seen.standing;
}

std::string outcome_summary(const json& record) {
    std::string text = record.value("gpu_uuid", "?") + ":" +
                       (record.contains("gpu_index") ? record["gpu_index"].dump() : std::string("-")) + ":" +
                       record.value("outcome", "?");
    if (record.contains("error")) text += ":" + record["error"].get<std::string>();
    return text;
}

Lines log_lines(const std::string& text, const std::string& dir) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // "<time> LEVEL vuzazazide: message"
        auto level = line.find(' ') + 1;
        auto message = line.find("vuzazazide: ") + 12;
        std::string shown = line.substr(level, line.find(' ', level) - level) + " " + line.substr(message);
        for (auto at = shown.find(dir); at != std::string::npos; at = shown.find(dir)) {
            shown.replace(at, dir.size(), "<dir>");
        }
        lines.push_back(shown);
    }
    return lines;
}

void prepare_files(const World& world) {
    std::map<std::string, RuntimeSpec> history;
    for (const auto& key : world.history) {
        RuntimeSpec spec = recovery_spec_of(key);
        history[spec.gpu.uuid] = spec;
    }
    if (!world.history.empty()) write_applied_runtime_history(history);
    if (world.history_text) vztest::write_file(applied_history_path(), *world.history_text);
    if (world.active) write_active_runtime_state(recovery_spec_of(*world.active));
    if (world.active_text) vztest::write_file(active_runtime_state_path(), *world.active_text);
    if (!world.boot.empty()) {
        BootRuntimeSet set;
        for (const auto& key : world.boot) set.specs.push_back(recovery_spec_of(key));
        set.active_gpu_uuid = world.boot_active.empty() ? set.specs.back().gpu.uuid : world.boot_active;
        EXPECT_TRUE(write_boot_runtime_set(boot_runtime_set_path(), set).ok());
    }
    if (world.boot_text) vztest::write_file(boot_runtime_set_path(), *world.boot_text);
}

vztest::EnvChanges environment(const TempDir& dir) {
    return {{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")},
             {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir.file("boot.json")},
             {"VUZAZAZIDE_TEST_GPU_IDENTITIES", kIdentities}},
            {"VUZAZAZIDE_TEST_INERT_ENGINE"}};
}

// Sends standard error to path for the rest of the child's life.
void capture_log(const std::string& path) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

// Runs recovery once in a child on world, with `prepare` adjusting the Supervisor first.
RecoverySeen recover(const World& world, const std::function<void(Supervisor&, ScriptedEngines&)>& prepare = {}) {
    TempDir dir;
    std::string report = vztest::run_in_child(environment(dir), [&] {
        prepare_files(world);
        capture_log(dir.file("log"));
        boot_runtime_superseded.store(false);
        {
            std::lock_guard lock(deep_sleep_mutex());
            deep_sleep_state().mode.tag = world.deep_sleep;
            deep_sleep_state().suspended_observed = world.suspended_observed;
            deep_sleep_state().target_bus_id = world.target_bus;
        }
        auto engines = std::make_shared<ScriptedEngines>();
        engines->starts = world.starts;
        engines->wedged = world.wedged;
        Supervisor supervisor;
        supervisor.engines = engines;
        if (world.game_watched) {
            supervisor.watched_games[4242] = WatchedGame{};
            supervisor.game_runtime_owned = true;
        }
        if (prepare) prepare(supervisor, *engines);

        bool returned = recover_persisted_runtime(supervisor);

        Lines applied, outcomes;
        for (const auto& [uuid, spec] : supervisor.applied_specs) applied.push_back(indexed_key(spec));
        for (const auto& record : supervisor.recovery_outcomes) outcomes.push_back(outcome_summary(record));
        std::string active = "none";
        if (supervisor.active) {
            active = indexed_key(supervisor.active->spec) + (supervisor.active->engine.timed_out ? " stuck" : "");
        }
        std::string state_file = "absent";
        if (auto state = read_active_runtime_state(active_runtime_state_path()); !state.ok()) {
            state_file = "unreadable";
        } else if (*state) {
            state_file = indexed_key(**state);
        }
        std::string standing;
        if (world.game_watched) {
            standing = (supervisor.standing_spec ? indexed_key(*supervisor.standing_spec) : std::string("none")) +
                       (supervisor.game_runtime_owned ? " owned" : " not-owned");
        }
        json seen = {{"returned", std::string(returned ? "true" : "false") +
                                      (boot_runtime_superseded.load() ? " superseded" : "")},
                     {"calls", recovery_joined(engines->calls)},
                     {"active", active},
                     {"applied", recovery_joined(applied)},
                     {"outcomes", recovery_joined(outcomes, " | ")},
                     {"state_file", state_file},
                     {"standing", standing}};
        std::fflush(stderr);
        seen["log"] = log_lines(vztest::read_file(dir.file("log")), dir.path());
        return seen.dump();
    });
    if (report == "<child failed>") return RecoverySeen{report};
    json seen = json::parse(report);
    return RecoverySeen{seen["returned"], seen["calls"],      seen["active"], seen["applied"],
                seen["outcomes"], seen["state_file"], seen["log"],    seen["standing"]};
}

struct RecoveryCase {
    const char* name;
    World world;
    RecoverySeen expected;
};

void run_cases(const std::vector<RecoveryCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(recover(c.world), c.expected) << c.name;
}

TEST(RuntimeRecovery, SourcesBeforeAnyEngine) {
    const std::string history_path = "<dir>/active.history.json";
    run_cases({
        {"nothing persisted", {}, {"false", "", "none", "", "", "absent", {}}},
        {"only the history: resolvable specs loaded, no engine",
         {.history = {"GPU-A/static", "GPU-B/adaptive@0", "GPU-X/stock"}},
         {"false", "", "none", "GPU-A/static@0, GPU-B/adaptive@1", "", "absent",
          {"INFO resolved runtime GPU GPU-B from saved index 0 to current index 1",
           "WARN applied runtime history skipped for gpu=GPU-X: runtime profile GPU GPU-X is not currently detected"}}},
        {"a history of another format version is left out",
         {.history_text = R"({"format_version":2,"specs":[]})"},
         {"false", "", "none", "", "", "absent",
          {"ERROR invalid applied runtime history " + history_path +
           ": unsupported applied runtime history format_version: 2"}}},
        {"a malformed history is left out and the boot set still replayed",
         {.history_text = R"({"format_version":1,"specs":[],"extra":1})", .boot = {"GPU-A/static"}},
         {"true superseded", "start GPU-A/static", "GPU-A/static@0", "GPU-A/static@0", "GPU-A:0:active",
          "GPU-A/static@0",
          {"ERROR invalid applied runtime history " + history_path + ": unknown field `extra`, expected "
                                                                     "`format_version` or `specs` at line 1 column 38",
           "INFO recovered boot runtime: mode=static profile=uv-1 gpu=GPU-A"}}},
        {"an unreadable active state is logged and the boot set replayed",
         {.active_text = "{", .boot = {"GPU-A/stock"}},
         {"true superseded", "start GPU-A/stock", "GPU-A/stock@0", "GPU-A/stock@0", "GPU-A:0:active", "GPU-A/stock@0",
          {"ERROR invalid runtime state <dir>/active.json: EOF while parsing an object at line 1 column 1",
           "INFO recovered boot runtime: mode=stock profile= gpu=GPU-A"}}},
        {"an unreadable boot set ends the run",
         {.boot_text = "[]"},
         {"false", "", "none", "", "", "absent",
          {"ERROR invalid runtime state <dir>/boot.json: invalid length 0, expected struct RuntimeSpec with 8 "
           "elements"}}},
        {"an active state whose GPU is gone: the boot replay runs, the flag is set all the same",
         {.active = "GPU-X/static"},
         {"false superseded", "", "none", "", "", "GPU-X/static@7",
          {"ERROR failed to resolve active-session runtime from <dir>/active.json: runtime profile GPU GPU-X is not "
           "currently detected"}}},
    });
}

TEST(RuntimeRecovery, ActiveSessionLadder) {
    const std::string recover_failed =
        "ERROR failed to recover active-session runtime from <dir>/active.json: engine failed for ";
    run_cases({
        {"running again on its moved GPU; the boot set only fills gaps",
         {.history = {"GPU-A/adaptive"}, .active = "GPU-B/static@0", .boot = {"GPU-A/stock", "GPU-C/static"}},
         {"true superseded", "start GPU-B/static", "GPU-B/static@1", "GPU-A/adaptive@0, GPU-B/static@1, GPU-C/static@2",
          "", "GPU-B/static@1",
          {"INFO resolved runtime GPU GPU-B from saved index 0 to current index 1",
           "INFO recovered active-session runtime: mode=static profile=uv-1 gpu=GPU-B"}}},
        {"failed: its stock fallback runs",
         {.active = "GPU-A/static", .starts = {{"GPU-A/static", {failed}}}},
         {"true superseded", "start GPU-A/static, start GPU-A/stock", "GPU-A/stock@0", "GPU-A/stock@0", "",
          "GPU-A/stock@0",
          {recover_failed + "GPU-A/static",
           "WARN recovered failed active-session runtime with stock fallback for gpu=GPU-A"}}},
        {"failed and did not stop: held, no fallback",
         {.active = "GPU-A/static", .starts = {{"GPU-A/static", {failed_still_running}}}},
         {"true superseded", "start GPU-A/static", "GPU-A/static@0 stuck", "", "", "GPU-A/static@0",
          {recover_failed + "GPU-A/static; engine did not stop after initialization failure"}}},
        {"a stock spec that fails has no fallback",
         {.active = "GPU-A/stock", .starts = {{"GPU-A/stock", {failed}}}},
         {"true superseded", "start GPU-A/stock", "none", "", "", "GPU-A/stock@0", {recover_failed + "GPU-A/stock"}}},
        {"the fallback fails too",
         {.active = "GPU-A/adaptive", .starts = {{"GPU-A/adaptive", {failed}}, {"GPU-A/stock", {failed}}}},
         {"true superseded", "start GPU-A/adaptive, start GPU-A/stock", "none", "", "", "GPU-A/adaptive@0",
          {recover_failed + "GPU-A/adaptive",
           "ERROR failed to apply stock fallback after active-session recovery failure: engine failed for "
           "GPU-A/stock"}}},
        {"the fallback fails and does not stop: held",
         {.active = "GPU-A/adaptive",
          .starts = {{"GPU-A/adaptive", {failed}}, {"GPU-A/stock", {failed_still_running}}}},
         {"true superseded", "start GPU-A/adaptive, start GPU-A/stock", "GPU-A/stock@0 stuck", "", "",
          "GPU-A/adaptive@0",
          {recover_failed + "GPU-A/adaptive",
           "ERROR failed to apply stock fallback after active-session recovery failure: engine failed for "
           "GPU-A/stock; engine did not stop after initialization failure"}}},
        {"while a game is watched the recovered runtime becomes the standing one",
         {.active = "GPU-A/static", .game_watched = true},
         {"true superseded", "start GPU-A/static", "GPU-A/static@0", "GPU-A/static@0", "", "GPU-A/static@0",
          {"INFO recovered active-session runtime: mode=static profile=uv-1 gpu=GPU-A"}, "GPU-A/static@0 not-owned"}},
    });
}

TEST(RuntimeRecovery, BootReplayLadder) {
    const std::string recovered_a = "INFO recovered boot runtime: mode=static profile=uv-1 gpu=GPU-A";
    const std::string engine_failed = "engine failed for ";
    const std::string still_running = "; engine did not stop after initialization failure";
    run_cases({
        {"other GPUs through short-lived engines, then the active one",
         {.boot = {"GPU-B/adaptive", "GPU-A/static", "GPU-C/stock"}, .boot_active = "GPU-A"},
         {"true superseded",
          "start GPU-B/adaptive, stop GPU-B/adaptive, start GPU-C/stock, stop GPU-C/stock, start GPU-A/static",
          "GPU-A/static@0", "GPU-A/static@0, GPU-B/adaptive@1, GPU-C/stock@2",
          "GPU-B:1:applied | GPU-A:0:active | GPU-C:2:applied", "GPU-A/static@0", {recovered_a}}},
        {"the active GPU missing: recorded without index, the last resolved GPU takes over",
         {.boot = {"GPU-A/static", "GPU-B/stock@5", "GPU-X/static"}, .boot_active = "GPU-X"},
         {"true superseded", "start GPU-A/static, stop GPU-A/static, start GPU-B/stock", "GPU-B/stock@1",
          "GPU-A/static@0, GPU-B/stock@1",
          "GPU-A:0:applied | GPU-B:1:active | GPU-X:-:gpu-not-detected:runtime profile GPU GPU-X is not currently "
          "detected",
          "GPU-B/stock@1",
          {"INFO resolved runtime GPU GPU-B from saved index 5 to current index 1",
           "WARN boot runtime skipped for gpu=GPU-X: runtime profile GPU GPU-X is not currently detected",
           "INFO recovered boot runtime: mode=stock profile= gpu=GPU-B"}}},
        {"another GPU fails: its stock fallback is applied and the runtime spec's own error recorded",
         {.boot = {"GPU-B/static", "GPU-A/static"}, .starts = {{"GPU-B/static", {failed}}}},
         {"true superseded", "start GPU-B/static, start GPU-B/stock, stop GPU-B/stock, start GPU-A/static",
          "GPU-A/static@0", "GPU-A/static@0, GPU-B/stock@1",
          "GPU-B:1:stock-fallback:" + engine_failed + "GPU-B/static | GPU-A:0:active", "GPU-A/static@0",
          {recovered_a}}},
        {"another GPU's stock spec fails: no fallback, the run goes on",
         {.boot = {"GPU-B/stock", "GPU-A/static"}, .starts = {{"GPU-B/stock", {failed}}}},
         {"true superseded", "start GPU-B/stock, start GPU-A/static", "GPU-A/static@0", "GPU-A/static@0",
          "GPU-B:1:apply-failed:" + engine_failed + "GPU-B/stock | GPU-A:0:active", "GPU-A/static@0", {recovered_a}}},
        {"another GPU's fallback fails: the run goes on",
         {.boot = {"GPU-B/static", "GPU-A/static"}, .starts = {{"GPU-B/static", {failed}}, {"GPU-B/stock", {failed}}}},
         {"true superseded", "start GPU-B/static, start GPU-B/stock, start GPU-A/static", "GPU-A/static@0",
          "GPU-A/static@0", "GPU-B:1:stock-fallback-failed:" + engine_failed + "GPU-B/stock | GPU-A:0:active",
          "GPU-A/static@0", {recovered_a}}},
        {"a short-lived engine that does not stop ends the run after the GPUs before it",
         {.boot = {"GPU-C/stock", "GPU-B/static", "GPU-X/stock", "GPU-A/static"}, .wedged = {"GPU-B/static"}},
         {"true superseded", "start GPU-C/stock, stop GPU-C/stock, start GPU-B/static, stop GPU-B/static",
          "GPU-B/static@1 stuck", "GPU-C/stock@2",
          "GPU-C:2:applied | GPU-B:1:engine-stop-timeout:temporary boot engine did not stop within timeout | "
          "GPU-X:-:gpu-not-detected:runtime profile GPU GPU-X is not currently detected",
          "absent", {"WARN boot runtime skipped for gpu=GPU-X: runtime profile GPU GPU-X is not currently detected"}}},
        {"a stock fallback engine that does not stop ends the run",
         {.boot = {"GPU-B/static", "GPU-A/static"}, .starts = {{"GPU-B/static", {failed}}}, .wedged = {"GPU-B/stock"}},
         {"true superseded", "start GPU-B/static, start GPU-B/stock, stop GPU-B/stock", "GPU-B/stock@1 stuck", "",
          "GPU-B:1:engine-stop-timeout:temporary stock fallback engine did not stop within timeout", "absent", {}}},
        {"another GPU's failed engine that did not stop ends the run",
         {.boot = {"GPU-B/static", "GPU-A/static"}, .starts = {{"GPU-B/static", {failed_still_running}}}},
         {"true superseded", "start GPU-B/static", "GPU-B/static@1 stuck", "",
          "GPU-B:1:apply-failed:" + engine_failed + "GPU-B/static" + still_running, "absent", {}}},
        {"another GPU's failed fallback that did not stop ends the run",
         {.boot = {"GPU-B/static", "GPU-A/static"},
          .starts = {{"GPU-B/static", {failed}}, {"GPU-B/stock", {failed_still_running}}}},
         {"true superseded", "start GPU-B/static, start GPU-B/stock", "GPU-B/stock@1 stuck", "",
          "GPU-B:1:stock-fallback-failed:" + engine_failed + "GPU-B/stock" + still_running, "absent", {}}},
        {"the active GPU fails: its stock fallback runs and is written",
         {.boot = {"GPU-A/adaptive"}, .starts = {{"GPU-A/adaptive", {failed}}}},
         {"true superseded", "start GPU-A/adaptive, start GPU-A/stock", "GPU-A/stock@0", "GPU-A/stock@0",
          "GPU-A:0:stock-fallback-active:" + engine_failed + "GPU-A/adaptive", "GPU-A/stock@0", {}}},
        {"the active GPU fails and does not stop: held, nothing written",
         {.boot = {"GPU-A/adaptive"}, .starts = {{"GPU-A/adaptive", {failed_still_running}}}},
         {"true superseded", "start GPU-A/adaptive", "GPU-A/adaptive@0 stuck", "",
          "GPU-A:0:apply-failed:" + engine_failed + "GPU-A/adaptive" + still_running, "absent", {}}},
        {"the active GPU's stock spec fails",
         {.boot = {"GPU-A/stock"}, .starts = {{"GPU-A/stock", {failed}}}},
         {"true superseded", "start GPU-A/stock", "none", "", "GPU-A:0:apply-failed:" + engine_failed + "GPU-A/stock",
          "absent", {}}},
        {"the active GPU's fallback fails",
         {.boot = {"GPU-A/adaptive"}, .starts = {{"GPU-A/adaptive", {failed}}, {"GPU-A/stock", {failed}}}},
         {"true superseded", "start GPU-A/adaptive, start GPU-A/stock", "none", "",
          "GPU-A:0:stock-fallback-failed:" + engine_failed + "GPU-A/stock", "absent", {}}},
        {"the active GPU's fallback fails and does not stop: held",
         {.boot = {"GPU-A/adaptive"},
          .starts = {{"GPU-A/adaptive", {failed}}, {"GPU-A/stock", {failed_still_running}}}},
         {"true superseded", "start GPU-A/adaptive, start GPU-A/stock", "GPU-A/stock@0 stuck", "",
          "GPU-A:0:stock-fallback-failed:" + engine_failed + "GPU-A/stock" + still_running, "absent", {}}},
        {"while a game is watched the boot runtime becomes the standing one",
         {.boot = {"GPU-A/static"}, .game_watched = true},
         {"true superseded", "start GPU-A/static", "GPU-A/static@0", "GPU-A/static@0", "GPU-A:0:active",
          "GPU-A/static@0", {recovered_a}, "GPU-A/static@0 not-owned"}},
    });
}

TEST(RuntimeRecovery, BootReplayUnderDeepSleep) {
    const std::string detached = "INFO deep sleep: leaving boot stock target detached for gpu=";
    run_cases({
        {"only stock specs: no engine, nothing written",
         {.boot = {"GPU-A/stock", "GPU-B/stock"}, .deep_sleep = DeepSleepMode::Tag::mobile},
         {"true superseded", "", "none", "GPU-A/stock@0, GPU-B/stock@1",
          "GPU-A:0:stock-skipped | GPU-B:1:stock-skipped",
          "absent", {detached + "GPU-A", detached + "GPU-B"}}},
        {"the non-stock spec on the target bus keeps the engine",
         {.boot = {"GPU-A/static", "GPU-B/adaptive", "GPU-C/stock"},
          .boot_active = "GPU-C",
          .deep_sleep = DeepSleepMode::Tag::unknown,
          .target_bus = "0000:01:00.0"},
         {"true superseded", "start GPU-B/adaptive, stop GPU-B/adaptive, start GPU-A/static", "GPU-A/static@0",
          "GPU-A/static@0, GPU-B/adaptive@1, GPU-C/stock@2",
          "GPU-A:0:active | GPU-B:1:applied | GPU-C:2:stock-skipped", "GPU-A/static@0",
          {detached + "GPU-C", "INFO recovered boot runtime: mode=static profile=uv-1 gpu=GPU-A"}}},
        {"no spec on the target bus: the last non-stock spec keeps the engine (a suspended desktop GPU)",
         {.boot = {"GPU-A/static", "GPU-B/adaptive", "GPU-C/stock"},
          .boot_active = "GPU-A",
          .suspended_observed = true,
          .target_bus = "0000:03:00.0"},
         {"true superseded", "start GPU-A/static, stop GPU-A/static, start GPU-B/adaptive", "GPU-B/adaptive@1",
          "GPU-A/static@0, GPU-B/adaptive@1, GPU-C/stock@2",
          "GPU-A:0:applied | GPU-B:1:active | GPU-C:2:stock-skipped", "GPU-B/adaptive@1",
          {detached + "GPU-C", "INFO recovered boot runtime: mode=adaptive profile=uv-b gpu=GPU-B"}}},
    });
}

TEST(RuntimeRecovery, GuardsKeepThePreviousRun) {
    const json previous = recovery_outcome_json("GPU-A", 0, RecoveryOutcome::active, std::nullopt);
    World world{.active = "GPU-B/static", .boot = {"GPU-A/static"}};

    // A runtime already attached: nothing is read, the last outcomes stay.
    EXPECT_EQ(recover(world,
                      [&](Supervisor& supervisor, ScriptedEngines& engines) {
                          supervisor.active = ActiveRuntime{recovery_spec_of("GPU-C/stock"), engines.engine_for("GPU-C/stock")};
                          supervisor.recovery_outcomes = {previous};
                      }),
              (RecoverySeen{"false", "", "GPU-C/stock@2", "", "GPU-A:0:active", "GPU-B/static@1", {}}));

    // A running worker job blocks the run; one whose process has exited does not. The worker is
    // the recovering child's own child, which it ends when it exits.
    for (bool exited : {false, true}) {
        RecoverySeen seen = recover(world, [&](Supervisor& supervisor, ScriptedEngines&) {
            const pid_t recovering = ::getpid();
            pid_t worker = ::fork();
            if (worker == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != recovering) ::_exit(0);
                ::pause();
                ::_exit(0);
            }
            supervisor.child_job = vztest::adopted_worker(Lines{"--scan"}, worker, 1, WorkerJobKind::AutoUvScan);
            if (exited) {
                ::kill(worker, SIGKILL);
                (void)vztest::eventually([&] { return !supervisor.child_job->running(); });
            }
        });
        EXPECT_EQ(seen.returned, exited ? "true superseded" : "false") << "worker exited: " << exited;
        EXPECT_EQ(seen.active, exited ? "GPU-B/static@1" : "none");
    }

    // Once the daemon shuts down nothing is started: the next start recovers the runtime.
    EXPECT_EQ(recover(world,
                      [&](Supervisor& supervisor, ScriptedEngines&) {
                          supervisor.recovery_outcomes = {previous};
                          supervisor.mutex.refuse_requests();
                      }),
              (RecoverySeen{"false", "", "none", "", "GPU-A:0:active", "GPU-B/static@1", {}}));
}

TEST(RuntimeRecovery, OutcomeRecordsAreWrittenWithSortedKeys) {
    EXPECT_EQ(recovery_outcome_json("GPU-A", 3, RecoveryOutcome::stock_fallback, "engine failed").dump(),
              R"({"error":"engine failed","gpu_index":3,"gpu_uuid":"GPU-A","outcome":"stock-fallback"})");
    EXPECT_EQ(recovery_outcome_json("GPU-X", std::nullopt, RecoveryOutcome::gpu_not_detected, "gone").dump(),
              R"({"error":"gone","gpu_uuid":"GPU-X","outcome":"gpu-not-detected"})");
    EXPECT_EQ(recovery_outcome_json("GPU-A", 0, RecoveryOutcome::applied, "").dump(),
              R"({"gpu_index":0,"gpu_uuid":"GPU-A","outcome":"applied"})");
    const char* texts[] = {"active",         "applied",          "apply-failed",
                           "engine-stop-timeout", "gpu-not-detected", "stock-fallback",
                           "stock-fallback-active", "stock-fallback-failed", "stock-skipped"};
    for (std::uint8_t value = 0; value < 9; ++value) {
        EXPECT_EQ(recovery_outcome_text(static_cast<RecoveryOutcome>(value)), texts[value]);
    }
}

TEST(RuntimeRecovery, ResolveSpecGpuCorrectsTheIndex) {
    TempDir dir;
    std::string seen = vztest::run_in_child(environment(dir), [&] {
        capture_log(dir.file("log"));
        std::string text;
        for (const char* key : {"GPU-C/static@0", "GPU-A/stock", "GPU-X/stock"}) {
            auto resolved = resolve_spec_gpu(recovery_spec_of(key));
            text += (resolved ? indexed_key(*resolved) : resolved.error()) + "\n";
        }
        RuntimeSpec blank = recovery_spec_of("GPU-A/stock");
        blank.gpu.uuid = " ";
        auto refused = resolve_spec_gpu(blank);
        text += refused ? "resolved" : refused.error();
        std::fflush(stderr);
        return text + "\n" + recovery_joined(log_lines(vztest::read_file(dir.file("log")), dir.path()));
    });
    EXPECT_EQ(seen,
              "GPU-C/static@2\nGPU-A/stock@0\nruntime profile GPU GPU-X is not currently detected\n"
              "runtime profile GPU uuid is required\n"
              "INFO resolved runtime GPU GPU-C from saved index 0 to current index 2");
}

}  // namespace
