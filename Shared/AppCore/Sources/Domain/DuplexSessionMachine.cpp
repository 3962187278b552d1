/*
 * Follows a single duplex start from request to end. begin moves to preparing, the second distinct
 * leg given to markReady moves to running, stop moves to stopping, and finish frees the id so that
 * begin can accept another request. stop may also come before both legs are ready.
 */
#include "Shared/AppCore/Sources/Domain/DuplexSessionMachine.h"

#include <algorithm>

namespace jorvale {

namespace {

// One millisecond is 1e15 attoseconds, so 1.25 s gives 1000 + 250 = 1250.
double milliseconds(Duration elapsed) {
    return static_cast<double>(elapsed.secondsComponent()) * 1000.0 +
           static_cast<double>(elapsed.attosecondsComponent()) / 1e15;
}

} // namespace

std::string_view DuplexSessionMachine::rawValue(Leg leg) {
    return leg == Leg::microphone ? "microphone" : "playback";
}

bool DuplexSessionMachine::begin(std::uint64_t id) {
    if (id == 0 || id_) return false;
    id_ = id;
    phase_ = AudioPhase::preparing;
    // finish keeps the previous request's times, so they are dropped here.
    microphoneReadyMS_.reset();
    playbackReadyMS_.reset();
    return true;
}

bool DuplexSessionMachine::markReady(Leg leg, std::uint64_t id, std::optional<Duration> elapsed) {
    if (id_ != id || phase_ != AudioPhase::preparing) return false;
    if (!ready_.insert(leg).second) return false;
    if (elapsed) {
        (leg == Leg::microphone ? microphoneReadyMS_ : playbackReadyMS_) = milliseconds(*elapsed);
    }
    if (ready_.size() < 2) return false;
    phase_ = AudioPhase::running;
    return true;
}

bool DuplexSessionMachine::stop(std::uint64_t id) {
    if (id_ != id || phase_ == AudioPhase::stopping) return false;
    phase_ = AudioPhase::stopping;
    return true;
}

bool DuplexSessionMachine::finish(std::uint64_t id, bool interrupted) {
    if (id_ != id || phase_ != AudioPhase::stopping) return false;
    id_.reset();
    // begin does not empty this set; a leftover leg would make markReady refuse that leg for the
    // next request.
    ready_.clear();
    phase_ = interrupted ? AudioPhase::interrupted : AudioPhase::idle;
    return true;
}

std::optional<double> DuplexSessionMachine::bothReadyMS() const {
    if (!microphoneReadyMS_ || !playbackReadyMS_) return std::nullopt;
    return std::max(*microphoneReadyMS_, *playbackReadyMS_);
}

} // namespace jorvale
