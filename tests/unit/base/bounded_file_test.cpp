/*
 * Checks the bounded file reader against real files, a FIFO and symbolic links in a scratch
 * directory, and the /proc stat parser against fixed lines of text. The file tests share a fixture
 * that makes the directory before each test and deletes it afterwards. The parser tests need no
 * files: they walk tables of a line or field number with the expected result, where an empty
 * optional means that nothing could be read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/bounded_file.hpp"
#include "base/proc_stat.hpp"

namespace {

class BoundedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("bounded-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the link to
    // /dev/zero leaves the device alone.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(BoundedFileTest, ReadsRegularFilesUpToTheCapOnly) {
    // The temporary stream closes at the end of this statement, so the five bytes are in the file
    // before it is read.
    std::ofstream(path("small")) << "12345";
    // The cap is inclusive: five bytes pass a cap of 5 and fail a cap of 4.
    EXPECT_EQ(*read_bounded_file(path("small"), {.max_bytes = 5}), "12345");
    auto over = read_bounded_file(path("small"), {.max_bytes = 4});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "larger than 4 bytes");
}

TEST_F(BoundedFileTest, RefusesFifosAndDevicesWithoutBlocking) {
    // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    auto fifo = read_bounded_file(path("fifo"), {.max_bytes = 64});
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "not a regular file");

    // The link is followed by default, so the refusal concerns the device behind it, whose data
    // never ends.
    std::filesystem::create_symlink("/dev/zero", path("zero"));
    auto zero = read_bounded_file(path("zero"), {.max_bytes = 64});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "not a regular file");
}

TEST_F(BoundedFileTest, MissingFilesAndFinalLinks) {
    // Absence is a success holding an empty optional here, but a failure for read_bounded_file
    // below.
    auto absent = read_bounded_file_if_present(path("absent"), {.max_bytes = 64});
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_FALSE(read_bounded_file(path("absent"), {.max_bytes = 64}));

    std::ofstream(path("target")) << "x";
    std::filesystem::create_symlink(path("target"), path("link"));
    EXPECT_EQ(*read_bounded_file(path("link"), {.max_bytes = 64}), "x");
    EXPECT_FALSE(read_bounded_file(path("link"), {.max_bytes = 64, .follow_final_link = false}));
}

// A process name may itself hold blanks and parentheses, so counting starts after the last ")".
// The start time is the 20th field from there, the state being the first. The third line also
// mixes tabs and double blanks as separators; the fourth ends too early to have one.
TEST(ProcStat, StartTimeIsCountedAfterTheLastParenthesis) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> start_time;
    };
    const Case cases[] = {
        {"42 (game) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 10", "987654"},
        {"42 (my game (1) )x) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 777 1000", "777"},
        {"42 (tab\tname) S  1\t42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 55", "55"},
        {"42 (short) S 1 2 3", std::nullopt},
        {"no parenthesis at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proc_stat_start_time(c.line), c.start_time) << c.line;
}

TEST(ProcStat, FieldsAreNumberedAsTheKernelNumbersThem) {
    // State, flags, user and system time, start time; the name holds blanks and parentheses.
    const std::string line = "42 (a) b (c) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 10\n";
    struct Case {
        int number;
        std::optional<std::string_view> field;
        std::optional<std::uint64_t> value;
    };
    // Fields 1 and 2 lie before the last parenthesis and give nothing. "R" and "-1" exist as text
    // but not as unsigned numbers. The line ends with field 24, so 25 is empty despite the
    // trailing newline.
    const Case cases[] = {
        {1, std::nullopt, std::nullopt}, {2, std::nullopt, std::nullopt}, {3, "R", std::nullopt},
        {9, "4194560", 4194560},         {14, "5", 5},                    {15, "3", 3},
        {7, "0", 0},                     {8, "-1", std::nullopt},        {22, "987654", 987654},
        {25, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proc_stat_field(line, c.number), c.field) << c.number;
        EXPECT_EQ(proc_stat_number(line, c.number), c.value) << c.number;
    }
}

}  // namespace
