/*
 * Checks how a session's optional features are offered and agreed. A set of switches yields an
 * ordered list of capability names; the same switches with the peer's list and platform yield a
 * negotiated result, from which the speaker block lengths are then read. Table rows start from
 * default values and edit them through a lambda, so a row shows just what differs. The last two
 * tests cover the write deadline and the switches loaded from stored user defaults.
 */
#include "Shared/Networking/SessionCapabilities.h"

#include <gtest/gtest.h>

#include "Platform/Foundation/UserDefaults.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

using Caps = std::vector<std::string>;

// Serves as the list of a peer with default switches. Names that are off by default, such as the
// 512-frame duplex one, are missing here, so rows that need them append them.
Caps everything() { return SessionCapabilities::offer(SessionSwitches{}); }

TEST(SessionCapabilitiesTests, DefaultOfferIsTheReceiversList) {
    const Caps expected{"speaker-pcm-v2",
                        "link-probe-v1",
                        "audio-alac-s24-v1",
                        "audio-alac-s24-t10",
                        "audio-alac-s24-t20",
                        "audio-alac-s24-t30",
                        "speaker-alac-s24-1280-v1",
                        "speaker-alac-s24-960-duplex-v1",
                        "speaker-alac-s24-480-duplex-v1",
                        "speaker-deadline-v1",
                        "speaker-receipt-v1",
                        "speaker-combined-feedback-v1",
                        "microphone-deadline-v1",
                        "duplex-audio-v1",
                        "connection-admission-v1",
                        "session-resume-v1",
                        "session-audio-stop-receipt-v1"};
    EXPECT_EQ(SessionCapabilities::offer(SessionSwitches{}), expected);
}

// The ALAC names form a chain: long blocks, 20 ms, 30 ms, aligned blocks. In the first four rows a
// switch turned off ends the list at its place, so 20 ms off also loses t30 and the speaker names.
// The 960-frame duplex entry is not a link of that chain: in the last row it alone disappears, 480
// stays, and 448 and 512 follow in that order.
TEST(SessionCapabilitiesTests, SwitchThatStopsTheALACListDropsEveryLaterEntry) {
    struct Row {
        const char* name;
        std::function<void(SessionSwitches&)> change;
        Caps alac;
    };
    const std::vector<Row> rows{
        {"long blocks off", [](SessionSwitches& s) { s.alacLongBlocksEnabled = false; }, {"audio-alac-s24-v1"}},
        {"20 ms off", [](SessionSwitches& s) { s.alacTwentyMillisecondBlocksEnabled = false; },
         {"audio-alac-s24-v1", "audio-alac-s24-t10"}},
        {"30 ms off", [](SessionSwitches& s) { s.alacThirtyMillisecondBlocksEnabled = false; },
         {"audio-alac-s24-v1", "audio-alac-s24-t10", "audio-alac-s24-t20"}},
        {"aligned off", [](SessionSwitches& s) { s.alignedSpeakerBlocksEnabled = false; },
         {"audio-alac-s24-v1", "audio-alac-s24-t10", "audio-alac-s24-t20", "audio-alac-s24-t30"}},
        {"512 and 448 on, 960 off",
         [](SessionSwitches& s) {
             s.speaker512DuplexEnabled = true;
             s.speaker448DuplexEnabled = true;
             s.twentyMillisecondDuplexSpeakerEnabled = false;
         },
         {"audio-alac-s24-v1", "audio-alac-s24-t10", "audio-alac-s24-t20", "audio-alac-s24-t30",
          "speaker-alac-s24-1280-v1", "speaker-alac-s24-480-duplex-v1", "speaker-alac-s24-448-duplex-v1",
          "speaker-alac-s24-512-duplex-v1"}},
    };
    for (const Row& row : rows) {
        SessionSwitches s;
        row.change(s);
        EXPECT_EQ(SessionCapabilities::offeredALAC(s), row.alac) << row.name;
    }
}

// One switch is enough at first because the others are on by default. It stays on for the second
// half, so the name vanishes there solely because 20 ms blocks are off.
TEST(SessionCapabilitiesTests, FragmentedMediaIsOfferedOnlyWithItsThreeSwitches) {
    SessionSwitches s;
    s.speakerFragmentedMediaEnabled = true;
    Caps offer = SessionCapabilities::offer(s);
    EXPECT_NE(std::find(offer.begin(), offer.end(), "speaker-media-alac-t20-fragments-v2"), offer.end());
    s.alacTwentyMillisecondBlocksEnabled = false;
    offer = SessionCapabilities::offer(s);
    EXPECT_EQ(std::find(offer.begin(), offer.end(), "speaker-media-alac-t20-fragments-v2"), offer.end());
}

// The caps field is optional so that a row can describe a peer that sent no list at all. The
// expect function receives a default result and sets what should differ; whatever it leaves alone
// is checked to be still at its default.
struct NegotiationRow {
    const char* name;
    std::optional<Caps> caps;
    AudioPeerPlatform platform = AudioPeerPlatform::mac;
    std::function<void(SessionSwitches&)> change = [](SessionSwitches&) {};
    std::function<void(NegotiatedCapabilities&)> expect;
};

// Several rows give the peer a name whose prerequisite is missing and expect it to be ignored:
// duplex and the speaker deadline count for nothing without ALAC, receipts need the speaker
// deadline, and resume needs admission. The stop receipt is accepted alone.
TEST(SessionCapabilitiesTests, NegotiationTable) {
    const std::vector<NegotiationRow> rows{
        {"no capabilities", std::nullopt, AudioPeerPlatform::mac, [](SessionSwitches&) {},
         [](NegotiatedCapabilities&) {}},
        {"everything, default switches", everything(), AudioPeerPlatform::mac, [](SessionSwitches&) {},
         [](NegotiatedCapabilities& n) {
             n.supportsALAC = n.supportsMicrophoneDeadline = n.supportsSpeaker = n.supportsDuplex = true;
             n.supportsSpeakerDeadline = n.supportsSpeakerReceipts = true;
             n.negotiatedALACBlockDuration = n.sendingALACBlockDuration = ALACBlockDuration::thirtyMilliseconds;
             n.supportsAlignedSpeakerBlocks = n.supportsCombinedSpeakerFeedback = true;
             // Of the two duplex lengths in both lists, 960 frames (20 ms) and 480 frames (10 ms),
             // the shorter is chosen.
             n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::tenMilliseconds;
             n.supportsLinkProbe = n.admissionOffered = n.supportsSessionResume = n.supportsAudioStopReceipt = true;
         }},
        {"everything with 512 switched on",
         [] {
             Caps c = everything();
             c.push_back("speaker-alac-s24-512-duplex-v1");
             return c;
         }(),
         AudioPeerPlatform::mac, [](SessionSwitches& s) { s.speaker512DuplexEnabled = true; },
         [](NegotiatedCapabilities& n) {
             n.supportsALAC = n.supportsMicrophoneDeadline = n.supportsSpeaker = n.supportsDuplex = true;
             n.supportsSpeakerDeadline = n.supportsSpeakerReceipts = true;
             n.negotiatedALACBlockDuration = n.sendingALACBlockDuration = ALACBlockDuration::thirtyMilliseconds;
             n.supportsAlignedSpeakerBlocks = n.supportsCombinedSpeakerFeedback = true;
             // 512 frames win over 480 although 480 is still in both lists, so the choice is not
             // simply the shortest length.
             n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::speaker512;
             n.supportsLinkProbe = n.admissionOffered = n.supportsSessionResume = n.supportsAudioStopReceipt = true;
         }},
        {"speaker and duplex without ALAC", Caps{"speaker-pcm-v2", "duplex-audio-v1", "speaker-deadline-v1"},
         AudioPeerPlatform::mac, [](SessionSwitches&) {}, [](NegotiatedCapabilities& n) { n.supportsSpeaker = true; }},
        {"receipt without deadline", Caps{"speaker-pcm-v2", "audio-alac-s24-v1", "speaker-receipt-v1"},
         AudioPeerPlatform::mac, [](SessionSwitches&) {},
         [](NegotiatedCapabilities& n) { n.supportsSpeaker = n.supportsALAC = true; }},
        {"t20 and t30 without t10", Caps{"audio-alac-s24-v1", "audio-alac-s24-t20", "audio-alac-s24-t30"},
         AudioPeerPlatform::mac, [](SessionSwitches&) {}, [](NegotiatedCapabilities& n) { n.supportsALAC = true; }},
        {"t10 and t30 without t20", Caps{"audio-alac-s24-v1", "audio-alac-s24-t10", "audio-alac-s24-t30"},
         AudioPeerPlatform::mac, [](SessionSwitches&) {},
         [](NegotiatedCapabilities& n) {
             // The climb through the block lengths stops at the first gap: t10 is there, t20 is
             // not, so t30 is not reached. With t10 itself missing, as in the row before, no long
             // duration is set.
             n.supportsALAC = true;
             n.negotiatedALACBlockDuration = n.sendingALACBlockDuration = ALACBlockDuration::tenMilliseconds;
         }},
        {"windows peer", everything(), AudioPeerPlatform::windows, [](SessionSwitches&) {},
         [](NegotiatedCapabilities& n) {
             // The list is the same as the Mac peer's, but block durations, aligned blocks, the
             // shorter duplex length and combined feedback stay at their defaults because of the
             // platform alone.
             n.supportsALAC = n.supportsMicrophoneDeadline = n.supportsSpeaker = n.supportsDuplex = true;
             n.supportsSpeakerDeadline = n.supportsSpeakerReceipts = true;
             n.supportsLinkProbe = n.admissionOffered = n.supportsSessionResume = n.supportsAudioStopReceipt = true;
         }},
        {"fragmented media beats 30 ms", [] {
             Caps c = everything();
             c.push_back("speaker-media-alac-t20-fragments-v2");
             return c;
         }(),
         AudioPeerPlatform::mac, [](SessionSwitches& s) { s.speakerFragmentedMediaEnabled = true; },
         [](NegotiatedCapabilities& n) {
             n.supportsALAC = n.supportsMicrophoneDeadline = n.supportsSpeaker = n.supportsDuplex = true;
             n.supportsSpeakerDeadline = n.supportsSpeakerReceipts = true;
             n.supportsSpeakerFragmentedMedia = n.supportsSpeakerMediaDatagrams = true;
             // Fragmented media holds the blocks at 20 ms even though t30 is in both lists.
             // Aligned blocks, combined feedback and the shorter duplex length stay unset as well.
             n.negotiatedALACBlockDuration = n.sendingALACBlockDuration = ALACBlockDuration::twentyMilliseconds;
             n.supportsLinkProbe = n.admissionOffered = n.supportsSessionResume = n.supportsAudioStopReceipt = true;
         }},
        {"resume without admission, stop receipt alone", Caps{"session-resume-v1", "session-audio-stop-receipt-v1"},
         AudioPeerPlatform::mac, [](SessionSwitches&) {},
         [](NegotiatedCapabilities& n) { n.supportsAudioStopReceipt = true; }},
    };
    for (const NegotiationRow& row : rows) {
        SessionSwitches s;
        row.change(s);
        NegotiatedCapabilities expected;
        row.expect(expected);
        EXPECT_EQ(SessionCapabilities::negotiate(s, row.caps, row.platform), expected) << row.name;
    }
}

TEST(SessionCapabilitiesTests, SpeakerBlockLengthFollowsTheDuplexEpoch) {
    NegotiatedCapabilities n = SessionCapabilities::negotiate(SessionSwitches{}, everything(), AudioPeerPlatform::mac);
    // Without a duplex epoch the aligned block is sent; with one, the agreed shorter length takes
    // over. If no shorter length was agreed, the aligned block is kept during an epoch too.
    EXPECT_EQ(SessionCapabilities::speakerSendDuration(n, std::nullopt), ALACBlockDuration::speakerAligned1280);
    EXPECT_EQ(SessionCapabilities::speakerSendDuration(n, 4), ALACBlockDuration::tenMilliseconds);
    EXPECT_EQ(SessionCapabilities::shorterDuplexSpeakerDuration(n, std::nullopt), std::nullopt);
    EXPECT_EQ(SessionCapabilities::shorterDuplexSpeakerDuration(n, 4), ALACBlockDuration::tenMilliseconds);
    n.negotiatedShorterDuplexSpeakerDuration.reset();
    EXPECT_EQ(SessionCapabilities::speakerSendDuration(n, 4), ALACBlockDuration::speakerAligned1280);
    // The result still says that aligned blocks are supported and that a shorter length is agreed,
    // yet both are passed over once the sending duration is 20 ms instead of the 30 ms negotiated
    // above.
    n.sendingALACBlockDuration = ALACBlockDuration::twentyMilliseconds;
    n.negotiatedShorterDuplexSpeakerDuration = ALACBlockDuration::tenMilliseconds;
    EXPECT_EQ(SessionCapabilities::speakerSendDuration(n, 4), ALACBlockDuration::twentyMilliseconds);
    EXPECT_EQ(SessionCapabilities::shorterDuplexSpeakerDuration(n, 4), std::nullopt);
}

TEST(SessionCapabilitiesTests, WriteDeadlineByPairingAndLinkScore) {
    struct Row {
        bool ready;
        std::vector<int> samples;
        std::int64_t seconds;
    };
    // An unready pairing or fewer than three samples gives 3 seconds, even with samples of 100.
    // Otherwise a good link gets less time and a poor one more: 100, 75, 65 (mean 80) gives 2,
    // three times 45 gives 3, and lowering one of those to 44 gives 4.
    const std::vector<Row> rows{
        {false, {100, 100, 100}, 3}, {true, {}, 3},          {true, {100, 100}, 3},       {true, {100, 75, 65}, 2},
        {true, {45, 45, 45}, 3},     {true, {45, 45, 44}, 4}, {true, {100, 100, 100}, 2}, {true, {0, 0, 0}, 4},
    };
    for (const Row& row : rows) {
        LinkQualityMonitor link;
        link.samples = row.samples;
        EXPECT_EQ(sessionWriteDeadline(row.ready, link), Duration::seconds(row.seconds))
            << row.ready << " score " << link.score().value_or(-1);
    }
}

TEST(SessionCapabilitiesTests, SwitchesComeFromTheUserDefaults) {
    testing::TemporaryFolder folder;
    platform::UserDefaults defaults("session-test", folder.path());
    const SessionSwitches bare = SessionSwitches::fromUserDefaults(defaults);
    // An empty store is not equal to SessionSwitches{}: the switches come out off, apart from the
    // two set below, which are on unless the store says otherwise.
    SessionSwitches onlyNegations{};
    onlyNegations = SessionSwitches{false, false, false, false, false, false, false, false, false, false,
                                    false, false, false};
    onlyNegations.alacLongBlocksEnabled = true;
    onlyNegations.combinedSpeakerFeedbackEnabled = true;
    EXPECT_EQ(bare, onlyNegations);
    // The key has the opposite sense of the field, so storing true turns long blocks off.
    defaults.setBool("disableLongALACBlocks", true);
    defaults.setBool("enable512FrameDuplexSpeaker", true);
    const SessionSwitches changed = SessionSwitches::fromUserDefaults(defaults);
    EXPECT_FALSE(changed.alacLongBlocksEnabled);
    EXPECT_TRUE(changed.speaker512DuplexEnabled);
}

} // namespace
} // namespace jorvale
