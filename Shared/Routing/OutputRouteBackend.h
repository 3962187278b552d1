#pragma once
// The lease's access to the audio system: the output devices that can be the default output, the current
// default output, switching it, and a wake-up when the default output changes.
//
// 1. Every call runs on the caller's thread and blocks for the audio-system calls; failures throw (status
//    errors of the audio system).
// 2. An observation lives for one lease operation. wait() returns early (true) for each change of the
//    default output reported since the observation began or since the last wait that consumed one;
//    changes that arrive while nobody waits are counted and release later waits at once.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Duration.h"

namespace jorvale {

struct OutputRouteDevice {
    std::string uid;
    bool isBuiltIn = false; // transport type built-in
    bool isHardware = false; // transport type known and neither aggregate nor virtual

    bool operator==(const OutputRouteDevice&) const = default;
};

class DefaultOutputObservation {
public:
    virtual ~DefaultOutputObservation() = default;
    // Waits up to `timeout` for a change notification; true when one was consumed.
    virtual bool wait(Duration timeout) = 0;
};

class OutputRouteBackend {
public:
    virtual ~OutputRouteBackend() = default;

    // In the order the system lists its devices.
    virtual std::vector<OutputRouteDevice> outputDevices() = 0;
    virtual std::string currentOutputUID() = 0;
    // No confirmation: callers read the default output back.
    virtual void setOutput(const std::string& uid) = 0;
    // Starts observing the default output; the observation ends when the result is released.
    virtual std::unique_ptr<DefaultOutputObservation> observeDefaultOutput() = 0;
};

} // namespace jorvale
