/*
 * Keeps the layer tree and its model values, and computes what a layer shows at a given time by
 * running its animations over a copy of the model. Property setters and tree edits go through
 * changed(), which counts the change, informs Transaction and asks the host for a redraw;
 * animation edits ask the host directly. The host is found from the root, so a tree without one
 * stores changes but requests no drawing.
 */
#include "Platform/Graphics/Layer.h"

#include <algorithm>

#include "Platform/Graphics/Transaction.h"

namespace jorvale::graphics {

Layer::~Layer() {
    removeFromSuperlayer();
    // Sublayers are not owned and may outlive this layer, so they must not keep a pointer to it.
    for (Layer* sublayer : sublayers_) sublayer->superlayer_ = nullptr;
}

void Layer::addSublayer(Layer& layer) {
    // Detaching first keeps a layer in at most one sublayer list; adding it again to the same
    // parent moves it to the end.
    layer.removeFromSuperlayer();
    layer.superlayer_ = this;
    sublayers_.push_back(&layer);
    changed();
}

void Layer::removeFromSuperlayer() {
    if (!superlayer_) return;
    auto& siblings = superlayer_->sublayers_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    // Must run before the pointer is cleared, since it is the old parent's host that has to
    // redraw.
    superlayer_->changed();
    superlayer_ = nullptr;
}

// Only the root's context counts; one set further down is ignored. The superlayer links must stay
// free of cycles for the walk to end.
LayerContext* Layer::context() const {
    const Layer* layer = this;
    while (layer->superlayer_) layer = layer->superlayer_;
    return layer->context_;
}

void Layer::changed() {
    ++changes_;
    LayerContext* host = context();
    Transaction::noteChange(host != nullptr);
    if (host) host->setNeedsDisplay();
}

// The setters do not compare with the old value: setting an equal one still counts as a change and
// requests a redraw.
void Layer::setPosition(Point value) { model_.position = value; changed(); }
void Layer::setBounds(Rect value) { model_.bounds = value; changed(); }
void Layer::setCornerRadius(double value) { model_.cornerRadius = value; changed(); }
void Layer::setOpacity(float value) { model_.opacity = value; changed(); }
void Layer::setBackgroundColor(std::optional<Color> value) { model_.backgroundColor = std::move(value); changed(); }
void Layer::setHidden(bool value) { model_.hidden = value; changed(); }
void Layer::setAffineTransform(AffineTransform value) { model_.affineTransform = value; changed(); }
void ShapeLayer::setPath(Path value) { model_.path = std::move(value); changed(); }
void ShapeLayer::setFillColor(std::optional<Color> value) { model_.fillColor = std::move(value); changed(); }

void Layer::addAnimation(const BasicAnimation& animation, const std::string& key) {
    auto found = std::find_if(animations_.begin(), animations_.end(), [&](const auto& e) { return e.first == key; });
    // The replacement goes to the end of the list, so presentationAt() applies it after the
    // others.
    if (found != animations_.end()) animations_.erase(found);
    animations_.emplace_back(key, animation);
    if (LayerContext* host = context()) host->setNeedsDisplay();
}

void Layer::removeAnimation(const std::string& key) {
    auto found = std::find_if(animations_.begin(), animations_.end(), [&](const auto& e) { return e.first == key; });
    if (found == animations_.end()) return;
    animations_.erase(found);
    if (LayerContext* host = context()) host->setNeedsDisplay();
}

void Layer::removeAllAnimations() {
    if (animations_.empty()) return;
    animations_.clear();
    if (LayerContext* host = context()) host->setNeedsDisplay();
}

// The pointer leads into the animation list, so adding or removing animations can invalidate it.
const BasicAnimation* Layer::animation(const std::string& key) const {
    for (const auto& [name, animation] : animations_) {
        if (name == key) return &animation;
    }
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& entry : animations_) keys.push_back(entry.first);
    return keys;
}

namespace {

double number(const AnimationValue& value, double fallback) {
    const double* x = std::get_if<double>(&value);
    return x ? *x : fallback;
}

} // namespace

LayerValues Layer::presentationAt(double t) const {
    LayerValues shown = model_;
    // Animations apply in list order to the same copy, so a later one builds on an earlier one
    // with its key path: if the first brings opacity to 0.5, a second without a from-value starts
    // from 0.5.
    for (const auto& entry : animations_) {
        // A named reference, not a structured binding: the lambda below captures it.
        const BasicAnimation& animation = entry.second;
        const std::string& path = animation.keyPath;
        auto apply = [&](double& field) {
            if (auto value = animation.valueAt(t, AnimationValue(field))) field = number(*value, field);
        };
        if (path == "opacity") {
            double o = shown.opacity;
            apply(o);
            shown.opacity = static_cast<float>(o);
        } else if (path == "cornerRadius") {
            apply(shown.cornerRadius);
        } else if (path == "bounds.size.height") {
            apply(shown.bounds.size.height);
        } else if (path == "bounds.size.width") {
            apply(shown.bounds.size.width);
        } else if (path == "position.x") {
            apply(shown.position.x);
        } else if (path == "position.y") {
            apply(shown.position.y);
        } else if (path == "backgroundColor" || path == "fillColor") {
            auto& field = path == "backgroundColor" ? shown.backgroundColor : shown.fillColor;
            // A missing colour animates as transparent black; the field stays empty if the
            // animation gives no value.
            const AnimationValue model = field ? AnimationValue(*field) : AnimationValue(Color::sRGB(0, 0, 0, 0));
            if (auto value = animation.valueAt(t, model)) {
                if (const auto* c = std::get_if<Color>(&*value)) field = *c;
            }
        } else if (path == "path") {
            if (auto value = animation.valueAt(t, AnimationValue(shown.path))) {
                if (const auto* p = std::get_if<Path>(&*value)) shown.path = *p;
            }
        }
    }
    return shown;
}

std::optional<LayerValues> Layer::presentation() const {
    const LayerContext* host = context();
    if (!host) return std::nullopt;
    return presentationAt(convertTime(host->mediaTime()));
}

bool Layer::removeFinishedAnimations(double t) {
    // Animations that fill forwards stay after their end, because their to-value must still be
    // shown.
    std::erase_if(animations_, [&](const auto& entry) { return entry.second.finishedAt(t) &&
                                                              entry.second.fillMode != FillMode::forwards &&
                                                              entry.second.fillMode != FillMode::both; });
    bool remaining = !animations_.empty();
    // The call stands left of ||, so short-circuiting cannot skip a sublayer once something
    // remains.
    for (Layer* sublayer : sublayers_) remaining = sublayer->removeFinishedAnimations(t) || remaining;
    return remaining;
}

} // namespace jorvale::graphics
