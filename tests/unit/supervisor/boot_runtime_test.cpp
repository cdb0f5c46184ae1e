// The boot runtime methods on a boot runtime set file in a temp dir. The file path comes from
// the environment, so each scenario runs in a forked child.
#include "supervisor/boot_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "supervisor/state_files.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"

namespace {

using nlohmann::json;
using vztest::spec_from_key;
using vztest::TempDir;

// Runs scripted sequences of boot runtime calls against one file and compares each answer as text.
// The helpers save, pin, clear and report each build a call, a BootStep pairs it with its expected
// answer, and run_steps plays the list in a forked child until one differs. Answers and errors are
// reduced to a single string here, so a step can expect either. Expected JSON has its members in
// alphabetical order because nlohmann::json sorts them. Only the file outlives a run_steps call,
// so a later call goes on from the saved set with a new Supervisor.
std::string text_of(const Result<json>& answer) { return answer.ok() ? answer->dump() : answer.error(); }

// One step of a scenario: a call and the answer it must give.
struct BootStep {
    std::function<Result<json>(Supervisor&)> call;
    std::string expected;
};

// Runs the steps in one child with the boot file at path; returns the first mismatch or "ok".
std::string run_steps(const std::string& path, const std::vector<BootStep>& steps,
                      const std::vector<json>& outcomes = {}) {
    return vztest::run_in_child({{{"VUZAZAZIDE_TEST_BOOT_STATE_FILE", path}}, {}}, [&] {
        Supervisor supervisor;
        {
            // Set as recovery sets them, under the lock, whose release publishes them.
            std::lock_guard lock(supervisor.mutex);
            supervisor.recovery_outcomes = outcomes;
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
            std::string seen = text_of(steps[i].call(supervisor));
            // Stops at the first difference, since later steps build on the file that this one
            // should have left. Steps are counted from 1 in the message.
            if (seen != steps[i].expected) return "step " + std::to_string(i + 1) + ": " + seen;
        }
        // Spelled as std::string because a lambda without a declared return type needs the same
        // type in all its return statements.
        return std::string("ok");
    });
}

// The key is captured by value: the step runs long after this helper has returned.
auto save(const std::string& key) {
    return [key](Supervisor& s) { return set_boot_runtime_spec(s, spec_from_key(key)); };
}
// An empty uuid takes the pin off again.
auto pin(const std::string& uuid) {
    return [uuid](Supervisor& s) { return set_boot_main_gpu(s, uuid); };
}
// An empty uuid clears the whole file, while any other one removes just that GPU's spec.
auto clear(const std::string& uuid) {
    return [uuid](Supervisor& s) { return clear_boot_runtime_spec(s, uuid); };
}
auto report() {
    return [](Supervisor& s) { return boot_runtime_spec(s); };
}

// One entry of the gpus list in the report. silent_fan_curve is fixed to true, which is what the
// specs made from these keys give.
std::string summary(const std::string& uuid, const std::string& mode, const std::string& profile) {
    return R"({"gpu_uuid":")" + uuid + R"(","profile_id":")" + profile + R"(","runtime_mode":")" + mode +
           R"(","silent_fan_curve":true})";
}

TEST(BootRuntimeMethods, SaveOrderPinAndClear) {
    TempDir dir;
    std::string path = dir.file("lib/boot.json");
    const std::string a = summary("GPU-A", "static", "uv-1");
    const std::string b = summary("GPU-B", "stock", "");
    // Without a pin, the GPU saved last is the active one. With GPU-B pinned, saving
    // GPU-A/adaptive leaves GPU-B active. Taking the pin off does not change the active GPU.
    // Blanks around a uuid are removed for pin and clear, so " GPU-B\t" finds GPU-B. Clearing a
    // GPU that is not saved answers with cleared false and changes nothing.
    const std::vector<BootStep> steps = {
        {report(), R"({"configured":false,"gpus":[],"replay":[]})"},
        {clear(""), R"({"cleared":false,"saved_gpu_count":0})"},
        {save("GPU-A/static"),
         R"({"active_gpu_uuid":"GPU-A","gpu_uuid":"GPU-A","main_gpu_uuid":"","profile_id":"uv-1",)"
         R"("runtime_mode":"static","saved":true,"saved_gpu_count":1})"},
        {save("GPU-B/stock"),
         R"({"active_gpu_uuid":"GPU-B","gpu_uuid":"GPU-B","main_gpu_uuid":"","profile_id":"",)"
         R"("runtime_mode":"stock","saved":true,"saved_gpu_count":2})"},
        {report(), R"({"active_gpu_uuid":"GPU-B","configured":true,"effective_active_gpu_uuid":"GPU-B",)"
                   R"("gpu_uuid":"GPU-B","gpus":[)" + a + "," + b +
                       R"(],"main_gpu_uuid":"","profile_id":"","replay":[],"runtime_mode":"stock",)"
                       R"("silent_fan_curve":true})"},
        // Saving A again moves it to the end and makes it active.
        {save("GPU-A/static"),
         R"({"active_gpu_uuid":"GPU-A","gpu_uuid":"GPU-A","main_gpu_uuid":"","profile_id":"uv-1",)"
         R"("runtime_mode":"static","saved":true,"saved_gpu_count":2})"},
        {pin(" GPU-B\t"), R"({"active_gpu_uuid":"GPU-B","main_gpu_uuid":"GPU-B","saved_gpu_count":2,"selected":true})"},
        {save("GPU-A/adaptive"),
         R"({"active_gpu_uuid":"GPU-B","gpu_uuid":"GPU-A","main_gpu_uuid":"GPU-B","profile_id":"uv-b",)"
         R"("runtime_mode":"adaptive","saved":true,"saved_gpu_count":2})"},
        {pin("GPU-C"), "main GPU has no saved boot runtime spec"},
        {pin(""), R"({"active_gpu_uuid":"GPU-B","main_gpu_uuid":"","saved_gpu_count":2,"selected":false})"},
        {pin("GPU-B"), R"({"active_gpu_uuid":"GPU-B","main_gpu_uuid":"GPU-B","saved_gpu_count":2,"selected":true})"},
        // Clearing the active, pinned GPU hands the active role to the last remaining spec.
        {clear("GPU-B"),
         R"({"active_gpu_uuid":"GPU-A","cleared":true,"gpu_uuid":"GPU-B","main_gpu_uuid":"","saved_gpu_count":1})"},
        {clear("GPU-Z"),
         R"({"active_gpu_uuid":"GPU-A","cleared":false,"gpu_uuid":"GPU-Z","main_gpu_uuid":"","saved_gpu_count":1})"},
        {clear(" GPU-A "),
         R"({"active_gpu_uuid":"","cleared":true,"gpu_uuid":"GPU-A","main_gpu_uuid":"","saved_gpu_count":0})"},
        {report(), R"({"configured":false,"gpus":[],"replay":[]})"},
    };
    EXPECT_EQ(run_steps(path, steps), "ok");
    // Clearing the last spec removes the file and does not leave an empty set behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Blanks are ignored when looking for an already saved GPU, so the count stays at 1, but the new
// spelling is stored. The active and main uuids must change to that spelling too, or they would
// name a GPU that is not in the set.
TEST(BootRuntimeMethods, ResavingAGpuUnderABlankedUuidKeepsTheFileReadable) {
    TempDir dir;
    std::string path = dir.file("boot.json");
    auto save_blanked = [](Supervisor& s) {
        RuntimeSpec spec = spec_from_key("GPU-A/stock");
        spec.gpu.uuid = " GPU-A ";
        return set_boot_runtime_spec(s, spec);
    };
    const std::vector<BootStep> steps = {
        {save("GPU-A/static"), R"({"active_gpu_uuid":"GPU-A","gpu_uuid":"GPU-A","main_gpu_uuid":"","profile_id":"uv-1",)"
                               R"("runtime_mode":"static","saved":true,"saved_gpu_count":1})"},
        {pin("GPU-A"), R"({"active_gpu_uuid":"GPU-A","main_gpu_uuid":"GPU-A","saved_gpu_count":1,"selected":true})"},
        {save_blanked, R"({"active_gpu_uuid":" GPU-A ","gpu_uuid":" GPU-A ","main_gpu_uuid":" GPU-A ",)"
                       R"("profile_id":"","runtime_mode":"stock","saved":true,"saved_gpu_count":1})"},
        {save("GPU-B/static"), R"({"active_gpu_uuid":" GPU-A ","gpu_uuid":"GPU-B","main_gpu_uuid":" GPU-A ",)"
                               R"("profile_id":"uv-1","runtime_mode":"static","saved":true,"saved_gpu_count":2})"},
    };
    EXPECT_EQ(run_steps(path, steps), "ok");
    // Read back directly in the parent, which shows that the file as a whole is accepted and not
    // just that the answers looked right.
    auto read = read_boot_runtime_set(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->specs.size(), 2u);
}

TEST(BootRuntimeMethods, ABrokenFileRefusesEditsUntilItIsClearedWhole) {
    TempDir dir;
    std::string path = dir.file("boot.json");
    // Valid JSON with an unsupported format version, so the refusal comes from checking the set
    // and not from parsing the text.
    vztest::write_file(path, R"({"format_version":2,"active_gpu_uuid":"","specs":[]})");
    const std::string broken = "invalid runtime state " + path + ": unsupported boot runtime set format_version: 2";
    // Saving, pinning, a targeted clear and the report all need the old content and give the same
    // error. Clearing everything does not depend on it, so it is the way out; a second time there
    // is nothing left, and cleared is false.
    const std::vector<BootStep> steps = {
        {save("GPU-A/static"), broken},
        {pin("GPU-A"), broken},
        {clear("GPU-A"), broken},
        {report(), broken},
        {clear(""), R"({"cleared":true,"saved_gpu_count":0})"},
        {clear(""), R"({"cleared":false,"saved_gpu_count":0})"},
    };
    EXPECT_EQ(run_steps(path, steps), "ok");

    // An empty set in the file is removed by a targeted clear as well.
    vztest::write_file(path, R"({"format_version":1,"active_gpu_uuid":"","specs":[]})");
    // cleared is false because GPU-A was not in the set, yet the file is gone afterwards.
    EXPECT_EQ(run_steps(path, {{clear("GPU-A"), R"({"active_gpu_uuid":"","cleared":false,"gpu_uuid":"GPU-A",)"
                                                R"("main_gpu_uuid":"","saved_gpu_count":0})"}}),
              "ok");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BootRuntimeMethods, TheSetIsBoundedAndAFullSetStaysAsItWas) {
    TempDir dir;
    std::string path = dir.file("boot.json");
    std::vector<BootStep> steps;
    // Stops one short of the limit, so that the last save can be checked with its full answer.
    for (std::size_t i = 1; i < max_boot_runtime_gpus; ++i) {
        steps.push_back({[i](Supervisor& s) {
                             auto saved = set_boot_runtime_spec(s, spec_from_key("GPU-" + std::to_string(i) + "/stock"));
                             // A good answer is reduced to one word, so 63 long texts need not be
                             // built, while an error is passed on unchanged and shows up as a
                             // mismatch.
                             return saved.ok() ? Result<json>(json("saved")) : saved;
                         },
                         R"("saved")"});
    }
    const std::string last = "GPU-" + std::to_string(max_boot_runtime_gpus);
    steps.push_back({save(last + "/stock"), R"({"active_gpu_uuid":")" + last + R"(","gpu_uuid":")" + last +
                                                R"(","main_gpu_uuid":"","profile_id":"","runtime_mode":"stock","saved":true,)"
                                                R"("saved_gpu_count":64})"});
    EXPECT_EQ(run_steps(path, steps), "ok");
    // Taken between two runs to compare the bytes after the refused save.
    std::string full = vztest::read_file(path);

    // One GPU more is refused and changes nothing; a GPU already saved may still be replaced.
    EXPECT_EQ(run_steps(path, {{save("GPU-65/stock"), "boot runtime set holds at most 64 GPUs"}}), "ok");
    EXPECT_EQ(vztest::read_file(path), full);
    // Replacing GPU-1 keeps the count at 64, so the limit does not apply, and GPU-1 becomes active
    // as after any save without a pin.
    EXPECT_EQ(run_steps(path, {{save("GPU-1/static"), R"({"active_gpu_uuid":"GPU-1","gpu_uuid":"GPU-1",)"
                                                      R"("main_gpu_uuid":"","profile_id":"uv-1","runtime_mode":"static",)"
                                                      R"("saved":true,"saved_gpu_count":64})"}}),
              "ok");
}

TEST(BootRuntimeMethods, ReportShowsTheReplayAndTheEffectiveActiveGpu) {
    TempDir dir;
    std::string path = dir.file("boot.json");
    // The replay ended on GPU-B while the file will name GPU-A, so the two uuids in the report
    // differ: active_gpu_uuid comes from the file, effective_active_gpu_uuid from the replay.
    std::vector<json> outcomes = {json{{"gpu_uuid", "GPU-B"}, {"outcome", "stock-fallback-active"}}};
    const std::vector<BootStep> steps = {
        {save("GPU-A/static"), R"({"active_gpu_uuid":"GPU-A","gpu_uuid":"GPU-A","main_gpu_uuid":"","profile_id":"uv-1",)"
                               R"("runtime_mode":"static","saved":true,"saved_gpu_count":1})"},
        {report(), R"({"active_gpu_uuid":"GPU-A","configured":true,"effective_active_gpu_uuid":"GPU-B",)"
                   R"("gpu_uuid":"GPU-A","gpus":[)" + summary("GPU-A", "static", "uv-1") +
                       R"(],"main_gpu_uuid":"","profile_id":"uv-1",)"
                       R"("replay":[{"gpu_uuid":"GPU-B","outcome":"stock-fallback-active"}],"runtime_mode":"static",)"
                       R"("silent_fan_curve":true})"},
    };
    EXPECT_EQ(run_steps(path, steps, outcomes), "ok");
}

// The first record whose outcome is active or stock-fallback-active decides. If none qualifies,
// the saved uuid passed in is returned.
TEST(BootRuntimeMethods, EffectiveActiveGpuIsTheFirstRecordThatGotTheRuntime) {
    struct Case {
        std::vector<json> outcomes;
        std::string expected;
    };
    // A deciding record without a text uuid gives the saved one and does not pass the choice on:
    // with an active record lacking gpu_uuid before GPU-C, the result is SAVED. Records that are
    // no objects, or whose outcome is no text, are skipped, so the last case reaches GPU-C.
    const Case cases[] = {
        {{}, "SAVED"},
        {{json{{"gpu_uuid", "GPU-B"}, {"outcome", "failed"}}}, "SAVED"},
        {{json{{"gpu_uuid", "GPU-B"}, {"outcome", "active"}}}, "GPU-B"},
        {{json{{"gpu_uuid", "GPU-B"}, {"outcome", "stock-fallback-active"}},
          json{{"gpu_uuid", "GPU-C"}, {"outcome", "active"}}},
         "GPU-B"},
        {{json{{"outcome", "active"}}, json{{"gpu_uuid", "GPU-C"}, {"outcome", "active"}}}, "SAVED"},
        {{json{{"gpu_uuid", 5}, {"outcome", "active"}}}, "SAVED"},
        {{json("active"), json{{"gpu_uuid", "GPU-B"}, {"outcome", 1}}, json{{"gpu_uuid", "GPU-C"}, {"outcome", "active"}}},
         "GPU-C"},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_active_gpu_uuid(c.outcomes, "SAVED"), c.expected);
}

}  // namespace
