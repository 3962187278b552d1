/*
 * Draws simple glyphs in one colour, scaled to any frame. Points are given as fractions of the
 * frame and mapped to painter coordinates, and pen widths follow the frame's width, so a glyph
 * keeps its look at different sizes. The single glyphs restore the painter's state when done,
 * which lets duplex draw two of them in a row without saving anything itself.
 */
#include "Extensions/KelvaneMacWidgets/SessionWidgetGlyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace jorvale::SessionWidgetGlyphs {

namespace {

// Maps the unit square onto `frame`.
QPointF at(const QRectF& frame, double x, double y) { return {frame.left() + x * frame.width(), frame.top() + y * frame.height()}; }

} // namespace

void checkMark(QPainter& painter, const QRectF& frame, const QColor& color) {
    painter.save();
    // In a 12-point frame the stroke is 12 × 0.17 = 2.04 points wide.
    QPen pen(color, frame.width() * 0.17, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path(at(frame, 0.18, 0.52));
    path.lineTo(at(frame, 0.42, 0.76));
    path.lineTo(at(frame, 0.84, 0.26));
    painter.drawPath(path);
    painter.restore();
}

void microphone(QPainter& painter, const QRectF& frame, const QColor& color) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Capsule head.
    QRectF head(at(frame, 0.30, 0.0), at(frame, 0.70, 0.64));
    // A corner radius of half the width turns the ends into half circles.
    painter.drawRoundedRect(head, head.width() / 2, head.width() / 2);
    // Holder arc, stem and foot.
    QPen pen(color, frame.width() * 0.09, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QRectF arc(at(frame, 0.14, 0.20), at(frame, 0.86, 0.80));
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. Starting at
    // 180° and sweeping 180° therefore traces the lower half, a cup under the head.
    painter.drawArc(arc, 180 * 16, 180 * 16);
    painter.drawLine(at(frame, 0.5, 0.80), at(frame, 0.5, 0.95));
    painter.drawLine(at(frame, 0.32, 0.96), at(frame, 0.68, 0.96));
    painter.restore();
}

void speaker(QPainter& painter, const QRectF& frame, const QColor& color) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    QPainterPath body(at(frame, 0.0, 0.35));
    body.lineTo(at(frame, 0.18, 0.35));
    body.lineTo(at(frame, 0.45, 0.08));
    body.lineTo(at(frame, 0.45, 0.92));
    body.lineTo(at(frame, 0.18, 0.65));
    body.lineTo(at(frame, 0.0, 0.65));
    body.closeSubpath();
    painter.drawPath(body);
    QPen pen(color, frame.width() * 0.08, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Each pass draws one wave. Reach 0.22 spans 0.28 to 0.72 across the frame before the shift
    // right by 0.08; the sweep from −45° to 45° keeps only the side facing away from the body.
    for (double reach : {0.22, 0.40}) {
        QRectF wave(at(frame, 0.5 - reach, 0.5 - reach * 1.2), at(frame, 0.5 + reach, 0.5 + reach * 1.2));
        painter.drawArc(wave.translated(frame.width() * 0.08, 0), -45 * 16, 90 * 16);
    }
    painter.restore();
}

// The microphone takes the left 38% and the speaker the right half, leaving a 12% gap. The speaker
// is 84% high with 8% above and below, so both share a vertical centre.
void duplex(QPainter& painter, const QRectF& frame, const QColor& color) {
    QRectF left(frame.left(), frame.top(), frame.width() * 0.38, frame.height());
    QRectF right(frame.left() + frame.width() * 0.50, frame.top() + frame.height() * 0.08, frame.width() * 0.50,
                 frame.height() * 0.84);
    microphone(painter, left, color);
    speaker(painter, right, color);
}

} // namespace jorvale::SessionWidgetGlyphs
