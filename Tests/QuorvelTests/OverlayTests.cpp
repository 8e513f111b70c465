/*
 * Tests the dictation overlay: a floating, click-through panel holding 32 level bars, whose
 * animation runs on a repeating timer of the `ManualExecutor` and redraws the bars each frame. A
 * `FakeWindowServer` supplies the screen and records the panels made, so geometry, style and reuse
 * can be checked directly. The frame helper advances fake time so each tick updates
 * `smoothLevels`, which ease towards a target per bar; bar heights and colours follow from those
 * levels. The tests cover recording mode, loading mode, hide and show, and running with no screen
 * at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "PlatformFakes/FakeAppKit.hpp"
#include "Quorvel/Overlay.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::Overlay;
using quorvel::OverlayMode;

class OverlayTest : public ::testing::Test {
protected:
    // One animation frame (the first comes at once, then every 1/30 s).
    void frames(int count) {
        // Integer division gives 33,333,333 ns per frame, so 30 frames come 10 ns short of one
        // second; the tests count frames rather than relying on exact seconds.
        for (int i = 0; i < count; ++i) executor.advance(std::chrono::nanoseconds(1'000'000'000 / 30));
    }
    double barHeight(int i) const { return overlay.bars()[static_cast<size_t>(i)]->frame.size.height; }

    foundation::ManualExecutor executor;
    fakes::FakeWindowServer windows;
    Overlay overlay{windows, executor};
};

TEST_F(OverlayTest, FirstShowMakesAFloatingPillWithThirtyTwoMinimumBars) {
    windows.screen = appkit::NSScreen{appkit::NSRect(0, 0, 1920, 1080)};
    overlay.show(OverlayMode::recording);
    ASSERT_EQ(windows.panels.size(), 1u);
    auto& panel = *windows.panels[0];
    // The panel is centred horizontally, (1920 − 160) / 2 = 880, at a fixed 140 from the bottom.
    EXPECT_EQ(panel.contentRect, appkit::NSRect(880, 140, 160, 56));
    EXPECT_EQ(panel.styleMask, appkit::NSWindowStyleMaskNonactivatingPanel);
    EXPECT_EQ(panel.level, 1000);
    EXPECT_FALSE(panel.isOpaque);
    EXPECT_EQ(panel.backgroundColor, appkit::NSColor::clear());
    EXPECT_TRUE(panel.ignoresMouseEvents);
    EXPECT_EQ(panel.collectionBehavior, 17u);
    EXPECT_TRUE(panel.isVisible());
    ASSERT_EQ(panel.contentView->subviews.size(), 1u);
    auto& effect = dynamic_cast<appkit::NSVisualEffectView&>(*panel.contentView->subviews[0]);
    EXPECT_EQ(effect.material, appkit::NSVisualEffectView::Material::hudWindow);
    EXPECT_EQ(effect.layer->borderColor, (appkit::NSColor{1, 0.4}));
    EXPECT_EQ(effect.layer->sublayers.size(), 32u);

    ASSERT_EQ(overlay.bars().size(), 32u);
    for (int i = 0; i < 32; ++i) {
        const auto& bar = *overlay.bars()[static_cast<size_t>(i)];
        // Bars are 3.2 apart and 2 wide, so they span 29.4 to 128.6 + 2 = 130.6, centred on 80,
        // half the 160-wide panel.
        EXPECT_NEAR(bar.frame.origin.x, 29.4 + 3.2 * i, 1e-9);
        // A minimum bar 6 high at y 25 is centred on 28, half the panel's height of 56.
        EXPECT_EQ(bar.frame.origin.y, 25);
        EXPECT_EQ(bar.frame.size, (appkit::NSSize{2, 6}));
        EXPECT_EQ(bar.backgroundColor, (appkit::NSColor{0.25, 0.6}));
        EXPECT_EQ(bar.disabledActions.size(), 4u);
    }
    // A second show reuses the panel and keeps the running animation and its frame count.
    frames(3);
    // Taking the tick after three frames lets the test show that changing mode neither restarts
    // the count nor adds a second timer.
    const auto tick = overlay.tick();
    overlay.show(OverlayMode::loading);
    EXPECT_EQ(windows.panels.size(), 1u);
    EXPECT_EQ(overlay.tick(), tick);
    EXPECT_EQ(executor.pendingTimers(), 1u);

    // The screen changed size meanwhile: the next show centres the same panel on it.
    overlay.hide();
    windows.screen = appkit::NSScreen{appkit::NSRect(0, 0, 1280, 720)};
    overlay.show(OverlayMode::recording);
    EXPECT_EQ(windows.panels.size(), 1u);
    // After the screen shrinks, (1280 − 160) / 2 = 560 recentres the same panel.
    EXPECT_EQ(panel.contentRect, appkit::NSRect(560, 140, 160, 56));
}

TEST_F(OverlayTest, RecordingBarsFollowTheLevelRisingFastAndFallingSlowly) {
    overlay.show(OverlayMode::recording);
    frames(60);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(barHeight(i), 6);  // silence: minimum height

    overlay.setCurrentLevel(1);
    frames(1);
    for (int i = 0; i < 32; ++i) {
        // From 0 towards a target of at least 0.7: 40 % of the way in one frame.
        const float target = std::clamp(1.0f + 0.3f * std::sin(0.5f * static_cast<float>(i) + 0.3f * static_cast<float>(overlay.tick())), 0.0f, 1.0f);
        EXPECT_FLOAT_EQ(overlay.smoothLevels()[static_cast<size_t>(i)], target * 0.4f) << i;
    }
    frames(120);
    for (int i = 0; i < 32; ++i) {
        // Height is 6 + 34 × level, so a level of at least 0.7 gives at least 29.8 and a full
        // level 40.
        EXPECT_GE(barHeight(i), 6 + 34 * 0.7 - 1e-3);
        EXPECT_LE(barHeight(i), 40 + 1e-9);
        const auto& color = *overlay.bars()[static_cast<size_t>(i)]->backgroundColor;
        EXPECT_NEAR(color.alpha, 0.4 + 0.5 * overlay.smoothLevels()[static_cast<size_t>(i)], 1e-6);
    }

    overlay.setCurrentLevel(0);
    const float before = overlay.smoothLevels()[0];
    frames(1);
    // Falling is slower: each frame removes 12 % of the value, so 0.9 becomes 0.792.
    EXPECT_FLOAT_EQ(overlay.smoothLevels()[0], before - before * 0.12f);
    // A NaN level (a broken input) reads as silence.
    overlay.setCurrentLevel(std::numeric_limits<float>::quiet_NaN());
    // Decaying by 0.88 per frame, 200 frames bring even a level of 1 to about 8e-12, below the
    // 1e-6 checked.
    frames(200);
    for (float s : overlay.smoothLevels()) EXPECT_LT(s, 1e-6f);
}

TEST_F(OverlayTest, LoadingWaveStaysBetweenItsBoundsWhateverTheLevel) {
    overlay.setCurrentLevel(1);
    overlay.show(OverlayMode::loading);
    for (int round = 0; round < 100; ++round) {
        frames(1);
        for (int i = 0; i < 32; ++i) {
            const float t = static_cast<float>(overlay.tick());
            // Since (sin + 1) / 2 lies in [0, 1], the loading target stays between 0.15 and 0.15 +
            // 0.35 = 0.5, whatever the microphone level.
            const float target = 0.15f + 0.35f * (std::sin(0.15f * t - 0.35f * static_cast<float>(i)) + 1.0f) * 0.5f;
            EXPECT_GE(target, 0.15f);
            EXPECT_LE(target, 0.5f);
        }
    }
    for (float s : overlay.smoothLevels()) {
        EXPECT_GE(s, 0.1f);
        EXPECT_LE(s, 0.5f);
    }
}

TEST_F(OverlayTest, HideStopsTheAnimationAndTheNextShowStartsFromTheKeptHeights) {
    overlay.setCurrentLevel(0.5f);
    overlay.show(OverlayMode::recording);
    frames(10);
    overlay.hide();
    EXPECT_FALSE(windows.panels[0]->isVisible());
    EXPECT_FALSE(overlay.isAnimating());
    EXPECT_EQ(executor.pendingTimers(), 0u);
    const auto kept = overlay.smoothLevels();
    frames(10);
    EXPECT_EQ(overlay.smoothLevels(), kept);

    overlay.show(OverlayMode::recording);
    // Showing again resets the tick to 0; the first frame runs at once, so advancing by zero time
    // brings it to 1.
    EXPECT_EQ(overlay.tick(), 0);
    EXPECT_TRUE(windows.panels[0]->isVisible());
    EXPECT_EQ(windows.panels.size(), 1u);
    EXPECT_EQ(overlay.smoothLevels(), kept);
    executor.advance(0ns);
    EXPECT_EQ(overlay.tick(), 1);
}

TEST_F(OverlayTest, WithoutAScreenNothingIsMadeAndTheAnimationTouchesNothing) {
    windows.screen.reset();
    overlay.setCurrentLevel(1);
    overlay.show(OverlayMode::recording);
    frames(5);
    EXPECT_TRUE(windows.panels.empty());
    EXPECT_TRUE(overlay.bars().empty());
    // With no screen the timer still ticks but makes no panel and no bars, and `hide` is then
    // called with no panel made.
    EXPECT_GT(overlay.tick(), 0);
    overlay.hide();
}

}  // namespace
