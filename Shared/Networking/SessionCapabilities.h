#pragma once
// What a session offers in its hello and what it agreed on from the peer's: the configuration switches fixed
// when a session is built, the Mac's capability list, the negotiation of the peer's list, the speaker block
// lengths derived from it and the write deadline a frame gets. Pure functions of their inputs; callable from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/Protocol/ALACBlockDuration.h"
#include "Shared/Protocol/LinkQualityMonitor.h"

namespace jorvale::platform {
class UserDefaults;
}

namespace jorvale {

// The capability strings of the hello, exactly as both ends write them.
namespace capability {
inline constexpr std::string_view speakerPCM = "speaker-pcm-v2";
inline constexpr std::string_view linkProbe = "link-probe-v1";
inline constexpr std::string_view alac = "audio-alac-s24-v1";
inline constexpr std::string_view alacT10 = "audio-alac-s24-t10";
inline constexpr std::string_view alacT20 = "audio-alac-s24-t20";
inline constexpr std::string_view alacT30 = "audio-alac-s24-t30";
inline constexpr std::string_view speakerAligned1280 = "speaker-alac-s24-1280-v1";
inline constexpr std::string_view duplex960 = "speaker-alac-s24-960-duplex-v1";
inline constexpr std::string_view duplex480 = "speaker-alac-s24-480-duplex-v1";
inline constexpr std::string_view duplex448 = "speaker-alac-s24-448-duplex-v1";
inline constexpr std::string_view duplex512 = "speaker-alac-s24-512-duplex-v1";
inline constexpr std::string_view speakerDeadline = "speaker-deadline-v1";
inline constexpr std::string_view speakerReceipt = "speaker-receipt-v1";
inline constexpr std::string_view combinedFeedback = "speaker-combined-feedback-v1";
inline constexpr std::string_view fragmentedMedia = "speaker-media-alac-t20-fragments-v2";
inline constexpr std::string_view microphoneDeadline = "microphone-deadline-v1";
inline constexpr std::string_view duplexAudio = "duplex-audio-v1";
inline constexpr std::string_view connectionAdmission = "connection-admission-v1";
inline constexpr std::string_view sessionResume = "session-resume-v1";
inline constexpr std::string_view audioStopReceipt = "session-audio-stop-receipt-v1";
} // namespace capability

// The thirteen switches a session reads from the user defaults when it is built. The member defaults are the
// effective defaults of the receiving service (what the application registers at launch).
struct SessionSwitches {
    bool alacLongBlocksEnabled = true;                 // not "disableLongALACBlocks"
    bool alacTwentyMillisecondBlocksEnabled = true;    // "enableTwentyMillisecondALACBlocks"
    bool alacThirtyMillisecondBlocksEnabled = true;    // "enableThirtyMillisecondALACBlocks"
    bool alignedSpeakerBlocksEnabled = true;           // "enableAlignedSpeakerALACBlocks"
    bool twentyMillisecondDuplexSpeakerEnabled = true; // "enableTwentyMillisecondDuplexSpeaker"
    bool tenMillisecondDuplexSpeakerEnabled = true;    // "enableTenMillisecondDuplexSpeaker"
    bool speaker448DuplexEnabled = false;              // "enable448FrameDuplexSpeaker"
    bool speaker512DuplexEnabled = false;              // "enable512FrameDuplexSpeaker"
    bool combinedSpeakerFeedbackEnabled = true;        // not "disableCombinedSpeakerFeedback"
    bool speakerFragmentedMediaEnabled = false;        // "enableFragmentedSpeakerMedia"
    bool speakerInlineEncodingEnabled = false;         // "enableInlineSpeakerEncoding"
    bool uncompressedDuplexALACEnabled = true;         // "enableUncompressedDuplexALAC"
    bool stereoResidualSpeakerALACEnabled = false;     // "enableStereoResidualSpeakerALAC"

    // Reads the keys now; a key that is neither stored nor registered reads as false.
    static SessionSwitches fromUserDefaults(const platform::UserDefaults& defaults);

    bool operator==(const SessionSwitches&) const = default;
};

// What the peer's hello switched on for the rest of the connection. Construction values: all false, legacy
// blocks, no shorter duplex length.
struct NegotiatedCapabilities {
    bool supportsALAC = false;
    bool supportsMicrophoneDeadline = false;
    bool supportsSpeaker = false;
    bool supportsDuplex = false;
    bool supportsSpeakerDeadline = false;
    bool supportsSpeakerReceipts = false;
    bool supportsSpeakerFragmentedMedia = false;
    bool supportsSpeakerMediaDatagrams = false;
    ALACBlockDuration negotiatedALACBlockDuration = ALACBlockDuration::legacy;
    ALACBlockDuration sendingALACBlockDuration = ALACBlockDuration::legacy;
    bool supportsAlignedSpeakerBlocks = false;
    bool supportsProgressDatagrams = false;
    bool supportsCombinedSpeakerFeedback = false;
    std::optional<ALACBlockDuration> negotiatedShorterDuplexSpeakerDuration;
    bool supportsLinkProbe = false;
    // The peer offered the admission exchange (kept for the hello's admission step).
    bool admissionOffered = false;
    bool supportsSessionResume = false;
    bool supportsAudioStopReceipt = false;

    bool operator==(const NegotiatedCapabilities&) const = default;
};

class SessionCapabilities {
public:
    SessionCapabilities() = delete;

    // The ALAC part of the offer: each block-length switch that is off ends the list there.
    static std::vector<std::string> offeredALAC(const SessionSwitches& switches);
    static bool offersFragmentedSpeakerMedia(const SessionSwitches& switches);
    // The whole list of the Mac's hello, in its order.
    static std::vector<std::string> offer(const SessionSwitches& switches);

    // The negotiation of the peer's list (absent: as empty, and every test of the list fails).
    static NegotiatedCapabilities negotiate(const SessionSwitches& switches,
                                            const std::optional<std::vector<std::string>>& peer,
                                            AudioPeerPlatform peerPlatform);

    // The block length the speaker direction is encoded with, following the duplex epoch.
    static ALACBlockDuration speakerSendDuration(const NegotiatedCapabilities& negotiated,
                                                 std::optional<std::uint64_t> duplexEpoch);
    static std::optional<ALACBlockDuration> shorterDuplexSpeakerDuration(const NegotiatedCapabilities& negotiated,
                                                                         std::optional<std::uint64_t> duplexEpoch);
};

// How long a written frame may wait for its send completion before the link counts as lost: 3 s until pairing
// is ready or while fewer than three link samples exist; then 2 s from a score of 80, 3 s from 45, 4 s below.
Duration sessionWriteDeadline(bool pairingReady, const LinkQualityMonitor& link);

} // namespace jorvale
