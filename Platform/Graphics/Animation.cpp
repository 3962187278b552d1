/*
 * Turns an animation and a time into a value: valueAt() settles times outside the active span by
 * fill mode, and otherwise hands the shaped fraction to interpolate().
 */
#include "Platform/Graphics/Animation.h"

namespace jorvale::graphics {

AnimationValue interpolate(const AnimationValue& a, const AnimationValue& b, double f) {
    // Past this test both hold the same kind, so the std::get calls below cannot throw.
    if (a.index() != b.index()) return f >= 1 ? b : a;
    if (const auto* x = std::get_if<double>(&a)) return *x + (std::get<double>(b) - *x) * f;
    if (const auto* c = std::get_if<Color>(&a)) return Color::sRGB(mix(srgbComponents(*c), srgbComponents(std::get<Color>(b)), f));
    return std::get<Path>(a).interpolated(std::get<Path>(b), f);
}

std::optional<AnimationValue> BasicAnimation::valueAt(double t, const AnimationValue& model) const {
    const AnimationValue& from = fromValue ? *fromValue : model;
    const AnimationValue& to = toValue ? *toValue : model;
    if (t < beginTime) {
        if (fillMode == FillMode::backwards || fillMode == FillMode::both) return from;
        return std::nullopt;
    }
    if (duration <= 0 || finishedAt(t)) {
        if (fillMode == FillMode::forwards || fillMode == FillMode::both) return to;
        return std::nullopt;
    }
    // Here t is inside the span and duration is positive: with beginTime 2, duration 0.5 and t
    // 2.25 the curve receives 0.5.
    return interpolate(from, to, timing.progress((t - beginTime) / duration));
}

} // namespace jorvale::graphics
