#pragma once
// A speaker block dropped because its deadline passed, and the error the encoder throws for it.

#include <cstdint>
#include <exception>
#include <string_view>

namespace jorvale {

enum class SpeakerExpiryStage { encoding, network, datagramUnavailable };

constexpr std::string_view rawValue(SpeakerExpiryStage stage) {
    switch (stage) {
    case SpeakerExpiryStage::encoding: return "encoding";
    case SpeakerExpiryStage::network: return "network";
    case SpeakerExpiryStage::datagramUnavailable: return "datagramUnavailable";
    }
    return "encoding";
}

struct SpeakerExpiry {
    std::uint64_t epoch = 0;
    std::uint64_t frameIndex = 0;  // first frame of the block
    std::uint64_t frames = 0;
    SpeakerExpiryStage stage = SpeakerExpiryStage::encoding;

    bool operator==(const SpeakerExpiry&) const = default;
};

// Thrown when a block's deadline has passed before its encoding (or its write) started. It carries
// no user-facing text: callers turn it into a SpeakerExpiry.
class SpeakerDeadlineExceeded : public std::exception {
public:
    const char* what() const noexcept override { return "SpeakerDeadlineExceeded"; }
};

} // namespace jorvale
