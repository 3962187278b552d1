#pragma once
// What MacAudioRuntime's source files share and nothing else includes: the wiring of one accepted connection,
// and the helpers for awaiting work that runs on another executor (a session's strand, the output's, the
// sender's, a worker).

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/Task.h"

namespace jorvale {

// What the handlers of one accepted connection share. Made and read on the main executor.
struct MacAudioRuntime::Wiring {
    std::string traceID;
    std::optional<ConnectionAttemptMachine::Transport> admittedTransport;
    UUID generation;
    std::shared_ptr<ConnectionAdmission> admission;
    std::weak_ptr<MicSession> session;
    const MicSession* sessionAddress = nullptr;
    // The session as the speaker sender sees it (one port per connection, so the sender compares it).
    std::shared_ptr<SpeakerSenderSession> speakerPort;
    // Finished once the run of this connection and its end are done.
    platform::AsyncStream<bool>::Continuation completion;
    std::optional<platform::AsyncStream<bool>> completed;
};

namespace runtime {

// The text an error shows the user: a MicError's or AudioFailure's message, else what() or "未知错误".
std::string errorText(const std::exception_ptr& error);

// Awaits `f(session)` run on the session's strand.
template <typename T, typename F>
asio::awaitable<T> onSessionStrand(std::shared_ptr<MicSession> session, F f) {
    auto body = [](std::shared_ptr<MicSession> s, F g) -> asio::awaitable<T> { co_return g(*s); };
    auto run = session->onStrand(body(session, std::move(f)));
    co_return co_await std::move(run);
}

template <typename F>
asio::awaitable<void> onSessionStrandVoid(std::shared_ptr<MicSession> session, F f) {
    auto body = [](std::shared_ptr<MicSession> s, F g) -> asio::awaitable<void> {
        g(*s);
        co_return;
    };
    auto run = session->onStrand(body(session, std::move(f)));
    co_await std::move(run);
}

// Awaits work that runs on another thread without passing this coroutine's cancellation into it: a
// cancellation that crosses threads into an operation that is just finishing is not safe with the Asio in
// use. Such work is ended by its owner's own stop (the output's stop, the session's cancel) instead.
template <typename T>
asio::awaitable<T> shielded(asio::any_io_executor executor, asio::awaitable<T> work) {
    auto task = platform::Task<T>::start(executor, std::move(work));
    auto waiting = task.value();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(waiting);
    } else {
        co_return co_await std::move(waiting);
    }
}

// Awaits `work` to its end and hands back how it failed (null when it finished), for a caller that must tidy
// up before it passes the failure on.
inline asio::awaitable<std::exception_ptr> failureOf(asio::awaitable<void> work) {
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

} // namespace runtime

} // namespace jorvale
