#pragma once
// Plays the microphone audio received from the peer into the virtual microphone device
// "com.jorvale.device", so that any program can record it: finds the device, makes its nominal rate the
// stream's rate, registers the output IO proc jv_virtual_io that renders the stream's mono playout
// jitter buffer, watches the device's rate and is-alive properties, and reports counters.
//
// 1. An actor on its own strand: create() it and keep the shared handle. Every member is awaited (or
//    its result posted) from the owner; all state changes on the strand.
// 2. generation changes on every start, restartIO and stop: a rate wait or a property notification of
//    an earlier attachment has no effect, and a stop wins over a start or restart in progress (that
//    start ends with CancellationError and leaves no playout).
// 3. The device's IO thread touches only the playout, never the actor's fields.
// 4. When destroying the IO proc fails, stop keeps the playout (the still-registered proc may render from
//    it) and start refuses until a later stop destroys the proc.
// 5. A pushed packet whose rate differs from the playout's rate is dropped and counted
//    (Snapshot::rateMismatches), never played at the wrong speed.
// 6. Destroying the object removes the listeners and the IO proc; when the proc cannot be destroyed the
//    playout is left allocated rather than freed under a running proc.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "AudioCore/JVPlayout.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioHardwareTypes.h"
#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Protocol/AudioPacket.h"

// The device's output IO proc; the client data is the JVPlayout. Renders into every stereo output
// buffer and zeroes every other one; always returns 0.
extern "C" OSStatus jv_virtual_io(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                  const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                  AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                  void* inClientData);

namespace jorvale {

class VirtualMicOutput final : public platform::Actor, public std::enable_shared_from_this<VirtualMicOutput> {
public:
    static constexpr const char* kDeviceUID = "com.jorvale.device";
    static constexpr const char* kListenerQueueLabel = "com.jorvale.virtual-mic.properties";
    // The largest rate whose 300 ms target fits in 32 bits.
    static constexpr std::uint32_t kMaximumRate = 14'316'557;

    struct Snapshot {
        std::uint64_t packets = 0;
        std::uint64_t frames = 0;
        std::uint64_t missing = 0;
        std::uint64_t late = 0;
        std::uint64_t rendered = 0;
        std::uint64_t waiting = 0;
        std::uint64_t rebuffers = 0;
        std::uint64_t original = 0;
        std::uint64_t longestGap = 0;
        double correction = 0;
        double maximumReceiveGapMS = 0;
        // Packets of the current epoch dropped because their rate was not the playout's.
        std::uint64_t rateMismatches = 0;
        bool operator==(const Snapshot&) const = default;
    };

    struct Progress {
        std::uint64_t received = 0;
        std::uint64_t rendered = 0;
        std::uint64_t original = 0;
        bool configurationChanged = false;
        bool operator==(const Progress&) const = default;
    };

    struct Dependencies {
        // The audio hardware services; null means the process's shared client.
        platform::AudioHardwareClient* hardware = nullptr;
        // The continuous clock for receive gaps and rate polls; null means the system's.
        platform::Clock* clock = nullptr;
        TraceGate tracingActive;
        std::function<void(const StateTraceRecord&)> trace;
        // The shared client, the system clock and the process-wide trace entry.
        static Dependencies live();
    };

    static std::shared_ptr<VirtualMicOutput> create(const asio::any_io_executor& executor,
                                                    Dependencies dependencies = Dependencies::live());
    ~VirtualMicOutput();

    // The target latency of every playout: rate × 300 / 1000 frames.
    static std::uint32_t targetFrames(std::uint32_t rate) { return rate * 300u / 1000u; }

    // Throws MicError with the user-facing message, or CancellationError when cancelled or superseded.
    asio::awaitable<void> start(std::uint32_t rate, std::uint64_t epoch);
    asio::awaitable<void> push(AudioPacket packet);
    // Like push, without waiting for it: queued to the strand behind the packets offered before (the
    // receive path hands packets on without a hop back).
    void offer(AudioPacket packet);
    asio::awaitable<Snapshot> snapshot();
    asio::awaitable<std::optional<Progress>> progress(std::uint64_t epoch);
    // Throws like start; CancellationError unless `epoch` is playing.
    asio::awaitable<void> restartIO(std::uint64_t epoch);
    asio::awaitable<void> stop();

    struct Private;
    VirtualMicOutput(const asio::any_io_executor& executor, Dependencies dependencies, Private);

private:
    asio::awaitable<void> startBody(std::uint32_t rate, std::uint64_t epoch);
    asio::awaitable<void> restartBody(std::uint64_t epoch);
    void pushNow(const AudioPacket& packet);
    void stopNow();
    Snapshot snapshotNow() const;
    AudioObjectID resolveDevice();
    asio::awaitable<void> configureRate(std::uint32_t rate, AudioObjectID device, UUID generation);
    void attach(JVPlayout* playout, AudioObjectID device, UUID generation);
    void observeConfiguration(AudioObjectID device, UUID generation);
    void detach();
    std::optional<double> nominalRate(AudioObjectID device);
    bool configurationDiffers();

    platform::AudioHardwareClient& hardware_;
    platform::Clock& clock_;
    TraceGate tracingActive_;
    std::function<void(const StateTraceRecord&)> trace_;

    std::optional<std::uint64_t> epoch_;
    std::uint64_t packetCount_ = 0;
    std::uint64_t frameCount_ = 0;
    std::optional<Instant> lastReceive_;
    double maximumReceiveGapMS_ = 0;
    std::uint64_t rateMismatches_ = 0;
    UUID generation_;
    std::optional<Snapshot> stoppedSnapshot_;
    AudioObjectID device_ = kAudioObjectUnknown;
    AudioDeviceIOProcID proc_ = nullptr;
    JVPlayout* playout_ = nullptr;
    std::uint32_t rate_ = 0;
    bool configurationChanged_ = false;
    platform::AudioObjectPropertyListenerRef listener_;
    std::vector<AudioObjectPropertyAddress> observedProperties_;
    platform::SerialQueue listenerQueue_;
};

} // namespace jorvale
