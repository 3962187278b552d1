#pragma once
// A number that moves to a new value over a duration on a timing curve, read at media times; the
// transitions of views (opacity, scale) that are not layer properties. A new target starts from the
// value shown at that moment. Pure value; the owner passes time in.

#include "Platform/Graphics/TimingCurve.h"

namespace jorvale::graphics {

class Transition {
public:
    explicit Transition(double value = 0) : from_(value), to_(value) {}

    // Shows `value` at once.
    void jump(double value) {
        from_ = to_ = value;
        duration_ = 0;
    }
    // Moves from the value shown at `at` to `value` over `duration` seconds.
    void animate(double value, double at, double duration, TimingCurve curve) {
        from_ = this->value(at);
        to_ = value;
        start_ = at;
        duration_ = duration;
        curve_ = curve;
    }

    double value(double at) const {
        if (duration_ <= 0 || at >= start_ + duration_) return to_;
        if (at <= start_) return from_;
        return from_ + (to_ - from_) * curve_.progress((at - start_) / duration_);
    }
    double target() const { return to_; }
    bool running(double at) const { return duration_ > 0 && at < start_ + duration_; }

private:
    double from_;
    double to_;
    double start_ = 0;
    double duration_ = 0;
    TimingCurve curve_;
};

} // namespace jorvale::graphics
