#pragma once
// One suspended awaiter of an asynchronous wait: its completion handler, the work it keeps alive on the
// handler's executor, and its cancellation slot. Used by Task and ManualClock; not part of the public API.
//
// complete() may be called from any thread: it posts the resumption to the handler's own executor, where
// it first disconnects the cancellation slot and then resumes the awaiter with the given error (null for
// success). A waiter completes at most once; whoever removes it from its owner's list under the owner's
// lock completes it.

#include <exception>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace jorvale::platform::detail {

class AsyncWaiter {
public:
    AsyncWaiter() = default;

    // `fallback` runs the handler when it has no executor of its own.
    template <typename Handler>
    AsyncWaiter(Handler&& handler, const asio::any_io_executor& fallback, bool trackWork)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback, trackWork)) {}

    AsyncWaiter(AsyncWaiter&&) noexcept = default;
    AsyncWaiter& operator=(AsyncWaiter&&) noexcept = default;

    explicit operator bool() const { return impl_ != nullptr; }

    // The awaiter's cancellation slot (may be unconnected). Only touch it on the awaiter's executor.
    asio::cancellation_slot slot() const { return impl_ ? impl_->slot : asio::cancellation_slot(); }

    void complete(std::exception_ptr error) {
        if (!impl_) return;
        auto impl = std::move(impl_);
        Base* raw = impl.get();
        raw->postCompletion(std::move(impl), std::move(error));
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void postCompletion(std::unique_ptr<Base> self, std::exception_ptr error) = 0;
        asio::cancellation_slot slot;
    };

    template <typename Handler>
    struct Impl final : Base {
        Impl(Handler&& h, const asio::any_io_executor& fallback, bool trackWork)
            : handler(std::move(h)),
              executor(trackWork ? asio::any_io_executor(asio::prefer(asio::get_associated_executor(handler, fallback),
                                                                      asio::execution::outstanding_work.tracked))
                                 : asio::any_io_executor(asio::get_associated_executor(handler, fallback))) {
            slot = asio::get_associated_cancellation_slot(handler);
        }

        void postCompletion(std::unique_ptr<Base> self, std::exception_ptr error) override {
            asio::any_io_executor ex = executor;
            asio::post(ex, [self = std::move(self), error = std::move(error)]() mutable {
                auto* impl = static_cast<Impl*>(self.get());
                if (impl->slot.is_connected()) impl->slot.clear();
                Handler h = std::move(impl->handler);
                self.reset();
                std::move(h)(error);
            });
        }

        Handler handler;
        asio::any_io_executor executor;
    };

    std::unique_ptr<Base> impl_;
};

} // namespace jorvale::platform::detail
