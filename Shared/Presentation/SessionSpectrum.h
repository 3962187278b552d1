#pragma once
// The live spectrum of the session card's round control: hosts a WaveformDisplayView, configuring it
// from the waveform monitor, the use mode, the visibility flag and the environment (reduced motion,
// the appearance whose colour assets make the palette). It ignores the mouse, so clicks reach the
// control beneath, and is hidden from assistive technologies.
//
// Main thread only. Destroying it (taking it out of the view tree) stops the display link and ends
// the monitor subscription.

#include <QColor>
#include <QWidget>

#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"
#include "Shared/Presentation/WaveformDisplayView.h"

namespace jorvale {

class SessionSpectrum final : public QWidget {
public:
    struct Environment {
        bool reduceMotion = false;
    };

    explicit SessionSpectrum(WaveformDisplayView::Dependencies dependencies = WaveformDisplayView::Dependencies::live(),
                             QWidget* parent = nullptr);
    ~SessionSpectrum() override;

    // The three inputs; re-evaluated on every call and whenever the appearance changes.
    void set(AudioWaveformMonitor* monitor, AudioUseMode mode, bool visible);
    void setEnvironment(Environment environment);

    // The colours of the microphone and speaker directions, shared with the card's labels.
    static const QColor& microphoneColor();
    static const QColor& speakerColor();

    // The settings the body builds now.
    WaveformDisplayView::Settings settings() const;
    WaveformDisplayView& displayView() { return *view_; }
    // Fits the hosted view to this view's frame now (also done on every resize).
    void layoutView();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    WaveformDisplayView* view_;
    AudioWaveformMonitor* monitor_ = nullptr;
    std::shared_ptr<SpectrumFeed> feed_;  // the feed of monitor_, made once per monitor
    AudioUseMode mode_ = AudioUseMode::duplex;
    bool visible_ = false;
    Environment environment_;
};

} // namespace jorvale
