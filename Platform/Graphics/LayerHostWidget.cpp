/*
 * Hosts a layer tree in a widget: a layer change requests a paint, and a paint that leaves
 * animations behind arms a one-shot timer for the next, so repainting stops once none remain.
 */
#include "Platform/Graphics/LayerHostWidget.h"

#include <QImage>
#include <QPainter>
#include <QScreen>

#include "Platform/Graphics/LayerRenderer.h"

namespace jorvale::graphics {

LayerHostWidget::LayerHostWidget(MediaClock& clock, QWidget* parent) : QWidget(parent), clock_(clock) {
    root_.setContext(this);
    refresh_.setSingleShot(true);
    refresh_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&refresh_, &QTimer::timeout, this, [this] { update(); });
}

LayerHostWidget::~LayerHostWidget() { root_.setContext(nullptr); }

void LayerHostWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    root_.setBounds(Rect(0, 0, width(), height()));
    // Position places the middle of the bounds: 200 by 100 gives (100, 50), which puts the
    // top-left corner at the origin.
    root_.setPosition({width() / 2.0, height() / 2.0});
}

void LayerHostWidget::paintEvent(QPaintEvent*) {
    // Drawing and cleanup share one time; with a later one for cleanup, an animation could be
    // dropped before its end was drawn, leaving a stale last frame.
    const double now = clock_.now();
    QPainter painter(this);
    renderLayerTree(painter, root_, now);
    if (root_.removeFinishedAnimations(now)) {
        const double hz = screen() && screen()->refreshRate() > 0 ? screen()->refreshRate() : 60.0;
        // 60 Hz gives 16 ms. Starting a running timer restarts it, so extra paints do not stack
        // up.
        refresh_.start(std::max(1, static_cast<int>(1000.0 / hz)));
    }
}

QImage LayerHostWidget::renderedImage(double devicePixelRatio) const {
    QImage image(static_cast<int>(width() * devicePixelRatio), static_cast<int>(height() * devicePixelRatio),
                 QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the painter works in widget units: 100 units at ratio 2 cover 200
    // pixels.
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderLayerTree(painter, root_, clock_.now());
    return image;
}

} // namespace jorvale::graphics
