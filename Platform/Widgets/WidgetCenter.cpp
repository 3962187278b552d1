/*
 * Carries widget reload requests between processes as datagrams on a Unix socket. The sender
 * checks the kind, adds a prefix and sends it once without waiting; the listener holds the socket
 * file from construction to destruction and hands out one valid kind per receive(). Both ends
 * share the address builder and the kind check, so a kind the sender accepts also passes the
 * parser. Nothing is retried: false means the request was not queued.
 */
#include "Platform/Widgets/WidgetCenter.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Foundation/Locations.h"

namespace jorvale::platform {

namespace {

constexpr std::string_view requestPrefix = "reload ";

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for a closing zero, so with Linux's 108-byte sun_path 107 bytes fit and
    // 108 are refused.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

bool validKind(std::string_view kind) {
    return !kind.empty() && kind.size() <= WidgetCenter::maximumKindBytes && kind.find('\0') == std::string_view::npos;
}

} // namespace

std::filesystem::path WidgetCenter::socketPath() { return Locations::temporaryDirectory() / std::string(socketName); }

std::optional<std::string> WidgetCenter::parseReloadRequest(std::string_view datagram) {
    // "reload clock" gives "clock"; "reload " alone leaves an empty kind and is refused.
    if (datagram.substr(0, requestPrefix.size()) != requestPrefix) return std::nullopt;
    std::string_view kind = datagram.substr(requestPrefix.size());
    if (!validKind(kind)) return std::nullopt;
    return std::string(kind);
}

bool WidgetCenter::reloadTimelines(std::string_view kind) {
    if (!validKind(kind)) return false;
    std::optional<sockaddr_un> address;
    try {
        address = socketAddress(socketPath());
    } catch (const std::exception&) {
        return false;
    }
    if (!address) return false;
    // Non-blocking, so a host whose queue is full makes the send fail instead of holding up the
    // caller.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    std::string request = std::string(requestPrefix) + std::string(kind);
    ssize_t sent = ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
    ::close(fd);
    return sent == static_cast<ssize_t>(request.size());
}

WidgetReloadListener::WidgetReloadListener(std::optional<std::filesystem::path> path)
    : path_(path ? *path : WidgetCenter::socketPath()) {
    std::optional<sockaddr_un> address = socketAddress(path_);
    if (!address) throw std::runtime_error("widget host socket path is too long: " + path_.string());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot make the widget host socket: ") + std::strerror(errno));
    // A live host answers a connect; a socket file whose host has gone refuses it and is replaced.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        // Connecting a datagram socket sends nothing, so a running host does not notice the probe.
        bool alive = ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) == 0;
        ::close(probe);
        if (alive) {
            ::close(fd_);
            throw std::runtime_error("another widget host already listens on " + path_.string());
        }
    }
    ::unlink(path_.c_str());
    // bind() refuses a path that already exists, hence the unlink before it.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        // The reason is taken before close(), which may change errno. The destructor does not run
        // for a constructor that throws, so fd_ is closed by hand.
        std::string reason = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("cannot listen on " + path_.string() + ": " + reason);
    }
    // bind() gives the socket file the umask's mode; only this user may send.
    if (::chmod(path_.c_str(), 0600) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd_);
        ::unlink(path_.c_str());
        throw std::runtime_error("cannot restrict " + path_.string() + ": " + reason);
    }
}

WidgetReloadListener::~WidgetReloadListener() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

// Returns nothing as soon as the queue is empty or recv fails, without waiting. Bad datagrams are
// dropped on the way, so they do not hide a good one behind them.
std::optional<std::string> WidgetReloadListener::receive() {
    char buffer[512];
    while (true) {
        // MSG_TRUNC makes recv report the datagram's full length: one of 600 bytes returns 600
        // though only 512 were stored, and is skipped rather than parsed cut short.
        ssize_t received = ::recv(fd_, buffer, sizeof(buffer), MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (static_cast<std::size_t>(received) > sizeof(buffer)) continue; // longer than any request
        if (auto kind = WidgetCenter::parseReloadRequest(std::string_view(buffer, static_cast<std::size_t>(received)))) {
            return kind;
        }
    }
}

} // namespace jorvale::platform
