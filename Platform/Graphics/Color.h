#pragma once
// Colours of the layer model. A colour lives in a colour space; the views compute with its sRGB
// components, which a conversion yields only where one is defined.

#include <array>
#include <optional>
#include <vector>

namespace jorvale::graphics {

// Red, green, blue, alpha in the sRGB space.
using ColorComponents = std::array<double, 4>;

enum class ColorSpace {
    sRGB,        // red, green, blue, alpha
    gray,        // white, alpha; converts to sRGB as (w, w, w, alpha)
    pattern,     // a tiled image; has no sRGB components
};

class Color {
public:
    Color(ColorSpace space, std::vector<double> components) : space_(space), components_(std::move(components)) {}

    static Color sRGB(double red, double green, double blue, double alpha = 1) {
        return Color(ColorSpace::sRGB, {red, green, blue, alpha});
    }
    static Color sRGB(const ColorComponents& c) { return Color(ColorSpace::sRGB, {c[0], c[1], c[2], c[3]}); }
    static Color gray(double white, double alpha = 1) { return Color(ColorSpace::gray, {white, alpha}); }

    ColorSpace space() const { return space_; }
    const std::vector<double>& components() const { return components_; }

    // The colour converted to sRGB; nothing when no conversion exists.
    std::optional<Color> convertedToSRGB() const;

    bool operator==(const Color&) const = default;

private:
    ColorSpace space_;
    std::vector<double> components_;
};

// The four sRGB components of a colour, or opaque black when it has no conversion to sRGB or the
// converted colour does not have exactly four components.
ColorComponents srgbComponents(const Color& color);

// Component-wise a + (b − a) × f.
ColorComponents mix(const ColorComponents& a, const ColorComponents& b, double f);

} // namespace jorvale::graphics
