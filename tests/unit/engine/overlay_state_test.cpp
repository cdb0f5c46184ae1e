// The overlay state file: its exact content for fixed GPU readings and statistics, the hold
// times of remembered figures, the CPU figures, the path choice (in forked children, since it
// reads the environment) and the atomic replacement with hand-over to the desktop user.
#include "engine/overlay_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "gpu/mock.hpp"
#include "support/in_child.hpp"
#include "support/engine_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using vztest::EnvChanges;
using vztest::replace_overlay_state_file;
using vztest::run_in_child;

// Every build gets this fixed Unix time in nanoseconds as its current time, so the time stamp can
// be compared exactly and a hold time is tested by adding multiples of kSecond instead of waiting.
constexpr std::int64_t kNow = 1700000000000000000;
constexpr std::int64_t kSecond = 1000000000;
// Used both as user id and as group id of the desktop user in the hand-over tests. The chown calls
// that set it up need root.
constexpr uid_t kNobodyUser = 65534;

// A GPU at 1905 MHz and 875 mV on a V/F point whose base voltage is 950 mV.
std::unique_ptr<MockGpuBackend> busy_gpu() {
    auto gpu = new_mock_backend(1);
    MockGpuValues& v = gpu->values;
    v.clocks_mhz[0] = 1905;
    v.power_draw_w = 212.5;
    v.gpu_utilization_pct = 97;
    v.fan_count = 2;
    v.fan_speeds_pct = std::vector<std::uint32_t>{55, 56};
    v.temperature_c = 67.5;
    // The microvolt readings do not fall on whole millivolts: 875400 shows as 875, and the base
    // voltage of 950999 on the matching point counts as 950, giving an undervolt of 875 - 950 =
    // -75 mV.
    v.core_voltage_uv = 875400;
    v.vf_curve_available = true;
    // Two points share the clock of 1905 MHz. Point 12 differs from point 11 in its second field
    // and has a base voltage of 875 mV, so choosing it would give an undervolt of 0. The slower
    // point 10 would give -25.
    v.vf_points = {VfPoint{10, 0, 1, 1800000, 850000, 1700000, 900000, 100000},
                   VfPoint{11, 0, 1, 1905000, 875000, 1800000, 950999, 105000},
                   VfPoint{12, 1, 1, 1905000, 875000, 1905000, 875000, 0}};
    return gpu;
}

// Statistics with every figure the overlay shows. The blanks around the base frame rate check the
// trimming, and the session "s" is what the hold tests compare against when a later record comes
// without figures.
LatencyStatistics marker_statistics() {
    LatencyStatistics statistics;
    statistics.base_fps_text = " 143 ";
    statistics.fps_source = "nvapi-base-frame-marker";
    statistics.present_fps_text = "286";
    statistics.present_fps = 286.2;
    statistics.framegen_active = "true";
    statistics.latency_ms = 18.4;
    statistics.display_latency_ms = 7.5;
    statistics.game_pid = "100";
    statistics.session = "s";
    return statistics;
}

OverlayPublishState balanced_state() {
    OverlayPublishState state;
    state.gpu_index = 1;
    state.adaptive = true;
    state.profile_tier = "Balanced";
    state.profile_tier_key = "balanced";
    state.profile_id = "uv-875mv-1905mhz";
    return state;
}

// Value of one key of the file content.
std::string value_of(const std::string& content, const std::string& key) {
    // The search includes the line feed before the key and the equals sign after it, so
    // "profile_tier" does not hit "profile_tier_key=". The first line has no line feed before it
    // and needs its own test. An absent key gives "<missing>", which keeps it apart from a key
    // with an empty value.
    auto start = content.find("\n" + key + "=");
    if (content.starts_with(key + "=")) start = 0;
    else if (start == std::string::npos) return "<missing>";
    else start += 1;
    // Both ways in leave start on the first letter of the key. If no line feed follows, the length
    // passed to substr becomes very large and is cut at the end of the content.
    start += key.size() + 1;
    return content.substr(start, content.find('\n', start) - start);
}

// Compares the whole text, so a changed key, order or rounding fails here. Halves go to the even
// neighbour: 212.5 W shows as 212, 67.5 C as 68 and 7.5 ms as 8.
TEST(OverlayStateContent, ExactLinesForAFixedState) {
    auto gpu = busy_gpu();
    OverlayPublishState state = balanced_state();
    state.cpu_count = 8;
    // The earlier sample is planted so that a single build already has two to compare. The process
    // went from 100 to 500 ticks while the system went from 1000 to 2000, which is 40 % of all
    // CPUs. Thread 1 used 100 of those 1000 ticks, times 8 CPUs, which is 80 % of one CPU.
    state.previous_cpu_sample = CpuSample{{{1, 50}, {2, 40}}, 100, 100, 1000};
    std::vector<std::string> sampled;
    state.cpu_sampler = [&](const std::string& pid) -> std::optional<CpuSample> {
        sampled.push_back(pid);
        // Thread 3 is not in the earlier sample, so its 999 ticks have no starting point and must
        // not count. Taken as growth from zero they would push the peak thread far above the
        // expected 80.
        return CpuSample{{{1, 150}, {2, 40}, {3, 999}}, 100, 500, 2000};
    };
    LatencyStatistics statistics = marker_statistics();

    EXPECT_EQ(build_overlay_state(state, *gpu, &statistics, kNow),
              "version=1\n"
              "updated_unix_ns=1700000000000000000\n"
              "gpu_index=1\n"
              "clock_mhz=1905\n"
              "voltage_mv=875\n"
              "power_w=212\n"
              "gpu_util_pct=97\n"
              "cpu_util_pct=40\n"
              "cpu_peak_thread_pct=80\n"
              "fan_pct=56\n"
              "temperature_c=68\n"
              "uv_offset_mv=-75\n"
              "present_fps=143\n"
              "fps_source=nvapi-base-frame-marker\n"
              "framegen_fps=286\n"
              "framegen_active=1\n"
              "latency_ms=18\n"
              "display_latency_ms=8\n"
              "profile_tier=Balanced\n"
              "profile_tier_key=balanced\n"
              "profile_id=uv-875mv-1905mhz\n"
              "adaptive=1\n");
    EXPECT_EQ(sampled, std::vector<std::string>{"100"});
    // The build also leaves the GPU utilization and the CPU figures in the state, where later code
    // can read them without asking the GPU or the sampler again.
    EXPECT_EQ(state.gpu_utilization_pct, 97u);
    ASSERT_TRUE(state.cpu_figures);
    EXPECT_EQ(state.cpu_figures->cpu_util_pct, 40u);
    EXPECT_EQ(state.cpu_figures->cpu_peak_thread_pct, 80u);
}

TEST(OverlayStateContent, EmptyReadingsAndProfileFallbacks) {
    auto gpu = new_mock_backend(0);
    // A reading that fails is treated like one the GPU does not offer: the key stays in the file
    // with an empty value and the build goes on.
    gpu->set_mock_failure("temperature_c", GpuError{"no sensor", 3});
    OverlayPublishState state;
    state.profile_tier = "  ";
    state.profile_tier_key = "performance";
    // Every key is written even when nothing is known, and the two flags then read 0, not empty.
    // The blank tier name falls back to a name made from the key, here "Performance".
    EXPECT_EQ(build_overlay_state(state, *gpu, nullptr, kNow),
              "version=1\nupdated_unix_ns=1700000000000000000\ngpu_index=0\nclock_mhz=\nvoltage_mv=\npower_w=\n"
              "gpu_util_pct=\ncpu_util_pct=\ncpu_peak_thread_pct=\nfan_pct=\ntemperature_c=\nuv_offset_mv=\n"
              "present_fps=\nfps_source=\nframegen_fps=\nframegen_active=0\nlatency_ms=\ndisplay_latency_ms=\n"
              "profile_tier=Performance\nprofile_tier_key=performance\nprofile_id=\nadaptive=0\n");

    struct Case {
        std::string tier, key, shown;
    };
    // A given tier name wins over the key once it is trimmed, so " Custom " shows as "Custom"
    // although the key says balanced. Without a name a known key supplies it, and an unknown key
    // such as "turbo" shows as "Balanced".
    const Case tiers[] = {{" Custom ", "balanced", "Custom"}, {"", "efficiency", "Efficiency"}, {"", "turbo", "Balanced"}};
    for (const auto& c : tiers) {
        state.profile_tier = c.tier;
        state.profile_tier_key = c.key;
        EXPECT_EQ(value_of(build_overlay_state(state, *gpu, nullptr, kNow), "profile_tier"), c.shown) << c.key;
    }

    // A clock without a voltage reading: no V/F lookup and no undervolt.
    auto no_voltage = busy_gpu();
    no_voltage->values.core_voltage_uv.reset();
    std::string content = build_overlay_state(state, *no_voltage, nullptr, kNow);
    EXPECT_EQ(value_of(content, "voltage_mv"), "");
    EXPECT_EQ(value_of(content, "uv_offset_mv"), "");

    // A time of 0 is not written as it stands: the build puts another time stamp in its place.
    EXPECT_NE(value_of(build_overlay_state(state, *gpu, nullptr, 0), "updated_unix_ns"), "0");
}

TEST(OverlayStateContent, EscapesBackslashesAndLineFeeds) {
    // Doubling the backslash keeps the two cases apart for a reader: a real line feed becomes \n,
    // while a backslash followed by the letter n becomes \\n. The carriage return passes
    // unchanged, because only a line feed ends a line.
    EXPECT_EQ(overlay_state_line("profile_id", "a\\b\nc\\n\r"), "profile_id=a\\\\b\\nc\\\\n\r\n");
    auto gpu = new_mock_backend(0);
    OverlayPublishState state;
    state.profile_id = "two\nlines";
    std::string content = build_overlay_state(state, *gpu, nullptr, kNow);
    EXPECT_EQ(value_of(content, "profile_id"), "two\\nlines");
    // One line feed for each of the 22 keys. A profile id that reached the file with its own line
    // feed would make 23 and could pass for another key.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 22);
}

// Each case builds once with full statistics and once later without figures, so what the second
// file shows can come only from the state. The limits are inclusive: at an interval of 1 s the
// figures still show after 3.0 s and are gone after 3.1 s.
TEST(OverlayStateMemory, RememberedFiguresExpireAndStayWithTheirSession) {
    struct Case {
        const char* name;
        double interval_s;
        double later_s;
        std::optional<std::string> later_session;  // none: no statistics at all
        const char* present_fps;
        const char* latency_ms;
    };
    const Case cases[] = {
        {"held for 3 s at an interval of 1 s", 1.0, 3.0, "s", "143", "18"},
        {"gone after 3 s at an interval of 1 s", 1.0, 3.1, "s", "", ""},
        {"held for 10 s at an interval of 5 s", 5.0, 10.0, "s", "143", "18"},
        {"gone after 10 s at an interval of 5 s", 5.0, 10.1, "s", "", ""},
        {"another session shows nothing of the old one", 5.0, 1.0, "t", "", ""},
        {"without statistics only the frame rates are held", 1.0, 2.0, std::nullopt, "143", ""},
    };
    for (const auto& c : cases) {
        auto gpu = new_mock_backend(0);
        OverlayPublishState state;
        state.update_interval_s = c.interval_s;
        LatencyStatistics first = marker_statistics();
        build_overlay_state(state, *gpu, &first, kNow);

        LatencyStatistics quiet;  // a record of the same game without figures
        // A quiet record that names the session can confirm that remembered figures still belong
        // to it, and a different name drops them at once. With no record at all there is no
        // session to compare, and then the latency figures are withheld while the frame rates
        // stay.
        quiet.session = c.later_session;
        auto later = static_cast<std::int64_t>(c.later_s * kSecond);
        std::string content = build_overlay_state(state, *gpu, c.later_session ? &quiet : nullptr, kNow + later);
        EXPECT_EQ(value_of(content, "present_fps"), c.present_fps) << c.name;
        EXPECT_EQ(value_of(content, "latency_ms"), c.latency_ms) << c.name;
        // The generated frame rate and its flag are expected to live and die with the base rate,
        // while the display latency follows the latency. The dereferenced pointer tests whether
        // the expected text has a first character.
        bool shown = std::string(c.present_fps) == "143";
        EXPECT_EQ(value_of(content, "framegen_fps"), shown ? "286" : "") << c.name;
        EXPECT_EQ(value_of(content, "framegen_active"), shown ? "1" : "0") << c.name;
        EXPECT_EQ(value_of(content, "display_latency_ms"), *c.latency_ms ? "8" : "") << c.name;
    }
}

// The text form of the generated frame rate comes first. When it reads "N/A" the number stands in,
// 119.5 rounding to 120, and without either the value is empty. The base rate has no such number
// and falls back to what was remembered.
TEST(OverlayStateMemory, FrameRateFallbacks) {
    auto gpu = new_mock_backend(0);
    OverlayPublishState state;
    LatencyStatistics statistics;
    statistics.base_fps_text = "60";
    statistics.fps_source = " present-pacing ";
    statistics.present_fps_text = "N/A";
    statistics.present_fps = 119.5;
    statistics.framegen_active = "false";
    std::string content = build_overlay_state(state, *gpu, &statistics, kNow);
    EXPECT_EQ(value_of(content, "fps_source"), "present-pacing");
    EXPECT_EQ(value_of(content, "framegen_fps"), "120");

    statistics.present_fps.reset();
    EXPECT_EQ(value_of(build_overlay_state(state, *gpu, &statistics, kNow), "framegen_fps"), "");

    // "n/a" in any case is no base frame rate: the remembered values stand in.
    statistics.base_fps_text = "N/a";
    EXPECT_EQ(value_of(build_overlay_state(state, *gpu, &statistics, kNow + kSecond), "present_fps"), "60");
    // Ten seconds after the last real figures the snapshot comes back empty. Reading it also
    // clears the memory, as the next check shows, so expired values do not stay in the state.
    EXPECT_EQ(fresh_latency_snapshot(state, kNow + 10 * kSecond, std::nullopt), OverlayFrameRates{});
    EXPECT_FALSE(state.remembered_frame_rates);
}

// The steps are one second apart and each build must take exactly one sample, so samples and steps
// have to stay the same length. A row added to one list needs a row in the other.
TEST(OverlayStateCpu, FiguresNeedTwoSamplesOfOneProcess) {
    auto gpu = new_mock_backend(0);
    OverlayPublishState state;
    state.cpu_count = 4;
    // The third field tells processes apart: the change from 100 to 200 makes the earlier sample
    // useless for comparison even though the tick counts grew.
    std::vector<std::optional<CpuSample>> samples = {
        CpuSample{{{7, 10}}, 100, 10, 1000},
        CpuSample{{{7, 60}}, 100, 60, 1100},   // 50 % of all CPUs, the thread 200 % of one: clamped
        std::nullopt,                          // the process is gone
        CpuSample{{{7, 70}}, 100, 70, 1200},   // no previous sample to compare with
        CpuSample{{{8, 90}}, 200, 90, 1300},   // another process
        CpuSample{{{8, 95}}, 200, 95, 1300},   // the system ticks did not grow
        CpuSample{{{8, 90}}, 200, 90, 1400},   // the process ticks went back
        CpuSample{{{8, 91}, {9, 1}}, 200, 91, 1500},
    };
    std::size_t next = 0;
    state.cpu_sampler = [&](const std::string&) { return samples[next++]; };
    LatencyStatistics statistics;
    statistics.game_pid = "100";

    struct Step {
        std::int64_t at_s;
        const char* util;
        const char* peak;
    };
    // The lost sample at 2 s leaves the last figures on show, but the reading at 3 s has nothing
    // to be compared with and shows none. Samples rejected at 5 and 6 s still serve as the next
    // starting point: at 7 s the process went from 90 to 91 ticks over 100 system ticks, which is
    // 1 % of all CPUs and, times 4, 4 % of one.
    const Step steps[] = {{0, "", ""},  {1, "50", "100"}, {2, "50", "100"}, {3, "", ""},
                          {4, "", ""},  {5, "", ""},      {6, "", ""},      {7, "1", "4"}};
    for (const auto& step : steps) {
        std::string content = build_overlay_state(state, *gpu, &statistics, kNow + step.at_s * kSecond);
        EXPECT_EQ(value_of(content, "cpu_util_pct"), step.util) << step.at_s;
        EXPECT_EQ(value_of(content, "cpu_peak_thread_pct"), step.peak) << step.at_s;
    }
    EXPECT_EQ(next, samples.size());

    // No game process: the sampler is not asked.
    statistics.game_pid.reset();
    build_overlay_state(state, *gpu, &statistics, kNow);
    EXPECT_EQ(next, samples.size());
}

// The second list names the variables that could steer the path or the desktop user, so nothing
// from the machine running the tests leaks into the child. HOME can stand in both lists, and the
// cases then need the given value to win.
EnvChanges overlay_env(std::map<std::string, std::string> vars) {
    return {std::move(vars),
            {"DIZIZORED_OVERLAY_STATE", "XDG_RUNTIME_DIR", "DIZIZORED_HOME", "SUDO_USER", "DIZIZORED_D2ADU_USER",
             "DIZIZORED_D2ADU_UID", "DIZIZORED_D2ADU_GID", "SUDO_UID", "SUDO_GID", "HOME"}};
}

TEST(OverlayStatePath, FirstRuleThatApplies) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<vztest::ChildUser> user;
        std::string path;
    };
    // An override of blanks counts as not set, and a real one is trimmed. The file names under
    // /tmp carry the user id, and the case expecting 0 without a chosen user holds only when the
    // tests run as root.
    const Case cases[] = {
        {{{"DIZIZORED_OVERLAY_STATE", " /srv/o.txt "}, {"HOME", "/h"}}, std::nullopt, "/srv/o.txt"},
        {{{"DIZIZORED_OVERLAY_STATE", "   "}, {"HOME", "/h"}}, std::nullopt, "/h/.cache/dizizored/overlay-state.txt"},
        {{{"XDG_RUNTIME_DIR", "/r"}, {"HOME", "/root"}}, std::nullopt, "/r/dizizored/overlay-state.txt"},
        {{}, std::nullopt, "/tmp/dizizored-overlay-0.txt"},
        {{{"DIZIZORED_OVERLAY_STATE", " "}}, vztest::ChildUser{1000, 1000}, "/tmp/dizizored-overlay-1000.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_child(overlay_env(c.vars), [] { return overlay_state_path().string(); }, c.user), c.path);
    }
}

// Sorted because a directory iterator promises no order. It does not descend, so a leftover
// temporary file is found only in the directory asked for.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The first call also has to create the missing parents a and b. The second must swap the content
// as a whole and leave no temporary file beside it, and the mode lets only the owner read and
// write.
TEST(OverlayStateFile, ReplacedWholeWithoutFollowingLinks) {
    vztest::TempDir dir;
    std::string path = dir.file("a/b/overlay-state.txt");
    ASSERT_TRUE(replace_overlay_state_file(path, "first\n").ok());
    ASSERT_TRUE(replace_overlay_state_file(path, "second\n").ok());
    EXPECT_EQ(vztest::read_file(path), "second\n");
    EXPECT_EQ(names_in(dir.file("a/b")), std::vector<std::string>{"overlay-state.txt"});
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A link planted at the path is replaced, its target left alone.
    std::string target = dir.file("target");
    vztest::write_file(target, "keep");
    std::string linked = dir.file("linked.txt");
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    ASSERT_TRUE(replace_overlay_state_file(linked, "new\n").ok());
    EXPECT_EQ(vztest::read_file(target), "keep");
    EXPECT_EQ(vztest::read_file(linked), "new\n");

    // A parent that is a file fails with the system error.
    vztest::write_file(dir.file("file"), "");
    auto failed = replace_overlay_state_file(dir.file("file/overlay-state.txt"), "x");
    ASSERT_FALSE(failed.ok());
    // Either error is accepted, since it depends on which step meets the file first: 20 is "not a
    // directory" and 17 is "file exists".
    EXPECT_TRUE(failed.error().ends_with("(os error 20)") || failed.error().ends_with("(os error 17)")) << failed.error();
}

TEST(OverlayStateFile, WrittenIntoTheDesktopCacheAndHandedOver) {
    vztest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string home = dir.file("home");
    ::mkdir(home.c_str(), 0755);
    ::chown(home.c_str(), kNobodyUser, 0);
    // The sudo variables name the desktop user, so the child, still running as root, writes below
    // that user's home and must give away what it creates.
    EnvChanges env = overlay_env({{"HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
    std::string report = run_in_child(env, [] {
        auto gpu = new_mock_backend(3);
        OverlayPublishState state;
        state.gpu_index = 3;
        auto written = write_overlay_state(state, *gpu, nullptr, kNow);
        return written.ok() ? std::string("ok") : written.error();
    });
    ASSERT_EQ(report, "ok");
    std::string path = home + "/.cache/dizizored/overlay-state.txt";
    EXPECT_EQ(value_of(vztest::read_file(path), "gpu_index"), "3");
    // Both directories are created by this write, so they have to change owner along with the
    // file. Otherwise root would own the desktop user's cache directory. The check uses lstat so
    // that a link would be judged itself, not its target.
    for (const std::string& owned : {home + "/.cache", home + "/.cache/dizizored", path}) {
        struct stat info{};
        ASSERT_EQ(::lstat(owned.c_str(), &info), 0) << owned;
        EXPECT_EQ(info.st_uid, kNobodyUser) << owned;
        EXPECT_EQ(info.st_gid, kNobodyUser) << owned;
    }
    struct stat info{};
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, 0u);  // the home itself stays as it was
}

// The link stands at the first directory below the home, at the second, or at one outside the
// cache, so the refusal cannot depend on a certain name or depth. Following it as root would
// create files wherever the link points.
TEST(OverlayStateFile, NeverWrittenThroughALinkBelowTheDesktopHome) {
    struct Case {
        const char* link;  // below the home, pointing at the directory elsewhere
        const char* path;  // the overlay file, below the home
    };
    const Case cases[] = {
        {".cache", ".cache/dizizored/overlay-state.txt"},
        {".cache/dizizored", ".cache/dizizored/overlay-state.txt"},
        {"o", "o/overlay-state.txt"},
    };
    for (const auto& c : cases) {
        vztest::TempDir dir;
        std::string home = dir.file("home"), elsewhere = dir.file("elsewhere");
        ::mkdir(home.c_str(), 0755);
        ::mkdir(elsewhere.c_str(), 0755);
        ::chown(home.c_str(), kNobodyUser, kNobodyUser);
        // For ".cache/dizizored" this makes a real .cache to hold the link. For the other two
        // cases the parent is the home itself, which already exists.
        fs::create_directories(fs::path(home + "/" + c.link).parent_path());
        ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/" + c.link).c_str()), 0) << c.link;
        EnvChanges env = overlay_env({{"HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
        std::string report = run_in_child(env, [&] {
            auto written = replace_overlay_state_file(home + "/" + c.path, "x\n");
            return written.ok() ? std::string("written") : written.error();
        });
        // Opening a link without following it can fail as "not a directory" (20) or "too many
        // links" (40), depending on the open flags. Either way nothing may have been created in
        // the target.
        EXPECT_TRUE(report.ends_with("(os error 20)") || report.ends_with("(os error 40)")) << c.link << ": " << report;
        EXPECT_TRUE(names_in(elsewhere).empty()) << c.link;
    }
}

// One writer publishing again and again, as the policy loop does: every file is handed over
// before it takes the place of the last one, and the kept directory is dropped as soon as its
// path names another directory, including one reached through a link planted below the home.
TEST(OverlayStateFile, KeptWriterFollowsItsDirectory) {
    vztest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir.file("home"), elsewhere = dir.file("elsewhere");
    ::mkdir(home.c_str(), 0755);
    ::mkdir(elsewhere.c_str(), 0755);
    ::chown(home.c_str(), kNobodyUser, kNobodyUser);
    const std::string directory = home + "/.cache/dizizored";
    const std::string path = directory + "/overlay-state.txt";
    EnvChanges env = overlay_env({{"HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});

    std::string report = run_in_child(env, [&] {
        // One writer serves all four calls, because a new one for each would have no kept
        // directory that could go stale.
        OverlayFileWriter writer;
        std::string log;
        auto write = [&](const std::string& content) {
            auto written = writer.replace(path, content);
            struct stat info {};
            // This follows the path as a reader would, and " root" also stands for no file at all.
            // That is what the refused fourth write logs, since the path then leads into the empty
            // directory elsewhere.
            bool handed = ::stat(path.c_str(), &info) == 0 && info.st_uid == kNobodyUser && info.st_gid == kNobodyUser;
            log += (written.ok() ? std::string("ok") : written.error()) + (handed ? " handed" : " root") + "|";
        };
        write("1\n");
        write("2\n");
        // Removed and made again: the new directory gets the file.
        fs::remove_all(directory);
        fs::create_directories(directory);
        write("3\n");
        // Replaced by a link to a directory elsewhere: refused, the kept directory is not used.
        fs::remove_all(directory);
        fs::create_directory_symlink(elsewhere, directory);
        write("4\n");
        return log;
    });
    EXPECT_TRUE(report == "ok handed|ok handed|ok handed|Not a directory (os error 20) root|" ||
                report == "ok handed|ok handed|ok handed|Too many levels of symbolic links (os error 40) root|")
        << report;
    EXPECT_TRUE(names_in(elsewhere).empty());
}

// A directory standing where the file goes: the write fails as a rename over it would, and the
// directory stays where it was, with no temporary file left beside it.
TEST(OverlayStateFile, DirectoryAtThePathStays) {
    vztest::TempDir dir;
    const std::string path = dir.file("overlay-state.txt");
    // The writer first succeeds and then finds a directory in the file's place, so what it
    // remembers from the first write must not lead it to remove or move what stands there now.
    OverlayFileWriter writer;
    ASSERT_TRUE(writer.replace(path, "first\n").ok());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    vztest::write_file(path + "/inside", "kept");

    auto failed = writer.replace(path, "second\n");
    ASSERT_FALSE(failed.ok());
    // Error 21 is "is a directory", the error rename gives for a file moved over one. The listing
    // afterwards shows that the temporary file was cleaned up on this failing way too.
    EXPECT_TRUE(failed.error().ends_with("(os error 21)")) << failed.error();
    EXPECT_EQ(vztest::read_file(path + "/inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"overlay-state.txt"});

    // Once the directory is gone the next write succeeds.
    fs::remove_all(path);
    ASSERT_TRUE(writer.replace(path, "third\n").ok());
    EXPECT_EQ(vztest::read_file(path), "third\n");
}

// When an engine ends its writer takes away the file it put in place, and only that file: what
// another writer (another engine) put at the path since, or a file there before any write, stays.
TEST(OverlayStateFile, RemovedWrittenFileIsOnlyTheWritersOwn) {
    vztest::TempDir dir;
    const std::string path = dir.file("overlay-state.txt");
    // Both writers aim at one path, as two engines would. Having written there once is not enough
    // to remove: the file must still be the one this writer put in place.
    OverlayFileWriter writer, other;

    ASSERT_TRUE(writer.replace(path, "mine\n").ok());
    writer.remove_written();
    EXPECT_TRUE(names_in(dir.path()).empty());

    ASSERT_TRUE(writer.replace(path, "mine\n").ok());
    ASSERT_TRUE(other.replace(path, "other\n").ok());
    writer.remove_written();
    EXPECT_EQ(vztest::read_file(path), "other\n");

    OverlayFileWriter never_wrote;
    never_wrote.remove_written();
    EXPECT_EQ(vztest::read_file(path), "other\n");

    // Removed once: a file put there again afterwards stays.
    other.remove_written();
    vztest::write_file(path, "later\n");
    other.remove_written();
    EXPECT_EQ(vztest::read_file(path), "later\n");
}

}  // namespace
