/*
 * Picks the recorder implementation: the registered factory is asked first, and the pooled
 * recorder steps in when there is none or it returns null.
 */
#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"

#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"

#include <mutex>

namespace jorvale {
namespace {

std::mutex factoryMutex;
DiagnosticAudioRecorder::Factory& registeredFactory() {
    static DiagnosticAudioRecorder::Factory factory;
    return factory;
}

} // namespace

void DiagnosticAudioRecorder::setFactory(Factory factory) {
    std::lock_guard lock(factoryMutex);
    registeredFactory() = std::move(factory);
}

std::unique_ptr<DiagnosticAudioRecorder> DiagnosticAudioRecorder::make(Configuration configuration) {
    Factory factory;
    {
        // Copied under the lock but called outside it, so a factory may itself call setFactory()
        // without deadlock.
        std::lock_guard lock(factoryMutex);
        factory = registeredFactory();
    }
    if (factory) {
        if (auto recorder = factory(configuration)) return recorder;
    }
    return std::make_unique<PooledDiagnosticAudioRecorder>(std::move(configuration));
}

} // namespace jorvale
