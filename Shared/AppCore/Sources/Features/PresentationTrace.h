/*
 * Builds the trace record that the device list and settings reducers share, so both describe a
 * flag change in the same form.
 */
#pragma once
// The record of one show/dismiss request of a presentation flag.

#include <string>

#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale::features {

// A show on a hidden pane (false to true) is a transition; repeating it (true to true) is still
// recorded as "show", but as ignored.
inline StateTraceRecord presentationRecord(const std::string& machine, bool before, bool after) {
    const auto text = [](bool value) { return std::string(value ? "true" : "false"); };
    return StateTraceRecord(machine, after ? "show" : "dismiss", text(before), text(after),
                            before != after ? StateTraceOutcome::transition : StateTraceOutcome::ignored, "",
                            StateTraceContext(), {}, StateTraceFrequency::control, std::nullopt);
}

} // namespace jorvale::features
