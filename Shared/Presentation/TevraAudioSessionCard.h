#pragma once
// The session card: status line, the round control with the live spectrum inside it, the microphone
// and speaker labels, and the detail or route, error and speaker lines.
//
// 1. Main thread only. The card holds no model: every value comes from its creator through setModel(),
//    and pressing the control only runs the creator's action. Its one state is whether it intersects
//    the visible area of its enclosing scroll area (`cardInViewport`, initially true).
// 2. The spectrum runs only while the control is running, the creator lets it (`spectrumVisible`) and
//    the card is in the viewport; otherwise it stays in place, transparent and shrunk, and stopped.
// 3. Entering or leaving `running` animates the control's overlay and the labels' opacity over 0.22 s
//    (ease in, ease out) on the environment's media clock; reduced motion switches at once.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Platform/Graphics/MediaClock.h"
#include "Platform/Graphics/Transition.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"
#include "Shared/AppCore/Sources/Domain/TevraAudioRoute.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"
#include "Shared/Presentation/SessionSpectrum.h"
#include "Shared/Presentation/TevraAudioAppearance.h"
#include "Shared/Presentation/TevraSessionControl.h"
#include "Shared/Presentation/WaveformDisplayView.h"

class QLabel;
class QAbstractButton;
class QGraphicsOpacityEffect;
class QScrollArea;
class QBoxLayout;

namespace jorvale {

// What the card reads of its surroundings: the reduce-motion setting, the media clock of its
// transitions and what the spectrum view is built with.
struct TevraSessionCardEnvironment {
    bool reduceMotion = false;
    graphics::MediaClock* clock = nullptr;  // the system media clock when absent
    WaveformDisplayView::Dependencies spectrum = WaveformDisplayView::Dependencies::live();
};

class TevraAudioSessionCard final : public QWidget {
public:
    enum class Layout { mobile, desktop, menu };

    struct Metrics {
        double horizontalInset;
        double topInset;
        double bottomInset;
        double controlRowHeight;
        double diameter;
        const char* titleFont;  // "title2" or "headline"
    };
    static Metrics metrics(Layout layout);

    struct ControlAsset {
        std::string name;
        double scale;
        bool operator==(const ControlAsset&) const = default;
    };
    static ControlAsset controlAsset(TevraSessionControl control, Layout layout);

    struct WaveformLabel {
        std::string name;
        bool lit;
        std::string caption;             // the name, or the name followed by "未开启"
        std::string accessibilityLabel;  // the name followed by "已开启" or "未开启"
        bool operator==(const WaveformLabel&) const = default;
    };
    static std::array<WaveformLabel, 2> waveformLabels(AudioUseMode mode);

    // The status dot's colour in a scheme.
    static QColor statusColor(TevraSessionControl control, std::optional<SpeakerPlaybackWarning> warning,
                              TevraScheme scheme = TevraAudioAppearance::applicationScheme());

    struct Model {
        TevraSessionControl control = TevraSessionControl::ready;
        std::optional<TevraAudioRoute> route;
        std::optional<std::string> detail;
        bool disabled = false;
        Layout layout = Layout::desktop;
        std::optional<std::string> errorDetail;
        std::optional<SpeakerPlaybackWarning> speakerWarning;
        AudioWaveformMonitor* waveform = nullptr;
        AudioUseMode mode = AudioUseMode::duplex;
        bool spectrumVisible = true;
        std::function<void()> action;
    };

    using Environment = TevraSessionCardEnvironment;

    explicit TevraAudioSessionCard(Model model, Environment environment = Environment{}, QWidget* parent = nullptr);
    ~TevraAudioSessionCard() override;

    void setModel(Model model);
    const Model& model() const { return model_; }

    bool cardInViewport() const { return cardInViewport_; }
    // The visibility flag given to the spectrum.
    bool spectrumShouldRun() const;

    // What the overlay and labels show at the clock's time now.
    double imageOpacity() const;
    double spectrumOpacity() const;
    double spectrumScale() const;
    double labelsOpacity() const;
    // Applies the transitions at the clock's time (the card's timer calls it while they run).
    void applyTransitions();

    SessionSpectrum& spectrum() { return *spectrum_; }
    QAbstractButton& controlButton();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class CircularControl;
    class Dot;

    void build();
    // Colours the texts, dots and surface in the scheme of the card's palette.
    void applyScheme();
    void refresh(std::optional<TevraSessionControl> previous);
    void trackScrollArea();
    void updateViewport();
    double now() const;

    Model model_;
    Environment environment_;
    TevraScheme scheme_ = TevraScheme::light;
    graphics::MediaClock& clock_;
    bool cardInViewport_ = true;

    graphics::Transition running_;   // 0 not running … 1 running: spectrum opacity and scale, image opacity
    graphics::Transition labels_;    // labels' opacity
    graphics::Transition imageSwap_; // 0 … 1 from the previous image to the current one
    std::string previousAsset_;
    double previousScale_ = 1;
    QTimer frameTimer_;

    QBoxLayout* stack_ = nullptr;
    Dot* statusDot_ = nullptr;
    QLabel* statusTitle_ = nullptr;
    QWidget* controlRow_ = nullptr;
    CircularControl* control_ = nullptr;
    SessionSpectrum* spectrum_ = nullptr;
    QGraphicsOpacityEffect* spectrumOpacity_ = nullptr;
    QWidget* labelsRow_ = nullptr;
    QBoxLayout* labelsLayout_ = nullptr;
    QGraphicsOpacityEffect* labelsOpacity_ = nullptr;
    std::array<QWidget*, 2> labelWidgets_{};
    std::array<Dot*, 2> labelDots_{};
    std::array<QLabel*, 2> labelTexts_{};
    QLabel* detail_ = nullptr;
    QWidget* routeRow_ = nullptr;
    QLabel* routeIcon_ = nullptr;
    QLabel* routeName_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* noteRow_ = nullptr;
    QLabel* noteIcon_ = nullptr;
    QLabel* noteText_ = nullptr;
    // The enclosing scroll area, its viewport and its content (kept as plain widgets: they may be
    // part-way through destruction when their events still arrive).
    QPointer<QWidget> scrollArea_;
    QPointer<QWidget> scrollViewport_;
    QPointer<QWidget> scrollContent_;
};

} // namespace jorvale
