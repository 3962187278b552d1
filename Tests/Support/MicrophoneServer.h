#pragma once
// The audio server with the virtual microphone in a process of its own (AudioServerProcess, in `folder`), a
// client of ours on its socket, and whether the virtual microphone appeared within `limit`.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Apps/macOS/Audio/VirtualMicOutput.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"

namespace jorvale::testing {

struct MicrophoneServer {
    MicrophoneServer(const std::filesystem::path& folder, const std::string& program, const std::string& plugIns,
                     std::chrono::milliseconds limit = kEventuallyLimit)
        : server(folder, program, plugIns) {
        platform::AudioHardwareClient::Options options;
        options.socketPath = server.socket();
        options.startServer = false;
        client = std::make_unique<platform::AudioHardwareClient>(options);
        ready = eventually([&] { return client->deviceForUID(VirtualMicOutput::kDeviceUID) != 0; }, limit);
    }

    AudioServerProcess server;
    std::unique_ptr<platform::AudioHardwareClient> client;
    bool ready = false;
};

} // namespace jorvale::testing
