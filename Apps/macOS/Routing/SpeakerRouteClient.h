#pragma once
// The application's side of the route helper Quennet: starts it as a child process for each speaker
// preparation, drives it over pipes (command lines in, JSON event lines out, a heartbeat every 250 ms),
// waits for its events, and stops it so that it restores the Mac's output.
//
// 1. An actor: every member runs on the client's strand (the strand it is given as its executor, or one of its
//    own); callers co_await the public members from any executor. The strand is re-entrant at every pause:
//    the waits poll the shared fields every 10 ms while the reader delivers events.
// 2. The reader and heartbeat tasks run on the strand too, hold the client only weakly and deliver
//    nothing once it is gone. The generation token separates helper instances: events and the end of
//    output of an older instance are only traced ("event.ignored").
// 3. The helper is never ended by a signal: it ends itself on "stop", on the end of its input, after 2 s
//    without heartbeats, or after a failure. A stop waits up to 3 s for its exit; a helper still running
//    then stays held, and the next stop finishes it.
// 4. The child's standard error goes to the null device; SIGPIPE is ignored in this process, so writes to
//    a helper that has gone fail with an error. The command pipe is non-blocking: a helper that stopped
//    reading makes a write fail instead of holding up the strand.
// 5. Time comes from the injected monotonic clock (the system's by default).
// 6. Lifetime: made by make(); the stop task holds the client strongly until it ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Apps/macOS/Routing/RouteFailureStream.h"
#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/StateTraceOutcome.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Routing/RouteHelperEvent.h"
#include "Shared/Routing/SpeakerRouteTarget.h"

namespace jorvale {

class SpeakerRouteClient final : public platform::Actor, public std::enable_shared_from_this<SpeakerRouteClient> {
public:
    static constexpr Duration kHeartbeatInterval = Duration::milliseconds(250);
    static constexpr Duration kEventWait = Duration::seconds(2);
    static constexpr Duration kExitWait = Duration::seconds(3);
    static constexpr Duration kPollInterval = Duration::milliseconds(10);
    static constexpr const char* kHelperRelativePath = "Contents/Helpers/Quennet";

    // `executable` defaults to the application bundle's "Contents/Helpers/Quennet".
    static std::shared_ptr<SpeakerRouteClient> make(const asio::any_io_executor& executor,
                                                    std::optional<std::filesystem::path> executable,
                                                    SpeakerRouteTarget target, platform::Clock* clock = nullptr);

    // Launches a helper instance and waits for its first event ("prepared", or "restored" in recover mode;
    // a recover-mode instance is then stopped at once). Throws MicError, the launch error or
    // CancellationError.
    asio::awaitable<void> prepare(bool recoverOnly);
    // Asks the prepared helper to switch the default output and waits for "active".
    asio::awaitable<void> activate();
    // Throws MicError with the reason why the route is not active.
    asio::awaitable<void> check();
    // At most one route failure text, then the end. A second call ends the first stream without a value.
    asio::awaitable<RouteFailureStream> activeFailures();
    // Stops the current instance, or retries a pending restoration in recover mode. Never throws.
    asio::awaitable<void> stop();
    // The text of the last stop that did not confirm the restoration of the Mac's output.
    asio::awaitable<std::optional<std::string>> restorationFailure();
    // An earlier run left the output switched (its lease journal exists) and it could not be restored now:
    // unless a restoration failure is already pending, `text` becomes one, so that the next stop retries in
    // recover mode. It is dropped once the journal no longer exists (whoever restored the output).
    asio::awaitable<void> keepRestorationPending(std::string text, std::filesystem::path journal);

    const std::filesystem::path& executable() const { return executable_; }
    SpeakerRouteTarget target() const { return target_; }

    // For tests, on the strand: the generation token and the trace state.
    asio::awaitable<UUID> currentGeneration();
    asio::awaitable<std::string> currentTraceState();

    SpeakerRouteClient(const asio::any_io_executor& executor, std::filesystem::path executable,
                       SpeakerRouteTarget target, platform::Clock* clock);
    ~SpeakerRouteClient();

private:
    asio::awaitable<void> launch(bool recoverOnly, bool ownsStop);
    void receive(const RouteHelperEvent& event, const UUID& token);
    void outputEnded(const UUID& token);
    void command(std::string_view name);
    asio::awaitable<void> waitFor(std::string_view kind, std::shared_ptr<platform::Process> child);
    void finishFailureObserver(std::optional<std::string> reason);
    std::optional<std::string> activeFailure();
    void removeFailureObserver(const UUID& id);
    asio::awaitable<void> stopResources();
    asio::awaitable<void> stopBody();
    bool childRunning(const std::shared_ptr<platform::Process>& child);
    void closeWriter() noexcept;

    std::string traceState() const;
    void trace(std::string_view event, std::string from, std::string to, StateTraceOutcome outcome,
               std::string reason = {}, StateTraceFields fields = {},
               StateTraceFrequency frequency = StateTraceFrequency::control);

    static asio::awaitable<void> readOutput(std::weak_ptr<SpeakerRouteClient> client, int fd, UUID token);
    static asio::awaitable<void> beat(std::weak_ptr<SpeakerRouteClient> client, platform::Clock* clock);

    const std::filesystem::path executable_;
    const SpeakerRouteTarget target_;
    platform::Clock* clock_;

    std::shared_ptr<platform::Process> process_;
    int writer_ = -1;
    std::optional<platform::Task<void>> readerTask_;
    std::optional<platform::Task<void>> heartbeat_;
    std::string event_;
    bool outputClosed_ = false;
    struct FailureObserver {
        UUID id;
        RouteFailureFeed feed;
    };
    std::optional<FailureObserver> failureObserver_;
    std::optional<std::string> error_;
    std::optional<std::string> restorationFailure_;
    std::optional<std::filesystem::path> pendingJournal_;
    UUID generation_;
    std::optional<platform::Task<void>> stopTask_;
};

} // namespace jorvale
