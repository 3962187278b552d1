/*
 * Gives each connection input the fixed dotted name it carries in traces.
 */
#include "Shared/AppCore/Sources/Domain/ConnectionInput.h"

namespace jorvale {

// The two user intents end in "Intent", unlike the reported events. The final return serves only a
// value outside the enumeration.
std::string_view ConnectionInput::traceName() const {
    switch (kind_) {
    case Kind::pathChanged: return "network.pathChanged";
    case Kind::transportLost: return "transport.lost";
    case Kind::verified: return "transport.verified";
    case Kind::mediaRestored: return "media.restored";
    case Kind::recoveryExpired: return "network.recoveryExpired";
    case Kind::transportClosed: return "transport.closed";
    case Kind::peerEnded: return "peer.ended";
    case Kind::stopAudio: return "audio.stopIntent";
    case Kind::disconnect: return "connection.endIntent";
    }
    return "transport.closed";
}

} // namespace jorvale
