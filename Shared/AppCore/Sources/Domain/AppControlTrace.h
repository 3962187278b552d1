#pragma once
// The trace record of one control-machine step, machine "app.control".
//
// Built by the machine's owner from the state before, the event, the state after and the effects. The
// reasons of ignored steps are read off the state before; they explain the step and never steer it.

#include <vector>

#include "Shared/AppCore/Sources/Domain/AppControlEffect.h"
#include "Shared/AppCore/Sources/Domain/AppControlEvent.h"
#include "Shared/AppCore/Sources/Domain/AppControlState.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

class AppControlTrace {
public:
    AppControlTrace() = delete;

    static StateTraceRecord record(const AppControlState& before, const AppControlEvent& event,
                                   const AppControlState& after, const std::vector<AppControlEffect>& effects);
};

} // namespace jorvale
