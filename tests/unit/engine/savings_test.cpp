/*
 * Checks where the energy savings totals are stored, how they are read back and how they are
 * written. Loading turns a missing, malformed or unsuitable file into zero totals, while writing
 * reports an error and leaves no temporary file behind. The logged write adds a retry on top,
 * driven by the changed flag in SavingsAccounting. Checks that need another environment or their
 * own stderr run in a child process, and files are kept in a TempDir for each test.
 */
#include "engine/savings.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "supervisor/savings_file_cache.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"

namespace {

using vztest::read_file;
using vztest::TempDir;
using vztest::write_file;

// Runs body in a child process with VUZAZAZIDE_SAVINGS_STATE_FILE set (or unset when null);
// 0 when every check held.
int in_child_with_savings_env(const char* value, const std::function<bool()>& body) {
    // Null and "" are different inputs here: null removes the variable, while "" leaves it present
    // but empty.
    vztest::EnvChanges env;
    if (value) env.set["VUZAZAZIDE_SAVINGS_STATE_FILE"] = value;
    else env.unset.push_back("VUZAZAZIDE_SAVINGS_STATE_FILE");
    // The child has its own memory, so the verdict comes back as text; an answer other than "held"
    // counts as a failure.
    return vztest::run_in_child(env, [&] { return std::string(body() ? "held" : "broken"); }) == "held" ? 0 : 1;
}

// A set path is used as it is, and the live file is that path plus ".live". An empty value acts
// like an unset one: the two files then go to separate default directories.
TEST(SavingsPaths, FollowTheEnvironment) {
    struct Case {
        const char* value;
        const char* persistent;
        const char* live;
    };
    const Case cases[] = {
        {"/tmp/s.json", "/tmp/s.json", "/tmp/s.json.live"},
        {"", "/var/lib/dizizored/energy-savings.json", "/run/dizizored/energy-savings-live.json"},
        {nullptr, "/var/lib/dizizored/energy-savings.json", "/run/dizizored/energy-savings-live.json"},
    };
    for (const auto& c : cases) {
        // The body returns a bool instead of using EXPECT, since a failure recorded inside the
        // child would not reach this process's test result.
        EXPECT_EQ(in_child_with_savings_env(c.value, [&] {
                      return savings_state_path() == c.persistent && savings_live_state_path() == c.live;
                  }),
                  0)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(SavingsLoad, ReadsKnownKeysAndTreatsEveryProblemAsZeros) {
    struct Case {
        const char* content;
        SavingsTotals expected;
    };
    // An absent key stays zero and an unknown key is ignored, but one bad value or stray text
    // discards the whole file: {"format_version":1} followed by x gives version 0, not 1. The
    // value 4294967296 is 2^32, one more than a 32-bit unsigned number can hold.
    const Case cases[] = {
        {R"({"format_version":1,"active_seconds":12.5,"saved_watt_seconds":406.25})", {1, 12.5, 406.25}},
        {R"({"active_seconds":10})", {0, 10.0, 0.0}},
        {R"({"format_version":1,"active_seconds":5,"saved_watt_seconds":20,"note":"x"})", {1, 5.0, 20.0}},
        {" {\"format_version\":1} \n", {1, 0.0, 0.0}},
        {R"({"format_version":"1"})", {}},
        {R"({"active_seconds":null})", {}},
        {R"({"format_version":-1})", {}},
        {R"({"format_version":1.5})", {}},
        {R"({"format_version":4294967296})", {}},
        {R"({"format_version":1,"active_seconds":)", {}},
        {R"({"format_version":1} x)", {}},
        {"", {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir.file("s.json"), c.content);
        EXPECT_EQ(load_savings_state(dir.file("s.json")), c.expected) << c.content;
    }
    EXPECT_EQ(load_savings_state(dir.file("missing.json")), SavingsTotals{});

    // A FIFO or a device in the file's place reads as zeros at once.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(load_savings_state(dir.file("fifo.json")), SavingsTotals{});
    // /dev/zero never reaches an end, so reading it to the end would not finish. The link also
    // shows that the check applies to what the path leads to.
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.json").c_str()), 0);
    EXPECT_EQ(load_savings_state(dir.file("zero.json")), SavingsTotals{});
    // The JSON is 20 bytes long, so the file has 70020, over the limit of 65536. Trailing space is
    // otherwise accepted, so without the limit this would load as version 1.
    std::string padded = R"({"format_version":1})" + std::string(70000, ' ');
    write_file(dir.file("padded.json"), padded);
    EXPECT_EQ(load_savings_state(dir.file("padded.json")), SavingsTotals{});
}

// A file that cannot be a savings file is named in one WARN, however often it is read, whether
// the engine reads it or the status answer's cache; a missing or malformed file stays silent.
TEST(SavingsLoad, WarnsOnceForEachFileThatIsNotARegularFileOrTooLarge) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.json").c_str()), 0);
    write_file(dir.file("padded.json"), R"({"format_version":1})" + std::string(70000, ' '));
    write_file(dir.file("broken.json"), "{");
    // Has a name of its own because it is read through the cache alone; its warning therefore
    // cannot come from load_savings_state.
    ASSERT_EQ(::mkfifo(dir.file("status-fifo.json").c_str(), 0600), 0);
    const std::string log = dir.file("log");
    // In a child, stderr can be pointed at the log file without touching the stderr of the test
    // program.
    std::string done = vztest::run_in_child({}, [&] {
        int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        SavingsFileCache cache;
        // Three rounds within one process, with one cache, so a repeated warning would show up as
        // an extra line.
        for (int round = 0; round < 3; ++round) {
            for (const char* name : {"fifo.json", "zero.json", "padded.json", "broken.json", "missing.json"}) {
                (void)load_savings_state(dir.file(name));
            }
            (void)cache.totals(dir.file("status-fifo.json"));
        }
        return "done";
    });
    ASSERT_EQ(done, "done");
    std::string text = read_file(log);
    std::vector<std::string> warnings;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        // Drops the timestamp in front of the level. For a line without " WARN " find returns
        // npos, and adding 1 wraps to 0, so the whole line is kept and makes the comparison fail
        // visibly.
        warnings.push_back(line.substr(line.find(" WARN ") + 1));
    }
    auto warning = [&](const char* name, const std::string& problem) {
        return "WARN vuzazazide: energy savings state file " + dir.file(name) + " is ignored (" + problem +
               "): it counts as zero";
    };
    // The order is that of the first round, with the cache's file last. broken.json and
    // missing.json were read just as often and must not appear.
    EXPECT_EQ(warnings, (std::vector<std::string>{warning("fifo.json", "not a regular file"),
                                                  warning("zero.json", "not a regular file"),
                                                  warning("padded.json", "larger than 65536 bytes"),
                                                  warning("status-fifo.json", "not a regular file")}))
        << text;
}

TEST(SavingsWrite, WritesCompactJsonAtomicallyOwnerOnly) {
    TempDir dir;
    // Neither new nor new/dir exists yet, so the write has to create both.
    std::string path = dir.file("new/dir/s.json");
    ASSERT_TRUE(write_savings_state(path, {1, 12.5, 406.25}).ok());
    EXPECT_EQ(read_file(path), R"({"format_version":1,"active_seconds":12.5,"saved_watt_seconds":406.25})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Writes over the existing file, and with a very large number, which must come back from the
    // text exactly equal.
    ASSERT_TRUE(write_savings_state(path, {1, 20.0, 1e300}).ok());
    EXPECT_EQ(load_savings_state(path), (SavingsTotals{1, 20.0, 1e300}));
    // Only the target is left in the directory: no temporary file.
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.file("new/dir"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(SavingsWrite, FailuresLeaveTheOldFileAndNoTemporary) {
    EXPECT_EQ(write_savings_state("/", {}).error(), "savings state path has no parent");

    TempDir dir;
    // The target is a non-empty directory: the rename fails and the temporary is removed.
    std::filesystem::create_directories(dir.file("target/inner"));
    // The sole entry expected in the parent afterwards is target itself; a leftover temporary file
    // beside it would raise the count to 2.
    auto renamed = write_savings_state(dir.file("target"), {1, 1.0, 1.0});
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().rfind("failed to persist temporary file: ", 0), 0u) << renamed.error();
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    // A parent that is a regular file cannot be created.
    write_file(dir.file("plain"), "x");
    auto created = write_savings_state(dir.file("plain/s.json"), {});
    ASSERT_FALSE(created.ok());
    // Error 20 is ENOTDIR on Linux: a component of the path is not a directory.
    EXPECT_NE(created.error().find("(os error 20)"), std::string::npos) << created.error();
}

// The first two calls fail in the same way but give one log line. changed stays true after a
// failure, which is what makes the next call try again.
TEST(SavingsWrite, LoggedWriteLogsFirstFailureOnceAndRetriesUntilSuccess) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    SavingsAccounting accounting;
    accounting.persistent_path = dir.file("plain/s.json");
    accounting.totals = {1, 2.0, 3.0};
    accounting.changed = true;
    testing::internal::CaptureStderr();
    write_savings_state_logged(accounting);
    write_savings_state_logged(accounting);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(accounting.changed);
    EXPECT_TRUE(accounting.logged);
    std::string expected = "ERROR vuzazazide: energy savings state write failed (" + dir.file("plain/s.json") + "): ";
    auto first = log.find(expected);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(expected, first + 1), std::string::npos) << log;

    // Stands for the obstacle going away: the totals kept through both failures are written by the
    // next call, which then clears changed.
    accounting.persistent_path = dir.file("ok/s.json");
    write_savings_state_logged(accounting);
    EXPECT_FALSE(accounting.changed);
    EXPECT_EQ(load_savings_state(accounting.persistent_path), (SavingsTotals{1, 2.0, 3.0}));

    // Nothing changed: nothing is written.
    std::filesystem::remove(accounting.persistent_path);
    write_savings_state_logged(accounting);
    EXPECT_FALSE(std::filesystem::exists(accounting.persistent_path));
}

}  // namespace
