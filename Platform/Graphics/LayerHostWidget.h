#pragma once
// A widget that displays a layer tree: its root layer fills the widget (top-left origin, y down) and
// is drawn at the media clock's time on every paint. While animations run the host repaints once per
// screen refresh (the compositor's part); between them it paints only when a layer changes.
//
// Main thread only. The root layer lives as long as the widget; sublayers are owned by subclasses.

#include <QTimer>
#include <QWidget>

#include "Platform/Graphics/Layer.h"
#include "Platform/Graphics/MediaClock.h"

namespace jorvale::graphics {

class LayerHostWidget : public QWidget, private LayerContext {
public:
    explicit LayerHostWidget(MediaClock& clock, QWidget* parent = nullptr);
    ~LayerHostWidget() override;

    Layer& rootLayer() { return root_; }
    const Layer& rootLayer() const { return root_; }
    MediaClock& mediaClock() const { return clock_; }

    // Draws the tree at the clock's time into an image of the widget's size (for tests and screenshots).
    QImage renderedImage(double devicePixelRatio = 1.0) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double mediaTime() const override { return clock_.now(); }
    void setNeedsDisplay() override { update(); }

    MediaClock& clock_;
    Layer root_;
    QTimer refresh_;
};

} // namespace jorvale::graphics
