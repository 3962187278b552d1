#pragma once
// Everything a listener and the connections it accepts are built with: the TLS options, the TCP options and
// the connection's path rules. A plain value; each listener copies its own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "Platform/Network/NetworkFaults.h"
#include "Platform/Network/NetworkPath.h"
#include "Platform/Network/NetworkPathInspector.h"
#include "Platform/Network/TLSIdentity.h"

namespace jorvale::platform {

enum class TLSProtocolVersion { tls12, tls13 };

// Keying material a connection exports once its handshake completes (RFC 8446 section 7.5, no context).
struct KeyingMaterialExport {
    std::string label;
    std::size_t length = 32;
    bool operator==(const KeyingMaterialExport&) const = default;
};

struct TLSOptions {
    TLSProtocolVersion minimumVersion = TLSProtocolVersion::tls13;
    // ALPN: a client must offer one of these, in the server's order of preference.
    std::vector<std::string> applicationProtocols;
    std::shared_ptr<const TLSIdentity> localIdentity;
    // Off: the server asks the client for no certificate.
    bool peerAuthenticationRequired = false;
    std::vector<KeyingMaterialExport> keyingMaterialExports;
};

struct TCPOptions {
    bool noDelay = false;
    // Acknowledge at once instead of stretching delayed acks (TCP_QUICKACK on Linux).
    bool disableAckStretching = false;
    bool enableKeepalive = false;
    std::chrono::seconds keepaliveIdle{7200};
    std::chrono::seconds keepaliveInterval{75};
    int keepaliveCount = 9;
};

enum class ServiceClass { bestEffort, background, interactiveVideo, interactiveVoice, responsiveData, signaling };

struct NetworkParameters {
    TLSOptions tls;
    TCPOptions tcp;
    // Linux has no separate peer-to-peer link class; the flag is kept for callers that read it back.
    bool includePeerToPeer = false;
    ServiceClass serviceClass = ServiceClass::bestEffort;
    // Connections that arrive over an interface of one of these types are refused.
    std::vector<NetworkInterfaceType> prohibitedInterfaceTypes;
    // How connections read their path; replaceable in tests.
    std::shared_ptr<const NetworkPathInspector> pathInspector = SystemNetworkPathInspector::shared();
    // Faults a test asks the layer to raise; null outside tests.
    std::shared_ptr<NetworkFaults> faults;
    // Where accepted connections read and write their sockets and run TLS (the handshake too); absent: the
    // process's network thread (NetworkRuntime). A caller whose completion queue runs on the same thread saves
    // the hop between the two threads on every read. `socketQueueOwner` keeps that executor's execution context
    // alive for as long as a connection on it lives (a connection released after its owner's threads stopped
    // still closes its socket there); null when the context outlives every connection anyway.
    std::optional<asio::any_io_executor> socketQueue;
    std::shared_ptr<void> socketQueueOwner;
};

} // namespace jorvale::platform
