#pragma once
// A peer's request to resume an interrupted logical session, built from its hello.

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jorvale {

struct ResumeAdmission {
    // The logical session the peer names.
    UUID id;
    // The peer's public signing key, exactly as its hello carried it.
    std::vector<std::uint8_t> peerKey;
    bool resuming = false;
    std::optional<AudioUseMode> audio;

    // Whether this request comes from the peer that paired the original session: the session's key must be known
    // and equal this request's key byte for byte. Keys are never compared after re-encoding or by digest prefix,
    // so no other key can take over a session.
    bool isFromPeer(const std::optional<std::vector<std::uint8_t>>& sessionPeerKey) const {
        return sessionPeerKey && !peerKey.empty() &&
               std::equal(peerKey.begin(), peerKey.end(), sessionPeerKey->begin(), sessionPeerKey->end());
    }

    bool operator==(const ResumeAdmission&) const = default;
};

} // namespace jorvale
