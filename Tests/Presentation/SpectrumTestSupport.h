/*
 * Lets a test run the spectrum view step by step. The harness hands out dependencies whose
 * callbacks read its fields at the time of the call, so changing windowVisible or screenRate later
 * still has effect. The view then subscribes to the fake feed, takes a link from the harness, and
 * draws when the test moves the clock and fires that link. The callbacks keep a pointer to the
 * harness, so it must stay in place and outlive the views built from it.
 */
#pragma once
// Fixtures of the spectrum tests: a spectrum feed whose frame the test sets, a display link the test
// fires, and a view built on a manual media clock whose window visibility the test decides.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Graphics/DisplayLink.h"
#include "Platform/Graphics/MediaClock.h"
#include "Shared/Presentation/WaveformDisplayView.h"

namespace jorvale::testing {

// The vectors keep the calls in order while the set holds who is subscribed now: subscribing twice
// gives two entries but one client.
class FakeSpectrumFeed final : public SpectrumFeed {
public:
    void subscribe(const UUID& client, AudioUseMode mode) override { subscriptions.emplace_back(client, mode); clients.insert(client); }
    // The call is recorded even for an unknown client, where the erase does nothing.
    void unsubscribe(const UUID& client) override { unsubscriptions.push_back(client); clients.erase(client); }
    AudioSpectrumFrame frame() const override { return current; }
    std::uint64_t analysisCount() const override { return analyses; }

    void set(AudioSpectrumSource source, std::vector<float> levels) { current = AudioSpectrumFrame{source, std::move(levels)}; }

    AudioSpectrumFrame current;
    // The expected trace lines in the lifecycle tests contain this number.
    std::uint64_t analyses = 7;
    std::vector<std::pair<UUID, AudioUseMode>> subscriptions;
    std::vector<UUID> unsubscriptions;
    std::unordered_set<UUID> clients;
};

class ManualDisplayLink final : public graphics::DisplayLink {
public:
    ManualDisplayLink(std::function<void()> callback, ManualDisplayLink** owner) : callback(std::move(callback)), owner(owner) {}
    ~ManualDisplayLink() override {
        // Clears the harness pointer only if it still names this link. When a newer link has taken
        // its place, that one must stay reachable.
        if (owner && *owner == this) *owner = nullptr;
    }
    void setPreferredFrameRateRange(graphics::FrameRateRange r) override { range = r; }
    graphics::FrameRateRange preferredFrameRateRange() const override { return range; }
    void start() override { started = true; }
    void invalidate() override { valid = false; }
    bool isValid() const override { return valid; }
    void fire() {
        // An invalidated or never started link stays silent, as firing it should not reach the
        // view.
        if (valid && started) callback();
    }

    std::function<void()> callback;
    ManualDisplayLink** owner;
    graphics::FrameRateRange range;
    bool started = false;
    bool valid = true;
};

struct SpectrumHarness {
    graphics::ManualMediaClock clock{100.0};
    bool windowVisible = true;
    std::optional<double> screenRate = 60.0;
    ManualDisplayLink* link = nullptr;  // the link made last, while it lives (reset when it goes)
    int linksMade = 0;
    std::vector<std::string> traces;

    WaveformDisplayView::Dependencies dependencies(bool compositor = false, bool path = false, bool tint = false,
                                                   bool trace = true) {
        WaveformDisplayView::Dependencies d;
        d.clock = &clock;
        d.displayLink = [this](QWidget&, std::function<void()> callback) {
            auto made = std::make_unique<ManualDisplayLink>(std::move(callback), &link);
            // The view gets ownership and the harness keeps a plain pointer, which the link's
            // destructor resets.
            link = made.get();
            ++linksMade;
            return made;
        };
        d.screenMaximumFramesPerSecond = [this](const QWidget&) { return screenRate; };
        d.visibleWindow = [this](const QWidget&) { return windowVisible; };
        d.compositorSpectrumEnabled = compositor;
        d.spectrumPathEnabled = path;
        d.voiceTintEnabled = tint;
        d.lifecycleTrace = trace;
        d.traceSink = [this](const std::string& message) { traces.push_back(message); };
        return d;
    }
};

inline WaveformDisplayView::Settings testSettings(bool visible = true, bool reduceMotion = false,
                                                  AudioUseMode mode = AudioUseMode::duplex) {
    WaveformDisplayView::Settings s;
    s.visible = visible;
    s.reduceMotion = reduceMotion;
    s.mode = mode;
    // The five colours differ from one another, so palette entries in the wrong order would show
    // up in a comparison.
    s.quiet = graphics::Color::sRGB(0.5, 0.5, 0.5, 1);
    s.microphone = graphics::Color::sRGB(0, 0, 1, 1);
    s.speaker = graphics::Color::sRGB(1, 0, 0, 1);
    s.mint = graphics::Color::sRGB(0, 1, 0, 1);
    s.lilac = graphics::Color::sRGB(1, 0, 1, 1);
    return s;
}

} // namespace jorvale::testing
