#pragma once
// What the application shell gets of the receiving service: its live runtime port and driver port, or
// nothing when this build has no runtime to run.

#include <optional>

#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"

namespace jorvale::app {

struct RuntimeWiring {
    std::optional<AudioRuntimePort> runtime;
    std::optional<DriverStatusPort> drivers;
};

// Builds the runtime (on the main thread) and the ports over it.
RuntimeWiring makeRuntimeWiring();

} // namespace jorvale::app
