/*
 * Draws ten level bars as one filled layer and eases their heights from what is on screen to the
 * latest levels. update() turns levels into heights, takes the starting heights from
 * interpolate(), builds both outlines with path() and gives them to the layer as an animation. The
 * layer's own path is set to the end shape at once, while origin, target and motionStart let a
 * later update() work out the heights in mid-motion. An empty origin means the bars rest at
 * target.
 */
#include "Shared/Presentation/SpectrumPathLayer.h"

#include <cmath>

#include "Platform/Graphics/Transaction.h"

namespace jorvale {

using namespace graphics;

double SpectrumHeightMotion::progress(double elapsed) {
    const double u = elapsed / kDuration;
    if (u <= 0) return 0;
    if (u >= 1) return 1;
    // The curve's x is 1.74t² − 0.74t³, so up to four Newton steps solve x = u for t before y =
    // 3t² − 2t³ is returned. The square root is a close first guess because x grows with t² near
    // zero. At 0.045 s, u is 0.5, t runs 0.707, 0.627, 0.626, and the progress is about 0.68.
    double t = std::sqrt(u);
    for (int i = 0; i < 4; ++i) {
        const double x = (1.74 - 0.74 * t) * t * t;
        const double slope = (3.48 - 2.22 * t) * t;
        if (slope == 0) break;
        t -= (x - u) / slope;
    }
    return (3 - 2 * t) * t * t;
}

BasicAnimation SpectrumHeightMotion::animation(const std::string& keyPath, float preferredFrameRate) {
    BasicAnimation a = BasicAnimation::withKeyPath(keyPath);
    a.duration = kDuration;
    a.timing = TimingCurve{0, 0, 0.58, 1};
    a.preferredFrameRateRange = {30, preferredFrameRate, preferredFrameRate};
    a.fillMode = FillMode::backwards;
    return a;
}

SpectrumPathLayer::SpectrumPathLayer()
    : animation(SpectrumHeightMotion::animation("path", 60)), target(10, 6.0) {
    layer.setBounds(Rect(0, 0, 116, 116));
    layer.setHidden(true);
}

std::vector<double> SpectrumPathLayer::interpolate(const std::vector<double>& origin, const std::vector<double>& target,
                                                   double elapsed) {
    if (origin.empty()) return target;
    const double p = SpectrumHeightMotion::progress(elapsed);
    if (p >= 1) return target;
    std::vector<double> out(origin.size());
    // target is indexed by origin's length, so it must hold at least as many heights.
    for (std::size_t i = 0; i < origin.size(); ++i) out[i] = origin[i] + (target[i] - origin[i]) * p;
    return out;
}

Path SpectrumPathLayer::path(const std::vector<double>& heights) {
    // Control-point offset that makes a cubic curve follow a quarter circle of radius 3: 3 × 4/3 ×
    // (√2 − 1).
    constexpr double k = 1.6568542494923806;
    Path p;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const double cx = 58 + (static_cast<double>(i) - 4.5) * 10.4;
        const double top = 58 - heights[i] / 2;
        const double bottom = 58 + heights[i] / 2;
        p.moveTo({cx, top});
        p.addCurveTo({cx + k, top}, {cx + 3, top + 3 - k}, {cx + 3, top + 3});
        p.addLineTo({cx + 3, bottom - 3});
        p.addCurveTo({cx + 3, bottom - 3 + k}, {cx + k, bottom}, {cx, bottom});
        p.addCurveTo({cx - k, bottom}, {cx - 3, bottom - 3 + k}, {cx - 3, bottom - 3});
        p.addLineTo({cx - 3, top + 3});
        p.addCurveTo({cx - 3, top + 3 - k}, {cx - k, top}, {cx, top});
        p.closeSubpath();
    }
    return p;
}

void SpectrumPathLayer::update(const std::vector<float>& levels, Rect viewport, double scale, const Color& color,
                               const std::optional<std::vector<double>>& enteringFrom, double at) {
    std::vector<double> heights(10);
    for (std::size_t i = 0; i < 10; ++i) {
        // A missing level counts as zero. The minimum of 6 is two end caps of radius 3, so a
        // silent bar is a circle; level 0.5 gives 25.5.
        heights[i] = i < levels.size() ? 6 + 39 * static_cast<double>(levels[i]) : 6;
    }
    const Point centre = viewport.mid();
    const AffineTransform transform = AffineTransform::scale(scale, scale);
    const bool wasHidden = layer.isHidden();
    // target holds the heights last asked for, not those on screen, so repeating the same levels
    // during a motion does not restart it.
    const bool heightsChanged = wasHidden || heights != target;
    if (!heightsChanged && layer.position() == centre && layer.affineTransform() == transform &&
        layer.fillColor() == color) {
        return;
    }

    ScopedTransaction transaction;
    if (wasHidden) layer.setHidden(false);
    if (layer.position() != centre) layer.setPosition(centre);
    if (layer.affineTransform() != transform) layer.setAffineTransform(transform);
    if (layer.fillColor() != color) layer.setFillColor(color);
    if (!heightsChanged) return;

    // motionStart and beginTime share the layer's time base; mixing in the raw `at` would put
    // interpolate() out of step with the animation.
    const double now = layer.convertTime(at);
    std::vector<double> start;
    if (wasHidden) start = enteringFrom ? *enteringFrom : heights;
    else start = interpolate(origin, target, now - motionStart);

    Path newPath = path(heights);
    layer.setPath(newPath);
    target = heights;
    if (start == heights) {
        stopMotion();
        return;
    }
    origin = start;
    motionStart = now;
    animation.beginTime = now;
    animation.fromValue = path(start);
    animation.toValue = std::move(newPath);
    layer.addAnimation(animation, kAnimationKey);
}

void SpectrumPathLayer::stopMotion() {
    origin.clear();
    layer.removeAnimation(kAnimationKey);
}

} // namespace jorvale
