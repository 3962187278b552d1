#pragma once
// The buffered sink behind the trace logger: takes finished envelopes from any thread without waiting on
// input or output, and on its own serial queue ("com.jorvale.diagnostics.log"), at most 100 ms later,
// writes them to the unified log when the run switches ask for it and stores the persisted ones as lines
// in the diagnostic database. It also keeps the database's audio table in step with the audio recorder,
// and gives the diagnostic library ordered access to the database.
//
// 1. submit(), index() and removeAudio() may be called from any thread; they take one short lock (or none)
//    and return at once; they never throw.
// 2. Everything that touches the database runs on the queue, one job at a time; an access() body sees every
//    envelope submitted before the access() call.
// 3. At most 256 envelopes wait for a flush. A full buffer gives up the oldest pending "audio.summary"
//    envelope first, otherwise refuses the new one; every loss is counted, and the losses of persisted
//    envelopes are stored as one drop marker {"event":"localLog.dropped","count":N} per flush. Envelopes
//    that cannot be encoded or whose line passes 8,192 bytes count as losses too, and so do the rows of a
//    store that failed or was skipped: they are reported by the next marker that reaches the database.
// 4. A failed store is logged at error level and pauses stores for 5 s. Audio-table operations (index and
//    remove) are never dropped by the pause: they are held, in order and coalesced per part name (at most
//    1,024), and retried when the pause ends; after 12 failed retries in a row the held operations are given
//    up and that is logged.
// 5. Lifetime: the writer may be destroyed at any time; work already queued keeps what it needs alive and a
//    queued access() whose queue is torn down never resumes its caller. Without an injected executor the
//    writer runs its queue on a thread of its own, stopped and joined by the destructor (pending envelopes
//    are then lost, as they are when the process ends).

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/WallClock.h"
#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"
#include "Shared/Diagnostics/DiagnosticAudioFile.h"
#include "Shared/Diagnostics/DiagnosticDatabase.h"
#include "Shared/Diagnostics/DiagnosticSwitches.h"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace jorvale {

class DiagnosticLogWriter {
public:
    static constexpr const char* kQueueLabel = "com.jorvale.diagnostics.log";
    static constexpr std::size_t kPendingLimit = 256;
    static constexpr std::size_t kLargestLine = 8'192;
    static constexpr std::int64_t kDatabaseLimit = 25'165'824;
    static constexpr std::size_t kHeldAudioLimit = 1'024;
    static constexpr int kAudioRetryLimit = 12;
    static Duration flushDelay() { return Duration::milliseconds(100); }
    static Duration retryDelay() { return Duration::seconds(5); }

    struct Dependencies {
        // The executor the queue's strand runs on; by default a thread of the writer's own.
        std::optional<asio::any_io_executor> executor;
        // The 100 ms flush deadline (default: the uptime clock).
        platform::Clock* flushClock = nullptr;
        // The 5 s pause after a failed store (default: the continuous clock).
        platform::Clock* retryClock = nullptr;
        // Time of drop markers (default: the system wall clock).
        platform::WallClock* wallClock = nullptr;
        // Default: this process's switches.
        std::optional<DiagnosticSwitches> switches;
        // Default: subsystem = the main bundle identifier ("com.jorvale.tools" without one), category
        // "StateMachine".
        std::optional<platform::Log> log;
    };

    explicit DiagnosticLogWriter(std::filesystem::path directory);
    DiagnosticLogWriter(std::filesystem::path directory, Dependencies dependencies);
    ~DiagnosticLogWriter();
    DiagnosticLogWriter(const DiagnosticLogWriter&) = delete;
    DiagnosticLogWriter& operator=(const DiagnosticLogWriter&) = delete;

    void submit(const StateTraceEnvelope& envelope, bool persist) noexcept;
    // Stores one recording part's metadata in the audio table, later, on the queue.
    void index(const DiagnosticAudioFile& file) noexcept;
    // Removes one recording part's rows (audio and exported), later, on the queue.
    void removeAudio(const std::string& name) noexcept;

    // Runs `body` on the queue after everything submitted before has been flushed, with the open database,
    // or with nullptr when no database file exists yet (nothing is created then). Resumes the caller on its
    // own executor with body's result, or rethrows body's error or the error of opening an existing file.
    // `body` must be copyable.
    template <typename Body>
    auto access(Body body) -> asio::awaitable<std::invoke_result_t<Body&, DiagnosticDatabase*>>;

    const platform::SerialQueue& queue() const;
    const std::filesystem::path& directory() const;

private:
    struct Core;
    struct OwnThread;
    using AccessJob = std::function<void(DiagnosticDatabase*, std::exception_ptr openError)>;
    void enqueueAccess(AccessJob job);

    std::unique_ptr<OwnThread> ownThread_;
    std::shared_ptr<Core> core_;
};

template <typename Body>
auto DiagnosticLogWriter::access(Body body) -> asio::awaitable<std::invoke_result_t<Body&, DiagnosticDatabase*>> {
    using Result = std::invoke_result_t<Body&, DiagnosticDatabase*>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    using Outcome = std::optional<Stored>;

    auto initiation = [this](auto handler, Body job) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        using Guard = decltype(asio::make_work_guard(executor));
        struct Waiter {
            Handler handler;
            Guard guard;
        };
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler), asio::make_work_guard(executor)});
        enqueueAccess([waiter, job = std::move(job)](DiagnosticDatabase* database, std::exception_ptr openError) mutable {
            std::exception_ptr error = openError;
            Outcome value;
            if (!error) {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        job(database);
                        value = true;
                    } else {
                        value.emplace(job(database));
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            auto resumeOn = waiter->guard.get_executor();
            asio::post(resumeOn, [waiter, error, value = std::move(value)]() mutable {
                auto handler = std::move(waiter->handler);
                std::move(handler)(error, std::move(value));
            });
            // Only now may the caller's context run out of work: it may be torn down the moment it does, so
            // nothing here may touch it after this.
            waiter->guard.reset();
        });
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
        std::move(initiation), asio::use_awaitable, std::move(body));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

} // namespace jorvale
