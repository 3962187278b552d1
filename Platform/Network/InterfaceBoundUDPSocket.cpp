/*
 * Opens a non-blocking UDP socket tied to one network interface and one local address, on a port
 * the system picks, and owns its descriptor. Opening goes through fixed steps, and a failure at
 * one of them closes the descriptor and reports a reason. Ownership moves with the object or
 * leaves it through release(); receiving is separate and works on a bare descriptor, sorting errno
 * into retry and failure.
 */
#include "Platform/Network/InterfaceBoundUDPSocket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace jorvale::platform {

namespace {
NetworkError systemError(int code, const std::string& what) {
    return NetworkError(std::error_code(code, std::system_category()), what);
}
} // namespace

std::optional<InterfaceBoundUDPSocket> InterfaceBoundUDPSocket::open(const NetworkHost& local,
                                                                     std::uint32_t interfaceIndex,
                                                                     std::optional<NetworkError>* reason) {
    // Single exit for failures. Callers build the error from errno in the argument, before close()
    // runs here and could overwrite it; -1 means that no descriptor exists yet.
    auto fail = [&](NetworkError error, int fd) -> std::optional<InterfaceBoundUDPSocket> {
        if (fd >= 0) ::close(fd);
        if (reason) *reason = std::move(error);
        return std::nullopt;
    };
    char name[IF_NAMESIZE] = {};
    // Index 0 means "no interface" to the system. The name is needed because SO_BINDTODEVICE takes
    // a name, not an index.
    if (interfaceIndex == 0 || if_indextoname(interfaceIndex, name) == nullptr) {
        return fail(NetworkError(NetworkErrc::notConnected, "no interface with that index"), -1);
    }
    if (local.kind == NetworkHost::Kind::name) {
        return fail(NetworkError(NetworkErrc::notConnected, "the local host is not numeric"), -1);
    }
    const bool v4 = local.kind == NetworkHost::Kind::ipv4;
    int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return fail(systemError(errno, "socket"), -1);
    // Keep the flags the socket has and add non-blocking.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(systemError(errno, "fcntl O_NONBLOCK"), fd);
    // Keeps the descriptor from leaking into programs started with exec.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return fail(systemError(errno, "fcntl FD_CLOEXEC"), fd);
    // The length counts the terminating zero: "eth0" is passed as 5 bytes.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name) + 1)) < 0) {
        return fail(systemError(errno, std::string("SO_BINDTODEVICE ") + name), fd);
    }
    // Zeroed storage leaves the port at 0, which makes bind() choose a free one.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v4) {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        std::memcpy(&four->sin_addr, local.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        std::memcpy(&six->sin6_addr, local.bytes.data(), 16);
        // Tests for fe80::/10, where just the top two bits of the second byte count: FE 9A matches
        // since 0x9A & 0xC0 is 0x80, FE C0 does not. Such addresses repeat on every link, so
        // bind() needs the interface as their scope.
        const bool linkLocal = local.bytes[0] == 0xFE && (local.bytes[1] & 0xC0) == 0x80;
        six->sin6_scope_id = linkLocal ? interfaceIndex : 0;
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail(systemError(errno, "bind"), fd);
    // Asks for the port that bind() chose; it arrives in network byte order.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        return fail(systemError(errno, "getsockname"), fd);
    }
    std::uint16_t port = 0;
    if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (port == 0) return fail(NetworkError(NetworkErrc::notConnected, "the socket has no port"), fd);
    return InterfaceBoundUDPSocket(fd, port);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
// Its port number stays behind.
InterfaceBoundUDPSocket::InterfaceBoundUDPSocket(InterfaceBoundUDPSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), port_(other.port_) {}

InterfaceBoundUDPSocket& InterfaceBoundUDPSocket::operator=(InterfaceBoundUDPSocket&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far, which would otherwise leak; the self-assignment check
        // keeps this from closing the one being moved.
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        port_ = other.port_;
    }
    return *this;
}

InterfaceBoundUDPSocket::~InterfaceBoundUDPSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// The caller must close the returned descriptor; a second call gives -1.
int InterfaceBoundUDPSocket::release() { return std::exchange(descriptor_, -1); }

// wouldBlock means the queue is empty, interrupted that a signal came first; neither is an error,
// and both leave received.error unset in receiveFrom().
InterfaceBoundUDPSocket::Received::Kind InterfaceBoundUDPSocket::classify(int errorNumber) {
    if (errorNumber == EAGAIN || errorNumber == EWOULDBLOCK) return Received::Kind::wouldBlock;
    if (errorNumber == EINTR) return Received::Kind::interrupted;
    return Received::Kind::failed;
}

InterfaceBoundUDPSocket::Received InterfaceBoundUDPSocket::receiveFrom(int descriptor, std::span<std::uint8_t> buffer) {
    Received received;
    received.sourceLength = sizeof received.source;
    // With MSG_TRUNC the result is the datagram's real size, even when it did not fit: 2000 bytes
    // into a 1500-byte buffer returns 2000 with 1500 written. Callers must compare length with the
    // buffer size before reading that many bytes.
    ssize_t length = ::recvfrom(descriptor, buffer.data(), buffer.size(), MSG_TRUNC,
                                reinterpret_cast<sockaddr*>(&received.source), &received.sourceLength);
    if (length < 0) {
        // Copied at once, before another call can change errno.
        const int code = errno;
        received.kind = classify(code);
        if (received.kind == Received::Kind::failed) received.error = systemError(code, "recvfrom");
        return received;
    }
    // Zero is a valid length here: an empty datagram, not the end of a stream.
    received.kind = Received::Kind::datagram;
    received.length = static_cast<std::size_t>(length);
    return received;
}

} // namespace jorvale::platform
