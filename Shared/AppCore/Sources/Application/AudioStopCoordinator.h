#pragma once
// AudioStopCoordinator: one ordered, traced stop of a client's audio activity, and the decision which
// operating-system audio events must start one (machine "ios.audioStop").
//
// 1. Main-thread bound: receive(), begin() and the stop task run on the executor given at construction
//    (one handler at a time), so no lock is needed. The coordinator must outlive the stop task it starts;
//    its owner awaits the task before releasing it.
// 2. At most one stop runs at a time. A begin() while one runs joins it: it never calls `seal`, and can only
//    change the reason with which the running stop ends (a user's stop turns a system reason into
//    `requested`; a begin that does not preserve the route replaces a route-preserving stop's reason).
// 3. The coordinator owns no audio: the client's AudioStopWork drains its capture, stops its playback,
//    tells the peer which legs ended and finishes. A peer signal's error never ends the sequence.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioHardwareRoute.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioSystemEvent.h"
#include "Shared/AppCore/Sources/Domain/AudioSystemState.h"
#include "Shared/AppCore/Sources/Domain/AudioSystemStopCause.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

class AudioStopReason {
public:
    static AudioStopReason system(AudioSystemStopCause cause) { return AudioStopReason(cause); }
    static AudioStopReason failed(AudioFailure failure) { return AudioStopReason(std::move(failure)); }
    static AudioStopReason requested() { return AudioStopReason(std::monostate()); }

    bool isSystem() const { return std::holds_alternative<AudioSystemStopCause>(value_); }
    bool isRequested() const { return std::holds_alternative<std::monostate>(value_); }
    std::optional<AudioSystemStopCause> cause() const;
    std::optional<AudioFailure> failure() const;

    // The cause's name, the failure kind's name, or "requested".
    std::string traceName() const;
    // The cause's or the failure's message; none for `requested`.
    std::optional<std::string> message() const;

    // Same case with the same cause, or the same failure kind and message.
    bool operator==(const AudioStopReason& other) const;

private:
    using Value = std::variant<std::monostate, AudioSystemStopCause, AudioFailure>;
    explicit AudioStopReason(Value value) : value_(std::move(value)) {}
    Value value_;
};

class AudioStopPeerSignal {
public:
    enum class Kind { microphone, playback, duplex, logicalSession };

    static AudioStopPeerSignal microphone(std::uint64_t epoch) { return {Kind::microphone, epoch}; }
    static AudioStopPeerSignal playback(std::uint64_t epoch) { return {Kind::playback, epoch}; }
    static AudioStopPeerSignal duplex(std::uint64_t epoch) { return {Kind::duplex, epoch}; }
    static AudioStopPeerSignal logicalSession() { return {Kind::logicalSession, 0}; }

    Kind kind() const { return kind_; }
    // The media epoch of the three legs; 0 for logicalSession.
    std::uint64_t epoch() const { return epoch_; }

    // "leg" and, for the three legs, "mediaEpoch".
    StateTraceFields traceFields() const;

    // In this order: duplex (only with its epoch and notifyDuplex), microphone, playback.
    static std::vector<AudioStopPeerSignal> activeLegs(std::optional<std::uint64_t> microphone,
                                                       std::optional<std::uint64_t> playback,
                                                       std::optional<std::uint64_t> duplex, bool notifyDuplex);

    bool operator==(const AudioStopPeerSignal&) const = default;

private:
    AudioStopPeerSignal(Kind kind, std::uint64_t epoch) : kind_(kind), epoch_(epoch) {}
    Kind kind_;
    std::uint64_t epoch_;
};

struct AudioStopWork {
    // The client's capture task; the stop waits for it to end. None when nothing captures.
    std::optional<platform::Task<void>> capture;
    std::function<asio::awaitable<void>()> stopPlayback;
    std::function<asio::awaitable<void>()> waitForStartup;
    std::vector<AudioStopPeerSignal> peerSignals;
    // Quiets the peer's playback first; the leg it answers is not signalled again.
    std::optional<std::function<asio::awaitable<std::optional<AudioStopPeerSignal>>()>> quiescePeerPlayback;
    std::function<asio::awaitable<void>(AudioStopPeerSignal, AudioStopReason)> signalPeer;
    std::function<bool()> cleanupFailed;
    std::function<void(AudioStopReason)> finish;
};

class AudioStopCoordinator {
public:
    using Trace = std::function<void(const StateTraceRecord&)>;

    AudioStopCoordinator(asio::any_io_executor executor, Trace trace);

    void bindRoute(AudioHardwareRoute route) { system_.bindRoute(std::move(route)); }
    void clearRoute() { system_.clearRoute(); }

    // Folds one system event; the cause with which the caller is to begin a stop, or none.
    std::optional<AudioSystemStopCause> receive(const AudioSystemEvent& event, bool hasAudioIntent,
                                                const StateTraceContext& context, AudioUseMode mode,
                                                AudioPhase phase);

    // Starts a stop (building its work with `seal`) or joins the running one; the stop's task.
    platform::Task<void> begin(const AudioStopReason& reason, bool userInitiated, bool preservingRoute,
                               const StateTraceContext& context, const std::function<AudioStopWork()>& seal);

    const std::optional<platform::Task<void>>& task() const { return task_; }
    const AudioSystemState& system() const { return system_; }
    bool isStopping() const { return pending_.has_value(); }
    const std::optional<AudioStopReason>& pending() const { return pending_; }

private:
    asio::awaitable<void> run(AudioStopWork work, AudioStopReason reason, StateTraceContext context);
    StateTraceContext correlated(const StateTraceContext& context) const;
    void record(std::string event, std::string from, std::string to, StateTraceOutcome outcome, std::string reason,
                StateTraceContext context, StateTraceFields fields = {}) const;

    asio::any_io_executor executor_;
    std::optional<AudioStopReason> pending_;
    std::optional<StateTraceContext> pendingContext_;
    bool retainingRoute_ = false;
    std::optional<platform::Task<void>> task_;
    AudioSystemState system_;
    Trace trace_;
};

} // namespace jorvale
