/*
 * Runs a read loop over one UDP descriptor, with all mutable state confined to a strand. arm()
 * waits for readiness, drainIfReady() reads a bounded batch and then either arms again or queues
 * its own continuation, and closeOnStrand() is the shared exit for errors, cancellation and a
 * finished stream. Waits and continuations hold weak pointers, so the owner must keep the shared
 * pointer for reading to go on.
 */
#include "Shared/Networking/SpeakerFragmentDatagramReceiver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Network/InterfaceBoundUDPSocket.h"

namespace jorvale {

using platform::InterfaceBoundUDPSocket;
using platform::NetworkHost;

std::optional<SpeakerFragmentDatagramReceiver::Address> SpeakerFragmentDatagramReceiver::Address::make(
    const NetworkHost& host, std::uint32_t interfaceIndex) {
    if (host.interfaceIndex && *host.interfaceIndex != interfaceIndex) return std::nullopt;
    Address address;
    switch (host.kind) {
    case NetworkHost::Kind::ipv4:
        std::memcpy(address.bytes.data(), host.bytes.data(), 4);
        return address;
    case NetworkHost::Kind::ipv6: {
        // Mapped means ten zero bytes followed by FF FF, as in ::ffff:192.0.2.1.
        bool mapped = host.bytes[10] == 0xFF && host.bytes[11] == 0xFF;
        for (int i = 0; i < 10; ++i) mapped = mapped && host.bytes[i] == 0;
        if (mapped) return std::nullopt;
        address.v6 = true;
        address.bytes = host.bytes;
        // This is fe80::/10: the second byte runs from 80 to BF. Such an address is ambiguous
        // without its interface, so fe80::1 on interface 4 gets scope 4, while 2001:db8::1 gets 0;
        // portMatching() compares this with the sender's scope id.
        const bool linkLocal = host.bytes[0] == 0xFE && host.bytes[1] >= 0x80 && host.bytes[1] <= 0xBF;
        address.scope = linkLocal ? interfaceIndex : 0;
        return address;
    }
    case NetworkHost::Kind::name: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> SpeakerFragmentDatagramReceiver::Address::portMatching(const void* storage,
                                                                                  std::size_t length) const {
    const auto* generic = static_cast<const sockaddr*>(storage);
    if (v6) {
        if (generic->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return std::nullopt;
        const auto* six = static_cast<const sockaddr_in6*>(storage);
        if (std::memcmp(&six->sin6_addr, bytes.data(), 16) != 0 || six->sin6_scope_id != scope) return std::nullopt;
        // Left in network order, because the caller only compares it with zero and with ports read
        // the same way.
        return six->sin6_port;
    }
    if (generic->sa_family != AF_INET || length < sizeof(sockaddr_in)) return std::nullopt;
    const auto* four = static_cast<const sockaddr_in*>(storage);
    if (std::memcmp(&four->sin_addr, bytes.data(), 4) != 0) return std::nullopt;
    return four->sin_port;
}

std::shared_ptr<SpeakerFragmentDatagramReceiver> SpeakerFragmentDatagramReceiver::open(
    const NetworkHost& local, const NetworkHost& peer, std::uint32_t interfaceIndex,
    std::shared_ptr<SpeakerMediaFragments::SocketReceiver> receiver, Instant startTime, platform::Clock& clock,
    const asio::any_io_executor& executor, Deliver deliver, OnClose onClose) {
    if (interfaceIndex == 0 || !receiver) return nullptr;
    auto localAddress = Address::make(local, interfaceIndex);
    auto peerAddress = Address::make(peer, interfaceIndex);
    // Local and peer must share a family, as the socket is opened for the local address alone.
    if (!localAddress || !peerAddress || localAddress->v6 != peerAddress->v6) return nullptr;
    auto socket = InterfaceBoundUDPSocket::open(local, interfaceIndex);
    if (!socket) return nullptr;
    const std::uint16_t port = socket->port();
    std::shared_ptr<SpeakerFragmentDatagramReceiver> made(new SpeakerFragmentDatagramReceiver(
        executor, socket->release(), port, *peerAddress, std::move(receiver), startTime, clock, std::move(deliver),
        std::move(onClose)));
    // Arming has to wait until the shared pointer exists, because weak_from_this() yields nothing
    // inside the constructor. Posting also keeps the first wait on the strand.
    asio::post(made->strand_, [made] { made->arm(); });
    return made;
}

// descriptor_ is built on strand_, so strand_ must stay declared before it; that is also what
// makes wait handlers run on the strand.
SpeakerFragmentDatagramReceiver::SpeakerFragmentDatagramReceiver(
    const asio::any_io_executor& executor, int descriptor, std::uint16_t port, Address peer,
    std::shared_ptr<SpeakerMediaFragments::SocketReceiver> receiver, Instant startTime, platform::Clock& clock,
    Deliver deliver, OnClose onClose)
    : strand_(asio::make_strand(executor)),
      descriptor_(strand_, descriptor),
      port_(port),
      peer_(peer),
      receiver_(std::move(receiver)),
      startTime_(startTime),
      clock_(clock),
      deliver_(std::move(deliver)),
      onClose_(std::move(onClose)),
      buffer_(kBufferByteCount, 0) {}

// Closes the descriptor without calling onClose_; an owner that relies on the callback has to
// cancel first.
SpeakerFragmentDatagramReceiver::~SpeakerFragmentDatagramReceiver() {
    std::error_code ignored;
    descriptor_.close(ignored);
}

void SpeakerFragmentDatagramReceiver::arm() {
    if (cancelled_) return;
    std::weak_ptr<SpeakerFragmentDatagramReceiver> weak = weak_from_this();
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& error) {
        auto self = weak.lock();
        if (!self || self->cancelled_) return;
        if (error) {
            // An aborted wait is a close, not a failure.
            self->closeOnStrand(error != asio::error::operation_aborted);
            return;
        }
        self->drainIfReady();
    });
}

void SpeakerFragmentDatagramReceiver::drainIfReady() {
    if (cancelled_ || continuationQueued_) return;
    using Read = InterfaceBoundUDPSocket::Received;
    // Skipped datagrams and interrupted reads use up attempts too. With 40 datagrams waiting, the
    // passes take 16, 16 and 8, and the next read would block and arms the wait.
    for (int attempt = 0; attempt < kAttemptsPerPass; ++attempt) {
        if (cancelled_) return;
        Read received = InterfaceBoundUDPSocket::receiveFrom(descriptor_.native_handle(), buffer_);
        if (received.kind == Read::Kind::wouldBlock) {
            arm();
            return;
        }
        if (received.kind == Read::Kind::interrupted) continue;
        if (received.kind == Read::Kind::failed) {
            closeOnStrand(true);
            return;
        }
        const std::size_t length = received.length;
        // The buffer holds one byte more than the limit, so a 1,300-byte datagram shows up as too
        // long. With exactly 1,200 bytes, its truncated start would pass for a whole datagram.
        if (length == 0 || length > kLargestDatagramByteCount) continue;
        std::optional<std::uint16_t> port = peer_.portMatching(&received.source, received.sourceLength);
        // Runs before receiver_ sees the bytes, so once the port is locked, datagrams from other
        // ports cannot touch the reassembly state.
        if (!port || *port == 0 || (senderPort_ && *senderPort_ != *port)) continue;
        const Instant now = clock_.now();
        std::span<const std::uint8_t> datagram(buffer_.data(), length);
        auto result = receiver_->receive(datagram, now - startTime_, true);
        using Kind = SpeakerMediaFragments::SocketReceiver::Kind;
        switch (result.kind) {
        case Kind::waiting:
            // Locks the port as soon as a fragment has authenticated, before its packet is
            // complete. Until then it stays open, so an unverified datagram cannot shut out the
            // real sender.
            if (receiver_->isAuthenticated() && !senderPort_) senderPort_ = *port;
            break;
        case Kind::rejected: break;
        case Kind::finished: closeOnStrand(false); return;
        case Kind::packet:
            senderPort_ = *port;
            // The sequence counts delivered packets, not datagrams: the first gets 0, and a
            // refused one does not advance it.
            if (!deliver_(std::move(*result.packet), sequence_, now)) {
                closeOnStrand(false);
                return;
            }
            ++sequence_;
            break;
        }
    }
    // The batch is used up but data may remain, so no wait is armed. The flag blocks a second pass
    // meanwhile and must be cleared before drainIfReady() is entered again, or that call would
    // return at once and reading would stop.
    continuationQueued_ = true;
    std::weak_ptr<SpeakerFragmentDatagramReceiver> weak = weak_from_this();
    asio::post(strand_, [weak] {
        if (auto self = weak.lock()) {
            self->continuationQueued_ = false;
            self->drainIfReady();
        }
    });
}

void SpeakerFragmentDatagramReceiver::closeOnStrand(bool failure) {
    if (cancelled_) return;
    // Set first, so that the wait aborted below and any repeated close return early. failed_ is
    // likewise stored before closed_, so a thread that sees isClosed() true reads the final
    // failed().
    cancelled_ = true;
    if (failure) failed_ = true;
    std::error_code ignored;
    descriptor_.cancel(ignored);
    descriptor_.close(ignored);
    closed_ = true;
    if (onClose_) {
        // Moved out before the call, so the callback cannot run twice and its captures are
        // released once it returns.
        OnClose onClose = std::move(onClose_);
        onClose_ = nullptr;
        onClose();
    }
}

void SpeakerFragmentDatagramReceiver::cancel() {
    // The strong pointer keeps the receiver alive until the close has run, even if the owner lets
    // go right after.
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(false); });
}

asio::awaitable<void> SpeakerFragmentDatagramReceiver::cancelAndWait() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> {
        self->closeOnStrand(false);
        co_return;
    };
    // If the receiver is already closed, the body does nothing and the wait simply ends after its
    // turn on the strand.
    co_await asio::co_spawn(strand_, body, asio::use_awaitable);
}

} // namespace jorvale
