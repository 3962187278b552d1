/*
 * Carries one audio command from the features to the runtime and traces each step of it. Both
 * public perform() overloads build an executor, with or without an operation id, and hand it to
 * the private overload, which holds the sequence: begin record, optional cleanup barrier,
 * execution, then one closing record of end, cancelled or failed. The port's functions do the real
 * work, so the order of steps here decides what the runtime sees.
 */
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"

#include <exception>
#include <utility>

#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"

namespace jorvale {

// An empty `trace` or `checkPeer` is replaced by a function that does nothing, so callers invoke
// both without a test. `snapshots` and `execute` get no such default and have to be callable.
AudioRuntimePort::AudioRuntimePort(Snapshots snapshots, Execute execute, bool handlesConnectionTeardown,
                                   std::optional<ExecuteOperation> executeOperation, Trace trace,
                                   CheckPeer checkPeer)
    : snapshots(std::move(snapshots)),
      execute(std::move(execute)),
      trace(trace ? std::move(trace) : Trace([](StateTraceRecord) {})),
      checkPeer(checkPeer ? std::move(checkPeer)
                          : CheckPeer([](std::string, bool) -> asio::awaitable<void> { co_return; })),
      handlesConnectionTeardown(handlesConnectionTeardown),
      executeOperation(std::move(executeOperation)) {}

AudioRuntimePort AudioRuntimePort::inert() {
    return AudioRuntimePort([] { return RuntimeSnapshotStream::finished(); },
                            [](AudioCommand) -> asio::awaitable<void> { co_return; }, false);
}

namespace {

bool needsCleanupBarrier(const AudioCommand& command, bool handlesConnectionTeardown) {
    // A mode change needs the barrier even when the runtime handles teardown; for a closing
    // command the flag decides, so with true it goes straight to execution.
    if (command.kind() == AudioCommand::Kind::selectMode) return true;
    return command.isClosing() && !handlesConnectionTeardown;
}

} // namespace

asio::awaitable<void> AudioUseCases::perform(AudioCommand command) const {
    Executor execute = runtime.execute;
    auto running = perform(std::move(command), std::nullopt, std::move(execute));
    co_await std::move(running);
}

asio::awaitable<void> AudioUseCases::perform(AudioOperation operation) const {
    const UUID id = operation.id;
    auto direct = runtime.execute;
    auto tagged = runtime.executeOperation;
    // The captures live in the closure and not in the coroutine it returns, so the closure has to
    // outlive each call. The private perform() ensures this by holding it as a parameter in its
    // own frame.
    Executor execute = [id, direct, tagged](AudioCommand command) -> asio::awaitable<void> {
        if (tagged) {
            AudioOperation forwarded{id, std::move(command)};
            auto running = (*tagged)(std::move(forwarded));
            co_await std::move(running);
        } else {
            auto running = direct(std::move(command));
            co_await std::move(running);
        }
    };
    auto running = perform(std::move(operation.command), id, std::move(execute));
    co_await std::move(running);
}

asio::awaitable<void> AudioUseCases::perform(AudioCommand command, std::optional<UUID> operationID,
                                             Executor execute) const {
    const std::string name = command.traceName();
    const StateTraceContext context(operationID, std::nullopt, std::nullopt);
    auto trace = [&](const char* event, const char* to, StateTraceOutcome outcome, std::string reason) {
        runtime.trace(StateTraceRecord("app.command", event, "command", to, outcome, std::move(reason), context,
                                       StateTraceFields{{"command", name}}, StateTraceFrequency::control,
                                       std::nullopt));
    };

    trace("operation.begin", "begin", StateTraceOutcome::begin, "");
    std::exception_ptr failure;
    try {
        // Being inside the try, a cancellation found here still gets its closing record after
        // operation.begin.
        co_await platform::checkCancellation();
        if (needsCleanupBarrier(command, runtime.handlesConnectionTeardown)) {
            trace("cleanupBarrier.begin", "begin", StateTraceOutcome::begin, "");
            auto stopping = execute(AudioCommand::stopAudio());
            co_await std::move(stopping);
            trace("cleanupBarrier.end", "end", StateTraceOutcome::end, "");
            // A cancellation during the barrier leaves the audio stopped and the command
            // unexecuted.
            co_await platform::checkCancellation();
        }
        const std::string executeEvent = "execute." + name;
        trace(executeEvent.c_str(), "begin", StateTraceOutcome::begin, "");
        auto running = execute(command);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        trace("operation.end", "end", StateTraceOutcome::end, "");
        co_return;
    }
    if (platform::isCancellation(failure)) {
        trace("operation.cancelled", "cancelled", StateTraceOutcome::cancelled, "");
        throw platform::CancellationError();
    }
    std::string reason = "adapterFailure";
    // Rethrown only to learn its type: an AudioFailure supplies its kind's name, anything else
    // keeps "adapterFailure".
    try {
        std::rethrow_exception(failure);
    } catch (const AudioFailure& audioFailure) {
        reason = std::string(audioFailure.kind.caseName());
    } catch (...) {
    }
    trace("operation.failed", "failed", StateTraceOutcome::failed, std::move(reason));
    std::rethrow_exception(failure);
}

} // namespace jorvale
