/*
 * Describes one finished machine step as a trace record. record() compares the state texts before
 * and after for a default verdict, then overrides it according to the kind of event. The reasons
 * repeat the machine's guards from the outside, so a changed guard in the machine needs the
 * matching change here.
 */
#include "Shared/AppCore/Sources/Domain/AppControlTrace.h"

#include <string>

namespace jorvale {
namespace {

// The outcome together with its reason; the reason stays empty for accepted steps and transitions.
struct Verdict {
    StateTraceOutcome outcome;
    std::string reason;
};

Verdict intentVerdict(const AppControlState& before, const AppIntent& intent, bool hasEffects, Verdict fallback) {
    // In the machine, an intent that changes the state also yields an effect, so an empty effect
    // list means the intent was turned away.
    if (hasEffects) return fallback;
    const auto ignored = [](const char* reason) { return Verdict{StateTraceOutcome::ignored, reason}; };
    if (before.lifecycle != AppLifecycle::active) return ignored("lifecycleNotActive");
    if (intent.kind() == AppIntent::Kind::appeared && before.started) return ignored("alreadyStarted");
    // Tested before the pending operation because both hold during a stop: a pending stopAudio
    // with audio stopping is reported as cleanupInProgress, not operationInFlight.
    if (before.audio == AudioPhase::stopping) return ignored("cleanupInProgress");
    if (before.pending) return ignored("operationInFlight");
    if (intent.kind() == AppIntent::Kind::toggleAudio) {
        if (before.permission == MicrophonePermission::denied && before.mode == AudioUseMode::microphone) {
            return ignored("permissionDenied");
        }
        if (before.connection != ConnectionPhase::ready) return ignored("connectionNotReady");
    }
    return ignored("guardRejectedOrIdempotent");
}

} // namespace

StateTraceRecord AppControlTrace::record(const AppControlState& before, const AppControlEvent& event,
                                         const AppControlState& after, const std::vector<AppControlEffect>& effects) {
    std::string from = before.traceState();
    std::string to = after.traceState();
    // Equal texts mean accepted, for example an openSettings intent, which yields an effect but
    // leaves the state alone.
    Verdict verdict{from == to ? StateTraceOutcome::accepted : StateTraceOutcome::transition, ""};

    StateTraceContext context;
    if (after.commandID) context.operationID = after.commandID->uuidString();

    StateTraceFields fields;
    fields["platform"] = std::string(after.platform.rawValue());
    fields["revision"] = std::to_string(after.revision);

    std::string eventName;
    if (const AppIntent* intent = event.intentValue()) {
        eventName = "intent." + intent->traceName();
        verdict = intentVerdict(before, *intent, !effects.empty(), verdict);
    } else if (const RuntimeSnapshot* snapshot = event.snapshotValue()) {
        eventName = "runtime.snapshot";
        // Same checks in the same order as the machine's snapshot(), so a snapshot that is stale
        // in both ways is reported as staleRevision.
        if (snapshot->revision <= before.revision) {
            verdict = {StateTraceOutcome::ignored, "staleRevision"};
        } else if (before.lifecycle == AppLifecycle::terminated) {
            // A snapshot without a command id also counts as stale once an operation has been
            // begun.
            verdict = {StateTraceOutcome::ignored, "terminated"};
        } else if (before.commandID && before.commandID != snapshot->commandID) {
            verdict = {StateTraceOutcome::ignored, "staleOperation"};
        }
        fields["sourceRevision"] = std::to_string(snapshot->revision);
        if (snapshot->commandID) fields["sourceOperationID"] = snapshot->commandID->uuidString();
    } else if (const AppControlEvent::Completed* completion = event.completedValue()) {
        eventName = "command.completed";
        // Must be read from the state before the step, since handling a matching completion clears
        // pending.
        if (!before.pending || before.pending->id != completion->id) {
            verdict = {StateTraceOutcome::ignored, "staleCompletion"};
        } else if (completion->failure) {
            verdict = {StateTraceOutcome::failed, std::string(completion->failure->kind.rawValue())};
        }
        if (before.pending) fields["completedCommand"] = before.pending->command.traceName();
        // Overrides the latest command id set above, so a late completion is traced under its own
        // operation rather than the one that replaced it.
        context.operationID = completion->id.uuidString();
    } else if (const AppControlEvent::ObservationFailed* failure = event.observationFailedValue()) {
        eventName = "runtime.failed";
        if (before.lifecycle != AppLifecycle::active) {
            verdict = {StateTraceOutcome::ignored, "lifecycleNotActive"};
        } else {
            verdict = {StateTraceOutcome::failed, std::string(failure->failure.kind.rawValue())};
        }
    }

    std::string effectNames;
    for (const AppControlEffect& effect : effects) {
        // The comma goes before each name but the first, so no effects give an empty string.
        if (!effectNames.empty()) effectNames += ',';
        effectNames += effect.traceName();
    }
    fields["effects"] = std::move(effectNames);

    // Snapshots are marked frequent, apart from the control events.
    const StateTraceFrequency frequency =
        eventName == "runtime.snapshot" ? StateTraceFrequency::frequent : StateTraceFrequency::control;
    return StateTraceRecord("app.control", std::move(eventName), std::move(from), std::move(to), verdict.outcome,
                            std::move(verdict.reason), std::move(context), std::move(fields), frequency,
                            std::nullopt);
}

} // namespace jorvale
