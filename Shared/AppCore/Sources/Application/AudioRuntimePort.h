#pragma once
// The features' ports into the receiving service and the driver check, and the use cases over them.
//
// 1. AudioRuntimePort and DriverStatusPort are records of operations; every operation may be called from
//    any task. The application fills them with live operations over the runtime and the driver inspector;
//    tests fill them with anything. inert() is the port of a container without a registered runtime: its
//    snapshot stream ends at once and its commands do nothing.
// 2. AudioUseCases holds no state and takes no locks; perform() runs on the calling task, traces every step
//    of the operation (machine "app.command") through the port's trace, and runs the cleanup barrier
//    (stopAudio first) before selectMode, and before disconnect, pauseService and shutdown when the
//    runtime does not stop audio itself while disconnecting.
// 3. perform() checks for cancellation before the barrier and after it: a cancelled command is never
//    executed and ends with CancellationError. Any other error reaches the caller unchanged.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioCommand.h"
#include "Shared/AppCore/Sources/Domain/AudioDriverStatus.h"
#include "Shared/AppCore/Sources/Domain/AudioOperation.h"
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

using RuntimeSnapshotStream = platform::AsyncStream<RuntimeSnapshot>;

struct AudioRuntimePort {
    using Snapshots = std::function<RuntimeSnapshotStream()>;
    using Execute = std::function<asio::awaitable<void>(AudioCommand)>;
    using Trace = std::function<void(StateTraceRecord)>;
    using CheckPeer = std::function<asio::awaitable<void>(std::string peerID, bool manual)>;
    using ExecuteOperation = std::function<asio::awaitable<void>(AudioOperation)>;

    // A new subscription per call.
    Snapshots snapshots;
    Execute execute;
    Trace trace;
    CheckPeer checkPeer;
    // True when the runtime itself stops current audio while disconnecting, pausing and shutting down.
    bool handlesConnectionTeardown = false;
    // When present, operations go here instead of `execute`, so the runtime learns their ids.
    std::optional<ExecuteOperation> executeOperation;

    // `trace` and `checkPeer` default to doing nothing.
    AudioRuntimePort(Snapshots snapshots, Execute execute, bool handlesConnectionTeardown,
                     std::optional<ExecuteOperation> executeOperation = std::nullopt, Trace trace = nullptr,
                     CheckPeer checkPeer = nullptr);

    // The port of a container without a registered runtime.
    static AudioRuntimePort inert();
};

struct DriverStatusPort {
    // Microphone first, then speaker.
    using Inspect = std::function<asio::awaitable<std::vector<AudioDriverStatus>>()>;
    Inspect inspect;

    explicit DriverStatusPort(Inspect inspect) : inspect(std::move(inspect)) {}
};

struct AudioUseCases {
    AudioRuntimePort runtime;

    explicit AudioUseCases(AudioRuntimePort runtime) : runtime(std::move(runtime)) {}

    // A command without an operation id, through `execute` (the open-settings commands).
    asio::awaitable<void> perform(AudioCommand command) const;
    // An operation of the control machine: every command it hands on (the barrier's stopAudio included)
    // carries the operation's id to `executeOperation` when the port has one.
    asio::awaitable<void> perform(AudioOperation operation) const;

private:
    using Executor = std::function<asio::awaitable<void>(AudioCommand)>;
    asio::awaitable<void> perform(AudioCommand command, std::optional<UUID> operationID, Executor execute) const;
};

} // namespace jorvale
