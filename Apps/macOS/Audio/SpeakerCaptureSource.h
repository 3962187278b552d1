#pragma once
// What the speaker sender sees of a capture (the virtual speaker's, or a test's own), and the sender's
// single-holder gate of it. Every member of a source is awaited from the sender's strand and runs on the
// source's own executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Apps/macOS/Audio/SpeakerCaptureValues.h"

namespace jorvale {

// What the speaker sender sees of a capture.
class SpeakerCaptureSource {
public:
    virtual ~SpeakerCaptureSource() = default;
    virtual asio::awaitable<void> start(bool retainingExpiryHeadroom, bool useSharedPCM) = 0;
    virtual asio::awaitable<void> start(bool retainingExpiryHeadroom) = 0;
    virtual asio::awaitable<void> discard() = 0;
    virtual asio::awaitable<void> promotePreparedSharedPCM() = 0;
    virtual asio::awaitable<void> prepareDeviceTap() = 0;
    virtual asio::awaitable<void> applyBufferProfile() = 0;
    virtual asio::awaitable<std::uint64_t> queuedFrames() = 0;
    virtual asio::awaitable<std::uint64_t> trim(std::uint32_t keeping) = 0;
    virtual asio::awaitable<std::uint64_t> discardExpired() = 0;
    struct CreditRecoveryDrops {
        std::uint64_t expired = 0;
        std::uint64_t reserve = 0;
    };
    virtual asio::awaitable<CreditRecoveryDrops> discardOnCreditRecovery() = 0;
    virtual asio::awaitable<std::string> diagnostics() = 0;
    virtual asio::awaitable<std::optional<SpeakerCaptureBlock>> read(std::uint32_t frames, bool allowCaptureGaps) = 0;
    virtual asio::awaitable<SpeakerCaptureRead> readForSend(std::uint32_t frames, bool allowCaptureGaps,
                                                            bool predictsWait, AudioCaptureRetry::Window waitWindow,
                                                            bool discardExpiredBeforeRead) = 0;
    virtual asio::awaitable<void> stop() = 0;
};

// The sender's single-holder gate of the capture.
struct SpeakerCaptureOwner {
    std::shared_ptr<SpeakerCaptureSource> capture;
    std::optional<std::string> stopFailure;

    // Throws MicError with the held capture's stop failure, or "扬声器采集仍在使用", while one is held.
    std::shared_ptr<SpeakerCaptureSource> acquire(const std::function<std::shared_ptr<SpeakerCaptureSource>()>& make);
    // After the held capture's stop: success releases it; a failure keeps it with its text.
    void stopped(const std::shared_ptr<SpeakerCaptureSource>& which, const std::optional<std::string>& failure);
};

} // namespace jorvale
