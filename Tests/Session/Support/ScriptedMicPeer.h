#pragma once
// A mobile peer of our own for session tests: a real TLS 1.3 client with the session's ALPN name, the pairing
// exporter and a P-256 key of its own, that sends the frames a test scripts and keeps every frame it receives.
//
// One thread of its own owns the TLS connection: it connects, shakes hands, then writes what the test queued and
// reads what the session sends, cutting it into frames. The test thread only queues frames and reads the
// received ones; every member is thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Security/P256SigningKey.h"
#include "Shared/Protocol/ControlMessage.h"

namespace jorvale::testing {

struct PeerFrame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
};

class ScriptedMicPeer {
public:
    struct Options {
        // Answer the session's link-probe requests at once.
        bool answerProbes = true;
        // The key the peer signs its hello with (a fresh one when absent).
        std::optional<platform::P256SigningKey> key;
        // Play the phone's side of a speaker stream: confirm each speakerReady that carries a codec with a
        // codecReady of its epoch.
        bool confirmSpeakerCodec = true;
    };

    // Starts connecting to 127.0.0.1:port; the handshake completes once the session starts its transport.
    ScriptedMicPeer(std::uint16_t port, Options options);
    ~ScriptedMicPeer();
    ScriptedMicPeer(const ScriptedMicPeer&) = delete;
    ScriptedMicPeer& operator=(const ScriptedMicPeer&) = delete;

    // Everything a full peer offers.
    static std::vector<std::string> fullCapabilities();

    bool connected() const { return connected_.load(); }
    // The TLS session ended (the session closed or cancelled the connection), or the handshake failed.
    bool ended() const { return ended_.load(); }
    std::vector<std::uint8_t> channelBinding() const;
    std::vector<std::uint8_t> publicKey() const { return key_.publicKey().x963Representation(); }
    const platform::P256SigningKey& key() const { return key_; }

    // A hello signed over this connection's binding.
    ControlMessage hello(std::optional<std::vector<std::string>> capabilities = fullCapabilities(),
                         std::string name = "测试手机") const;

    void send(const ControlMessage& message);
    void sendFrame(std::uint8_t kind, const std::vector<std::uint8_t>& payload);
    void sendBytes(std::vector<std::uint8_t> bytes);
    void setAnswerProbes(bool answer) { answerProbes_.store(answer); }
    // Closes its side with the TLS close alert.
    void close();

    // Received so far, in order.
    std::vector<PeerFrame> frames() const;
    std::vector<ControlMessage> controls() const;
    // The first received control of `kind` after the first `skip` of that kind, if any.
    std::optional<ControlMessage> control(ControlMessage::Kind kind, std::size_t skip = 0) const;
    std::size_t count(ControlMessage::Kind kind) const;
    std::size_t probeRequestsReceived() const { return probeRequests_.load(); }
    // The audio frames of `kind` received so far (2 microphone, 3 speaker), as their payloads.
    std::vector<std::vector<std::uint8_t>> audioPayloads(std::uint8_t kind) const;
    // Its thread, for benchmarks that measure the peer's CPU apart.
    std::thread::native_handle_type nativeThread() { return thread_.native_handle(); }

private:
    void run(std::uint16_t port);
    void handleFrame(PeerFrame frame);
    void wake();

    platform::P256SigningKey key_;
    std::atomic<bool> answerProbes_;
    const bool confirmSpeakerCodec_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> closing_{false};
    std::atomic<std::size_t> probeRequests_{0};

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> binding_;
    std::deque<std::vector<std::uint8_t>> outgoing_;
    std::vector<PeerFrame> received_;
    std::vector<std::uint8_t> buffer_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace jorvale::testing
