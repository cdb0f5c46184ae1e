// The overlay's settings, state file and text line: the pure tables, the files as the user and
// the daemon write them (and as a hostile /tmp may hold them), the switch and the caches on a
// scripted clock, and the line read from many threads while the daemon replaces the file.
#include "overlay_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "latency_state.hpp"
#include "overlay_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dzlayer;

// The planted file is given this owner when the tests run as root, so it only has to differ from
// the effective uid 0.
constexpr uid_t kNobody = 65534;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string, and
    // path_ takes it only after the call succeeded. The directory is made with access for its
    // owner alone, which is why links placed directly in it are followed while those in the shared
    // directory of a later test are not.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "dzoverlay-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. remove_all
    // deletes a symbolic link itself and not its target, so the link to /dev/zero made by one test
    // is harmless here.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Only joins the names. The name may hold subdirectories, as in
    // ".config/dizizored/overlay.toml", and write_file creates them when it is needed.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The temporary stream is closed at the end of its statement, so the content can be read as soon
// as this returns. The file is emptied before it is filled, so a reader running at the same time
// could see it empty or half written; use replace_file where that matters.
void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Written beside the path and renamed over it, as the daemon replaces the state file.
void replace_file(const std::string& path, const std::string& content) {
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and swaps the file atomically: a reader gets the whole old content or the whole new one. The
    // ".new" name is fixed, so one path can have just one writer at a time.
    write_file(path + ".new", content);
    fs::rename(path + ".new", path);
}

// The variables the overlay reads, set for one test and put back afterwards.
class OverlayEnvironment {
public:
    // A variable that a test sets through set() has to be in this list, otherwise it would leak
    // into the tests that follow.
    static constexpr const char* kNames[] = {"DIZIZORED_OVERLAY",          "DZ_OVERLAY", "DIZIZORED_OVERLAY_CONFIG",
                                             "DIZIZORED_OVERLAY_STATE",    "HOME",       "XDG_RUNTIME_DIR",
                                             "DIZIZORED_OVERLAY_OVERRIDE"};
    // Each variable is saved and then removed, so a test starts with none of them, HOME included,
    // whatever the shell that launched it had exported.
    OverlayEnvironment() {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
            ::unsetenv(name);
        }
    }
    // A name without a saved value was unset before and is unset again. One that was set but empty
    // is in the map as "" and comes back empty, since the overlay tells the two apart.
    ~OverlayEnvironment() {
        for (const char* name : kNames) {
            auto found = saved_.find(name);
            if (found == saved_.end()) ::unsetenv(name);
            else ::setenv(name, found->second.c_str(), 1);
        }
    }
    // The process environment is shared by all threads and setenv does not lock it against
    // readers, so tests call this before they start any thread.
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    std::map<std::string, std::string> saved_;
};

// The steady clock of the sources made by these tests.
std::atomic<std::uint64_t> g_test_now_us{1'000'000};
// A free function has no object to keep the time in, so the time is a global. It carries over from
// one test to the next in the same process; a test that depends on the exact value sets it first.
std::uint64_t test_now_us() { return g_test_now_us.load(); }

// The example of the line's description: every figure present.
OverlayGpuState example_state() {
    // profile_id stays empty here, so the test that reads the daemon's file adds it to its
    // expectation. The two latencies are chosen to add up: 18 + 7 gives the "LAT 25 ms" of the
    // expected lines.
    OverlayGpuState s;
    s.present_fps = "143";
    s.framegen_active = true;
    s.framegen_fps = "286";
    s.latency_ms = "18";
    s.display_latency_ms = "7";
    s.clock_mhz = "1905";
    s.voltage_mv = "875";
    s.power_w = "212";
    s.gpu_util_pct = "97";
    s.cpu_util_pct = "41";
    s.cpu_peak_thread_pct = "88";
    s.fan_pct = "55";
    s.temperature_c = "68";
    s.uv_offset_mv = "-75";
    s.profile_tier = "Balanced";
    return s;
}

// The items go in exactly as given, neither sorted nor filtered, so a test can hand the composer
// an order of its own.
OverlayTextConfig config_with(std::vector<std::string> items) { return OverlayTextConfig{true, std::move(items), 1.0}; }

std::vector<std::string> all_items() { return {kOverlayItemOrder.begin(), kOverlayItemOrder.end()}; }
std::vector<std::string> default_items() { return default_overlay_text_config(true).items; }

// The state file as the daemon writes it: 22 lines in its key order.
const char* const kDaemonStateFile =
    "version=1\nupdated_unix_ns=1700000000000000000\ngpu_index=0\nclock_mhz=1905\nvoltage_mv=912\npower_w=212\n"
    "gpu_util_pct=97\ncpu_util_pct=41\ncpu_peak_thread_pct=88\nfan_pct=55\ntemperature_c=68\nuv_offset_mv=-75\n"
    "present_fps=143\nfps_source=nvapi-base-frame-marker\nframegen_fps=286\nframegen_active=1\nlatency_ms=18\n"
    "display_latency_ms=7\nprofile_tier=Balanced\nprofile_tier_key=balanced\nprofile_id=uv-875mv-1905mhz\nadaptive=1\n";

// ---- Words and numbers ----

TEST(OverlayWords, TrueAndFalseWordsAreAsciiCaseInsensitiveAndTrimmed) {
    // Two flags and not one, because a text may be neither true nor false. Callers depend on that
    // third outcome to fall through to the next source of the setting.
    struct Case {
        const char* text;
        bool is_true;
        bool is_false;
    };
    // Each side has four words. Quotes are not removed, so "\"true\"" is neither, and a blank
    // inside a word breaks it, while blanks around it do not matter.
    const Case cases[] = {
        {"1", true, false},     {" TRUE\t", true, false}, {"Yes", true, false},  {"on\r\n", true, false},
        {"0", false, true},     {" off ", false, true},   {"FALSE", false, true}, {"No", false, true},
        {"", false, false},     {"maybe", false, false},  {"2", false, false},   {"\"true\"", false, false},
        {"o n", false, false},
        // Bytes outside ASCII are never case-folded (a Latin-1 or Turkish capital stays as it is).
        {"\xC4\xB0", false, false}, {"n\xD6", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_is_true(c.text), c.is_true) << c.text;
        EXPECT_EQ(value_is_false(c.text), c.is_false) << c.text;
    }
    // All six ASCII white space characters are cut from both ends, and the blank between a and b
    // stays.
    EXPECT_EQ(trim_ascii(" \t\v\f\r\n a b \n"), "a b");
    EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // a no-break space is not ASCII white space
}

TEST(OverlayWords, ScaleIsClampedAndFallsBackToOne) {
    // The leading number counts and the rest is ignored, so "2.5x" is 2.5 and "1,5" stops at the
    // comma and gives 1. The result is held to 0.25 through 4. Text without a number, zero,
    // negatives, nan and numbers outside the range of a double give 1, which is why "1e999" is 1
    // while the word "inf" is clamped to 4.
    const std::pair<const char*, double> cases[] = {
        {"1.5", 1.5},   {" 2 ", 2.0},  {"0.1", 0.25},  {"10", 4.0},       {"-2", 1.0},    {"\"1.5\"", 1.0},
        {"nan", 1.0},   {"2.5x", 2.5}, {"", 1.0},      {"0", 1.0},        {"+0.5", 0.5},  {"1e999", 1.0},
        {"1e-999", 1.0}, {"inf", 4.0}, {"1,5", 1.0},   {",5", 1.0},       {"+-2", 1.0},   {"x", 1.0},
    };
    // Comparing doubles with == is fine here, because every expected scale is an exact binary
    // fraction.
    for (const auto& [text, scale] : cases) EXPECT_EQ(parse_overlay_scale(text), scale) << text;
}

TEST(OverlayWords, NumbersIgnoreTheGamesLocale) {
    // A game running in a comma-decimal locale: the C library would read "1.5" as 1.
    TempDir locales;
    // The locale is built into the temporary directory, so the test does not depend on which
    // locales the machine has installed. Where localedef or its sources are absent the test is
    // skipped, not failed.
    std::string command = "localedef -i de_DE -f UTF-8 " + locales.file("de_DE.UTF-8") + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot build a de_DE locale here";
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    // setlocale changes the whole process, so LC_NUMERIC has to go back to "C" at the end or later
    // tests would parse numbers in the comma locale.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // strtod stops at the point because the decimal sign is now a comma. Without this check the
    // expectations below could pass in a locale that never took effect.
    EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale is really in force

    EXPECT_EQ(parse_overlay_scale("1.5"), 1.5);
    double rate = 0;
    EXPECT_TRUE(overlay_parse_fps_value("0.5 fps", rate));
    EXPECT_EQ(rate, 0.5);
    // Each latency loses its fraction before the sum: 18 + 7 = 25, not 25.9.
    EXPECT_EQ(overlay_combined_latency_value("18.9", "7"), "25");

    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
}

// ---- Items ----

TEST(OverlayItems, ListsKeepKnownNamesInTableOrder) {
    struct Case {
        const char* line;
        std::vector<std::string> parsed;
    };
    // The expected lists are in the order of the line, not of the table: sorting is left to
    // normalize_overlay_items. Names are trimmed, then must match exactly, and a repeated one is
    // kept once. A missing closing bracket voids the whole list, while an unclosed quote loses
    // just the name it opens.
    const Case cases[] = {
        {R"(items = ["power_w", "base_fps", "gpu_temp", "power_w"])", {"power_w", "base_fps"}},
        {R"(items=[" fan_pct ","latency_ms"] # comment)", {"fan_pct", "latency_ms"}},
        {R"(items = ["BASE_FPS"])", {}},
        {R"(items = [])", {}},
        {R"(items = ["base_fps", "fan_pct")", {}},  // no closing bracket
        {R"(items = ["base_fps", "fan_pct])", {"base_fps"}},  // unclosed quote
        {R"(items = "fan_pct", ["power_w"])", {"power_w"}},  // only between the brackets
        {R"(items = ["", "  "])", {}},
        {R"(items = [)", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_overlay_items_line(c.line), c.parsed) << c.line;

    // The table decides the order, so the user's order has no effect on the line.
    EXPECT_EQ(normalize_overlay_items({"power_w", "base_fps"}), (std::vector<std::string>{"base_fps", "power_w"}));
    EXPECT_EQ(normalize_overlay_items({"uv_offset_mv", "fan_pct", "fg_fps"}),
              (std::vector<std::string>{"fg_fps", "fan_pct", "uv_offset_mv"}));
    // When no name is known the frame rate stands in, so normalising never returns an empty list.
    EXPECT_EQ(normalize_overlay_items({"nothing"}), (std::vector<std::string>{"base_fps"}));
    EXPECT_TRUE(overlay_item_known("cpu_peak_thread_pct"));
    // Item names are matched with their case, unlike the true and false words.
    EXPECT_FALSE(overlay_item_known("Base_fps"));
    EXPECT_EQ(default_items(), (std::vector<std::string>{"base_fps", "fg_fps", "latency_ms", "clock_mhz",
                                                         "voltage_mv", "power_w", "profile"}));
}

// ---- overlay.toml ----

TEST(OverlaySettingsFile, LinesGiveEnabledItemsAndScale) {
    struct Case {
        const char* name;
        // No value means the file is not created at all, which is a different case from a file
        // with empty content.
        std::optional<std::string> content;  // none: no file
        bool env_fallback;
        OverlayTextConfig expected;
    };
    // 511 bytes without a newline, then what the old reading took for a line of its own.
    const std::string long_comment = "#" + std::string(kOverlayLineBufferBytes - 2, 'x');
    // The environment's value is combined with the file by "or": enabled = false leaves it on, yet
    // a later "enabled=no" cancels an earlier "enabled=true" within the file. An items line that
    // yields no known name leaves the default list in place, as "items = [" does when the list
    // goes on over the next lines. Keys are matched with their case, so "Enabled" is ignored. The
    // long comment fills the line buffer exactly, which puts "enabled = true" right behind the
    // cut.
    const Case cases[] = {
        {"no file", std::nullopt, false, {false, default_items(), 1.0}},
        {"no file, environment on", std::nullopt, true, {true, default_items(), 1.0}},
        {"enabled", "[overlay]\nenabled = true\n", false, {true, default_items(), 1.0}},
        {"quoted true is not true", "enabled = \"true\"\n", false, {false, default_items(), 1.0}},
        {"file cannot turn the environment off", "enabled = false\n", true, {true, default_items(), 1.0}},
        {"later line wins", "enabled=true\nscale=2\nenabled=no\nscale = 0.5\n", false, {false, default_items(), 0.5}},
        {"items in table order", "enabled=1\nitems = [\"power_w\", \"base_fps\", \"x\", \"power_w\"]\n", false,
         {true, {"base_fps", "power_w"}, 1.0}},
        {"capital names", "enabled=1\nitems = [\"BASE_FPS\"]\n", false, {true, default_items(), 1.0}},
        {"list over several lines", "enabled=1\nitems = [\n  \"fan_pct\",\n  \"power_w\",\n]\n", false,
         {true, default_items(), 1.0}},
        {"empty list keeps the default", "enabled=1\nitems = []\n", false, {true, default_items(), 1.0}},
        {"scale words", "scale = 2.5x\n", false, {false, default_items(), 2.5}},
        {"scale with quotes", "scale = \"1.5\"\n", false, {false, default_items(), 1.0}},
        {"other keys and CRLF", "Enabled = true\r\nitems_x = [\"fan_pct\"]\r\nenabled = on\r\n", false,
         {true, default_items(), 1.0}},
        {"rest of a long line is not a line", long_comment + "enabled = true\n", false, {false, default_items(), 1.0}},
    };
    for (const Case& c : cases) {
        // A directory for each case, so the case without a file cannot find the one left by the
        // case before.
        TempDir dir;
        std::string path = dir.file("overlay.toml");
        if (c.content) write_file(path, *c.content);
        OverlayTextConfig config = read_overlay_text_config_file(path.c_str(), c.env_fallback);
        EXPECT_EQ(config.enabled, c.expected.enabled) << c.name;
        EXPECT_EQ(config.items, c.expected.items) << c.name;
        EXPECT_EQ(config.scale, c.expected.scale) << c.name;
    }
}

TEST(OverlaySettingsFile, TheFirstBytesOfALongLineStillCount) {
    TempDir dir;
    std::string path = dir.file("overlay.toml");
    // 511 bytes of the line are read: the scale at its start counts, "enabled" past them does not.
    write_file(path, "scale = 3" + std::string(600, ' ') + "enabled = true\nitems = [\"fan_pct\"]\n");
    // "scale = 3" takes 9 bytes and the blanks 600, so "enabled" starts at offset 609, well past
    // the 511 bytes kept. The bytes up to the newline are dropped and reading resumes on the next
    // line, which is why the items still count.
    OverlayTextConfig config = read_overlay_text_config_file(path.c_str(), false);
    EXPECT_EQ(config.scale, 3.0);
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.items, (std::vector<std::string>{"fan_pct"}));
}

// ---- overlay-state.txt ----

TEST(OverlayStateFile, ReadsTheDaemonsLinesAndTakesTheVoltageFromTheProfileId) {
    TempDir dir;
    std::string path = dir.file("overlay-state.txt");
    write_file(path, kDaemonStateFile);
    OverlayGpuState state = read_overlay_gpu_state_file(path.c_str());
    // The expected voltage of 875 is already in the example, although the file states 912; the
    // rest of the figures match the file's text unchanged.
    OverlayGpuState expected = example_state();
    expected.profile_id = "uv-875mv-1905mhz";
    EXPECT_EQ(state.present_fps, expected.present_fps);
    EXPECT_EQ(state.framegen_fps, expected.framegen_fps);
    EXPECT_TRUE(state.framegen_active);
    EXPECT_EQ(state.latency_ms, expected.latency_ms);
    EXPECT_EQ(state.display_latency_ms, expected.display_latency_ms);
    EXPECT_EQ(state.clock_mhz, expected.clock_mhz);
    EXPECT_EQ(state.voltage_mv, "875");  // the file says 912; the profile id names 875
    EXPECT_EQ(state.power_w, expected.power_w);
    EXPECT_EQ(state.gpu_util_pct, expected.gpu_util_pct);
    EXPECT_EQ(state.cpu_util_pct, expected.cpu_util_pct);
    EXPECT_EQ(state.cpu_peak_thread_pct, expected.cpu_peak_thread_pct);
    EXPECT_EQ(state.fan_pct, expected.fan_pct);
    EXPECT_EQ(state.temperature_c, expected.temperature_c);
    EXPECT_EQ(state.uv_offset_mv, expected.uv_offset_mv);
    EXPECT_EQ(state.profile_id, expected.profile_id);
    EXPECT_EQ(state.profile_tier, "Balanced");
    // The caller's own frame rate is 0 here, so the 143 can only have come from the file.
    EXPECT_EQ(compose_overlay_line(config_with(all_items()), 0, state),
              "143 FPS 286 FG LAT 25 ms 1905 MHz 875 mV 212 W BAL GPU 97% CPU 41% CPU-T 88% FAN 55% T 68 C UV -75 mV");
}

TEST(OverlayStateFile, OddLinesAndValues) {
    struct Case {
        const char* name;
        std::string content;
        // A pointer to member lets each case name the field it checks, so a single loop serves
        // them all. It fits string fields alone, so the bool framegen_active has its own loop
        // further down.
        std::string OverlayGpuState::*field;
        std::string expected;
    };
    const std::string long_value(600, '9');
    // The 8 is the length of "power_w=". With the terminator's byte taken off, the text fills the
    // line buffer exactly, so the "clock_mhz=999" appended to it begins with the first byte that
    // is not kept.
    const std::string line_filler = "power_w=" + std::string(kOverlayLineBufferBytes - 1 - 8, '9');
    // Key and value are split at the first = and both are trimmed, so " fan_pct =3" counts while
    // "Fan_pct=1" does not. In a long line the value is cut and not refused: of 511 bytes 8 go to
    // the key, leaving 503 digits. An id replaces the voltage only if it has digits right before
    // "mv", so "curve-mv-2" keeps 912.
    const Case cases[] = {
        {"empty tier keeps Balanced", "profile_tier=\n", &OverlayGpuState::profile_tier, "Balanced"},
        {"tier trimmed", "profile_tier=  Performance \n", &OverlayGpuState::profile_tier, "Performance"},
        {"id voltage replaces the file's", "voltage_mv=912\nprofile_id=uv-900mv\n", &OverlayGpuState::voltage_mv, "900"},
        {"id without a voltage", "voltage_mv=912\nprofile_id=curve-mv-2\n", &OverlayGpuState::voltage_mv, "912"},
        {"escapes kept", "profile_id=a\\\\b\\nc\n", &OverlayGpuState::profile_id, "a\\\\b\\nc"},
        {"split at the first =", "clock_mhz = 19=05 \n", &OverlayGpuState::clock_mhz, "19=05"},
        {"last line wins", "fan_pct=1\nfan_pct=2", &OverlayGpuState::fan_pct, "2"},
        {"keys exact", "Fan_pct=1\n fan_pct =3\n", &OverlayGpuState::fan_pct, "3"},
        {"other keys ignored", "version=1\nfps_source=x\n", &OverlayGpuState::present_fps, ""},
        {"rest of a long line is skipped", line_filler + "clock_mhz=999\n", &OverlayGpuState::clock_mhz, ""},
        {"long value cut to the line buffer", "power_w=" + long_value + "\n", &OverlayGpuState::power_w,
         std::string(511 - 8, '9')},
        {"line after a long line", "x=" + long_value + "\nclock_mhz=5\n", &OverlayGpuState::clock_mhz, "5"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.file("state");
        write_file(path, c.content);
        EXPECT_EQ(read_overlay_gpu_state_file(path.c_str()).*c.field, c.expected) << c.name;
    }

    TempDir dir;
    std::string path = dir.file("state");
    // The same path is rewritten for each text and read at once, which works because this function
    // keeps nothing between calls. Without the key the flag stays false.
    for (const auto& [text, active] : std::vector<std::pair<std::string, bool>>{
             {"framegen_active=1", true}, {"framegen_active= yes", true}, {"framegen_active=0", false}, {"x=1", false}}) {
        write_file(path, text + "\n");
        EXPECT_EQ(read_overlay_gpu_state_file(path.c_str()).framegen_active, active) << text;
    }
}

TEST(OverlayStateFile, VoltageFromProfileIds) {
    // The voltage is the run of digits directly before "mv" in any case. An "mv" without digits is
    // passed over and the search goes on: "a mv 7mv" skips the first and gives 7. In "uv-m900v"
    // the letters are apart, so nothing is found.
    const std::pair<const char*, const char*> cases[] = {
        {"uv-850mv-1905mhz", "850"}, {"Curve 0.9 875mV", "875"}, {"MV900mv", "900"},  {"mv-only", ""},
        {"", ""},                    {"12MV", "12"},             {"a mv 7mv", "7"},   {"uv-m900v", ""},
    };
    for (const auto& [id, voltage] : cases) EXPECT_EQ(profile_voltage_mv_from_id(id), voltage) << id;
}

// ---- Files a game must never stall on or trust blindly ----

TEST(OverlayFiles, NothingButSmallRegularFilesIsRead) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    // No process ever opens the writing end. A plain blocking open for reading would wait here for
    // ever, and the test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string zero_link = dir.file("zero");
    fs::create_symlink("/dev/zero", zero_link);
    std::string large = dir.file("large");
    // The first line has 12 bytes, so this file is 12 bytes over the cap. It is refused as a
    // whole: the valid line at its start is not used either.
    write_file(large, "clock_mhz=1\n" + std::string(kOverlayFileMaxBytes, '#'));
    std::string at_cap = dir.file("at-cap");
    // 12 bytes of text and the cap less 12 of filler make exactly the cap, which is still
    // accepted.
    write_file(at_cap, "clock_mhz=2\n" + std::string(kOverlayFileMaxBytes - 12, '#'));

    // A FIFO without a writer, /dev/zero through a link, a directory: no lines, and no wait.
    for (const std::string& path : {fifo, zero_link, dir.path(), large, dir.file("missing")}) {
        EXPECT_EQ(open_overlay_file(path.c_str()), -1) << path;
        EXPECT_EQ(read_overlay_gpu_state_file(path.c_str()).clock_mhz, "") << path;
        // Settings that cannot be read leave enabled at the fallback passed in, here false.
        EXPECT_FALSE(read_overlay_text_config_file(path.c_str(), false).enabled) << path;
    }
    EXPECT_EQ(read_overlay_gpu_state_file(at_cap.c_str()).clock_mhz, "2");

    // A link elsewhere is followed (the user may keep the file anywhere).
    std::string link = dir.file("link");
    fs::create_symlink(at_cap, link);
    EXPECT_EQ(read_overlay_gpu_state_file(link.c_str()).clock_mhz, "2");

    int fd = open_overlay_file(at_cap.c_str());
    ASSERT_GE(fd, 0);
    // The descriptor must not be inherited by programs that the game starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Without this flag, opening a FIFO that has no writer would block before the file's type
    // could be checked.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
}

TEST(OverlayFiles, InAWorldWritableDirectoryOnlyOurOwnFilesCount) {
    TempDir dir;
    std::string shared = dir.file("shared");
    fs::create_directory(shared);
    // A separate chmod is needed because the umask would take bits away from the mode of a newly
    // created directory.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
    std::string ours = shared + "/ours.txt";
    write_file(ours, "clock_mhz=1\n");
    std::string planted = shared + "/planted.txt";
    write_file(planted, "clock_mhz=2\n");
    std::string link = shared + "/link.txt";
    // The target is our own file, which reads fine by its own name, so the refusal below can only
    // be due to the link.
    fs::create_symlink(ours, link);

    EXPECT_EQ(read_overlay_gpu_state_file(ours.c_str()).clock_mhz, "1");
    EXPECT_EQ(read_overlay_gpu_state_file(link.c_str()).clock_mhz, "");  // never through a link there
    // Giving a file to another user takes root, so for ordinary users this part does not run. Root
    // can read the file whoever owns it, so an empty result comes from the check of the owner and
    // not from a failed open.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(read_overlay_gpu_state_file(planted.c_str()).clock_mhz, "");  // another user's file
    }
}

// ---- Paths ----

TEST(OverlayPaths, RuntimeFilesFollowTheDaemonsRules) {
    struct Case {
        const char* name;
        // The variables set for this case; OverlayEnvironment has removed the other ones that the
        // overlay reads.
        std::map<std::string, std::string> env;
        std::string state_path;
        std::string override_path;
    };
    // The uid is part of the names in /tmp, so users who share that directory get files of their
    // own.
    const std::string uid = std::to_string(::getuid());
    // The order of choice is the file's own variable, then HOME, then XDG_RUNTIME_DIR, then /tmp.
    // HOME is passed over when it is empty or /root. A variable is trimmed of Unicode white space
    // as well, here a no-break space and an ideographic one, which goes further than trim_ascii.
    // If it is then blank, or is not valid UTF-8, the next choice applies. A relative path such as
    // "o" is taken as it stands.
    const Case cases[] = {
        {"variables", {{"DIZIZORED_OVERLAY_STATE", "/s/state"}, {"DIZIZORED_OVERLAY_OVERRIDE", "o"}, {"HOME", "/h"}},
         "/s/state", "o"},
        {"variable trimmed", {{"DIZIZORED_OVERLAY_STATE", " \t/s/state\xC2\xA0\n"}}, "/s/state",
         "/tmp/dizizored-overlay-override-" + uid + ".txt"},
        {"blank variable ignored", {{"DIZIZORED_OVERLAY_STATE", " \xE3\x80\x80 "}, {"HOME", "/home/u"}},
         "/home/u/.cache/dizizored/overlay-state.txt", "/home/u/.cache/dizizored/overlay-override"},
        {"variable not UTF-8 ignored", {{"DIZIZORED_OVERLAY_STATE", "/s/\xFF"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
         "/run/user/7/dizizored/overlay-state.txt", "/run/user/7/dizizored/overlay-override"},
        {"home with a slash", {{"HOME", "/home/u/"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
         "/home/u/.cache/dizizored/overlay-state.txt", "/home/u/.cache/dizizored/overlay-override"},
        {"root's home skipped", {{"HOME", "/root"}, {"XDG_RUNTIME_DIR", "/run/user/7/"}},
         "/run/user/7/dizizored/overlay-state.txt", "/run/user/7/dizizored/overlay-override"},
        {"empty home skipped", {{"HOME", ""}}, "/tmp/dizizored-overlay-" + uid + ".txt",
         "/tmp/dizizored-overlay-override-" + uid + ".txt"},
        {"nothing set", {}, "/tmp/dizizored-overlay-" + uid + ".txt", "/tmp/dizizored-overlay-override-" + uid + ".txt"},
    };
    for (const Case& c : cases) {
        // Created inside the loop so that its destructor clears one case's variables before the
        // next case sets its own.
        OverlayEnvironment env;
        for (const auto& [name, value] : c.env) env.set(name.c_str(), value);
        EXPECT_EQ(overlay_runtime_path(kOverlayStateFile), c.state_path) << c.name;
        EXPECT_EQ(overlay_runtime_path(kOverlayOverrideFile), c.override_path) << c.name;
    }
}

TEST(OverlayPaths, SettingsFileInTheHomeConfigDirectory) {
    TempDir home;
    OverlayEnvironment env;
    // Without a usable home there is no settings path, and unlike the runtime files there is no
    // substitute in /tmp.
    EXPECT_EQ(overlay_config_path(), "");
    env.set("HOME", "/root");
    EXPECT_EQ(overlay_config_path(), "");
    env.set("HOME", home.path());
    // As long as neither spelling exists, the path with the capital letter is returned. Creating
    // the lower-case file below switches the answer to that one.
    EXPECT_EQ(overlay_config_path(), home.file(".config/Dizizored/overlay.toml"));  // no file yet
    write_file(home.file(".config/dizizored/overlay.toml"), "");
    EXPECT_EQ(overlay_config_path(), home.file(".config/dizizored/overlay.toml"));
    // The variable is used as given, without a look at whether the file exists, and it goes before
    // the home directory.
    env.set("DIZIZORED_OVERLAY_CONFIG", "/etc/x.toml");
    EXPECT_EQ(overlay_config_path(), "/etc/x.toml");
}

// ---- The switch and the caches ----

struct SwitchCase {
    const char* name;
    std::map<std::string, std::string> env;
    // No value means no override file, while "" means an empty one. Both leave the decision to the
    // environment and the settings.
    std::optional<std::string> override_file;
    std::optional<std::string> settings_file;
    // The result of enabled(), which is on unless the override or the environment says off.
    bool overlay_enabled;
    // The enabled flag of config(), which needs a clear "on" from the override, the environment or
    // the settings. With nothing set the first result is true and this one is false.
    bool line_enabled;
};

TEST(OverlaySwitch, EnvironmentOverrideAndSettingsDecideTogether) {
    // The override beats the environment, and the environment's "off" beats the settings. Just the
    // first line of the override counts, so "  TRUE  \nfalse\n" is on. A word that is neither true
    // nor false passes the decision on. DIZIZORED_OVERLAY hides DZ_OVERLAY as soon as it exists,
    // even when empty, so the "off" in the short name is not seen in that case.
    const SwitchCase cases[] = {
        {"nothing set", {}, std::nullopt, std::nullopt, true, false},
        {"settings on", {}, std::nullopt, "enabled = true", true, true},
        {"environment off beats settings", {{"DIZIZORED_OVERLAY", " Off "}}, std::nullopt, "enabled = true", false, false},
        {"environment on without settings", {{"DIZIZORED_OVERLAY", "on"}}, std::nullopt, std::nullopt, true, true},
        {"short name", {{"DZ_OVERLAY", "YES"}}, std::nullopt, std::nullopt, true, true},
        {"short name off", {{"DZ_OVERLAY", "0"}}, std::nullopt, "enabled = true", false, false},
        {"empty long name hides the short one", {{"DIZIZORED_OVERLAY", ""}, {"DZ_OVERLAY", "off"}}, std::nullopt,
         "enabled = true", true, true},
        {"other word is neither", {{"DIZIZORED_OVERLAY", "maybe"}}, std::nullopt, std::nullopt, true, false},
        {"override on beats environment off", {{"DIZIZORED_OVERLAY", "0"}}, "  TRUE  \nfalse\n", std::nullopt, true, true},
        {"override off beats everything", {{"DIZIZORED_OVERLAY", "1"}}, "off", "enabled = true", false, false},
        {"override other word is none", {{"DIZIZORED_OVERLAY", "0"}}, "maybe\n", std::nullopt, false, false},
        {"empty override is none", {}, "", "enabled = 1", true, true},
    };
    for (const SwitchCase& c : cases) {
        TempDir dir;
        OverlayEnvironment env;
        env.set("HOME", dir.path());
        // Pointing the override into the test's directory keeps a real override of the user who
        // runs the tests out of the result.
        env.set("DIZIZORED_OVERLAY_OVERRIDE", dir.file("override"));
        for (const auto& [name, value] : c.env) env.set(name.c_str(), value);
        if (c.override_file) write_file(dir.file("override"), *c.override_file);
        if (c.settings_file) write_file(dir.file(".config/dizizored/overlay.toml"), *c.settings_file);

        // A new source for each case, because a source remembers the environment's word from its
        // first call. It has to be created after the variables and files are in place.
        OverlayTextSource source(test_now_us);
        EXPECT_EQ(source.enabled(), c.overlay_enabled) << c.name;
        OverlayTextConfig config = source.config(1);
        EXPECT_EQ(config.enabled, c.line_enabled) << c.name;
        EXPECT_EQ(config.items, default_items()) << c.name;
    }
}

TEST(OverlaySwitch, EnvironmentIsReadOnceAndTheOverrideAtMostOnceASecond) {
    TempDir dir;
    OverlayEnvironment env;
    env.set("DIZIZORED_OVERLAY", "off");
    env.set("DIZIZORED_OVERLAY_OVERRIDE", dir.file("override"));
    // Sets a known start, since an earlier test may have left another time in the shared clock.
    g_test_now_us = 5'000'000;
    OverlayTextSource source(test_now_us);
    // This first call reads both the environment's word and the override, which does not exist
    // yet, and starts the one-second wait.
    EXPECT_FALSE(source.enabled());

    env.set("DIZIZORED_OVERLAY", "on");  // too late: the word was read on the first call
    write_file(dir.file("override"), "on\n");
    // One microsecond short of a second: the override already says "on", but the remembered answer
    // still holds. The next microsecond completes the second, and the file is read.
    g_test_now_us += 999'999;
    EXPECT_FALSE(source.enabled());
    g_test_now_us += 1;
    EXPECT_TRUE(source.enabled());

    // The override's path is fixed by the first read.
    env.set("DIZIZORED_OVERLAY_OVERRIDE", dir.file("elsewhere"));
    // Two seconds are enough for a new read. Had the new path been used, its missing file would
    // have brought back the environment's "off".
    g_test_now_us += 2'000'000;
    EXPECT_TRUE(source.enabled());
    // With the override gone the answer falls back to the environment's word as first read, "off",
    // although the variable now says "on".
    fs::remove(dir.file("override"));
    g_test_now_us += 2'000'000;
    EXPECT_FALSE(source.enabled());
    write_file(dir.file("override"), "on\n");
    // The last read was at 10'000'000 and the clock now shows 9'999'999. Had the time stood still,
    // the answer would have stayed cached and the new file would not have been seen yet.
    g_test_now_us -= 1;  // the clock went back: read again
    EXPECT_TRUE(source.enabled());
}

TEST(OverlayCaches, SettingsAreReadAgainAfter250Milliseconds) {
    TempDir dir;
    OverlayEnvironment env;
    env.set("DIZIZORED_OVERLAY_CONFIG", dir.file("overlay.toml"));
    env.set("DIZIZORED_OVERLAY_OVERRIDE", dir.file("override"));
    write_file(dir.file("overlay.toml"), "enabled=1\nscale=2\n");
    OverlayTextSource source(test_now_us);
    // user_scale() reads no file itself. It reports the scale that config() last loaded, and 1
    // before the first load.
    EXPECT_EQ(source.user_scale(), 1.0);

    // config() takes the time from its caller, so the source's own clock plays no part in this
    // test.
    const std::uint64_t start = 10'000'000;
    EXPECT_EQ(source.config(start).scale, 2.0);
    EXPECT_EQ(source.user_scale(), 2.0);
    replace_file(dir.file("overlay.toml"), "enabled=1\nscale=3\nitems=[\"fan_pct\"]\n");
    // The wait is 250'000 microseconds, and the new file is picked up when exactly that much has
    // passed, not one microsecond sooner.
    EXPECT_EQ(source.config(start + 249'999).scale, 2.0);
    OverlayTextConfig fresh = source.config(start + 250'000);
    EXPECT_EQ(fresh.scale, 3.0);
    EXPECT_EQ(fresh.items, (std::vector<std::string>{"fan_pct"}));
    EXPECT_EQ(source.user_scale(), 3.0);

    replace_file(dir.file("overlay.toml"), "enabled=1\nscale=0.5\n");
    // The wait is counted from the last read, at start + 250'000, so one microsecond later the
    // scale is still 3.
    EXPECT_EQ(source.config(start + 250'001).scale, 3.0);
    // This time lies before the last read. It leads to a new read at once; otherwise a clock set
    // back could hold stale settings for a long time.
    EXPECT_EQ(source.config(start).scale, 0.5);  // the clock went back
}

TEST(OverlayCaches, TheLineIsRebuiltAfter250MillisecondsOrWhenTheClockGoesBack) {
    TempDir dir;
    OverlayEnvironment env;
    env.set("DIZIZORED_OVERLAY", "1");
    env.set("DIZIZORED_OVERLAY_CONFIG", dir.file("overlay.toml"));
    env.set("DIZIZORED_OVERLAY_STATE", dir.file("state"));
    env.set("DIZIZORED_OVERLAY_OVERRIDE", dir.file("override"));
    write_file(dir.file("overlay.toml"), "items = [\"base_fps\", \"clock_mhz\"]\n");
    OverlayTextSource source(test_now_us);

    std::string line;
    const std::uint64_t start = 50'000'000;
    // There is no state file yet, so the frame rate is the caller's 140 and the clock speed is
    // missing.
    source.cached_line(140, start, line);
    EXPECT_EQ(line, "140 FPS n/a MHz");
    replace_file(dir.file("state"), "clock_mhz=1905\n");
    // A cached line ignores the rate passed in as well: the 60 does not show until the line is
    // rebuilt.
    source.cached_line(60, start + 249'999, line);
    EXPECT_EQ(line, "140 FPS n/a MHz");
    source.cached_line(60, start + 250'000, line);
    EXPECT_EQ(line, "60 FPS 1905 MHz");
    // The time goes back from start + 250'000 to start + 1, so the line is rebuilt with the new
    // rate of 61 without any wait.
    source.cached_line(61, start + 1, line);
    EXPECT_EQ(line, "61 FPS 1905 MHz");
    // build_line works from the state handed to it, so the 1905 in the file does not appear, but
    // it still uses the items of the settings file.
    EXPECT_EQ(source.build_line(7, OverlayGpuState{}, start + 1), "7 FPS n/a MHz");
}

TEST(OverlayCaches, ManyPresentingThreadsWhileTheDaemonReplacesTheFile) {
    TempDir dir;
    OverlayEnvironment env;
    env.set("DIZIZORED_OVERLAY", "on");
    env.set("DIZIZORED_OVERLAY_CONFIG", dir.file("overlay.toml"));
    env.set("DIZIZORED_OVERLAY_STATE", dir.file("state"));
    env.set("DIZIZORED_OVERLAY_OVERRIDE", dir.file("override"));
    write_file(dir.file("overlay.toml"), "items = [\"clock_mhz\"]\n");
    write_file(dir.file("state"), "clock_mhz=1\n");
    // The real clock drives enabled(), while the lines below run on the made-up time in clock_us.
    OverlayTextSource source(now_monotonic_us);
    // Shared by all presenters. Each call moves it on by 100 ms, so the cache expires about every
    // third call, and threads that arrive out of order also exercise the path for a clock that
    // goes back.
    std::atomic<std::uint64_t> clock_us{1};

    std::atomic<bool> stop{false};
    // The value alternates between 1 and 2, and each file is renamed into place whole. A presenter
    // that sees "n/a MHz" or any other text has therefore found a mixed or broken line.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) replace_file(dir.file("state"), "clock_mhz=" + std::to_string(i % 2 + 1) + "\n");
        stop = true;
    });
    std::vector<std::thread> presenters;
    // The threads just count what is wrong, and the main thread checks the total after joining
    // them.
    std::atomic<int> unexpected{0};
    for (int t = 0; t < 4; ++t) {
        presenters.emplace_back([&] {
            std::string line;
            while (!stop) {
                source.cached_line(60, clock_us += 100'000, line);
                if (line != "1 MHz" && line != "2 MHz") ++unexpected;
                // The environment says on and the settings file has no scale, so both answers have
                // to stay the same through every reload.
                if (!source.enabled() || source.user_scale() != 1.0) ++unexpected;
            }
        });
    }
    // The writer sets stop as its last act, so joining it first means the presenters are on their
    // way out. All of them must be joined before the locals they hold by reference go away.
    writer.join();
    for (std::thread& presenter : presenters) presenter.join();
    EXPECT_EQ(unexpected, 0);
}

// ---- The line ----

TEST(OverlayLine, ExampleLines) {
    EXPECT_EQ(compose_overlay_line(config_with(all_items()), 0, example_state()),
              "143 FPS 286 FG LAT 25 ms 1905 MHz 875 mV 212 W BAL GPU 97% CPU 41% CPU-T 88% FAN 55% T 68 C UV -75 mV");
    EXPECT_EQ(compose_overlay_line(config_with(default_items()), 0, example_state()),
              "143 FPS 286 FG LAT 25 ms 1905 MHz 875 mV 212 W BAL");
    // An empty state uses the caller's rate. Frame generation and latency are left out, the clock,
    // voltage and power show "n/a", and the tier starts as Balanced, hence BAL.
    EXPECT_EQ(compose_overlay_line(config_with(default_items()), 140, OverlayGpuState{}),
              "140 FPS n/a MHz n/a mV n/a W BAL");
    EXPECT_EQ(compose_overlay_line(config_with(default_items()), 0, OverlayGpuState{}),
              "n/a FPS n/a MHz n/a mV n/a W BAL");
    // The two CPU items show a placeholder when they have no value, while GPU load, fan,
    // temperature and offset are dropped from the line.
    EXPECT_EQ(compose_overlay_line(config_with(all_items()), 0, OverlayGpuState{}),
              "n/a FPS n/a MHz n/a mV n/a W BAL CPU --% CPU-T --%");
    // When every chosen item is left out, this text takes the place of an empty line, so an
    // overlay that is on still shows something. A disabled one gives "" below.
    EXPECT_EQ(compose_overlay_line(config_with({"fan_pct", "temperature_c"}), 0, OverlayGpuState{}), "DZ WAITING");
    OverlayTextConfig disabled = config_with(all_items());
    disabled.enabled = false;
    EXPECT_EQ(compose_overlay_line(disabled, 60, example_state()), "");
}

// One item's part for a state changed by one field.
struct PartCase {
    const char* item;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(OverlayGpuState&);
    const char* part;  // "" when the item is left out
};

TEST(OverlayLine, EachItemsPartForOddValues) {
    // Latencies are read as 32-bit numbers and added in a wider type: 2147483647 twice gives
    // 4294967294. If the first is unreadable the part is dropped; if the second is, it counts as
    // absent, so 18 stays 18. An offset that can be read gets a sign, other text is shown as it
    // is. A tier without a short form is put in upper case and cut to six bytes, so "DEFAULT"
    // becomes "DEFAUL"; bytes outside ASCII stay unchanged.
    const PartCase cases[] = {
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = "n/a"; }, ""},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = "0"; }, ""},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = "-5"; }, ""},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = ""; }, ""},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = "nan"; }, ""},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = "120fps"; }, "120 FG"},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_fps = " 119.5 FPS "; }, "119.5 FG"},
        {"fg_fps", [](OverlayGpuState& s) { s.framegen_active = false; }, ""},
        {"base_fps", [](OverlayGpuState& s) { s.present_fps = "143.6"; }, "143.6 FPS"},
        {"base_fps", [](OverlayGpuState& s) { s.present_fps = "90 fps"; }, "90 fps"},
        {"base_fps", [](OverlayGpuState& s) { s.present_fps = "fps"; }, "fps"},
        {"base_fps", [](OverlayGpuState& s) { s.present_fps = "n/a"; }, "n/a FPS"},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "n/a"; s.display_latency_ms = "9"; }, ""},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "12 ms"; s.display_latency_ms = ""; }, "LAT 12 ms"},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "abc"; }, ""},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "18.9"; s.display_latency_ms = ""; }, "LAT 18 ms"},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "-3"; s.display_latency_ms = "5"; }, "LAT 2 ms"},
        {"latency_ms", [](OverlayGpuState& s) { s.display_latency_ms = "x"; }, "LAT 18 ms"},
        // Beyond 32 bits the number is not read (the same with 32-bit and 64-bit longs).
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "3000000000"; }, ""},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "2147483647"; s.display_latency_ms = "2147483647"; },
         "LAT 4294967294 ms"},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "-2147483648"; s.display_latency_ms = "-2147483648"; },
         "LAT -4294967296 ms"},
        {"latency_ms", [](OverlayGpuState& s) { s.latency_ms = "18"; s.display_latency_ms = "99999999999"; }, "LAT 18 ms"},
        {"clock_mhz", [](OverlayGpuState& s) { s.clock_mhz = ""; }, "n/a MHz"},
        {"voltage_mv", [](OverlayGpuState& s) { s.voltage_mv = "n/a"; }, "n/a mV"},
        {"power_w", [](OverlayGpuState& s) { s.power_w = ""; }, "n/a W"},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "-50mV"; }, "UV -50 mV"},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "25"; }, "UV +25 mV"},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "25 mv"; }, "UV +25 mV"},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "0"; }, "UV +0 mV"},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "auto"; }, "UV auto mV"},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "n/a"; }, ""},
        {"uv_offset_mv", [](OverlayGpuState& s) { s.uv_offset_mv = "99999999999"; }, "UV 99999999999 mV"},
        {"temperature_c", [](OverlayGpuState& s) { s.temperature_c = "68C"; }, "T 68C C"},
        {"temperature_c", [](OverlayGpuState& s) { s.temperature_c = "68 c"; }, "T 68 c"},
        {"temperature_c", [](OverlayGpuState& s) { s.temperature_c = " "; }, ""},
        {"gpu_util_pct", [](OverlayGpuState& s) { s.gpu_util_pct = "97%"; }, "GPU 97%"},
        {"gpu_util_pct", [](OverlayGpuState& s) { s.gpu_util_pct = "N/A"; }, ""},
        {"cpu_util_pct", [](OverlayGpuState& s) { s.cpu_util_pct = ""; }, "CPU --%"},
        {"cpu_peak_thread_pct", [](OverlayGpuState& s) { s.cpu_peak_thread_pct = "n/a"; }, "CPU-T --%"},
        {"fan_pct", [](OverlayGpuState& s) { s.fan_pct = ""; }, ""},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = "performance"; }, "PERF"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = "Efficiency"; }, "EFF"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = " Stock "; }, "DEF"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = "STOCK"; }, "STOCK"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = "DEFAULT"; }, "DEFAUL"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = ""; }, "DEF"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = "custom2"; }, "CUSTOM"},
        {"profile", [](OverlayGpuState& s) { s.profile_tier = "\xE9t\xE9"; }, "\xE9T\xE9"},
    };
    for (const PartCase& c : cases) {
        // A new state for each case, so that one change cannot affect the next. The other figures
        // stay valid: with latency_ms = "abc" the display latency is still 7, and the part is
        // dropped all the same.
        OverlayGpuState state = example_state();
        c.change(state);
        // A second item tells a part left out from a line that has no part at all.
        bool alone = std::string_view(c.item) == "clock_mhz";
        std::vector<std::string> items{c.item};
        if (!alone) items.emplace_back("clock_mhz");
        std::string line = compose_overlay_line(config_with(items), 0, state);
        std::string expected = c.part;
        // Appending to an empty text adds no blank, so a part that was left out must give exactly
        // "1905 MHz". The clock comes last even after voltage_mv, which precedes it in neither the
        // table nor the default list: the composer keeps the order it is given.
        if (!alone) append_overlay_part(expected, "1905 MHz");
        EXPECT_EQ(line, expected) << c.item << " / " << c.part;
    }
}

TEST(OverlayLine, OwnFrameRateIsTheRoundedMedianOfRecentFrames) {
    FrameTimeHistory history;
    // A frame time of 0 is not stored, which avoids a division by zero, and with no frames at all
    // the rate is 0.
    EXPECT_EQ(median_fps_from_present_frametime_locked(history, 0), 0u);
    EXPECT_EQ(history.filled, 0u);
    // 1'000'000 / 16'000 is 62.5 and rounds up to 63. With 17'000 added the upper of the two is
    // used, 58.8, so 59. The 100'000 of a single long frame leaves 17'000 in the middle, and the
    // rate does not move.
    EXPECT_EQ(median_fps_from_present_frametime_locked(history, 16'000), 63u);
    EXPECT_EQ(median_fps_from_present_frametime_locked(history, 17'000), 59u);  // upper middle of two
    EXPECT_EQ(median_fps_from_present_frametime_locked(history, 100'000), 59u);

    FrameTimeHistory steady;
    EXPECT_EQ(median_fps_from_present_frametime_locked(steady, 16'667), 60u);
    FrameTimeHistory fast;
    EXPECT_EQ(median_fps_from_present_frametime_locked(fast, 6'993), 143u);
    FrameTimeHistory slow;
    // Even the largest frame time has to give 0 without the rounding overflowing.
    EXPECT_EQ(median_fps_from_present_frametime_locked(slow, UINT64_MAX), 0u);

    // 120 slots: the 121st frame replaces the oldest.
    FrameTimeHistory ring;
    // The two halves fill the ring exactly, so the next index is back at 0. The next frame
    // overwrites slot 0, which held 10'000, leaving 59 short and 61 long times; the median is
    // 20'000, or 50 frames per second.
    for (int i = 0; i < 60; ++i) median_fps_from_present_frametime_locked(ring, 10'000);
    for (int i = 0; i < 60; ++i) median_fps_from_present_frametime_locked(ring, 20'000);
    EXPECT_EQ(ring.filled, 120u);
    EXPECT_EQ(ring.next_index, 0u);
    EXPECT_EQ(median_fps_from_present_frametime_locked(ring, 20'000), 50u);
    EXPECT_EQ(ring.next_index, 1u);
    EXPECT_EQ(ring.frametimes_us[0], 20'000u);
}

TEST(OverlayLine, ValueTexts) {
    // The state's text goes first, then the caller's rate if the text is blank, and a rate of 0
    // counts as unknown.
    EXPECT_EQ(overlay_fps_value_text("", 0), "n/a FPS");
    EXPECT_EQ(overlay_fps_value_text(" ", 144), "144 FPS");
    EXPECT_EQ(overlay_fps_value_text("", UINT64_MAX), "18446744073709551615 FPS");
    // A text that already ends in "fps", in any case, keeps its own unit. "ps" is too short to
    // hold it and gets " FPS" added.
    EXPECT_EQ(overlay_fps_value_text("60FPS", 1), "60FPS");
    EXPECT_EQ(overlay_fps_value_text("ps", 1), "ps FPS");
    OverlayGpuState state;
    EXPECT_EQ(overlay_framegen_fps_text(0, state), "n/a");
    // The rate passed in stands in only for an empty figure. Once the state has a text, as " fps"
    // below, stripping the unit may leave nothing, and the result is "n/a" and not 90.
    EXPECT_EQ(overlay_framegen_fps_text(90, state), "90");
    state.framegen_fps = " fps";
    EXPECT_EQ(overlay_framegen_fps_text(90, state), "n/a");
    state.framegen_fps = "x fps";
    EXPECT_EQ(overlay_framegen_fps_text(90, state), "x");
    // Here just a truly empty text counts as missing, so a blank is returned unchanged.
    // overlay_value_missing on the next line trims first and accepts "n/a" in any case.
    EXPECT_EQ(overlay_value_or_na(" "), " ");
    EXPECT_TRUE(overlay_value_missing(" N/A "));
    // The text already ends in the unit, so it is trimmed and no second one is added.
    EXPECT_EQ(overlay_optional_value(" 97 % ", "%"), "97 %");
    // Nothing is left once the unit is removed, and the empty result lets the caller drop the
    // part.
    EXPECT_EQ(overlay_signed_value("mV"), "");
    // The text is read as a number before it is signed, so the minus of "-0" is lost and zero gets
    // a plus.
    EXPECT_EQ(overlay_signed_value("-0"), "+0");
    EXPECT_EQ(overlay_signed_value("+7"), "+7");
    std::string line;
    // An empty part adds neither text nor a blank, so items left out at the start or in the middle
    // leave no stray spaces in the line.
    append_overlay_part(line, "");
    append_overlay_part(line, "a");
    append_overlay_part(line, "");
    append_overlay_part(line, "b");
    EXPECT_EQ(line, "a b");
}

}  // namespace
