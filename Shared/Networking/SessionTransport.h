#pragma once
// The connection a session reads from and writes to, as the session sees it. Sessions keep it by
// shared_ptr and recognise their own transport by identity (the same object), never by equality.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "Platform/Foundation/Duration.h"
#include "Platform/Network/NetworkConnection.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/Network/NetworkPath.h"

namespace jorvale {

// What a transport may attach to one completed read.
struct SessionTransportReadStamp {
    Instant plaintextAt;  // continuous clock: when the decrypted bytes became available
    std::optional<std::uint64_t> ciphertextBytes;
    bool operator==(const SessionTransportReadStamp&) const = default;
};

// The local and peer host of a connection's path; ports are never part of it.
struct SessionRouteHosts {
    std::string local;
    std::string peer;
    bool operator==(const SessionRouteHosts&) const = default;
};

class SessionTransport {
public:
    using State = platform::NetworkConnection::State;
    using StateValue = platform::NetworkConnection::StateValue;
    using SendCompletion = std::function<void(std::optional<platform::NetworkError>)>;
    // Called once with the bytes (absent or empty at the end of the stream), the network error, and the
    // read's stamp.
    using ReceiveCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> bytes,
                                                 std::optional<platform::NetworkError> error,
                                                 std::optional<SessionTransportReadStamp> stamp)>;

    // The TLS exporter label of the pairing channel binding, shared with the peer byte for byte: 31 ASCII
    // bytes, no terminating zero, no context value.
    static constexpr std::string_view pairingExporterLabel = "EXPORTER-jorvale-pairing-bind-1";
    static constexpr std::size_t pairingExporterLength = 32;

    virtual ~SessionTransport() = default;

    // Completions of send and receive run on `queue`.
    virtual void start(asio::any_io_executor queue) = 0;
    virtual void cancel() = 0;
    virtual StateValue state() const = 0;
    virtual std::optional<platform::NetworkPath> currentPath() const = 0;
    // The endpoint the connection was made with (the peer's).
    virtual std::optional<platform::NetworkEndpoint> endpoint() const = 0;

    // Sends one complete message; completions come in call order.
    virtual void send(std::vector<std::uint8_t> bytes, SendCompletion completion) = 0;
    // One read of 1 … maximumLength decrypted bytes.
    virtual void receiveBytes(std::int64_t maximumLength, ReceiveCompletion completion) = 0;
    // The 32-byte channel binding; throws MicError "TLS 元数据不可用" or "无法取得 TLS channel binding".
    virtual std::vector<std::uint8_t> pairingExporter() const = 0;

    // Local and peer host of the current path: absent without a path, or when either endpoint is missing
    // or is not a host-and-port endpoint.
    std::optional<SessionRouteHosts> routeHosts() const;
};

} // namespace jorvale
