#pragma once
// The ALAC encoder or decoder of one fixed configuration (rate, channel count, block length).
//
// 1. Made by makeEncoder() or makeDecoder() and shared by std::shared_ptr between a pipeline and the
//    session that made it.
// 2. Each instance owns a serial queue ("Jorvale.ALAC.encode" / "Jorvale.ALAC.decode") on a shared
//    worker pool; encode() and decode() run one work item there and resume the caller on its own
//    executor, so coding never blocks the caller. A caller cancelled before or during the work gets
//    CancellationError and the result is dropped.
// 3. encodeInWorker() and decodeSerially() do the same work synchronously on the calling thread. A
//    mutex serialises them with the queue's work and with statistics readers; it is held for one
//    block or packet and never across a suspension.
// 4. A failed block or packet leaves the codec usable (ALAC frames carry no state between frames);
//    statistics change only after a success.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Codecs/AppleALAC/JVALAC.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/ALACBlockDuration.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"
#include "Shared/Protocol/PipelineAudioBlock.h"

namespace jorvale {

struct ALACCodecStatistics {
    std::uint64_t rawBytes = 0;        // 3 bytes per sample encoded
    std::uint64_t encodedBytes = 0;    // payload bytes produced
    std::uint64_t clippedSamples = 0;  // samples clamped to the 24-bit range

    bool operator==(const ALACCodecStatistics&) const = default;
};

// How an encoder writes its frames.
struct ALACEncoderSettings {
    // Escape frames (every block's samples uncompressed) in place of compressed frames.
    bool uncompressed = false;
    // Uncompressed 1,280-frame stereo only: a shorter mid/side residual frame where that is cheaper.
    bool stereoResidual = false;

    bool operator==(const ALACEncoderSettings&) const = default;
};

class ALACCodec final : public std::enable_shared_from_this<ALACCodec> {
public:
    struct Dependencies {
        // The pool under the codec's serial queue.
        asio::any_io_executor workExecutor = defaultWorkExecutor();
        // The continuous clock that block deadlines are instants of.
        platform::Clock* continuousClock = &platform::SystemContinuousClock::shared();
    };

    // A small process-wide pool for coding work.
    static asio::any_io_executor defaultWorkExecutor();

    // Throws PipelineError::invalidAudio for an unsupported rate or stereo residual without the
    // 1,280-frame block and uncompressed mode, PipelineError::codec for a handle, residual state or
    // cookie that cannot be made.
    static std::shared_ptr<ALACCodec> makeEncoder(std::uint32_t rate, std::uint8_t channels, ALACBlockDuration duration,
                                                  ALACEncoderSettings settings, Dependencies dependencies);
    static std::shared_ptr<ALACCodec> makeEncoder(std::uint32_t rate, std::uint8_t channels, ALACBlockDuration duration,
                                                  ALACEncoderSettings settings = {});
    // Throws PipelineError::invalidAudio for an invalid configuration, PipelineError::codec when the
    // decoder refuses it.
    static std::shared_ptr<ALACCodec> makeDecoder(const AudioCodecConfiguration& configuration,
                                                  Dependencies dependencies);
    static std::shared_ptr<ALACCodec> makeDecoder(const AudioCodecConfiguration& configuration);

    ~ALACCodec();
    ALACCodec(const ALACCodec&) = delete;
    ALACCodec& operator=(const ALACCodec&) = delete;

    // Readable without the lock.
    const AudioCodecConfiguration& configuration() const { return configuration_; }
    // A decoder's are the defaults.
    const ALACEncoderSettings& encoderSettings() const { return encoderSettings_; }
    bool isEncoder() const;
    const std::string& queueLabel() const { return queue_.label(); }

    asio::awaitable<ALACAudioPacket> encode(PipelineAudioBlock block, std::optional<Instant> expiresAt);
    // Throws SpeakerDeadlineExceeded when `expiresAt` has been reached, PipelineError otherwise.
    ALACAudioPacket encodeInWorker(const PipelineAudioBlock& block, std::optional<Instant> expiresAt);

    asio::awaitable<PipelineAudioBlock> decode(ALACAudioPacket packet);
    PipelineAudioBlock decodeSerially(const ALACAudioPacket& packet);

    ALACCodecStatistics statistics() const;

private:
    struct Storage {
        JVALACEncoder* encoder = nullptr;
        JVALACDecoder* decoder = nullptr;
        ALACCodecStatistics statistics;
        std::vector<std::uint8_t> pcm;      // block × 6 bytes, compressed encoder only
        std::vector<std::uint8_t> encoded;  // block × 10 + 1 bytes, compressed encoder only
    };

    ALACCodec(AudioCodecConfiguration configuration, Storage storage, ALACEncoderSettings encoderSettings,
              const char* queueLabel, Dependencies dependencies);

    ALACAudioPacket encodeLocked(const PipelineAudioBlock& block, std::optional<Instant> expiresAt);
    PipelineAudioBlock decodeLocked(const ALACAudioPacket& packet);

    static asio::awaitable<ALACAudioPacket> encodeItem(std::shared_ptr<ALACCodec> self, PipelineAudioBlock block,
                                                       std::optional<Instant> expiresAt);
    static asio::awaitable<PipelineAudioBlock> decodeItem(std::shared_ptr<ALACCodec> self, ALACAudioPacket packet);

    const AudioCodecConfiguration configuration_;
    mutable std::mutex mutex_;
    Storage state_;
    const ALACEncoderSettings encoderSettings_;
    const Dependencies dependencies_;
    platform::SerialQueue queue_;
};

} // namespace jorvale
