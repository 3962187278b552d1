#pragma once
// Explicit animations of layer properties: one key path animated from a value to a value over a
// duration, shaped by a timing curve, starting at a begin time in the layer's time.
//
// 1. Adding an animation to a layer copies it; changing the template afterwards changes nothing added.
// 2. Outside [beginTime, beginTime + duration) an animation gives no value, except that fill mode
//    backwards (or both) shows the from-value before the begin time. A finished animation is dropped by
//    the compositor at its next frame (Layer::removeFinishedAnimations).
// 3. Values: numbers interpolate linearly, colours by their sRGB components, paths point by point.
// 4. Animatable key paths: "opacity", "cornerRadius", "bounds.size.height", "bounds.size.width",
//    "position.x", "position.y", "backgroundColor", "fillColor", "path".

#include <optional>
#include <string>
#include <variant>

#include "Platform/Graphics/Color.h"
#include "Platform/Graphics/Path.h"
#include "Platform/Graphics/TimingCurve.h"

namespace jorvale::graphics {

using AnimationValue = std::variant<double, Color, Path>;

enum class FillMode { removed, forwards, backwards, both };

struct FrameRateRange {
    float minimum = 0;
    float maximum = 0;
    float preferred = 0;
    bool operator==(const FrameRateRange&) const = default;
};

struct BasicAnimation {
    std::string keyPath;
    double duration = 0.25;
    TimingCurve timing = TimingCurve::linear();
    FrameRateRange preferredFrameRateRange;
    FillMode fillMode = FillMode::removed;
    double beginTime = 0;
    std::optional<AnimationValue> fromValue;
    std::optional<AnimationValue> toValue;

    static BasicAnimation withKeyPath(std::string keyPath) {
        BasicAnimation animation;
        animation.keyPath = std::move(keyPath);
        return animation;
    }

    // The animated value at layer time t; nothing where the animation does not apply (rule 2) or lacks
    // a value. `model` stands in for a missing from- or to-value.
    std::optional<AnimationValue> valueAt(double t, const AnimationValue& model) const;
    bool finishedAt(double t) const { return t >= beginTime + duration; }
};

// a → b at fraction f; values of different kinds give b from f ≥ 1 on, else a.
AnimationValue interpolate(const AnimationValue& a, const AnimationValue& b, double f);

} // namespace jorvale::graphics
