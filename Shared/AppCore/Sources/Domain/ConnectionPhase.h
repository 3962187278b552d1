#pragma once
// The connection as the user sees it.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class ConnectionPhase : public RawEnum<ConnectionPhase> {
public:
    enum Case : std::uint8_t { idle, discovering, connecting, pairing, waitingForPeer, ready, reconnecting, releasing, disconnected, failed };

    static constexpr std::array<std::string_view, 10> kCaseNames{
        "idle", "discovering", "connecting", "pairing", "waitingForPeer", "ready", "reconnecting", "releasing",
        "disconnected", "failed"};
    using RawEnum::RawEnum;
};

} // namespace jorvale
