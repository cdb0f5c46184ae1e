/*
 * Exercises the mock GPU backend, whose reads answer from stored values and whose writes go into a
 * call log that the tests compare as text. Failures are forced by operation name, through
 * set_mock_failure or an environment switch, and hooks can change the stored values just before
 * certain reads. A lifetime file keeps three counters for mocks created, dropped and still alive.
 * Tests of the environment switches build their mocks in a child process, so each run sees its own
 * settings; what must survive a run goes through files or the returned text.
 */
#include "gpu/mock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/in_child.hpp"
#include "support/process.hpp"
#include "base/sys.hpp"

namespace {

using vztest::read_file;
using vztest::TempDir;
using vztest::write_file;

// Other tests compare the call log through this text, so a change of format reaches well beyond
// this table. Optional values print as Some(...) or None, and an operation without fields prints
// as its bare name.
TEST(MockOps, DebugTexts) {
    // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
    // a signed literal.
    const std::pair<MockOp, const char*> cases[] = {
        {mock_op::SetFanSpeed{1, 55}, "SetFanSpeed { fan_idx: 1, speed_pct: 55 }"},
        {mock_op::SetAllFansSpeed{2, 100}, "SetAllFansSpeed { fan_count: 2, speed_pct: 100 }"},
        {mock_op::SetDefaultFanSpeed{0}, "SetDefaultFanSpeed { fan_idx: 0 }"},
        {mock_op::SetAllFansDefault{4294967295u}, "SetAllFansDefault { fan_count: 4294967295 }"},
        {mock_op::ApplyPowerLimit{-9223372036854775807ll - 1},
         "ApplyPowerLimit { power_limit_w: -9223372036854775808 }"},
        {mock_op::EnablePersistence{}, "EnablePersistence"},
        {mock_op::ApplyLockedCoreClock{1950, true, false},
         "ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: true, snap: false }"},
        {mock_op::ApplyLockedCoreClockRange{-1, 2100, false, true},
         "ApplyLockedCoreClockRange { min_mhz: -1, max_mhz: 2100, prefer_max_not_above: false, snap: true }"},
        {mock_op::ResetLockedCoreClocks{}, "ResetLockedCoreClocks"},
        {mock_op::ResetLockedMemoryClocks{}, "ResetLockedMemoryClocks"},
        {mock_op::ApplyClockOffsets{100, std::nullopt}, "ApplyClockOffsets { gpc_mhz: Some(100), mem_mhz: None }"},
        {mock_op::ApplyClockOffsets{std::nullopt, -2000}, "ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(-2000) }"},
        {mock_op::ApplyVfOffsets{{{12, -15000}, {13, -15000}}},
         "ApplyVfOffsets { offsets: [(12, -15000), (13, -15000)] }"},
        {mock_op::ApplyVfOffsets{}, "ApplyVfOffsets { offsets: [] }"},
    };
    for (const auto& [op, text] : cases) EXPECT_EQ(mock_op_debug_text(op), text);
}

// Renders the log in call order, so a comparison covers the sequence and the number of writes as
// well as their arguments.
std::vector<std::string> debug_texts(const MockGpuBackend& mock) {
    std::vector<std::string> texts;
    for (const MockOp& op : mock.mock_ops()) texts.push_back(mock_op_debug_text(op));
    return texts;
}

// The bus number is the index plus one, in hex with at least two digits: index 15 gives 10 and
// index 255 gives 100.
TEST(DefaultMock, IdentityFollowsTheIndex) {
    struct Case {
        std::uint32_t index;
        const char* uuid;
        const char* bus_id;
    };
    const Case cases[] = {
        {0, "GPU-mock-0", "00000000:01:00.0"},
        {15, "GPU-mock-15", "00000000:10:00.0"},
        {255, "GPU-mock-255", "00000000:100:00.0"},
        // index + 1 must not wrap to bus 0
        {4294967295u, "GPU-mock-4294967295", "00000000:100000000:00.0"},
    };
    for (const auto& c : cases) {
        const auto mock = default_mock_backend(c.index);
        // Name, driver version and device id are the same for every index; the index, bus id and
        // UUID tell mocks apart.
        EXPECT_EQ(mock->identity(), (GpuIdentity{c.index, "Mock NVIDIA GPU", "999.0", c.bus_id, "0x000010DE", c.uuid}));
        EXPECT_EQ(mock->gpu_index(), c.index);
        EXPECT_EQ(mock->memory_info()->index, c.index);
    }
}

TEST(DefaultMock, ReadsAnswerStoredValuesAndWritesOnlyRecord) {
    const auto mock = default_mock_backend(0);
    // Asking for five fans still returns the two stored speeds; the argument does not size the
    // answer.
    EXPECT_EQ(*mock->fan_speeds_pct(5), (std::vector<std::uint32_t>{42, 43}));
    EXPECT_EQ(*mock->clock_mhz(ClockType::Memory), 12000u);
    EXPECT_EQ(mock->vf_point_counts(), (VfPointCounts{1, 1}));
    EXPECT_EQ(mock->nearest_vf_point(0, 0)->index, 12u);

    // The power limit is the one write here that a later read reflects: the current limit becomes
    // 250 while the other limits keep their values.
    const auto power = mock->apply_power_limit_w(250);
    ASSERT_TRUE(power.ok());
    EXPECT_EQ(*power, 250);
    EXPECT_EQ(mock->power_limits(), (PowerLimits{true, 250, 300, 300, 150, 450}));

    // The half that was not requested stays empty in both its requested and its readback field.
    // The stored offsets, 120 and 1500, do not move.
    const auto offsets = mock->apply_clock_offsets(std::nullopt, 500);
    ASSERT_TRUE(offsets.ok());
    EXPECT_EQ(*offsets, (ClockOffsetsApplied{std::nullopt, std::nullopt, 500, 500}));
    EXPECT_EQ(mock->clock_offsets_mhz(), (ClockOffsets{120, 1500}));
    // The override imitates a driver that settles on another value: 500 is requested and 480 read
    // back. It touches the memory readback alone, and the next call, which requests no memory
    // offset, reports no readback.
    mock->values.memory_offset_readback_override = 480;
    EXPECT_EQ(*mock->apply_clock_offsets(-50, 500), (ClockOffsetsApplied{-50, -50, 500, 480}));
    EXPECT_EQ(mock->apply_clock_offsets(-50, std::nullopt)->mem_readback_mhz, std::nullopt);

    // With prefer_not_above, 1950 drops to 1900, the highest listed clock that does not exceed it.
    // With snapping off the request passes through, and the list of clocks stays empty.
    const auto snapped = mock->apply_locked_core_clock_mhz(1950, true, true);
    EXPECT_EQ(*snapped, (SnapResult{1950, 1900, "floor", {1800, 1900, 2000, 2100}}));
    EXPECT_EQ(*mock->apply_locked_core_clock_mhz(1950, true, false), (SnapResult{1950, 1950, "unsnapped", {}}));
    // No listed clock lies between 1850 and 1860. Rounding the top down gives 1800 and the bottom
    // up gives 1900, which would cross, so the bottom is clamped to the top.
    EXPECT_EQ(mock->apply_locked_core_clock_range_mhz(1850, 1860, true, true)->min_mode, "ceil-clamped-to-max");
    EXPECT_EQ(*mock->apply_locked_core_clock_range_mhz(1850, 1860, true, false),
              (RangeSnapResult{1850, 1860, 1850, 1860, "unsnapped", "unsnapped", {}}));

    EXPECT_TRUE(mock->set_all_fans_speed(2, 70).ok());
    EXPECT_TRUE(mock->apply_vf_offsets_khz({{12, -15000}}).ok());
    EXPECT_EQ(mock->vf_points()[0].current_offset_khz, 120000) << "offsets are only recorded";

    // The log holds requests, not results: the snapped call appears with 1950 and not 1900. None
    // of the reads above leaves an entry.
    EXPECT_EQ(debug_texts(*mock), (std::vector<std::string>{
                                      "ApplyPowerLimit { power_limit_w: 250 }",
                                      "ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(500) }",
                                      "ApplyClockOffsets { gpc_mhz: Some(-50), mem_mhz: Some(500) }",
                                      "ApplyClockOffsets { gpc_mhz: Some(-50), mem_mhz: None }",
                                      "ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: true, snap: true }",
                                      "ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: true, snap: false }",
                                      "ApplyLockedCoreClockRange { min_mhz: 1850, max_mhz: 1860, "
                                      "prefer_max_not_above: true, snap: true }",
                                      "ApplyLockedCoreClockRange { min_mhz: 1850, max_mhz: 1860, "
                                      "prefer_max_not_above: true, snap: false }",
                                      "SetAllFansSpeed { fan_count: 2, speed_pct: 70 }",
                                      "ApplyVfOffsets { offsets: [(12, -15000)] }",
                                  }));
}

// A mock with nothing filled in reports missing data as empty values instead of errors, yet it
// still counts one GPU.
TEST(EmptyMock, EverythingAbsentAndNothingFails) {
    const auto mock = new_mock_backend();
    EXPECT_EQ(*mock->gpu_count(), 1u);
    EXPECT_EQ(mock->identity(), GpuIdentity{});
    // Joined with ||, so a single value that is present fails the check.
    EXPECT_FALSE(mock->name() || mock->memory_info() || mock->architecture() || mock->fan_speeds_pct(2));
    EXPECT_EQ(mock->fan_speed_range_pct(), FanSpeedRange{});
    EXPECT_EQ(mock->power_limits(), PowerLimits{});
    EXPECT_FALSE(mock->vf_curve_available());
    EXPECT_EQ(mock->vf_point_counts(), (VfPointCounts{0, 0}));
    EXPECT_EQ(*mock->gpu_context_pids(), GpuContextPids{});
    EXPECT_TRUE(mock->supported_core_clocks_mhz().empty());
    // Snapping was requested, but there is no clock list to snap to, so 1950 is used as it is and
    // the mode text gives the reason.
    EXPECT_EQ(*mock->apply_locked_core_clock_mhz(1950, false, true),
              (SnapResult{1950, 1950, "unsupported-list-unavailable", {}}));
}

// A write is logged before its forced failure is returned, and the stored values are left alone.
TEST(MockFailures, ForcedFailureKeepsTheWriteInTheLogAndHitsOnlyItsOperation) {
    const auto mock = default_mock_backend(0);
    const GpuError error{"nvmlDeviceSetPowerManagementLimit failed with NVML error 4", 4};
    mock->set_mock_failure("apply_power_limit_w", error);
    // Setting a failure twice for one operation keeps the later one; the temperature check below
    // expects "second".
    mock->set_mock_failure("temperature_c", GpuError{"first", 1});
    mock->set_mock_failure("temperature_c", GpuError{"second", 2});

    // Two attempts show that a forced failure is not used up by the first call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto power = mock->apply_power_limit_w(200);
        ASSERT_FALSE(power.ok());
        EXPECT_EQ(power.error(), error);
    }
    EXPECT_EQ(mock->power_limits().power_limit_w, 300) << "a failed write leaves the override";
    EXPECT_EQ(mock->temperature_c().error(), (GpuError{"second", 2}));
    EXPECT_TRUE(mock->fan_count().ok());
    EXPECT_EQ(mock->forced_mock_failure("apply_power_limit_w"), error);
    EXPECT_FALSE(mock->forced_mock_failure("set_fan_speed"));
    EXPECT_EQ(debug_texts(*mock), (std::vector<std::string>{"ApplyPowerLimit { power_limit_w: 200 }",
                                                            "ApplyPowerLimit { power_limit_w: 200 }"}));
}

// Each row is used twice, as the key to force and as the call to make. With 17 rows that is 289
// calls, and a call may fail just when its own name is the forced one. An operation added to the
// mock with a key needs a row here to be covered.
TEST(MockFailures, EveryKeyedOperationHonoursItsKey) {
    using Call = std::function<bool(const MockGpuBackend&)>;  // true when the call failed
    const std::pair<const char*, Call> cases[] = {
        {"gpu_count", [](auto& m) { return !m.gpu_count().ok(); }},
        {"temperature_c", [](auto& m) { return !m.temperature_c().ok(); }},
        {"fan_count", [](auto& m) { return !m.fan_count().ok(); }},
        {"gpu_context_pids", [](auto& m) { return !m.gpu_context_pids().ok(); }},
        {"apply_power_limit_w", [](auto& m) { return !m.apply_power_limit_w(1).ok(); }},
        {"enable_persistence_mode", [](auto& m) { return !m.enable_persistence_mode().ok(); }},
        {"apply_locked_core_clock_mhz", [](auto& m) { return !m.apply_locked_core_clock_mhz(1, false, true).ok(); }},
        {"apply_locked_core_clock_range_mhz",
         [](auto& m) { return !m.apply_locked_core_clock_range_mhz(1, 2, false, true).ok(); }},
        {"reset_locked_core_clocks", [](auto& m) { return !m.reset_locked_core_clocks().ok(); }},
        {"reset_locked_memory_clocks", [](auto& m) { return !m.reset_locked_memory_clocks().ok(); }},
        {"apply_clock_offsets", [](auto& m) { return !m.apply_clock_offsets(1, 1).ok(); }},
        {"set_fan_speed", [](auto& m) { return !m.set_fan_speed(0, 50).ok(); }},
        {"set_all_fans_speed", [](auto& m) { return !m.set_all_fans_speed(2, 50).ok(); }},
        {"set_default_fan_speed", [](auto& m) { return !m.set_default_fan_speed(0).ok(); }},
        {"set_all_fans_default", [](auto& m) { return !m.set_all_fans_default(2).ok(); }},
        {"refresh_vf_points", [](auto& m) { return !m.refresh_vf_points().ok(); }},
        {"apply_vf_offsets_khz", [](auto& m) { return !m.apply_vf_offsets_khz({}).ok(); }},
    };
    for (const auto& [forced, _] : cases) {
        // A new mock for each forced key keeps earlier failures from piling up.
        const auto mock = default_mock_backend(0);
        mock->set_mock_failure(forced, GpuError{"x", 0});
        for (const auto& [name, call] : cases) {
            // This also shows that grouped operations do not inherit failures: forcing
            // set_fan_speed must leave set_all_fans_speed working, and the other way round.
            EXPECT_EQ(call(*mock), std::string(name) == forced) << name << " with " << forced << " forced";
        }
    }
}

// A hook sees the mock before the read does, so it can change what that read returns.
TEST(MockHooks, RunBeforeTheirReads) {
    const auto mock = default_mock_backend(0);
    mock->set_mock_failure("temperature_c", GpuError{"hot", 0});
    int calls = 0;
    // The hook gets a const mock and can still write to its values, which lets a test change
    // readings from inside a const read.
    mock->temperature_hook = [&](const MockGpuBackend& m) {
        ++calls;
        m.values.temperature_c = 80.0;
    };
    mock->editable_points_hook = [&](const MockGpuBackend& m) { m.values.vf_points[0].type = 1; };
    EXPECT_FALSE(mock->temperature_c().ok()) << "the hook runs before the forced failure";
    EXPECT_EQ(calls, 1);
    // This has to come before editable_vf_points(): that call runs the hook, which sets the
    // point's type to 1 for good and makes it no longer editable.
    EXPECT_EQ(mock->vf_point_counts().editable_points, 1u) << "counts have no hook";
    EXPECT_TRUE(mock->editable_vf_points().empty());
    // The hook's change stays although the read itself failed.
    EXPECT_EQ(mock->values.temperature_c, 80.0);
}

// Words that are not whole unsigned 64-bit numbers are skipped, and exactly three numbers must
// remain; otherwise all counts are zero. "7 x 3 2" gives 7, 3, 2, while "7 3" and "1 2 3 4" give
// zeros. One leading '+' is allowed, but "3x", "++4" and a number one past the 64-bit maximum are
// dropped.
TEST(MockLifetimeFile, ReadsExactlyThreeNumbers) {
    const std::pair<const char*, MockLifetimeCounts> cases[] = {
        {"1 2 3\n", {1, 2, 3}},
        {"7 x 3 2", {7, 3, 2}},
        {"7 3", {0, 0, 0}},
        {"1 2 3 4", {0, 0, 0}},
        {"\t+4\n\n5   6 ", {4, 5, 6}},
        {"+ - -1 1 2 3", {1, 2, 3}},
        {"18446744073709551615 18446744073709551616 0 1", {18446744073709551615ull, 0, 1}},
        {"1 2 3x 3 ++4", {1, 2, 3}},
        {"", {0, 0, 0}},
    };
    TempDir dir;
    for (const auto& [content, counts] : cases) {
        write_file(dir.file("life"), content);
        EXPECT_EQ(read_mock_lifetime_file(dir.file("life")), counts) << '"' << content << '"';
    }
    // A missing file reads as zeros, the same as an empty one.
    EXPECT_EQ(read_mock_lifetime_file(dir.file("missing")), MockLifetimeCounts{});
}

// The last dot of the file name decides: "a.b.c" becomes "a.b.tmp". A dot that starts the name, as
// in ".life", or one in a directory does not count as an extension, so ".tmp" is appended. A path
// that already ends in ".tmp" maps to itself.
TEST(MockLifetimeFile, TempPathReplacesTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/life.json", "/d/life.tmp"}, {"/d/life", "/d/life.tmp"},       {"/d/a.b.c", "/d/a.b.tmp"},
        {"/d/.life", "/d/.life.tmp"},    {"/d.x/life", "/d.x/life.tmp"},    {"life.tmp", "life.tmp"},
    };
    for (const auto& [path, temp] : cases) EXPECT_EQ(mock_lifetime_temp_path(path), temp) << path;
}

TEST(MockLifetimeFile, WritesThroughTempFileWithoutFollowingLinks) {
    TempDir dir;
    write_mock_lifetime_file(dir.file("life.json"), {1, 2, 18446744073709551615ull});
    EXPECT_EQ(read_file(dir.file("life.json")), "1 2 18446744073709551615\n");
    // The temp name must be gone afterwards, which shows that the temp file does not stay beside
    // the finished one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("life.tmp")));

    // A link planted at the temp name is replaced, and what it points at stays untouched.
    write_file(dir.file("victim"), "keep");
    // The link sits at the exact name the writer will use: life.json gives life.tmp.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("life.tmp").c_str()), 0);
    write_mock_lifetime_file(dir.file("life.json"), {4, 5, 6});
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
    EXPECT_EQ(read_file(dir.file("life.json")), "4 5 6\n");

    // A counters path that is a link is replaced as a file, not written through.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("linked").c_str()), 0);
    // Both halves matter: the old target keeps its text, and the path itself ends up as a regular
    // file with the new counts.
    write_mock_lifetime_file(dir.file("linked"), {7, 8, 9});
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("linked")));
    EXPECT_EQ(read_file(dir.file("linked")), "7 8 9\n");

    // An unwritable place is ignored.
    write_mock_lifetime_file(dir.file("no/such/dir/life"), {1, 1, 1});
}

// Dropping a mock adds one to the second counter and takes one from the third, so "3 1 2" becomes
// "3 2 1". Unreadable content counts as three zeros, which gives "0 1 0".
TEST(MockLifetimeFile, DestroyingAMockCountsTheDrop) {
    TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"3 1 2\n", "3 2 1\n"},
        {"5 5 0\n", "5 6 0\n"},  // live never goes below zero
        {"garbage", "0 1 0\n"},
    };
    for (const auto& [before, after] : cases) {
        write_file(dir.file("life"), before);
        auto mock = new_mock_backend();
        // The path is set after the mock exists, so its creation is not counted and the first
        // counter stays as it was.
        mock->lifetime_file = dir.file("life");
        // The counters are written by the destructor, so the mock has to go before the file is
        // read.
        mock.reset();
        EXPECT_EQ(read_file(dir.file("life")), after) << before;
    }
    write_file(dir.file("life"), "3 1 2\n");
    new_mock_backend().reset();
    EXPECT_EQ(read_file(dir.file("life")), "3 1 2\n") << "a mock without the path touches no file";
}

// Numbers belong to the section named last, and to graphics until a section is named: "7 compute 3
// 1" puts 7 under graphics. The sections may come in either order, and order and repeats within
// them are kept. Words that are no unsigned 32-bit number, such as -6 and 4294967296, are skipped.
TEST(MockContextPids, FileSyntax) {
    const std::pair<const char*, GpuContextPids> cases[] = {
        {"graphics 1200 1201 compute 1300", {{1200, 1201}, {1300}}},
        {"compute 9 graphics 4 4", {{4, 4}, {9}}},
        {"7 compute 3 1", {{7}, {3, 1}}},
        {"+5 -6 x 4294967295 4294967296 Graphics 8", {{5, 4294967295u, 8}, {}}},
        {"\n\t compute\n\n", {{}, {}}},
        {"", {{}, {}}},
    };
    for (const auto& [text, pids] : cases) EXPECT_EQ(parse_mock_context_pids(text), pids) << '"' << text << '"';
}

// Runs `body` in a child process whose environment has the given changes (an absent value
// unsets the variable) and returns the text it produced; environment switches never leak into
// this test process.
std::string in_child(const std::vector<std::pair<const char*, std::optional<std::string>>>& env,
                     const std::function<std::string()>& body) {
    vztest::EnvChanges changes;
    for (const auto& [name, value] : env) {
        // An empty string sets the variable to empty and does not unset it. Tests below rely on
        // the difference between the two.
        if (value) changes.set[name] = *value;
        else changes.unset.emplace_back(name);
    }
    return vztest::run_in_child(changes, body);
}

// These names must match the ones the backend looks up. With a misspelled name the switch would
// have no effect, and the rows that expect default behaviour would still pass.
constexpr const char* kMockGpu = "VUZAZAZIDE_TEST_MOCK_GPU";
constexpr const char* kContextPids = "VUZAZAZIDE_TEST_MOCK_GPU_CONTEXT_PIDS";
constexpr const char* kFail = "VUZAZAZIDE_TEST_MOCK_GPU_FAIL";
constexpr const char* kLifetime = "VUZAZAZIDE_TEST_MOCK_GPU_LIFETIME_FILE";

// The text itself is not interpreted, so "0" and "false" select the mock as well. An empty
// variable counts as unset.
TEST(MockSwitches, MockGpuIsSelectedByAnyNonEmptyValue) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"1", "mock"}, {"0", "mock"}, {"false", "mock"}, {"", "real"}, {std::nullopt, "real"}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(in_child({{kMockGpu, value}}, [] { return mock_gpu_enabled() ? "mock" : "real"; }), expected)
            << value.value_or("<unset>");
    }
}

// "ok" or the message of the forced failure, for set_fan_speed and set_all_fans_speed.
std::string fan_write_outcomes() {
    // The mock is built inside this function so that, when in_child runs it, the fail switch is
    // already in the environment.
    const auto mock = default_mock_backend(0);
    const auto one = mock->set_fan_speed(0, 50);
    const auto all = mock->set_all_fans_speed(2, 50);
    // The code is added for the single-fan failure alone, hence "/0" in one expected text and not
    // in the other.
    std::string text = (one.ok() ? std::string("ok") : one.error().message + "/" + std::to_string(one.error().code)) +
                       "; " + (all.ok() ? "ok" : all.error().message);
    for (const std::string& op : debug_texts(*mock)) text += "; " + op;
    return text;
}

// The value is matched as a whole against one operation name. A comma-separated pair, a leading
// space or a stray trailing byte therefore forces nothing.
TEST(MockSwitches, FailSwitchNamesOneOperationTakenWhole) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"set_fan_speed", "set_fan_speed mock failure/0; ok"},
        {"set_all_fans_speed", "ok; set_all_fans_speed mock failure"},
        {"set_fan_speed,set_all_fans_speed", "ok; ok"},
        {" set_fan_speed", "ok; ok"},
        {"set_fan_speed\xff", "ok; ok"},
        {"no_such_operation", "ok; ok"},
        {"", "ok; ok"},
    };
    // Failed or not, both writes stay in the call log.
    const std::string log = "; SetFanSpeed { fan_idx: 0, speed_pct: 50 }; SetAllFansSpeed { fan_count: 2, speed_pct: 50 }";
    for (const auto& [value, outcomes] : cases) {
        // Printing *value needs every row to hold a string; the optional is there to fit
        // in_child's parameter.
        EXPECT_EQ(in_child({{kFail, value}}, fan_write_outcomes), outcomes + log) << *value;
    }
}

// Gives the error message on failure, otherwise both lists. The two labels are written even for
// empty lists, so no pids at all reads "graphics compute".
std::string pids_text(const GpuResult<GpuContextPids>& pids) {
    if (!pids.ok()) return pids.error().message;
    std::string text = "graphics";
    for (auto pid : pids->graphics) text += " " + std::to_string(pid);
    text += " compute";
    for (auto pid : pids->compute) text += " " + std::to_string(pid);
    return text;
}

TEST(MockSwitches, ContextPidsFileIsReadAtEveryCall) {
    TempDir dir;
    const std::string path = dir.file("pids");
    write_file(path, "graphics 1200 1201 compute 1300");
    // The fail switch is unset explicitly so that a value inherited from the caller's environment
    // cannot turn these reads into failures.
    const std::string text = in_child({{kContextPids, path}, {kFail, std::nullopt}}, [&] {
        const auto mock = default_mock_backend(3);
        std::string seen = pids_text(mock->gpu_context_pids());
        // The same mock is asked again after the file changes, so a backend that read it once and
        // kept the result would fail here.
        write_file(path, "compute 9 graphics 4 4");
        seen += " | " + pids_text(mock->gpu_context_pids());
        // A missing file means no pids, not an error.
        std::filesystem::remove(path);
        seen += " | " + pids_text(mock->gpu_context_pids());
        return seen;
    });
    EXPECT_EQ(text, "graphics 1200 1201 compute 1300 | graphics 4 4 compute 9 | graphics compute");

    // An empty path switches the file off, and the mock's stored pids are used again.
    const std::string without = in_child({{kContextPids, ""}, {kFail, std::nullopt}}, [] {
        const auto mock = default_mock_backend(0);
        mock->values.graphics_context_pids = {10};
        return pids_text(mock->gpu_context_pids());
    });
    EXPECT_EQ(without, "graphics 10 compute");
}

// Unlike the other mocks here, this one counts its own creation as well as its drop, and of the
// forced failures tried it obeys just the one for context pids.
TEST(MockSwitches, CensusMockCountsItsLifeAndTakesOnlyTheContextPidsFailure) {
    TempDir dir;
    const std::string life = dir.file("life.json");
    write_file(dir.file("pids"), "compute 77");
    write_file(life, "5 4 0\n");
    // Each run continues from the counts the previous child left in the file, so the three runs
    // below depend on their order: created goes 5, 6, 7, 8.
    const auto census = [&](std::optional<std::string> fail) {
        return in_child({{kContextPids, dir.file("pids")}, {kLifetime, life}, {kFail, fail}}, [&] {
            auto mock = census_mock_backend(2);
            // The file is read while the mock is alive, which shows it as created and live: "5 4
            // 0" has become "6 4 1". The text read includes the file's newline, hence the break
            // before "index" in the expected strings.
            std::string seen = read_file(life) + "index " + std::to_string(mock->gpu_index()) + ", " +
                               pids_text(mock->gpu_context_pids()) + ", " +
                               (mock->fan_count().ok() ? "fans ok" : "fans failed");
            // Dropping the mock by hand lets the child read the final counts before it returns its
            // text.
            mock.reset();
            return seen + ", " + read_file(life);
        });
    };
    EXPECT_EQ(census(std::nullopt), "6 4 1\nindex 2, graphics compute 77, fans ok, 6 5 0\n");
    EXPECT_EQ(census("gpu_context_pids"), "7 5 1\nindex 2, gpu_context_pids mock failure, fans ok, 7 6 0\n");
    // Forcing fan_count changes nothing: the fans still answer, and so do the pids.
    EXPECT_EQ(census("fan_count"), "8 6 1\nindex 2, graphics compute 77, fans ok, 8 7 0\n");

    // With an empty lifetime path neither creation nor drop is counted, so the file keeps the
    // counts of the last run.
    const std::string untracked = in_child({{kLifetime, ""}}, [&] {
        census_mock_backend(0).reset();
        return read_file(life);
    });
    EXPECT_EQ(untracked, "8 7 0\n");
}

}  // namespace
