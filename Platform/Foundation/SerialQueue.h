#pragma once
// A serial queue: work posted to it runs one item at a time, in order, on a strand over a shared
// executor. It stands in for the platform's serial dispatch queues where code posts closures rather than
// awaiting coroutines. Copies share the same queue. post() and dispatch() may be called from any thread.

#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "Platform/Foundation/detail/StrandCheck.h"

namespace jorvale::platform {

class SerialQueue {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit SerialQueue(const asio::any_io_executor& executor, std::string label = {})
        : strand_(asio::make_strand(executor)), label_(std::move(label)) {}

    const std::string& label() const noexcept { return label_; }
    const Strand& strand() const noexcept { return strand_; }
    asio::any_io_executor executor() const { return strand_; }

    // True while the calling thread runs an item of this queue.
    bool isCurrent() const noexcept { return strand_.running_in_this_thread(); }

    // For members that run only as items of this queue: aborts in debug builds (NDEBUG undefined) when
    // the calling thread does not run an item of it; release builds skip the check.
    void assertCurrent(const char* where = nullptr) const noexcept { detail::checkStrand(strand_, where); }

    // Runs `fn` later, after everything posted before it.
    template <typename F>
    void post(F&& fn) const {
        asio::post(strand_, std::forward<F>(fn));
    }

    // Runs `fn` at once when called from this queue, otherwise like post().
    template <typename F>
    void dispatch(F&& fn) const {
        asio::dispatch(strand_, std::forward<F>(fn));
    }

private:
    Strand strand_;
    std::string label_;
};

} // namespace jorvale::platform
