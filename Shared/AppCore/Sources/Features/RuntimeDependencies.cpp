/*
 * Supplies the default ports a store falls back on when none was set for a key.
 */
#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"

#include <stdexcept>

namespace jorvale::features {

AudioRuntimePort RuntimeKey::liveValue() {
    AudioRuntimePort port = AudioRuntimePort::inert();
    // Replaces execute alone; the rest of the port stays inert.
    port.execute = [](AudioCommand) -> asio::awaitable<void> {
        throw std::logic_error("no live runtime port was installed in this store");
        // Never reached, but it makes the lambda a coroutine, so the error surfaces when the
        // command is awaited, not when it is called.
        co_return;
    };
    return port;
}

AudioRuntimePort RuntimeKey::testValue() { return AudioRuntimePort::inert(); }

DriverStatusPort DriverStatusKey::liveValue() {
    return DriverStatusPort([]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
        // An empty list still completes the inspection, so a refresh ends normally.
        co_return std::vector<AudioDriverStatus>{};
    });
}

} // namespace jorvale::features
