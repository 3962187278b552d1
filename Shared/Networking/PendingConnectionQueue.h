#pragma once
// Accepted connections waiting for the listener's accept loop.
//
// 1. offer() from any thread: queued while fewer than `capacity` wait (the oldest are kept); refused when
//    full or ended.
// 2. finish() from any thread ends the queue normally or with an error; the first ending wins. Connections
//    queued before the end are still taken, in order, before next() reports the end.
// 3. next() is awaited by one coroutine at a time: the oldest connection, std::nullopt at a normal end, or
//    the ending error thrown. When the awaiting coroutine is cancelled while it waits, the cancellation hook
//    runs (on the awaiter's executor); without a hook the queue ends with CancellationError.
// 4. drain() takes whatever is still queued (used to close the leftovers at the end).

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/detail/AsyncWaiter.h"
#include "Shared/Networking/SessionTransport.h"

namespace jorvale {

class PendingConnectionQueue : public std::enable_shared_from_this<PendingConnectionQueue> {
public:
    using Item = std::shared_ptr<SessionTransport>;
    enum class Offer { queued, full, ended };

    explicit PendingConnectionQueue(std::size_t capacity) : capacity_(capacity) {}

    Offer offer(Item connection);
    void finish(std::exception_ptr error = nullptr);
    asio::awaitable<std::optional<Item>> next();
    std::vector<Item> drain();

    void setCancellationHook(std::function<void()> hook);
    bool isEnded() const;

private:
    asio::awaitable<void> waitForChange();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool ended_ = false;
    std::exception_ptr error_;
    platform::detail::AsyncWaiter waiter_;
    std::function<void()> cancellationHook_;
};

} // namespace jorvale
