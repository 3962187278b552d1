#pragma once
// Base of objects that own their state on one strand (the platform's actors).
//
// 1. Lives on its own strand over the executor it is given, or on a strand it shares with other actors
//    (given a Strand: calls between actors of one strand then run in place, without a hop); every member
//    that touches state runs there. strandOf() lets an actor that takes an executor join the strand that
//    executor is, when it is one.
// 2. Callers reach it by co_await of its coroutine members, or by post(); never by calling state-touching
//    members directly from another executor. A member coroutine begins with
//        co_return co_await onStrand(body());
//    or is written as a private body awaited through onStrand by a public wrapper.
// 3. Re-entrant at every co_await: other calls may run on the strand while one is suspended, so state
//    (generations, epochs) must be checked again after each await.
// 4. onStrand() passes the caller's cancellation into the body, on the strand (never inline on the
//    cancelling thread), and a cancelled body ends with CancellationError. Failures follow the error
//    model of Platform/Foundation/Attempt.h.
// 5. Lifetime: the owner keeps the actor alive while its work runs (derive from
//    std::enable_shared_from_this and capture a weak or strong handle in posted work). This base holds no
//    work of its own. Replies from other threads and queues reach an actor through postReply() and its
//    weak handle: a reply to a destroyed actor is dropped, and the reply never keeps the actor alive.
// 6. Members that touch state and are not reached through onStrand() (private bodies, workers, helpers
//    called from them) begin with assertOnStrand("Type::member"), which aborts in debug builds (NDEBUG
//    undefined) when called off the strand; release builds skip the check.

#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/Attempt.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/detail/StrandCheck.h"

namespace jorvale::platform {

namespace detail {

// Runs `body` as its own coroutine thread on a strand, translating Asio's cancellation errors. `forwarded`
// is the signal the thread's cancellation hangs from; it is held until the body has ended.
template <typename T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> strandBody(
    asio::awaitable<T> body, [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> forwarded) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto running = attempt(std::move(body));
    Attempt<T> outcome = co_await std::move(running);
    if (!outcome && co_await isCancelled()) std::rethrow_exception(asCancellation(outcome.error()));
    if constexpr (std::is_void_v<T>) {
        outcome.rethrowIfFailed();
        co_return true;
    } else {
        co_return std::optional<T>(std::move(outcome).value());
    }
}

} // namespace detail

class Actor {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit Actor(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}
    // Shares `strand` with the actors already on it.
    explicit Actor(const Strand& strand) : strand_(strand) {}
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // The strand `executor` is, when it is a Strand; otherwise a new strand over it.
    static Strand strandOf(const asio::any_io_executor& executor) {
        // target() does not check the type itself.
        if (executor && executor.target_type() == typeid(Strand)) return *executor.target<Strand>();
        return asio::make_strand(executor);
    }

    const Strand& strand() const noexcept { return strand_; }
    asio::any_io_executor executor() const { return strand_; }

    bool isOnStrand() const noexcept { return strand_.running_in_this_thread(); }

    void assertOnStrand(const char* where = nullptr) const noexcept { detail::checkStrand(strand_, where); }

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
        // The Asio in use passes the caller's cancellation into a co_spawn inline, on the caller's thread,
        // while the body's waits assign and clear their slots on this strand; slots are not safe across
        // threads. So the caller's slot only hands the cancellation over to the strand, which emits it.
        auto forwarded = std::make_shared<asio::cancellation_signal>();
        asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot callerSlot = caller.slot();
        if (callerSlot.is_connected()) {
            callerSlot.assign([forwarded, strand = strand_](asio::cancellation_type type) {
                asio::dispatch(strand, [forwarded, type] { forwarded->emit(type); });
            });
        }
        auto token = asio::bind_cancellation_slot(forwarded->slot(), asio::use_awaitable);
        auto spawned = detail::strandBody<T>(std::move(body), forwarded);
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(strand_, std::move(spawned), token);
        } else {
            co_return std::move(*co_await asio::co_spawn(strand_, std::move(spawned), token));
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

// Runs `reply(actor)` later on the actor's strand, from any thread. Dropped when the actor is gone by the
// time of the post or by the time the strand runs it; the posted work holds only the weak handle.
template <typename A, typename F>
void postReply(const std::weak_ptr<A>& actor, F reply) {
    std::shared_ptr<A> alive = actor.lock();
    if (!alive) return;
    auto strand = alive->strand();
    alive.reset();
    asio::post(strand, [actor, reply = std::move(reply)]() mutable {
        if (std::shared_ptr<A> target = actor.lock()) reply(*target);
    });
}

} // namespace jorvale::platform
