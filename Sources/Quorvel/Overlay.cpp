/*
 * Draws a pill-shaped panel of level bars on the main screen and animates it from a timer on the
 * main executor. The audio thread writes the latest level under `levelLock_`; each tick reads it,
 * works out a target per bar, eases `smoothLevels_` toward it and sets each bar's height and
 * opacity. The panel is made on the first show that finds a main screen; until then `bars_` stays
 * empty and ticks move nothing.
 */
#include "Quorvel/Overlay.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// Grey level 0.25; every frame reuses it through `barColor.white` and changes only the opacity.
const appkit::NSColor barColor{0.25, 0.6};

}  // namespace

Overlay::Overlay(appkit::WindowServer& windowServer, foundation::MainExecutor& mainExecutor)
    : windowServer_(windowServer), mainExecutor_(mainExecutor) {}

Overlay::~Overlay() {
    // Both timers capture `this`, so they must not fire after destruction.
    if (timer_) {
        mainExecutor_.cancel(timer_->repeating);
        mainExecutor_.cancel(timer_->first);
    }
}

appkit::CGFloat Overlay::barX(int index) {
    // With 32 bars of 2 and gaps of 1.2 the span is 101.2, so bar 0 starts at 29.4 and bar 31 ends
    // at 130.6, leaving equal margins.
    const appkit::CGFloat span = barCount * barWidth + (barCount - 1) * barGap;
    return (pillWidth - span) / 2 + (barWidth + barGap) * index;
}

appkit::NSPoint Overlay::originOn(const appkit::NSScreen& screen) {
    // On a screen 1440 wide, x is (1440 - 160) / 2 = 640.
    return {(screen.frame.size.width - pillWidth) / 2, 140};
}

void Overlay::show(OverlayMode mode) {
    mode_ = mode;
    createPanelIfNeeded();
    if (panel_) {
        // Placed on the screen as it is now: its size may have changed since the panel was made.
        if (auto screen = windowServer_.mainScreen()) panel_->setFrameOrigin(originOn(*screen));
        panel_->orderFrontRegardless();
    }
    startAnimation();
}

void Overlay::hide() {
    if (timer_) {
        mainExecutor_.cancel(timer_->repeating);
        mainExecutor_.cancel(timer_->first);
        timer_.reset();
    }
    if (panel_) panel_->orderOut();
}

void Overlay::setCurrentLevel(float level) {
    // NaN is replaced before clamping because `std::clamp` would pass it through unchanged.
    level = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
    std::lock_guard lock(levelLock_);
    currentLevel_ = level;
}

float Overlay::currentLevel() const {
    std::lock_guard lock(levelLock_);
    return currentLevel_;
}

void Overlay::createPanelIfNeeded() {
    if (panel_) return;
    auto screen = windowServer_.mainScreen();
    if (!screen) return;

    const appkit::NSPoint origin = originOn(*screen);
    auto panel = windowServer_.makePanel(
        appkit::NSRect(origin.x, origin.y, pillWidth, pillHeight),
        appkit::NSWindowStyleMaskNonactivatingPanel, appkit::NSBackingStoreType::buffered, false);
    panel->level = 1000;
    panel->isOpaque = false;
    panel->backgroundColor = appkit::NSColor::clear();
    panel->hasShadow = true;
    panel->ignoresMouseEvents = true;
    panel->collectionBehavior = appkit::NSWindowCollectionBehaviorCanJoinAllSpaces | appkit::NSWindowCollectionBehaviorStationary;

    auto& content = panel->contentView->makeLayerBacked();
    content.cornerRadius = pillRadius;
    content.masksToBounds = true;

    auto effect = std::make_shared<appkit::NSVisualEffectView>(appkit::NSRect(0, 0, pillWidth, pillHeight));
    effect->material = appkit::NSVisualEffectView::Material::hudWindow;
    effect->blendingMode = appkit::NSVisualEffectView::BlendingMode::behindWindow;
    effect->state = appkit::NSVisualEffectView::State::active;
    auto& effectLayer = effect->makeLayerBacked();
    effectLayer.cornerRadius = pillRadius;
    effectLayer.masksToBounds = true;
    effectLayer.borderWidth = 1;
    effectLayer.borderColor = appkit::NSColor::whiteColor().withAlphaComponent(0.4);
    panel->contentView->addSubview(effect);

    bars_.clear();
    for (int i = 0; i < barCount; ++i) {
        auto bar = std::make_shared<appkit::CALayer>();
        // Bars start at their minimum height, centred vertically: y = (56 - 6) / 2 = 25.
        bar->frame = appkit::NSRect(barX(i), (pillHeight - barMinHeight) / 2, barWidth, barMinHeight);
        bar->cornerRadius = 1;
        bar->backgroundColor = barColor;
        // Bars move every frame; implicit animations would only lag behind.
        bar->disabledActions = {"position", "bounds", "frame", "backgroundColor"};
        effectLayer.addSublayer(bar);
        bars_.push_back(std::move(bar));
    }
    panel_ = std::move(panel);
    // The new bars sit at minimum height, so the smoothing starts from zero to match.
    std::fill(smoothLevels_.begin(), smoothLevels_.end(), 0.0f);
}

void Overlay::startAnimation() {
    // `tick_` is reset only on a fresh start, so a mode change while animating keeps the wave's
    // phase.
    if (timer_) return;
    tick_ = 0;
    // 30 frames per second, the first one at once. Both die with the overlay (the destructor cancels them).
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / 30);
    timer_ = Timer{mainExecutor_.scheduleRepeating(interval, [this] { animationTick(); }),
                   mainExecutor_.scheduleAfter(std::chrono::nanoseconds(0), [this] { animationTick(); })};
}

void Overlay::animationTick() {
    ++tick_;
    const float level = currentLevel();
    const float t = static_cast<float>(tick_);
    // Without a screen there are no bars to move.
    const int count = static_cast<int>(std::min<size_t>(bars_.size(), barCount));
    for (int i = 0; i < count; ++i) {
        const float fi = static_cast<float>(i);
        float target;
        if (mode_ == OverlayMode::loading) {
            // The target swings between 0.15 and 0.50; each bar lags its neighbour by 0.35
            // radians, so the crest travels across the pill, repeating about every 42 ticks
            // (roughly 1.4 s).
            target = 0.15f + 0.35f * (std::sin(0.15f * t - 0.35f * fi) + 1.0f) * 0.5f;
        } else {
            // The level gets a ripple of up to 30% of itself: level 0.5 gives targets from 0.35 to
            // 0.65, and silence keeps every bar flat.
            const float v = level + level * 0.3f * std::sin(0.5f * fi + 0.3f * t);
            target = std::clamp(v, 0.0f, 1.0f);
        }
        // Bars rise fast and fall slowly.
        float& smooth = smoothLevels_[static_cast<size_t>(i)];
        const float d = target - smooth;
        // From 0 toward a target of 1 a bar reaches 0.4 in one frame; from 1 toward 0 it only
        // drops to 0.88.
        smooth += d > 0 ? d * 0.4f : d * 0.12f;

        const appkit::CGFloat s = smooth;
        // Heights run from 6 to 40: a smoothed level of 0.5 gives 6 + 34 × 0.5 = 23.
        const appkit::CGFloat height = barMinHeight + (barMaxHeight - barMinHeight) * s;
        auto& bar = *bars_[static_cast<size_t>(i)];
        bar.frame = appkit::NSRect(barX(i), (pillHeight - height) / 2, barWidth, height);
        // Opacity follows the same level, from 0.4 when silent to 0.9 at full.
        bar.backgroundColor = appkit::NSColor{barColor.white, 0.4 + 0.5 * s};
    }
}

}  // namespace quorvel
