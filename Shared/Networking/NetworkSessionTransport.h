#pragma once
// The session transport over an accepted TLS connection: the only implementation the system runs with.

#include <memory>

#include "Shared/Networking/SessionTransport.h"

namespace jorvale {

class NetworkSessionTransport final : public SessionTransport {
public:
    explicit NetworkSessionTransport(std::shared_ptr<platform::NetworkConnection> connection);

    void start(asio::any_io_executor queue) override;
    void cancel() override;
    StateValue state() const override;
    std::optional<platform::NetworkPath> currentPath() const override;
    std::optional<platform::NetworkEndpoint> endpoint() const override;
    void send(std::vector<std::uint8_t> bytes, SendCompletion completion) override;
    // Attaches no stamp to any read.
    void receiveBytes(std::int64_t maximumLength, ReceiveCompletion completion) override;
    std::vector<std::uint8_t> pairingExporter() const override;

    const std::shared_ptr<platform::NetworkConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<platform::NetworkConnection> connection_;
};

} // namespace jorvale
