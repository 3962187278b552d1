/*
 * Carries payload-free signals between processes through the file system: an observer binds a
 * datagram socket under a random file name in the folder of its notification, and post() walks
 * that folder and sends to each socket it finds. The two sides share no memory, just the folder
 * path and the suffix. Delivery is a wake-up and not a count, so full queues and several waiting
 * datagrams need no special care.
 */
#include "Platform/Notify/DarwinNotifyCenter.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/UUID.h"

namespace jorvale::platform {

namespace {

constexpr std::string_view kSuffix = ".sock";

bool validName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 200 && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A path must leave room for its terminating NUL, which the zeroed structure supplies. With
// Linux's 108-byte sun_path the longest accepted path is 107 bytes.
std::optional<sockaddr_un> address(const std::filesystem::path& path) {
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(result.sun_path)) return std::nullopt;
    std::memcpy(result.sun_path, text.data(), text.size());
    return result;
}

} // namespace

std::filesystem::path DarwinNotifyCenter::folder(std::string_view name) {
    if (!validName(name)) return {};
    return Locations::temporaryDirectory() / "notify" / std::string(name);
}

std::size_t DarwinNotifyCenter::post(std::string_view name) {
    std::filesystem::path directory;
    try {
        directory = folder(name);
    } catch (const std::exception&) {
        return 0;
    }
    if (directory.empty()) return 0;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    std::size_t reached = 0;
    std::error_code error;
    // A folder that does not exist sets the error and yields an empty range, so a name nobody has
    // observed returns 0.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::filesystem::path& path = entry.path();
        if (path.extension() != kSuffix) continue;
        std::optional<sockaddr_un> target = address(path);
        if (!target) continue;
        char byte = 0;
        // The length is 0, so success also returns 0 and failure returns -1; the byte just gives
        // the call a valid pointer.
        ssize_t sent = ::sendto(fd, &byte, 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*target), sizeof(sockaddr_un));
        if (sent == 0) {
            ++reached;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ++reached; // its queue is full of earlier posts, which it has yet to take
        } else if (errno == ECONNREFUSED) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored); // its observer has gone
        }
    }
    ::close(fd);
    return reached;
}

DarwinNotificationObserver::DarwinNotificationObserver(std::string_view name) {
    // Checked before folder() is used, which answers a bad name with an empty path instead of
    // throwing.
    if (!validName(name)) throw std::invalid_argument("not a notification name: " + std::string(name));
    std::filesystem::path directory = DarwinNotifyCenter::folder(name);
    FileIO::createPrivateDirectory(directory);
    // 64 random bits name the socket: short enough for the socket path limit, unique among observers.
    std::string random = UUID::random().uuidString().substr(0, 18);
    path_ = directory / (random + std::string(kSuffix));
    std::optional<sockaddr_un> own = address(path_);
    if (!own) throw std::runtime_error("notification socket path is too long: " + path_.string());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot make a notification socket: ") + std::strerror(errno));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&*own), sizeof(sockaddr_un)) != 0) {
        // The reason is taken before close(), which may overwrite errno. The descriptor is closed
        // by hand because a constructor that throws never reaches the destructor.
        std::string reason = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("cannot bind " + path_.string() + ": " + reason);
    }
}

// A process that dies without running this leaves its socket file behind, and a later post()
// removes it when the send is refused.
DarwinNotificationObserver::~DarwinNotificationObserver() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool DarwinNotificationObserver::wait(std::chrono::milliseconds timeout) {
    pollfd watched{fd_, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    // Covers a timeout and a failed poll alike, so a signal can make this return false early. A
    // negative timeout waits without limit.
    if (ready <= 0) return false;
    bool any = false;
    // An empty datagram reads as 0, so the loop runs until the non-blocking socket returns -1.
    // Three queued posts give three zeros, then -1, and one true result.
    char byte = 0;
    while (::recv(fd_, &byte, sizeof(byte), 0) >= 0) any = true;
    return any;
}

} // namespace jorvale::platform
