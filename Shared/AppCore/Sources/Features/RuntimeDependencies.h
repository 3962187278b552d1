#pragma once
// The dependency keys through which the features reach the runtime, the driver inspector and the UUID
// source. The defaults are inert: the application replaces the runtime and driver ports when it creates
// its stores; a store created without them (tests, previews) observes no snapshots and runs no commands.
//
// Live default of `execute`: a store created without the application's runtime port reports the
// programming error by throwing std::logic_error from its first command (the command then completes with
// that error's text as failure). Test default: every command succeeds and does nothing.

#include <functional>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"
#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::features {

struct RuntimeKey {
    using Value = AudioRuntimePort;
    static Value liveValue();
    static Value testValue();
    static Value previewValue() { return liveValue(); }
};

struct DriverStatusKey {
    using Value = DriverStatusPort;
    static Value liveValue();
    static Value testValue() { return liveValue(); }
    static Value previewValue() { return liveValue(); }
};

// The container's UUID generator: a fresh random UUID per call.
struct UUIDKey {
    using Value = std::function<UUID()>;
    static Value liveValue() {
        return [] { return UUID::random(); };
    }
    static Value testValue() { return liveValue(); }
    static Value previewValue() { return liveValue(); }
};

inline AudioRuntimePort audioRuntime(const DependencyValues& values) { return values.get<RuntimeKey>(); }
inline DriverStatusPort driverStatus(const DependencyValues& values) { return values.get<DriverStatusKey>(); }
inline std::function<UUID()> uuid(const DependencyValues& values) { return values.get<UUIDKey>(); }

} // namespace jorvale::features
