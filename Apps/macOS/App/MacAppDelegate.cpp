/*
 * Owns the driver-status store and the application store, and carries launch, quit and address
 * requests to them. Launch refreshes the drivers, starts the widget publisher and then tells the
 * application store that it has appeared. Quit runs as one task on the main executor that sends
 * the shutdown, waits for its work and reads the resulting lifecycle to choose the reply. That
 * task holds a plain pointer to the delegate, so it tests the shared alive_ flag after each wait
 * before it touches a member.
 */
#include "Apps/macOS/App/MacAppDelegate.h"

#include <QUrl>

#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"
#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

namespace jorvale::app {
namespace {

using features::AudioAppFeature;
using features::ConnectionFeature;
using features::DependencyValues;
using features::DriverStatusFeature;

void lifecycle(const char* event, const char* from, const char* to, StateTraceOutcome outcome,
               const char* reason = "") {
    StateTraceLogger::record(StateTraceRecord("mac.lifecycle", event, from, to, outcome, reason, StateTraceContext(),
                                              {}, StateTraceFrequency::control, std::nullopt));
}

} // namespace

// parts_ is declared before hasRuntime_ and so initialised first; hasRuntime_ therefore reads the
// moved-in parts, not the emptied argument.
MacAppDelegate::MacAppDelegate(Parts parts) : parts_(std::move(parts)), hasRuntime_(parts_.runtime.has_value()) {
    DuplexReleaseDefaults::registerIn(platform::UserDefaults::standard());

    DependencyValues driverValues(features::DependencyContext::live);
    if (parts_.drivers) driverValues.set<features::DriverStatusKey>(*parts_.drivers);
    driverStore_ = std::make_unique<DriverStore>(DriverStatusFeature::State{}, DriverStatusFeature(),
                                                 std::move(driverValues), platform::MainExecutor::executor());

    DependencyValues appValues(features::DependencyContext::live);
    if (parts_.runtime) appValues.set<features::RuntimeKey>(*parts_.runtime);
    store_ = std::make_unique<AppStore>(AudioAppFeature::State(AudioPlatform::mac), AudioAppFeature(),
                                        std::move(appValues), platform::MainExecutor::executor());
}

MacAppDelegate::~MacAppDelegate() {
    // Drops the only lasting strong reference, so each later alive.lock() in the quit task fails
    // and the task ends without using the delegate.
    alive_.reset();
    if (quit_.isValid()) quit_.cancel();
}

void MacAppDelegate::applicationDidFinishLaunching() {
    lifecycle("launched", "launching", "active", StateTraceOutcome::transition);
    driverStore_->send(DriverStatusFeature::Refresh{});
    widgetPublisher_.reset();
    if (parts_.service) {
        std::shared_ptr<SessionWidgetStore> storage =
            parts_.widgetStore ? parts_.widgetStore() : SessionWidgetStore::appGroup(platform::MainExecutor::executor());
        if (storage) {
            MacSessionWidgetPublisher::Dependencies widget = parts_.widget;
            // Only a missing executor is filled in; one given by the caller is kept.
            if (!widget.main) widget.main = platform::MainExecutor::executor();
            widgetPublisher_ = std::make_shared<MacSessionWidgetPublisher>(std::move(storage), std::move(widget));
            widgetPublisher_->start(parts_.service);
        }
    }
    // Sent last, so that the publisher is already following the service when the store starts to
    // react.
    store_->send(AudioAppFeature::Appeared{});
}

void MacAppDelegate::requestQuit() {
    lifecycle("quit.request", "active", "terminating", StateTraceOutcome::begin);
    // Nothing has to be stopped here, so the reply comes before requestQuit() returns, and
    // parts_.flush is not awaited.
    if (!hasRuntime_) {
        if (parts_.reply) parts_.reply(true);
        return;
    }
    // The flag is cleared only by a failed quit. After a successful one it stays set, and further
    // requests add a trace record but no second task.
    if (terminating_) return;
    terminating_ = true;
    // The task runs on the main executor, like the delegate; it reads the delegate only while it lives
    // (the destructor also cancels it, which ends a wait it is in).
    std::weak_ptr<bool> alive = alive_;
    quit_ = platform::Task<void>::start(platform::MainExecutor::executor(), [this, alive]() -> asio::awaitable<void> {
        if (!alive.lock()) co_return;
        features::StoreTask work = store_->send(AudioAppFeature::Shutdown{});
        co_await work.finish();
        if (!alive.lock()) co_return;
        // The end of the work does not prove success; the lifecycle the store has reached does.
        if (store_->state().lifecycle == AppLifecycle::terminated) {
            // The local copy keeps the publisher alive while stop() is suspended, even if the
            // delegate and its own reference go meanwhile.
            if (auto publisher = widgetPublisher_) {
                auto stopping = publisher->stop();
                co_await std::move(stopping);
                if (!alive.lock()) co_return;
            }
            lifecycle("quit.result", "terminating", "terminated", StateTraceOutcome::end);
            if (parts_.flush) {
                co_await parts_.flush();
                if (!alive.lock()) co_return;
            }
            if (parts_.reply) parts_.reply(true);
            co_return;
        }
        lifecycle("quit.result", "terminating", "active", StateTraceOutcome::failed);
        // Cleared before the reply, so that a request made from then on starts a new attempt.
        terminating_ = false;
        if (parts_.reply) parts_.reply(false);
    });
}

AudioWaveformMonitor* MacAppDelegate::waveform() const {
    return parts_.service ? parts_.service->waveform().get() : nullptr;
}

bool MacAppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    lifecycle("lastWindowClosed", "active", "active", StateTraceOutcome::accepted, "serviceLifetimeRetained");
    return false;
}

void MacAppDelegate::openURL(const QString& url) {
    // Comparing parsed addresses ignores letter case in the scheme and host, while an added path,
    // even a single trailing slash, makes the address a different one.
    if (QUrl(url) != QUrl(QString::fromLatin1(kHomeURL))) return;
    store_->send(AudioAppFeature::Connection{ConnectionFeature::DismissDevices{}});
    if (parts_.activate) parts_.activate();
}

QString MacAppDelegate::menuBarSymbol(const AppState& state) {
    // The mode counts only while audio runs; in every other phase the neutral waveform is shown,
    // whatever mode is selected.
    if (state.audio.phase != AudioPhase::running) return "waveform";
    switch (state.audio.mode.value()) {
    case AudioUseMode::microphone: return "mic.fill";
    case AudioUseMode::speaker: return "speaker.wave.2.fill";
    // Duplex leaves the switch for the shared return below and gets "headphones".
    case AudioUseMode::duplex: break;
    }
    return "headphones";
}

} // namespace jorvale::app
