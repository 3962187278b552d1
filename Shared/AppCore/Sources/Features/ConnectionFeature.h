#pragma once
// The connection part of the application state and the connection actions of the windows. The step only
// opens and closes the device list (traced as "presentation.devices"); everything else is acted on by the
// application feature, which also writes the other members.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Shared/AppCore/Sources/Domain/AudioPeer.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::features {

struct ConnectionFeature {
    struct State {
        ConnectionPhase phase = ConnectionPhase::idle;
        std::vector<AudioPeer> peers;
        std::optional<std::string> connectingPeerID;
        std::string peerName;
        AudioPeerPlatform peerPlatform = AudioPeerPlatform::mac;
        std::optional<std::string> pairingCode;
        bool showingDevices = false;
        bool listening = false;
        bool operator==(const State&) const = default;
    };

    struct ShowDevices { bool operator==(const ShowDevices&) const = default; };
    struct DismissDevices { bool operator==(const DismissDevices&) const = default; };
    struct DismissPairing { bool operator==(const DismissPairing&) const = default; };
    struct Refresh { bool operator==(const Refresh&) const = default; };
    struct SelectPeer {
        std::string id;
        bool operator==(const SelectPeer&) const = default;
    };
    struct CheckPeer {
        std::string id;
        bool manual = false;
        bool operator==(const CheckPeer&) const = default;
    };
    struct ConfirmPairing { bool operator==(const ConfirmPairing&) const = default; };
    struct Disconnect { bool operator==(const Disconnect&) const = default; };
    struct ToggleService { bool operator==(const ToggleService&) const = default; };
    using Action = std::variant<ShowDevices, DismissDevices, DismissPairing, Refresh, SelectPeer, CheckPeer,
                                ConfirmPairing, Disconnect, ToggleService>;

    Effect<Action> reduce(State& state, const Action& action, const DependencyValues& dependencies) const;
};

} // namespace jorvale::features
