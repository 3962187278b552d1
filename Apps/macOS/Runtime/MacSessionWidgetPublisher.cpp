/*
 * Runs one observation task that pulls runtime snapshots in a loop, reduces each with peerFor and
 * awaits publish() before asking for the next. stop() ends that loop first and then goes through
 * the same publish(), so its disconnected write comes after those of the loop. observer_ says
 * whether a loop is owned, and widgetWriteFailed_ carries the outcome of one write to the next so
 * that a recovery can be noticed.
 */
#include "Apps/macOS/Runtime/MacSessionWidgetPublisher.h"

#include <system_error>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/WallClock.h"
#include "Platform/Widgets/WidgetCenter.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

namespace jorvale {

MacSessionWidgetPublisher::MacSessionWidgetPublisher(std::shared_ptr<SessionWidgetStore> storage,
                                                     Dependencies dependencies)
    : storage_(std::move(storage)), dependencies_(std::move(dependencies)) {
    // Only the three functions get defaults; the main executor has none and must come from the
    // caller.
    if (!dependencies_.trace) dependencies_.trace = [](const StateTraceRecord& r) { StateTraceLogger::record(r); };
    if (!dependencies_.reloadTimelines) {
        dependencies_.reloadTimelines = [](std::string_view kind) { platform::WidgetCenter::reloadTimelines(kind); };
    }
    if (!dependencies_.now) dependencies_.now = [] { return platform::WallClock::system().secondsSince1970(); };
}

MacSessionWidgetPublisher::~MacSessionWidgetPublisher() {
    if (observer_) observer_->cancel();
}

std::optional<SessionWidgetPeer> MacSessionWidgetPublisher::peerFor(const RuntimeSnapshot& snapshot,
                                                                    SessionWidgetSnapshot::State state) {
    if (state == SessionWidgetSnapshot::State::disconnected) return std::nullopt;
    // An absent form factor, or one that is neither iPhone nor iPad, keeps the generic mobile
    // kind.
    SessionPeerKind kind = SessionPeerKind::mobile;
    if (snapshot.mobileFormFactor == MobileFormFactor::iPhone) kind = SessionPeerKind::iPhone;
    if (snapshot.mobileFormFactor == MobileFormFactor::iPad) kind = SessionPeerKind::iPad;
    return SessionWidgetPeer::make(snapshot.peerName, kind);
}

void MacSessionWidgetPublisher::start(std::shared_ptr<MacAudioRuntime> runtime) {
    std::weak_ptr<MacAudioRuntime> weak = runtime;
    start([runtime] { runtime->publish(); }, [runtime] { return runtime->snapshots().stream(true); });
}

void MacSessionWidgetPublisher::start(std::function<void()> publishNow, std::function<RuntimeSnapshotStream()> subscribe) {
    // observer_ stays set even when the stream ends by itself, so a second start does nothing
    // until stop() has reset it.
    if (observer_) return;
    // The loop holds the publisher weakly while it waits, so a pending wait does not keep it
    // alive. weak_from_this() needs the publisher to be owned by a shared_ptr.
    std::weak_ptr<MacSessionWidgetPublisher> weak = weak_from_this();
    observer_ = platform::Task<void>::start(
        dependencies_.main, [weak, publishNow, subscribe]() -> asio::awaitable<void> {
            publishNow();
            RuntimeSnapshotStream stream = subscribe();
            for (;;) {
                auto next = stream.next();
                std::optional<RuntimeSnapshot> snapshot;
                try {
                    snapshot = co_await std::move(next);
                } catch (...) {
                    co_return;
                }
                if (!snapshot) co_return;
                // The strong reference lasts for this one pass, which keeps the publisher alive
                // across the awaited write. The cancellation check catches a snapshot that arrived
                // just as stop() cancelled the task, so it is not written.
                auto self = weak.lock();
                if (!self || co_await platform::isCancelled()) co_return;
                const auto state = SessionWidgetSnapshot::stateFor(*snapshot);
                auto publishing = self->publish(peerFor(*snapshot, state), state, snapshot->mode);
                co_await std::move(publishing);
            }
        });
}

asio::awaitable<void> MacSessionWidgetPublisher::stop() {
    auto self = shared_from_this();
    // The task is cancelled and then awaited, so that a write already under way finishes before
    // the disconnected snapshot goes out. observer_ stays set during the wait, which makes a
    // start() in that time a no-op. However the task ends, the final write still happens.
    if (auto observer = observer_) {
        observer->cancel();
        auto ending = observer->value();
        try {
            co_await std::move(ending);
        } catch (...) {
        }
    }
    observer_.reset();
    auto publishing = publish(std::nullopt, SessionWidgetSnapshot::State::disconnected, AudioUseMode::duplex);
    co_await std::move(publishing);
}

void MacSessionWidgetPublisher::record(const char* event, const char* from, const char* to, StateTraceOutcome outcome,
                                       std::string reason) {
    dependencies_.trace(StateTraceRecord("system.widget", event, from, to, outcome, std::move(reason), {}, {},
                                         StateTraceFrequency::control, std::nullopt));
}

asio::awaitable<void> MacSessionWidgetPublisher::publish(std::optional<SessionWidgetPeer> peer,
                                                         SessionWidgetSnapshot::State state, AudioUseMode mode) {
    const double at = dependencies_.now();
    std::exception_ptr error;
    bool reload = false;
    try {
        auto writing = storage_->publish(std::move(peer), state, mode, at);
        reload = co_await std::move(writing);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        if (reload) dependencies_.reloadTimelines(SessionSurfaceRoute::kind);
        // Only the first success after a failure is traced; later successes find the flag cleared
        // and stay silent.
        if (widgetWriteFailed_) {
            widgetWriteFailed_ = false;
            record("snapshot.recovered", "failed", "ready", StateTraceOutcome::transition, "");
        }
        co_return;
    }
    // The kept exception is thrown again only to sort it by type: the two known types bring their
    // own code, anything else counts as a general I/O error. The trace reason is then category and
    // value, such as "generic:5" for that fallback on macOS. Each failed write is traced, also
    // when the one before it failed.
    std::error_code code;
    try {
        std::rethrow_exception(error);
    } catch (const platform::FileIOError& e) {
        code = e.code();
    } catch (const std::system_error& e) {
        code = e.code();
    } catch (...) {
        code = std::make_error_code(std::errc::io_error);
    }
    widgetWriteFailed_ = true;
    record("snapshot.failed", "ready", "failed", StateTraceOutcome::failed,
           std::string(code.category().name()) + ":" + std::to_string(code.value()));
}

} // namespace jorvale
