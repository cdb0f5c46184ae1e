// The built library in a real Vulkan application: vkcube on lavapipe under a private Xvfb, the
// layer found by the real loader (support/vkcube.hpp), its reports collected on a socket of the
// test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/vkcube.hpp"

namespace {

using namespace layertest;
namespace fs = std::filesystem;

class RealLoader : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {VZ_VKCUBE, VZ_XVFB, VZ_LAVAPIPE_ICD}) {
            ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps.sh";
        }
    }
};

TEST_F(RealLoader, VkcubeRunsWithTheExplicitLayerAndReportsEachObjectOnce) {
    VkcubeRun run = run_vkcube(Manifest::explicit_layer);
    ASSERT_EQ(run.status, 0) << run.log;
    for (const char* event : {"layer-loaded", "negotiate", "create-instance", "create-device", "create-swapchain"}) {
        EXPECT_EQ(run.count(event), 1u) << event << "\n" << run.log;
    }
    EXPECT_EQ(run.count("destroy-swapchain"), 1u);
}

TEST_F(RealLoader, VkcubeRunsWithTheImplicitLayerOnlyWhileItIsNotDisabled) {
    VkcubeRun run = run_vkcube(Manifest::implicit_layer);
    ASSERT_EQ(run.status, 0) << run.log;
    for (const char* event : {"layer-loaded", "create-instance", "create-device", "create-swapchain"}) {
        EXPECT_EQ(run.count(event), 1u) << event << "\n" << run.log;
    }

    VkcubeRun disabled = run_vkcube(Manifest::implicit_disabled);
    ASSERT_EQ(disabled.status, 0) << disabled.log;
    EXPECT_TRUE(disabled.messages.empty());
}

// Every present of a swapchain after its first has a frame time: one "present-pacing" sample
// each, numbered by the swapchain's present count without gaps or repeats.
TEST_F(RealLoader, VkcubeSendsAPresentPacingSamplePerPresent) {
    constexpr int kFrames = 12;
    VkcubeRun run = run_vkcube(Manifest::explicit_layer, kFrames);
    ASSERT_EQ(run.status, 0) << run.log;
    std::map<std::string, std::set<std::uint64_t>> counts_by_swapchain;
    std::size_t samples = 0;
    for (const auto& message : run.messages) {
        if (message.value("measurement", "") != "present-pacing") continue;
        ++samples;
        EXPECT_GT(message["present_frametime_us"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(message["quality"], "present-frametime");
        counts_by_swapchain[message["swapchain"].get<std::string>()].insert(message["present_count"].get<std::uint64_t>());
    }
    std::size_t presents = 0;
    for (const auto& [swapchain, counts] : counts_by_swapchain) {
        SCOPED_TRACE(swapchain);
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(*counts.begin(), 2u);  // the first present has no frame time
        EXPECT_EQ(*counts.rbegin(), counts.size() + 1);  // no gaps
        presents += counts.size() + 1;
    }
    EXPECT_EQ(samples + counts_by_swapchain.size(), presents);  // no repeats
    EXPECT_GE(presents, static_cast<std::size_t>(kFrames)) << run.log;
}

}  // namespace
