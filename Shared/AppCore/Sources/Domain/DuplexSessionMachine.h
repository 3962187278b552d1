#pragma once
// Bookkeeping of one duplex audio start: which request is current, whether both legs (the microphone
// towards the Mac and the playback of the Mac's output on the peer) are ready, how long each took, and
// whether the duplex audio runs, stops or ended (interrupted or not).
//
// Plain value owned by the runtime. Every operation names the request id it is for; a call for another
// request, a repeated leg or an out-of-order call is refused with false and changes nothing.

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace jorvale {

class DuplexSessionMachine {
public:
    enum class Leg { microphone, playback };
    static std::string_view rawValue(Leg leg);

    DuplexSessionMachine() = default;

    // Starts the bookkeeping of a request; refused for id 0 or while a request is current.
    bool begin(std::uint64_t id);
    // Records that a leg of request `id` is ready; true exactly when this makes both legs ready.
    bool markReady(Leg leg, std::uint64_t id, std::optional<Duration> elapsed);
    // The duplex audio of request `id` begins to stop (also an abandoned start).
    bool stop(std::uint64_t id);
    // The duplex audio of request `id` has stopped; the leg times stay for reporting.
    bool finish(std::uint64_t id, bool interrupted);

    std::optional<std::uint64_t> id() const { return id_; }
    AudioPhase phase() const { return phase_; }
    std::optional<double> microphoneReadyMS() const { return microphoneReadyMS_; }
    std::optional<double> playbackReadyMS() const { return playbackReadyMS_; }
    const std::set<Leg>& ready() const { return ready_; }
    // The later of the two leg times, once both are known.
    std::optional<double> bothReadyMS() const;

    bool operator==(const DuplexSessionMachine&) const = default;

private:
    std::optional<std::uint64_t> id_;
    AudioPhase phase_ = AudioPhase::idle;
    std::optional<double> microphoneReadyMS_;
    std::optional<double> playbackReadyMS_;
    std::set<Leg> ready_;
};

} // namespace jorvale
