#pragma once
// A loopback UDP relay for the channel tests: it reads every datagram sent to its port and lets a policy
// decide what to forward to the target port now (drop, hold, reorder, duplicate, tamper).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace jorvale::testing {

class UDPRelay {
public:
    using Datagram = std::vector<std::uint8_t>;
    // Answers the datagrams to forward now for the `index`-th datagram received (0-based).
    using Policy = std::function<std::vector<Datagram>(std::size_t index, Datagram datagram)>;

    UDPRelay(std::uint16_t targetPort, Policy policy) : target_(targetPort), policy_(std::move(policy)) {
        fd_ = bindLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPRelay() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::size_t seen() const { return seen_.load(); }

    // A loopback UDP socket on any port; the port through `port`.
    static int bindLoopback(std::uint16_t* port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("relay bind");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (port) *port = ntohs(address.sin_port);
        timeval timeout{0, 20'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return fd;
    }

    static void sendTo(int fd, std::uint16_t port, const Datagram& datagram) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    void forward(const Datagram& datagram) { sendTo(fd_, target_, datagram); }

private:
    void run() {
        std::vector<std::uint8_t> buffer(65'536);
        while (!stop_) {
            ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (length < 0) continue;
            std::size_t index = seen_++;
            for (const auto& out : policy_(index, Datagram(buffer.begin(), buffer.begin() + length))) forward(out);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t target_;
    Policy policy_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> seen_{0};
    std::thread thread_;
};

} // namespace jorvale::testing
