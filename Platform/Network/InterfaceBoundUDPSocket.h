#pragma once
// A plain UDP socket bound to one network interface (SO_BINDTODEVICE) and one local address (any port),
// non-blocking and close-on-exec, for receive paths that read the descriptor themselves.
//
// 1. open() gives a socket or nothing (with the reason); the descriptor is closed on every failure.
// 2. receiveFrom() reads one datagram without blocking and names the outcome symbolically: a datagram,
//    nothing waiting (EAGAIN / EWOULDBLOCK), interrupted (EINTR), or a failure with its system error.
// 3. The socket closes its descriptor when destroyed; one thread reads it at a time.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "Platform/Network/NetworkError.h"
#include "Platform/Network/NetworkHost.h"

namespace jorvale::platform {

class InterfaceBoundUDPSocket {
public:
    struct Received {
        enum class Kind { datagram, wouldBlock, interrupted, failed };
        Kind kind = Kind::wouldBlock;
        std::size_t length = 0;  // datagram only; may exceed the buffer when the datagram was cut
        sockaddr_storage source{};
        socklen_t sourceLength = 0;
        std::optional<NetworkError> error;  // failed only
    };

    // `local` must be a numeric IPv4 or IPv6 host; interfaceIndex must name an interface.
    static std::optional<InterfaceBoundUDPSocket> open(const NetworkHost& local, std::uint32_t interfaceIndex,
                                                       std::optional<NetworkError>* reason = nullptr);

    InterfaceBoundUDPSocket(InterfaceBoundUDPSocket&& other) noexcept;
    InterfaceBoundUDPSocket& operator=(InterfaceBoundUDPSocket&& other) noexcept;
    InterfaceBoundUDPSocket(const InterfaceBoundUDPSocket&) = delete;
    InterfaceBoundUDPSocket& operator=(const InterfaceBoundUDPSocket&) = delete;
    ~InterfaceBoundUDPSocket();

    int descriptor() const { return descriptor_; }
    std::uint16_t port() const { return port_; }
    // Hands the descriptor over; the socket no longer closes it.
    int release();

    Received receiveFrom(std::span<std::uint8_t> buffer) const { return receiveFrom(descriptor_, buffer); }
    // The same read on a descriptor that was released to another owner.
    static Received receiveFrom(int descriptor, std::span<std::uint8_t> buffer);
    // Maps an errno value of a read to the symbolic kinds above.
    static Received::Kind classify(int errorNumber);

private:
    InterfaceBoundUDPSocket(int descriptor, std::uint16_t port) : descriptor_(descriptor), port_(port) {}
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace jorvale::platform
