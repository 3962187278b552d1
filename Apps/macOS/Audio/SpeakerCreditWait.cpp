// The pump's parked wait for send credit: parking with its timer and cancellation, and the resumes.
#include "Apps/macOS/Audio/SpeakerCreditWait.h"

#include <stdexcept>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Apps/macOS/Audio/SpeakerSenderValues.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/detail/StrandCheck.h"

namespace jorvale {

std::shared_ptr<SpeakerCreditWait> SpeakerCreditWait::make(platform::Actor::Strand strand, platform::Clock& clock) {
    return std::make_shared<SpeakerCreditWait>(std::move(strand), clock);
}

SpeakerCreditWait::SpeakerCreditWait(platform::Actor::Strand strand, platform::Clock& clock)
    : strand_(std::move(strand)), clock_(&clock) {}

asio::awaitable<void> SpeakerCreditWait::park(std::uint64_t frames, Instant deadline) {
    platform::detail::checkStrand(strand_, "SpeakerCreditWait::park");
    if (parked_) throw std::logic_error("SpeakerCreditWait: a second credit wait");
    latestID_ += 1;
    const std::uint64_t id = latestID_;
    // Asked here because the initiation below is a plain function and cannot use co_await.
    const bool cancelledAlready = co_await platform::isCancelled();
    std::weak_ptr<SpeakerCreditWait> weak = weak_from_this();
    auto initiation = [this, weak, id, frames, deadline, cancelledAlready](auto handler) {
        platform::detail::AsyncWaiter waiter(std::move(handler), asio::any_io_executor(strand_), true);
        if (cancelledAlready) {
            // Completed without being parked: park() returns normally and no timer is started.
            waiter.complete(nullptr);
            return;
        }
        asio::cancellation_slot slot = waiter.slot();
        if (slot.is_connected()) {
            slot.assign([weak, id, strand = strand_](asio::cancellation_type) {
                // The cancellation may be raised off the strand, so the resume is posted to it.
                // The wait may have ended by the time that runs, which is why it carries the id.
                asio::post(strand, [weak, id] {
                    if (auto s = weak.lock()) s->resume(id);
                });
            });
        }
        // Copied as a plain pointer so the timer can sleep without keeping this object alive; the
        // clock itself must outlive the timer.
        platform::Clock* clock = clock_;
        auto timerBody = [weak, id, deadline, clock]() -> asio::awaitable<void> {
            // resume() cancels this timer when the wait ends early; the sleep then throws and the
            // body finishes without a second resume.
            try {
                co_await clock->sleepUntil(deadline);
            } catch (const platform::CancellationError&) {
                co_return;
            }
            if (auto s = weak.lock()) s->resume(id);
        };
        Parked wait;
        wait.id = id;
        wait.frames = frames;
        wait.timer = platform::Task<void>::start(strand_, std::move(timerBody));
        wait.completion = std::move(waiter);
        parked_ = std::move(wait);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
    co_return;
}

void SpeakerCreditWait::resumeIfFits(std::uint64_t outstanding) {
    platform::detail::checkStrand(strand_, "SpeakerCreditWait::resumeIfFits");
    // A wait that does not fit yet stays parked for a later call or its deadline.
    if (parked_ && SpeakerCreditRoom::fits(outstanding, parked_->frames)) resume(parked_->id);
}

void SpeakerCreditWait::resume(std::optional<std::uint64_t> id) {
    platform::detail::checkStrand(strand_, "SpeakerCreditWait::resume");
    // With wait 2 parked, a late resume(1) from the first wait's timer returns here, while an
    // empty id matches whichever wait is parked.
    if (!parked_ || (id && *id != parked_->id)) return;
    Parked wait = std::move(*parked_);
    // Cleared before completing, so a waiter that parks again as it continues does not meet the
    // second-wait error, and a repeated resume finds nothing to complete twice.
    parked_.reset();
    wait.timer.cancel();
    wait.completion.complete(nullptr);
}

} // namespace jorvale
