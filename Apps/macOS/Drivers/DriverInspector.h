#pragma once
// DriverInspector: which build of each virtual audio driver is installed on disk, which build the audio
// server has loaded, and whether its device exists, compared with the build this application expects.
//
// 1. Serial: every inspection runs on the inspector's own worker (an AudioHardwareQueue), one after
//    another, so the blocking audio-server calls and file reads never run on the caller's executor.
//    inspect() and requireReady() may be awaited from any executor; the result comes back there.
// 2. Nothing is cached: each inspection reads the bundles and asks the audio server again.
// 3. inspect() never fails: every problem becomes the failed status of the affected driver. The statuses
//    are always two, microphone first. requireReady() throws only AudioFailure (kind audio), and only
//    when readiness is enforced (the application bundle carries "DriverRequirements.plist").
// 4. The plug-in folder is where the audio server loads its bundles from (JORVALE_HAL_PLUGIN_DIR, else
//    the system's plug-in folder).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioHardwareQueue.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/AppCore/Sources/Domain/AudioDriverKind.h"
#include "Shared/AppCore/Sources/Domain/AudioDriverStatus.h"

namespace jorvale {

class DriverInspector {
public:
    struct Driver {
        AudioDriverKind kind;
        const char* bundleName;
        const char* deviceUID;
    };
    static constexpr Driver kDrivers[2] = {
        {AudioDriverKind::microphone, "Jorvale.driver", "com.jorvale.device"},
        {AudioDriverKind::speaker, "TevraSpeaker.driver", "com.jorvale.speaker.device"},
    };
    static constexpr const char* kSystemPlugInDirectory = "/Library/Audio/Plug-Ins/HAL";

    struct Options {
        // The build expected when the bundle has no requirements resource (the speaker driver's, which this
        // application ships; also the microphone driver's unless that has its own below).
        std::string expectedBuild;
        // The microphone driver, a product of its own, has builds of its own.
        std::optional<std::string> expectedMicrophoneBuild;
        // Where the requirements resource is looked up.
        std::filesystem::path applicationBundle;
        std::filesystem::path plugInDirectory;
        platform::AudioHardwareClient* client = nullptr;  // null: the process's shared client
    };

    // The expected builds from the bundle's "JVExpectedDriverBuild" and "JVExpectedMicrophoneDriverBuild"
    // (the main bundle unless another is given), that bundle, the plug-in folder of the environment and the
    // shared client.
    static Options defaultOptions();
    static Options defaultOptions(const platform::Bundle& bundle);

    explicit DriverInspector(Options options = defaultOptions());

    asio::awaitable<std::vector<AudioDriverStatus>> inspect();
    asio::awaitable<void> requireReady(AudioDriverKind kind);

    // The build a driver of that kind is compared with.
    const std::string& expectedBuild(AudioDriverKind kind) const {
        return kind == AudioDriverKind::microphone ? expectedMicrophoneBuild_ : expectedBuild_;
    }
    bool managedDistribution() const { return managedDistribution_; }

    // One inspection on the calling thread (the worker's body).
    static std::vector<AudioDriverStatus> inspectNow(platform::AudioHardwareClient& client,
                                                     const std::filesystem::path& plugInDirectory,
                                                     const std::string& expectedBuild,
                                                     const std::string& expectedMicrophoneBuild);

private:
    std::string expectedBuild_;
    std::string expectedMicrophoneBuild_;
    bool managedDistribution_ = false;
    std::filesystem::path plugInDirectory_;
    std::unique_ptr<platform::AudioHardwareQueue> queue_;
};

} // namespace jorvale
