#pragma once
// The hand-over point between the stages of an audio pipeline job: a first-in-first-out buffer of at
// most `capacity` elements with exactly one producer and one consumer, both of which may suspend.
//
// 1. An actor on its own strand, or on a strand it shares with its job (create() with a Strand); share it
//    by std::shared_ptr. send(), receive() and finish() are awaited from any executor and serialised on
//    the strand.
// 2. A full buffer makes the producer wait (back-pressure), an empty one the consumer. A second waiting
//    producer or consumer is refused with PipelineError::concurrentProducer; the waiting one is kept.
// 3. finish() is a hard close: buffered elements are discarded, both waiters get PipelineError::stopped,
//    and every later send or receive is refused with it. Calling it again changes nothing.
// 4. Cancelling a waiting caller removes its wait (a waiting producer's element is discarded) and ends it
//    with CancellationError. The cancellation handler only posts the removal, with the wait's token (a
//    number the channel never gives twice), to the strand, so a late cancel can never remove a newer wait.
// 5. A wait that has been served stays served: a cancellation that arrives after the hand-off neither
//    drops the element a receiver was given nor reports an element that went into the buffer as
//    cancelled. Nothing is lost and no failure is reported for work that succeeded.
// 6. Every refusal and cancellation is traced ("pipeline.channel"); with verbose tracing also the
//    frequent operations, throttled per kind to one record per 500 ms, and the close.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/HostTime.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/AppCore/Sources/Application/PipelineResumption.h"
#include "Shared/AppCore/Sources/Application/PipelineTraceCounter.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

using PipelineTraceFunction = std::function<void(const StateTraceRecord&)>;

// Uptime in nanoseconds for the trace throttle (the host's monotonic clock unless a test swaps it).
using PipelineUptimeFunction = std::function<std::uint64_t()>;
std::uint64_t pipelineUptimeNanoseconds();

enum class BoundedAudioChannelEvent : std::uint8_t {
    send,
    receive,
    handoff,
    enqueued,
    dequeued,
    sendSuspended,
    receiveSuspended,
};
inline constexpr std::size_t kBoundedAudioChannelEventCount = 7;
std::string_view eventWord(BoundedAudioChannelEvent event);

template <typename Element>
class BoundedAudioChannel final : public platform::Actor,
                                  public std::enable_shared_from_this<BoundedAudioChannel<Element>> {
public:
    using FrequentEvent = BoundedAudioChannelEvent;

    // capacity of at least 1 (a smaller value is a programming error and aborts).
    static std::shared_ptr<BoundedAudioChannel> create(const asio::any_io_executor& executor, std::ptrdiff_t capacity,
                                                       std::string name, StateTraceContext context, bool verboseTrace,
                                                       PipelineTraceFunction trace,
                                                       PipelineUptimeFunction uptime = pipelineUptimeNanoseconds) {
        return std::shared_ptr<BoundedAudioChannel>(new BoundedAudioChannel(
            executor, capacity, std::move(name), std::move(context), verboseTrace, std::move(trace), std::move(uptime)));
    }
    static std::shared_ptr<BoundedAudioChannel> create(const platform::Actor::Strand& strand, std::ptrdiff_t capacity,
                                                       std::string name, StateTraceContext context, bool verboseTrace,
                                                       PipelineTraceFunction trace,
                                                       PipelineUptimeFunction uptime = pipelineUptimeNanoseconds) {
        return std::shared_ptr<BoundedAudioChannel>(new BoundedAudioChannel(
            strand, capacity, std::move(name), std::move(context), verboseTrace, std::move(trace), std::move(uptime)));
    }

    // Returns the high-water mark at the moment the call completes.
    // The caller's cancellation is read here, before the hop: the strand body is a coroutine of its
    // own and sees only cancellations that arrive while it runs.
    asio::awaitable<std::ptrdiff_t> send(Element element) {
        const bool cancelled = co_await platform::isCancelled();
        auto body = sendBody(std::move(element), cancelled);
        co_return co_await onStrand(std::move(body));
    }

    asio::awaitable<Element> receive() {
        const bool cancelled = co_await platform::isCancelled();
        auto body = receiveBody(cancelled);
        co_return co_await onStrand(std::move(body));
    }

    asio::awaitable<void> finish() {
        auto body = finishBody();
        co_await onStrand(std::move(body));
    }

    asio::awaitable<std::ptrdiff_t> highWater() const {
        auto body = read([this] { return highWater_; });
        co_return co_await onStrand(std::move(body));
    }
    asio::awaitable<std::ptrdiff_t> count() const {
        auto body = read([this] { return static_cast<std::ptrdiff_t>(values_.size()); });
        co_return co_await onStrand(std::move(body));
    }

    std::ptrdiff_t capacity() const { return capacity_; }

private:
    // `place`: an executor for a strand of its own, or a Strand to share.
    template <typename Place>
    BoundedAudioChannel(const Place& place, std::ptrdiff_t capacity, std::string name, StateTraceContext context,
                        bool verboseTrace, PipelineTraceFunction trace, PipelineUptimeFunction uptime)
        : Actor(place),
          capacity_(capacity),
          trace_(std::move(trace)),
          verboseTrace_(verboseTrace),
          traceName_(std::move(name)),
          context_(std::move(context)),
          uptime_(std::move(uptime)) {
        if (capacity_ < 1) {
            std::abort();
        }
    }

    // Tells one wait from every later one; counted on the strand (no random source per wait).
    using WaitToken = std::uint64_t;
    struct Sender {
        WaitToken token;
        Element element;
        PipelineResumption<void> handle;
    };
    struct Receiver {
        WaitToken token;
        PipelineResumption<Element> handle;
    };

    template <typename F>
    static asio::awaitable<std::invoke_result_t<F>> read(F f) {
        co_return f();
    }

    asio::awaitable<std::ptrdiff_t> sendBody(Element element, bool cancelledAtEntry) {
        assertOnStrand("BoundedAudioChannel::send");
        countEvent(FrequentEvent::send);
        if (cancelledAtEntry || co_await platform::isCancelled()) {
            throw platform::CancellationError();
        }
        if (closed_) {
            log("rejected", StateTraceOutcome::rejected);
            throw PipelineError::stopped();
        }
        if (receiver_) {
            Receiver receiver = std::move(*receiver_);
            receiver_.reset();
            countEvent(FrequentEvent::handoff);
            receiver.handle.resume(std::move(element));
            co_return highWater_;
        }
        if (static_cast<std::ptrdiff_t>(values_.size()) < capacity_) {
            values_.push_back(std::move(element));
            highWater_ = std::max(highWater_, static_cast<std::ptrdiff_t>(values_.size()));
            countEvent(FrequentEvent::enqueued);
            co_return highWater_;
        }
        if (sender_) {
            log("duplicateSender", StateTraceOutcome::rejected);
            throw PipelineError::concurrentProducer();
        }
        // The initiation is a named object with trivially copyable captures: temporaries with
        // non-trivial destructors inside a co_await expression are not safe with every compiler.
        const WaitToken token = ++lastWaitToken_;
        Element* pending = &element;
        auto initiation = [this, token, pending](auto handler) {
            PipelineResumption<void> handle(std::move(handler), executor());
            installCancellation(handle.slot(), [token](BoundedAudioChannel& self) { self.cancelSender(token); });
            sender_.emplace(Sender{token, std::move(*pending), std::move(handle)});
            countEvent(FrequentEvent::sendSuspended);
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiation,
                                                                                                asio::use_awaitable);
        // Served: the element is in the buffer (or was taken); a cancellation now changes nothing.
        co_return highWater_;
    }

    asio::awaitable<Element> receiveBody(bool cancelledAtEntry) {
        assertOnStrand("BoundedAudioChannel::receive");
        countEvent(FrequentEvent::receive);
        if (cancelledAtEntry || co_await platform::isCancelled()) {
            throw platform::CancellationError();
        }
        if (closed_) {
            log("rejected", StateTraceOutcome::rejected);
            throw PipelineError::stopped();
        }
        if (!values_.empty()) {
            Element element = std::move(values_.front());
            values_.pop_front();
            countEvent(FrequentEvent::dequeued);
            if (sender_) {
                Sender sender = std::move(*sender_);
                sender_.reset();
                values_.push_back(std::move(sender.element));
                sender.handle.resume();
            }
            co_return element;
        }
        if (receiver_) {
            log("duplicateReceiver", StateTraceOutcome::rejected);
            throw PipelineError::concurrentProducer();
        }
        const WaitToken token = ++lastWaitToken_;
        auto initiation = [this, token](auto handler) {
            PipelineResumption<Element> handle(std::move(handler), executor());
            installCancellation(handle.slot(), [token](BoundedAudioChannel& self) { self.cancelReceiver(token); });
            receiver_.emplace(Receiver{token, std::move(handle)});
            countEvent(FrequentEvent::receiveSuspended);
        };
        std::optional<Element> element =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Element>)>(
                initiation, asio::use_awaitable);
        // Served: the element was handed over, so it is returned even if a cancellation came late.
        co_return std::move(*element);
    }

    // The slot handler runs on whichever thread cancels; it only posts the removal to the strand, through
    // the weak handle (a cancellation that outlives the channel is dropped).
    template <typename Cancel>
    void installCancellation(asio::cancellation_slot slot, Cancel cancel) {
        if (!slot.is_connected()) {
            return;
        }
        std::weak_ptr<BoundedAudioChannel> weak = this->weak_from_this();
        slot.assign([weak, cancel](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            platform::postReply(weak, cancel);
        });
    }

    void cancelSender(WaitToken token) {
        assertOnStrand("BoundedAudioChannel::cancelSender");
        log("send.cancelled", StateTraceOutcome::cancelled);
        if (sender_ && sender_->token == token) {
            Sender sender = std::move(*sender_);
            sender_.reset();
            sender.handle.resumeWithError(std::make_exception_ptr(platform::CancellationError()));
        }
    }

    void cancelReceiver(WaitToken token) {
        assertOnStrand("BoundedAudioChannel::cancelReceiver");
        log("receive.cancelled", StateTraceOutcome::cancelled);
        if (receiver_ && receiver_->token == token) {
            Receiver receiver = std::move(*receiver_);
            receiver_.reset();
            receiver.handle.resumeWithError(std::make_exception_ptr(platform::CancellationError()));
        }
    }

    asio::awaitable<void> finishBody() {
        assertOnStrand("BoundedAudioChannel::finish");
        if (verboseTrace_) {
            for (std::size_t i = 0; i < kBoundedAudioChannelEventCount; ++i) {
                const auto kind = static_cast<FrequentEvent>(i);
                if (auto n = traceCounter_.drain(kind)) {
                    log(eventWord(kind), StateTraceOutcome::accepted, n);
                }
            }
            log("finish", closed_ ? StateTraceOutcome::ignored : StateTraceOutcome::transition);
        }
        closed_ = true;
        values_.clear();
        std::optional<Sender> sender = std::move(sender_);
        std::optional<Receiver> receiver = std::move(receiver_);
        sender_.reset();
        receiver_.reset();
        if (sender) sender->handle.resumeWithError(std::make_exception_ptr(PipelineError::stopped()));
        if (receiver) receiver->handle.resumeWithError(std::make_exception_ptr(PipelineError::stopped()));
        co_return;
    }

    void countEvent(FrequentEvent kind) {
        if (!verboseTrace_) {
            return;
        }
        if (auto n = traceCounter_.record(kind, uptime_())) {
            log(eventWord(kind), StateTraceOutcome::accepted, n);
        }
    }

    void log(std::string_view word, StateTraceOutcome outcome, std::optional<std::uint64_t> occurrences = std::nullopt) {
        if (!trace_) {
            return;
        }
        const bool finishing = word == "finish";
        StateTraceFields fields{
            {"buffered", std::to_string(values_.size())},
            {"capacity", std::to_string(capacity_)},
            {"senderWaiting", sender_ ? "true" : "false"},
            {"receiverWaiting", receiver_ ? "true" : "false"},
        };
        trace_(StateTraceRecord("pipeline.channel", traceName_ + "." + std::string(word), closed_ ? "closed" : "open",
                                (finishing || closed_) ? "closed" : "open", outcome, "", context_, std::move(fields),
                                StateTraceFrequency::control, occurrences));
    }

    const std::ptrdiff_t capacity_;
    std::deque<Element> values_;
    std::optional<Sender> sender_;
    std::optional<Receiver> receiver_;
    WaitToken lastWaitToken_ = 0;
    bool closed_ = false;
    std::ptrdiff_t highWater_ = 0;
    const PipelineTraceFunction trace_;
    const bool verboseTrace_;
    const std::string traceName_;
    const StateTraceContext context_;
    PipelineTraceCounter<FrequentEvent, kBoundedAudioChannelEventCount> traceCounter_;
    const PipelineUptimeFunction uptime_;
};

} // namespace jorvale
