/*
 * Sets the settings flag from the action and traces the old and new value, even when they are
 * equal.
 */
#include "Shared/AppCore/Sources/Features/DiagnosticsFeature.h"

#include "Shared/AppCore/Sources/Features/PresentationTrace.h"
#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"

namespace jorvale::features {

Effect<DiagnosticsFeature::Action> DiagnosticsFeature::reduce(State& state, const Action& action,
                                                              const DependencyValues& dependencies) const {
    const bool before = state.showingSettings;
    // Relies on Action having just two alternatives: whatever is not ShowSettings closes the pane,
    // so a third action would need its own branch.
    state.showingSettings = std::holds_alternative<ShowSettings>(action);
    audioRuntime(dependencies).trace(presentationRecord("presentation.diagnostics", before, state.showingSettings));
    return Effect<Action>::none();
}

} // namespace jorvale::features
