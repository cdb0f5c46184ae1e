// The daemon puts runtimes back by itself, seen from outside on the simulated GPU behind the fake
// driver libraries: the standing runtime when a game process ends, and the persisted runtime
// when the daemon starts again after being killed or after a reboot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "spec/runtime_spec.hpp"
#include "support/process.hpp"
#include "support/session_peer.hpp"
#include "support/runtime_spec_samples.hpp"
#include "support/runtime_specs.hpp"

namespace {

using namespace vztest;
using json = nlohmann::ordered_json;

// The uuid of GPU 0 of the simulated driver, on PCI bus 01.
constexpr const char* kSimulatedBus = "0000:01:00.0";

// A static runtime spec that the simulated GPU 0 accepts.
std::string simulated_static_spec() {
    nlohmann::json document = sample_spec("stock");
    document["gpu"]["uuid"] = kSimulatedGpu;
    RuntimeSpec spec = runtime_spec_from_value(document).value();
    spec.mode = RuntimeMode::Static;
    spec.static_profile = engine_specs::simulated_gpu_profile();
    std::string text;
    EXPECT_TRUE(write_runtime_spec(spec, text).ok());
    return text;
}

// A runtime spec on the simulated GPU 0 with the simulated profile (memory +500 MHz) in the given
// mode, its power limit (in every profile) set or taken away.
std::string simulated_spec_with_limit(RuntimeMode mode, std::optional<std::int64_t> power_limit_w) {
    nlohmann::json document = sample_spec("stock");
    document["gpu"]["uuid"] = kSimulatedGpu;
    RuntimeSpec spec = runtime_spec_from_value(document).value();
    RuntimeProfile profile = engine_specs::simulated_gpu_profile();
    profile.power_limit_w = power_limit_w;
    spec.mode = mode;
    if (mode == RuntimeMode::Static) {
        spec.static_profile = profile;
    } else {
        spec.adaptive = engine_specs::adaptive_spec({"balanced"}, "balanced").adaptive;
        profile.profile_tier_key = "balanced";
        spec.adaptive->profiles = {{"balanced", profile}};
    }
    std::string text;
    EXPECT_TRUE(write_runtime_spec(spec, text).ok());
    return text;
}

std::string simulated_stock_spec() {
    nlohmann::json spec = sample_spec("stock");
    spec["gpu"]["uuid"] = kSimulatedGpu;
    return spec.dump();
}

// The environment of a daemon on the simulated GPU whose state files, deep-sleep fixture
// trees and savings live in `state`, so that a second daemon finds what the first one left. The
// simulated GPU is a desktop card whose driver keeps runtime D3 off: start-up and the end of a
// game put runtimes back at once, and the deep-sleep watcher never parks them.
EnvChanges simulated_gpu_environment(const TempDir& state) {
    Rtd3Device gpu = desktop_gpu();
    gpu.bus_id = kSimulatedBus;
    Rtd3Tree(state.file("sysfs"), state.file("proc")).add(gpu);
    return {{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
             {"VUZAZAZIDE_TEST_STATE_FILE", state.file("active-runtime.json")},
             {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", state.file("boot-runtime.json")},
             {"VUZAZAZIDE_SAVINGS_STATE_FILE", state.file("energy-savings.json")},
             {"VUZAZAZIDE_TEST_RTD3_SYSFS", state.file("sysfs")},
             {"VUZAZAZIDE_TEST_RTD3_PROC", state.file("proc")},
             {"VUZAZAZIDE_TEST_TIMINGS", "1"}},
            {"VUZAZAZIDE_TEST_INERT_ENGINE", "VUZAZAZIDE_TEST_GPU_IDENTITIES", "VZ_FAKE_GPU_SCENARIO"}};
}

json restore_status_of(Client& client) {
    auto line = client.request(R"({"method":"status"})");
    return line ? json::parse(*line)["result"] : json();
}

// "runtime_mode profile_id" of the running runtime, or the status state when none runs.
std::string running_runtime(Client& client) {
    json status = restore_status_of(client);
    if (status.value("state", "") != "runtime_profile_running") return status.value("state", "<no answer>");
    const json& job = status["active_job"];
    return job["runtime_mode"].get<std::string>() + " " + job["profile_id"].get<std::string>();
}

TEST(GameRuntimeProcess, TheStandingRuntimeComesBackWhenTheGameProcessEnds) {
    TempDir state;
    Daemon daemon(simulated_gpu_environment(state));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());

    auto standing = client.request(R"({"method":"apply_runtime_spec","spec":)" + simulated_stock_spec() + "}");
    ASSERT_NE(standing.value_or("").find(R"("started":true)"), std::string::npos) << standing.value_or("<no answer>");
    const std::string state_file = read_file(state.file("active-runtime.json"));

    // The game: a real process, ended when the test ends however it ends.
    OwnedChild game = spawn("/bin/sleep", {"600"}, {});
    const std::string pid = std::to_string(game.pid());
    auto started = client.request(R"({"method":"start_game_runtime_profile","app_id":"steam:570","watch_pid":)" + pid +
                                  R"(,"spec":)" + simulated_static_spec() + "}");
    EXPECT_EQ(started, R"({"ok":true,"result":{"gpu_uuid":")" + std::string(kSimulatedGpu) + R"(","pid":)" +
                           std::to_string(daemon.pid()) +
                           R"(,"profile_id":"scan-1","runtime_mode":"static","started":true,"watching_pid":)" + pid +
                           "}}");
    EXPECT_EQ(running_runtime(client), "static scan-1");
    EXPECT_EQ(restore_status_of(client)["game_runtime"].dump(),
              R"({"active":true,"watched":[{"pid":)" + pid +
                  R"(,"app_id":"steam:570"}],"standing_profile_id":"","standing_runtime_mode":"stock"})");
    // A second game does not take the runtime from the first.
    auto ignored = client.request(R"({"method":"start_game_runtime_profile","watch_pid":)" +
                                  std::to_string(daemon.pid()) + R"(,"spec":)" + simulated_stock_spec() + "}");
    EXPECT_NE(ignored.value_or("").find(R"("reason":"first-game-runtime-active")"), std::string::npos)
        << ignored.value_or("<no answer>");
    // Game runtimes are never persisted: a restart would bring back the standing runtime.
    EXPECT_EQ(read_file(state.file("active-runtime.json")), state_file);

    game.signal(SIGKILL);
    EXPECT_EQ(game.wait(), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(eventually([&] { return running_runtime(client) == "stock "; })) << running_runtime(client);
    EXPECT_FALSE(restore_status_of(client).contains("game_runtime"));
    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
}

// A game launched through a wrapper: the wrapper registers its launcher session over the socket
// and the game runtime is started for it. The game is watched through the session's link, so
// the runtime lasts while the session moves on to the process that carries its identity, and
// the standing runtime comes back only when the last process of the session has ended.
TEST(GameRuntimeProcess, AWrappedSessionKeepsTheGameRuntimeUntilItsLastProcessEnds) {
    TempDir state;
    EnvChanges env = simulated_gpu_environment(state);
    // The start-up scan looks at a user of this test alone, so no other test's session enters.
    env.set["DIZIZORED_DAEMON_ALLOWED_UID"] = std::to_string(private_test_uid());
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    auto standing = client.request(R"({"method":"apply_runtime_spec","spec":)" + simulated_stock_spec() + "}");
    ASSERT_NE(standing.value_or("").find(R"("started":true)"), std::string::npos) << standing.value_or("<no answer>");

    const std::string session_id = "game-session-" + std::to_string(::getpid());
    const std::map<std::string, std::string> identity{{"DIZIZORED_SESSION_ID", session_id},
                                                      {"DIZIZORED_GAME_KEY", "steam:570"}};
    PeerProcess wrapper({.env = identity, .socket = daemon.socket_path()});
    PeerProcess game({.env = identity});
    ASSERT_TRUE(wrapper.ready() && game.ready());
    ASSERT_EQ(wrapper.request(R"({"method":"register_launcher_session","session_id":")" + session_id +
                              R"(","app_id":"steam:570"})"),
              R"({"ok":true,"result":{"pid":)" + std::to_string(wrapper.pid()) + R"(,"session_id":")" + session_id +
                  R"("}})");

    const std::string wrapper_pid = std::to_string(wrapper.pid());
    auto started = client.request(R"({"method":"start_game_runtime_profile","app_id":"steam:570","watch_pid":)" +
                                  wrapper_pid + R"(,"spec":)" + simulated_static_spec() + "}");
    ASSERT_NE(started.value_or("").find(R"("started":true)"), std::string::npos) << started.value_or("<no answer>");
    EXPECT_EQ(running_runtime(client), "static scan-1");

    // The wrapper ends: the session moves to the game process, and the game runtime stays.
    wrapper.end();
    auto moved = [&] {
        json sessions = json::parse(client.request(R"({"method":"launcher_sessions"})").value_or("{}"))["result"];
        return sessions["sessions"].size() == 1 && sessions["sessions"][0]["pid"] == game.pid() &&
               sessions["ended"].size() == 1 && sessions["ended"][0]["session"]["pid"] == wrapper.pid();
    };
    ASSERT_TRUE(eventually(moved)) << client.request(R"({"method":"launcher_sessions"})").value_or("<no answer>");
    // A start request checks first which watched games have ended: the wrapper's game has not.
    auto second = client.request(R"({"method":"start_game_runtime_profile","watch_pid":)" +
                                 std::to_string(daemon.pid()) + R"(,"spec":)" + simulated_stock_spec() + "}");
    EXPECT_NE(second.value_or("").find(R"("reason":"first-game-runtime-active")"), std::string::npos)
        << second.value_or("<no answer>");
    EXPECT_EQ(running_runtime(client), "static scan-1");
    EXPECT_EQ(restore_status_of(client)["game_runtime"]["watched"].dump(),
              R"([{"pid":)" + wrapper_pid + R"(,"app_id":"steam:570"}])");

    // The last process of the session ends: the standing runtime comes back.
    game.end();
    EXPECT_TRUE(eventually([&] { return running_runtime(client) == "stock "; })) << running_runtime(client);
    EXPECT_FALSE(restore_status_of(client).contains("game_runtime"));
    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
}

TEST(RecoveryRestart, AKilledDaemonPutsItsRuntimeBackWhenStartedAgain) {
    TempDir state;
    {
        Daemon first(simulated_gpu_environment(state));
        ASSERT_TRUE(first.ready()) << first.stderr_text();
        Client client(first.socket_path());
        auto applied = client.request(R"({"method":"apply_runtime_spec","spec":)" + simulated_static_spec() + "}");
        ASSERT_NE(applied.value_or("").find(R"("started":true)"), std::string::npos) << applied.value_or("");
        EXPECT_EQ(first.stop(SIGKILL), std::optional<int>(128 + SIGKILL));
    }
    Daemon second(simulated_gpu_environment(state));
    ASSERT_TRUE(second.ready()) << second.stderr_text();
    Client client(second.socket_path());
    EXPECT_EQ(running_runtime(client), "static scan-1") << second.stderr_text();
    const std::string log = second.stderr_text();
    EXPECT_NE(log.find("INFO vuzazazide: recovered active-session runtime: mode=static profile=scan-1 gpu=" +
                       std::string(kSimulatedGpu) + "\n"),
              std::string::npos)
        << log;
    // Active-session recovery leaves no boot replay outcomes.
    json boot = json::parse(client.request(R"({"method":"boot_runtime_spec"})").value_or("{}"))["result"];
    EXPECT_EQ(boot["replay"].dump(), "[]");
    EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
}

// What the simulated card holds: "core=<MHz> limit=<W>" from the raw read.
std::string card_holds(Client& client) {
    json card = json::parse(client.request(R"({"method":"gpu_capabilities","gpu_index":0})").value_or("{}"), nullptr,
                            false)["result"];
    return "core=" + card["clock_offsets_mhz"]["gpc"].dump() + " limit=" +
           card["power_limits"]["power_limit_w"].dump();
}

// Runtimes one after the other on a card that starts at its default 200 W limit, with a core
// clock offset left by a raw write: every profile takes the core offset back to 0; a profile
// without a limit puts back the limit from before the daemon's first change (also in a daemon
// started again, which finds the card as the first left it, plus a new core offset); a limit
// someone else set since is left alone. Every transition is printed with what the card holds.
TEST(RecoveryRestart, TheCardHoldsWhatTheProfileSaysThroughTransitionsAndARestart) {
    TempDir state;
    const std::string with_limit = simulated_spec_with_limit(RuntimeMode::Static, 180);
    const std::string without_limit = simulated_spec_with_limit(RuntimeMode::Static, std::nullopt);
    const std::string adaptive_with_limit = simulated_spec_with_limit(RuntimeMode::Adaptive, 160);
    auto apply = [](Client& client, const std::string& spec) {
        auto answer = client.request(R"({"method":"apply_runtime_spec","spec":)" + spec + "}");
        EXPECT_NE(answer.value_or("").find(R"("started":true)"), std::string::npos) << answer.value_or("");
    };
    auto stop = [](Client& client) {
        EXPECT_NE(client.request(R"({"method":"stop_runtime_profile"})").value_or("").find(R"("stopped":true)"),
                  std::string::npos);
    };
    auto step = [](const char* transition, Client& client, const std::string& expected) {
        const std::string holds = card_holds(client);
        std::printf("%-44s %s\n", transition, holds.c_str());
        EXPECT_EQ(holds, expected) << transition;
    };
    {
        Daemon first(simulated_gpu_environment(state));
        ASSERT_TRUE(first.ready()) << first.stderr_text();
        Client client(first.socket_path());
        ASSERT_NE(client.request(R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":150})")
                      .value_or("")
                      .find(R"("ok":true)"),
                  std::string::npos);
        step("raw core offset +150", client, "core=150 limit=200");
        apply(client, with_limit);
        step("static, 180 W", client, "core=0 limit=180");
        apply(client, without_limit);
        step("static, no limit", client, "core=0 limit=200");
        apply(client, adaptive_with_limit);
        step("adaptive, 160 W", client, "core=0 limit=160");
        apply(client, without_limit);
        step("static, no limit", client, "core=0 limit=200");
        stop(client);
        ASSERT_NE(client.request(R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":120})")
                      .value_or("")
                      .find(R"("ok":true)"),
                  std::string::npos);
        step("stop, raw limit 120 W", client, "core=0 limit=120");
        apply(client, without_limit);
        step("static, no limit", client, "core=0 limit=120");
        apply(client, with_limit);
        step("static, 180 W", client, "core=0 limit=180");
        stop(client);
        ASSERT_NE(client.request(R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":120})")
                      .value_or("")
                      .find(R"("ok":true)"),
                  std::string::npos);
        apply(client, without_limit);
        step("stop, raw 120 W, static, no limit", client, "core=0 limit=120");
        EXPECT_NE(first.stdout_text().find("Left power limit 120 W alone for auto-UV final curve: it was changed "
                                           "since the daemon set 180 W."),
                  std::string::npos)
            << first.stdout_text();
        apply(client, with_limit);
        step("static, 180 W", client, "core=0 limit=180");
        EXPECT_EQ(first.stop(SIGTERM), std::optional<int>(0));
    }
    // The card as the first daemon left it, and a core offset someone put on it meanwhile.
    write_file(state.file("card.json"), R"({"gpus":[{"power_limit_mw":180000,"enforced_limit_mw":180000,"graphics_offset":{"offset_mhz":150,)"
                                        R"("min_mhz":-1000,"max_mhz":1000}}]})");
    EnvChanges environment = simulated_gpu_environment(state);
    environment.set["VZ_FAKE_GPU_SCENARIO"] = state.file("card.json");
    std::erase(environment.unset, "VZ_FAKE_GPU_SCENARIO");
    Daemon second(environment);
    ASSERT_TRUE(second.ready()) << second.stderr_text();
    Client client(second.socket_path());
    ASSERT_EQ(running_runtime(client), "static scan-1") << second.stderr_text();
    step("restart: static, 180 W, recovered", client, "core=0 limit=180");
    apply(client, without_limit);
    step("static, no limit", client, "core=0 limit=120");
    EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
}

TEST(RecoveryRestart, TheBootSetIsReplayedWhenNoActiveStateExists) {
    TempDir state;
    {
        Daemon first(simulated_gpu_environment(state));
        ASSERT_TRUE(first.ready()) << first.stderr_text();
        Client client(first.socket_path());
        auto saved = client.request(R"({"method":"set_boot_runtime_spec","spec":)" + simulated_static_spec() + "}");
        ASSERT_NE(saved.value_or("").find(R"("saved":true)"), std::string::npos) << saved.value_or("");
        EXPECT_EQ(first.stop(SIGTERM), std::optional<int>(0));
    }
    // A reboot empties /run: no active runtime state, no history.
    ASSERT_FALSE(std::filesystem::exists(state.file("active-runtime.json")));
    Daemon second(simulated_gpu_environment(state));
    ASSERT_TRUE(second.ready()) << second.stderr_text();
    Client client(second.socket_path());
    EXPECT_EQ(running_runtime(client), "static scan-1") << second.stderr_text();
    EXPECT_NE(second.stderr_text().find("INFO vuzazazide: recovered boot runtime: mode=static profile=scan-1 gpu=" +
                                        std::string(kSimulatedGpu) + "\n"),
              std::string::npos)
        << second.stderr_text();
    json boot = json::parse(client.request(R"({"method":"boot_runtime_spec"})").value_or("{}"))["result"];
    EXPECT_EQ(boot["replay"].dump(),
              R"([{"gpu_index":0,"gpu_uuid":")" + std::string(kSimulatedGpu) + R"(","outcome":"active"}])");
    EXPECT_EQ(boot["effective_active_gpu_uuid"], kSimulatedGpu);
    // The replayed runtime is now the active runtime state, so the next start takes it from there.
    EXPECT_EQ(read_file(state.file("active-runtime.json")), simulated_static_spec() + "\n");
    EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
}

// A game runtime lasts until its process ends and holds off every other game meanwhile: it is
// never tied to a kernel thread, and a caller other than root ties it only to a process of its
// own user.
TEST(GameRuntimeProcess, OnlyAProcessTheCallerMayEndIsWatched) {
    const uid_t user = private_test_uid();
    PeerProcess users_game({.uid = user});
    OwnedChild roots_game = spawn("/bin/sleep", {"600"}, {});
    ASSERT_TRUE(users_game.ready());
    struct Row {
        const char* name;
        bool caller_is_user;  // else root
        pid_t watched;
        std::string error;  // empty: the runtime starts
    };
    const Row rows[] = {
        {"root names a kernel thread", false, 2, "watch_pid 2 is a kernel thread, not a game process"},
        {"the user names a kernel thread", true, 2, "watch_pid 2 is a kernel thread, not a game process"},
        {"the user names root's process", true, roots_game.pid(),
         "watch_pid " + std::to_string(roots_game.pid()) + " is not a process of the calling user"},
        {"the user names its own process", true, users_game.pid(), ""},
        {"root names the user's process", false, users_game.pid(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir state;
        EnvChanges env = simulated_gpu_environment(state);
        env.set["DIZIZORED_DAEMON_ALLOWED_UID"] = std::to_string(user);
        Daemon daemon(env);
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        ::chmod(daemon.dir().path().c_str(), 0711);
        const std::string request = R"({"method":"start_game_runtime_profile","watch_pid":)" +
                                    std::to_string(row.watched) + R"(,"spec":)" + simulated_static_spec() + "}";
        std::optional<std::string> answer;
        if (row.caller_is_user) {
            PeerProcess caller({.socket = daemon.socket_path(), .uid = user});
            ASSERT_TRUE(caller.ready());
            answer = caller.request(request);
        } else {
            answer = Client(daemon.socket_path()).request(request);
        }
        Client client(daemon.socket_path());
        if (row.error.empty()) {
            EXPECT_NE(answer.value_or("").find(R"("started":true)"), std::string::npos) << answer.value_or("<none>");
            EXPECT_EQ(running_runtime(client), "static scan-1");
        } else {
            EXPECT_EQ(answer, json({{"ok", false}, {"error", row.error}}).dump());
            EXPECT_EQ(running_runtime(client), "idle");
        }
    }
}

// A static runtime spec whose fan curve takes the fans of the simulated GPU (45 C) at once.
std::string fan_driving_game_spec() {
    nlohmann::json spec = nlohmann::json::parse(simulated_static_spec());
    spec["fan"]["enabled"] = true;
    spec["fan"]["config"]["manual_enable_temp_c"] = 30;
    spec["fan"]["config"]["auto_restore_temp_c"] = 20;
    return spec.dump();
}

// The daemon is killed while a game runtime that drives the fans runs. The daemon started next
// gives the game's fans back to the driver and says a game runtime was left; with no runtime
// standing before the game it puts the GPU back to stock and runs nothing, with one it recovers
// that runtime. The record is handled once.
TEST(RecoveryRestart, AGameRuntimeLeftByAKilledDaemonIsTakenOffTheGpu) {
    struct Case {
        const char* name;
        bool standing;  // a stock runtime with fans left to the driver stood before the game
        std::string running;
        std::string log_line;
    };
    const std::string gpu = kSimulatedGpu;
    const Case cases[] = {
        {"no runtime stood before the game", false, "idle",
         "WARN vuzazazide: restored gpu=" + gpu +
             " to stock: its game runtime was left by a daemon that stopped during the game\n"},
        {"a runtime stood before the game", true, "stock ",
         "WARN vuzazazide: gpu=" + gpu +
             " had a game runtime left by a daemon that stopped during the game; its fans were given back to the "
             "driver and the runtime recovered for it replaces the game's settings\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        OwnedChild game = spawn("/bin/sleep", {"600"}, {});
        {
            Daemon first(simulated_gpu_environment(state));
            ASSERT_TRUE(first.ready()) << first.stderr_text();
            Client client(first.socket_path());
            if (c.standing) {
                nlohmann::json standing = nlohmann::json::parse(simulated_stock_spec());
                standing["fan"]["enabled"] = false;
                auto applied = client.request(R"({"method":"apply_runtime_spec","spec":)" + standing.dump() + "}");
                ASSERT_NE(applied.value_or("").find(R"("started":true)"), std::string::npos) << applied.value_or("");
            }
            auto started = client.request(R"({"method":"start_game_runtime_profile","watch_pid":)" +
                                          std::to_string(game.pid()) + R"(,"spec":)" + fan_driving_game_spec() + "}");
            ASSERT_NE(started.value_or("").find(R"("started":true)"), std::string::npos) << started.value_or("");
            EXPECT_EQ(running_runtime(client), "static scan-1");
            EXPECT_EQ(first.stop(SIGKILL), std::optional<int>(128 + SIGKILL));
        }
        // Game runtimes never write the active runtime state.
        EXPECT_EQ(std::filesystem::exists(state.file("active-runtime.json")), c.standing);
        EnvChanges env = simulated_gpu_environment(state);
        write_file(state.file("scenario.json"), R"({"call_log":")" + state.file("calls.log") + R"("})");
        env.set["VZ_FAKE_GPU_SCENARIO"] = state.file("scenario.json");
        Daemon second(env);
        ASSERT_TRUE(second.ready()) << second.stderr_text();
        Client client(second.socket_path());
        EXPECT_EQ(running_runtime(client), c.running);
        EXPECT_NE(second.stderr_text().find(c.log_line), std::string::npos) << second.stderr_text();
        // Both fans of the simulated GPU, before the engine that runs next opened the driver; read
        // before a stop could hand them back.
        const std::string calls = read_file(state.file("calls.log"));
        for (const char* fan : {"nvmlDeviceSetDefaultFanSpeed_v2(0, 0)\n", "nvmlDeviceSetDefaultFanSpeed_v2(0, 1)\n"}) {
            EXPECT_LT(calls.find(fan), calls.rfind("nvmlInit_v2()")) << fan << calls;
        }
        EXPECT_FALSE(std::filesystem::exists(state.file("active-runtime.game.json")));
        EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
        Daemon third(simulated_gpu_environment(state));
        ASSERT_TRUE(third.ready()) << third.stderr_text();
        EXPECT_EQ(third.stderr_text().find("a daemon that stopped during the game"), std::string::npos)
            << third.stderr_text();
    }
}

}  // namespace
