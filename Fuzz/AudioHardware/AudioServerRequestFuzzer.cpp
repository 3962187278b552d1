// Sends arbitrary packets from a client connection to an audio server running in this process, the way
// any process of the user can.
//
// Input: a sequence of packets, each a little-endian u16 length and that many bytes. Every packet the
// server keeps the connection for must get exactly one reply carrying its request id; a packet too
// short for a header ends the connection. Properties checked besides memory safety in the server: the
// server answers within the time limit (no hang) and keeps serving new connections.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"

#include "Tests/Support/TemporaryFolder.h"

using namespace jorvale::platform;
using namespace jorvale::platform::audioserver;
namespace fs = std::filesystem;

namespace {

constexpr int kReplyTimeoutMS = 5000;

struct Server {
    jorvale::testing::TemporaryFolder temporary;
    fs::path folder = temporary.path();
    std::unique_ptr<AudioServer> server;

    Server() {
        AudioServer::Config config;
        config.socketPath = folder / "run" / "audio.sock";
        config.storageDirectory = folder / "storage";
        server = std::make_unique<AudioServer>(config);
        server->start();
    }
    ~Server() {
        server->stop();
    }
};

Server& server() {
    static Server instance;
    return instance;
}

int connectToServer() {
    const std::string path = server().server->config().socketPath.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) std::abort();
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

// Receives one packet, closing any descriptor passed with it. Returns its size, 0 when the server
// closed the connection; aborts when nothing came in time.
std::size_t receive(int fd, std::string& buffer) {
    // libFuzzer's timeout alarm interrupts waits: only the time limit running out counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) std::abort();
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 1) break;
        if (ready < 0 && errno != EINTR) std::abort();
    }
    buffer.resize(kMaxMessageBytes);
    int passed = -1;
    const ssize_t n = receivePacket(fd, buffer.data(), buffer.size(), &passed);
    if (passed >= 0) ::close(passed);
    if (n < 0) return 0;
    return static_cast<std::size_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = connectToServer();
    std::string buffer;
    std::size_t offset = 0;
    while (offset + 2 <= size) {
        std::size_t length = data[offset] | static_cast<std::size_t>(data[offset + 1]) << 8;
        offset += 2;
        length = std::min(length, size - offset);
        const std::string_view packet(reinterpret_cast<const char*>(data + offset), length);
        offset += length;
        ssize_t sent;
        do {
            sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(packet.size())) std::abort();
        if (packet.size() < 8) {
            // No header: the server hangs up (an empty packet reads as the end of the connection).
            for (std::size_t n; (n = receive(fd, buffer)) != 0;) {
                if (MessageReader(std::string_view(buffer.data(), n)).type() != MessageType::propertiesChanged) {
                    std::abort();
                }
            }
            ::close(fd);
            fd = connectToServer();
            continue;
        }
        std::uint32_t id = 0;
        std::memcpy(&id, packet.data() + 4, 4);
        for (;;) {
            const std::size_t n = receive(fd, buffer);
            if (n == 0) std::abort(); // the server dropped a client that sent a whole header
            MessageReader reply(std::string_view(buffer.data(), n));
            if (!reply.ok()) std::abort();
            if (reply.type() == MessageType::propertiesChanged) continue;
            if (reply.type() != MessageType::reply || reply.requestID() != id) std::abort();
            break;
        }
    }
    // Leave the server as it was found, apart from settings of its devices.
    MessageWriter clear(MessageType::clearFaults, 0);
    (void)::send(fd, clear.data().data(), clear.data().size(), MSG_NOSIGNAL);
    for (;;) {
        const std::size_t n = receive(fd, buffer);
        if (n == 0) break;
        MessageReader reply(std::string_view(buffer.data(), n));
        if (reply.type() == MessageType::reply && reply.requestID() == 0) break;
    }
    ::close(fd);
    return 0;
}
