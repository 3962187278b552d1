#pragma once
// Helpers of the audio hardware tests: private temporary folders and an in-process audio server on a
// socket of its own.

#include "Tests/Support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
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

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace jorvale::platform::testing
