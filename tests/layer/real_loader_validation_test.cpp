// The overlay under the Khronos validation layer: vkcube on lavapipe under a private Xvfb, the
// built layer drawing its line, and below it, between the layer and the driver, the validation
// layer with synchronization validation on, so that it sees every call the overlay makes
// (creation, recording, the submissions that reuse each image's command buffer frame after
// frame, destruction). The loader stacks explicit layers in the order of their manifests in
// VK_LAYER_PATH; the run's loader log shows the chain. Validation reports nothing but its own
// start-up notice, which shows it ran with synchronization validation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/overlay_mask.hpp"
#include "support/screen_capture.hpp"
#include "support/vkcube.hpp"

namespace {

using namespace layertest;
namespace fs = std::filesystem;

constexpr std::uint32_t kValidatedWidth = 400;
constexpr std::uint32_t kValidatedHeight = 240;  // two pixels per font pixel
constexpr std::uint32_t kValidatedUnit = 2;
constexpr int kValidatedFrames = 150;
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// Validation's notice at instance creation, reported at the info level.
constexpr const char* kStatusMessage = "UNASSIGNED-khronos-validation-createinstance-status-message";

// The messages of validation's log: each starts on a line of its own with its id and severity,
// e.g. "VUID-...(ERROR / SPEC): msgNum: ...".
std::vector<std::string> validation_messages(const std::string& log) {
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("msgNum:") != std::string::npos) {
            messages.push_back(line);
        } else if (!messages.empty()) {
            messages.back() += "\n" + line;
        }
    }
    return messages;
}

// The layers of the device's chain as the loader's log lists them, nearest the application first.
std::vector<std::string> device_layer_chain(const std::string& loader_log) {
    const std::size_t start = loader_log.find("vkCreateDevice layer callstack setup to:");
    if (start == std::string::npos) return {};
    std::vector<std::string> chain;
    std::istringstream lines(loader_log.substr(start));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::size_t name = line.find("VK_LAYER_");
        if (line.find("<Device>") != std::string::npos || line.find("<Drivers>") != std::string::npos) break;
        if (name != std::string::npos && line.find(':', name) == std::string::npos) chain.push_back(line.substr(name));
    }
    return chain;
}

std::size_t box_pixels_differing(const Screen& window, const std::vector<char>& mask, const MaskBox& box) {
    std::size_t differing = 0;
    for (std::uint32_t y = box.y; y < box.y + box.height; ++y) {
        for (std::uint32_t x = box.x; x < box.x + box.width; ++x) {
            const std::uint32_t expected = mask[std::size_t{y} * kValidatedWidth + x] == '#' ? 0xffffff : 0x000000;
            differing += window.at(x, y) != expected ? 1 : 0;
        }
    }
    return differing;
}

TEST(RealLoaderValidation, TheOverlayDrawsUnderSynchronizationValidationWithoutAMessage) {
    if (std::string(VZ_VALIDATION_LAYER_MANIFEST).empty()) {
        GTEST_SKIP() << "no validation layer of this width (Debian's vulkan-validationlayers is installed for the "
                        "native width only)";
    }
    for (const char* file : {VZ_VKCUBE, VZ_XVFB, VZ_LAVAPIPE_ICD, VZ_VALIDATION_LAYER_MANIFEST}) {
        ASSERT_TRUE(fs::exists(file)) << file << " is missing: run scripts/install-deps.sh";
    }
    constexpr std::uint32_t kRoom = 200;
    ScratchDir dir;
    fs::create_directories(dir.file("fb"));
    Xvfb xvfb(VZ_XVFB, dir,
              std::to_string(kValidatedWidth + kRoom) + "x" + std::to_string(kValidatedHeight + kRoom) + "x24",
              dir.file("fb"));
    ASSERT_FALSE(xvfb.display().empty()) << vztest::read_file(dir.file("xvfb.log"));

    std::ofstream(dir.file("overlay-state.txt")) << kExampleOverlayState;
    std::ofstream(dir.file("vk_layer_settings.txt"))
        << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
        << "khronos_validation.report_flags = info,warn,perf,error\n"
        << "khronos_validation.log_filename = " << dir.file("validation.log") << "\n"
        << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
        // Validation keeps a cache of checked shaders between runs, in a file of the user's cache or
        // temporary folder; a run that finds none yet reports that at the info level. Off, so that
        // every run starts alike whatever earlier runs left.
        << "khronos_validation.disables = VK_VALIDATION_FEATURE_DISABLE_SHADER_VALIDATION_CACHE_EXT\n";
    std::map<std::string, std::string> env =
        vkcube_environment(dir, xvfb.display(), Manifest::explicit_layer, dir.file("latency.sock"));
    // Ours first: nearer the application, so validation sees the overlay's calls.
    env["VK_LAYER_PATH"] = std::string(VZ_LAYER_EXPLICIT_MANIFEST) + ":" + VZ_VALIDATION_LAYER_MANIFEST;
    env["VK_INSTANCE_LAYERS"] = std::string(VZ_LAYER_NAME) + ":" + kValidationLayer;
    env["VK_LAYER_SETTINGS_PATH"] = dir.file("vk_layer_settings.txt");
    env["VK_LOADER_DEBUG"] = "layer";
    // Whatever the layers of the chain keep between runs stays in the run's own folder.
    fs::create_directories(dir.file("cache"));
    fs::create_directories(dir.file("tmp"));
    env["XDG_CACHE_HOME"] = dir.file("cache");
    env["TMPDIR"] = dir.file("tmp");
    env["DIZIZORED_OVERLAY"] = "1";
    env["DIZIZORED_OVERLAY_STATE"] = dir.file("overlay-state.txt");

    const std::vector<char> mask =
        expected_mask({kValidatedWidth, kValidatedHeight}, kExampleLineDefaultItems, kValidatedUnit);
    const MaskBox box = mask_box(mask, kValidatedWidth);
    ASSERT_GT(box.width, 0u);
    bool box_seen = false;
    std::optional<int> status;
    {
        Child vkcube(vkcube_command(kValidatedFrames, kValidatedWidth, kValidatedHeight), env, dir.file("vkcube.log"));
        // The overlay on screen while vkcube runs; then vkcube ends by itself, destroying what it made.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!status && std::chrono::steady_clock::now() < deadline) {
            if (!box_seen) {
                std::optional<Screen> screen = read_xvfb_screen(dir.file("fb") + "/Xvfb_screen0");
                std::optional<ScreenPoint> corner = screen ? first_lit_pixel(*screen) : std::nullopt;
                std::optional<Screen> window =
                    corner ? crop(*screen, corner->x, corner->y, kValidatedWidth, kValidatedHeight) : std::nullopt;
                box_seen = window && box_pixels_differing(*window, mask, box) == 0;
            }
            status = vkcube.wait(std::chrono::milliseconds(50));
        }
    }
    const std::string log = vztest::read_file(dir.file("vkcube.log"));
    ASSERT_EQ(status, 0) << log;
    EXPECT_TRUE(box_seen) << "the overlay never showed";
    EXPECT_EQ(device_layer_chain(log), (std::vector<std::string>{VZ_LAYER_NAME, kValidationLayer})) << log;

    const std::vector<std::string> messages = validation_messages(vztest::read_file(dir.file("validation.log")));
    ASSERT_FALSE(messages.empty()) << "validation wrote nothing: did it run?";
    EXPECT_NE(messages[0].find(kStatusMessage), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("SYNCHRONIZATION_VALIDATION"), std::string::npos) << messages[0];
    for (std::size_t i = 1; i < messages.size(); ++i) ADD_FAILURE() << messages[i];
}

}  // namespace
