#pragma once
// Timing curves of animations: a cubic Bézier from (0, 0) to (1, 1) with two control points, mapping
// the fraction of elapsed time to the fraction of progress.

namespace jorvale::graphics {

struct TimingCurve {
    double x1 = 0, y1 = 0, x2 = 1, y2 = 1;

    static TimingCurve linear() { return {0, 0, 1, 1}; }
    static TimingCurve easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
    static TimingCurve easeOut() { return {0, 0, 0.58, 1}; }

    // Progress at time fraction u (clamped to 0 … 1): solves x(t) = u, then returns y(t).
    double progress(double u) const;

    bool operator==(const TimingCurve&) const = default;
};

} // namespace jorvale::graphics
