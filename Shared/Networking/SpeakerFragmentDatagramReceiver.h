#pragma once
// Receives the speaker stream's media fragments on a UDP socket bound to one network interface.
//
// 1. open() binds the socket (Platform/Network's interface-bound socket) and starts reading on the
//    receiver's own strand; it gives nothing when the socket cannot be set up (the caller falls back to
//    its listener path).
// 2. Every datagram from the peer's address is opened and reassembled on the strand by the shared socket
//    receiver (unverified datagrams kept, counted and ignored), and each completed packet is handed to
//    `deliver` with a running sequence number and its arrival instant. The flow's source port is locked by
//    the first datagram that opens; datagrams from other ports, other addresses, empty or longer than
//    1,200 bytes are ignored uncounted.
// 3. A read pass takes at most 16 datagrams, then queues its own continuation so a flood cannot hold the
//    strand.
// 4. The read source ends by cancel() (also from the destructor), by a read error other than EAGAIN or
//    EINTR, by a finished socket receiver, or by `deliver` answering false; then the descriptor is closed
//    and `onClose` is called once on the strand. `failed()` tells an error end from the others.
// 5. deliver and onClose run on the receiver's strand.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "Platform/Foundation/Clock.h"
#include "Platform/Network/NetworkHost.h"
#include "Shared/Security/SpeakerMediaFragments.h"

namespace jorvale {

class SpeakerFragmentDatagramReceiver : public std::enable_shared_from_this<SpeakerFragmentDatagramReceiver> {
public:
    static constexpr std::size_t kBufferByteCount = 1'201;
    static constexpr std::size_t kLargestDatagramByteCount = 1'200;
    static constexpr int kAttemptsPerPass = 16;

    // The only source accepted: an IPv4 address, or an IPv6 address with its scope.
    struct Address {
        bool v6 = false;
        std::array<std::uint8_t, 16> bytes{};
        std::uint32_t scope = 0;

        // Nothing for a name, an IPv4-mapped IPv6 address, or a host naming another interface.
        static std::optional<Address> make(const platform::NetworkHost& host, std::uint32_t interfaceIndex);
        // The port (network order) when the socket address is this address.
        std::optional<std::uint16_t> portMatching(const void* storage, std::size_t length) const;
        bool operator==(const Address&) const = default;
    };

    using Deliver = std::function<bool(ALACAudioPacket packet, std::uint64_t sequence, Instant arrival)>;
    using OnClose = std::function<void()>;

    static std::shared_ptr<SpeakerFragmentDatagramReceiver> open(
        const platform::NetworkHost& local, const platform::NetworkHost& peer, std::uint32_t interfaceIndex,
        std::shared_ptr<SpeakerMediaFragments::SocketReceiver> receiver, Instant startTime, platform::Clock& clock,
        const asio::any_io_executor& executor, Deliver deliver, OnClose onClose);
    ~SpeakerFragmentDatagramReceiver();

    std::uint16_t port() const { return port_; }
    // Ends the read source; the close runs on the strand.
    void cancel();
    // Cancels and returns once the descriptor is closed and onClose has run.
    asio::awaitable<void> cancelAndWait();
    bool isClosed() const { return closed_.load(); }
    bool failed() const { return failed_.load(); }

private:
    SpeakerFragmentDatagramReceiver(const asio::any_io_executor& executor, int descriptor, std::uint16_t port,
                                    Address peer, std::shared_ptr<SpeakerMediaFragments::SocketReceiver> receiver,
                                    Instant startTime, platform::Clock& clock, Deliver deliver, OnClose onClose);
    void arm();
    void drainIfReady();
    void closeOnStrand(bool failure);

    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor descriptor_;
    const std::uint16_t port_;
    const Address peer_;
    const std::shared_ptr<SpeakerMediaFragments::SocketReceiver> receiver_;
    const Instant startTime_;
    platform::Clock& clock_;
    Deliver deliver_;
    OnClose onClose_;

    // Strand-only.
    std::vector<std::uint8_t> buffer_;
    std::optional<std::uint16_t> senderPort_;
    std::uint64_t sequence_ = 0;
    bool continuationQueued_ = false;
    bool cancelled_ = false;
    std::atomic<bool> closed_{false};
    std::atomic<bool> failed_{false};
};

} // namespace jorvale
