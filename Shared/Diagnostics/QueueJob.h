/*
 * Bridges a coroutine and a serial queue: the initiation packs the completion handler and a work
 * guard into one shared block, posts the job, then posts its outcome to the handler's executor. An
 * exception from the job travels as an exception_ptr and is rethrown at the co_await.
 */
#pragma once
// Runs one job on a serial queue and resumes the awaiting coroutine on its own executor with the job's value
// or error. The queue keeps the caller's executor busy (a work guard) until the result is posted back.

#include "Platform/Foundation/SerialQueue.h"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace jorvale {

// The awaitable is lazy and keeps only a reference to the queue, which must therefore stay alive
// until the co_await has posted the job.
template <typename Result>
asio::awaitable<Result> runQueueJob(const platform::SerialQueue& queue, std::function<Result()> job) {
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    using Outcome = std::optional<Stored>;
    auto initiation = [&queue](auto handler, std::function<Result()> work) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        using Guard = decltype(asio::make_work_guard(executor));
        struct Waiter {
            Handler handler;
            Guard guard;
        };
        // Shared because the queue's closure and the posted completion both need the handler,
        // which is moved out and called once.
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler), asio::make_work_guard(executor)});
        queue.post([waiter, work = std::move(work)] {
            std::exception_ptr error;
            Outcome value;
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    value = true;
                } else {
                    value.emplace(work());
                }
            } catch (...) {
                error = std::current_exception();
            }
            auto resumeOn = waiter->guard.get_executor();
            asio::post(resumeOn, [waiter, error, value = std::move(value)]() mutable {
                auto handler = std::move(waiter->handler);
                std::move(handler)(error, std::move(value));
            });
            // Released only after the completion is posted; otherwise an idle context could run
            // out of work with the coroutine still suspended.
            waiter->guard.reset();
        });
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
        std::move(initiation), asio::use_awaitable, std::move(job));
    // Reached only without an error, so the outcome holds a value.
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

} // namespace jorvale
