#pragma once
// A session transport in memory, for tests, the fuzz target and the benchmark that must control what the link
// does: bytes the test pushes are what the session reads, what the session writes is kept (and completes at once
// unless sends are held), cancel() fails the pending read as a cancelled connection does. Thread-safe;
// completions run on the queue given to start().

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "Shared/Networking/SessionTransport.h"

namespace jorvale::testing {

class MemorySessionTransport final : public SessionTransport {
public:
    explicit MemorySessionTransport(std::vector<std::uint8_t> binding = std::vector<std::uint8_t>(32, 0x5A));

    void start(asio::any_io_executor queue) override;
    void cancel() override;
    StateValue state() const override;
    std::optional<platform::NetworkPath> currentPath() const override;
    std::optional<platform::NetworkEndpoint> endpoint() const override;
    void send(std::vector<std::uint8_t> bytes, SendCompletion completion) override;
    void receiveBytes(std::int64_t maximumLength, ReceiveCompletion completion) override;
    std::vector<std::uint8_t> pairingExporter() const override { return binding_; }

    // What the session reads next; an empty push ends the stream.
    void push(std::vector<std::uint8_t> bytes);
    // Sends keep their completion until released (or the transport is cancelled).
    void holdSends(bool hold);
    void releaseSends();
    // After start() the connection stays preparing (never ready) until cancelled.
    void neverReady();

    // The session took every byte pushed so far and asks for more: each frame before was handled (the session
    // handles one frame before it reads the next).
    bool awaitingRead() const;

    // The largest byte count the session asked for in each read, in order.
    std::vector<std::int64_t> readLimits() const;

    // Every frame written so far as (kind, payload).
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> writtenFrames() const;
    bool isCancelled() const;

private:
    void serveLocked(std::unique_lock<std::mutex>& lock);

    const std::vector<std::uint8_t> binding_;
    mutable std::mutex mutex_;
    std::optional<asio::any_io_executor> queue_;
    bool cancelled_ = false;
    bool ended_ = false;
    bool hold_ = false;
    bool neverReady_ = false;
    std::vector<std::int64_t> readLimits_;
    std::deque<std::uint8_t> inbound_;
    std::optional<std::pair<std::int64_t, ReceiveCompletion>> pendingRead_;
    std::vector<SendCompletion> heldSends_;
    std::vector<std::uint8_t> written_;
};

// The bytes of one frame.
std::vector<std::uint8_t> frameBytes(std::uint8_t kind, const std::vector<std::uint8_t>& payload);

} // namespace jorvale::testing
