#pragma once
// Layers: a tree of rectangles with a background, corner radius, opacity and transform, optionally a
// filled path (shape layers), whose properties explicit animations can move. A host (LayerHostWidget)
// draws the tree with QPainter at the media clock's time, evaluating the animations there.
//
// 1. Main thread only. Layers do not own each other: the owner of a layer keeps it alive; destroying a
//    layer takes it out of its superlayer and detaches its sublayers.
// 2. Coordinates: a layer's position is the point of its superlayer's space where the middle of its
//    bounds sits (the anchor point is always the middle); the affine transform applies about it.
// 3. Layer time equals media time (no offsets or speeds), so convertTime() is the identity; it is kept
//    so that callers say which time base they mean.
// 4. The model values are what was set; the presentation values are the model with the running
//    animations applied at a time. A layer has a presentation only inside a displayed tree (its root
//    has a host context with a clock).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Graphics/Animation.h"
#include "Platform/Graphics/Color.h"
#include "Platform/Graphics/Geometry.h"
#include "Platform/Graphics/Path.h"

namespace jorvale::graphics {

// What the host of a tree provides: its clock and a request to draw again.
class LayerContext {
public:
    virtual ~LayerContext() = default;
    virtual double mediaTime() const = 0;
    virtual void setNeedsDisplay() = 0;
};

struct LayerValues {
    Point position;
    Rect bounds;
    double cornerRadius = 0;
    float opacity = 1;
    std::optional<Color> backgroundColor;
    bool hidden = false;
    AffineTransform affineTransform;
    Path path;                       // shape layers only
    std::optional<Color> fillColor;  // shape layers only; none draws nothing

    bool operator==(const LayerValues&) const = default;
};

class Layer {
public:
    Layer() = default;
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    virtual bool isShape() const { return false; }

    void addSublayer(Layer& layer);
    void removeFromSuperlayer();
    const std::vector<Layer*>& sublayers() const { return sublayers_; }
    Layer* superlayer() const { return superlayer_; }

    const LayerValues& model() const { return model_; }
    Point position() const { return model_.position; }
    Rect bounds() const { return model_.bounds; }
    double cornerRadius() const { return model_.cornerRadius; }
    float opacity() const { return model_.opacity; }
    const std::optional<Color>& backgroundColor() const { return model_.backgroundColor; }
    bool isHidden() const { return model_.hidden; }
    AffineTransform affineTransform() const { return model_.affineTransform; }

    void setPosition(Point value);
    void setBounds(Rect value);
    void setCornerRadius(double value);
    void setOpacity(float value);
    void setBackgroundColor(std::optional<Color> value);
    void setHidden(bool value);
    void setAffineTransform(AffineTransform value);

    // Copies the animation under `key`, replacing one already there.
    void addAnimation(const BasicAnimation& animation, const std::string& key);
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    const BasicAnimation* animation(const std::string& key) const;
    std::vector<std::string> animationKeys() const;

    double convertTime(double mediaTime) const { return mediaTime; }

    // The values shown at layer time t.
    LayerValues presentationAt(double t) const;
    // The values shown now, when the tree is displayed.
    std::optional<LayerValues> presentation() const;

    // The compositor's bookkeeping after a frame at time t: drops finished animations in the subtree;
    // true when animations remain.
    bool removeFinishedAnimations(double t);

    // Only for the root of a tree: its host.
    void setContext(LayerContext* context) { context_ = context; }
    LayerContext* context() const;

    // Number of property changes made (for tests and benchmarks).
    std::uint64_t changeCount() const { return changes_; }

protected:
    void changed();
    LayerValues model_;

private:
    Layer* superlayer_ = nullptr;
    std::vector<Layer*> sublayers_;
    std::vector<std::pair<std::string, BasicAnimation>> animations_;  // in order of adding
    LayerContext* context_ = nullptr;
    std::uint64_t changes_ = 0;
};

class ShapeLayer final : public Layer {
public:
    bool isShape() const override { return true; }

    const Path& path() const { return model_.path; }
    const std::optional<Color>& fillColor() const { return model_.fillColor; }
    void setPath(Path value);
    void setFillColor(std::optional<Color> value);
};

} // namespace jorvale::graphics
