#pragma once
// What the application shell gets of the receiving service: the live runtime port (absent while this
// build has no runtime to run) and the live driver port over the driver inspector.
//
// Main thread only; the wiring owns what the ports reach and must outlive both stores.

#include <memory>
#include <optional>

#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"

namespace jorvale {
class DriverInspector;
}

namespace jorvale::app {

struct RuntimeWiring {
    RuntimeWiring();
    ~RuntimeWiring();
    RuntimeWiring(RuntimeWiring&&) noexcept;

    std::optional<AudioRuntimePort> runtime;
    std::optional<DriverStatusPort> drivers;
    std::unique_ptr<DriverInspector> inspector;
};

// Builds, in this order, the driver inspector and its port, then the runtime and its port.
RuntimeWiring makeRuntimeWiring();

} // namespace jorvale::app
