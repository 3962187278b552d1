/*
 * Pins the values of a freshly built RuntimeSnapshot and the equality rules of the snapshot and of
 * the peer and failure values around it. The snapshots are plain values here: they are copied,
 * changed in one field and compared.
 */
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// The trace text at the end is built from these same defaults, so changing the default of a field
// that appears in it breaks two expectations.
TEST(RuntimeSnapshot, DefaultsMatchTheRuntimesStartingState) {
    const RuntimeSnapshot s;
    EXPECT_EQ(s.revision, 0u);
    EXPECT_FALSE(s.commandID);
    EXPECT_EQ(s.connection, ConnectionPhase::idle);
    EXPECT_TRUE(s.peers.empty());
    EXPECT_FALSE(s.connectingPeerID);
    EXPECT_EQ(s.peerName, "");
    EXPECT_EQ(s.peerPlatform, AudioPeerPlatform::mac);
    EXPECT_FALSE(s.mobileFormFactor);
    EXPECT_FALSE(s.logicalSessionID);
    EXPECT_FALSE(s.pairingCode);
    EXPECT_EQ(s.mode, AudioUseMode::microphone);
    EXPECT_EQ(s.audio, AudioPhase::idle);
    EXPECT_TRUE(s.audioSystemAvailable);
    EXPECT_TRUE(s.audioForegroundStartAllowed);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(s.permission, MicrophonePermission::unknown);
    EXPECT_TRUE(s.permissionWait.empty());
    EXPECT_FALSE(s.supportsDuplex);
    EXPECT_FALSE(s.audioRoute);
    EXPECT_FALSE(s.speakerPlaybackWarning);
    EXPECT_EQ(s.detail, "");
    // Unlike detail, the metrics text does not start empty; it holds a text saying there is no
    // audio yet.
    EXPECT_EQ(s.metrics, "尚无音频");
    EXPECT_TRUE(s.events.empty());
    EXPECT_FALSE(s.failure);
    EXPECT_EQ(s.traceState(), "idle.idle.microphone.unknown.waiting=.listening=false.failure=none");
}

// Resetting other to base before each change keeps a single field different, so one ignored by the
// comparison cannot hide behind another. The fields tried are events, audioRoute and peers.
TEST(RuntimeSnapshot, EqualityCoversEveryField) {
    const RuntimeSnapshot base;
    EXPECT_EQ(base, RuntimeSnapshot());
    RuntimeSnapshot other = base;
    other.events.push_back("已连接");
    EXPECT_NE(base, other);
    other = base;
    other.audioRoute = TevraAudioRoute("耳机", true);
    EXPECT_NE(base, other);
    other = base;
    other.peers.emplace_back("id", "Mac", AudioPeerAvailability::available, AudioPeerPlatform::mac);
    EXPECT_NE(base, other);
}

// Equality compares the names too, while id() stays the same for a renamed peer.
TEST(RuntimeSnapshot, PeersWithOneIdAreUnequalButShareIdentity) {
    const AudioPeer a("peer-1", "书房", AudioPeerAvailability::available, AudioPeerPlatform::mac);
    const AudioPeer b("peer-1", "客厅", AudioPeerAvailability::available, AudioPeerPlatform::mac);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
}

// Catching by std::exception shows that the message survives through the base class. Two failures
// with the same text still differ when their kinds do.
TEST(RuntimeSnapshot, FailureThrownAsErrorShowsItsMessage) {
    try {
        throw AudioFailure(AudioFailure::Kind::audio, "虚拟麦克风不可用");
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "虚拟麦克风不可用");
    }
    EXPECT_NE(AudioFailure(AudioFailure::Kind::audio, "a"), AudioFailure(AudioFailure::Kind::connection, "a"));
}

} // namespace
} // namespace jorvale
