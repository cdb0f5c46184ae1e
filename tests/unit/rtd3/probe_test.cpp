// The runtime-D3 probe over fixture trees shaped like sysfs and the NVIDIA driver's /proc files:
// how it chooses and classifies the target, what it stores, and the lines it logs on changes.
#include "rtd3/probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "front/status.hpp"
#include "support/deep_sleep_support.hpp"
#include "support/process.hpp"
#include "support/rtd3_fixture.hpp"

namespace {

using namespace vztest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An absent value prints as "-", so a counter that could not be read stays distinct from one that
// read as 0. The expected texts in the table below rely on that difference.
std::string optional_number(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : "-";
}

// "mode | target | status | active ms | suspended ms" of the record.
std::string record_text() {
    // One copy of the record supplies every field of the text, so the result describes a single
    // state rather than a mix of two moments.
    DeepSleepState state = deep_sleep_snapshot();
    // "not read" means there was no target to read a status from. "unknown" means there was a
    // target, but its status file was missing or held an unrecognised word. The two outcomes need
    // different texts to be told apart.
    std::string status = state.runtime_status == RuntimePmStatus::not_read ? "not read"
                                                                           : runtime_pm_status_text(state.runtime_status);
    return deep_sleep_mode_text(state.mode) + " | " + state.target_bus_id.value_or("-") + " | " + status + " | " +
           optional_number(state.runtime_active_ms) + " | " + optional_number(state.runtime_suspended_ms);
}

// Takes the device by value, so the change touches a private copy. A table row can then derive a
// variant in one expression without altering the fixture it started from.
Rtd3Device with(Rtd3Device device, const std::function<void(Rtd3Device&)>& change) {
    change(device);
    return device;
}

TEST(Rtd3Probe, ChoosesAndClassifiesTheTarget) {
    struct Case {
        const char* name;
        std::vector<Rtd3Device> devices;
        std::optional<std::string> requested;
        std::string expected;
    };
    // Differs from mobile_gpu(true) in both bus and mode, so in a row that holds the two, the
    // expected text shows which one was chosen.
    const Rtd3Device second = mobile_gpu(false, "0000:02:00.0", 1);
    // Sits on the requested address 0000:01:00.0 under another vendor id, so its rows show that a
    // matching address alone does not make a target.
    const Rtd3Device not_nvidia = with(desktop_gpu(), [](Rtd3Device& d) { d.vendor = "0x8086\n"; });
    // Replaces the whole text of the driver's power file, so a row controls line endings, letter
    // case and verdict. Capturing text by reference is sound because with() runs the inner lambda
    // before it returns.
    auto power = [](const char* text) { return with(mobile_gpu(true), [&](Rtd3Device& d) { d.driver_power = text; }); };
    // "First GPU" means the lowest bus address, not the order of adding: the "gpu0" row adds
    // 0000:02:00.0 before 0000:01:00.0 and still expects 0000:01:00.0. The power/control value
    // outranks the driver's verdict, since "on" yields a desktop mode even where the driver
    // reports runtime D3 enabled.
    const Case cases[] = {
        {"fine-grained laptop GPU", {mobile_gpu(true)}, "0000:01:00.0",
         "mobile (fine-grained RTD3) | 0000:01:00.0 | active | 1000 | 0"},
        {"coarse-grained laptop GPU", {mobile_gpu(false)}, "0000:01:00.0",
         "mobile (coarse-grained RTD3) | 0000:01:00.0 | active | 1000 | 0"},
        {"runtime PM switched off by policy",
         {with(mobile_gpu(true), [](Rtd3Device& d) { d.control = "on\n"; })}, "0000:01:00.0",
         "desktop: power/control is not 'auto' (runtime PM disabled by policy) | 0000:01:00.0 | active | 1000 | 0"},
        {"coarse-grained, runtime PM off", {with(mobile_gpu(false), [](Rtd3Device& d) { d.control = "on"; })},
         "0000:01:00.0", "desktop: power/control is not 'auto' (runtime PM disabled by policy) | 0000:01:00.0 | active | 1000 | 0"},
        {"driver disables runtime D3", {desktop_gpu()}, "0000:01:00.0",
         "desktop: driver reports runtime D3 disabled or unsupported | 0000:01:00.0 | active | 1000 | 0"},
        {"driver does not support it", {power("Runtime D3 status: Not Supported\n")}, "0000:01:00.0",
         "desktop: driver reports runtime D3 disabled or unsupported | 0000:01:00.0 | active | 1000 | 0"},
        {"verdict of one question mark", {power("Runtime D3 status:          ?\n")}, "0000:01:00.0",
         "unknown: driver power file missing or GPU not initialized | 0000:01:00.0 | active | 1000 | 0"},
        {"status line is case-sensitive", {power("runtime d3 status: Enabled (fine-grained)\n")}, "0000:01:00.0",
         "unknown: driver power file missing or GPU not initialized | 0000:01:00.0 | active | 1000 | 0"},
        {"CRLF line and mixed case verdict", {power("Video Memory: Off\r\nRuntime D3 status:\tENABLED (Coarse-Grained)\r\n")},
         "0000:01:00.0", "mobile (coarse-grained RTD3) | 0000:01:00.0 | active | 1000 | 0"},
        {"driver power file missing", {with(mobile_gpu(true), [](Rtd3Device& d) { d.driver_power.reset(); })},
         "0000:01:00.0", "unknown: driver power file missing or GPU not initialized | 0000:01:00.0 | active | 1000 | 0"},
        {"power/control missing", {with(mobile_gpu(true), [](Rtd3Device& d) { d.control.reset(); })}, "0000:01:00.0",
         "unknown: power/control not readable | 0000:01:00.0 | active | 1000 | 0"},
        {"requested target missing, another GPU present", {second}, "0000:01:00.0",
         "mobile (coarse-grained RTD3) | 0000:02:00.0 | active | 1000 | 0"},
        {"requested target and no GPU at all", {}, "0000:01:00.0",
         "unknown: PCI device not visible yet | 0000:01:00.0 | unknown | - | -"},
        {"nothing requested, nothing visible", {}, std::nullopt,
         "unknown: no NVIDIA display-class PCI device visible | - | not read | - | -"},
        {"requested device is no NVIDIA GPU, another is", {not_nvidia, second}, "0000:01:00.0",
         "mobile (coarse-grained RTD3) | 0000:02:00.0 | active | 1000 | 0"},
        {"requested device is no NVIDIA GPU, no other", {not_nvidia}, "0000:01:00.0",
         "unknown: no NVIDIA display-class PCI device visible | - | not read | - | -"},
        {"request in another form is normalised", {mobile_gpu(true)}, " 01:00.0 ",
         "mobile (fine-grained RTD3) | 0000:01:00.0 | active | 1000 | 0"},
        {"request that is no bus id takes the first GPU", {second, mobile_gpu(true)}, "gpu0",
         "mobile (fine-grained RTD3) | 0000:01:00.0 | active | 1000 | 0"},
        {"vendor comparison is case-sensitive", {with(desktop_gpu(), [](Rtd3Device& d) { d.vendor = "0x10DE"; })},
         std::nullopt, "unknown: no NVIDIA display-class PCI device visible | - | not read | - | -"},
        {"3D controller class counts as display", {with(mobile_gpu(true), [](Rtd3Device& d) { d.device_class = "0x030200"; })},
         std::nullopt, "mobile (fine-grained RTD3) | 0000:01:00.0 | active | 1000 | 0"},
        {"status word is case-sensitive", {with(mobile_gpu(true), [](Rtd3Device& d) { d.runtime_status = "Suspended\n"; })},
         "0000:01:00.0", "mobile (fine-grained RTD3) | 0000:01:00.0 | unknown | 1000 | 0"},
        {"status word with blanks around it",
         {with(mobile_gpu(true), [](Rtd3Device& d) { d.runtime_status = " suspended \n"; })}, "0000:01:00.0",
         "mobile (fine-grained RTD3) | 0000:01:00.0 | suspended | 1000 | 0"},
        {"counters: 2^64 is out of range, a plus sign is fine",
         {with(mobile_gpu(true), [](Rtd3Device& d) {
             // One above the largest 64-bit value. The active counter must end up absent, neither
             // wrapped to 0 nor clamped, while the suspended counter beside it still parses, so
             // one bad file does not spoil the other.
             d.active_time = "18446744073709551616\n";
             d.suspended_time = "+42\n";
         })},
         "0000:01:00.0", "mobile (fine-grained RTD3) | 0000:01:00.0 | active | - | 42"},
        {"counters: empty and negative",
         {with(mobile_gpu(true), [](Rtd3Device& d) {
             // A lone newline leaves no digits after trimming, and "-1" must be refused rather
             // than wrapped to 2^64 - 1. Both counters therefore print as "-", while the status is
             // still read.
             d.active_time = "\n";
             d.suspended_time = "-1";
         })},
         "0000:01:00.0", "mobile (fine-grained RTD3) | 0000:01:00.0 | active | - | -"},
        {"counters: the largest value",
         {with(mobile_gpu(true), [](Rtd3Device& d) { d.active_time = "18446744073709551615"; })}, "0000:01:00.0",
         "mobile (fine-grained RTD3) | 0000:01:00.0 | active | 18446744073709551615 | 0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Rtd3Tree tree(dir.file("sysfs"), dir.file("gpus"));
        for (const auto& device : c.devices) tree.add(device);
        // The record is process-wide. Without this reset a row would start with the previous row's
        // target, and after a row that reads "suspended" also with suspended_observed set.
        reset_deep_sleep_state();
        // The first probe of a fresh record logs its findings. They are captured and dropped here
        // because this table checks the stored record; the log lines have their own test below.
        testing::internal::CaptureStderr();
        DeepSleepMode mode = refresh_rtd3_status({tree.sysfs_root(), tree.driver_root()}, c.requested);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(record_text(), c.expected) << c.name;
        // The returned mode and the stored one must agree, since callers may use either. They are
        // compared as texts, which also covers the reason carried by desktop and unknown modes.
        EXPECT_EQ(deep_sleep_mode_text(mode), deep_sleep_mode_text(deep_sleep_snapshot().mode)) << c.name;
    }
}

// A path that exists but is no regular file must give the same result as a missing one. If the
// probe opened the FIFO like a plain file, this test would hang instead of failing.
TEST(Rtd3Probe, FilesThatAreNoRegularFilesReadAsUnreadable) {
    TempDir dir;
    Rtd3Tree tree(dir.file("sysfs"), dir.file("gpus"));
    // Leaves power/control out of the tree, because mkfifo fails with EEXIST when the path is
    // already taken.
    tree.add(with(mobile_gpu(true), [](Rtd3Device& d) { d.control.reset(); }));
    // A FIFO in place of power/control would block a plain read for ever.
    ASSERT_EQ(::mkfifo((tree.device_dir("0000:01:00.0") + "/power/control").c_str(), 0600), 0);
    reset_deep_sleep_state();
    testing::internal::CaptureStderr();
    refresh_rtd3_status({tree.sysfs_root(), tree.driver_root()}, "0000:01:00.0");
    testing::internal::GetCapturedStderr();
    // The mode is the same as in the "power/control missing" row above, and the status and
    // counters next to the FIFO are still read.
    EXPECT_EQ(record_text(), "unknown: power/control not readable | 0000:01:00.0 | active | 1000 | 0");
    EXPECT_FALSE(read_sysfs_text(tree.device_dir("0000:01:00.0") + "/power/control"));
    // A directory is refused as well. It can be opened for reading on Linux, so a successful open
    // alone would not be enough to accept a path.
    EXPECT_FALSE(read_sysfs_text(tree.device_dir("0000:01:00.0")));
}

// One record and one tree carry through the whole test, so the steps depend on their order: each
// starts from the target, status and latch that the previous one left behind.
TEST(Rtd3Probe, LogsEachChangeOnceAndResetsTheRecordOnANewTarget) {
    TempDir dir;
    Rtd3Tree tree(dir.file("sysfs"), dir.file("gpus"));
    tree.add(desktop_gpu());
    const Rtd3Roots roots{tree.sysfs_root(), tree.driver_root()};
    const Clock::time_point t0 = Clock::now();
    reset_deep_sleep_state();

    struct Step {
        const char* name;
        std::function<void()> change;
        // Offset from t0, not from the previous step, so a step can be stamped earlier than the
        // one before it.
        Clock::duration at;
        std::optional<std::string> requested;
        std::vector<std::string> logged;
    };
    const std::string first = "0000:01:00.0";
    const std::string second = "0000:02:00.0";
    // The durations follow from the stamps. Suspended at 12.34 s after the first probe at 0 s logs
    // 12.3s, and awake at 13 s logs 0.7s for the 0.66 s between. The change stamped 1 s lies
    // before 13 s, and the negative span is logged as 0.0s. The rebind at 20 s starts the clock
    // anew, so the suspend at 21 s logs 1.0s.
    const Step steps[] = {
        {"first probe", [] {}, 0s, first,
         {"INFO deep sleep: runtime_status active (initial)",
          "INFO deep sleep mode: desktop: driver reports runtime D3 disabled or unsupported (gpu=0000:01:00.0)"}},
        {"nothing changed", [] {}, 5s, first, {}},
        {"suspended on a desktop GPU", [&] { tree.set(first, "power/runtime_status", "suspended\n"); }, 12340ms, first,
         {"INFO deep sleep: runtime_status active -> suspended (active for 12.3s)",
          "INFO deep sleep mode: GPU observed suspended; selecting Mobile handling"}},
        {"awake again: the latch stays", [&] { tree.set(first, "power/runtime_status", "active\n"); }, 13s, first,
         {"INFO deep sleep: runtime_status suspended -> active (suspended for 0.7s)"}},
        {"a change stamped before the last one", [&] { tree.set(first, "power/runtime_status", "resuming\n"); }, 1s,
         first, {"INFO deep sleep: runtime_status active -> resuming (active for 0.0s)"}},
        {"the GPU moves to another bus",
         [&] {
             // The request still names the old address, so the probe has to fall back to the GPU
             // it can see. The status of the new target is then logged as "(initial)", not as a
             // change from the old GPU's "resuming".
             tree.remove(first);
             tree.add(mobile_gpu(true, second, 1));
         },
         20s, first,
         {"INFO deep sleep: rebinding GPU target 0000:01:00.0 -> 0000:02:00.0",
          "INFO deep sleep: runtime_status active (initial)",
          "INFO deep sleep mode: mobile (fine-grained RTD3) (gpu=0000:02:00.0)"}},
        {"suspended while Mobile: no handling line", [&] { tree.set(second, "power/runtime_status", "suspended\n"); },
         21s, second, {"INFO deep sleep: runtime_status active -> suspended (active for 1.0s)"}},
    };
    for (const auto& step : steps) {
        step.change();
        testing::internal::CaptureStderr();
        refresh_rtd3_status(roots, step.requested, t0 + step.at);
        // Compares the complete list of lines, so an extra line fails as surely as a missing one.
        // The step with an empty list proves that an unchanged GPU is silent.
        EXPECT_EQ(joined(log_messages(testing::internal::GetCapturedStderr())), joined(step.logged)) << step.name;
        // Must equal the step's name in the table; otherwise the checks inside would be skipped
        // without a failure.
        if (std::string(step.name) == "awake again: the latch stays") {
            auto status = deep_sleep_status(deep_sleep_snapshot(), false, 0, t0);
            ASSERT_TRUE(status);
            // The GPU is awake again and the stored mode is still desktop, as the reason below
            // shows. The reported state is "mobile" because a suspend was observed once on this
            // target.
            EXPECT_EQ(status->state, "mobile");
            EXPECT_EQ(status->reason, "driver reports runtime D3 disabled or unsupported");
        }
    }

    // A target change clears every per-GPU field, the watcher's flags and the snapshot included.
    {
        // Sets by hand what the probe does not set itself, so that the checks below can tell
        // keeping from clearing. The block ends the lock before the next refresh works on the same
        // record.
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state().parked = true;
        deep_sleep_state().autostart_deferred = true;
        deep_sleep_state().last_client_snapshot = GpuClientSnapshot{};
        deep_sleep_state().last_client_snapshot_at = t0;
    }
    tree.remove(second);
    testing::internal::CaptureStderr();
    refresh_rtd3_status(roots, second, t0 + 30s);
    // The requested target stays while no GPU is visible at all: its reads fail.
    EXPECT_EQ(joined(log_messages(testing::internal::GetCapturedStderr())),
              joined({"INFO deep sleep: runtime_status suspended -> unknown (suspended for 9.0s)",
                      "INFO deep sleep mode: unknown: PCI device not visible yet (gpu=0000:02:00.0)"}));
    DeepSleepState kept = deep_sleep_snapshot();
    // The target did not change, so the flags survive although its files are gone.
    // suspended_observed comes from the last step of the table, which set it without logging a
    // handling line.
    EXPECT_TRUE(kept.parked && kept.autostart_deferred && kept.suspended_observed && kept.last_client_snapshot);

    tree.add(desktop_gpu());
    testing::internal::CaptureStderr();
    // With nothing requested, the visible GPU is taken. That changes the target from 0000:02:00.0
    // to 0000:01:00.0 and triggers the clearing checked below.
    refresh_rtd3_status(roots, std::nullopt, t0 + 31s);
    EXPECT_EQ(joined(log_messages(testing::internal::GetCapturedStderr())),
              joined({"INFO deep sleep: rebinding GPU target 0000:02:00.0 -> 0000:01:00.0",
                      "INFO deep sleep: runtime_status active (initial)",
                      "INFO deep sleep mode: desktop: driver reports runtime D3 disabled or unsupported (gpu=0000:01:00.0)"}));
    DeepSleepState reset = deep_sleep_snapshot();
    EXPECT_FALSE(reset.parked || reset.autostart_deferred || reset.suspended_observed || reset.last_client_snapshot ||
                 reset.last_client_snapshot_at);
    // The time of the last status change restarts at the moment of the rebind, so the old GPU's
    // time does not count for the new one.
    EXPECT_EQ(reset.status_changed_at, t0 + 31s);

    tree.remove(first);
    testing::internal::CaptureStderr();
    // Without a request and without a GPU there is no address to hold on to, unlike at 30 s above.
    // The target becomes empty, shown as "unknown" in the log, and no status line follows because
    // no status was read.
    refresh_rtd3_status(roots, std::nullopt, t0 + 32s);
    EXPECT_EQ(joined(log_messages(testing::internal::GetCapturedStderr())),
              joined({"INFO deep sleep: rebinding GPU target 0000:01:00.0 -> unknown",
                      "INFO deep sleep mode: unknown: no NVIDIA display-class PCI device visible (gpu=unknown)"}));
    EXPECT_EQ(record_text(), "unknown: no NVIDIA display-class PCI device visible | - | not read | - | -");
}

}  // namespace
