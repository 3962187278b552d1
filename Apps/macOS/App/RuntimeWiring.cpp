#include "Apps/macOS/App/RuntimeWiring.h"

#include "Apps/macOS/Drivers/DriverInspector.h"

namespace jorvale::app {

RuntimeWiring::RuntimeWiring() = default;
RuntimeWiring::~RuntimeWiring() = default;
RuntimeWiring::RuntimeWiring(RuntimeWiring&&) noexcept = default;

RuntimeWiring makeRuntimeWiring() {
    RuntimeWiring wiring;
    wiring.inspector = std::make_unique<DriverInspector>();
    DriverInspector* inspector = wiring.inspector.get();
    wiring.drivers = DriverStatusPort([inspector]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
        co_return co_await inspector->inspect();
    });
    // The receiving-service runtime is not part of this build yet: the shell runs its windows and stores
    // without it (quit is immediate, commands report the missing runtime).
    return wiring;
}

} // namespace jorvale::app
