/*
 * Runs a change on the send machine and records the state name before and after, the outcome, and
 * fields read after the change. The shorter overload derives the outcome from the body's result
 * and forwards to the full one, which drops quiet events and relabels state changes.
 */
#pragma once
// The speaker sender's traced changes of its send machine (traceFlow), shared by the sender's own source
// files; nothing outside them includes this header. Runs on the sender's strand, like every member it serves.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Apps/macOS/Audio/MacSpeakerSender.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

// The body must return a value, because the traced path stores it, hands it to outcome and returns
// it.
template <typename Body, typename Outcome>
auto MacSpeakerSender::traceFlow(std::string_view event, std::optional<std::uint64_t> epoch,
                                 StateTraceFrequency frequency, const StateTraceFields& fields, Outcome&& outcome,
                                 Body&& body) {
    if (!tracing()) return body(flow_);
    const std::string from = flow_.traceState();
    auto result = body(flow_);
    const std::string to = flow_.traceState();
    StateTraceOutcome traced = outcome(result);
    // Without verbose tracing, an accepted or ignored event that leaves the state name unchanged
    // is not recorded; a rejected one still is.
    if (!verbose() && from == to && (traced == StateTraceOutcome::accepted || traced == StateTraceOutcome::ignored)) {
        return result;
    }
    // An accepted event that moves the state becomes a transition, while rejected, cancelled and
    // failed keep their label even if the state moved.
    if (from != to && traced != StateTraceOutcome::rejected && traced != StateTraceOutcome::cancelled &&
        traced != StateTraceOutcome::failed) {
        traced = StateTraceOutcome::transition;
    }
    StateTraceContext context;
    if (session_) context.connectionID = session_->traceID();
    // The caller's epoch wins; otherwise the machine's epoch after the body is used.
    if (epoch) {
        context.epoch = std::to_string(*epoch);
    } else if (flow_.epoch) {
        context.epoch = std::to_string(*flow_.epoch);
    }
    StateTraceFields merged = flow_.traceFields();
    // On a shared key the caller's field replaces the machine's.
    for (const auto& [key, value] : fields) merged[key] = value;
    const std::string reason = traced == StateTraceOutcome::ignored ? "guardOrDuplicate" : "";
    dependencies_.trace(StateTraceRecord("speaker.send", std::string(event), from, to, traced, reason,
                                         std::move(context), std::move(merged), frequency, std::nullopt));
    return result;
}

template <typename Body>
auto MacSpeakerSender::traceFlow(std::string_view event, std::optional<std::uint64_t> epoch,
                                 StateTraceFrequency frequency, Body&& body) {
    auto outcome = [](const auto& result) {
        // A false bool counts as ignored; a result of another type counts as accepted whatever it
        // holds.
        if constexpr (std::is_same_v<std::decay_t<decltype(result)>, bool>) {
            return result ? StateTraceOutcome::accepted : StateTraceOutcome::ignored;
        } else {
            return StateTraceOutcome::accepted;
        }
    };
    return traceFlow(event, epoch, frequency, StateTraceFields{}, outcome, std::forward<Body>(body));
}

} // namespace jorvale
