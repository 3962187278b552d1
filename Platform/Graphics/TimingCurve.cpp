/*
 * Evaluates a timing curve by finding the parameter t whose x equals the time fraction, then
 * returning y at that t. Newton steps usually get there quickly; bisection takes over when they do
 * not.
 */
#include "Platform/Graphics/TimingCurve.h"

#include <cmath>

namespace jorvale::graphics {

namespace {

// One coordinate of the cubic, with its end points fixed at 0 and 1.
double bezier(double t, double p1, double p2) {
    const double s = 1 - t;
    return 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t;
}

double bezierSlope(double t, double p1, double p2) {
    const double s = 1 - t;
    return 3 * s * s * p1 + 6 * s * t * (p2 - p1) + 3 * t * t * (1 - p2);
}

} // namespace

double TimingCurve::progress(double u) const {
    // Written as a negation so that NaN also gives 0.
    if (!(u > 0)) return 0;
    if (u >= 1) return 1;
    // Newton from t = u, falling back to bisection where the slope vanishes or Newton leaves 0 … 1.
    double t = u;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(t, x1, x2) - u;
        if (std::fabs(error) < 1e-12) return bezier(t, y1, y2);
        const double slope = bezierSlope(t, x1, x2);
        if (std::fabs(slope) < 1e-9) break;
        const double next = t - error / slope;
        if (next < 0 || next > 1) break;
        t = next;
    }
    // Also reached after eight Newton steps without convergence. Halving the bracket relies on x
    // rising with t, which holds while x1 and x2 lie in 0 … 1.
    if (std::fabs(bezier(t, x1, x2) - u) > 1e-9) {
        double low = 0, high = 1;
        t = u;
        for (int i = 0; i < 60; ++i) {
            const double x = bezier(t, x1, x2);
            if (std::fabs(x - u) < 1e-12) break;
            if (x < u) low = t; else high = t;
            t = (low + high) / 2;
        }
    }
    return bezier(t, y1, y2);
}

} // namespace jorvale::graphics
