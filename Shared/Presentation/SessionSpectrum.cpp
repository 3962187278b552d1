/*
 * Keeps the inputs and the environment in fields and turns them into one Settings value whenever
 * either is set. rebuild() passes that value with the feed to the hosted view, and a palette
 * change takes the same path so that the colours are resolved again. Geometry goes separately,
 * through layoutView().
 */
#include "Shared/Presentation/SessionSpectrum.h"

#include <QEvent>

#include "Platform/Graphics/LayerRenderer.h"
#include "Shared/Presentation/TevraAssets.h"

namespace jorvale {

namespace {

graphics::Color resolved(std::string_view name, bool dark) {
    // A missing colour asset shows up as magenta.
    return graphics::fromQColor(tevraColorAsset(name, dark).value_or(QColor(255, 0, 255)));
}

} // namespace

const QColor& SessionSpectrum::microphoneColor() {
    // Looked up once, on the first call, and kept from then on.
    static const QColor colour = tevraColor("TevraWaveMicrophone");
    return colour;
}

const QColor& SessionSpectrum::speakerColor() {
    static const QColor colour = tevraColor("TevraWaveSpeaker");
    return colour;
}

SessionSpectrum::SessionSpectrum(WaveformDisplayView::Dependencies dependencies, QWidget* parent)
    : QWidget(parent), view_(new WaveformDisplayView(std::move(dependencies), this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    view_->setGeometry(rect());
}

// The view is a child that QWidget's destructor deletes later, so it still exists here.
SessionSpectrum::~SessionSpectrum() { view_->stopDisplayLink(); }

void SessionSpectrum::set(AudioWaveformMonitor* monitor, AudioUseMode mode, bool visible) {
    // Must come before monitor_ is overwritten: repeated calls with the same monitor keep their
    // feed, and a null monitor drops it.
    if (monitor != monitor_) feed_ = monitor ? std::make_shared<MonitorSpectrumFeed>(monitor->sharedSpectrum()) : nullptr;
    monitor_ = monitor;
    mode_ = mode;
    visible_ = visible;
    rebuild();
}

void SessionSpectrum::setEnvironment(Environment environment) {
    environment_ = environment;
    rebuild();
}

WaveformDisplayView::Settings SessionSpectrum::settings() const {
    const bool dark = tevraIsDark(palette());
    WaveformDisplayView::Settings s;
    s.visible = visible_;
    s.reduceMotion = environment_.reduceMotion;
    s.mode = mode_;
    s.quiet = resolved("TevraWaveQuiet", dark);
    s.microphone = resolved("TevraWaveMicrophone", dark);
    s.speaker = resolved("TevraWaveSpeaker", dark);
    s.mint = resolved("TevraWaveMint", dark);
    s.lilac = resolved("TevraWaveLilac", dark);
    return s;
}

void SessionSpectrum::rebuild() {
    view_->configure(feed_, settings());
}

void SessionSpectrum::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutView();
}

void SessionSpectrum::layoutView() {
    if (view_->geometry() != rect()) view_->setGeometry(rect());
}

void SessionSpectrum::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) rebuild();
}

} // namespace jorvale
