#pragma once
// What the application shell gets of the receiving service: the live runtime port over the runtime and the
// live driver port over the driver inspector. The runtime is made on the main executor (the caller pumps
// it through MainLoopBridge).
//
// Main thread only; the wiring owns what the ports reach and must outlive both stores.

#include <memory>
#include <optional>

#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"

namespace jorvale {
class DriverInspector;
class MacAudioRuntime;
}

namespace jorvale::app {

struct RuntimeWiring {
    RuntimeWiring();
    ~RuntimeWiring();
    RuntimeWiring(RuntimeWiring&&) noexcept;

    std::optional<AudioRuntimePort> runtime;
    std::optional<DriverStatusPort> drivers;
    std::shared_ptr<DriverInspector> inspector;
    std::shared_ptr<MacAudioRuntime> service;
};

// Builds, in this order, the driver inspector and its port, then the runtime and its port.
RuntimeWiring makeRuntimeWiring();

} // namespace jorvale::app
