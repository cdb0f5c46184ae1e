// The backend with parts of the driver missing: an NVML without some entry points, no NVAPI
// library, no driver library at all.
#include "driver_test_support.hpp"

namespace {

using nvtest::library_loaded;

using PartialDriver = nvtest::DriverConfigurationTest<nvtest::kPartialDriverDirectory>;
using NvmlOnly = nvtest::DriverConfigurationTest<nvtest::kNvmlOnlyDirectory>;
using NoDriver = nvtest::DriverConfigurationTest<nvtest::kNoDriverDirectory>;

// Opens the backend in three incomplete driver installations and checks that whatever does not
// need the absent part goes on working. Operations that do need it return a GpuError, or an empty
// value where their result has room for one. Each suite is tied by its fixture to one library
// directory, so the three need separate test processes.
TEST_F(PartialDriver, MissingEntryPointsFailOnlyTheOperationsThatNeedThem) {
    auto backend = open();
    ASSERT_TRUE(backend);
    const GpuError no_fans{"nvmlDeviceGetNumFans is not available on this system", 0};
    const GpuError no_offsets{"nvmlDeviceSetClockOffsets is not available on this system", 0};
    EXPECT_EQ(backend->fan_count().error(), no_fans);
    EXPECT_EQ(backend->set_clock_offset_mhz(ClockType::Memory, 100).error(), no_offsets);
    EXPECT_EQ(backend->apply_clock_offsets(100, std::nullopt).error(), no_offsets);
    EXPECT_EQ(backend->architecture(), std::nullopt);

    EXPECT_EQ(backend->temperature_c().value(), 45.0);
    EXPECT_EQ(backend->clock_offsets_mhz(), (ClockOffsets{0, 0}));
    EXPECT_TRUE(backend->vf_curve_available());
    EXPECT_EQ(backend->identity().uuid, fakegpu::default_gpu(0).uuid);
}

TEST_F(PartialDriver, AUuidNotAtItsSavedIndexCannotBeFoundWithoutTheUuidLookup) {
    // Two GPUs are needed, so that the UUID of the second can be looked for at the wrong index.
    fakegpu::configure(fakegpu::default_driver(2));
    const std::string uuid = fakegpu::default_gpu(1).uuid;
    // The GPU at the saved index has this UUID, so comparing the two is enough and no lookup is
    // needed.
    EXPECT_EQ(resolve_runtime_gpu_index(uuid, 1).value(), 1u);
    // Index 0 holds another GPU. The wanted one is present at index 1, but without the lookup it
    // is reported as not detected.
    auto moved = resolve_runtime_gpu_index(uuid, 0);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, "runtime profile GPU " + uuid + " is not currently detected");
}

TEST_F(NvmlOnly, WithoutNvapiOnlyTheVoltageAndCurveFeaturesAreMissing) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // Code 0 marks an error that did not come from a driver call, unlike the 999 of a failed init.
    const GpuError unavailable{"hidden NVAPI VF curve is not available on this system", 0};
    // Plain readings show the missing library as an empty optional, an empty list or zero counts;
    // refreshing, reading the curve and applying offsets return the error.
    EXPECT_EQ(backend->core_voltage_uv(), std::nullopt);
    EXPECT_FALSE(backend->vf_curve_available());
    EXPECT_TRUE(backend->vf_points().empty());
    EXPECT_TRUE(backend->editable_vf_points().empty());
    EXPECT_EQ(backend->nearest_vf_point(1500, 800000), std::nullopt);
    EXPECT_EQ(backend->vf_point_counts(), (VfPointCounts{0, 0}));
    EXPECT_EQ(backend->refresh_vf_points().error(), unavailable);
    EXPECT_EQ(backend->read_vf_curve().error(), unavailable);
    EXPECT_EQ(backend->apply_vf_offsets_khz({{1, 1000}}).error(), unavailable);

    EXPECT_EQ(backend->temperature_c().value(), 45.0);
    // Writes through NVML still work, not only readings.
    EXPECT_EQ(backend->apply_power_limit_w(150).value(), 150);
    EXPECT_EQ(fakegpu::snapshot().counters.nvapi_loads, 0);

    const auto reason = open_vf_curve_session(0, "").unavailable_reason();
    // Only the start is compared, because the rest is the loader's own message and differs between
    // systems.
    EXPECT_EQ(reason.rfind("failed to load libnvidia-api.so.1: ", 0), 0u) << reason;
}

TEST_F(NoDriver, WithoutTheLibraryOpeningFailsAsAnInitFailure) {
    auto backend = open_nvidia_backend(0);
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error(), (GpuError{"nvmlInit_v2 failed with NVML error 999", 999}));
    // The index lookup needs NVML as well, so it reports the failed init and not that the GPU is
    // undetected.
    auto resolved = resolve_runtime_gpu_index("GPU-1", 0);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), (GpuError{"nvmlInit_v2 failed with NVML error 999", 999}));
    EXPECT_FALSE(library_loaded("libnvidia-ml.so.1"));
}

}  // namespace
