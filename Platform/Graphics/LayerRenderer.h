#pragma once
// Draws a layer tree with QPainter at one layer time: backgrounds as rounded rectangles, shape layers'
// paths filled, opacity multiplied down the tree, hidden subtrees skipped. Main thread (or any thread
// that owns both the tree and the painter).

#include <QColor>
#include <QPainterPath>

#include "Platform/Graphics/Color.h"
#include "Platform/Graphics/Layer.h"
#include "Platform/Graphics/Path.h"

class QPainter;

namespace jorvale::graphics {

void renderLayerTree(QPainter& painter, const Layer& root, double time);

QColor toQColor(const Color& color);
Color fromQColor(const QColor& color);
QPainterPath toQPainterPath(const Path& path);

} // namespace jorvale::graphics
