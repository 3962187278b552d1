#pragma once
// The pump's parked wait for send credit: at most one waiter at a time, each with its own identifier, ended by
// a resume (credit freed, a stop), by its time limit on the injected clock, or by the waiter's cancellation.
//
// 1. Lives on its owner's strand: make() it with that strand and keep the shared handle; every member runs on
//    the strand and asserts it. park() is awaited from the strand.
// 2. A resume names the wait it means; a late resume of an earlier wait (its timer or its cancellation, posted
//    before the wait ended) leaves a newer wait parked. A resume without an identifier ends whichever is parked.
// 3. The time limit's timer and the cancellation hold only a weak handle: once the object is gone they do
//    nothing. The owner resumes a parked waiter before it lets the object go.
// 4. Ending is a resumption without error; the waiter checks afterwards whether its work is still current.
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/detail/AsyncWaiter.h"

namespace jorvale {

class SpeakerCreditWait final : public std::enable_shared_from_this<SpeakerCreditWait> {
public:
    static std::shared_ptr<SpeakerCreditWait> make(platform::Actor::Strand strand, platform::Clock& clock);
    SpeakerCreditWait(platform::Actor::Strand strand, platform::Clock& clock);

    // Parks until a resume or until `deadline`; one already cancelled returns at once. A second waiter while
    // one is parked is a logic error.
    asio::awaitable<void> park(std::uint64_t frames, Instant deadline);
    // Ends the parked wait once `frames` fit beside `outstanding` in the credit window.
    void resumeIfFits(std::uint64_t outstanding);
    // Ends the parked wait if it is the one named (any, without a name).
    void resume(std::optional<std::uint64_t> id);

    bool parked() const { return parked_.has_value(); }
    // The identifier of the latest wait parked (0 before the first).
    std::uint64_t latestID() const { return latestID_; }

private:
    struct Parked {
        std::uint64_t id = 0;
        std::uint64_t frames = 0;
        platform::Task<void> timer;
        platform::detail::AsyncWaiter completion;
    };

    platform::Actor::Strand strand_;
    platform::Clock* clock_;
    std::optional<Parked> parked_;
    std::uint64_t latestID_ = 0;
};

} // namespace jorvale
