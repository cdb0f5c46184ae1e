// The GPU backend registry with an injected clock and opener, the registry lock around whole
// operations, the persistence gate, and read answers for values the default mock never has.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "gpu/mock.hpp"
#include "gpu_rpc/methods.hpp"
#include "rtd3/state.hpp"
#include "front/status_sources.hpp"
#include "support/in_child.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using TimePoint = std::chrono::steady_clock::time_point;

// A registry on a hand-moved clock that opens default mocks and counts its opens; opens of
// the indices in `refused` fail.
struct TestRegistry {
    // One hour past the clock's zero leaves room for the case that steps back by 1h.
    TimePoint now{std::chrono::hours(1)};
    // Counts successful opens only, since a refused index returns before the increment.
    int opens = 0;
    std::vector<std::uint32_t> refused;
    // Both callbacks capture this, so a copied or moved TestRegistry would still use the clock and
    // counters of the old object. Being declared last, the registry is also destroyed before the
    // members that its callbacks use.
    GpuBackendRegistry registry{[this] { return now; },
                                [this](std::uint32_t index) -> Result<std::unique_ptr<GpuBackend>> {
                                    if (std::find(refused.begin(), refused.end(), index) != refused.end()) {
                                        return fail("no GPU " + std::to_string(index));
                                    }
                                    ++opens;
                                    return std::unique_ptr<GpuBackend>(default_mock_backend(index));
                                }};

    // Takes the registry lock itself, so it must not be called while the test still has a hold:
    // the mutex is not recursive.
    std::size_t release() {
        auto held = registry.hold();
        return registry.release_idle_backends(held, now);
    }
    // Sends a request the way a client's JSON would arrive, with the method name inside the fields
    // too. GPU 0 is filled in only when the test names no index. The handler takes the lock
    // itself, so no hold may be live here either.
    Result<Json> request(const std::string& method, Json fields = Json::object()) {
        fields["method"] = method;
        if (!fields.contains("gpu_index")) fields["gpu_index"] = 0;
        return handle_gpu_rpc(registry, method, fields);
    }
};

TEST(GpuBackendRegistry, ReleasesBackendsIdleForThirtyWholeSeconds) {
    TestRegistry test;
    ASSERT_TRUE(test.request("gpu_telemetry").ok());
    test.now += 29s + 999ms;
    EXPECT_EQ(test.release(), 0u);
    // Kept, and the lookup counts as a use.
    ASSERT_TRUE(test.request("gpu_telemetry").ok());
    // Still one open: the second request was served by the kept backend.
    EXPECT_EQ(test.opens, 1);
    // 29 s since the second request but 58.999 s since the first, so the entry survives only if a
    // lookup renews its time of use.
    test.now += 29s;
    EXPECT_EQ(test.release(), 0u);
    // Exactly 30 s of idle time is enough; the limit is inclusive.
    test.now += 1s;
    EXPECT_EQ(test.release(), 1u);
    EXPECT_EQ(test.registry.size(), 0u);
    // The next request opens a new backend.
    ASSERT_TRUE(test.request("gpu_telemetry").ok());
    EXPECT_EQ(test.opens, 2);
}

TEST(GpuBackendRegistry, ReleasesOnlyIdleEntriesAndKeepsTheOthersInOrder) {
    TestRegistry test;
    // The indices are deliberately out of numeric order, and each is used 10 s after the one
    // before.
    for (std::uint32_t index : {4u, 1u, 7u}) {
        ASSERT_TRUE(test.request("gpu_capabilities", Json{{"gpu_index", index}}).ok());
        test.now += 10s;
    }
    // Now index 4 was used 30 s ago, 1 20 s ago, 7 10 s ago; a clock that went backwards keeps all.
    auto held = test.registry.hold();
    // One hold covers all the calls below, which take it as proof of the lock. Calling
    // test.release() or test.request() here would lock the same mutex twice.
    EXPECT_EQ(test.registry.release_idle_backends(held, test.now - 1h), 0u);
    EXPECT_EQ(test.registry.release_idle_backends(held, test.now), 1u);
    // Ten seconds later index 1 reaches 30 s, while index 7 is only at 20 s and stays.
    EXPECT_EQ(test.registry.release_idle_backends(held, test.now + 10s), 1u);
    ASSERT_EQ(test.registry.size(), 1u);
    EXPECT_EQ((*test.registry.backend_for_gpu(held, 7))->gpu_index, 7u);
    // Looking up index 7 opened nothing new, so it was the surviving entry that answered.
    EXPECT_EQ(test.opens, 3);
}

TEST(GpuBackendRegistry, FailedOpenAddsNothingAndIsTriedAgain) {
    TestRegistry test;
    test.refused = {2};
    // The opener's error text reaches the caller unchanged.
    EXPECT_EQ(test.request("gpu_reset_fans", Json{{"gpu_index", 2}}).error(), "no GPU 2");
    EXPECT_EQ(test.registry.size(), 0u);
    // With the refusal lifted, the same request succeeds, which shows that the earlier failure was
    // not remembered.
    test.refused.clear();
    EXPECT_TRUE(test.request("gpu_reset_fans", Json{{"gpu_index", 2}}).ok());
    EXPECT_EQ(test.registry.size(), 1u);
}

TEST(GpuBackendRegistry, LockIsHeldWhileTheBackendWorksForARequest) {
    TestRegistry test;
    ASSERT_TRUE(test.request("gpu_telemetry").ok());
    // The lock is dropped when the lambda returns, but the pointer stays good because the registry
    // keeps the backend and this test releases none. The cast is needed to install hooks through a
    // pointer to const.
    auto* mock = [&] {
        auto held = test.registry.hold();
        return const_cast<MockGpuBackend*>((*test.registry.backend_for_gpu(held, 0))->mock);
    }();
    ASSERT_NE(mock, nullptr);
    // Each hook has another thread try the lock: it must be taken for the whole request.
    std::mutex* registry_mutex = test.registry.hold().mutex();
    int hook_calls = 0;
    auto try_from_another_thread = [&](const MockGpuBackend&) {
        ++hook_calls;
        // The attempt needs a thread of its own, because try_lock on a mutex the calling thread
        // already owns is undefined. Waiting with get() keeps the hook from returning before the
        // answer is in, and a lock taken by mistake is freed at once with the temporary.
        bool taken = std::async(std::launch::async, [&] {
                         return std::unique_lock<std::mutex>(*registry_mutex, std::try_to_lock).owns_lock();
                     }).get();
        EXPECT_FALSE(taken);
    };
    mock->temperature_hook = try_from_another_thread;
    mock->editable_points_hook = try_from_another_thread;
    EXPECT_TRUE(test.request("gpu_telemetry").ok());
    // The stock reset reads the editable points; on the mock it then fails its curve check.
    EXPECT_FALSE(test.request("gpu_reset_defaults").ok());
    // Without this count the test would also pass if no hook ever ran. It is a lower bound, so a
    // request may read a value more than once.
    EXPECT_GE(hook_calls, 2);
    // And it is free again afterwards.
    EXPECT_TRUE(std::unique_lock<std::mutex>(*registry_mutex, std::try_to_lock).owns_lock());
}

// The deep sleep state is global to the process, so each test puts the default back under its
// mutex; otherwise the last mode set here would leak into later tests.
class PersistenceGate : public ::testing::Test {
protected:
    void TearDown() override {
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state() = DeepSleepState{};
    }
    // Sets both fields under one lock, so no reader sees a new mode with an old observation.
    static void set_deep_sleep(DeepSleepMode mode, bool suspended_observed) {
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state().mode = mode;
        deep_sleep_state().suspended_observed = suspended_observed;
    }
};

TEST_F(PersistenceGate, AllowsPersistenceOnlyWhereTheGpuIsNotExpectedToSuspend) {
    struct Case {
        const char* name;
        DeepSleepMode mode;
        bool suspended_observed;
        bool allowed;
    };
    // An observed suspend refuses even the two modes that would otherwise allow persistence.
    // Mobile and unknown are refused without any observation, so an unreadable state counts
    // against the request.
    const Case cases[] = {
        {"not probed", DeepSleepMode::not_probed(), false, true},
        {"desktop", DeepSleepMode::desktop("no runtime D3"), false, true},
        {"desktop, seen suspended", DeepSleepMode::desktop("no runtime D3"), true, false},
        {"not probed, seen suspended", DeepSleepMode::not_probed(), true, false},
        {"mobile", DeepSleepMode::mobile(true), false, false},
        {"unknown", DeepSleepMode::unknown("unreadable"), false, false},
    };
    for (const Case& c : cases) {
        set_deep_sleep(c.mode, c.suspended_observed);
        // A new registry for each case starts the open count at 0, which the refusal check relies
        // on.
        TestRegistry test;
        Result<Json> answer = test.request("gpu_enable_persistence_mode");
        if (c.allowed) {
            ASSERT_TRUE(answer.ok()) << c.name;
            // The whole list is compared, so any further write by the mock would fail the case.
            EXPECT_EQ(answer->at("mock_ops"), Json::array({"EnablePersistence"})) << c.name;
        } else {
            // If the request wrongly succeeds, an empty text is compared and the case fails with
            // its name, without asking a success for its error.
            EXPECT_EQ(answer.ok() ? "" : answer.error(), kPersistenceGateMessage) << c.name;
            // Refused before any backend was opened.
            EXPECT_EQ(test.opens, 0) << c.name;
        }
    }
    // No other write passes the gate.
    set_deep_sleep(DeepSleepMode::mobile(false), true);
    // Mode and observation both speak against persistence now, and the fan reset must still go
    // through.
    TestRegistry test;
    EXPECT_TRUE(test.request("gpu_reset_fans").ok());
}

TEST(GpuRpcReadAnswers, ValuesTheDefaultMockNeverHas) {
    auto mock = default_mock_backend(0);
    // Microvolts are cut to whole millivolts, not rounded: 899999 gives 899, not 900.
    mock->values.core_voltage_uv = 899999;
    // JSON has no NaN or infinity, so both must turn into null, just like the readings that are
    // absent below.
    mock->values.temperature_c = std::numeric_limits<double>::quiet_NaN();
    mock->values.power_draw_w = std::numeric_limits<double>::infinity();
    mock->values.fan_speeds_pct.reset();
    mock->values.clocks_mhz[3].reset();
    mock->values.clock_offsets.memory_mhz.reset();
    Result<Json> telemetry = gpu_telemetry_answer(*mock);
    ASSERT_TRUE(telemetry.ok());
    EXPECT_EQ(telemetry->at("voltage_mv"), 899);
    EXPECT_EQ(telemetry->at("temperature_c"), nullptr);
    EXPECT_EQ(telemetry->at("power_draw_w"), nullptr);
    EXPECT_EQ(telemetry->at("fan_speeds_pct"), nullptr);
    EXPECT_EQ(telemetry->at("clocks_mhz").at("video"), nullptr);
    // One missing offset becomes null in its own place and leaves the other value alone.
    EXPECT_EQ(telemetry->at("clock_offsets_mhz"), (Json{{"gpc", 120}, {"memory", nullptr}}));

    // A GPU without the curve cannot answer a snapshot, but its capabilities say so.
    mock->values.vf_curve_available = false;
    mock->values.vf_points.clear();
    mock->values.core_voltage_uv.reset();
    mock->values.memory.reset();
    mock->values.architecture = GpuArchitecture::Unknown;
    mock->values.memory_offset_range.reset();
    // The snapshot fails as a whole, while the capabilities below succeed and report the same lack
    // through false flags and zero counts.
    EXPECT_EQ(gpu_vf_snapshot_answer(*mock).error(), "hidden NVIDIA V/F curve is unavailable for this GPU");
    Result<Json> capabilities = gpu_capabilities_answer(*mock);
    ASSERT_TRUE(capabilities.ok());
    EXPECT_EQ(capabilities->at("features"), (Json{{"vf_curve", false}, {"voltage", false}}));
    EXPECT_EQ(capabilities->at("vf_summary"), (Json{{"active_points", 0}, {"editable_core_points", 0}}));
    EXPECT_EQ(capabilities->at("memory"), nullptr);
    // The unknown architecture is answered as a number, the largest unsigned 32-bit value, and not
    // as null.
    EXPECT_EQ(capabilities->at("architecture"), 4294967295u);
    EXPECT_EQ(capabilities->at("clock_offset_ranges_mhz"), (Json{{"memory", nullptr}}));
}

TEST(GpuRpcReadAnswers, ProbeWithoutACurrentLimitWritesNothing) {
    // No limit, zero and a negative limit all count as unavailable.
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
                                              std::optional<std::int64_t>(-3)}) {
        auto mock = default_mock_backend(0);
        mock->values.power_limits.power_limit_w = limit;
        const Json answer = probe_power_limit(0, *mock);
        EXPECT_EQ(answer.at("reason"), "current-power-limit-unavailable");
        EXPECT_EQ(answer.at("supported"), false);
        // The key is left out entirely, not set to null, because no probe value was ever chosen.
        EXPECT_FALSE(answer.contains("probe_power_limit_w"));
        EXPECT_TRUE(mock->mock_ops().empty());
    }
}

TEST(GpuRpcReadAnswers, UpdatedTimeIsZeroBeforeTheEpoch) {
    using std::chrono::system_clock;
    // A negative count cast to unsigned would wrap to a huge time, so it is held at 0.
    EXPECT_EQ(unix_ns(system_clock::time_point(-1s)), 0u);
    EXPECT_EQ(unix_ns(system_clock::time_point(1500ms)), 1500000000u);
}

TEST(GpuBackendRegistry, StatusCountsTheDaemonsOpenBackends) {
    // The daemon's registry opens mocks only under the switch, so this runs in a child.
    std::string count = vztest::run_in_child({{{"VUZAZAZIDE_TEST_MOCK_GPU", "1"}}, {}}, [] {
        // Three requests but two distinct indices: the second request for GPU 0 reuses its
        // backend, so the count is 2.
        for (std::uint32_t index : {0u, 3u, 0u}) {
            if (!handle_gpu_rpc("gpu_reset_fans", Json{{"method", "gpu_reset_fans"}, {"gpu_index", index}})) return std::string("failed");
        }
        return std::to_string(status_rpc_backend_count());
    });
    EXPECT_EQ(count, "2");
}

}  // namespace
