#pragma once
// The application delegate: builds the stores with their live ports, starts the service when launching has
// finished, and turns a quit request into a deferred shutdown that waits for the runtime's stop.
//
// 1. Main thread only (the GUI thread, which also runs the main executor through MainLoopBridge).
// 2. Init order: the duplex defaults are registered, then the driver-status store is built with the
//    driver port, then the runtime's port is taken, then the application store is built with it.
// 3. requestQuit(): without a runtime the application terminates at once; a second request while a quit
//    runs starts nothing; otherwise `shutdown` goes to the store, and when the work it started has ended
//    the store's lifecycle decides: terminated flushes diagnostics and replies true, anything else is a
//    failed quit (replies false, a later request starts over). Dropping the delegate while a quit runs
//    cancels it: no reply comes then.
// 4. Launch: where a receiving service is given and the widget's container exists, a widget publisher
//    follows the service until the quit, whose success writes the disconnected widget snapshot before the
//    diagnostics flush. Without a container the application runs without a publisher and says nothing.
// 5. openURL(): "jorvale-mac://home" closes the device list and brings the main window forward; any other
//    address does nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "Apps/macOS/Features/AppStores.h"
#include "Apps/macOS/Runtime/MacSessionWidgetPublisher.h"
#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"

namespace jorvale {
class AudioWaveformMonitor;
class MacAudioRuntime;
class SessionWidgetStore;
}

namespace jorvale::app {

inline constexpr const char* kHomeURL = "jorvale-mac://home";

class MacAppDelegate {
public:
    struct Parts {
        // The live port over the receiving service; absent when the application runs without one.
        std::optional<AudioRuntimePort> runtime;
        // The receiving service behind that port: the widget publisher follows it and the windows' spectrum
        // reads its waveform monitor. Absent: neither.
        std::shared_ptr<MacAudioRuntime> service;
        // The widget's snapshot store; absent: the one in the widget's container, when that exists.
        std::function<std::shared_ptr<SessionWidgetStore>()> widgetStore;
        // The publisher's trace and reload hooks (defaults: the trace logger and the widget centre).
        MacSessionWidgetPublisher::Dependencies widget;
        // The live driver check.
        std::optional<DriverStatusPort> drivers;
        // Brings the main window forward and activates the application.
        std::function<void()> activate;
        // The reply to a deferred quit: true lets the application end.
        std::function<void(bool)> reply;
        // Awaited before the reply when a quit succeeded (diagnostics and evidence flushes).
        std::function<asio::awaitable<void>()> flush;
    };

    explicit MacAppDelegate(Parts parts);
    ~MacAppDelegate();

    AppStore& store() { return *store_; }
    DriverStore& driverStore() { return *driverStore_; }
    bool hasRuntime() const { return hasRuntime_; }
    bool terminating() const { return terminating_; }
    // The widget publisher made at launch; null before it, or without a service or a widget container.
    MacSessionWidgetPublisher* widgetPublisher() const { return widgetPublisher_.get(); }
    // The service's waveform monitor for the windows' spectrum; null without a service.
    AudioWaveformMonitor* waveform() const;

    void applicationDidFinishLaunching();
    void requestQuit();
    // Closing the last window keeps the service: always false.
    bool applicationShouldTerminateAfterLastWindowClosed();
    void openURL(const QString& url);

    // The menu-bar item's symbol for a state.
    static QString menuBarSymbol(const AppState& state);

private:
    Parts parts_;
    bool hasRuntime_;
    bool terminating_ = false;
    std::unique_ptr<DriverStore> driverStore_;
    std::unique_ptr<AppStore> store_;
    std::shared_ptr<MacSessionWidgetPublisher> widgetPublisher_;
    // The running quit, and what it checks after each wait: the delegate is still there.
    platform::Task<void> quit_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace jorvale::app
