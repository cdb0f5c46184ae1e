/*
 * Pins down the profile tier helpers by example. One test feeds free-form text and a fallback
 * through key normalisation and then turns finished keys into display names. The other builds a
 * policy for 60 frames per second and compares the thresholds derived from it with fixed numbers.
 */
#include "profile/tiers.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ProfileTiers, KeyNormalisationAndDisplayNames) {
    // Each row is input, fallback, expected key. Case and outer spaces do not matter, and "turbo"
    // or an empty text yields the fallback.
    const std::tuple<const char*, const char*, const char*> keys[] = {
        {" Aggressive ", "balanced", "performance"}, {"PERF", "x", "performance"}, {"eff", "x", "efficiency"},
        {"Normal", "x", "balanced"},                 {"balance", "x", "balanced"}, {"turbo", "balanced", "balanced"},
        {"", "efficiency", "efficiency"},
    };
    for (const auto& [text, fallback, expected] : keys) EXPECT_EQ(normalize_tier_key(text, fallback), expected) << text;

    EXPECT_EQ(tier_display_name("efficiency"), "Efficiency");
    EXPECT_EQ(tier_display_name("balanced"), "Balanced");
    EXPECT_EQ(tier_display_name("performance"), "Performance");
    EXPECT_EQ(tier_display_name("Performance"), "");
}

TEST(ProfileTiers, ThresholdsScaleWithTheTargetFrameTime) {
    AdaptivePolicySpec policy;
    policy.target_fps = 60.0;
    policy.target_slow_windows = 2;
    policy.near_slow_windows = 1;
    policy.comfort_windows = 4;
    policy.performance_comfort_windows = 6;
    policy.demote_dwell_s = 20;
    policy.performance_demote_dwell_s = 30;
    auto thresholds = adaptive_thresholds(policy);
    EXPECT_NEAR(thresholds.comfort_frame_ms, 14.56, 0.005);
    // The target is 1000 / 60 = 16.667 ms; comfort lies below it, both slow limits above.
    EXPECT_NEAR(thresholds.target_frame_ms, 16.667, 0.0005);
    EXPECT_NEAR(thresholds.clearly_slow_frame_ms, 18.57, 0.005);
    EXPECT_NEAR(thresholds.badly_slow_frame_ms, 22.09, 0.005);
    EXPECT_EQ(thresholds.near_slow_windows, 2);
    EXPECT_EQ(thresholds.clearly_slow_windows, 1);
    EXPECT_EQ(thresholds.frame_cap_enter_gpu_pct, 60.0);
    EXPECT_EQ(thresholds.frame_cap_confirm_windows, 3);
    EXPECT_EQ(thresholds.badly_slow_miss_share, 0.5);
    EXPECT_EQ(thresholds.promotion_check_delay_s, 6.0);
    EXPECT_EQ(thresholds.no_effect_band, 0.02);
}

}  // namespace
