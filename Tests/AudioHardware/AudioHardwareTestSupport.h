#pragma once
// Helpers of the audio hardware tests: private temporary folders and an in-process audio server on a
// socket of its own.

#include "Tests/Support/TemporaryFolder.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServer.h"

namespace jorvale::platform::testing {

using TempFolder = jorvale::testing::TemporaryFolder;

// An audio server with the built-in output and the plug-ins of the build, running in this process.
class InProcessServer {
public:
    explicit InProcessServer(bool withPlugIns = true) {
        AudioServer::Config config;
        config.socketPath = folder_.path() / "run" / "audio.sock";
        config.plugInDirectory = withPlugIns ? std::filesystem::path(JORVALE_TEST_PLUGIN_DIR) : std::filesystem::path();
        config.storageDirectory = folder_.path() / "storage";
        server_ = std::make_unique<AudioServer>(config);
        server_->start();
    }
    ~InProcessServer() { server_->stop(); }

    std::string socketPath() const { return server_->config().socketPath.string(); }
    const std::filesystem::path& folder() const { return folder_.path(); }
    void stop() { server_->stop(); }

    std::unique_ptr<AudioHardwareClient> client() const {
        AudioHardwareClient::Options options;
        options.socketPath = socketPath();
        options.startServer = false;
        return std::make_unique<AudioHardwareClient>(options);
    }

private:
    TempFolder folder_;
    std::unique_ptr<AudioServer> server_;
};

// Waits until `pred` holds or the deadline passes; whether it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A connection to a server socket that speaks the protocol itself (-1 when it cannot connect).
inline int connectRaw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace jorvale::platform::testing
