/*
 * Supplies the channel's trace helpers: an uptime reading for the throttle, and the word each
 * event kind adds to the channel's name.
 */
#include "Shared/AppCore/Sources/Application/BoundedAudioChannel.h"

#include "Platform/Foundation/Clock.h"

namespace jorvale {

std::uint64_t pipelineUptimeNanoseconds() {
    const auto ns = platform::SystemUptimeClock::shared().now().sinceOrigin().toNanoseconds();
    // A negative reading becomes 0, since the cast would turn -1 into the largest 64-bit value.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string_view eventWord(BoundedAudioChannelEvent event) {
    switch (event) {
    case BoundedAudioChannelEvent::send: return "send";
    case BoundedAudioChannelEvent::receive: return "receive";
    case BoundedAudioChannelEvent::handoff: return "handoff";
    case BoundedAudioChannelEvent::enqueued: return "buffer.enqueued";
    case BoundedAudioChannelEvent::dequeued: return "buffer.dequeued";
    case BoundedAudioChannelEvent::sendSuspended: return "send.suspended";
    case BoundedAudioChannelEvent::receiveSuspended: return "receive.suspended";
    }
    return "";
}

} // namespace jorvale
