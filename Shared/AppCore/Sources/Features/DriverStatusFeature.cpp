/*
 * Runs driver inspections as a round trip: a refresh marks the state as checking and starts a
 * task, whose result comes back as a Checked action that stores the list and clears the mark.
 */
#include "Shared/AppCore/Sources/Features/DriverStatusFeature.h"

#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"

namespace jorvale::features {

Effect<DriverStatusFeature::Action> DriverStatusFeature::reduce(State& state, const Action& action,
                                                                const DependencyValues& dependencies) const {
    if (const auto* checked = std::get_if<Checked>(&action)) {
        state.checking = false;
        state.drivers = checked->drivers;
        return Effect<Action>::none();
    }
    state.checking = true;
    // Fetched now and captured by value, because the task body runs after this step has returned
    // and must not hold the dependencies reference.
    DriverStatusPort port = driverStatus(dependencies);
    return Effect<Action>::run([port](Send<Action> send) -> asio::awaitable<void> {
               std::vector<AudioDriverStatus> result = co_await port.inspect();
               // Dropped when a newer refresh superseded this inspection; Send checks once more.
               if (send.isCancelled()) co_return;
               send(Checked{std::move(result)});
           })
        .cancellable(cancelID(CancelIDs::check), true);
}

} // namespace jorvale::features
