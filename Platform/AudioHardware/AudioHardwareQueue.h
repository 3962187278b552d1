#pragma once
// Calls of the audio hardware client for code that runs on an executor that must never block (the
// main executor, an actor's strand): the blocking call runs on the queue's own worker thread and the
// result comes back on the caller's executor, as a coroutine's co_await or as a completion handler.
//
// 1. Threads: one worker thread per queue runs the calls one after another, in the order they were
//    made. The caller's executor only ever runs the completion.
// 2. Results: the value the call returned; an exception thrown by the call is rethrown to the awaiting
//    coroutine (a completion handler gets it as its first argument).
// 3. Lifetime: destroying the queue waits for the call that runs and drops the ones not started
//    (their completions never run). The client must outlive the queue.

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/AudioHardware/AudioHardwareClient.h"

namespace jorvale::platform {

class AudioHardwareQueue {
public:
    explicit AudioHardwareQueue(AudioHardwareClient& client = AudioHardwareClient::shared())
        : client_(client), pool_(1) {}
    ~AudioHardwareQueue() {
        pool_.stop();
        pool_.join();
    }
    AudioHardwareQueue(const AudioHardwareQueue&) = delete;
    AudioHardwareQueue& operator=(const AudioHardwareQueue&) = delete;

    // co_await queue.call([](AudioHardwareClient& c) { return c.getPropertyData(...); });
    // The call's result type must be default-constructible and not void.
    template <typename F, typename R = std::invoke_result_t<F&, AudioHardwareClient&>>
    asio::awaitable<R> call(F f) {
        static_assert(!std::is_void_v<R>, "a call returns a value (a status at least)");
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
            [this](auto handler, F work) { this->submit(std::move(work), std::move(handler)); }, asio::use_awaitable,
            std::move(f));
    }

    // The same with a completion handler (std::exception_ptr, R) run on `executor`.
    template <typename F, typename Executor, typename Handler>
    void post(F f, const Executor& executor, Handler handler) {
        submit(std::move(f), asio::bind_executor(executor, std::move(handler)));
    }

private:
    template <typename F, typename Handler>
    void submit(F f, Handler handler) {
        using R = std::invoke_result_t<F&, AudioHardwareClient&>;
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool_, [this, f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            R result{};
            try {
                result = f(client_);
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
            });
        });
    }

    AudioHardwareClient& client_;
    asio::thread_pool pool_;
};

} // namespace jorvale::platform
