/*
 * Gives the receiver's state its trace text: phase names and the two counters in decimal.
 */
#include "Shared/Protocol/SpeakerReceiveMachine.h"

namespace jorvale {

std::string_view SpeakerReceiveMachine::name(Phase phase) {
    // Having no default case lets the compiler warn about an unnamed phase; the return after the
    // switch covers values outside the enumeration.
    switch (phase) {
    case Phase::idle: return "idle";
    case Phase::waitingForReady: return "waitingForReady";
    case Phase::buffering: return "buffering";
    case Phase::playing: return "playing";
    case Phase::recovering: return "recovering";
    case Phase::stopping: return "stopping";
    }
    return "idle";
}

StateTraceFields SpeakerReceiveMachine::traceFields() const {
    return StateTraceFields{{"frames", std::to_string(frames)}, {"packets", std::to_string(packets)}};
}

} // namespace jorvale
