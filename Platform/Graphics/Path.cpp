/*
 * Computes the bounds of a path's points and blends two paths of the same structure. Both walk the
 * element list and treat each element by its variant type; neither changes the paths it reads.
 */
#include "Platform/Graphics/Path.h"

#include <algorithm>
#include <limits>

namespace jorvale::graphics {

namespace {

// f is not clamped: from 0 to 10, a fraction of 1.2 gives 12, so an overshooting timing curve
// carries points past the target.
Point lerp(Point a, Point b, double f) { return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f}; }

} // namespace

Rect Path::boundingBoxOfPoints() const {
    // Starting from an inverted, infinite rectangle lets the first point set all four sides.
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    auto add = [&](Point p) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    };
    for (const auto& element : elements_) {
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, CurveTo>) {
                    add(e.control1);
                    add(e.control2);
                    add(e.to);
                } else if constexpr (!std::is_same_v<E, Close>) {
                    add(e.to);
                }
            },
            element);
    }
    // Still inverted means no point was added: the path is empty or holds nothing but Close
    // elements.
    if (minX > maxX) return {};
    return {minX, minY, maxX - minX, maxY - minY};
}

Path Path::interpolated(const Path& other, double f) const {
    if (elements_.size() != other.elements_.size()) return f >= 1 ? other : *this;
    Path out;
    out.elements_.reserve(elements_.size());
    for (std::size_t i = 0; i < elements_.size(); ++i) {
        const auto& a = elements_[i];
        const auto& b = other.elements_[i];
        // A mismatch part-way drops what was built so far and switches whole paths instead. Past
        // this check both elements have the same type, so the std::get calls below cannot throw.
        if (a.index() != b.index()) return f >= 1 ? other : *this;
        if (const auto* m = std::get_if<MoveTo>(&a)) {
            out.elements_.push_back(MoveTo{lerp(m->to, std::get<MoveTo>(b).to, f)});
        } else if (const auto* l = std::get_if<LineTo>(&a)) {
            out.elements_.push_back(LineTo{lerp(l->to, std::get<LineTo>(b).to, f)});
        } else if (const auto* c = std::get_if<CurveTo>(&a)) {
            const auto& d = std::get<CurveTo>(b);
            out.elements_.push_back(
                CurveTo{lerp(c->control1, d.control1, f), lerp(c->control2, d.control2, f), lerp(c->to, d.to, f)});
        } else {
            out.elements_.push_back(Close{});
        }
    }
    return out;
}

} // namespace jorvale::graphics
