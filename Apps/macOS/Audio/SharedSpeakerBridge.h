#pragma once
// The trial path of the speaker capture: the computer's output goes to a probe device, and the audio
// comes from a shared PCM ring that a shared-mix broker hands out after a short handshake.
//
// The broker is reached over a Unix stream socket (JORVALE_SPEAKER_BROKER_SOCKET, else
// "<private runtime folder>/com.kelvane.lab.write-mix.system-20261130.reader.sock"). Each message is a
// 4-byte little-endian length and a JSON object; the "attach" reply carries the ring's descriptor as
// SCM_RIGHTS data. The broker must run as the same user, and the first 20 bytes of the SHA-256 of its
// executable (read through /proc from the socket's peer credentials), in lower-case hex, must equal the
// 40 characters of the requirement `cdhash H"…"`.
//
// 1. jv_speaker_bridge_open blocks (up to 600 ms for "arm" and 250 ms for "attach"); acquire() runs it
//    on the bridge queue and only polls it, every 5 ms for at most 1 s, from the caller's executor.
// 2. At most one open runs per process; a second acquire() meanwhile returns none at once.
// 3. A lease the worker opens after its acquire() gave up (deadline or cancellation) is closed again.
// 4. No failure of the trial path is an error: only cancellation is thrown.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Routing/SpeakerRouteTarget.h"

namespace jorvale {

inline constexpr const char* kSpeakerProbeDeviceUID = "com.jorvale.speaker.write-mix-probe.device";
inline constexpr const char* kSpeakerBrokerServiceName = "com.kelvane.lab.write-mix.system-20261130.reader";
inline constexpr AudioObjectPropertySelector kSpeakerProbeGrantSelector = JV_FOURCC('j', 'v', 'p', 'c');

struct JVSpeakerBridge;

// The broker connection of one open ring. `hardware` is the audio server client for the probe checks.
JVSpeakerBridge* jv_speaker_bridge_open(platform::AudioHardwareClient& hardware, std::uint32_t probeDevice,
                                        const char* requirement, std::uint64_t* outGeneration, int* outDescriptor);
void jv_speaker_bridge_close(JVSpeakerBridge* handle);

namespace speakerbridge {

std::string brokerSocketPath();
// The requirement text for a setting, or none unless it is exactly 40 characters of 0-9 and a-f.
std::optional<std::string> requirementForHash(const std::optional<std::string>& hash);
// The 40-character code hash of an executable file (lower-case hex of the first 20 SHA-256 bytes).
std::optional<std::string> codeHashOfFile(const std::string& path);

} // namespace speakerbridge

class SharedSpeakerBridge {
public:
    using CaptureFactory = std::function<std::shared_ptr<SpeakerCaptureSource>()>;

    // What the speaker sender is built with: the route target and the capture factory.
    struct SenderConfiguration {
        SpeakerRouteTarget route = SpeakerRouteTarget::standard;
        CaptureFactory captureFactory;
        bool hasOpenFunction = false;
    };

    static SenderConfiguration makeSenderConfiguration(platform::UserDefaults& defaults,
                                                       const asio::any_io_executor& captureExecutor,
                                                       VirtualSpeakerCapture::Dependencies dependencies = {});

    // Opens the ring through the broker, off the caller's executor, polled every 5 ms up to 1 s. None when
    // another open runs, the handshake fails or the deadline passes; throws only CancellationError.
    // Whether an open is running in this process.
    static bool openInFlight();

    static asio::awaitable<SharedSpeakerPCMLeaseRef> acquire(AudioObjectID device, std::string requirement,
                                                             platform::AudioHardwareClient& hardware,
                                                             platform::Clock& clock);
};

} // namespace jorvale
