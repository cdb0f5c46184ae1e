// Resolving a runtime spec's GPU uuid to the GPU's present index.
#include "driver_test_support.hpp"

namespace {

using nvtest::calls_starting_with;
using nvtest::library_loaded;
using nvtest::run_in_child;

using FakeDriverResolve = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;
using NoDriverResolve = nvtest::DriverConfigurationTest<nvtest::kNoDriverDirectory>;

// Folds both outcomes into one string, so a table row can expect either a decimal index or the
// exact error message.
std::string answer_text(const GpuResult<std::uint32_t>& result) {
    return result.ok() ? std::to_string(result.value()) : result.error().message;
}

// Covers a match at the saved index, a GPU that has moved, and uuids that match nothing. The call
// counts at the end show which path the rows took.
TEST_F(FakeDriverResolve, FindsTheGpuAtItsSavedIndexOrWhereverItIsNow) {
    fakegpu::configure(fakegpu::default_driver(3));
    // The middle one of three GPUs, so a saved index of 0 names a different GPU and 7 names none;
    // both rows must still answer 1.
    const std::string second = fakegpu::default_gpu(1).uuid;
    struct Case {
        std::string uuid;
        std::uint32_t saved_index;
        std::string expected;
    };
    // The explicit length 7 keeps the NUL and the "b" after it; built from the bare literal, the
    // string would end at "GPU-a".
    const Case cases[] = {
        {second, 1, "1"},
        {"  " + second + "\t\n", 1, "1"},
        {second, 0, "1"},
        {second, 7, "1"},
        {"GPU-gone", 0, "runtime profile GPU GPU-gone is not currently detected"},
        {" \t", 0, "runtime profile GPU uuid is required"},
        {std::string("GPU-a\0b", 7), 0,
         "runtime profile GPU " + std::string("GPU-a\0b", 7) + " is not currently detected"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_text(resolve_runtime_gpu_index(c.uuid, c.saved_index)), c.expected) << c.uuid;
    }
    // Every initialisation was paired with a shutdown and nothing stays loaded; the uuid with a
    // NUL never reached the driver.
    const fakegpu::Counters counters = fakegpu::snapshot().counters;
    // Seven rows but six initialisations: the blank uuid is refused before NVML is started.
    EXPECT_EQ(counters.nvml_inits, 6);
    EXPECT_EQ(counters.nvml_shutdowns, 6);
    EXPECT_FALSE(library_loaded("libnvidia-ml.so.1"));
    // The three lookups are the rows with saved index 0 and 7 and "GPU-gone". The two rows whose
    // saved index is already right need no lookup by uuid.
    EXPECT_EQ(calls_starting_with("nvmlDeviceGetHandleByUUID").size(), 3u);
}

// The backend is opened before the resolve and read after it, so a shutdown inside the resolve
// that ended the backend's NVML session would show up here.
TEST_F(FakeDriverResolve, ItsOwnNvmlInstanceLeavesAnOpenBackendWorking) {
    auto backend = open();
    ASSERT_TRUE(backend);
    EXPECT_EQ(resolve_runtime_gpu_index(fakegpu::default_gpu(0).uuid, 0).value(), 0u);
    EXPECT_EQ(backend->temperature_c().value(), 45.0);
}

TEST_F(NoDriverResolve, TestSwitchesAnswerWithoutTheDriver) {
    // GPU-a is listed twice, with 4 and then 9; the expected "4" pins that the first entry wins.
    // The extra "name" key is accepted.
    const std::string identities = R"([{"uuid":"GPU-a","index":4,"name":"x"},{"uuid":"GPU-b","index":0},
                                       {"uuid":"GPU-a","index":9}])";
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string uuid;
        std::string expected;
    };
    // A readable list outranks the inert engine switch, which counts as set even when empty and
    // answers with the saved index. 4294967296 is one more than an unsigned 32-bit integer holds.
    const Case cases[] = {
        {"listed", {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", identities}}, "GPU-a", "4"},
        {"listed, blanks around", {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", identities}}, " GPU-b ", "0"},
        {"not listed",
         {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", identities}, {"VUZAZAZIDE_TEST_INERT_ENGINE", "1"}},
         "GPU-c",
         "runtime profile GPU GPU-c is not currently detected"},
        {"empty list",
         {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", "[] \n"}},
         "GPU-a",
         "runtime profile GPU GPU-a is not currently detected"},
        {"inert engine", {{"VUZAZAZIDE_TEST_INERT_ENGINE", ""}}, "GPU-a", "3"},
        {"list that is not UTF-8 is ignored",
         {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", "[\xff]"}, {"VUZAZAZIDE_TEST_INERT_ENGINE", "1"}},
         "GPU-a",
         "3"},
        {"index out of range",
         {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", R"([{"uuid":"GPU-a","index":4294967296}])"}},
         "GPU-a",
         "invalid VUZAZAZIDE_TEST_GPU_IDENTITIES: entry 0: \"index\" must be an unsigned 32-bit integer"},
        {"not a list",
         {{"VUZAZAZIDE_TEST_GPU_IDENTITIES", R"({"uuid":"GPU-a","index":1})"}},
         "GPU-a",
         "invalid VUZAZAZIDE_TEST_GPU_IDENTITIES: expected a JSON array of {\"uuid\", \"index\"} objects"},
    };
    for (const Case& c : cases) {
        // The saved index 3 appears in no list, so an answer of "3" can't have come from one.
        EXPECT_EQ(run_in_child(c.environment, [&] { return answer_text(resolve_runtime_gpu_index(c.uuid, 3)); }),
                  c.expected)
            << c.what;
    }
    // The first list holds a valid entry for GPU-a, yet the text after the array must make the
    // whole list an error.
    const std::vector<std::string> broken_lists{"[{\"uuid\":\"GPU-a\",\"index\":1}] trailing", "[",
                                                std::string(200, '[')};
    for (const std::string& broken : broken_lists) {
        const std::string answer = run_in_child({{"VUZAZAZIDE_TEST_GPU_IDENTITIES", broken}},
                                                [] { return answer_text(resolve_runtime_gpu_index("GPU-a", 0)); });
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the parser's own wording open.
        EXPECT_EQ(answer.rfind("invalid VUZAZAZIDE_TEST_GPU_IDENTITIES: ", 0), 0u) << answer;
    }
}

}  // namespace
