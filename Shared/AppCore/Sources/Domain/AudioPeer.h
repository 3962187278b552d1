#pragma once
// A peer device offered for connection. Its identity is `id`; equality compares every field.

#include <ostream>
#include <string>

#include "Shared/AppCore/Sources/Domain/AudioPeerAvailability.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"

namespace jorvale {

class AudioPeer {
public:
    AudioPeer(std::string id, std::string name, AudioPeerAvailability availability, AudioPeerPlatform platform)
        : name(std::move(name)), availability(availability), platform(platform), id_(std::move(id)) {}

    // Fixed for the life of the value: it is the peer's identity.
    const std::string& id() const { return id_; }

    std::string name;
    AudioPeerAvailability availability;
    AudioPeerPlatform platform;

    bool operator==(const AudioPeer&) const = default;

private:
    std::string id_;
};

inline std::ostream& operator<<(std::ostream& out, const AudioPeer& peer) {
    return out << "AudioPeer(" << peer.id() << ", " << peer.name << ", " << peer.availability << ", " << peer.platform
               << ")";
}

} // namespace jorvale
