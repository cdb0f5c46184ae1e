// The overlay on screen: vkcube on lavapipe under a private Xvfb, with the built layer, the
// overlay switched on and a fixed state file. Read back from Xvfb's framebuffer, the overlay's
// box matches, pixel for pixel, the picture drawn straight from the glyph table, and the rest of
// the window is vkcube's own; a control run without the layer shows no box. The screen with the
// overlay is left in the build tree as overlay-screenshot-<arch>.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/overlay_mask.hpp"
#include "support/screen_capture.hpp"
#include "support/vkcube.hpp"

namespace {

using namespace layertest;
namespace fs = std::filesystem;

// At a height of 240 the line has two pixels per font pixel.
constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 240;
constexpr std::uint32_t kUnit = 2;
constexpr std::uint32_t kBlack = 0x000000;

class RealLoaderOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {VZ_VKCUBE, VZ_XVFB, VZ_LAVAPIPE_ICD}) {
            ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps.sh";
        }
    }
};

TEST_F(RealLoaderOverlay, TheBoxOnScreenIsThePictureOfTheGlyphTableAndOnlyWithTheLayer) {
    ScratchDir files;
    std::ofstream(files.file("overlay-state.txt")) << kExampleOverlayState;
    const std::map<std::string, std::string> overlay_on = {
        {"DIZIZORED_OVERLAY", "1"},
        {"DIZIZORED_OVERLAY_STATE", files.file("overlay-state.txt")},
    };
    const std::vector<char> mask = expected_mask({kWidth, kHeight}, kExampleLineDefaultItems, kUnit);
    const MaskBox box = mask_box(mask, kWidth);
    ASSERT_GT(box.width, 0u);

    ScreenRun with_layer = watch_vkcube(Manifest::explicit_layer, kWidth, kHeight, overlay_on,
                                        [&](const Screen& screen) {
                                            return whole_frame(screen) && box_differences(screen, mask, box) == 0;
                                        });
    ASSERT_TRUE(with_layer.screen.has_value()) << with_layer.log;
    EXPECT_TRUE(with_layer.seen) << box_differences(*with_layer.screen, mask, box) << " pixels of the box differ\n"
                                 << with_layer.log;
    const std::string screenshot =
        std::string(VZ_LAYER_TEST_OUTPUT_DIR) + "/overlay-screenshot-" + VZ_LAYER_ARCH + ".png";
    EXPECT_TRUE(write_png(*with_layer.screen, screenshot)) << screenshot;

    // Without the layer: vkcube's picture (the cube drawn in the middle of the window) and no box.
    ScreenRun control = watch_vkcube(Manifest::none, kWidth, kHeight, overlay_on,
                                     [](const Screen& window) {
                                         return whole_frame(window) && window.at(kWidth / 2, kHeight / 2) != kBlack;
                                     });
    ASSERT_TRUE(control.seen) << control.log;
    std::size_t black_in_frame = 0;  // the box's top padding rows: black wherever the overlay is
    for (std::uint32_t y = box.y; y < box.y + 2 * kUnit; ++y) {
        for (std::uint32_t x = box.x; x < box.x + box.width; ++x) black_in_frame += control.screen->at(x, y) == kBlack;
    }
    EXPECT_EQ(black_in_frame, 0u);
    EXPECT_GT(box_differences(*control.screen, mask, box), box.width * box.height / 2);

    // The overlay kept what vkcube drew: the corner outside the box is the same in both runs.
    EXPECT_EQ(with_layer.screen->at(0, 0), control.screen->at(0, 0));
    EXPECT_EQ(with_layer.screen->at(0, kHeight - 1), control.screen->at(0, kHeight - 1));
}

}  // namespace
