#pragma once
// An asynchronous stream of at most one route failure text, then its end (the consumer half), and the
// feeding half the route client keeps.
//
// 1. The stream buffers only the newest value (a buffer of one); a value yielded while nobody waits is
//    delivered to the next next(). After finish() next() answers the buffered value, then nothing.
// 2. One consumer awaits next() at a time, on any executor; the feeding half may be used from any thread.
//    A cancelled next() ends with CancellationError and leaves the stream as it was.
// 3. When the consumer half is destroyed, its `gone` callback runs once (the client drops its observer).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/detail/AsyncWaiter.h"

namespace jorvale {

namespace detail {
struct RouteFailureStreamState {
    std::mutex mutex;
    std::optional<std::string> value;
    bool finished = false;
    platform::detail::AsyncWaiter waiter;
    std::uint64_t waiterID = 0;

    void wakeLocked(std::unique_lock<std::mutex>& lock);
};
} // namespace detail

class RouteFailureFeed {
public:
    RouteFailureFeed() = default;
    explicit RouteFailureFeed(std::shared_ptr<detail::RouteFailureStreamState> state) : state_(std::move(state)) {}

    void yield(std::string text) const;
    void finish() const;

private:
    std::shared_ptr<detail::RouteFailureStreamState> state_;
};

class RouteFailureStream {
public:
    // A stream and its feed; `gone` runs when the stream (the consumer half) is destroyed.
    static std::pair<RouteFailureStream, RouteFailureFeed> make(std::function<void()> gone);

    // An ended stream.
    RouteFailureStream() = default;
    RouteFailureStream(RouteFailureStream&& other) noexcept = default;
    RouteFailureStream& operator=(RouteFailureStream&& other) noexcept;
    RouteFailureStream(const RouteFailureStream&) = delete;
    RouteFailureStream& operator=(const RouteFailureStream&) = delete;
    ~RouteFailureStream();

    // The next text, or nothing once the stream has ended.
    asio::awaitable<std::optional<std::string>> next();

private:
    RouteFailureStream(std::shared_ptr<detail::RouteFailureStreamState> state, std::function<void()> gone)
        : state_(std::move(state)), gone_(std::move(gone)) {}
    void release() noexcept;

    std::shared_ptr<detail::RouteFailureStreamState> state_;
    std::function<void()> gone_;
};

} // namespace jorvale
