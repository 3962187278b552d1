/*
 * Paints a layer tree depth first. Each layer's values at the requested time become a painter
 * transform, an opacity and fills; its sublayers are then drawn on top under the same transform,
 * so saved painter states nest as the tree does. The converters carry colours and paths between
 * the module's types and Qt's.
 */
#include "Platform/Graphics/LayerRenderer.h"

#include <algorithm>

#include <QPainter>
#include <QTransform>

namespace jorvale::graphics {

QColor toQColor(const Color& color) {
    const ColorComponents c = srgbComponents(color);
    // Clamped first, so a component outside the sRGB range, say red 1.2, becomes 1.0.
    return QColor::fromRgbF(static_cast<float>(std::clamp(c[0], 0.0, 1.0)), static_cast<float>(std::clamp(c[1], 0.0, 1.0)),
                            static_cast<float>(std::clamp(c[2], 0.0, 1.0)), static_cast<float>(std::clamp(c[3], 0.0, 1.0)));
}

Color fromQColor(const QColor& color) {
    const QColor rgb = color.toRgb();
    return Color::sRGB(rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF());
}

QPainterPath toQPainterPath(const Path& path) {
    QPainterPath out;
    for (const auto& element : path.elements()) {
        if (const auto* m = std::get_if<Path::MoveTo>(&element)) {
            out.moveTo(m->to.x, m->to.y);
        } else if (const auto* l = std::get_if<Path::LineTo>(&element)) {
            out.lineTo(l->to.x, l->to.y);
        } else if (const auto* c = std::get_if<Path::CurveTo>(&element)) {
            out.cubicTo(c->control1.x, c->control1.y, c->control2.x, c->control2.y, c->to.x, c->to.y);
        } else {
            out.closeSubpath();
        }
    }
    return out;
}

namespace {

void render(QPainter& painter, const Layer& layer, double time, double inheritedOpacity) {
    const LayerValues v = layer.presentationAt(layer.convertTime(time));
    if (v.hidden) return;
    const double opacity = inheritedOpacity * std::clamp(static_cast<double>(v.opacity), 0.0, 1.0);
    if (opacity <= 0) return;

    painter.save();
    const AffineTransform& m = v.affineTransform;
    QTransform transform;
    transform.translate(v.position.x, v.position.y);
    // QTransform applies the left factor first, and translate() acts before what is already there.
    // A point is thus moved so that the bounds' centre is the origin, then put through the layer's
    // own transform, then moved to position: with 100 × 40 bounds at the origin, position (200,
    // 100) and an identity transform, corner (0, 0) lands at (150, 80).
    transform = QTransform(m.a, m.b, m.c, m.d, m.tx, m.ty) * transform;
    transform.translate(-v.bounds.width() / 2 - v.bounds.minX(), -v.bounds.height() / 2 - v.bounds.minY());
    painter.setTransform(transform, true);
    // setOpacity() replaces the painter's value, so the product is passed: 0.5 inside 0.5 gives
    // 0.25.
    painter.setOpacity(opacity);
    painter.setPen(Qt::NoPen);

    if (v.backgroundColor) {
        const QRectF rect(v.bounds.minX(), v.bounds.minY(), v.bounds.width(), v.bounds.height());
        // Half the shorter side is the limit: a 100 × 20 layer with radius 30 gets 10.
        const double radius = std::min({v.cornerRadius, v.bounds.width() / 2, v.bounds.height() / 2});
        painter.setBrush(toQColor(*v.backgroundColor));
        if (radius > 0) painter.drawRoundedRect(rect, radius, radius);
        else painter.drawRect(rect);
    }
    if (layer.isShape() && v.fillColor && !v.path.isEmpty()) {
        painter.fillPath(toQPainterPath(v.path), toQColor(*v.fillColor));
    }
    // Sublayers get the unconverted time, since each call converts it for its own layer.
    for (const Layer* sublayer : layer.sublayers()) render(painter, *sublayer, time, opacity);
    painter.restore();
}

} // namespace

void renderLayerTree(QPainter& painter, const Layer& root, double time) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    render(painter, root, time, 1.0);
}

} // namespace jorvale::graphics
