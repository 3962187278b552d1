#pragma once
// The spectrum's ten bars drawn as one filled shape of ten vertical capsules, with eased 0.09 s height
// motions, and the height-motion value shared with the per-bar height animation.
//
// 1. Main thread only; called by the spectrum view alone.
// 2. Geometry lives in a 116 × 116 design square centred on (58, 58); bar i is centred at
//    x = 58 + (i − 4.5) × 10.4, 6 wide, 6 + 39 × level high. The host scales the square with the
//    layer's transform and centres it with its position.
// 3. The layer keeps the heights of its model path (`target`) and, while a motion runs, where it
//    started (`origin`, `motionStart`), so the heights on screen can be computed at any time with the
//    same curve the animation uses.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Graphics/Animation.h"
#include "Platform/Graphics/Color.h"
#include "Platform/Graphics/Geometry.h"
#include "Platform/Graphics/Layer.h"
#include "Platform/Graphics/Path.h"

namespace jorvale {

struct SpectrumHeightMotion {
    static constexpr double kDuration = 0.09;

    double from = 0;
    double to = 0;
    double start = 0;

    // Eased progress of a 0.09 s motion on the curve (0, 0, 0.58, 1); 0 at or before 0 s, 1 from 0.09 s.
    static double progress(double elapsed);
    // A basic animation on `keyPath`: 0.09 s, curve (0, 0, 0.58, 1), frame rates 30 … rate (preferred
    // rate), filled backwards.
    static graphics::BasicAnimation animation(const std::string& keyPath, float preferredFrameRate);

    bool operator==(const SpectrumHeightMotion&) const = default;
};

class SpectrumPathLayer {
public:
    static constexpr const char* kAnimationKey = "spectrum.path";

    SpectrumPathLayer();

    // Sets the path for the first ten levels, centred on the viewport's middle and scaled by `scale`,
    // filled with `color`. A layer hidden before this call appears: from `enteringFrom` heights when
    // given (animated), else at once. Otherwise a change of heights moves from the heights on screen.
    void update(const std::vector<float>& levels, graphics::Rect viewport, double scale, const graphics::Color& color,
                const std::optional<std::vector<double>>& enteringFrom, double at);
    void stopMotion();

    // Heights shown `elapsed` seconds into a motion from `origin` to `target`.
    static std::vector<double> interpolate(const std::vector<double>& origin, const std::vector<double>& target,
                                           double elapsed);
    static graphics::Path path(const std::vector<double>& heights);

    graphics::ShapeLayer layer;
    graphics::BasicAnimation animation;
    std::vector<double> target;
    std::vector<double> origin;
    double motionStart = 0;
};

} // namespace jorvale
