#pragma once
// The route helper's access to the audio system through the audio hardware property calls: the output
// devices that can be the default output, the current default output, switching it, and the default-output
// observation that wakes the lease's waits.
//
// 1. Calls run on the caller's thread and block for the audio server's answers.
// 2. Every audio-system failure is an AudioStatusError with the status returned; a call that succeeds
//    without the expected value (no UID text, no device for a UID) has the status -1.
// 3. The observation's listener runs on the audio client's notification thread and only signals a
//    counting semaphore; removing the listener when the observation is released waits out a running call.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AudioHardware/AudioHardwareTypes.h"
#include "Shared/Routing/OutputRouteBackend.h"

namespace jorvale {

class AudioStatusError : public std::runtime_error {
public:
    static constexpr std::string_view kDomain = "NSOSStatusErrorDomain";

    explicit AudioStatusError(OSStatus status);

    OSStatus status() const noexcept { return status_; }
    std::string_view domain() const noexcept { return kDomain; }

private:
    OSStatus status_;
};

class CoreAudioOutputRoutes final : public OutputRouteBackend {
public:
    std::vector<OutputRouteDevice> outputDevices() override;
    std::string currentOutputUID() override;
    void setOutput(const std::string& uid) override;
    std::unique_ptr<DefaultOutputObservation> observeDefaultOutput() override;

    // The UID of one device.
    static std::string uid(AudioObjectID device);
    // The system's default output device.
    static AudioObjectID defaultOutputDevice();
};

} // namespace jorvale
