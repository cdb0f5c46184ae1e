// The NVML side of the NVIDIA backend against the complete fake driver.
#include <cmath>
#include <limits>

#include "driver_test_support.hpp"

namespace {

using nvtest::calls_in_order;
using nvtest::calls_starting_with;
using nvtest::library_loaded;

using FakeDriverNvml = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;
using FakeDriverLifecycle = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;

// Edits one simulated GPU in place. Backends that are already open see the change on their next
// query; at() throws if the index names no GPU.
void change_gpu(const std::function<void(fakegpu::GpuState&)>& change, std::size_t index = 0) {
    fakegpu::update([&](fakegpu::DriverState& state) { change(state.gpus.at(index)); });
}

// The key may carry the start of the arguments to fail a single fan or device. The failure remains
// set for all later matching calls in the test.
void force_nvml_failure(const std::string& key, std::int64_t code) {
    fakegpu::update([&](fakegpu::DriverState& state) { state.failures[key] = code; });
}

TEST_F(FakeDriverNvml, ReadsIdentityAndTelemetryWithTheirConversions) {
    change_gpu([](fakegpu::GpuState& gpu) {
        gpu.power_usage_mw = 35501;
        // Bits are set at both ends of the 64-bit mask, so the check below can show which of them
        // are let through.
        gpu.throttle_reasons = 0xFFFF'0000'0000'FFFFull;
        // The order is graphics, SM, memory, video. The four values differ, so a mixed-up clock
        // type would be noticed.
        gpu.clocks_mhz = {2520, 2521, 10501, 1950};
        gpu.fans = {{41, false}, {44, false}};
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    const fakegpu::GpuState model = fakegpu::default_gpu(0);

    EXPECT_EQ(backend->gpu_index(), 0u);
    EXPECT_EQ(backend->gpu_count().value(), 1u);
    EXPECT_EQ(backend->identity(),
              (GpuIdentity{0, model.name, "565.77", "00000000:01:00.0", "0x278810DE", model.uuid}));
    EXPECT_EQ(backend->name(), model.name);
    // The reserved amount is not part of the answer.
    EXPECT_EQ(backend->memory_info(), (MemoryInfo{0, model.memory_total, model.memory_free, model.memory_used}));
    EXPECT_EQ(backend->architecture(), GpuArchitecture::Ada);
    EXPECT_EQ(backend->temperature_c().value(), 45.0);
    EXPECT_EQ(backend->power_draw_w(), 35.501);  // not rounded
    EXPECT_EQ(backend->gpu_utilization_pct(), 3u);
    EXPECT_EQ(backend->clock_mhz(ClockType::Graphics), 2520u);
    EXPECT_EQ(backend->clock_mhz(ClockType::Sm), 2521u);
    EXPECT_EQ(backend->clock_mhz(ClockType::Memory), 10501u);
    EXPECT_EQ(backend->clock_mhz(ClockType::Video), 1950u);
    // Of the bits set above, the nine lowest are kept: 0xFFFF reduces to 0x1FF, and the high half
    // disappears.
    EXPECT_EQ(backend->throttle_reason_mask(), 0x1FFu);
    EXPECT_EQ(backend->fan_count().value(), 2u);
    EXPECT_EQ(backend->fan_speed_range_pct(), (FanSpeedRange{30, 100}));
    EXPECT_EQ(backend->fan_speeds_pct(2), (std::vector<std::uint32_t>{41, 44}));
    // Asking for no fans gives no answer rather than an empty list.
    EXPECT_EQ(backend->fan_speeds_pct(0), std::nullopt);
    // One unreadable fan makes the whole answer absent, so callers do not get a list shorter than
    // they asked for.
    EXPECT_EQ(backend->fan_speeds_pct(3), std::nullopt);  // fan 2 cannot be read
    // The second argument is the buffer size handed to the driver: 96 bytes for the name and the
    // UUID, 80 for the driver version.
    EXPECT_TRUE(calls_in_order({"nvmlDeviceGetPciInfo_v3(0)", "nvmlDeviceGetName(0, 96)",
                                "nvmlSystemGetDriverVersion(80)", "nvmlDeviceGetUUID(0, 96)"}));

    // A fan range whose maximum lies below its minimum is no range at all.
    change_gpu([](fakegpu::GpuState& gpu) {
        // The backend opened above is used again, so this also shows that the range is read anew
        // on each call rather than remembered.
        gpu.fan_min_pct = 60;
        gpu.fan_max_pct = 59;
    });
    EXPECT_EQ(backend->fan_speed_range_pct(), FanSpeedRange{});
}

TEST_F(FakeDriverNvml, DriverTextsAreTerminatedByUsAndMustBeUtf8) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> expected;
    };
    // 96 matches the size the backend passes to nvmlDeviceGetName, so the driver's answer fills
    // the buffer to its last byte.
    const std::string full_buffer(96, 'N');  // no room left for a NUL
    // The second case puts "tail" after the 96th character. It has to be cut off, and the text
    // must end at the buffer's edge without reading beyond it.
    const Case cases[] = {
        {"plain", "Simulated GPU", "Simulated GPU"},
        {"fills the buffer without NUL", full_buffer + "tail", full_buffer},
        {"not UTF-8", "GPU \xff\xfe", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        change_gpu([&](fakegpu::GpuState& gpu) { gpu.name = c.name; });
        auto backend = open();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->name(), c.expected) << c.what;
        // identity() has no way to say absent for a text, so it shows an empty string where name()
        // returns nullopt.
        EXPECT_EQ(backend->identity().name, c.expected.value_or("")) << c.what;
        // An unreadable name leaves the other identity fields as they are.
        EXPECT_FALSE(backend->identity().uuid.empty()) << c.what;
    }
    // The bytes C0 AF are an overlong encoding of "/", which UTF-8 forbids, so the check has to go
    // beyond looking for stray high bytes.
    change_gpu([](fakegpu::GpuState& gpu) { gpu.uuid = "GPU-\xc0\xaf"; });
    auto backend = open();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->identity().uuid, "");
}

TEST_F(FakeDriverNvml, ArchitectureAcceptsOnlyKnownCodes) {
    // Codes 2 and 10 are the ends of the accepted run, with 1 and 11 just outside. 0xFFFFFFFF is
    // accepted on its own, and its neighbour 0xFFFFFFFE is not.
    const std::pair<std::uint32_t, bool> cases[] = {{0, false},  {1, false},           {2, true},          {10, true},
                                                    {11, false}, {0xFFFFFFFEu, false}, {0xFFFFFFFFu, true}};
    for (auto [code, known] : cases) {
        change_gpu([&](fakegpu::GpuState& gpu) { gpu.architecture = code; });
        auto backend = open();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->architecture().has_value(), known) << code;
        if (known) {
            // The enumerators carry the driver's own numbers, so an accepted code converts back
            // unchanged.
            EXPECT_EQ(static_cast<std::uint32_t>(*backend->architecture()), code);
        }
    }
}

TEST_F(FakeDriverNvml, PowerLimitsRoundMilliwattsToEvenAndReadEachFieldAlone) {
    change_gpu([](fakegpu::GpuState& gpu) {
        gpu.min_limit_mw = 100500;       // 100.5 W: ties go to the even 100
        gpu.max_limit_mw = 221500;       // 221.5 W: ties go to the even 222
        gpu.power_limit_mw = 200499;     // 200.499 W
        gpu.enforced_limit_mw = 200501;  // 200.501 W
        gpu.default_limit_mw = 999;      // 0.999 W
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    // The fields are mode, limit, enforced limit, default, minimum and maximum. 200.499 rounds to
    // 200, 200.501 to 201 and 0.999 to 1, while the two ties go to 100 and 222.
    EXPECT_EQ(backend->power_limits(), (PowerLimits{true, 200, 201, 1, 100, 222}));

    // One failing query leaves only its own fields out; the mode reads true only for 1.
    force_nvml_failure("nvmlDeviceGetPowerManagementLimitConstraints", 3);
    // Mode 0 reads as false, but 2 is neither on nor off and reads as absent.
    for (auto [mode, expected] : {std::pair{0u, std::optional<bool>(false)}, std::pair{2u, std::optional<bool>()}}) {
        change_gpu([&](fakegpu::GpuState& gpu) { gpu.power_mode = mode; });
        EXPECT_EQ(backend->power_limits(), (PowerLimits{expected, 200, 201, 1, std::nullopt, std::nullopt})) << mode;
    }
}

TEST_F(FakeDriverNvml, PowerLimitOutsideTheNvmlRangeMakesNoDriverCall) {
    // Opens the simulated board's limits to the whole 32-bit range, so a refusal below can come
    // only from the backend's own check.
    change_gpu([](fakegpu::GpuState& gpu) {
        gpu.min_limit_mw = 0;
        gpu.max_limit_mw = 0xFFFFFFFFu;
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    // 4294968 W would be 4294968000 mW, just over the 32-bit maximum of 4294967295. The largest
    // and smallest 64-bit values would overflow when multiplied by 1000, so the range has to be
    // checked without relying on that product.
    for (std::int64_t watts : {std::int64_t{-1}, std::int64_t{4294968}, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
        fakegpu::clear_calls();
        auto result = backend->apply_power_limit_w(watts);
        ASSERT_FALSE(result.ok()) << watts;
        EXPECT_EQ(result.error(), (GpuError{"power limit is outside the NVML range", 0})) << watts;
        // Not even the device handle is asked for, so the range check comes before any contact
        // with the driver.
        EXPECT_TRUE(fakegpu::calls().empty()) << watts;
    }
    fakegpu::clear_calls();
    // The largest whole-watt value that fits: 4294967 W is 4294967000 mW.
    EXPECT_EQ(backend->apply_power_limit_w(4294967).value(), 4294967);
    EXPECT_EQ(fakegpu::calls().back(), "nvmlDeviceSetPowerManagementLimit(0, 4294967000)");
    // Zero is passed on as a real limit and is not taken to mean "unset".
    EXPECT_EQ(backend->apply_power_limit_w(0).value(), 0);
}

TEST_F(FakeDriverNvml, PowerLimitWriteReportsTheDriverErrorWithItsDescription) {
    auto backend = open();
    ASSERT_TRUE(backend);
    ASSERT_EQ(backend->apply_power_limit_w(180).value(), 180);
    EXPECT_EQ(fakegpu::snapshot().gpus[0].power_limit_mw, 180000u);
    EXPECT_EQ(backend->power_limits().power_limit_w, 180);

    // The value fits NVML's range, so the backend sends it and leaves the judgement to the driver;
    // a board's own limits are not checked beforehand.
    auto refused = backend->apply_power_limit_w(500);  // above the board's maximum
    ASSERT_FALSE(refused.ok());
    // The text after the code is the driver's own description of the error, which this write adds
    // to its message.
    EXPECT_EQ(refused.error(), (GpuError{"nvmlDeviceSetPowerManagementLimit failed with NVML error 2: "
                                         "an invalid argument was passed",
                                         2}));
}

TEST_F(FakeDriverNvml, SupportedClockListsAreAskedAgainWhenTheyOutgrowTheirRoom) {
    std::vector<std::uint32_t> memory_clocks;
    for (std::uint32_t clock = 20000; clock > 19980; --clock) memory_clocks.push_back(clock);  // 20, descending
    change_gpu([&](fakegpu::GpuState& gpu) {
        gpu.memory_clocks = memory_clocks;
        // The driver now reports 21 entries for 20 different clocks, so the second request needs
        // room for 21 while the answer must hold 20.
        gpu.memory_clocks.push_back(19999);  // a repeat
        gpu.graphics_clocks.clear();
        // Each memory clock offers two core clocks: its own value minus 19000, such as 981 for
        // 19981, and a shared 300 that must come out once.
        for (std::uint32_t memory : memory_clocks) gpu.graphics_clocks[memory] = {memory - 19000, 300};
        std::vector<std::uint32_t> many;
        for (std::uint32_t clock = 3000; clock > 2800; --clock) many.push_back(clock);  // 200 clocks
        gpu.graphics_clocks[20000] = many;
        // Without an entry the fake driver refuses the graphics query for 19990. One refused
        // memory clock must not cost the clocks of the others.
        gpu.graphics_clocks.erase(19990);  // that memory clock's query fails and is skipped
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    fakegpu::clear_calls();

    // The driver lists the clocks in descending order with a repeat; the backend returns them
    // ascending and without it, which is the original list read backwards.
    std::vector<std::uint32_t> expected_memory(memory_clocks.rbegin(), memory_clocks.rend());
    EXPECT_EQ(backend->supported_memory_clocks_mhz(), expected_memory);
    // The first request has room for 16 clocks. The driver answers that 21 are needed, and the
    // second request asks for exactly that many.
    EXPECT_EQ(calls_starting_with("nvmlDeviceGetSupportedMemoryClocks"),
              (std::vector<std::string>{"nvmlDeviceGetSupportedMemoryClocks(0, 16)",
                                        "nvmlDeviceGetSupportedMemoryClocks(0, 21)"}));

    fakegpu::clear_calls();
    std::vector<std::uint32_t> expected_core{300};
    // Leaves out 19990, whose query fails, and 20000, whose list was replaced by the 200 clocks
    // added below.
    for (std::uint32_t memory : expected_memory) {
        if (memory != 19990 && memory != 20000) expected_core.push_back(memory - 19000);
    }
    for (std::uint32_t clock = 2801; clock <= 3000; ++clock) expected_core.push_back(clock);
    std::sort(expected_core.begin(), expected_core.end());
    EXPECT_EQ(backend->supported_core_clocks_mhz(), expected_core);
    // The same second request applies to core clocks, with a first guess of 128 and then the 200
    // the driver reported.
    EXPECT_EQ(calls_starting_with("nvmlDeviceGetSupportedGraphicsClocks(0, 20000"),
              (std::vector<std::string>{"nvmlDeviceGetSupportedGraphicsClocks(0, 20000, 128)",
                                        "nvmlDeviceGetSupportedGraphicsClocks(0, 20000, 200)"}));

    force_nvml_failure("nvmlDeviceGetSupportedMemoryClocks", 3);
    EXPECT_TRUE(backend->supported_memory_clocks_mhz().empty());
    // Core clocks are collected per memory clock, so without the memory list there is nothing to
    // ask for and the result is empty too.
    EXPECT_TRUE(backend->supported_core_clocks_mhz().empty());
}

TEST_F(FakeDriverNvml, LockedClocksAreSnappedAndRangeCheckedBeforeAnyDriverCall) {
    change_gpu([](fakegpu::GpuState& gpu) {
        gpu.memory_clocks = {5000};
        gpu.graphics_clocks = {{5000, {1800, 1900, 2000, 2100}}};
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    const std::vector<std::uint32_t> steps{1800, 1900, 2000, 2100};

    // 1950 lies between the steps 1900 and 2000 and goes down to 1900, so the lock does not exceed
    // what was asked for.
    auto snapped = backend->apply_locked_core_clock_mhz(1950, true, true);
    EXPECT_EQ(snapped.value(), (SnapResult{1950, 1900, "floor", steps}));
    // Locking a single clock writes the same value as minimum and maximum.
    EXPECT_EQ(fakegpu::calls().back(), "nvmlDeviceSetGpuLockedClocks(0, 1900, 1900)");

    auto unsnapped = backend->apply_locked_core_clock_mhz(1950, true, false);
    // With snapping off, 1950 is written although it is not a supported step, and the list of
    // steps in the result stays empty.
    EXPECT_EQ(unsnapped.value(), (SnapResult{1950, 1950, "unsnapped", {}}));

    auto range = backend->apply_locked_core_clock_range_mhz(1850, 1860, true, true);
    // No step lies between 1850 and 1860. The minimum rounds up to 1900 and the maximum down to
    // 1800, which would cross, so the minimum is lowered to 1800 and the result names the
    // clamping.
    EXPECT_EQ(range.value(), (RangeSnapResult{1850, 1860, 1800, 1800, "ceil-clamped-to-max", "floor", steps}));
    EXPECT_EQ(fakegpu::snapshot().gpus[0].locked_clocks, (std::pair<std::uint32_t, std::uint32_t>{1800, 1800}));

    struct Refused {
        // The attempts are stored as callables so that each one runs after clear_calls in the loop
        // and its driver calls can be counted on their own.
        std::function<GpuError()> attempt;
        const char* message;
    };
    // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits. In the third case both
    // ends are out of range and the minimum is named, so it is checked first; the fourth has a
    // valid minimum and reaches the maximum.
    const Refused refused[] = {
        {[&] { return backend->apply_locked_core_clock_mhz(4294967296, false, false).error(); },
         "locked core clock is outside the NVML range"},
        {[&] { return backend->apply_locked_core_clock_mhz(-1, false, false).error(); },
         "locked core clock is outside the NVML range"},
        {[&] { return backend->apply_locked_core_clock_range_mhz(-5, 4294967296, false, false).error(); },
         "minimum core clock is outside the NVML range"},
        {[&] { return backend->apply_locked_core_clock_range_mhz(100, 4294967296, false, false).error(); },
         "maximum core clock is outside the NVML range"},
    };
    for (const Refused& c : refused) {
        fakegpu::clear_calls();
        EXPECT_EQ(c.attempt(), (GpuError{c.message, 0}));
        EXPECT_TRUE(fakegpu::calls().empty()) << c.message;
    }

    ASSERT_TRUE(backend->reset_locked_core_clocks().ok());
    EXPECT_FALSE(fakegpu::snapshot().gpus[0].locked_clocks.has_value());
    // Core and memory locks are released by separate driver calls, so this failure belongs to the
    // memory reset alone.
    force_nvml_failure("nvmlDeviceResetMemoryLockedClocks", 4);
    EXPECT_EQ(backend->reset_locked_memory_clocks().error(),
              (GpuError{"nvmlDeviceResetMemoryLockedClocks failed with NVML error 4: "
                        "insufficient permissions for the operation",
                        4}));
}

TEST_F(FakeDriverNvml, ClockOffsetsAreWrittenAtP0AndReadBack) {
    auto backend = open();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->clock_offsets_mhz(), (ClockOffsets{0, 0}));
    EXPECT_EQ(backend->memory_clock_offset_range_mhz(), (ClockOffsetRange{-2000, 6000}));

    auto applied = backend->apply_clock_offsets(150, 1000);
    // Each pair holds the requested offset and the one read back from the driver.
    EXPECT_EQ(applied.value(), (ClockOffsetsApplied{150, 150, 1000, 1000}));
    // The arguments are device, clock type, performance state and offset, with type 0 for graphics
    // and 2 for memory. The graphics offset is written and read back before the memory offset is
    // touched.
    EXPECT_TRUE(calls_in_order({"nvmlDeviceSetClockOffsets(0, 0, 0, 150)", "nvmlDeviceGetClockOffsets(0, 0, 0)",
                                "nvmlDeviceSetClockOffsets(0, 2, 0, 1000)", "nvmlDeviceGetClockOffsets(0, 2, 0)"}));
    // An offset that is not given is neither written nor read back, so both of its fields stay
    // absent.
    EXPECT_EQ(backend->apply_clock_offsets(std::nullopt, -500).value(),
              (ClockOffsetsApplied{std::nullopt, std::nullopt, -500, -500}));

    // Not transactional: the graphics offset stays written when the memory offset fails.
    auto refused = backend->apply_clock_offsets(90, 7000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              (GpuError{"nvmlDeviceSetClockOffsets failed with NVML error 2: an invalid argument was passed", 2}));
    // Graphics shows the new 90 and memory the -500 from the call before. A caller that needs both
    // or neither has to restore the first offset itself.
    EXPECT_EQ(backend->clock_offsets_mhz(), (ClockOffsets{90, -500}));

    // A write whose read-back fails still succeeds, without a read-back.
    force_nvml_failure("nvmlDeviceGetClockOffsets", 999);
    // Success with an empty value means the write went through but could not be confirmed, so
    // callers must not take the missing value for a failure.
    EXPECT_EQ(backend->set_clock_offset_mhz(ClockType::Graphics, 10).value(), std::nullopt);
    EXPECT_EQ(backend->clock_offsets_mhz(), (ClockOffsets{}));
    EXPECT_EQ(backend->memory_clock_offset_range_mhz(), std::nullopt);
}

TEST_F(FakeDriverNvml, ClockOffsetAnswerWithAStateNvmlDoesNotHaveReadsAsAbsent) {
    // States 0 to 15 and NVML's "unknown" state 32 are accepted; 16, just past the last numbered
    // state, and 99 are not.
    for (auto [pstate, readable] : {std::pair{0u, true}, std::pair{15u, true}, std::pair{32u, true},
                                    std::pair{16u, false}, std::pair{99u, false}}) {
        // Sets the state that the fake driver puts into its answer, not the state the backend asks
        // for.
        change_gpu([&](fakegpu::GpuState& gpu) { gpu.offset_reply_pstate = pstate; });
        auto backend = open();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->clock_offset_mhz(ClockType::Memory).has_value(), readable) << pstate;
    }
}

TEST_F(FakeDriverNvml, FanLoopsStopAtTheFirstFailingFan) {
    // Three fans, all under automatic control at 30 percent, so a fan switched to manual stands
    // out in the snapshot.
    change_gpu([](fakegpu::GpuState& gpu) { gpu.fans.assign(3, fakegpu::FanState{30, false}); });
    auto backend = open();
    ASSERT_TRUE(backend);
    // The trailing comma ties the key to fan 1, because the speed follows as another argument. The
    // default-speed call has no further argument, so its key ends after the fan number.
    force_nvml_failure("nvmlDeviceSetFanSpeed_v2(0, 1,", 3);
    force_nvml_failure("nvmlDeviceSetDefaultFanSpeed_v2(0, 1", 3);

    // The loop stops at fan 1: fan 0 has already been switched to manual at 50 percent and is not
    // put back, and fan 2 is not tried. A caller that sees this error has a mixture of fan states
    // to deal with.
    EXPECT_EQ(backend->set_all_fans_speed(3, 50).error(),
              (GpuError{"nvmlDeviceSetFanSpeed_v2 fan 1 failed with NVML error 3", 3}));
    auto fans = fakegpu::snapshot().gpus[0].fans;
    EXPECT_EQ(fans[0].speed_pct, 50u);
    EXPECT_TRUE(fans[0].manual);
    EXPECT_FALSE(fans[2].manual);
    EXPECT_TRUE(calls_starting_with("nvmlDeviceSetFanSpeed_v2(0, 2").empty());

    EXPECT_EQ(backend->set_all_fans_default(3).error(),
              (GpuError{"nvmlDeviceSetDefaultFanSpeed_v2 fan 1 failed with NVML error 3", 3}));
    // Fan 0 was returned to automatic control before the loop met fan 1, so a failed reset still
    // takes effect on the fans ahead of the failure.
    EXPECT_FALSE(fakegpu::snapshot().gpus[0].fans[0].manual);
    EXPECT_TRUE(calls_starting_with("nvmlDeviceSetDefaultFanSpeed_v2(0, 2").empty());

    // The failures are tied to fan 1, so a direct write to fan 2 goes through.
    ASSERT_TRUE(backend->set_fan_speed(2, 70).ok());
    EXPECT_EQ(fakegpu::snapshot().gpus[0].fans[2].speed_pct, 70u);
}

TEST_F(FakeDriverNvml, ContextPidsAreSortedWithoutRepeatsPerList) {
    change_gpu([](fakegpu::GpuState& gpu) {
        gpu.graphics_pids = {4242, 17, 4242, 900};
        gpu.compute_pids = {900, 31};
    });
    auto backend = open();
    ASSERT_TRUE(backend);
    fakegpu::clear_calls();
    // 4242 is listed twice for graphics and comes out once. 900 is in both lists and stays in
    // both, because repeats are removed within a list and not across the two.
    EXPECT_EQ(backend->gpu_context_pids().value(), (GpuContextPids{{17, 900, 4242}, {31, 900}}));
    // Count query first, then the list with room for five more processes.
    EXPECT_EQ(calls_starting_with("nvmlDeviceGetGraphicsRunningProcesses_v3"),
              (std::vector<std::string>{"nvmlDeviceGetGraphicsRunningProcesses_v3(0, 0, null)",
                                        "nvmlDeviceGetGraphicsRunningProcesses_v3(0, 9, buffer)"}));

    // An empty list needs no second call.
    change_gpu([](fakegpu::GpuState& gpu) { gpu.graphics_pids.clear(); });
    fakegpu::clear_calls();
    EXPECT_EQ(backend->gpu_context_pids().value(), (GpuContextPids{{}, {31, 900}}));
    // A count of zero settles the graphics list with the first query, and the compute list is
    // still read.
    EXPECT_EQ(calls_starting_with("nvmlDeviceGetGraphicsRunningProcesses_v3").size(), 1u);
}

TEST_F(FakeDriverNvml, ProcessesStartingBetweenTheTwoQueriesAreListedOrFailTheQuery) {
    struct Case {
        std::uint32_t started;
        bool listed;
    };
    // Two processes are counted, which gives room for 2 + 5 = 7. Five more starting in between
    // just fit; with six there would be 8.
    for (Case c : {Case{5, true}, Case{6, false}}) {
        change_gpu([&](fakegpu::GpuState& gpu) {
            gpu.graphics_pids = {100, 200};
            gpu.pids_started_after_count = c.started;
        });
        auto backend = open();
        ASSERT_TRUE(backend);
        fakegpu::clear_calls();
        auto pids = backend->gpu_context_pids();
        if (c.listed) {
            ASSERT_TRUE(pids.ok()) << pids.error().message;
            // The late processes are part of the answer: 2 + 5 = 7.
            EXPECT_EQ(pids->graphics.size(), 2u + c.started);
        } else {
            // More processes than room: a failure, never a list that hides some of them.
            ASSERT_FALSE(pids.ok());
            EXPECT_EQ(pids.error(), (GpuError{"nvmlDeviceGetGraphicsRunningProcesses_v3 failed with NVML error 7", 7}));
            // The graphics list is read first, and its failure ends the query before the compute
            // list is asked for.
            EXPECT_TRUE(calls_starting_with("nvmlDeviceGetComputeRunningProcesses_v3").empty());
        }
    }
}

TEST_F(FakeDriverNvml, AFailingProcessQueryNamesItsCall) {
    auto backend = open();
    ASSERT_TRUE(backend);
    force_nvml_failure("nvmlDeviceGetComputeRunningProcesses_v3", 3);
    // The graphics list was read without trouble, yet the call fails as a whole, so a caller
    // cannot mistake half an answer for a GPU without compute processes.
    EXPECT_EQ(backend->gpu_context_pids().error(),
              (GpuError{"nvmlDeviceGetComputeRunningProcesses_v3 failed with NVML error 3", 3}));
    force_nvml_failure("nvmlDeviceGetGraphicsRunningProcesses_v3", 1);
    fakegpu::clear_calls();
    // Both queries are failing now, and the error is the one from graphics, the first to be asked.
    EXPECT_EQ(backend->gpu_context_pids().error(),
              (GpuError{"nvmlDeviceGetGraphicsRunningProcesses_v3 failed with NVML error 1", 1}));
    EXPECT_TRUE(calls_starting_with("nvmlDeviceGetComputeRunningProcesses_v3").empty());
}

TEST_F(FakeDriverNvml, EveryOperationAsksForTheDeviceHandleFirst) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // Set after opening, since open() itself needs the handle. It plays a GPU that disappears
    // while the backend is in use.
    force_nvml_failure("nvmlDeviceGetHandleByIndex_v2", 15);
    const GpuError lost{"nvmlDeviceGetHandleByIndex_v2 failed with NVML error 15", 15};
    EXPECT_EQ(backend->temperature_c().error(), lost);
    EXPECT_EQ(backend->fan_count().error(), lost);
    EXPECT_EQ(backend->gpu_context_pids().error(), lost);
    // 100 W passes the range check, so the call gets as far as the handle and returns its error.
    EXPECT_EQ(backend->apply_power_limit_w(100).error(), lost);
    EXPECT_EQ(backend->enable_persistence_mode().error(), lost);
    EXPECT_EQ(backend->set_fan_speed(0, 50).error(), lost);
    EXPECT_EQ(backend->apply_clock_offsets(10, std::nullopt).error(), lost);
    // Queries with no error channel fall back to empty answers: the identity keeps just the index,
    // and the values below become absent or empty.
    EXPECT_EQ(backend->identity(), (GpuIdentity{0, "", "", "", "", ""}));
    EXPECT_EQ(backend->name(), std::nullopt);
    EXPECT_EQ(backend->power_draw_w(), std::nullopt);
    EXPECT_EQ(backend->power_limits(), PowerLimits{});
    EXPECT_TRUE(backend->supported_core_clocks_mhz().empty());
    // The device count needs no handle.
    EXPECT_EQ(backend->gpu_count().value(), 1u);
    force_nvml_failure("nvmlDeviceGetCount_v2", 9);
    // The count query has its own wording, with the driver's description in place of the error
    // number; the number is still in the code field.
    EXPECT_EQ(backend->gpu_count().error(),
              (GpuError{"NVML device count query failed: the NVIDIA driver is not loaded", 9}));
}

TEST_F(FakeDriverNvml, PersistenceModeIsSwitchedOn) {
    auto backend = open();
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->enable_persistence_mode().ok());
    EXPECT_TRUE(fakegpu::snapshot().gpus[0].persistence);
    // The arguments are the device index and 1 for enabled.
    EXPECT_EQ(fakegpu::calls().back(), "nvmlDeviceSetPersistenceMode(0, 1)");
    force_nvml_failure("nvmlDeviceSetPersistenceMode", 4);
    EXPECT_EQ(backend->enable_persistence_mode().error().message,
              "nvmlDeviceSetPersistenceMode failed with NVML error 4: insufficient permissions for the operation");
}

TEST_F(FakeDriverLifecycle, OpenInitialisesNvmlThenBothNvapiSessions) {
    auto backend = open();
    ASSERT_TRUE(backend);
    // NVML comes first because the PCI address it reports is needed to find the same card in
    // NVAPI. NvAPI_Initialize and the enumeration appear twice, as each session sets itself up;
    // the second is the V/F session, which goes on to read the curve.
    EXPECT_TRUE(
        calls_in_order({"load libnvidia-ml.so.1", "nvmlInit_v2()", "nvmlDeviceGetHandleByIndex_v2(0)",
                        "nvmlDeviceGetPciInfo_v3(0)", "load libnvidia-api.so.1", "NvAPI_Initialize()",
                        "NvAPI_EnumPhysicalGPUs()", "nvapi_gpu_bus_number(0)", "NvAPI_Initialize()",
                        "NvAPI_EnumPhysicalGPUs()", "nvapi_gpu_bus_number(0)", "ClockClientClkVfPointsGetInfo(0)",
                        "ClockClientClkVfPointsGetStatus(0)", "ClockClientClkVfPointsGetControl(0)"}))
        << ::testing::PrintToString(fakegpu::calls());
    EXPECT_TRUE(backend->vf_curve_available());
    EXPECT_EQ(backend->core_voltage_uv(), 650000u);
}

TEST_F(FakeDriverLifecycle, TeardownShutsNvmlDownFirstAndLeavesNothingLoaded) {
    auto backend = open();
    ASSERT_TRUE(backend);
    ASSERT_TRUE(library_loaded("libnvidia-ml.so.1"));
    ASSERT_TRUE(library_loaded("libnvidia-api.so.1"));
    fakegpu::clear_calls();
    // Destroying the backend does the whole teardown; no separate close call is needed.
    backend.reset();

    // There is one nvapi_unload per session, but the library leaves memory once, after the second
    // session has released it.
    EXPECT_EQ(fakegpu::calls(),
              (std::vector<std::string>{"nvmlShutdown()", "unload libnvidia-ml.so.1", "nvapi_unload()",
                                        "nvapi_unload()", "unload libnvidia-api.so.1"}));
    EXPECT_FALSE(library_loaded("libnvidia-ml.so.1"));
    EXPECT_FALSE(library_loaded("libnvidia-api.so.1"));
    const fakegpu::Counters counters = fakegpu::snapshot().counters;
    EXPECT_EQ(counters.nvml_inits, 1);
    EXPECT_EQ(counters.nvml_shutdowns, 1);
    EXPECT_EQ(counters.nvml_loads, counters.nvml_unloads);
    // Two initialisations against two unload calls: each session undoes its own, which is what
    // keeps the library's count balanced.
    EXPECT_EQ(counters.nvapi_inits, 2);
    EXPECT_EQ(counters.nvapi_unload_calls, 2);
    EXPECT_EQ(counters.nvapi_loads, counters.nvapi_unloads);
}

TEST_F(FakeDriverLifecycle, AFailedInitUnloadsNvmlWithoutShuttingItDown) {
    force_nvml_failure("nvmlInit_v2", 9);
    // Called directly because the failure itself is examined here.
    auto backend = open_nvidia_backend(0);
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error(), (GpuError{"nvmlInit_v2 failed with NVML error 9", 9}));
    // Shutdown belongs to a successful nvmlInit_v2. After a refused one the library is only
    // unloaded.
    EXPECT_TRUE(calls_starting_with("nvmlShutdown").empty());
    EXPECT_FALSE(library_loaded("libnvidia-ml.so.1"));
    EXPECT_EQ(fakegpu::snapshot().counters.nvml_unloads, 1);
}

TEST_F(FakeDriverLifecycle, AnUnknownIndexShutsNvmlDownAndNeverLoadsNvapi) {
    // The default driver has a single GPU, so index 5 is refused after NVML has been initialised,
    // which is why a shutdown is needed here and not in the failed-init test.
    auto backend = open_nvidia_backend(5);
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error(), (GpuError{"nvmlDeviceGetHandleByIndex_v2 failed with NVML error 2", 2}));
    const fakegpu::Counters counters = fakegpu::snapshot().counters;
    EXPECT_EQ(counters.nvml_shutdowns, 1);
    EXPECT_EQ(counters.nvml_unloads, 1);
    // NVAPI is loaded after the NVML handle has been obtained, so a wrong index ends the start
    // before that point.
    EXPECT_EQ(counters.nvapi_loads, 0);
    EXPECT_FALSE(library_loaded("libnvidia-ml.so.1"));
}

TEST_F(FakeDriverLifecycle, AShutdownFailureIsReportedAndTheLibraryStillUnloaded) {
    // Works on the library object itself, because a backend being destroyed has no way to return
    // the shutdown error.
    auto nvml = NvmlLibrary::open();
    ASSERT_TRUE(nvml.ok());
    force_nvml_failure("nvmlShutdown", 999);
    // The error is handed back only after the library has been released, so a failing shutdown
    // does not leave it loaded.
    EXPECT_EQ(nvml->shutdown().error(), (GpuError{"nvmlShutdown failed with NVML error 999", 999}));
    EXPECT_FALSE(library_loaded("libnvidia-ml.so.1"));
    EXPECT_TRUE(nvml->shutdown().ok());  // nothing left to shut down
}

}  // namespace
