#pragma once
// A shared PCM ring as the speaker capture reads it: the lease of a broker's ring and one reader of a ring (a
// device tap's own ring or a mapped broker ring) that turns its slots into captured blocks with their expiry.
// Read on the capture's strand; the writer is a real-time thread on the other side of the ring.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Apps/macOS/Audio/JVSpeakerCapture.h"
#include "Apps/macOS/Audio/SpeakerCaptureValues.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/HostTime.h"

namespace jorvale {

// A broker's ring while it is in use: the descriptor (closed when the lease goes, or earlier by its
// user once mapped), the broker's generation, and what keeps the broker connection open.
struct SharedSpeakerPCMLease {
    int fd = -1;
    std::uint64_t generation = 0;
    std::shared_ptr<void> connection;

    SharedSpeakerPCMLease() = default;
    SharedSpeakerPCMLease(int descriptor, std::uint64_t gen, std::shared_ptr<void> keep)
        : fd(descriptor), generation(gen), connection(std::move(keep)) {}
    ~SharedSpeakerPCMLease();
    SharedSpeakerPCMLease(const SharedSpeakerPCMLease&) = delete;
    SharedSpeakerPCMLease& operator=(const SharedSpeakerPCMLease&) = delete;
    void closeFile();
};
using SharedSpeakerPCMLeaseRef = std::shared_ptr<SharedSpeakerPCMLease>;

// One reader of a shared PCM ring (a tap's own ring or a mapped broker ring).
class SharedSpeakerCaptureInput {
public:
    enum class ReadKind { captured, waiting, fallback };
    struct Read {
        ReadKind kind = ReadKind::waiting;
        SpeakerCaptureBlock block; // deviceInputFrame holds the source frame
    };

    // None when the ring cannot be opened (see jv_speaker_pcm_input_open).
    static std::shared_ptr<SharedSpeakerCaptureInput> open(int descriptor, std::uint64_t generation,
                                                           platform::Clock& clock);
    static std::shared_ptr<SharedSpeakerCaptureInput> forDeviceTap(platform::Clock& clock);
    ~SharedSpeakerCaptureInput();
    SharedSpeakerCaptureInput(const SharedSpeakerCaptureInput&) = delete;
    SharedSpeakerCaptureInput& operator=(const SharedSpeakerCaptureInput&) = delete;

    Read read(std::uint32_t upTo, std::optional<std::uint64_t> nextSourceFrame);

    JVSpeakerPCMInput* handle() const { return input_; }
    const SharedSpeakerWakeCadence& cadence() const { return cadence_; }
    // An IO proc still writes into the ring: while set the ring is not freed.
    bool registeredWithHAL = false;

private:
    SharedSpeakerCaptureInput(JVSpeakerPCMInput* input, platform::Clock& clock);

    JVSpeakerPCMInput* input_;
    platform::Clock& clock_;
    std::vector<float> scratch_;
    platform::HostTimebase timebase_;
    SharedSpeakerWakeCadence cadence_;
};

} // namespace jorvale
