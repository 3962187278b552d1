/*
 * Connects the application to the live driver inspector and audio runtime, and hands back both
 * with the ports that reach them. The inspector comes first because the runtime takes it as a
 * dependency. The runtime is created inside a handler on the main executor, while this function
 * pumps the loop until that handler has run.
 */
#include "Apps/macOS/App/RuntimeWiring.h"

#include <asio/post.hpp>

#include "Apps/macOS/Drivers/DriverInspector.h"
#include "Apps/macOS/Features/MainLoopBridge.h"
#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

namespace jorvale::app {

RuntimeWiring::RuntimeWiring() = default;
RuntimeWiring::~RuntimeWiring() = default;
RuntimeWiring::RuntimeWiring(RuntimeWiring&&) noexcept = default;

RuntimeWiring makeRuntimeWiring() {
    RuntimeWiring wiring;
    wiring.inspector = std::make_shared<DriverInspector>();
    std::weak_ptr<DriverInspector> weakInspector = wiring.inspector;
    wiring.drivers = DriverStatusPort([weakInspector]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
        // The port holds the inspector weakly; this strong reference keeps it alive through the
        // awaited inspection. Once the wiring has let it go, the check yields an empty list.
        auto inspector = weakInspector.lock();
        if (!inspector) co_return std::vector<AudioDriverStatus>{};
        co_return co_await inspector->inspect();
    });

    MacAudioRuntime::Dependencies dependencies;
    dependencies.main = platform::MainExecutor::executor();
    dependencies.driverInspector = wiring.inspector;
    dependencies.trace = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
    // The runtime is main-executor bound from its first line on.
    bool made = false;
    // Capturing locals by reference works because the loop below does not let the function go on
    // until the handler has set made.
    asio::post(platform::MainExecutor::executor(), [&] {
        wiring.service = MacAudioRuntime::create(std::move(dependencies));
        made = true;
    });
    while (!made) MainLoopBridge::pump();
    wiring.runtime = wiring.service->port();
    return wiring;
}

} // namespace jorvale::app
