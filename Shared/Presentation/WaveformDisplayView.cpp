/*
 * Draws ten rounded bars that follow spectrum levels, or five pulsing dots in silence, by editing
 * layers instead of painting. Show, hide, resize, reparenting, window changes and new settings
 * lead to updateDisplayLink(), which either stops everything or subscribes, draws at once and
 * starts a link whose tick() paces draw(). marks_ records the values last written to the bars and
 * draw() writes only differences from it, so code that changes a bar must keep its mark in step.
 * Compositor motions are mirrored in tintMotion_ and heightMotions_; stopDisplayLink() clears them
 * together with lastRender_, which makes the next draw a first frame.
 */
#include "Shared/Presentation/WaveformDisplayView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QEvent>

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Graphics/Transaction.h"
#include "Shared/Diagnostics/DiagnosticRun.h"

namespace jorvale {

using namespace graphics;

namespace {

// Seconds. The look cross-fade, the tint's computed colour and the tint animation's duration share
// this value, so the computed and the displayed colour finish together.
constexpr double kCrossFade = 0.22;
// Time constant in seconds of the exponential level smoothing: after 0.045 s about 37 % of the gap
// to a new level is left.
constexpr double kSmoothing = 0.045;

// Yields exactly 0 at 0 and exactly 1 at 1, which draw() relies on when it compares the result
// with 1. A quarter of the way in it gives 2.5 * 0.0625 = 0.156. The argument is not clamped here;
// callers limit it.
double smoothstep(double p) { return (3 - 2 * p) * p * p; }

Point lerp(Point a, Point b, double f) { return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f}; }

// The arguments are searched on the first call only; later views reuse the answer.
bool lifecycleTraceSwitch() {
    static const bool on = [] {
        const auto& arguments = DiagnosticRun::arguments();
        return std::find(arguments.begin(), arguments.end(), "--spectrum-lifecycle-trace") != arguments.end();
    }();
    return on;
}

} // namespace

WaveformDisplayView::Mark WaveformDisplayView::Mark::blended(const Mark& to, double f) const {
    Mark out;
    out.center = lerp(center, to.center, f);
    out.size = {size.width + (to.size.width - size.width) * f, size.height + (to.size.height - size.height) * f};
    out.opacity = opacity + (to.opacity - opacity) * static_cast<float>(f);
    out.color = mix(color, to.color, f);
    return out;
}

// Clamped at both ends, so a time before the start gives `from` and a time past the fade gives
// `to`.
ColorComponents WaveformDisplayView::TintMotion::color(double at) const {
    const double p = std::clamp((at - start) / kCrossFade, 0.0, 1.0);
    return mix(from, to, smoothstep(p));
}

WaveformDisplayView::Dependencies WaveformDisplayView::Dependencies::live() {
    Dependencies d;
    d.clock = &MediaClock::system();
    d.displayLink = makeScreenDisplayLink;
    d.screenMaximumFramesPerSecond = [](const QWidget& view) { return graphics::screenMaximumFramesPerSecond(view); };
    d.visibleWindow = [](const QWidget& view) { return viewIsInVisibleWindow(view); };
    auto& defaults = platform::UserDefaults::standard();
    d.compositorSpectrumEnabled = defaults.boolForKey("enableMacCompositorSpectrum");
    d.spectrumPathEnabled = defaults.boolForKey("enableSpectrumPathLayer");
    d.voiceTintEnabled = defaults.boolForKey("enableSpectrumVoiceTint");
    d.lifecycleTrace = lifecycleTraceSwitch();
    d.traceSink = [](const std::string& message) {
        // Created when the first message is traced and then shared by later messages from any
        // view.
        static const platform::Log log("com.kelvane.spectrum", "Lifecycle");
        log.log(message);
    };
    return d;
}

const BasicAnimation& WaveformDisplayView::tintAnimation() {
    static const BasicAnimation animation = [] {
        BasicAnimation a = BasicAnimation::withKeyPath("backgroundColor");
        a.duration = kCrossFade;
        // These control points make the curve's x equal to its parameter and its y equal to 3p² -
        // 2p³, the same function as smoothstep(). TintMotion::color() therefore matches the
        // running animation, and changing one without the other would make a frozen tint jump.
        a.timing = TimingCurve{1.0 / 3.0, 0, 2.0 / 3.0, 1};
        a.preferredFrameRateRange = {30, 60, 60};
        a.fillMode = FillMode::backwards;
        return a;
    }();
    return animation;
}

const BasicAnimation& WaveformDisplayView::heightAnimation() {
    static const BasicAnimation animation = SpectrumHeightMotion::animation("bounds.size.height", 60);
    return animation;
}

// The base class is initialised first and reads the clock from the parameter before it is moved
// from. The later initialisers read dependencies_, which works because it is the first data member
// declared.
WaveformDisplayView::WaveformDisplayView(Dependencies dependencies, QWidget* parent)
    : LayerHostWidget(dependencies.clock ? *dependencies.clock : MediaClock::system(), parent),
      dependencies_(std::move(dependencies)),
      clientID_(UUID::random()),
      spectrumPath_(dependencies_.spectrumPathEnabled ? std::make_unique<SpectrumPathLayer>() : nullptr),
      voiceTintEnabled_(dependencies_.voiceTintEnabled),
      compositorSpectrumEnabled_(dependencies_.compositorSpectrumEnabled),
      windowObserver_([this] { windowChanged(); }) {
    if (!dependencies_.displayLink) dependencies_.displayLink = makeScreenDisplayLink;
    if (!dependencies_.visibleWindow) dependencies_.visibleWindow = [](const QWidget& v) { return viewIsInVisibleWindow(v); };
    if (!dependencies_.screenMaximumFramesPerSecond) {
        dependencies_.screenMaximumFramesPerSecond = [](const QWidget& v) { return graphics::screenMaximumFramesPerSecond(v); };
    }
    setAttribute(Qt::WA_TransparentForMouseEvents);
    ScopedTransaction transaction;
    for (Layer& bar : bars_) {
        // Matches the zero opacity of a default mark. In the quiet look the odd bars also have
        // target opacity 0, so draw() sees no difference and would never write it.
        bar.setOpacity(0);
        rootLayer().addSublayer(bar);
    }
    if (spectrumPath_) rootLayer().addSublayer(spectrumPath_->layer);
}

// The observer is detached first so that no window change can restart the link during teardown;
// the stop then ends the feed subscription.
WaveformDisplayView::~WaveformDisplayView() {
    windowObserver_.detach();
    stopDisplayLink();
}

// MARK: Host

void WaveformDisplayView::configure(std::shared_ptr<SpectrumFeed> monitor, const Settings& settings) {
    if (monitor.get() != monitor_.get()) {
        // Must run while monitor_ still holds the old feed, because the stop unsubscribes from it.
        // It also clears lastRender_, so the new feed starts with an immediate first frame.
        stopDisplayLink();
    } else if (settings_ && *settings_ == settings) {
        return;
    }
    monitor_ = std::move(monitor);
    settings_ = settings;
    palette_ = paletteOf(settings);
    // With the same feed and a running link nothing is redrawn here; new colours or reduced motion
    // show at the next due draw.
    updateDisplayLink();
}

std::vector<ColorComponents> WaveformDisplayView::paletteOf(const Settings& s) {
    return {srgbComponents(s.quiet), srgbComponents(s.microphone), srgbComponents(s.speaker), srgbComponents(s.mint),
            srgbComponents(s.lilac)};
}

bool WaveformDisplayView::visibleWindow() const { return dependencies_.visibleWindow(*this); }

bool WaveformDisplayView::canShow() const {
    if (!settings_ || !settings_->visible) return false;
    if (!visibleWindow()) return false;
    return width() > 0 && height() > 0;
}

// The single place that decides between running and stopped. It can be called at any time and
// repeatedly: a running link is kept, and a view that cannot show is stopped again harmlessly to
// its own state.
void WaveformDisplayView::updateDisplayLink() {
    if (!canShow()) {
        stopDisplayLink();
        return;
    }
    if (monitor_) {
        // Repeated on each pass while the view can show, which is how a changed mode reaches the
        // feed without restarting the link.
        monitor_->subscribe(clientID_, settings_->mode);
        subscribedMonitor_ = monitor_;
    }
    if (!lastRender_ && monitor_) trace("resumed");
    // Gives the bars content before the link's first callback. It sets lastRender_, so the
    // following ticks are paced from this frame.
    if (!lastRender_) draw(mediaClock().now());
    if (monitor_ && !link_) {
        // The link holds the view weakly: a link outliving its view does nothing.
        QPointer<WaveformDisplayView> target(this);
        link_ = dependencies_.displayLink(*this, [target] {
            if (target) target->tick();
        });
        // The draw above ran its updateRate() without a link. Zero differs from any computed rate,
        // which is at least 1, so the new link is certain to receive its range before it starts.
        renderRate_ = 0;
        updateRate();
        link_->start();
    }
}

void WaveformDisplayView::tick() {
    if (!canShow()) {
        stopDisplayLink();
        return;
    }
    const double now = mediaClock().now();
    if (!lastRender_) {
        draw(now);
        return;
    }
    // The millisecond of slack keeps a slightly early callback from being dropped. At 60 the
    // threshold is 15.7 ms: callbacks 16.7 ms apart all draw, while on a link firing every 8.3 ms
    // every second one does.
    if (now - *lastRender_ >= 1.0 / std::max(renderRate_, 1.0f) - 0.001) draw(now);
}

// Reads source_ and animatesSpectrumBounds_, so draw() updates both before calling it. Reduced
// motion wins over the other cases; audible bars get 60 during a cross-fade and drop to 30 once
// the compositor animates their heights.
void WaveformDisplayView::updateRate() {
    int wanted = 60;
    if (settings_ && settings_->reduceMotion) wanted = 10;
    else if (source_ == AudioSpectrumSource::quiet) wanted = 30;
    else if (animatesSpectrumBounds_) wanted = audibleCompositorRate_;
    double rate = 0;
    if (auto screen = dependencies_.screenMaximumFramesPerSecond(*this)) {
        rate = std::max(1.0, std::min(static_cast<double>(wanted), *screen));
    } else {
        rate = std::max(1.0, std::min(static_cast<double>(wanted), 60.0));
    }
    const float r = static_cast<float>(rate);
    if (link_ && r != renderRate_) {
        renderRate_ = r;
        // The lower bound is 20 unless the rate itself is smaller: 60 gives 20 to 60, while 10
        // gives 10 to 10.
        link_->setPreferredFrameRateRange({std::min(r, 20.0f), r, r});
    }
}

void WaveformDisplayView::stopDisplayLink() {
    const bool wasRunning = link_ != nullptr;
    if (link_) {
        // The link may be the one calling us right now (tick): it is kept, invalid, until the next stop.
        link_->invalidate();
        retiredLink_ = std::move(link_);
    }
    if (animatesSpectrumBounds_) {
        if (!spectrumPath_ || spectrumPath_->layer.isHidden()) {
            // The layers' own bounds already hold the final heights, so removing the animations
            // leaves bars and marks in agreement.
            for (std::size_t i = 0; i < bars_.size(); ++i) {
                bars_[i].removeAnimation(kBoundsKey);
                heightMotions_[i].reset();
            }
        } else {
            ScopedTransaction transaction;
            spectrumPath_->layer.setHidden(true);
            spectrumPath_->stopMotion();
            // While the path is shown draw() returns before touching the bars, so they reappear as
            // they were when the path took over, still matching marks_.
            for (Layer& bar : bars_) bar.setHidden(false);
        }
        animatesSpectrumBounds_ = false;
    }
    if (tintMotion_) {
        for (Layer& bar : bars_) bar.removeAnimation(kTintKey);
        tintMotion_.reset();
    }
    // Runs whether or not a subscription exists, so a feed has to accept an unsubscribe from a
    // client it does not know.
    if (monitor_) monitor_->unsubscribe(clientID_);
    if (subscribedMonitor_ && subscribedMonitor_ != monitor_) subscribedMonitor_->unsubscribe(clientID_);
    subscribedMonitor_.reset();
    if (wasRunning) trace("stopped");
    // Makes the next draw a first frame: levels are taken unsmoothed and no cross-fade starts from
    // the stale marks.
    lastRender_.reset();
    transitionStart_.reset();
}

void WaveformDisplayView::trace(const std::string& event) {
    if (!dependencies_.lifecycleTrace || !dependencies_.traceSink) return;
    const unsigned long long analyses = monitor_ ? static_cast<unsigned long long>(monitor_->analysisCount()) : 0ULL;
    // Large enough for the worst case: 17 characters of text, two 20-digit counts and the
    // terminator make 58 bytes.
    char counts[96];
    std::snprintf(counts, sizeof counts, " draws=%llu analyses=%llu", static_cast<unsigned long long>(drawCount_), analyses);
    dependencies_.traceSink("spectrum " + event + " view=" + clientID_.uuidString() + counts);
}

void WaveformDisplayView::windowChanged() { updateDisplayLink(); }

bool WaveformDisplayView::event(QEvent* e) {
    const bool handled = LayerHostWidget::event(e);
    if (e->type() == QEvent::ParentChange) {
        // The view moved to another window (or none).
        windowObserver_.attach(*this);
        // Leaving a window makes canShow() false and stops the link; arriving in a visible one
        // starts it again.
        updateDisplayLink();
    }
    return handled;
}

void WaveformDisplayView::showEvent(QShowEvent* e) {
    LayerHostWidget::showEvent(e);
    windowObserver_.attach(*this);
    updateDisplayLink();
}

void WaveformDisplayView::hideEvent(QHideEvent* e) {
    LayerHostWidget::hideEvent(e);
    updateDisplayLink();
}

void WaveformDisplayView::resizeEvent(QResizeEvent* e) {
    LayerHostWidget::resizeEvent(e);
    // A size of zero stops the link and a usable size starts it. With a link already running, the
    // new scale is applied at the next due draw.
    updateDisplayLink();
}

// MARK: Frame composition

void WaveformDisplayView::draw(double now) {
    if (!settings_ || palette_.size() != 5) return;
    // One snapshot serves the whole frame, so source and levels belong together even if the feed
    // moves on meanwhile.
    const AudioSpectrumFrame frame = monitor_ ? monitor_->frame() : AudioSpectrumFrame::quiet();
    const bool firstFrame = !lastRender_;
    const double elapsed = firstFrame ? 0 : now - *lastRender_;

    const bool compositorActive = compositorSpectrumEnabled_ && !settings_->reduceMotion;
    const AudioSpectrumSource old = source_;
    const AudioSpectrumSource fresh = frame.source;
    const bool oldAnimates = animatesSpectrumBounds_;
    const auto quiet = AudioSpectrumSource::quiet;

    // Voice tint.
    const bool tintDriven = voiceTintEnabled_ && compositorActive && !spectrumPath_;
    const ColorComponents tintTarget = fresh == AudioSpectrumSource::microphone ? palette_[1] : palette_[2];
    // Only a direct change between two audible sources with the bars already under compositor
    // animation is tinted. No cross-fade is running then, so the bars share one colour and
    // marks_[0] can stand for them all.
    const bool startTint = tintDriven && fresh != old && old != quiet && fresh != quiet && oldAnimates;
    ColorComponents tintFrom{};
    if (startTint) {
        // If a tint is still running, the new one starts from its present colour, since marks_
        // already holds that tint's end colour.
        tintFrom = tintMotion_ ? tintMotion_->color(now) : marks_[0].color;
        tintMotion_ = TintMotion{now, tintFrom, tintTarget};
    } else if (tintMotion_) {
        if (now - tintMotion_->start >= kCrossFade) {
            tintMotion_.reset();
        } else if (fresh == quiet || !tintDriven || tintTarget != tintMotion_->to) {
            // A copy, because freezeVoiceTint() resets the member that the reference would
            // otherwise point into.
            const TintMotion motion = *tintMotion_;
            freezeVoiceTint(motion, now);
        }
    }

    // The layout is written for a shorter side of 116 units. A 58-point view gets scale 0.5, so a
    // 6-unit bar is 3 points wide.
    const double scale = std::min(width(), height()) / 116.0;
    const double cx = width() / 2.0;
    const double cy = height() / 2.0;
    const bool keep = fresh == old || startTint;

    // Leaving the compositor modes: keep what is on screen.
    if (oldAnimates && !(compositorActive && keep)) {
        if (!spectrumPath_ || spectrumPath_->layer.isHidden()) freezeSpectrumBounds(scale);
        else restoreIndividualBars(*spectrumPath_, now);
    }

    // A new look.
    if (firstFrame || !keep) {
        // Taken after the freezes above, which put the heights and colours on screen into marks_;
        // the fade thus starts from what is visible, not from the end of a cut-off animation.
        transitionOrigin_ = marks_;
        if (firstFrame || settings_->reduceMotion) transitionStart_.reset();
        else transitionStart_ = now;
        phaseStart_ = now;
        if (fresh != quiet && fresh != old) smoothed_.fill(0);
    }
    source_ = fresh;
    lastRender_ = now;

    double e = 1;
    if (transitionStart_) {
        const double p = std::min((now - *transitionStart_) / kCrossFade, 1.0);
        e = smoothstep(p);
        // Clearing the fade here, before `animates` is computed, lets the compositor take over in
        // the same frame that completes it.
        if (e == 1) transitionStart_.reset();
    }

    const bool animates = fresh != quiet && compositorActive && !transitionStart_;
    const bool animatesChanged = animates != animatesSpectrumBounds_;
    animatesSpectrumBounds_ = animates;
    if (animatesChanged || fresh != old) {
        updateRate();
        if (animatesChanged && animates && !spectrumPath_) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(heightAnimation().preferredFrameRateRange.preferred));
            trace(std::string("height-active preferredHz=") + rate);
        }
    }

    ++drawCount_;
    double layerTime = now;

    if (animatesSpectrumBounds_) {
        if (spectrumPath_) {
            const Color& colour = fresh == AudioSpectrumSource::microphone ? settings_->microphone : settings_->speaker;
            const Rect viewport(0, 0, width(), height());
            if (spectrumPath_->layer.isHidden()) {
                std::optional<std::vector<double>> entering;
                if (!firstFrame) {
                    std::vector<double> heights(10);
                    // Converts the bars' point sizes back to layout units, with 6 as the smallest
                    // height, so that the path can start from the bars it replaces.
                    for (std::size_t i = 0; i < 10; ++i) heights[i] = std::max(marks_[i].size.height / scale, 6.0);
                    entering = std::move(heights);
                }
                {
                    ScopedTransaction transaction;
                    spectrumPath_->update(frame.levels, viewport, scale, colour, entering, now);
                    for (Layer& bar : bars_) bar.setHidden(true);
                }
                trace("path-active");
                return;
            }
            spectrumPath_->update(frame.levels, viewport, scale, colour, std::nullopt, now);
            return;
        }
        // Height and tint animations begin in layer time, not media clock time. heightMotions_
        // stores the same converted time, and the next elapsed time is measured against it.
        layerTime = bars_[0].convertTime(now);
    }

    const bool direct = settings_->reduceMotion || animatesSpectrumBounds_;
    // Makes smoothing independent of the frame rate: 16.7 ms gives 1 - exp(-0.37), about 0.31. A
    // first frame has no elapsed time and would get 0, leaving the bars stuck at their old level,
    // hence the explicit 1.
    const float alpha = direct || firstFrame ? 1.0f : 1.0f - static_cast<float>(std::exp(-elapsed / kSmoothing));

    std::optional<ScopedTransaction> transaction;
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        const float level = i < frame.levels.size() ? frame.levels[i] : 0.0f;
        if (direct) smoothed_[i] = level;
        else smoothed_[i] = smoothed_[i] + (level - smoothed_[i]) * alpha;

        Mark target;
        if (fresh != quiet) {
            // Centres run from -46.8 to 46.8 in steps of 10.4. Heights go from 6 at level 0 to 45
            // at level 1; restoreIndividualBars() and freezeSpectrumBounds() invert this formula,
            // so the constants must change together.
            const double x = (static_cast<double>(i) - 4.5) * 10.4;
            target.center = {x * scale + cx, cy};
            target.size = {6 * scale, (6 + 39 * static_cast<double>(smoothed_[i])) * scale};
            target.opacity = 1;
            target.color = fresh == AudioSpectrumSource::microphone ? palette_[1] : palette_[2];
        } else {
            // Bars pair up: 0 and 1 share the first dot, 8 and 9 the fifth. The odd one of each
            // pair fades out beneath its partner, so ten bars merge into five dots.
            const std::size_t k = i / 2;
            const double x = (static_cast<double>(k) - 2) * 20;
            target.center = {x * scale + cx, cy};
            target.size = {11 * scale, 11 * scale};
            target.opacity = i % 2 == 0 ? 1.0f : 0.0f;
            if (settings_->reduceMotion) {
                target.color = palette_[0];
            } else {
                const double phase = std::fmod(now - phaseStart_, 2.0);
                // Time relative to this dot's peak within a 2 s cycle. Dot 1 peaks at 0.60 s; at
                // 0.68 s t is 0.08, the weight is 0.72 and the pulse is halfway from mint to
                // lilac.
                const double t = phase - (0.24 + 0.36 * static_cast<double>(k));
                const double weight = std::max(0.0, 1 - std::fabs(t) / 0.29);
                const ColorComponents pulse = t < 0 ? palette_[3] : mix(palette_[3], palette_[4], std::min(t / 0.16, 1.0));
                target.color = mix(palette_[0], pulse, weight);
            }
        }
        if (e != 1) target = transitionOrigin_[i].blended(target, e);
        if (target == marks_[i]) continue;

        // Opened at the first changed bar and kept to the end of the function, so the changes land
        // together and an unchanged frame opens no transaction.
        if (!transaction) transaction.emplace();
        Layer& bar = bars_[i];
        const Mark& shown = marks_[i];
        if (target.center != shown.center) bar.setPosition(target.center);
        if (target.size != shown.size) {
            const Rect rect(0, 0, target.size.width, target.size.height);
            const bool widthChanged = target.size.width != shown.size.width;
            // A width change, as after a resize, is applied at once because only the height has an
            // animation; the corner radius then follows to keep the ends round.
            if (animatesSpectrumBounds_ && !widthChanged) {
                animateSpectrumHeight(i, rect, layerTime);
            } else {
                bar.removeAnimation(kBoundsKey);
                heightMotions_[i].reset();
                bar.setBounds(rect);
                if (widthChanged) bar.setCornerRadius(target.size.width / 2);
            }
        }
        if (target.opacity != shown.opacity) bar.setOpacity(target.opacity);
        if (target.color != shown.color) {
            const Color colour = Color::sRGB(target.color);
            bar.setBackgroundColor(colour);
            if (startTint) {
                BasicAnimation tint = tintAnimation();
                // The layer already holds the end colour, so the animation only covers the way
                // there and nothing needs writing when it ends.
                tint.beginTime = layerTime;
                tint.fromValue = Color::sRGB(tintFrom);
                tint.toValue = colour;
                bar.addAnimation(tint, kTintKey);
            }
        }
        marks_[i] = target;
    }
}

void WaveformDisplayView::freezeVoiceTint(const TintMotion& motion, double at) {
    const ColorComponents colour = motion.color(at);
    {
        ScopedTransaction transaction;
        for (std::size_t i = 0; i < bars_.size(); ++i) {
            bars_[i].removeAnimation(kTintKey);
            bars_[i].setBackgroundColor(Color::sRGB(colour));
            marks_[i].color = colour;
        }
    }
    tintMotion_.reset();
}

// Path frames leave marks_ and smoothed_ untouched, so both are rebuilt here from the path's own
// motion. Bars appear and the path hides in one transaction, so neither a gap nor a double image
// is shown.
void WaveformDisplayView::restoreIndividualBars(SpectrumPathLayer& path, double at) {
    const Point pos = path.layer.position();
    const double s = path.layer.affineTransform().a;
    const ColorComponents colour = path.layer.fillColor() ? srgbComponents(*path.layer.fillColor()) : ColorComponents{0, 0, 0, 1};
    const std::vector<double> heights =
        SpectrumPathLayer::interpolate(path.origin, path.target, path.layer.convertTime(at) - path.motionStart);
    ScopedTransaction transaction;
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        const Point centre{(static_cast<double>(i) - 4.5) * 10.4 * s + pos.x, pos.y};
        const double h = i < heights.size() ? heights[i] : 6;
        Layer& bar = bars_[i];
        bar.setPosition(centre);
        bar.setBounds(Rect(0, 0, 6 * s, h * s));
        bar.setCornerRadius(3 * s);
        bar.setOpacity(1);
        bar.setBackgroundColor(Color::sRGB(colour));
        bar.setHidden(false);
        marks_[i] = Mark{centre, {6 * s, h * s}, 1, colour};
        // Inverse of the height formula: a height of 25.5 units gives level 0.5.
        smoothed_[i] = static_cast<float>((h - 6) / 39);
    }
    path.layer.setHidden(true);
    path.stopMotion();
}

void WaveformDisplayView::freezeSpectrumBounds(double scale) {
    ScopedTransaction transaction;
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        Layer& bar = bars_[i];
        // Read before the animation is removed, because afterwards only the final height is left.
        // Without a presentation copy the layer's own bounds are used.
        const auto shown = bar.presentation();
        const Rect b = shown ? shown->bounds : bar.bounds();
        bar.removeAnimation(kBoundsKey);
        heightMotions_[i].reset();
        bar.setBounds(b);
        marks_[i].size = b.size;
        // Clamped because the scale is the current one: after a resize the old height can
        // correspond to a level outside 0 to 1.
        smoothed_[i] = static_cast<float>(std::clamp((b.height() / scale - 6) / 39, 0.0, 1.0));
    }
}

void WaveformDisplayView::animateSpectrumHeight(std::size_t index, Rect to, double at) {
    Layer& bar = bars_[index];
    auto& motion = heightMotions_[index];
    // Must be computed before setBounds() below, which overwrites the height. A motion from 6 to
    // 45 caught at progress 0.5 gives 25.5, and the next animation continues from there without a
    // jump.
    const double current =
        motion ? motion->from + (motion->to - motion->from) * SpectrumHeightMotion::progress(at - motion->start)
               : bar.bounds().height();
    bar.setBounds(to);
    if (to.height() != current) {
        BasicAnimation animation = heightAnimation();
        animation.beginTime = at;
        animation.fromValue = current;
        animation.toValue = to.height();
        bar.addAnimation(animation, kBoundsKey);
        motion = SpectrumHeightMotion{current, to.height(), at};
    } else {
        bar.removeAnimation(kBoundsKey);
        motion.reset();
    }
}

} // namespace jorvale
