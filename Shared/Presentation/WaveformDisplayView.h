#pragma once
// The live spectrum inside the session card's round control: ten bars following the ten band levels of
// the spectrum monitor while audio flows, five breathing dots while it is quiet.
//
// 1. Main thread only. The monitor's frame and analysis count are read through the monitor, under its
//    lock; nothing is handed back to the audio side.
// 2. The view subscribes at the monitor (with its own client id and the settings' mode) only while it
//    is configured visible, sits in a visible, exposed, not minimised window of a shown application and
//    has a non-zero size; it unsubscribes as soon as any of this ends, when the monitor changes, and in
//    stopDisplayLink(), which the host calls when the view is removed.
// 3. While subscribed a display link calls tick(), which draws at the rate the current look needs
//    (10 with reduced motion, 30 for quiet dots and compositor-animated heights, 60 for bars set on
//    every frame, never above the screen's rate). Without a monitor one quiet frame is drawn and no
//    link runs.
// 4. A frame (draw) decides the look, smooths levels, cross-fades looks over 0.22 s and applies the
//    result to ten bar layers directly, through 0.09 s compositor height animations, or through the
//    path layer. Every motion is also computed here with its animation's curve, so a running motion can
//    be frozen at exactly what is on screen.
// 5. Layer changes are made in transactions with actions disabled and only to bars whose mark changed.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "Platform/Foundation/UUID.h"
#include "Platform/Graphics/Animation.h"
#include "Platform/Graphics/Color.h"
#include "Platform/Graphics/DisplayLink.h"
#include "Platform/Graphics/Geometry.h"
#include "Platform/Graphics/Layer.h"
#include "Platform/Graphics/LayerHostWidget.h"
#include "Platform/Graphics/MediaClock.h"
#include "Platform/Graphics/WindowVisibility.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/Pipeline/AudioSpectrumFrame.h"
#include "Shared/Pipeline/AudioSpectrumMonitor.h"
#include "Shared/Presentation/SpectrumPathLayer.h"

namespace jorvale {

// What the view reads of the spectrum monitor: subscription, the current frame and the analysis
// count (both read under the monitor's lock).
class SpectrumFeed {
public:
    virtual ~SpectrumFeed() = default;
    virtual void subscribe(const UUID& client, AudioUseMode mode) = 0;
    virtual void unsubscribe(const UUID& client) = 0;
    virtual AudioSpectrumFrame frame() const = 0;
    virtual std::uint64_t analysisCount() const = 0;
};

// The feed of the application's spectrum monitor.
class MonitorSpectrumFeed final : public SpectrumFeed {
public:
    explicit MonitorSpectrumFeed(std::shared_ptr<AudioSpectrumMonitor> monitor) : monitor_(std::move(monitor)) {}
    void subscribe(const UUID& client, AudioUseMode mode) override { monitor_->subscribe(client, mode); }
    void unsubscribe(const UUID& client) override { monitor_->unsubscribe(client); }
    AudioSpectrumFrame frame() const override { return monitor_->frame(); }
    std::uint64_t analysisCount() const override { return static_cast<std::uint64_t>(monitor_->analysisCount()); }
    AudioSpectrumMonitor& monitor() const { return *monitor_; }

private:
    std::shared_ptr<AudioSpectrumMonitor> monitor_;
};

class WaveformDisplayView final : public graphics::LayerHostWidget {
public:
    struct Settings {
        bool visible = false;
        bool reduceMotion = false;
        AudioUseMode mode = AudioUseMode::duplex;
        graphics::Color quiet = graphics::Color::sRGB(0.5, 0.5, 0.5);
        graphics::Color microphone = graphics::Color::sRGB(0, 0.5, 1);
        graphics::Color speaker = graphics::Color::sRGB(1, 0.5, 0);
        graphics::Color mint = graphics::Color::sRGB(0.4, 0.9, 0.7);
        graphics::Color lilac = graphics::Color::sRGB(0.7, 0.6, 1);

        bool operator==(const Settings&) const = default;
    };

    struct Mark {
        graphics::Point center;
        graphics::Size size;
        float opacity = 0;
        graphics::ColorComponents color{0, 0, 0, 0};

        Mark blended(const Mark& to, double fraction) const;
        bool operator==(const Mark&) const = default;
    };

    struct TintMotion {
        double start = 0;
        graphics::ColorComponents from{};
        graphics::ColorComponents to{};

        graphics::ColorComponents color(double at) const;
    };

    struct Dependencies {
        graphics::MediaClock* clock = nullptr;  // the system media clock when absent
        graphics::DisplayLinkFactory displayLink;
        std::function<std::optional<double>(const QWidget&)> screenMaximumFramesPerSecond;
        std::function<bool(const QWidget&)> visibleWindow;
        // The user-defaults switches "enableMacCompositorSpectrum", "enableSpectrumPathLayer",
        // "enableSpectrumVoiceTint", read once per view.
        bool compositorSpectrumEnabled = true;
        bool spectrumPathEnabled = false;
        bool voiceTintEnabled = false;
        // "--spectrum-lifecycle-trace" given; the sink receives each lifecycle message.
        bool lifecycleTrace = false;
        std::function<void(const std::string&)> traceSink;

        // The standard user defaults, the process's arguments, the screen link and the unified log
        // (subsystem "com.kelvane.spectrum", category "Lifecycle").
        static Dependencies live();
    };

    static constexpr int kAudibleCompositorRate = 30;
    static constexpr const char* kBoundsKey = "spectrum.bounds";
    static constexpr const char* kTintKey = "spectrum.voiceTint";

    explicit WaveformDisplayView(Dependencies dependencies = Dependencies::live(), QWidget* parent = nullptr);
    ~WaveformDisplayView() override;

    void configure(std::shared_ptr<SpectrumFeed> monitor, const Settings& settings);
    void stopDisplayLink();
    void draw(double now);

    void freezeVoiceTint(const TintMotion& motion, double at);
    void restoreIndividualBars(SpectrumPathLayer& path, double at);
    void freezeSpectrumBounds(double scale);
    void animateSpectrumHeight(std::size_t index, graphics::Rect to, double at);

    // The display link's callback.
    void tick();

    // Palette entries of a settings value, in the order quiet, microphone, speaker, mint, lilac.
    static std::vector<graphics::ColorComponents> paletteOf(const Settings& settings);

    // State, read by the host's tests and benchmarks.
    const UUID& clientID() const { return clientID_; }
    const std::array<graphics::Layer, 10>& bars() const { return bars_; }
    const std::array<Mark, 10>& marks() const { return marks_; }
    const std::array<float, 10>& smoothed() const { return smoothed_; }
    const std::vector<graphics::ColorComponents>& palette() const { return palette_; }
    const std::optional<Settings>& settings() const { return settings_; }
    const SpectrumPathLayer* spectrumPath() const { return spectrumPath_.get(); }
    const std::optional<TintMotion>& tintMotion() const { return tintMotion_; }
    AudioSpectrumSource source() const { return source_; }
    std::optional<double> lastRender() const { return lastRender_; }
    std::optional<double> transitionStart() const { return transitionStart_; }
    bool animatesSpectrumBounds() const { return animatesSpectrumBounds_; }
    float renderRate() const { return renderRate_; }
    bool hasDisplayLink() const { return link_ != nullptr; }
    const graphics::DisplayLink* displayLink() const { return link_.get(); }
    std::uint64_t drawCount() const { return drawCount_; }
    bool subscribed() const { return subscribedMonitor_ != nullptr; }
    const SpectrumFeed* monitor() const { return monitor_.get(); }

    static const graphics::BasicAnimation& tintAnimation();
    static const graphics::BasicAnimation& heightAnimation();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateDisplayLink();
    bool visibleWindow() const;
    bool canShow() const;
    void updateRate();
    void trace(const std::string& event);
    void windowChanged();

    Dependencies dependencies_;
    std::optional<TintMotion> tintMotion_;
    const UUID clientID_;
    std::array<graphics::Layer, 10> bars_;
    std::unique_ptr<SpectrumPathLayer> spectrumPath_;
    const bool voiceTintEnabled_;
    std::unique_ptr<graphics::DisplayLink> link_;
    std::unique_ptr<graphics::DisplayLink> retiredLink_;
    std::shared_ptr<SpectrumFeed> monitor_;
    std::shared_ptr<SpectrumFeed> subscribedMonitor_;
    std::optional<Settings> settings_;
    float renderRate_ = 0;
    std::optional<double> lastRender_;
    AudioSpectrumSource source_ = AudioSpectrumSource::quiet;
    double phaseStart_ = 0;
    std::optional<double> transitionStart_;
    std::array<Mark, 10> marks_{};
    std::array<Mark, 10> transitionOrigin_{};
    std::array<float, 10> smoothed_{};
    std::vector<graphics::ColorComponents> palette_;
    std::uint64_t drawCount_ = 0;
    std::array<std::optional<SpectrumHeightMotion>, 10> heightMotions_{};
    const bool compositorSpectrumEnabled_;
    const int audibleCompositorRate_ = kAudibleCompositorRate;
    bool animatesSpectrumBounds_ = false;
    graphics::WindowVisibilityObserver windowObserver_;
};

} // namespace jorvale
