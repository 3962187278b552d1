#pragma once
// Base of objects that own their state on one strand (the platform's actors).
//
// 1. Lives on its own strand over the executor it is given; every member that touches state runs there.
// 2. Callers reach it by co_await of its coroutine members, or by post(); never by calling state-touching
//    members directly from another executor. A member coroutine begins with
//        co_return co_await onStrand(body());
//    or is written as a private body awaited through onStrand by a public wrapper.
// 3. Re-entrant at every co_await: other calls may run on the strand while one is suspended, so state
//    (generations, epochs) must be checked again after each await.
// 4. onStrand() passes the caller's cancellation into the body, and a cancelled body ends with
//    CancellationError.
// 5. Lifetime: the owner keeps the actor alive while its work runs (derive from
//    std::enable_shared_from_this and capture a weak or strong handle in posted work). Replies posted to a
//    destroyed actor must be dropped by the poster's weak handle; this base holds no work of its own.
//
// assertOnStrand() aborts in debug builds (NDEBUG undefined) when called off the strand; release builds
// skip the check.

#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"

namespace jorvale::platform {

namespace detail {

// Runs `body` as its own coroutine thread on a strand, translating Asio's cancellation errors.
template <typename T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> strandBody(asio::awaitable<T> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            co_return true;
        } else {
            co_return std::optional<T>(co_await std::move(body));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (co_await isCancelled()) error = asCancellation(error);
    std::rethrow_exception(error);
}

[[noreturn]] void actorOffStrand(const char* where) noexcept;

} // namespace detail

class Actor {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit Actor(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    const Strand& strand() const noexcept { return strand_; }
    asio::any_io_executor executor() const { return strand_; }

    bool isOnStrand() const noexcept { return strand_.running_in_this_thread(); }

    void assertOnStrand(const char* where = nullptr) const noexcept {
#ifndef NDEBUG
        if (!isOnStrand()) detail::actorOffStrand(where);
#else
        (void)where;
#endif
    }

    // Awaits `body` on this actor's strand and resumes the caller on its own executor. When the caller
    // already runs on the strand the body is awaited in place.
    template <typename T>
    asio::awaitable<T> onStrand(asio::awaitable<T> body) const {
        asio::any_io_executor current = co_await asio::this_coro::executor;
        if (current == asio::any_io_executor(strand_)) {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                co_return;
            } else {
                co_return co_await std::move(body);
            }
        }
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(strand_, detail::strandBody<T>(std::move(body)), asio::use_awaitable);
        } else {
            co_return std::move(*co_await asio::co_spawn(strand_, detail::strandBody<T>(std::move(body)),
                                                         asio::use_awaitable));
        }
    }

    // Starts `body` as a Task on this actor's strand (fresh, not a child of the caller's cancellation).
    template <typename T>
    Task<T> spawn(asio::awaitable<T> body) const {
        return Task<T>::start(strand_, std::move(body));
    }
    template <typename F>
    auto spawn(F&& body) const {
        using Awaitable = std::invoke_result_t<std::decay_t<F>&>;
        return Task<typename Awaitable::value_type>::start(strand_, std::forward<F>(body));
    }

    // Runs `fn` on the strand later (never inline).
    template <typename F>
    void post(F&& fn) const {
        asio::post(strand_, std::forward<F>(fn));
    }

protected:
    ~Actor() = default;

private:
    Strand strand_;
};

} // namespace jorvale::platform
