#pragma once
// The application control reducer: folds intents, runtime snapshots, completions and observation failures
// into AppControlState and answers with the effects to run.
//
// Pure: no clock, no threads, no I/O; the owner applies events one at a time. At most one operation is in
// flight; stops and closes replace it (except a close already in flight), and a replaced operation's late
// completion and the snapshots stamped with its id are no longer taken in.

#include <functional>
#include <vector>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AppControlEffect.h"
#include "Shared/AppCore/Sources/Domain/AppControlEvent.h"
#include "Shared/AppCore/Sources/Domain/AppControlState.h"

namespace jorvale {

class AppControlMachine {
public:
    AppControlMachine() = delete;

    // `id` is called exactly once for each operation begun (at most once per call) and must return a
    // fresh UUID each time. `appeared` yields two effects; every other step none or one.
    static std::vector<AppControlEffect> reduce(AppControlState& state, const AppControlEvent& event,
                                                const std::function<UUID()>& id);
};

} // namespace jorvale
