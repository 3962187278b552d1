/*
 * Lets tests run coroutines step by step and look at the results afterwards. observe() starts the
 * work as a task and stores its end in an Outcome, the test runs the loop with runUntilIdle(), and
 * the two classifiers turn a stored exception_ptr into something to compare. TraceLog gathers the
 * records sent to its sink.
 */
#pragma once
// Helpers for driving actors on one hand-run io_context.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale::testing {

// Runs every ready handler until nothing moves (waits on channels and manual clocks never block it).
inline void runUntilIdle(asio::io_context& io) {
    // Without the restart, poll() on a context that ran out of work would return 0 and run
    // nothing.
    io.restart();
    while (io.poll() > 0) {
    }
}

// Collects trace records.
struct TraceLog {
    std::vector<StateTraceRecord> records;
    // The returned function holds a pointer to this log, so the log must outlive it and must not
    // be moved or copied in its place.
    std::function<void(const StateTraceRecord&)> sink() {
        return [this](const StateTraceRecord& record) { records.push_back(record); };
    }
    std::vector<StateTraceRecord> matching(const std::string& machine, const std::string& event) const {
        std::vector<StateTraceRecord> found;
        for (const auto& r : records) {
            if (r.machine == machine && r.event == event) found.push_back(r);
        }
        return found;
    }
};

// The outcome of a finished task: its value or its error.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

// The task writes through a reference, so the Outcome must outlive it. done is set after either
// ending, and value or error then tells which one it was.
template <typename T>
platform::Task<void> observe(asio::io_context& io, asio::awaitable<T> work, Outcome<T>& into) {
    return platform::Task<void>::start(io.get_executor(), [&into, work = std::move(work)]() mutable -> asio::awaitable<void> {
        try {
            into.value.emplace(co_await std::move(work));
        } catch (...) {
            into.error = std::current_exception();
        }
        into.done = true;
    });
}

inline platform::Task<void> observe(asio::io_context& io, asio::awaitable<void> work, Outcome<bool>& into) {
    return platform::Task<void>::start(io.get_executor(), [&into, work = std::move(work)]() mutable -> asio::awaitable<void> {
        try {
            co_await std::move(work);
            // A void result has nothing to store, so true marks success.
            into.value = true;
        } catch (...) {
            into.error = std::current_exception();
        }
        into.done = true;
    });
}

// Both no error and an error of another type give nullopt; check the pointer itself to tell them
// apart.
inline std::optional<PipelineError::Kind> pipelineErrorKind(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PipelineError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

inline bool isCancellationError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace jorvale::testing
