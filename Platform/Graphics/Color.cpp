/*
 * Converts colours to sRGB and blends them; srgbComponents() builds on convertedToSRGB() and
 * yields four numbers in every case, so mix() needs no checks.
 */
#include "Platform/Graphics/Color.h"

namespace jorvale::graphics {

std::optional<Color> Color::convertedToSRGB() const {
    switch (space_) {
    case ColorSpace::sRGB: return *this;
    case ColorSpace::gray: {
        // Needs exactly white and alpha: {0.5, 0.8} becomes {0.5, 0.5, 0.5, 0.8}.
        if (components_.size() != 2) return std::nullopt;
        const double w = components_[0];
        return Color(ColorSpace::sRGB, {w, w, w, components_[1]});
    }
    case ColorSpace::pattern: return std::nullopt;
    }
    return std::nullopt;
}

ColorComponents srgbComponents(const Color& color) {
    const auto converted = color.convertedToSRGB();
    // An sRGB colour converts to itself whatever its component count, so the count is tested
    // before indexing.
    if (!converted || converted->components().size() != 4) return {0, 0, 0, 1};
    const auto& c = converted->components();
    return {c[0], c[1], c[2], c[3]};
}

ColorComponents mix(const ColorComponents& a, const ColorComponents& b, double f) {
    ColorComponents out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = a[i] + (b[i] - a[i]) * f;
    return out;
}

} // namespace jorvale::graphics
