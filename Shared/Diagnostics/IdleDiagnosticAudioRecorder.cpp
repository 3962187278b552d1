/*
 * Keeps the configuration it was given; flush() completes without waiting because nothing is ever
 * pending.
 */
#include "Shared/Diagnostics/IdleDiagnosticAudioRecorder.h"

namespace jorvale {

IdleDiagnosticAudioRecorder::IdleDiagnosticAudioRecorder(Configuration configuration)
    : configuration_(std::move(configuration)) {}

asio::awaitable<void> IdleDiagnosticAudioRecorder::flush() { co_return; }

} // namespace jorvale
