// Runtimes applied and stopped over the real socket: with the inert engine, and with the real
// engine on the simulated GPU behind the fake driver libraries.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "spec/runtime_spec.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace vztest;

// The uuid of GPU 0 of the simulated driver.

nlohmann::json spec_on(const std::string& uuid, const std::string& mode) {
    nlohmann::json spec = sample_spec(mode);
    spec["gpu"]["uuid"] = uuid;
    return spec;
}

std::string apply_request(const nlohmann::json& spec) {
    return R"({"method":"apply_runtime_spec","spec":)" + spec.dump() + "}";
}

std::string compact_spec(const nlohmann::json& spec) {
    std::string out;
    EXPECT_TRUE(write_runtime_spec(runtime_spec_from_value(spec).value(), out).ok());
    return out;
}

std::string started(const Daemon& daemon, const std::string& uuid, const std::string& mode,
                    const std::string& profile) {
    return R"({"ok":true,"result":{"started":true,"pid":)" + std::to_string(daemon.pid()) + R"(,"profile_id":")" +
           profile + R"(","runtime_mode":")" + mode + R"(","gpu_uuid":")" + uuid + R"("}})";
}

std::string stopped(const Daemon& daemon) {
    return R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(daemon.pid()) + "}}";
}

const std::string kIdle = R"({"ok":true,"result":{"stopped":false,"state":"idle"}})";
const std::string kRawWriteRefused =
    R"x({"ok":false,"error":"gpu_reset_fans refused: a runtime profile is active; stop it before raw GPU writes )x"
    R"x((stock runtime profiles also hold control)"})x";

// The "active_job" member of a status answer, as text.
std::string active_job(Client& client) {
    auto line = client.request(R"({"method":"status"})");
    if (!line) return "<no answer>";
    auto status = nlohmann::ordered_json::parse(*line);
    return status["result"]["state"].get<std::string>() + " " + status["result"]["active_job"].dump();
}

TEST(SupervisorRuntime, ApplyStatusRawRefusalAndStopWithTheInertEngine) {
    Daemon daemon(EnvChanges{{{"VUZAZAZIDE_TEST_INERT_ENGINE", ""}}, {}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const std::string pid = std::to_string(daemon.pid());
    const auto spec = spec_on("GPU-1234", "static");

    EXPECT_EQ(client.request(apply_request(spec)), started(daemon, "GPU-1234", "static", "uv-1"));
    EXPECT_EQ(read_file(daemon.dir().file("active-runtime.json")), compact_spec(spec) + "\n");
    EXPECT_EQ(read_file(daemon.dir().file("active-runtime.history.json")),
              R"({"format_version":1,"specs":[)" + compact_spec(spec) + "]}\n");
    EXPECT_EQ(active_job(client), R"(runtime_profile_running {"type":"runtime_profile","profile_id":"uv-1",)"
                                  R"("runtime_mode":"static","gpu_uuid":"GPU-1234","silent_fan_curve":true,"pid":)" +
                                      pid + R"(,"returncode":null})");
    EXPECT_EQ(client.request(R"({"method":"gpu_reset_fans","gpu_index":0})"), kRawWriteRefused);

    // Another GPU's runtime replaces it; the history keeps both GPUs.
    const auto other = spec_on("GPU-5678", "adaptive");
    EXPECT_EQ(client.request(apply_request(other)), started(daemon, "GPU-5678", "adaptive", "uv-b"));
    EXPECT_EQ(read_file(daemon.dir().file("active-runtime.history.json")),
              R"({"format_version":1,"specs":[)" + compact_spec(spec) + "," + compact_spec(other) + "]}\n");

    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})"), stopped(daemon));
    EXPECT_FALSE(std::filesystem::exists(daemon.dir().file("active-runtime.json")));
    EXPECT_EQ(active_job(client), "idle null");
    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})"), kIdle);
    EXPECT_NE(client.request(R"({"method":"gpu_reset_fans","gpu_index":0})"), kRawWriteRefused);

    // SIGTERM stops an attached engine before the daemon exits.
    EXPECT_EQ(client.request(apply_request(spec)), started(daemon, "GPU-1234", "static", "uv-1"));
    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(daemon.stderr_text().find("did not stop"), std::string::npos) << daemon.stderr_text();
}

TEST(SupervisorRuntime, BootRuntimeMethodsKeepTheirFileBesideTheDaemon) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const auto spec = spec_on("GPU-1234", "static");
    EXPECT_EQ(client.request(R"({"method":"set_boot_runtime_spec","spec":)" + spec.dump() + "}"),
              R"({"ok":true,"result":{"active_gpu_uuid":"GPU-1234","gpu_uuid":"GPU-1234","main_gpu_uuid":"",)"
              R"("profile_id":"uv-1","runtime_mode":"static","saved":true,"saved_gpu_count":1}})");
    EXPECT_EQ(read_file(daemon.dir().file("boot-runtime.json")),
              R"({"format_version":1,"active_gpu_uuid":"GPU-1234","main_gpu_uuid":"","specs":[)" +
                  compact_spec(spec) + "]}\n");
    EXPECT_EQ(client.request(R"({"method":"set_boot_main_gpu","gpu_uuid":"GPU-9"})"),
              R"({"ok":false,"error":"main GPU has no saved boot runtime spec"})");
    EXPECT_EQ(client.request(R"({"method":"clear_boot_runtime_spec"})"),
              R"({"ok":true,"result":{"cleared":true,"saved_gpu_count":0}})");
    EXPECT_FALSE(std::filesystem::exists(daemon.dir().file("boot-runtime.json")));
}

// The daemon on the fake driver libraries, its calls logged to a file.
struct SimulatedGpuDaemon {
    TempDir dir;
    std::unique_ptr<Daemon> daemon;

    SimulatedGpuDaemon() {
        write_file(dir.file("scenario.json"), R"({"call_log":")" + dir.file("calls.log") + R"("})");
        daemon = std::make_unique<Daemon>(EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                                                      {"VZ_FAKE_GPU_SCENARIO", dir.file("scenario.json")}},
                                                     {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    }
    // Whether the driver was shut down after the first `from` calls of the log.
    bool shut_down_after(std::size_t from) const {
        auto lines = calls();
        return std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                         "nvmlShutdown") != lines.end();
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream log(read_file(dir.file("calls.log")));
        for (std::string line; std::getline(log, line);) lines.push_back(line.substr(0, line.find('(')));
        return lines;
    }
};

TEST(SupervisorRuntime, RuntimeOnTheSimulatedGpuFromApplyToShutdown) {
    SimulatedGpuDaemon simulated;
    Daemon& daemon = *simulated.daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const auto spec = spec_on(kSimulatedGpu, "stock");

    EXPECT_EQ(client.request(apply_request(spec)), started(daemon, kSimulatedGpu, "stock", ""));
    EXPECT_EQ(active_job(client).rfind("runtime_profile_running ", 0), 0u);
    EXPECT_EQ(client.request(R"({"method":"gpu_reset_fans","gpu_index":0})"), kRawWriteRefused);
    std::size_t running_calls = simulated.calls().size();
    EXPECT_FALSE(simulated.shut_down_after(0)) << "the running engine holds the GPU";
    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})"), stopped(daemon));
    EXPECT_TRUE(simulated.shut_down_after(running_calls)) << "the stopped engine released the GPU";

    // A spec for a GPU that is not there fails, and so does its stock fallback.
    const auto missing = spec_on("GPU-not-present", "stock");
    auto answer = client.request(apply_request(missing));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind(R"({"ok":false,"error":"failed to apply runtime spec: runtime profile GPU mismatch: )"
                            R"(expected=GPU-not-present index=0 observed=)" +
                                std::string(kSimulatedGpu) + "; no fallback runtime could be started\"}",
                            0),
              0u)
        << *answer;
    EXPECT_EQ(active_job(client), "idle null");

    // SIGTERM stops the attached engine, which closes the driver, before the daemon exits.
    EXPECT_EQ(client.request(apply_request(spec)), started(daemon, kSimulatedGpu, "stock", ""));
    std::size_t calls_before = simulated.calls().size();
    EXPECT_FALSE(simulated.shut_down_after(calls_before - 1));
    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0));
    EXPECT_TRUE(simulated.shut_down_after(calls_before));
}

// Raw writes race runtimes that start and stop in a loop: every write the daemon accepts reaches
// the driver while no runtime holds the GPU, never between a runtime's start and its stop. The
// raw methods' own backend opens the driver once, first; after that each further driver open and
// its shutdown in the call log is one runtime's engine.
TEST(SupervisorRuntime, RawWritesNeverLandInsideARuntime) {
    constexpr int kRounds = 30;
    constexpr int kWriters = 4;
    const std::string write = R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950})";
    const std::string refused =
        R"x({"ok":false,"error":"gpu_apply_locked_core_clock refused: a runtime profile is active; stop it before )x"
        R"x(raw GPU writes (stock runtime profiles also hold control)"})x";
    SimulatedGpuDaemon simulated;
    Daemon& daemon = *simulated.daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client reader(daemon.socket_path());
    ASSERT_NE(reader.request(R"({"method":"gpu_telemetry","gpu_index":0})"), std::nullopt);
    const std::size_t first_call = simulated.calls().size();

    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::atomic<int> refusals{0};
    std::atomic<int> other_answers{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            Client client(daemon.socket_path());
            while (!done.load()) {
                const std::optional<std::string> answer = client.request(write);
                if (answer && answer->rfind(R"({"ok":true,)", 0) == 0) {
                    ++accepted;
                } else if (answer == refused) {
                    ++refusals;
                } else {
                    ++other_answers;
                    ADD_FAILURE() << answer.value_or("<no answer>");
                    return;
                }
            }
        });
    }
    {
        Client runner(daemon.socket_path());
        for (int round = 0; round < kRounds; ++round) {
            const auto start = runner.request(kStockOverlayRuntimeRequest);
            const auto stop = runner.request(R"({"method":"stop_runtime_profile"})");
            EXPECT_EQ(start, started(daemon, kSimulatedGpu, "stock", "")) << "round " << round;
            EXPECT_EQ(stop, stopped(daemon)) << "round " << round;
            if (start != started(daemon, kSimulatedGpu, "stock", "") || stop != stopped(daemon)) break;
        }
    }
    done.store(true);
    for (std::thread& writer : writers) writer.join();

    const std::vector<std::string> calls = simulated.calls();
    int opened = 1;  // the raw methods' backend
    int inside = 0;
    int outside = 0;
    int runtimes = 0;
    for (std::size_t i = first_call; i < calls.size(); ++i) {
        if (calls[i] == "nvmlInit_v2" && ++opened > 1) ++runtimes;
        if (calls[i] == "nvmlShutdown") --opened;
        if (calls[i] == "nvmlDeviceSetGpuLockedClocks") ++(opened > 1 ? inside : outside);
    }
    EXPECT_EQ(other_answers, 0);
    EXPECT_EQ(runtimes, kRounds);
    EXPECT_EQ(inside, 0) << accepted << " writes accepted, " << refusals << " refused";
    EXPECT_EQ(outside, accepted.load());
}

// Every signal that ends the daemon ends it in order while a runtime drives the fans: SIGHUP
// (its terminal closed, its session dropped) as SIGTERM and SIGINT. The fans are handed back to
// the driver after the curve's last speed, the socket file is removed, and the exit status is 0.
TEST(SupervisorRuntime, EndingSignalsHandTheFansBackAndRemoveTheSocket) {
    for (int number : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(number));
        TempDir files;
        // Warm enough that the curve takes the fans over.
        write_file(files.file("scenario.json"),
                   R"({"call_log":")" + files.file("calls.log") + R"(","gpus":[{"temperature_c":70}]})");
        Daemon daemon(EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"},
                                  {"VZ_FAKE_GPU_SCENARIO", files.file("scenario.json")}},
                                 {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        Client client(daemon.socket_path());
        const auto spec = spec_on(kSimulatedGpu, "stock");
        ASSERT_TRUE(spec["fan"]["enabled"].get<bool>());
        ASSERT_EQ(client.request(apply_request(spec)), started(daemon, kSimulatedGpu, "stock", ""));
        auto calls = [&] { return read_file(files.file("calls.log")); };
        for (const char* fan : {"nvmlDeviceSetFanSpeed_v2(0, 0, ", "nvmlDeviceSetFanSpeed_v2(0, 1, "}) {
            ASSERT_TRUE(eventually([&] { return calls().find(fan) != std::string::npos; }, 60s))
                << fan << " never came\n" << calls();
        }

        EXPECT_EQ(daemon.stop(number), std::optional<int>(0)) << daemon.stderr_text();
        const std::string log = calls();
        for (int fan : {0, 1}) {
            const std::string index = "(0, " + std::to_string(fan);
            const auto last_speed = log.rfind("nvmlDeviceSetFanSpeed_v2" + index + ", ");
            const auto handed_back = log.rfind("nvmlDeviceSetDefaultFanSpeed_v2" + index + ")");
            EXPECT_NE(handed_back, std::string::npos) << "fan " << fan << "\n" << log;
            EXPECT_GT(handed_back, last_speed) << "fan " << fan << "\n" << log;
        }
        EXPECT_GT(log.rfind("nvmlShutdown("), log.rfind("nvmlDeviceSetDefaultFanSpeed_v2(")) << log;
        EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
        const std::string stderr_text = daemon.stderr_text();
        EXPECT_NE(stderr_text.find("INFO vuzazazide: received signal " + std::to_string(number) + ", shutting down\n"),
                  std::string::npos)
            << stderr_text;
        EXPECT_EQ(stderr_text.find("ERROR"), std::string::npos) << stderr_text;
    }
}

// The specs of the tuning-spec guide, sent as the guide sends a saved spec file: its lines joined
// (`tr -d '\n'`) inside an apply request.
std::vector<std::string> tuning_guide_apply_requests() {
    const std::string guide = read_file(std::string(VZ_SOURCE_DIR) + "/docs/tuning-specs.md");
    const std::string open = "```json\n";
    std::vector<std::string> requests;
    for (auto at = guide.find(open); at != std::string::npos; at = guide.find(open, at)) {
        at += open.size();
        const auto end = guide.find("```", at);
        std::string spec = guide.substr(at, end - at);
        std::erase(spec, '\n');
        requests.push_back(R"({"method":"apply_runtime_spec","spec":)" + spec + "}");
        at = end;
    }
    return requests;
}

// What the simulated GPU holds, as the raw reads show it: the offset of every editable V/F point
// that has one, and the memory clock offset (-1 when absent).
struct CardState {
    std::map<std::uint32_t, std::int64_t> point_offsets_khz;
    std::int64_t memory_offset_mhz = -1;
    std::size_t editable_points = 0;
};

CardState card_state(Client& client) {
    CardState card;
    auto curve = nlohmann::json::parse(
        client.request(R"({"method":"gpu_vf_snapshot","gpu_index":0})").value_or("{}"), nullptr, false);
    for (const auto& point : curve["result"]["points"]) {
        if (point["type"] != 0 || point["voltage_based"] != 1) continue;
        ++card.editable_points;
        const std::int64_t offset = point["current_offset_khz"];
        if (offset != 0) card.point_offsets_khz[point["index"]] = offset;
    }
    auto telemetry = nlohmann::json::parse(
        client.request(R"({"method":"gpu_telemetry","gpu_index":0})").value_or("{}"), nullptr, false);
    card.memory_offset_mhz = telemetry["result"]["clock_offsets_mhz"].value("memory", std::int64_t{-1});
    return card;
}

// The guide's specs, applied one over the other: each answers as the guide shows, and the card
// then holds exactly the applied profile, point by point: the adaptive spec's balanced profile
// names points 62 and 64 and no memory offset, so the static profile's point 60 and +500 MHz go.
TEST(SupervisorRuntime, TheTuningGuideSpecsStartAsTheyStand) {
    const auto requests = tuning_guide_apply_requests();
    ASSERT_EQ(requests.size(), 2u) << "the static and the adaptive spec";
    SimulatedGpuDaemon simulated;
    Daemon& daemon = *simulated.daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    using Offsets = std::map<std::uint32_t, std::int64_t>;

    EXPECT_EQ(client.request(requests[0]), started(daemon, kSimulatedGpu, "static", "uv-850mv-1905mhz"));
    // The engine's console lines, which the guide quotes, go to standard output.
    EXPECT_NE(daemon.stdout_text().find("Applied auto-UV final curve: path= target=1905MHz@850mV points=3."),
              std::string::npos)
        << daemon.stdout_text();
    CardState card = card_state(client);
    EXPECT_EQ(card.editable_points, 127u);
    EXPECT_EQ(card.point_offsets_khz, (Offsets{{60, 405000}, {62, 410000}, {64, 415000}}));
    EXPECT_EQ(card.memory_offset_mhz, 500);

    EXPECT_EQ(client.request(requests[1]), started(daemon, kSimulatedGpu, "adaptive", "uv-850mv-1905mhz"));
    for (const char* line : {"Applied auto-UV final curve: path= target=1905MHz@850mV points=2.",
                             "Adaptive Auto-UV enabled for tiers: Efficiency, Balanced, Performance.",
                             "Adaptive Auto-UV target: 60 FPS (16.67 ms p95)."}) {
        EXPECT_NE(daemon.stdout_text().find(line), std::string::npos) << line << "\n" << daemon.stdout_text();
    }
    card = card_state(client);
    EXPECT_EQ(card.editable_points, 127u);
    EXPECT_EQ(card.point_offsets_khz, (Offsets{{62, 415000}, {64, 415000}}));
    EXPECT_EQ(card.memory_offset_mhz, 0);
    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})"), stopped(daemon));
}

}  // namespace
