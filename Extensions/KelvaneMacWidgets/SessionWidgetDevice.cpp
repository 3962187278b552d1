/*
 * Draws a small picture of a device from a connection state, an optional peer kind and a colour
 * scheme. The kind selects a figure, parts() lays that figure out as a list of framed shapes, and
 * paint() walks the list in order, so later shapes cover earlier ones. Colours come from the ink
 * and glass tables and are blended between the earlier and the current state by an eased progress.
 * Nothing is kept between calls: the caller supplies the earlier state and the progress for each
 * frame.
 */
#include "Extensions/KelvaneMacWidgets/SessionWidgetDevice.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Extensions/KelvaneMacWidgets/SessionWidgetGlyphs.h"

namespace jorvale {

namespace {

using State = SessionWidgetSnapshot::State;
using Part = SessionWidgetDevice::Part;
using Role = SessionWidgetDevice::Part::Role;

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), 1.0f); }

QColor mix(const QColor& from, const QColor& to, double t) {
    auto lerp = [t](float a, float b) { return static_cast<float>(a + (b - a) * t); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()), lerp(from.blueF(), to.blueF()),
                            lerp(from.alphaF(), to.alphaF()));
}

// Scales the alpha the colour already has instead of replacing it, so a half-transparent colour at
// opacity 0.5 ends at 0.25.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

// A rounded rectangle's border drawn inside its edge: the stroke is inset by half its width.
void strokeInside(QPainter& painter, const QRectF& frame, double radius, double width, const QColor& color, bool dashed) {
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    // Qt measures dashes in pen widths, hence the division: a 2-point pen gets 3.5 on and 2 off,
    // which is 7 and 4 points again.
    if (dashed) pen.setDashPattern({7.0 / width, 4.0 / width}); // 7 points on, 4 off (in pen widths)
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    double inset = width / 2;
    // The radius shrinks with the inset so that the outer edge of the stroke keeps the requested
    // corner. Radius 7 with width 2 draws the centre line at radius 6; the clamp stops a wide
    // stroke from making it negative.
    double r = std::max(0.0, radius - inset);
    painter.drawRoundedRect(frame.adjusted(inset, inset, -inset, -inset), r, r);
}

void fillRounded(QPainter& painter, const QRectF& frame, double radius, const QColor& color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(frame, radius, radius);
}

} // namespace

// Disconnected and ready share the grey after the switch, so a change between those two shows no
// change of colour.
QColor SessionWidgetDevice::ink(State state, WidgetScheme scheme) {
    bool light = scheme == WidgetScheme::light;
    switch (state.value()) {
    case State::reconnecting: return light ? rgb(0.596, 0.376, 0.086) : rgb(0.976, 0.733, 0.392);
    case State::active: return light ? rgb(0.141, 0.541, 0.239) : rgb(0.188, 0.82, 0.345);
    case State::disconnected:
    case State::ready: break;
    }
    return light ? rgb(0.455, 0.486, 0.533) : rgb(0.561, 0.58, 0.616);
}

QColor SessionWidgetDevice::glass(State state, WidgetScheme scheme) {
    bool light = scheme == WidgetScheme::light;
    switch (state.value()) {
    case State::reconnecting: return light ? rgb(0.988, 0.941, 0.855) : rgb(0.188, 0.149, 0.094);
    case State::active: return light ? rgb(0.89, 0.953, 0.914) : rgb(0.09, 0.184, 0.141);
    case State::disconnected:
    case State::ready: break;
    }
    return light ? rgb(0.941, 0.945, 0.957) : rgb(0.149, 0.157, 0.188);
}

QColor SessionWidgetDevice::background(WidgetScheme scheme) {
    return scheme == WidgetScheme::light ? rgb(1, 1, 1) : rgb(0.11, 0.11, 0.11);
}

// An unknown kind and the general mobile kind both fall back to the tablet with a phone.
SessionWidgetDevice::Figure SessionWidgetDevice::figure(std::optional<SessionPeerKind> kind) {
    if (!kind) return Figure::tabletWithPhone;
    switch (kind->value()) {
    case SessionPeerKind::mac: return Figure::laptop;
    case SessionPeerKind::desktop: return Figure::desktop;
    case SessionPeerKind::iPhone: return Figure::phone;
    case SessionPeerKind::iPad: return Figure::tablet;
    case SessionPeerKind::mobile: break;
    }
    return Figure::tabletWithPhone;
}

// Progress outside 0 to 1 is clamped first. Since x(s) only rises, halving the interval 40 times
// closes in on the s whose x equals t. The curve is symmetric, so 0.5 maps to 0.5, while 0.25 maps
// to about 0.13 because the start is slow.
double SessionWidgetDevice::easeInOut(double progress) {
    double t = std::clamp(progress, 0.0, 1.0);
    // The cubic Bézier (0.42, 0, 0.58, 1): solve x(s) = t for s, then y(s).
    auto coordinate = [](double s, double p1, double p2) {
        double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double low = 0, high = 1, s = t;
    for (int i = 0; i < 40; ++i) {
        s = (low + high) / 2;
        if (coordinate(s, 0.42, 0.58) < t) {
            low = s;
        } else {
            high = s;
        }
    }
    // With control values 0 and 1 this is y(s) = 3s² − 2s³.
    return coordinate(s, 0, 1);
}

// A disconnected device gets a badge only when its kind is known.
bool SessionWidgetDevice::showsBadge() const {
    switch (state_.value()) {
    case State::ready:
    case State::active: return true;
    case State::disconnected: return kind_.has_value();
    case State::reconnecting: return false;
    }
    return false;
}

// The order is back to front: the screen comes first, and the badge last so that it sits on top.
// Frames are relative to the canvas corner, and the phone's badge starts one point above it.
std::vector<Part> SessionWidgetDevice::parts() const {
    std::vector<Part> parts;
    auto add = [&](Role role, double x, double y, double width, double height, double radius = 0) {
        parts.push_back(Part{role, QRectF(x, y, width, height), radius});
    };
    switch (figure()) {
    case Figure::laptop:
        add(Role::screen, 12, 4, 92, 53, 7);
        add(Role::base, 5, 59, 106, 5, 2.5);
        if (showsBadge()) add(Role::badge, 87, 0, 19, 19, 9.5);
        break;
    case Figure::desktop:
        add(Role::screen, 12, 4, 92, 53, 7);
        add(Role::neck, 50, 56, 16, 8, 3);
        add(Role::foot, 38, 64, 40, 4, 2);
        if (showsBadge()) add(Role::badge, 87, 0, 19, 19, 9.5);
        break;
    case Figure::phone:
        add(Role::screen, 37, 1, 42, 66, 10);
        add(Role::topBar, 52, 7, 12, 3.3, 1.65);
        if (showsBadge()) add(Role::badge, 63, -1, 19, 19, 9.5);
        break;
    case Figure::tablet:
        add(Role::screen, 11, 6, 94, 57, 9);
        add(Role::bottomBar, 45, 56, 26, 2, 1);
        if (showsBadge()) add(Role::badge, 89, 4, 19, 19, 9.5);
        break;
    case Figure::tabletWithPhone:
        add(Role::screen, 19, 12, 77, 48, 9);
        add(Role::frontPhone, 76, 20, 25, 43, 7);
        if (showsBadge()) add(Role::badge, 81, 4, 19, 19, 9.5);
        break;
    }
    return parts;
}

void SessionWidgetDevice::paint(QPainter& painter, QPointF origin, std::optional<State> previous, double progress) const {
    // Without an earlier state, or with reduced motion, eased is 1 and from equals the current
    // state, so progress has no effect.
    double eased = (!previous || reduceMotion_) ? 1.0 : easeInOut(progress);
    State from = previous && !reduceMotion_ ? *previous : state_;
    const QColor inkColor = mix(ink(from, scheme_), ink(state_, scheme_), eased);
    const QColor glassColor = mix(glass(from, scheme_), glass(state_, scheme_), eased);
    // The ring fades and scales in (or out) with the change.
    double ringPresence = 0;
    // Presence runs from 0 to 1. Leaving reconnecting at an eased 0.25 gives 0.75: the ring then
    // has scale 0.93 + 0.07 × 0.75 = 0.9825 and opacity 0.42 × 0.75 = 0.315.
    if (state_ == State::reconnecting) ringPresence = from == State::reconnecting ? 1 : eased;
    if (state_ != State::reconnecting && from == State::reconnecting) ringPresence = 1 - eased;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(origin);
    for (const Part& part : parts()) {
        switch (part.role) {
        case Role::screen: {
            fillRounded(painter, part.frame, part.radius, glassColor);
            // The dashes follow the current state at once; only the colours and the ring are
            // blended.
            strokeInside(painter, part.frame, part.radius, 2, inkColor, dashed());
            if (ringPresence > 0) {
                painter.save();
                // Moving the origin to the centre and back makes the ring scale about the screen's
                // middle, not the canvas corner. The inner save and restore keep this scaling away
                // from the parts that follow.
                QPointF centre = part.frame.center();
                double scale = ringStartScale + (1 - ringStartScale) * ringPresence;
                painter.translate(centre);
                painter.scale(scale, scale);
                painter.translate(-centre);
                QRectF ring = part.frame.adjusted(-4, -4, 4, 4);
                strokeInside(painter, ring, part.radius + 3, 1, withOpacity(inkColor, ringOpacity * ringPresence), false);
                painter.restore();
            }
            break;
        }
        case Role::base:
        case Role::foot:
        case Role::topBar:
        // Half the shorter side gives fully round ends, so part.radius isn't read for these roles.
        case Role::bottomBar: fillRounded(painter, part.frame, std::min(part.frame.width(), part.frame.height()) / 2, inkColor); break;
        case Role::neck: {
            QPainterPath path;
            // Only the two bottom corners are rounded; the top stays square where it meets the
            // screen.
            const QRectF& f = part.frame;
            double r = part.radius;
            path.moveTo(f.topLeft());
            path.lineTo(f.topRight());
            path.lineTo(f.right(), f.bottom() - r);
            path.quadTo(f.bottomRight(), QPointF(f.right() - r, f.bottom()));
            path.lineTo(f.left() + r, f.bottom());
            path.quadTo(f.bottomLeft(), QPointF(f.left(), f.bottom() - r));
            path.closeSubpath();
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor);
            painter.drawPath(path);
            break;
        }
        case Role::frontPhone:
            // The opaque background fill hides the part of the screen behind the phone, which
            // would otherwise show through the translucent outline.
            fillRounded(painter, part.frame, part.radius, background(scheme_));
            strokeInside(painter, part.frame, part.radius, 1.6, withOpacity(inkColor, frontPhoneOpacity), false);
            break;
        case Role::badge: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor);
            painter.drawEllipse(part.frame);
            const QPointF c = part.frame.center();
            // The mark depends on the current state alone, so it switches at the start of a
            // change: a bar for disconnected, a check mark for the other states that have a badge.
            if (state_ == State::disconnected) {
                fillRounded(painter, QRectF(c.x() - 4.5, c.y() - 1, 9, 2), 1, Qt::white);
            } else {
                SessionWidgetGlyphs::checkMark(painter, QRectF(c.x() - 6, c.y() - 6, 12, 12), Qt::white);
            }
            break;
        }
        }
    }
    painter.restore();
}

} // namespace jorvale
