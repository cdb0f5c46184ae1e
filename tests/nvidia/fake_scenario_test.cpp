// The scenario files that describe the simulated GPUs when the daemon runs on the fakes.
#include <stdexcept>

#include "driver_test_support.hpp"

namespace {

using FakeDriverScenario = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;

TEST_F(FakeDriverScenario, AScenarioOverridesTheDefaultGpusItNames) {
    // Keys that are left out keep their defaults, and so does the second GPU, which is counted by
    // gpu_count but has no entry in gpus.
    fakegpu::configure(fakegpu::driver_from_scenario(R"({
        "gpu_count": 2,
        "driver_version": "999.1",
        "gpus": [{"name": "Scenario GPU", "power_limit_mw": 150500, "memory_offset": {"offset_mhz": 800},
                  "fan_speeds": [55], "vf_mask_points": [0, 1, 255],
                  "vf_points": [{"index": 1, "base_freq_khz": 900000, "offset_khz": 15000}]}],
        "nvapi_order": [1, 0],
        "failures": {"nvmlDeviceGetPowerUsage": 3}
    })"));
    auto backend = open(0);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->gpu_count().value(), 2u);
    EXPECT_EQ(backend->identity().driver_version, "999.1");
    EXPECT_EQ(backend->name(), "Scenario GPU");
    // 150500 mW is 150.5 W, and a tie goes to the even number, 150.
    EXPECT_EQ(backend->power_limits().power_limit_w, 150);
    EXPECT_EQ(backend->clock_offset_mhz(ClockType::Memory), 800);
    EXPECT_EQ(backend->fan_speeds_pct(1), (std::vector<std::uint32_t>{55}));
    EXPECT_EQ(backend->power_draw_w(), std::nullopt);
    // The mask names 0, 1 and 255, but the last index is 254, so two points remain.
    ASSERT_EQ(backend->vf_point_counts(), (VfPointCounts{2, 2}));
    // 900000 kHz base plus the 15000 kHz offset. The swapped nvapi_order does not matter, as the
    // curve is found by PCI bus.
    EXPECT_EQ(backend->vf_points()[1].freq_khz, 915000u);

    auto second = open(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->identity().uuid, fakegpu::default_gpu(1).uuid);
}

TEST_F(FakeDriverScenario, AMistypedScenarioIsRefused) {
    // In turn: a top level that is no object, an unknown key inside a GPU, an unknown key at the
    // top, a value of the wrong type, and text that is not complete JSON.
    for (const char* text :
         {"[1]", R"({"gpus": [{"nmae": "x"}]})", R"({"gpu_cont": 2})", R"({"gpus": [{"name": 5}]})", "{"}) {
        EXPECT_THROW(fakegpu::driver_from_scenario(text), std::runtime_error) << text;
    }
}

}  // namespace
