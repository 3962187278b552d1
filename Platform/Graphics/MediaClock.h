#pragma once
// The media clock: seconds on a monotonic time base shared by display links, layers and animations.
//
// 1. system() reads CLOCK_MONOTONIC; it never goes back and is the same in every thread.
// 2. ManualMediaClock is set by its owner (tests, offscreen rendering); main thread only.

namespace jorvale::graphics {

class MediaClock {
public:
    virtual ~MediaClock() = default;
    virtual double now() const = 0;

    static MediaClock& system();
};

class ManualMediaClock final : public MediaClock {
public:
    explicit ManualMediaClock(double start = 0) : now_(start) {}
    double now() const override { return now_; }
    void set(double seconds) { now_ = seconds; }
    void advance(double seconds) { now_ += seconds; }

private:
    double now_;
};

} // namespace jorvale::graphics
