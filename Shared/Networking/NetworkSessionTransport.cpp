/*
 * Adapts a platform network connection to the session transport interface by forwarding calls to
 * one shared connection object. State, path and endpoint are read from it afresh on each call,
 * with nothing cached here. Only receiving and the pairing export add logic of their own,
 * reshaping results or turning missing data into errors.
 */
#include "Shared/Networking/NetworkSessionTransport.h"

#include <string>

#include "Shared/Protocol/MicError.h"

namespace jorvale {

NetworkSessionTransport::NetworkSessionTransport(std::shared_ptr<platform::NetworkConnection> connection)
    : connection_(std::move(connection)) {}

void NetworkSessionTransport::start(asio::any_io_executor queue) { connection_->start(std::move(queue)); }

void NetworkSessionTransport::cancel() { connection_->cancel(); }

SessionTransport::StateValue NetworkSessionTransport::state() const { return connection_->state(); }

std::optional<platform::NetworkPath> NetworkSessionTransport::currentPath() const { return connection_->currentPath(); }

std::optional<platform::NetworkEndpoint> NetworkSessionTransport::endpoint() const {
    return connection_->remoteEndpoint();
}

void NetworkSessionTransport::send(std::vector<std::uint8_t> bytes, SendCompletion completion) {
    connection_->send(std::move(bytes), std::move(completion));
}

void NetworkSessionTransport::receiveBytes(std::int64_t maximumLength, ReceiveCompletion completion) {
    // Negative lengths become 0, because a direct cast would wrap -1 to the largest size_t value.
    std::size_t maximum = maximumLength > 0 ? static_cast<std::size_t>(maximumLength) : 0;
    connection_->receive(1, maximum,
                         [completion = std::move(completion)](std::vector<std::uint8_t> bytes,
                                                              std::optional<platform::NetworkError> error, bool) {
                             // The end of the stream arrives as no bytes and no error.
                             std::optional<std::vector<std::uint8_t>> content;
                             // An empty buffer becomes nullopt, so the completion never sees an
                             // engaged but empty vector. Five bytes arrive as content of size 5,
                             // and an error is passed along with whatever bytes came.
                             if (!bytes.empty()) content = std::move(bytes);
                             completion(std::move(content), std::move(error), std::nullopt);
                         });
}

std::vector<std::uint8_t> NetworkSessionTransport::pairingExporter() const {
    // Needs TLS metadata on the connection, so calling this too early throws instead of returning
    // an empty key.
    if (!connection_->hasTLSMetadata()) throw MicError("TLS 元数据不可用");
    std::optional<std::vector<std::uint8_t>> bytes =
        connection_->exportedKeyingMaterial(std::string(pairingExporterLabel));
    // The length must match exactly; a shorter or longer export is refused, never padded or cut.
    if (!bytes || bytes->size() != pairingExporterLength) throw MicError("无法取得 TLS channel binding");
    return *bytes;
}

} // namespace jorvale
