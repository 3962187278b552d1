#pragma once
// SessionWidgetDevice: the drawing of the connected device at the top of the connection widget, in
// colours that tell the connection state (amber while restoring, green with audio running, grey
// otherwise), with a badge for a connected or a known disconnected device and, while restoring, a
// dashed screen border and an outer ring. Vector shapes on a 116 × 70 point canvas; no accessibility
// content of its own. Drawn with QPainter on the main thread; holds no state.

#include <optional>
#include <vector>

#include <QColor>
#include <QPointF>
#include <QRectF>

#include "Extensions/Shared/SessionWidgetSnapshot.h"

class QPainter;

namespace jorvale {

enum class WidgetScheme { light, dark };

class SessionWidgetDevice {
public:
    using State = SessionWidgetSnapshot::State;

    static constexpr double canvasWidth = 116;
    static constexpr double canvasHeight = 70;
    // A change of state eases in and out over this long (unless motion is reduced).
    static constexpr double animationSeconds = 0.7;
    static constexpr double ringStartScale = 0.93;
    static constexpr double ringOpacity = 0.42;
    static constexpr double frontPhoneOpacity = 0.65;

    enum class Figure { laptop, desktop, phone, tablet, tabletWithPhone };

    struct Part {
        enum class Role { screen, base, neck, foot, topBar, bottomBar, frontPhone, badge };
        Role role;
        QRectF frame; // top-left at its offset on the canvas
        double radius = 0;

        bool operator==(const Part&) const = default;
    };

    SessionWidgetDevice(WidgetScheme scheme, bool reduceMotion, std::optional<SessionPeerKind> kind, State state)
        : scheme_(scheme), reduceMotion_(reduceMotion), kind_(kind), state_(state) {}

    static QColor ink(State state, WidgetScheme scheme);
    static QColor glass(State state, WidgetScheme scheme);
    // The widget's background, also the fill of the front phone.
    static QColor background(WidgetScheme scheme);
    static Figure figure(std::optional<SessionPeerKind> kind);
    // Ease in and out over [0, 1].
    static double easeInOut(double progress);

    Figure figure() const { return figure(kind_); }
    std::vector<Part> parts() const;
    bool showsBadge() const;
    bool dashed() const { return state_ == State::reconnecting; }
    bool showsRing() const { return state_ == State::reconnecting; }
    // Marked as accent content in the tinted rendering mode.
    bool isAccent() const { return state_ == State::reconnecting || state_ == State::active; }

    // Draws the canvas with its top-left corner at `origin`. `progress` (0 … 1) of a change from
    // `previous`; with reduced motion, or without a previous state, the figure is drawn as it ends.
    void paint(QPainter& painter, QPointF origin, std::optional<State> previous = std::nullopt, double progress = 1) const;

private:
    WidgetScheme scheme_;
    bool reduceMotion_;
    std::optional<SessionPeerKind> kind_;
    State state_;
};

} // namespace jorvale
