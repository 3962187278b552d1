#pragma once
// One control exchange between the receiver and the mobile peer: a JSON object with a required "kind" and up to 23
// optional keys, carried as the payload of one kind-1 transport frame.
//
// Encoding writes "kind" first and then each present field in declaration order; an absent field writes no key
// (never null). Decoding is strict: any malformed value fails the whole message; missing or null keys are
// absent; unknown keys are ignored. Messages are plain values.

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/RawEnum.h"
#include "Shared/Protocol/AdmissionDecision.h"
#include "Shared/Protocol/AdmissionRequest.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"
#include "Shared/Protocol/ControlMessageDecodingError.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jorvale {

struct ControlMessage {
    class Kind : public RawEnum<Kind> {
    public:
        // Declaration order is the order the session dispatches in; it is never sent.
        enum Case : std::uint8_t {
            hello, approve, format, stop, ping, codecReady, speakerStart, speakerReady, speakerProgress,
            speakerStop, speakerReceipt, duplexRequest, duplexStart, duplexStop, duplexMicrophoneReady,
            duplexRoute, admissionResult, sessionEnd, sessionAudioStop, sessionPathChange, sessionAudioStopped,
        };
        static constexpr std::size_t caseCount = 21;

        // Raw values: exactly the kinds' names (case-sensitive); absent for any other text.
        static constexpr std::array<std::string_view, caseCount> kCaseNames{
            "hello", "approve", "format", "stop", "ping", "codecReady", "speakerStart", "speakerReady",
            "speakerProgress", "speakerStop", "speakerReceipt", "duplexRequest", "duplexStart", "duplexStop",
            "duplexMicrophoneReady", "duplexRoute", "admissionResult", "sessionEnd", "sessionAudioStop",
            "sessionPathChange", "sessionAudioStopped"};
        using RawEnum::RawEnum;
    };

    Kind kind = Kind::ping;
    std::optional<std::string> name;
    std::optional<std::vector<std::uint8_t>> publicKey;
    std::optional<std::vector<std::uint8_t>> signature;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint64_t> session;
    std::optional<std::vector<std::string>> capabilities;
    std::optional<std::uint8_t> channels;
    std::optional<std::uint64_t> playedFrames;
    std::optional<std::uint64_t> receivedThrough;
    std::optional<std::string> reason;
    std::optional<bool> audioFailed;
    std::optional<AudioCodecConfiguration> codec;
    std::optional<std::uint16_t> progressPort;
    std::optional<std::uint16_t> mediaPort;
    std::optional<std::uint64_t> duplex;
    std::optional<bool> routeUsesHeadphones;
    std::optional<UUID> logicalSessionID;
    std::optional<bool> resumingSession;
    std::optional<AudioUseMode> resumeAudio;
    std::optional<AdmissionRequest> admissionRequest;
    std::optional<AdmissionDecision> admissionDecision;
    // Plain text, not enumerations: the receiver interprets unexpected values itself.
    std::optional<std::string> platform;
    std::optional<std::string> mobileFormFactor;

    // Compact UTF-8 JSON text. Cannot fail.
    std::string encoded() const;
    std::vector<std::uint8_t> encodedBytes() const;

    // Throws ControlMessageDecodingError.
    static ControlMessage decode(std::span<const std::uint8_t> json);
    static ControlMessage decode(std::string_view json);

    bool operator==(const ControlMessage&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ControlMessage& message);

} // namespace jorvale
