#pragma once
// MacSessionWidgetPublisher: keeps the desktop widget's snapshot file in step with the receiving service.
// It subscribes to the runtime's snapshots (heartbeats included), reduces each to the widget's view (peer,
// state, mode), hands that to the widget snapshot store, asks the widget system to reload when the store
// says so, and on stop writes the disconnected snapshot.
//
// 1. Main-thread bound: start(), stop() and the observation task run on the executor given at creation.
//    The store's writes run on its own strand and are awaited one at a time, so a slow write makes the
//    publisher skip intermediate snapshots rather than queue them.
// 2. A failed write is traced ("system.widget", "snapshot.failed") and remembered; the next successful
//    write traces "snapshot.recovered" once. Nothing reaches the user.
// 3. Releasing the publisher cancels a running observation without waiting for it.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Extensions/Shared/SessionWidgetStore.h"
#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

class MacAudioRuntime;

class MacSessionWidgetPublisher : public std::enable_shared_from_this<MacSessionWidgetPublisher> {
public:
    struct Dependencies {
        asio::any_io_executor main;
        std::function<void(const StateTraceRecord&)> trace;
        // Asks the widget system to reload the timelines of a kind; absent: the widget centre.
        std::function<void(std::string_view)> reloadTimelines;
        // Seconds since 1970; absent: the system's wall clock.
        std::function<double()> now;
    };

    MacSessionWidgetPublisher(std::shared_ptr<SessionWidgetStore> storage, Dependencies dependencies);
    ~MacSessionWidgetPublisher();

    // Observes the runtime: publishes once, then follows its snapshot stream with heartbeats.
    void start(std::shared_ptr<MacAudioRuntime> runtime);
    // The same over any publish operation and heartbeat subscription (the runtime's, or a test's).
    void start(std::function<void()> publish, std::function<RuntimeSnapshotStream()> subscribe);
    // Ends the observation, waits for it, then writes the disconnected snapshot.
    asio::awaitable<void> stop();

    bool widgetWriteFailed() const { return widgetWriteFailed_; }
    bool observing() const { return observer_.has_value(); }

    // The widget's view of a snapshot.
    static std::optional<SessionWidgetPeer> peerFor(const RuntimeSnapshot& snapshot, SessionWidgetSnapshot::State state);

private:
    asio::awaitable<void> publish(std::optional<SessionWidgetPeer> peer, SessionWidgetSnapshot::State state,
                                  AudioUseMode mode);
    void record(const char* event, const char* from, const char* to, StateTraceOutcome outcome, std::string reason);

    std::shared_ptr<SessionWidgetStore> storage_;
    Dependencies dependencies_;
    bool widgetWriteFailed_ = false;
    std::optional<platform::Task<void>> observer_;
};

} // namespace jorvale
