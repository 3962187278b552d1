#pragma once
// An immutable-by-value vector path: move, line, cubic curve and close elements, in the identity
// transform. Two paths are equal when their elements are.

#include <variant>
#include <vector>

#include "Platform/Graphics/Geometry.h"

namespace jorvale::graphics {

class Path {
public:
    struct MoveTo {
        Point to;
        bool operator==(const MoveTo&) const = default;
    };
    struct LineTo {
        Point to;
        bool operator==(const LineTo&) const = default;
    };
    struct CurveTo {
        Point control1;
        Point control2;
        Point to;
        bool operator==(const CurveTo&) const = default;
    };
    struct Close {
        bool operator==(const Close&) const = default;
    };
    using Element = std::variant<MoveTo, LineTo, CurveTo, Close>;

    void moveTo(Point p) { elements_.push_back(MoveTo{p}); }
    void addLineTo(Point p) { elements_.push_back(LineTo{p}); }
    void addCurveTo(Point control1, Point control2, Point to) { elements_.push_back(CurveTo{control1, control2, to}); }
    void closeSubpath() { elements_.push_back(Close{}); }

    bool isEmpty() const { return elements_.empty(); }
    const std::vector<Element>& elements() const { return elements_; }
    // The smallest rectangle holding every point of the path's elements (control points included).
    Rect boundingBoxOfPoints() const;

    // The path between this and `other` at fraction f, point by point, when both have the same
    // elements in the same order; otherwise `other` once f reaches 1 and this before.
    Path interpolated(const Path& other, double f) const;

    bool operator==(const Path&) const = default;

private:
    std::vector<Element> elements_;
};

} // namespace jorvale::graphics
