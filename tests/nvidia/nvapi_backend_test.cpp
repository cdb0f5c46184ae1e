// The NVAPI sessions and the V/F curve against the complete fake driver.
#include "driver_test_support.hpp"

namespace {

using nvtest::calls_starting_with;
using nvtest::library_loaded;

using FakeDriverVfCurve = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;
using FakeDriverNvapiSession = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;

void change_driver(const std::function<void(fakegpu::DriverState&)>& change) { fakegpu::update(change); }

// The key is a call name, or a call name with the start of its arguments to hit one GPU. The entry
// stays in the driver state, so later calls keep failing until the state is replaced.
void force_nvapi_failure(const std::string& key, std::int64_t code) {
    change_driver([&](fakegpu::DriverState& state) { state.failures[key] = code; });
}

TEST_F(FakeDriverVfCurve, ReadsEveryMaskedPointWithItsFields) {
    change_driver([](fakegpu::DriverState& state) {
        fakegpu::GpuState& gpu = state.gpus[0];
        // The default mask covers the whole curve, so it is cleared before the three chosen points
        // are set.
        gpu.vf_mask.fill(0);
        // The mask is an array of 32-bit words. Point 40 becomes word 1, bit 8, and point 254
        // becomes word 7, bit 30.
        for (std::size_t point : {3u, 40u, 254u}) gpu.vf_mask[point / 32] |= 1u << (point % 32);
        gpu.vf_mask[7] |= 1u << 31;  // bit 255 names no point
        gpu.vf_points[3] = {0, 1, 1500000, 800000, -30000};
        gpu.vf_points[40] = {0, 0, 1600000, 810000, 0};
        // 4000000000 kHz does not fit a signed 32-bit integer. With its offset it becomes
        // 4000015000, still below 2^32, so a signed conversion on the way would show up in the
        // expected list.
        gpu.vf_points[254] = {2, 1, 4000000000u, 1200000, 15000};
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    // Each entry starts with the index and the point's first two fields, then gives the effective
    // frequency and voltage, the base frequency and voltage, and the offset. For point 3 the
    // effective frequency is 1500000 - 30000 = 1470000 kHz.
    const std::vector<VfPoint> expected{
        {3, 0, 1, 1470000, 800000, 1500000, 800000, -30000},
        {40, 0, 0, 1600000, 810000, 1600000, 810000, 0},
        {254, 2, 1, 4000015000u, 1200000, 4000000000u, 1200000, 15000},
    };
    EXPECT_EQ(backend->vf_points(), expected);
    // Point 3, with first field 0 and second field 1, is the one editable point. Point 40 fails on
    // its second field, point 254 on its first.
    EXPECT_EQ(backend->editable_vf_points(), (std::vector<VfPoint>{expected[0]}));
    EXPECT_EQ(backend->vf_point_counts(), (VfPointCounts{3, 1}));
    // Point 40 matches 1600 MHz at 810000 uV exactly but cannot be edited, so the search, which
    // looks at editable points, returns point 3.
    EXPECT_EQ(backend->nearest_vf_point(1600, 810000), expected[0]);
}

TEST_F(FakeDriverVfCurve, TheDefaultCurveHas255PointsAndItsEditableHalf) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // The points run from 0 to 254, and 127 is half of 255 rounded down.
    EXPECT_EQ(backend->vf_point_counts(), (VfPointCounts{255, 127}));
    EXPECT_EQ(backend->vf_points().back().index, 254u);
}

TEST_F(FakeDriverVfCurve, OffsetsAreProgrammedButTheCacheWaitsForARefresh) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // Point 10 appears twice, and 255 and 4000 lie past the last point. The out-of-range entries
    // are dropped without failing the call, so the valid ones are still written.
    const std::vector<VfOffset> offsets{{10, 30000}, {11, -15000}, {10, 45000}, {255, 99000}, {4000, 1}};
    ASSERT_TRUE(backend->apply_vf_offsets_khz(offsets).ok());

    const fakegpu::DriverState driver = fakegpu::snapshot();
    EXPECT_EQ(driver.gpus[0].vf_points[10].offset_khz, 45000);  // the later entry wins
    EXPECT_EQ(driver.gpus[0].vf_points[11].offset_khz, -15000);
    // A point that was not named keeps its offset, although its neighbours are rewritten.
    EXPECT_EQ(driver.gpus[0].vf_points[12].offset_khz, 0);
    // The driver already holds 45000 while the cached curve still says 0. A caller that needs the
    // new values has to call refresh_vf_points first.
    EXPECT_EQ(backend->vf_points()[10].current_offset_khz, 0);

    ASSERT_TRUE(backend->refresh_vf_points().ok());
    EXPECT_EQ(backend->vf_points()[10].current_offset_khz, 45000);
    // The refresh also recomputes the effective frequency as base plus offset.
    EXPECT_EQ(backend->vf_points()[10].freq_khz, backend->vf_points()[10].base_freq_khz + 45000);
    EXPECT_EQ(backend->vf_points()[11].current_offset_khz, -15000);
}

TEST_F(FakeDriverVfCurve, FailuresNameTheCallAndTheDriverText) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // Puts a nonzero offset in both the driver and the cache, so that the later checks for
    // unchanged values can tell a kept value from a cleared one.
    ASSERT_TRUE(backend->apply_vf_offsets_khz({{5, 1000}}).ok());
    ASSERT_TRUE(backend->refresh_vf_points().ok());
    const std::vector<VfPoint> before = backend->vf_points();

    force_nvapi_failure("ClockClientClkVfPointsGetStatus", -5);
    EXPECT_EQ(backend->refresh_vf_points().error(),
              (GpuError{"ClockClientClkVfPointsGetStatus failed with status -5: NVAPI_INVALID_ARGUMENT", -5}));
    EXPECT_EQ(backend->vf_points(), before);  // a failed read keeps the previous curve

    force_nvapi_failure("ClockClientClkVfPointsSetControl", -104);
    // The error carries the numeric status next to the text, so callers can act on the code
    // without parsing the message.
    EXPECT_EQ(backend->apply_vf_offsets_khz({{5, 0}}).error(),
              (GpuError{"ClockClientClkVfPointsSetControl failed with status -104: NVAPI_NOT_SUPPORTED", -104}));

    // When the status-text function fails too, the status stands in for its text.
    force_nvapi_failure("nvapi_status_text_entry", -1);
    EXPECT_EQ(backend->apply_vf_offsets_khz({{5, 0}}).error(),
              (GpuError{"ClockClientClkVfPointsSetControl failed with status -104: status=-104", -104}));
    // Both refused writes asked for 0, so the 1000 written at the start shows that neither reached
    // the curve.
    EXPECT_EQ(fakegpu::snapshot().gpus[0].vf_points[5].offset_khz, 1000);
}

TEST_F(FakeDriverVfCurve, CoreVoltageIsPresentOnlyInsideThePlausibleWindow) {
    // Both ends of the window count as present: 300000 and 1500000 uV are reported, and one
    // microvolt beyond either end is not.
    const std::pair<std::uint32_t, bool> cases[] = {
        {299999, false}, {300000, true}, {875000, true}, {1500000, true}, {1500001, false}};
    for (auto [voltage, present] : cases) {
        change_driver([&](fakegpu::DriverState& state) { state.gpus[0].core_voltage_uv = voltage; });
        auto backend = open();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->core_voltage_uv(), present ? std::optional(voltage) : std::nullopt) << voltage;
    }
    auto backend = open();
    force_nvapi_failure("nvapi_core_voltage_query", -1);
    EXPECT_EQ(backend->core_voltage_uv(), std::nullopt);
}

TEST_F(FakeDriverNvapiSession, SessionsAskForTheirInterfaceIdsInOrder) {
    fakegpu::clear_calls();
    CoreVoltageSession core_voltage = open_core_voltage_session(0, "00000000:01:00.0");
    ASSERT_TRUE(core_voltage.available()) << core_voltage.unavailable_reason();
    // The two sessions ask for the same five ids first; the sixth here belongs to the core voltage
    // query. The comparison covers the whole list, so an extra, missing or reordered request fails
    // it.
    EXPECT_EQ(calls_starting_with("nvapi_QueryInterface"),
              (std::vector<std::string>{"nvapi_QueryInterface(0x150e828)", "nvapi_QueryInterface(0xd22bdd7e)",
                                        "nvapi_QueryInterface(0x6c2d048c)", "nvapi_QueryInterface(0xe5ac921f)",
                                        "nvapi_QueryInterface(0x1be0b8e5)", "nvapi_QueryInterface(0x465f9bcf)"}));
    // Starts a fresh record, so the second list holds the V/F session's requests alone: the five
    // shared ids again, then its own four.
    fakegpu::clear_calls();
    VfCurveSession vf_curve = open_vf_curve_session(0, "00000000:01:00.0");
    ASSERT_TRUE(vf_curve.available()) << vf_curve.unavailable_reason();
    EXPECT_EQ(calls_starting_with("nvapi_QueryInterface"),
              (std::vector<std::string>{"nvapi_QueryInterface(0x150e828)", "nvapi_QueryInterface(0xd22bdd7e)",
                                        "nvapi_QueryInterface(0x6c2d048c)", "nvapi_QueryInterface(0xe5ac921f)",
                                        "nvapi_QueryInterface(0x1be0b8e5)", "nvapi_QueryInterface(0x507b4b59)",
                                        "nvapi_QueryInterface(0x21537ad4)", "nvapi_QueryInterface(0x23f1b133)",
                                        "nvapi_QueryInterface(0x733e009)"}));
}

TEST_F(FakeDriverNvapiSession, AFailedSetUpLeavesTheSessionUnavailableAndNothingLoaded) {
    struct Case {
        const char* what;
        std::function<void(fakegpu::DriverState&)> change;
        const char* reason;
        int unload_calls;  // nvapi_unload pairs with a successful NvAPI_Initialize only
    };
    // The cases follow the order of the set-up. An unanswered id stops it before NvAPI_Initialize
    // has succeeded, hence 0 unload calls, while failures from the enumeration onwards need
    // exactly 1.
    const Case cases[] = {
        {"required id answered NULL", [](auto& s) { s.nvapi_null_ids = {nvapi_abi::kIdInitialize}; },
         "nvapi_QueryInterface(0x150e828) returned NULL", 0},
        {"V/F id answered NULL", [](auto& s) { s.nvapi_null_ids = {nvapi_abi::kIdVfPointsSetControl}; },
         "nvapi_QueryInterface(0x733e009) returned NULL", 0},
        {"initialisation fails", [](auto& s) { s.failures["NvAPI_Initialize"] = -1; },
         "NvAPI_Initialize failed with status -1: NVAPI_ERROR", 0},
        {"enumeration fails", [](auto& s) { s.failures["NvAPI_EnumPhysicalGPUs"] = -5; },
         "NvAPI_EnumPhysicalGPUs failed with status -5: NVAPI_INVALID_ARGUMENT", 1},
        {"no GPU enumerated",
         [](auto& s) {
             // An enumeration that succeeds but finds nothing counts as a failure too, which is
             // why the expected reason quotes status 0.
             s.nvapi_order = {};
             s.gpus.clear();
         },
         "NvAPI_EnumPhysicalGPUs failed with status 0: NVAPI status 0", 1},
        {"first curve read fails", [](auto& s) { s.failures["ClockClientClkVfPointsGetInfo"] = -104; },
         "ClockClientClkVfPointsGetInfo failed with status -104: NVAPI_NOT_SUPPORTED", 1},
    };
    for (const Case& c : cases) {
        // Starts each case from a clean driver, so the failures of earlier cases do not add up.
        fakegpu::configure(fakegpu::default_driver(1));
        change_driver(c.change);
        VfCurveSession session = open_vf_curve_session(0, "00000000:01:00.0");
        EXPECT_FALSE(session.available()) << c.what;
        EXPECT_EQ(session.unavailable_reason(), c.reason) << c.what;
        // A session that could not be set up must not keep the library loaded, even though the
        // session object itself is still alive here.
        EXPECT_FALSE(library_loaded("libnvidia-api.so.1")) << c.what;
        EXPECT_EQ(fakegpu::snapshot().counters.nvapi_unload_calls, c.unload_calls) << c.what;
        // Reading through an unavailable session gives one fixed error with code 0, whatever went
        // wrong during set-up. The specific cause is kept in unavailable_reason.
        EXPECT_EQ(read_vf_curve(session).error(),
                  (GpuError{"hidden NVAPI VF curve is not available on this system", 0}));
    }
}

TEST_F(FakeDriverNvapiSession, TheGpuIsMatchedByBusWhenNvapiCountsInAnotherOrder) {
    fakegpu::DriverState driver = fakegpu::default_driver(2);
    // NVAPI's first GPU is now the model's GPU 1, so matching by position would read 900 mV for
    // index 0 instead of 700 mV.
    driver.nvapi_order = {1, 0};
    driver.gpus[0].core_voltage_uv = 700000;
    driver.gpus[1].core_voltage_uv = 900000;
    fakegpu::configure(driver);

    for (std::uint32_t index : {0u, 1u}) {
        auto backend = open(index);
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->core_voltage_uv(), driver.gpus[index].core_voltage_uv) << index;
        // The value written differs per index, 1000 and 1001, so a write that lands on the other
        // card cannot pass for the right one.
        ASSERT_TRUE(backend->apply_vf_offsets_khz({{7, 1000 + static_cast<std::int32_t>(index)}}).ok());
        EXPECT_EQ(fakegpu::snapshot().gpus[index].vf_points[7].offset_khz, 1000 + static_cast<std::int32_t>(index));
    }
}

TEST_F(FakeDriverNvapiSession, WithoutTheBusNumberFunctionTheGpuIsTakenByPosition) {
    fakegpu::DriverState driver = fakegpu::default_driver(2);
    driver.nvapi_order = {1, 0};
    // Without this function neither GPU's bus can be asked for, and the position in NVAPI's list
    // is all that is left to go by.
    driver.nvapi_null_ids = {nvapi_abi::kIdGpuBusNumber};
    driver.gpus[1].core_voltage_uv = 900000;
    fakegpu::configure(driver);
    auto backend = open(0);
    ASSERT_TRUE(backend);
    // Index 0 ends up on the model's GPU 1 because nvapi_order is swapped. This is the price of
    // the fallback when the two libraries count differently.
    EXPECT_EQ(backend->core_voltage_uv(), 900000u);  // NVAPI's first GPU
    EXPECT_TRUE(calls_starting_with("nvapi_gpu_bus_number").empty());
}

TEST_F(FakeDriverNvapiSession, NoGpuOnNvmlsBusLeavesBothSessionsUnavailable) {
    // NVAPI reports bus numbers that match no NVML bus: binding the GPU at the same position
    // could program another card's curve.
    fakegpu::DriverState driver = fakegpu::default_driver(2);
    // NVML places the two GPUs on buses 1 and 2, so neither 0x41 nor 0x42 can match.
    driver.gpus[0].nvapi_bus = 0x41;
    driver.gpus[1].nvapi_bus = 0x42;
    fakegpu::configure(driver);
    auto backend = open(0);
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->vf_curve_available());
    EXPECT_EQ(backend->core_voltage_uv(), std::nullopt);
    // The V/F functions must not be called at all, not even to read, once no GPU could be matched.
    EXPECT_TRUE(calls_starting_with("ClockClientClkVfPoints").empty());
    // Losing NVAPI does not take the NVML side with it: the backend is open and telemetry still
    // answers.
    EXPECT_EQ(backend->temperature_c().value(), 45.0);

    VfCurveSession session = open_vf_curve_session(0, "00000000:01:00.0");
    // The bus number is taken from the middle of the PCI address, where "01" gives bus 1.
    EXPECT_EQ(session.unavailable_reason(), "no NVAPI GPU is on PCI bus 1 of GPU index 0");
}

TEST_F(FakeDriverNvapiSession, WithoutABusMatchThePositionIsTakenOnlyWhileItsBusIsUnknown) {
    // NVML's GPU 0 sits on bus 1, but NVAPI reports buses 0x41 and 2 and counts the GPUs in the
    // opposite order: its first GPU is the model's GPU 1 (900 mV).
    struct Case {
        const char* what;
        // The failure key may stop inside the arguments: the bare name hits both GPUs, while "(0"
        // and "(1" pick one of them by its model index.
        const char* failing_bus_query;
        std::optional<std::uint32_t> voltage;
    };
    // Position 0 is the model's GPU 1. In the second case its bus is unknown and GPU 0 reads 0x41,
    // so the position is still taken. In the third its bus reads 2, not 1, so it is refused
    // although the other GPU's bus is unknown.
    const Case cases[] = {
        {"no bus can be read", "nvapi_gpu_bus_number", 900000},
        {"the position's bus cannot be read", "nvapi_gpu_bus_number(1", 900000},
        {"the position is known to be on another bus", "nvapi_gpu_bus_number(0", std::nullopt},
    };
    for (const Case& c : cases) {
        fakegpu::DriverState driver = fakegpu::default_driver(2);
        driver.nvapi_order = {1, 0};
        driver.gpus[0].core_voltage_uv = 700000;
        driver.gpus[0].nvapi_bus = 0x41;
        driver.gpus[1].core_voltage_uv = 900000;
        driver.gpus[1].nvapi_bus = 2;
        driver.failures[c.failing_bus_query] = -5;
        fakegpu::configure(driver);
        auto backend = open(0);
        ASSERT_TRUE(backend) << c.what;
        EXPECT_EQ(backend->core_voltage_uv(), c.voltage) << c.what;
        // The V/F session has to decide in the same way as the core voltage session; otherwise one
        // backend could read one card and program another.
        EXPECT_EQ(backend->vf_curve_available(), c.voltage.has_value()) << c.what;
    }
}

TEST_F(FakeDriverNvapiSession, AnIndexPastNvapisGpusLeavesTheSessionsUnavailableButTheBackendOpens) {
    fakegpu::DriverState driver = fakegpu::default_driver(3);
    // NVAPI lists two of the three GPUs, so NVML's index 2 has no counterpart there.
    driver.nvapi_order = {0, 1};
    fakegpu::configure(driver);
    auto backend = open(2);
    // Opening still succeeds: missing NVAPI sessions reduce what the backend offers but are not an
    // error.
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->vf_curve_available());
    EXPECT_EQ(backend->core_voltage_uv(), std::nullopt);
    EXPECT_EQ(open_core_voltage_session(2, "").unavailable_reason(), "GPU index 2 is out of range for 2 GPU(s)");
}

TEST_F(FakeDriverNvapiSession, SessionsCloseWithUnloadThenLibraryRelease) {
    CoreVoltageSession session = open_core_voltage_session(0, "");
    ASSERT_TRUE(session.available());
    // Drops the calls made while opening, so the comparison below sees those made by close alone.
    fakegpu::clear_calls();
    session.close();
    // The order matters: nvapi_unload is a function inside the library, so it has to run before
    // the library is released.
    EXPECT_EQ(fakegpu::calls(), (std::vector<std::string>{"nvapi_unload()", "unload libnvidia-api.so.1"}));
    EXPECT_FALSE(session.available());
    session.close();  // closing twice is harmless
    // The count is still 1 after the second close, so a second call does not unload on behalf of
    // another open session.
    EXPECT_EQ(fakegpu::snapshot().counters.nvapi_unload_calls, 1);
}

}  // namespace
