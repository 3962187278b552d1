/*
 * Builds the capability list this side offers from its switches, and combines those switches with
 * the peer's list into one set of negotiated values. Offer and negotiation follow the same ladder
 * of ALAC lengths, where a longer block counts only if the shorter ones before it do. negotiate()
 * fills its result from top to bottom, and later fields rely on earlier ones, so the order of its
 * steps matters. The speaker helpers then pick the length for an epoch from that result. A
 * separate function derives the write deadline from link quality.
 */
#include "Shared/Networking/SessionCapabilities.h"

#include <algorithm>

#include "Platform/Foundation/UserDefaults.h"

namespace jorvale {

namespace {

// A missing list is treated like one without the entry, so callers need no check of their own.
bool contains(const std::optional<std::vector<std::string>>& list, std::string_view entry) {
    return list && std::find(list->begin(), list->end(), entry) != list->end();
}

} // namespace

// Two keys are worded as "disable" and inverted here: a false reading leaves long blocks and
// combined feedback on, while the other switches need a true one.
SessionSwitches SessionSwitches::fromUserDefaults(const platform::UserDefaults& defaults) {
    SessionSwitches s;
    s.alacLongBlocksEnabled = !defaults.boolForKey("disableLongALACBlocks");
    s.alacTwentyMillisecondBlocksEnabled = defaults.boolForKey("enableTwentyMillisecondALACBlocks");
    s.alacThirtyMillisecondBlocksEnabled = defaults.boolForKey("enableThirtyMillisecondALACBlocks");
    s.alignedSpeakerBlocksEnabled = defaults.boolForKey("enableAlignedSpeakerALACBlocks");
    s.twentyMillisecondDuplexSpeakerEnabled = defaults.boolForKey("enableTwentyMillisecondDuplexSpeaker");
    s.tenMillisecondDuplexSpeakerEnabled = defaults.boolForKey("enableTenMillisecondDuplexSpeaker");
    s.speaker448DuplexEnabled = defaults.boolForKey("enable448FrameDuplexSpeaker");
    s.speaker512DuplexEnabled = defaults.boolForKey("enable512FrameDuplexSpeaker");
    s.combinedSpeakerFeedbackEnabled = !defaults.boolForKey("disableCombinedSpeakerFeedback");
    s.speakerFragmentedMediaEnabled = defaults.boolForKey("enableFragmentedSpeakerMedia");
    s.speakerInlineEncodingEnabled = defaults.boolForKey("enableInlineSpeakerEncoding");
    s.uncompressedDuplexALACEnabled = defaults.boolForKey("enableUncompressedDuplexALAC");
    s.stereoResidualSpeakerALACEnabled = defaults.boolForKey("enableStereoResidualSpeakerALAC");
    return s;
}

// Each early return cuts off everything after it. With the 30 ms switch on but the 20 ms switch
// off, only the base entry and the 10 ms entry are offered. The four duplex lengths are
// independent of each other but need the whole ladder, aligned blocks included.
std::vector<std::string> SessionCapabilities::offeredALAC(const SessionSwitches& s) {
    std::vector<std::string> list{std::string(capability::alac)};
    if (!s.alacLongBlocksEnabled) return list;
    list.emplace_back(capability::alacT10);
    if (!s.alacTwentyMillisecondBlocksEnabled) return list;
    list.emplace_back(capability::alacT20);
    if (!s.alacThirtyMillisecondBlocksEnabled) return list;
    list.emplace_back(capability::alacT30);
    if (!s.alignedSpeakerBlocksEnabled) return list;
    list.emplace_back(capability::speakerAligned1280);
    if (s.twentyMillisecondDuplexSpeakerEnabled) list.emplace_back(capability::duplex960);
    if (s.tenMillisecondDuplexSpeakerEnabled) list.emplace_back(capability::duplex480);
    if (s.speaker448DuplexEnabled) list.emplace_back(capability::duplex448);
    if (s.speaker512DuplexEnabled) list.emplace_back(capability::duplex512);
    return list;
}

// Asks for the same two switches that put the 20 ms entry on the ALAC list, since negotiate()
// accepts fragmented media only from a peer that lists that entry.
bool SessionCapabilities::offersFragmentedSpeakerMedia(const SessionSwitches& s) {
    return s.speakerFragmentedMediaEnabled && s.alacLongBlocksEnabled && s.alacTwentyMillisecondBlocksEnabled;
}

std::vector<std::string> SessionCapabilities::offer(const SessionSwitches& s) {
    std::vector<std::string> list{std::string(capability::speakerPCM), std::string(capability::linkProbe)};
    for (std::string& entry : offeredALAC(s)) list.push_back(std::move(entry));
    list.emplace_back(capability::speakerDeadline);
    list.emplace_back(capability::speakerReceipt);
    if (s.combinedSpeakerFeedbackEnabled) list.emplace_back(capability::combinedFeedback);
    if (offersFragmentedSpeakerMedia(s)) list.emplace_back(capability::fragmentedMedia);
    list.emplace_back(capability::microphoneDeadline);
    list.emplace_back(capability::duplexAudio);
    list.emplace_back(capability::connectionAdmission);
    list.emplace_back(capability::sessionResume);
    list.emplace_back(capability::audioStopReceipt);
    return list;
}

// An absent list leaves the supports flags false and the block length at legacy. A Windows peer
// also stays at legacy, which in turn rules out aligned blocks and the shorter duplex lengths.
NegotiatedCapabilities SessionCapabilities::negotiate(const SessionSwitches& s,
                                                      const std::optional<std::vector<std::string>>& caps,
                                                      AudioPeerPlatform peerPlatform) {
    const bool notWindows = peerPlatform != AudioPeerPlatform::windows;
    const bool present = caps.has_value();
    NegotiatedCapabilities n;
    n.supportsALAC = contains(caps, capability::alac);
    n.supportsMicrophoneDeadline = n.supportsALAC && contains(caps, capability::microphoneDeadline);
    n.supportsSpeaker = contains(caps, capability::speakerPCM);
    // Receipts build on the speaker deadline, which itself needs both speaker PCM and ALAC.
    // Listing the receipt entry alone has no effect.
    bool receipts = false;
    if (n.supportsSpeaker && n.supportsALAC) {
        n.supportsDuplex = contains(caps, capability::duplexAudio);
        n.supportsSpeakerDeadline = contains(caps, capability::speakerDeadline);
        receipts = n.supportsSpeakerDeadline && contains(caps, capability::speakerReceipt);
    }
    n.supportsSpeakerReceipts = receipts;

    // Needs this side's switches, the receipts settled above and the peer's 20 ms entry. The
    // peer's 10 ms entry is not required on this path.
    bool fragmented = false;
    if (s.speakerFragmentedMediaEnabled && s.alacLongBlocksEnabled && n.supportsSpeakerReceipts &&
        s.alacTwentyMillisecondBlocksEnabled && present && notWindows && contains(caps, capability::fragmentedMedia)) {
        fragmented = contains(caps, capability::alacT20);
    }
    n.supportsSpeakerFragmentedMedia = fragmented;
    n.supportsSpeakerMediaDatagrams = fragmented;

    ALACBlockDuration length = ALACBlockDuration::legacy;
    // Fragmented media fixes the length at 20 ms, even if both sides could do 30 ms.
    if (fragmented) {
        length = ALACBlockDuration::twentyMilliseconds;
    } else if (n.supportsALAC && s.alacLongBlocksEnabled && present && notWindows && contains(caps, capability::alacT10)) {
        // The peer has to list each rung as well: one that lists the 10 and 30 ms entries but not
        // the 20 ms one gets 10 ms.
        length = ALACBlockDuration::tenMilliseconds;
        if (s.alacTwentyMillisecondBlocksEnabled && contains(caps, capability::alacT20)) {
            length = ALACBlockDuration::twentyMilliseconds;
            if (s.alacThirtyMillisecondBlocksEnabled && contains(caps, capability::alacT30)) {
                length = ALACBlockDuration::thirtyMilliseconds;
            }
        }
    }
    n.negotiatedALACBlockDuration = length;
    n.sendingALACBlockDuration = length;

    // The 30 ms condition carries the platform rule with it, because that length is reached only
    // for a peer that is not on Windows.
    n.supportsAlignedSpeakerBlocks = s.alignedSpeakerBlocksEnabled && n.supportsSpeakerReceipts && present &&
                                     length == ALACBlockDuration::thirtyMilliseconds &&
                                     !n.supportsSpeakerMediaDatagrams && contains(caps, capability::speakerAligned1280);
    n.supportsProgressDatagrams = false;
    // Excluded together with media datagrams, so a fragmented session has no combined feedback.
    n.supportsCombinedSpeakerFeedback = s.combinedSpeakerFeedbackEnabled && n.supportsSpeakerReceipts &&
                                        !n.supportsSpeakerMediaDatagrams && present && notWindows &&
                                        contains(caps, capability::combinedFeedback);

    // All three are required, so a shorter duplex length implies aligned blocks and a 30 ms
    // negotiated length. The first match wins: if both sides have 512 and 480 enabled, 512 is
    // taken. With no match the value stays empty.
    if (n.supportsAlignedSpeakerBlocks && n.supportsCombinedSpeakerFeedback && n.supportsDuplex) {
        // The Mac's order of preference, whatever order the peer listed them in.
        if (s.speaker512DuplexEnabled && contains(caps, capability::duplex512)) {
            n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::speaker512;
        } else if (s.speaker448DuplexEnabled && contains(caps, capability::duplex448)) {
            n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::speaker448;
        } else if (s.tenMillisecondDuplexSpeakerEnabled && contains(caps, capability::duplex480)) {
            n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::tenMilliseconds;
        } else if (s.twentyMillisecondDuplexSpeakerEnabled && contains(caps, capability::duplex960)) {
            n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::twentyMilliseconds;
        }
    }
    n.supportsLinkProbe = contains(caps, capability::linkProbe);
    n.admissionOffered = contains(caps, capability::connectionAdmission);
    // Resume counts only together with connection admission; a peer that lists resume alone does
    // not get it.
    n.supportsSessionResume = n.admissionOffered && contains(caps, capability::sessionResume);
    n.supportsAudioStopReceipt = contains(caps, capability::audioStopReceipt);
    return n;
}

// The shorter length wins during duplex, then the aligned one, then the negotiated one. With 30 ms
// negotiated, aligned blocks and 448 as the shorter length, an epoch with duplex sends 448 and one
// without sends 1280.
ALACBlockDuration SessionCapabilities::speakerSendDuration(const NegotiatedCapabilities& n,
                                                           std::optional<std::uint64_t> duplexEpoch) {
    const bool thirty = n.sendingALACBlockDuration == ALACBlockDuration::thirtyMilliseconds;
    if (duplexEpoch && thirty && n.negotiatedShorterDuplexSpeakerDuration) {
        return *n.negotiatedShorterDuplexSpeakerDuration;
    }
    if (thirty && n.supportsAlignedSpeakerBlocks) return ALACBlockDuration::speakerAligned1280;
    return n.sendingALACBlockDuration;
}

// Empty outside duplex, below 30 ms, or when no shorter length was negotiated. Unlike
// speakerSendDuration(), it does not fall back to another length.
std::optional<ALACBlockDuration> SessionCapabilities::shorterDuplexSpeakerDuration(
    const NegotiatedCapabilities& n, std::optional<std::uint64_t> duplexEpoch) {
    if (duplexEpoch && n.sendingALACBlockDuration == ALACBlockDuration::thirtyMilliseconds) {
        return n.negotiatedShorterDuplexSpeakerDuration;
    }
    return std::nullopt;
}

// A better link gets a shorter deadline: a score of 80 gives 2 s, 79 and 45 give 3 s, and 44 gives
// 4 s. Until pairing is ready and three samples exist, or when there is no score, the middle value
// of 3 s applies.
Duration sessionWriteDeadline(bool pairingReady, const LinkQualityMonitor& link) {
    if (!pairingReady || link.samples.size() < 3) return Duration::seconds(3);
    std::optional<int> score = link.score();
    if (!score) return Duration::seconds(3);
    if (*score >= 80) return Duration::seconds(2);
    if (*score >= 45) return Duration::seconds(3);
    return Duration::seconds(4);
}

} // namespace jorvale
