// stop_runtime_profile and the shutdown stop, driven by scripted engines. Cases run in forked
// children: the state file path comes from the environment and the flags are process-wide.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include <filesystem>

#include "front/answer.hpp"
#include "rtd3/state.hpp"
#include "supervisor/supervisor.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"

namespace {

using namespace std::chrono_literals;
using vztest::ScriptedEngines;
using vztest::spec_from_key;
using vztest::spec_key;
using vztest::TempDir;

// none leaves supervisor.active empty, while the other three attach an engine for GPU-A/static.
// ended marks that engine as finished before the stop is asked for, and wedged puts its key in the
// scripted set, so the stop is recorded as a call but times out.
enum class Engine { none, running, ended, wedged };

// expected joins six parts with "|". In the idle row,
// {"stopped":false,"state":"idle"}||none|absent|GPU-A/stock|owned, the empty second part says that
// no engine was called and "none" that nothing is attached afterwards.
struct StopCase {
    const char* name;
    Engine engine;
    bool games_watched;
    std::string expected;  // answer | calls | active | state file | standing spec | game ownership
};

TEST(SupervisorStop, StopsTheAttachedEngineAndRemovesTheStateFile) {
    const StopCase cases[] = {
        {"nothing active", Engine::none, false, R"({"stopped":false,"state":"idle"}||none|absent|GPU-A/stock|owned)"},
        {"running engine", Engine::running, false,
         R"({"stopped":true,"pid":"own"}|stop GPU-A/static|none|absent|GPU-A/stock|owned)"},
        {"engine ended by itself stays recorded", Engine::ended, false,
         R"({"stopped":false,"state":"idle"}||GPU-A/static|absent|GPU-A/stock|owned)"},
        {"engine that does not stop stays attached", Engine::wedged, false,
         "runtime profile engine did not stop within timeout (wedged GPU call?)|stop GPU-A/static|GPU-A/static|"
         "kept|GPU-A/stock|owned"},
        {"games watched: the game loses the runtime", Engine::running, true,
         R"({"stopped":true,"pid":"own"}|stop GPU-A/static|none|absent|-|not-owned)"},
        {"games watched, nothing running", Engine::none, true,
         R"({"stopped":false,"state":"idle"}||none|absent|-|not-owned)"},
    };
    // The state file is there before the call in each case, so "absent" proves that the call
    // removed it and "kept" that it was left alone. Just the timed-out stop leaves it, together
    // with the attached engine, because that runtime may still be running.
    for (const auto& c : cases) {
        TempDir dir;
        std::string state = dir.file("active.json");
        vztest::write_file(state, "kept\n");
        // The child hands its findings back as text and the parent compares them, since a failed
        // expectation inside a forked child would not reach the parent's test result.
        std::string seen = vztest::run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", state}}, {}}, [&] {
            auto engines = std::make_shared<ScriptedEngines>();
            Supervisor supervisor;
            supervisor.engines = engines;
            if (c.engine != Engine::none) {
                supervisor.active = ActiveRuntime{spec_from_key("GPU-A/static"), engines->engine_for("GPU-A/static")};
                // The engine is ended through its own handle, not through the supervisor, so
                // active still holds it when the stop begins. The expected row has no engine call
                // and still shows GPU-A/static as active.
                if (c.engine == Engine::ended) ScriptedEngines::end(supervisor.active->engine);
                if (c.engine == Engine::wedged) engines->wedged.insert("GPU-A/static");
            }
            // The standing spec differs from the active one, stock against static, so a mix-up of
            // the two would show in the text.
            supervisor.standing_spec = spec_from_key("GPU-A/stock");
            supervisor.game_runtime_owned = true;
            // One entry is enough to count as a watched game. The stop must then drop the standing
            // spec and the game's ownership, which turns the last two parts from
            // "GPU-A/stock|owned" into "-|not-owned", even when no engine was running.
            if (c.games_watched) supervisor.watched_games[4242] = WatchedGame{};

            auto answer = stop_runtime_profile(supervisor);
            std::string text;
            if (!answer.ok()) text = answer.error();
            if (answer.ok()) {
                // ordered_json keeps the keys in the order of the answer line. The plain json type
                // sorts them and would put "state" before "stopped", so the dump would no longer
                // match the expected text.
                auto json = nlohmann::ordered_json::parse(answer_line(*answer))["result"];
                // The pid differs from run to run, so the child's own pid is replaced by a fixed
                // word. Another pid would stay a number and fail the comparison.
                if (json.contains("pid") && json["pid"] == ::getpid()) json["pid"] = "own";
                text = json.dump();
            }
            std::string calls;
            for (const auto& call : engines->calls) calls += call;
            std::string file = std::filesystem::exists(state) ? vztest::read_file(state) : "absent\n";
            file.pop_back();
            // The superseded note is added only when the flag is not set, and no expected text
            // contains it. Every case therefore also requires boot_runtime_superseded to be set,
            // including the idle and the timed-out stop.
            return text + "|" + calls + "|" + (supervisor.active ? spec_key(supervisor.active->spec) : "none") + "|" +
                   file + "|" + (supervisor.standing_spec ? spec_key(*supervisor.standing_spec) : "-") + "|" +
                   (supervisor.game_runtime_owned ? "owned" : "not-owned") +
                   (boot_runtime_superseded.load() ? "" : " (superseded flag not set)");
        });
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(SupervisorStop, ReMaterializesAParkedRuntimeBeforeAnythingElse) {
    TempDir dir;
    std::string seen = vztest::run_in_child({{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}}, {}}, [] {
        {
            // The guard ends with this block, so the deep sleep lock is free again when
            // stop_runtime_profile has to change the same state.
            std::lock_guard lock(deep_sleep_mutex());
            deep_sleep_state().parked = true;
        }
        Supervisor supervisor;
        supervisor.engines = std::make_shared<ScriptedEngines>();
        (void)stop_runtime_profile(supervisor);
        // The return text is built before the guard is destroyed, so the flag is read under its
        // lock.
        std::lock_guard lock(deep_sleep_mutex());
        return std::string(deep_sleep_state().parked ? "parked" : "not parked");
    });
    EXPECT_EQ(seen, "not parked");
}

TEST(SupervisorStop, ShutdownTakesTheRuntimeOutKeepsTheLockAndReportsAStopThatTimedOut) {
    // A lambda rather than a constant, so that each shutdown call gets a full five seconds counted
    // from its own start.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    {
        Supervisor supervisor;
        // nullopt means that nothing was left unfinished. With no runtime attached the call has no
        // engine to stop, but it must still return holding the lock.
        EXPECT_EQ(stop_active_engine_for_shutdown(supervisor, soon()), std::nullopt);
        EXPECT_FALSE(supervisor.mutex.try_lock()) << "the lock is kept to the end";
        // The lock was left held by the call above, so the test has to release it before the
        // Supervisor is destroyed.
        supervisor.mutex.unlock();
    }
    // Both outcomes leave active empty. That differs from stop_runtime_profile, which keeps an
    // engine that timed out attached; here the timeout is reported through the returned text
    // instead.
    for (bool wedged : {false, true}) {
        auto engines = std::make_shared<ScriptedEngines>();
        Supervisor supervisor;
        supervisor.engines = engines;
        supervisor.active = ActiveRuntime{spec_from_key("GPU-A/static"), engines->engine_for("GPU-A/static")};
        if (wedged) engines->wedged.insert("GPU-A/static");
        std::optional<std::string> unfinished = stop_active_engine_for_shutdown(supervisor, soon());
        EXPECT_EQ(unfinished.value_or("-"),
                  wedged ? "engine thread did not stop during shutdown; exiting without its fan/clock cleanup" : "-");
        EXPECT_FALSE(supervisor.active.has_value());
        EXPECT_EQ(engines->calls, std::vector<std::string>{"stop GPU-A/static"});
        supervisor.mutex.unlock();
        // Requests are refused from then on.
        RequestLock request(supervisor);
        // The mutex was released just above, so this refusal comes from the shutdown having begun
        // and not from another holder of the lock.
        EXPECT_FALSE(request);
        EXPECT_EQ(request.refusal(), "daemon is shutting down");
    }
}

// The log line names the work that still holds the lock, and mentions an engine only when one
// was attached.
TEST(SupervisorStop, ShutdownGivesUpOnABusyLockAtItsDeadlineSaysWhatDidNotFinishAndWakesWaitingRequests) {
    struct Case {
        const char* task;  // null: the holder named none
        bool engine_attached;
        std::string expected;
    };
    const Case cases[] = {
        {"the runtime recovery", false,
         "the runtime recovery did not finish during shutdown; exiting without waiting for it"},
        {"the apply_runtime_spec request", true,
         "the apply_runtime_spec request did not finish during shutdown; exiting without waiting for it and "
         "without the attached engine's fan/clock cleanup"},
        {nullptr, false, "work of an unnamed thread did not finish during shutdown; exiting without waiting for it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto engines = std::make_shared<ScriptedEngines>();
        Supervisor supervisor;
        supervisor.engines = engines;
        if (c.engine_attached) {
            // Attaching under the lock makes the unlock publish a view with the engine in it. The
            // shutdown stop below cannot get the lock, yet its message has to mention the attached
            // engine.
            std::lock_guard lock(supervisor.mutex);
            supervisor.active = ActiveRuntime{spec_from_key("GPU-A/static"), engines->engine_for("GPU-A/static")};
        }
        {
            // The task object is gone at the end of this block while the lock stays held, and the
            // shutdown message must still carry its name. With a null name the optional stays
            // empty and the message speaks of an unnamed thread.
            std::optional<SupervisorTask> task;
            if (c.task != nullptr) task.emplace(c.task);
            supervisor.mutex.lock();  // work that never ends
        }
        std::string refusal;
        // This request blocks on the lock held by the main thread, or finds the shutdown already
        // begun; both must end in the same refusal. refusal is read only after the join, so the
        // two threads do not race on it.
        std::thread waiting([&] {
            Result<Stopped> stopped = stop_runtime_profile(supervisor);
            refusal = stopped ? "carried out" : stopped.error();
        });
        // This thread holds the lock itself, so the call cannot succeed and waits out its
        // deadline. The 200 ms keep that wait short, as each case goes through it.
        EXPECT_EQ(stop_active_engine_for_shutdown(supervisor, std::chrono::steady_clock::now() + 200ms), c.expected);
        // The lock is released only further down, so this join would hang if the shutdown did not
        // wake the waiting request.
        waiting.join();
        EXPECT_EQ(refusal, "daemon is shutting down");
        EXPECT_TRUE(engines->calls.empty());
        supervisor.mutex.unlock();
    }
}

TEST(SupervisorStatusView, IsPublishedAtEveryUnlockAndShowsAStopInProgressAsBefore) {
    auto engines = std::make_shared<ScriptedEngines>();
    Supervisor supervisor;
    supervisor.engines = engines;
    EXPECT_FALSE(supervisor.published_view()->active);
    {
        std::lock_guard lock(supervisor.mutex);
        supervisor.active = ActiveRuntime{spec_from_key("GPU-A/static"), engines->engine_for("GPU-A/static")};
        // The view is read while this thread holds the lock, so published_view must not need that
        // lock itself.
        EXPECT_FALSE(supervisor.published_view()->active) << "nothing is published before the unlock";
    }
    auto view = supervisor.published_view();
    ASSERT_TRUE(view->active);
    EXPECT_EQ(view->active->gpu_uuid, "GPU-A");
    EXPECT_FALSE(shown_engine_status(*view->active).exited);

    // A lock holder stopping the engine: until it publishes, the view shows the engine running.
    {
        std::lock_guard lock(supervisor.mutex);
        // The engine has been stopped here, but the published view must go on showing it as
        // running until the unlock. The reset below comes before that unlock, so the next view
        // goes straight from running to no engine.
        EXPECT_FALSE(engines->stop(supervisor.active->engine, std::chrono::seconds(1)));
        EXPECT_FALSE(shown_engine_status(*supervisor.published_view()->active).exited);
        supervisor.active.reset();
    }
    EXPECT_FALSE(supervisor.published_view()->active);

    // An engine that ends on its own shows as ended at once.
    {
        std::lock_guard lock(supervisor.mutex);
        supervisor.active = ActiveRuntime{spec_from_key("GPU-B/stock"), engines->engine_for("GPU-B/stock")};
    }
    // No lock is taken around this end, so no unlock publishes it. The view from the last unlock
    // must still report the engine as exited, which means its status is looked up when it is
    // shown.
    ScriptedEngines::end(supervisor.active->engine);
    view = supervisor.published_view();
    ASSERT_TRUE(view->active);
    EXPECT_TRUE(shown_engine_status(*view->active).exited);
}

}  // namespace
