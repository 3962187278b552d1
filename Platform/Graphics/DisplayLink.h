#pragma once
// A display link: calls its callback on the main thread in step with the screen's refresh, at about
// the preferred rate of its frame-rate range.
//
// 1. The screen link ticks once per refresh of the screen its view is on (60 Hz when unknown) and
//    passes every n-th tick on, n = the refresh rate over the preferred rate, rounded, at least 1.
// 2. start() puts it to work (adding it to the run loop); invalidate() stops it for good.
// 3. Main thread only; the callback runs from the Qt event loop, also while menus or drags track.

#include <functional>
#include <memory>
#include <optional>

#include "Platform/Graphics/Animation.h"

class QWidget;

namespace jorvale::graphics {

class DisplayLink {
public:
    virtual ~DisplayLink() = default;
    virtual void setPreferredFrameRateRange(FrameRateRange range) = 0;
    virtual FrameRateRange preferredFrameRateRange() const = 0;
    virtual void start() = 0;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

using DisplayLinkFactory = std::function<std::unique_ptr<DisplayLink>(QWidget& view, std::function<void()> callback)>;

std::unique_ptr<DisplayLink> makeScreenDisplayLink(QWidget& view, std::function<void()> callback);

// The refresh rate of the screen of the view's window; nothing when the window has no screen.
std::optional<double> screenMaximumFramesPerSecond(const QWidget& view);

} // namespace jorvale::graphics
