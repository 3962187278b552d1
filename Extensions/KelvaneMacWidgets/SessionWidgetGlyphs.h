#pragma once
// One-colour pictograms of the connection widget, drawn in code in place of its image assets: the badge's
// check mark, a filled microphone, a speaker with sound waves, and the two together for duplex audio.
// Each fills `frame` in `color`. Main thread.

#include <QColor>
#include <QRectF>

class QPainter;

namespace jorvale::SessionWidgetGlyphs {

void checkMark(QPainter& painter, const QRectF& frame, const QColor& color);
void microphone(QPainter& painter, const QRectF& frame, const QColor& color);
void speaker(QPainter& painter, const QRectF& frame, const QColor& color);
void duplex(QPainter& painter, const QRectF& frame, const QColor& color);

} // namespace jorvale::SessionWidgetGlyphs
