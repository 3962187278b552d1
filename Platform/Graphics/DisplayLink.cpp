/*
 * Drives a callback from a precise Qt timer whose interval follows the refresh rate of the view's
 * screen. retune() derives the interval and a divisor from that rate and the preferred one;
 * refresh() counts timer ticks and lets through those the divisor selects. Invalidation is final:
 * start() then does nothing.
 */
#include "Platform/Graphics/DisplayLink.h"

#include <algorithm>
#include <cmath>

#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace jorvale::graphics {

namespace {

class ScreenDisplayLink final : public DisplayLink {
public:
    ScreenDisplayLink(QWidget& view, std::function<void()> callback) : view_(&view), callback_(std::move(callback)) {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { refresh(); });
    }

    void setPreferredFrameRateRange(FrameRateRange range) override {
        range_ = range;
        retune();
    }
    FrameRateRange preferredFrameRateRange() const override { return range_; }

    void start() override {
        if (!valid_) return;
        // Reads the rate again, so a view that got its screen after the link was made is timed by
        // that screen.
        retune();
        timer_.start();
    }
    void invalidate() override {
        valid_ = false;
        timer_.stop();
    }
    bool isValid() const override { return valid_; }

private:
    double screenRate() const {
        // The QPointer turns null when the widget is destroyed; the rate then falls back to 60.
        if (view_) {
            if (auto rate = screenMaximumFramesPerSecond(*view_); rate && *rate > 0) return *rate;
        }
        return 60.0;
    }

    // At 60 Hz the interval is 17 ms; a preferred rate of 30 gives divisor 2, and 0 passes every
    // tick. The minimum of 1 keeps refresh() from dividing by zero when the preferred rate is far
    // above the screen's.
    void retune() {
        const double hz = screenRate();
        timer_.setInterval(std::max(1, static_cast<int>(std::lround(1000.0 / hz))));
        const double preferred = range_.preferred > 0 ? range_.preferred : hz;
        divisor_ = std::max(1L, std::lround(hz / preferred));
    }

    void refresh() {
        if (!valid_) return;
        if (++count_ % divisor_ != 0) return;
        callback_();
    }

    QPointer<QWidget> view_;
    std::function<void()> callback_;
    QTimer timer_;
    FrameRateRange range_;
    long divisor_ = 1;
    long count_ = 0;
    bool valid_ = true;
};

} // namespace

std::unique_ptr<DisplayLink> makeScreenDisplayLink(QWidget& view, std::function<void()> callback) {
    return std::make_unique<ScreenDisplayLink>(view, std::move(callback));
}

std::optional<double> screenMaximumFramesPerSecond(const QWidget& view) {
    const QWidget* window = view.window();
    if (!window) return std::nullopt;
    const QWindow* handle = window->windowHandle();
    if (!handle || !handle->screen()) return std::nullopt;
    return handle->screen()->refreshRate();
}

} // namespace jorvale::graphics
