// The deep-sleep watcher from outside: the real daemon over its socket with fixture trees for
// sysfs, the driver's files and /proc, on the mock GPU and on the fake driver libraries.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/proc_fixture.hpp"
#include "support/process.hpp"
#include "support/rtd3_fixture.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace vztest;
using Json = nlohmann::json;

constexpr const char* kBus = "0000:01:00.0";
// GPU 0 of the simulated driver, on bus 0000:01:00.0.

Json status_of(Client& client) {
    auto line = client.request(R"({"method":"status"})");
    if (!line) return Json();
    Json status = Json::parse(*line, nullptr, false);
    return status.is_discarded() ? Json() : status["result"];
}

Json deep_sleep_of(Client& client) {
    Json status = status_of(client);
    return status.contains("deep_sleep") ? status["deep_sleep"] : Json();
}

TEST(DeepSleepDaemon, PersistenceModeIsRefusedWhereTheGpuCanSuspend) {
    struct Case {
        const char* name;
        std::vector<Rtd3Device> devices;
        std::string state;
        bool refused;
    };
    Rtd3Device seen_suspended = desktop_gpu();
    seen_suspended.runtime_status = "suspended\n";
    const Case cases[] = {
        {"fine-grained laptop GPU", {mobile_gpu(true)}, "mobile", true},
        {"coarse-grained laptop GPU", {mobile_gpu(false)}, "mobile", true},
        {"no GPU visible", {}, "unknown", true},
        {"desktop GPU seen suspended", {seen_suspended}, "mobile", true},
        {"desktop GPU", {desktop_gpu()}, "desktop", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Rtd3Tree tree(dir.file("sysfs"), dir.file("gpus"));
        for (const auto& device : c.devices) tree.add(device);
        Daemon daemon(EnvChanges{{{"VUZAZAZIDE_TEST_MOCK_GPU", "1"},
                                  {"VUZAZAZIDE_TEST_RTD3_SYSFS", tree.sysfs_root()},
                                  {"VUZAZAZIDE_TEST_RTD3_PROC", tree.driver_root()}},
                                 {"VUZAZAZIDE_TEST_MOCK_GPU_FAIL", "VUZAZAZIDE_TEST_INERT_ENGINE"}});
        ASSERT_TRUE(daemon.ready()) << c.name << "\n" << daemon.stderr_text();
        Client client(daemon.socket_path());
        EXPECT_EQ(deep_sleep_of(client)["state"], c.state) << c.name;
        const std::string answer =
            client.request(R"({"method":"gpu_enable_persistence_mode","gpu_index":0})").value_or("<no answer>");
        if (c.refused) {
            EXPECT_EQ(answer,
                      R"({"ok":false,"error":"GPU persistence mode is unavailable in Mobile or Unknown deep-sleep mode"})")
                << c.name;
        } else {
            EXPECT_EQ(answer, R"({"ok":true,"result":{"enabled":true,"mock_ops":["EnablePersistence"]}})") << c.name;
        }
    }
}

// The daemon on the fake driver libraries with a coarse-grained laptop GPU, the census over a
// synthetic /proc and the watcher's short test timings.
class LaptopDaemon {
public:
    LaptopDaemon() : tree_(dir_.file("sysfs"), dir_.file("gpus")), proc_(dir_.file("proc")) {
        tree_.add(mobile_gpu(false, kBus, 0));
        write_file(dir_.file("scenario.json"), R"({"call_log":")" + dir_.file("calls.log") + R"("})");
        daemon_ = std::make_unique<Daemon>(
            EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                        {"VZ_FAKE_GPU_SCENARIO", dir_.file("scenario.json")},
                        {"VUZAZAZIDE_TEST_TIMINGS", "1"},
                        {"VUZAZAZIDE_TEST_RTD3_SYSFS", tree_.sysfs_root()},
                        {"VUZAZAZIDE_TEST_RTD3_PROC", tree_.driver_root()},
                        {"VUZAZAZIDE_TEST_CLIENT_PROC", proc_.root()}},
                       {"VUZAZAZIDE_TEST_INERT_ENGINE", "VUZAZAZIDE_TEST_MOCK_GPU"}});
    }

    Daemon& daemon() { return *daemon_; }
    ProcTree& proc() { return proc_; }

    bool logged(const std::string& line) {
        return eventually([&] { return daemon_->stderr_text().find(" INFO vuzazazide: " + line + "\n") != std::string::npos; });
    }

    // Applies a static runtime to the simulated GPU and waits until the watcher has parked it.
    void apply_and_wait_for_park(Client& client) {
        Json spec = sample_spec("static");
        spec["gpu"]["uuid"] = kSimulatedGpu;
        spec["gpu"]["pci_bus_id"] = kBus;
        auto answer = client.request(R"({"method":"apply_runtime_spec","spec":)" + spec.dump() + "}");
        ASSERT_TRUE(answer && answer->rfind(R"({"ok":true,)", 0) == 0) << answer.value_or("<no answer>");
        ASSERT_TRUE(logged("deep sleep: runtime parked; the GPU may suspend until its next real use"))
            << daemon_->stderr_text();
    }

private:
    TempDir dir_;
    Rtd3Tree tree_;
    ProcTree proc_;
    std::unique_ptr<Daemon> daemon_;
};

TEST(DeepSleepDaemon, ParksAnIdleRuntimeOnTheSimulatedGpuAndStartsItsRestoreOnUse) {
    LaptopDaemon laptop;
    Daemon& daemon = laptop.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    EXPECT_TRUE(laptop.logged("deep sleep mode: mobile (coarse-grained RTD3) (gpu=0000:01:00.0)"));

    laptop.apply_and_wait_for_park(client);
    // The engine knew the GPU may suspend and left persistence mode off.
    EXPECT_NE(daemon.stdout_text().find("Deep sleep: skipping GPU persistence mode (it blocks runtime D3)"),
              std::string::npos)
        << daemon.stdout_text();
    const std::string log = daemon.stderr_text();
    EXPECT_NE(log.find("INFO vuzazazide: deep sleep: no GPU clients; parking the runtime in 1s unless one appears\n"),
              std::string::npos)
        << log;
    EXPECT_LT(log.find("no GPU clients for the idle window; parking the runtime"),
              log.find("persisted runtime deferred until the GPU is in use"));

    Json deep_sleep = deep_sleep_of(client);
    EXPECT_EQ(deep_sleep["parked"], true) << deep_sleep;
    EXPECT_EQ(deep_sleep["autostart_deferred"], true) << deep_sleep;
    EXPECT_EQ(deep_sleep["daemon"], Json::parse(R"({"engine_attached":false,"rpc_backends":0})")) << deep_sleep;
    EXPECT_EQ(deep_sleep["gpu_clients"]["source"], "device-nodes") << deep_sleep;
    EXPECT_EQ(deep_sleep["gpu_clients"]["total_count"], 0) << deep_sleep;
    // The runtime stays persisted: it is what the restore puts back.
    EXPECT_TRUE(std::filesystem::exists(daemon.dir().file("active-runtime.json")));

    // A game opens the GPU: after three awake ticks the watcher starts the persisted runtime.
    laptop.proc().add(fake_process(4242, "game", {"/dev/null", "/dev/nvidia0"}));
    ASSERT_TRUE(laptop.logged("deep sleep: GPU is in use; starting the deferred persisted runtime"))
        << daemon.stderr_text();
    deep_sleep = deep_sleep_of(client);
    EXPECT_EQ(deep_sleep["gpu_clients"]["total_count"], 1) << deep_sleep;
    EXPECT_EQ(deep_sleep["gpu_clients"]["device_node_holders"], Json::parse(R"([{"name":"game","pid":4242}])"))
        << deep_sleep;
    EXPECT_EQ(daemon.stderr_text().find("ERROR"), std::string::npos) << daemon.stderr_text();
}

// Park on idle, restore through runtime recovery when a game uses the GPU, park again once it
// is gone.
TEST(DeepSleepDaemon, RestoresTheParkedRuntimeWhenTheGpuIsUsedAgain) {
    LaptopDaemon laptop;
    Daemon& daemon = laptop.daemon();
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    laptop.apply_and_wait_for_park(client);
    EXPECT_EQ(status_of(client)["state"], "idle");

    laptop.proc().add(fake_process(4242, "game", {"/dev/nvidia0"}));
    ASSERT_TRUE(laptop.logged("deep sleep: parked runtime re-materialized")) << daemon.stderr_text();
    // The persisted runtime came back through recovery, from the active runtime state.
    EXPECT_TRUE(laptop.logged("recovered active-session runtime: mode=static profile=uv-1 gpu=" +
                              std::string(kSimulatedGpu)))
        << daemon.stderr_text();
    Json status = status_of(client);
    EXPECT_EQ(status["state"], "runtime_profile_running") << status;
    EXPECT_EQ(status["active_job"]["runtime_mode"], "static") << status;
    EXPECT_EQ(status["active_job"]["profile_id"], "uv-1") << status;
    Json deep_sleep = status["deep_sleep"];
    EXPECT_EQ(deep_sleep["parked"], false) << deep_sleep;
    EXPECT_EQ(deep_sleep["autostart_deferred"], false) << deep_sleep;
    EXPECT_EQ(deep_sleep["daemon"]["engine_attached"], true) << deep_sleep;

    // With the game gone the runtime is parked again.
    laptop.proc().remove(4242);
    EXPECT_TRUE(eventually([&] { return deep_sleep_of(client)["parked"] == true; })) << daemon.stderr_text();
    EXPECT_EQ(status_of(client)["state"], "idle");
    // The line follows the flag, which is set before the Supervisor mutex is released.
    const std::string parked = "deep sleep: runtime parked; the GPU may suspend until its next real use";
    EXPECT_TRUE(eventually([&] {
        const std::string log = daemon.stderr_text();
        return log.find(parked, log.find("re-materialized")) != std::string::npos;
    })) << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text().find("ERROR"), std::string::npos) << daemon.stderr_text();
}

}  // namespace
