/*
 * Runs one session from set-up through recovery to its end as a state machine that starts no
 * timers and does no I/O. Inputs reach it through receive() or the direct methods, and both change
 * the same phase, generation, deadline and audio to resume. A verified loss-free link reaches
 * ready, a loss in ready starts a recovery bounded by one deadline, and retryDelay() spaces the
 * dials inside it. Ending takes two steps: disconnecting retires the transport but keeps the id,
 * then finished clears the id and lets begin() start again.
 */
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"

#include "Shared/AppCore/Sources/Domain/ConnectionInput.h"

#include <algorithm>

namespace jorvale {

namespace {

using Kind = ConnectionAttemptMachine::Phase::Kind;
using RecoveryStage = ConnectionAttemptMachine::RecoveryStage;

// Reasons written into the trace when an input is ignored.
constexpr std::string_view kStaleDeadline = "staleDeadline";
constexpr std::string_view kNoLiveSession = "noLiveSession";
constexpr std::string_view kSessionEnding = "sessionEnding";
constexpr std::string_view kStaleTransport = "staleTransport";
constexpr std::string_view kPhaseDoesNotRecover = "phaseDoesNotRecover";
constexpr std::string_view kRecoveryExpired = "recoveryExpired";
constexpr std::string_view kUnexpectedVerification = "unexpectedVerification";
constexpr std::string_view kUnexpectedMediaCompletion = "unexpectedMediaCompletion";
constexpr std::string_view kAttemptCanStillRetry = "attemptCanStillRetry";

ConnectionInputResult ignored(std::string_view reason) { return ConnectionInputResult::ignored(std::string(reason)); }

// Highest value of retries_ that still earns a delay, so 0, 1 and 2 allow three retries per
// recovery.
constexpr std::int64_t kMaximumRetryIndex = 2;
constexpr Duration kFirstRetryDelay = Duration::milliseconds(500);

} // namespace

// Phase::description() embeds these texts, so changing one also changes the trace form.
std::string_view ConnectionAttemptMachine::rawValue(RecoveryStage stage) {
    switch (stage) {
    case RecoveryStage::releasing: return "releasing";
    case RecoveryStage::waiting: return "waiting";
    case RecoveryStage::dialing: return "dialing";
    case RecoveryStage::verifying: return "verifying";
    case RecoveryStage::restoringAudio: return "restoringAudio";
    }
    return "releasing";
}

std::string_view ConnectionAttemptMachine::rawValue(Path path) {
    switch (path) {
    case Path::lan: return "lan";
    case Path::nearby: return "nearby";
    case Path::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string_view ConnectionAttemptMachine::rawValue(Failure failure) {
    switch (failure) {
    case Failure::initialLinkUnavailable: return "initialLinkUnavailable";
    case Failure::other: return "other";
    case Failure::cancelled: return "cancelled";
    }
    return "other";
}

std::string ConnectionAttemptMachine::Phase::description() const {
    switch (kind_) {
    case Kind::connecting: return "connecting(attempt: " + std::to_string(attempt_) + ")";
    case Kind::reconnecting:
        // Trace readers match this exact form, type path included.
        return "reconnecting(AudioDomain.ConnectionAttemptMachine.RecoveryStage." +
               std::string(ConnectionAttemptMachine::rawValue(stage_)) + ")";
    case Kind::idle: return "idle";
    case Kind::pairing: return "pairing";
    case Kind::ready: return "ready";
    case Kind::disconnecting: return "disconnecting";
    case Kind::finished: return "finished";
    }
    return "idle";
}

bool ConnectionAttemptMachine::isEnding() const {
    return phase_.kind() == Kind::disconnecting || phase_.kind() == Kind::finished;
}

// The id outlives disconnecting, so the phase has to be tested too; otherwise a session being torn
// down would still own its transport.
std::optional<ConnectionAttemptMachine::Transport> ConnectionAttemptMachine::transport() const {
    if (isEnding() || !id_) return std::nullopt;
    return Transport{*id_, transportGeneration_};
}

// The restoring stage counts as well, although the phase is not ready until mediaRestored arrives.
bool ConnectionAttemptMachine::acceptsMedia() const {
    return phase_ == Phase::ready() || phase_ == Phase::reconnecting(RecoveryStage::restoringAudio);
}

// Raising the generation makes every Transport handed out earlier stale. The id stays until
// finishingStep(), so the owner can still read which session is closing.
void ConnectionAttemptMachine::endingStep() {
    transportGeneration_ += 1;
    phase_ = Phase::disconnecting();
    deadline_.reset();
    audioToResume_.reset();
}

void ConnectionAttemptMachine::finishingStep() {
    phase_ = Phase::finished();
    path_ = Path::unavailable;
    id_.reset();
}

// Dropping the deadline makes a timer still pending from this recovery stale, and zeroing the
// retries gives the next recovery its full series of delays.
void ConnectionAttemptMachine::becomeReady(Path path) {
    audioToResume_.reset();
    path_ = path;
    phase_ = Phase::ready();
    deadline_.reset();
    retries_ = 0;
}

// Resets every field, including the initial retry count. The generation restarts at 1, so only a
// different id tells this session's transports from those of the previous one.
bool ConnectionAttemptMachine::begin(const UUID& id) {
    if (phase_.kind() != Kind::idle && phase_.kind() != Kind::finished) return false;
    *this = ConnectionAttemptMachine();
    id_ = id;
    transportGeneration_ = 1;
    phase_ = Phase::connecting(0);
    return true;
}

// Leaves initialRetries_ alone, so pairing does not earn a second initial retry.
void ConnectionAttemptMachine::pairing() {
    if (phase_.kind() == Kind::connecting) phase_ = Phase::pairing();
}

// Replaces the transport without spending the initial retry. The attempt number comes from
// initialRetries_, so a restart from pairing after one retry returns to connecting(1), not
// connecting(0).
bool ConnectionAttemptMachine::restartInitialTransport() {
    if (phase_.kind() != Kind::connecting && phase_.kind() != Kind::pairing) return false;
    transportGeneration_ += 1;
    phase_ = Phase::connecting(initialRetries_);
    return true;
}

bool ConnectionAttemptMachine::becameReady(Path path) {
    const Kind kind = phase_.kind();
    if (kind != Kind::connecting && kind != Kind::reconnecting && kind != Kind::pairing) return false;
    // Unlike a verified input, this keeps the audio to resume for the owner to act on.
    path_ = path;
    phase_ = Phase::ready();
    deadline_.reset();
    retries_ = 0;
    return true;
}

// Starts recovery only from ready, where retries_ is already zero. The deadline is fixed once
// here: a loss at 100 s gives 112 s, however many dials follow.
bool ConnectionAttemptMachine::recover(Instant at, std::optional<AudioUseMode> audio) {
    if (phase_.kind() != Kind::ready) return false;
    deadline_ = at + recoveryBudget;
    audioToResume_ = audio;
    phase_ = Phase::reconnecting(RecoveryStage::releasing);
    return true;
}

// Does not check the order of stages; the caller drives it. Without a path the last known one
// stays.
void ConnectionAttemptMachine::recoveryStage(RecoveryStage stage, std::optional<Path> path) {
    if (phase_.kind() != Kind::reconnecting) return;
    if (path) path_ = *path;
    // Each dial is a new transport.
    if (stage == RecoveryStage::dialing) transportGeneration_ += 1;
    phase_ = Phase::reconnecting(stage);
}

// Not a plain query: each delay returned spends a retry and moves the phase to waiting. When it
// returns nothing, the state is unchanged and the recovery still runs until its deadline.
std::optional<Duration> ConnectionAttemptMachine::retryDelay(Instant at) {
    if (phase_.kind() != Kind::reconnecting || !deadline_ || !(at < *deadline_) || retries_ > kMaximumRetryIndex) {
        return std::nullopt;
    }
    // Doubles per retry: 500 ms shifted by 0, 1 and 2 gives 500, 1000 and 2000 ms. With 2 s left,
    // the third delay would land exactly on the deadline and is refused below.
    const Duration delay = kFirstRetryDelay * (std::int64_t{1} << retries_);
    // A retry that could not start before the budget runs out is not worth a dial.
    if (!(at + delay < *deadline_)) return std::nullopt;
    retries_ += 1;
    phase_ = Phase::reconnecting(RecoveryStage::waiting);
    return delay;
}

std::optional<Duration> ConnectionAttemptMachine::remaining(Instant at) const {
    if (!deadline_) return std::nullopt;
    return std::max(Duration::zero(), *deadline_ - at);
}

// Stops at disconnecting; finish() or failed() must follow to reach finished, which begin()
// requires.
void ConnectionAttemptMachine::disconnect() {
    if (!isEnding()) endingStep();
}

// Only the first initial link gets another try. Any other failure ends the session, passing
// through both ending steps unless the first has already been taken.
bool ConnectionAttemptMachine::failed(Failure failure) {
    const bool initialLink = phase_ == Phase::connecting(0) || phase_.kind() == Kind::pairing;
    if (initialLink && failure == Failure::initialLinkUnavailable && initialRetries_ == 0) {
        initialRetries_ = 1;
        // The id stays the same, so the new generation is what makes late inputs from the failed
        // link stale.
        transportGeneration_ += 1;
        phase_ = Phase::connecting(1);
        return true;
    }
    switch (phase_.kind()) {
    case Kind::disconnecting: finishingStep(); return false;
    case Kind::finished: return false;
    default:
        endingStep();
        finishingStep();
        return false;
    }
}

void ConnectionAttemptMachine::finish() {
    switch (phase_.kind()) {
    case Kind::finished: return;
    case Kind::disconnecting: finishingStep(); return;
    default:
        endingStep();
        finishingStep();
        return;
    }
}

bool ConnectionAttemptMachine::owns(const Transport& transport) const {
    const auto live = this->transport();
    return live && *live == transport;
}

// Checks run in a fixed order: inputs valid without a source, then ownership of the transport,
// then the phase. An ignored input changes nothing.
ConnectionInputResult ConnectionAttemptMachine::receive(const ConnectionInput& input,
                                                        const std::optional<Transport>& source, Instant now) {
    using InputKind = ConnectionInput::Kind;

    // The first three inputs do not depend on which transport reports them.
    switch (input.kind()) {
    // The deadline must equal the armed one, so a timer from an earlier recovery cannot end a
    // later one. If recovery starts at 0 s, succeeds, and starts again at 5 s, the expiry for 12 s
    // is ignored because 17 s is armed.
    case InputKind::recoveryExpired:
        if (phase_.kind() == Kind::reconnecting && deadline_ == input.deadline() && now >= input.deadline()) {
            endingStep();
            return ConnectionInputResult::end();
        }
        return ignored(kStaleDeadline);
    case InputKind::disconnect:
        if (!transport()) return ignored(kNoLiveSession);
        endingStep();
        return ConnectionInputResult::end();
    // Keeps the phase, so a running recovery goes on but reaches ready without restoring audio.
    case InputKind::stopAudio:
        if (isEnding()) return ignored(kSessionEnding);
        audioToResume_.reset();
        return ConnectionInputResult::stopAudio();
    default:
        break;
    }

    if (!source || !owns(*source)) return ignored(kStaleTransport);

    // Strict comparison: at the deadline itself recovery has expired, matching the >= test for the
    // expiry input.
    const bool liveRecovery = deadline_ && now < *deadline_;
    switch (input.kind()) {
    case InputKind::pathChanged:
    case InputKind::transportLost:
        // The generation is not raised yet, so the lost transport remains the owner until the next
        // dial. A second loss report while releasing therefore passes the ownership check but is
        // ignored for its phase.
        if (phase_.kind() == Kind::ready) {
            deadline_ = now + recoveryBudget;
            audioToResume_ = input.audio();
            phase_ = Phase::reconnecting(RecoveryStage::releasing);
            return ConnectionInputResult::recover();
        }
        if (phase_ == Phase::reconnecting(RecoveryStage::verifying) ||
            phase_ == Phase::reconnecting(RecoveryStage::restoringAudio)) {
            // Start over inside the same budget: the deadline and the audio to resume stay.
            phase_ = Phase::reconnecting(RecoveryStage::releasing);
            return ConnectionInputResult::retireTransport();
        }
        return ignored(kPhaseDoesNotRecover);

    case InputKind::verified:
        if (phase_.kind() == Kind::connecting || phase_.kind() == Kind::pairing) {
            becomeReady(input.path());
            return ConnectionInputResult::ready();
        }
        if (phase_ == Phase::reconnecting(RecoveryStage::verifying)) {
            if (!liveRecovery) return ignored(kRecoveryExpired);
            // With audio to resume, the deadline stays armed and ready waits for mediaRestored, so
            // restoring audio uses up the same budget.
            if (input.allowsAudio() && audioToResume_) {
                path_ = input.path();
                phase_ = Phase::reconnecting(RecoveryStage::restoringAudio);
                return ConnectionInputResult::restoreAudio(*audioToResume_);
            }
            becomeReady(input.path());
            return ConnectionInputResult::ready();
        }
        return ignored(kUnexpectedVerification);

    case InputKind::mediaRestored:
        if (phase_ == Phase::reconnecting(RecoveryStage::restoringAudio) && liveRecovery) {
            becomeReady(input.path());
            return ConnectionInputResult::ready();
        }
        return ignored(kUnexpectedMediaCompletion);

    case InputKind::transportClosed:
        // During set-up or recovery the attempt may still retry on another transport.
        if (phase_.kind() != Kind::ready) return ignored(kAttemptCanStillRetry);
        endingStep();
        return ConnectionInputResult::end();

    // Ends the session in any live phase, without a retry, unlike a closed transport.
    case InputKind::peerEnded:
        endingStep();
        return ConnectionInputResult::end();

    // The first switch has already returned for these; they are listed to cover every kind.
    case InputKind::recoveryExpired:
    case InputKind::disconnect:
    case InputKind::stopAudio:
        break;
    }
    return ignored(kStaleTransport);
}

} // namespace jorvale
