#pragma once
// How the runtime applies connection inputs to its ConnectionAttemptMachine, and the clock it does it on.
//
// 1. ConnectionRecoveryClock is a record of two operations that may be called from any task: now() reads
//    an instant of the continuous monotonic clock, sleepUntil() waits for one and throws CancellationError
//    when the waiting task is cancelled. continuous() is CLOCK_BOOTTIME (it runs on while the computer
//    sleeps); of() wraps any Clock (tests pass a ManualClock).
// 2. ConnectionEventPort holds no state. deliver() applies one input at clock.now(), writes exactly one
//    "connection.attempt" record through `trace` and returns the machine's result; the caller acts on it.
//    permission() does the same for the local-network permission waits ("connection.permission").
// 3. Both run synchronously on the caller's thread and never suspend.

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"
#include "Shared/AppCore/Sources/Domain/ConnectionInput.h"
#include "Shared/AppCore/Sources/Domain/ConnectionInputResult.h"
#include "Shared/AppCore/Sources/Domain/LocalNetworkPermissionWaits.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

struct ConnectionRecoveryClock {
    using Now = std::function<Instant()>;
    using SleepUntil = std::function<asio::awaitable<void>(Instant)>;

    Now now;
    SleepUntil sleepUntil;

    ConnectionRecoveryClock(Now now, SleepUntil sleepUntil) : now(std::move(now)), sleepUntil(std::move(sleepUntil)) {}

    // The system's continuous clock, for now and for the sleeps.
    static ConnectionRecoveryClock continuous();
    // Any clock that outlives the record.
    static ConnectionRecoveryClock of(platform::Clock& clock);
};

struct ConnectionEventPort {
    using Trace = std::function<void(const StateTraceRecord&)>;

    ConnectionEventPort() = delete;

    static ConnectionInputResult deliver(const ConnectionInput& input, ConnectionAttemptMachine& machine,
                                         const std::optional<ConnectionAttemptMachine::Transport>& transport,
                                         const ConnectionRecoveryClock& clock, const StateTraceContext& context,
                                         const Trace& trace);

    static LocalNetworkPermissionWaits::Update permission(bool waiting, const UUID& owner,
                                                         LocalNetworkPermissionWaits& waits,
                                                         const StateTraceContext& context, const Trace& trace);
};

} // namespace jorvale
