#pragma once
// The resumption handle of one suspended channel wait: a move-only holder of an awaiting coroutine's
// completion handler.
//
// 1. resume() may be called once, from the channel's strand; it posts the completion to the handler's
//    own executor, so the waiter never runs inside the call stack of whoever resumed it.
// 2. Before the handler runs, its cancellation slot is cleared there, so a late cancellation can no
//    longer reach a wait that has been served.
// 3. The handle does not count as outstanding work: an io_context whose only pending work is waits on
//    channels runs out of work, which is what lets tests run a pipeline "until nothing moves".

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

namespace jorvale {

// Value is void for a wait that yields nothing but an error.
template <typename Value>
class PipelineResumption {
    using Payload = std::conditional_t<std::is_void_v<Value>, std::monostate, std::optional<Value>>;

public:
    PipelineResumption() = default;

    template <typename Handler>
    PipelineResumption(Handler&& handler, const asio::any_io_executor& fallback)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback)) {}

    PipelineResumption(PipelineResumption&&) noexcept = default;
    PipelineResumption& operator=(PipelineResumption&&) noexcept = default;

    explicit operator bool() const { return impl_ != nullptr; }

    asio::cancellation_slot slot() const { return impl_ ? impl_->slot : asio::cancellation_slot(); }

    void resumeWithError(std::exception_ptr error) {
        if (auto impl = std::move(impl_)) {
            Base* raw = impl.get();
            raw->post(std::move(impl), std::move(error), Payload{});
        }
    }

    template <typename V = Value>
        requires(!std::is_void_v<V>)
    void resume(V value) {
        if (auto impl = std::move(impl_)) {
            Base* raw = impl.get();
            raw->post(std::move(impl), nullptr, Payload(std::move(value)));
        }
    }

    void resume()
        requires std::is_void_v<Value>
    {
        resumeWithError(nullptr);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(std::unique_ptr<Base> self, std::exception_ptr error, Payload payload) = 0;
        asio::cancellation_slot slot;
    };

    template <typename Handler>
    struct Impl final : Base {
        Impl(Handler&& h, const asio::any_io_executor& fallback)
            : handler(std::move(h)), executor(asio::get_associated_executor(handler, fallback)) {
            this->slot = asio::get_associated_cancellation_slot(handler);
        }

        void post(std::unique_ptr<Base> self, std::exception_ptr error, Payload payload) override {
            asio::any_io_executor target = executor;
            asio::post(target, [self = std::move(self), error = std::move(error), payload = std::move(payload)]() mutable {
                auto* impl = static_cast<Impl*>(self.get());
                if (impl->slot.is_connected()) impl->slot.clear();
                Handler h = std::move(impl->handler);
                self.reset();
                if constexpr (std::is_void_v<Value>) {
                    std::move(h)(error);
                } else {
                    // Completion signature void(std::exception_ptr, std::optional<Value>).
                    std::move(h)(error, error ? std::optional<Value>() : std::move(payload));
                }
            });
        }

        Handler handler;
        asio::any_io_executor executor;
    };

    std::unique_ptr<Base> impl_;
};

} // namespace jorvale
