/*
 * Switches the device list flag and traces each request to do so, including one that changes
 * nothing. Other connection actions pass through without touching the state.
 */
#include "Shared/AppCore/Sources/Features/ConnectionFeature.h"

#include "Shared/AppCore/Sources/Features/PresentationTrace.h"
#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"

namespace jorvale::features {

Effect<ConnectionFeature::Action> ConnectionFeature::reduce(State& state, const Action& action,
                                                            const DependencyValues& dependencies) const {
    const bool show = std::holds_alternative<ShowDevices>(action);
    const bool dismiss = std::holds_alternative<DismissDevices>(action);
    // Leaves before the trace, so past this point an action that isn't show must be dismiss.
    if (!show && !dismiss) return Effect<Action>::none();
    // Read before the write because the record needs both values.
    const bool before = state.showingDevices;
    state.showingDevices = show;
    audioRuntime(dependencies).trace(presentationRecord("presentation.devices", before, state.showingDevices));
    return Effect<Action>::none();
}

} // namespace jorvale::features
