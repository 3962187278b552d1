#pragma once
// Where a receiving channel's incoming UDP flows come from.
//
// 1. A source binds a listener with the given parameters and hands it back not yet started; each new flow
//    the listener makes goes to `onFlow`, on the queue the channel then starts the listener on.
// 2. udpListenerFlows() is the network layer's source: a plain UDPListener. An owner that needs to see the
//    flows a channel reads (and end one as a failing network would) passes a source that wraps it.
// 3. It may throw what UDPListener::make throws; the channel treats that as a listener that cannot be made.

#include <functional>
#include <memory>
#include <utility>

#include "Platform/Network/UDPListener.h"
#include "Platform/Network/UDPParameters.h"

namespace jorvale {

using IncomingFlowSource = std::function<std::shared_ptr<platform::UDPListener>(
    const platform::UDPParameters& parameters, platform::UDPListener::NewConnectionHandler onFlow)>;

inline IncomingFlowSource udpListenerFlows() {
    return [](const platform::UDPParameters& parameters, platform::UDPListener::NewConnectionHandler onFlow) {
        auto listener = platform::UDPListener::make(parameters);
        listener->setNewConnectionHandler(std::move(onFlow));
        return listener;
    };
}

} // namespace jorvale
