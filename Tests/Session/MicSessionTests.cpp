// A session against a scripted peer over real TLS 1.3 on loopback.
#include "Shared/Networking/MicSession.h"

#include <gtest/gtest.h>

#include "Shared/Pipeline/ALACCodec.h"
#include "Shared/Protocol/AdmissionEnded.h"
#include "Shared/Protocol/LinkReadinessError.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Tests/Session/Support/SessionHarness.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

using testing::ScriptedMicPeer;
using testing::SessionHarness;
using K = ControlMessage::Kind;

// The harness keeps the peers and the runs. Most tests follow one pattern: connect a peer, start a
// run on it, wait for the session's hello, and then let the peer answer or stay silent.
class MicSessionTests : public ::testing::Test {
protected:
    SessionHarness h;

    ControlMessage approve() {
        ControlMessage message;
        message.kind = K::approve;
        return message;
    }

    // Reduces the event log to the four callbacks that belong to the end of a run, in the order in
    // which they came. Comparing the whole list finds a wrong order as well as a missing or
    // repeated callback.
    std::vector<std::string> endOfRun() const {
        std::vector<std::string> tail;
        for (const std::string& e : h.events) {
            if (e == "onTransportLoss" || e == "onClosing" || e == "onBeforeDiagnosticClose" || e == "onDisconnect") {
                tail.push_back(e);
            }
        }
        return tail;
    }
};

TEST_F(MicSessionTests, HelloIsSignedOverTheBindingAndAdmissionIsAnswered) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::hello) == 1; }));
    const ControlMessage hello = *peer.control(K::hello);
    EXPECT_EQ(hello.name, std::optional<std::string>("测试 Mac"));
    ASSERT_TRUE(hello.publicKey && hello.signature);
    // The binding is taken from the peer's end of the TLS connection, so the check succeeds only
    // if both ends derived the same value from the channel.
    EXPECT_TRUE(PairingIdentity::verify(*hello.publicKey, *hello.signature, peer.channelBinding()));
    EXPECT_EQ(hello.capabilities, SessionCapabilities::offer(SessionSwitches{}));
    EXPECT_FALSE(hello.platform);

    peer.send(peer.hello());
    // Waits for both, since the answer travels over the network while the code arrives through a
    // callback, and neither is certain to be seen first.
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::admissionResult) == 1 && !h.pairingCodes.empty(); }));
    const ControlMessage result = *peer.control(K::admissionResult);
    ASSERT_TRUE(result.admissionDecision);
    EXPECT_TRUE(result.admissionDecision->accepted);
    // Both ends derive the same code from the binding and the two keys.
    EXPECT_EQ(h.pairingCodes.front(), PairingIdentity::code(peer.channelBinding(), peer.publicKey(), *hello.publicKey));
    EXPECT_EQ(run.session->verifiedName(), "测试手机");
    EXPECT_EQ(h.events.front(), "admitSession");
    EXPECT_EQ(h.count("onPeerIdentified:测试手机"), 1u);
    ASSERT_FALSE(h.statuses.empty());
    // rfind with position 0 tests for a prefix. The rest of the text describes the actual path and
    // is left open.
    EXPECT_EQ(h.statuses.front().rfind("TLS/TCP 连接路径：", 0), 0u);
}

// The harness's waits move no session time: the clock ends a peer that never says hello at the session's 2 s
// admission limit, but a peer whose hello takes longer than that in real time (as a loaded machine may make
// any network step) is still admitted.
TEST_F(MicSessionTests, RealTimeSpentInANetworkStepIsNoSessionTime) {
    ScriptedMicPeer& silent = h.connectPeer();
    SessionHarness::Run& silentRun = h.start(silent);
    ASSERT_TRUE(h.eventually([&] { return silent.count(K::hello) == 1; }));
    // Here the clock is moved on purpose: 3 s of session time is enough to pass the 2 s admission
    // limit.
    ASSERT_TRUE(h.fastForward([&] { return silent.ended(); }, Duration::seconds(3)))
        << "the admission limit ends a peer that never says hello";
    // The peer may see the connection close before the run has wound down, so the end of the run
    // is awaited separately before the next peer connects.
    ASSERT_TRUE(h.eventually([&] { return *silentRun.finished; }));

    ScriptedMicPeer& slow = h.connectPeer();
    h.start(slow);
    ASSERT_TRUE(h.eventually([&] { return slow.count(K::hello) == 1; }));
    const Instant asked = h.clock.now();
    // 2.5 s on the real clock, longer than the 2 s limit. The wait below passes this time without
    // moving the session's clock, and the comparison with asked proves it.
    const auto slowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(2'500);
    ASSERT_TRUE(h.eventually([&] { return std::chrono::steady_clock::now() >= slowUntil || slow.ended(); }));
    EXPECT_EQ(h.clock.now(), asked);
    slow.send(slow.hello());
    // Also stops when the peer has been cut off, so a wrong expiry shows up as the message of the
    // next check and not as an exhausted wait.
    ASSERT_TRUE(h.eventually([&] { return slow.count(K::admissionResult) == 1 || slow.ended(); }));
    EXPECT_EQ(slow.count(K::admissionResult), 1u) << "the admission limit ran out in real time";
}

TEST_F(MicSessionTests, ApprovalOnBothEndsRunsThreeProbesThenReady) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));
    EXPECT_EQ(peer.count(K::approve), 1u);
    // The number of requests seen by the peer and the number of samples kept by the session,
    // checked at the end, must agree: each of the three probes was answered and scored.
    EXPECT_EQ(peer.probeRequestsReceived(), 3u);
    EXPECT_EQ(run.session->pairing().phase, PairingStateMachine::Phase::ready());
    EXPECT_EQ(h.statuses.back(), "双向连接已确认，音频通道就绪");
    EXPECT_TRUE(PairingIdentity::isTrusted(peer.publicKey(), h.store));
    std::vector<std::string> pairing;
    for (const auto& e : h.events) {
        // The prefix "onP" picks up onPeerIdentified, onPairing and onPairingVerifying, and
        // onReady is added by name. The list therefore fixes the order of the whole pairing, not
        // just the presence of its steps.
        if (e.rfind("onP", 0) == 0 || e == "onReady") pairing.push_back(e);
    }
    EXPECT_EQ(pairing, (std::vector<std::string>{"onPeerIdentified:测试手机", "onPairing", "onPairingVerifying",
                                                 "onReady"}));
    EXPECT_EQ(run.session->linkQualityMonitor().samples.size(), 3u);
}

TEST_F(MicSessionTests, TrustedPeerReconnectsWithoutACode) {
    ScriptedMicPeer& first = h.connectPeer();
    SessionHarness::Run& firstRun = h.start(first);
    ASSERT_TRUE(h.pair(first, firstRun));
    first.close();
    ASSERT_TRUE(h.eventually([&] { return *firstRun.finished; }));
    // The admission of the first session is released by its trace ID, so that the second
    // connection is not turned away as a rival of the first.
    h.admission.finish(firstRun.session->traceID(), true);
    // Both logs are emptied so that the checks below speak of the second connection alone; the
    // first one did show a code.
    h.events.clear();
    h.pairingCodes.clear();

    ScriptedMicPeer::Options options;
    // Trust goes by the key: this is a new peer object on a new connection, recognised because it
    // signs with the key that was confirmed before.
    options.key = first.key();
    ScriptedMicPeer& second = h.connectPeer(options);
    SessionHarness::Run& run = h.start(second);
    ASSERT_TRUE(h.eventually([&] { return second.count(K::hello) == 1; }));
    second.send(second.hello());
    // The session approves at once and shows no code.
    ASSERT_TRUE(h.eventually([&] { return second.count(K::approve) == 1; }));
    EXPECT_TRUE(h.pairingCodes.empty());
    // The session's own approval is not enough. The peer has not approved yet, so the audio
    // channel must not be reported as ready.
    EXPECT_FALSE(h.ready());
    second.send(approve());
    // The probes, 100 ms apart.
    ASSERT_TRUE(h.eventuallyAsTimeRuns([&] { return h.ready(); }));
    EXPECT_EQ(h.count("onPairing"), 0u);
    EXPECT_EQ(run.session->pairing().phase, PairingStateMachine::Phase::ready());
}

TEST_F(MicSessionTests, MicrophoneFormatIsConfirmedAndALACFramesArriveDecoded) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));

    // 10 ms at 48,000 Hz is 480 frames, the size used for each block below.
    auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
    ControlMessage format;
    format.kind = K::format;
    format.session = 5;
    format.rate = 48'000;
    format.channels = 1;
    format.codec = encoder->configuration();
    peer.send(format);
    // The frames wait for this answer, because the session needs the encoder's configuration from
    // the format message before it can decode them.
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::codecReady) == 1; }));
    EXPECT_EQ(peer.control(K::codecReady)->session, std::optional<std::uint64_t>(5));
    EXPECT_EQ(h.count("onFormat:48000/5"), 1u);

    constexpr int kPackets = 12;
    std::vector<std::vector<float>> sent;
    for (int i = 0; i < kPackets; ++i) {
        PipelineAudioBlock block;
        // The epoch equals the session number of the format message. A frame is tied to its format
        // by that number.
        block.epoch = 5;
        block.sequence = static_cast<std::uint32_t>(i);
        // The position counts audio frames, not packets: packet 3 starts at 480 × 3 = 1,440.
        block.frameIndex = 480ull * static_cast<std::uint64_t>(i);
        block.rate = 48'000;
        block.channels = 1;
        // The phase runs on from packet to packet (packet 1 starts at 0.01 × 480 = 4.8 rad), so
        // the packets hold different samples and a swapped or repeated one would fail the
        // comparison.
        for (int f = 0; f < 480; ++f) block.samples.push_back(0.5f * std::sin(0.01f * static_cast<float>(480 * i + f)));
        sent.push_back(block.samples);
        peer.sendFrame(2, encoder->encodeInWorker(block, std::nullopt).encoded());
    }
    ASSERT_TRUE(h.eventually([&] { return h.audio.size() == kPackets; }));
    for (int i = 0; i < kPackets; ++i) {
        const AudioPacket& packet = h.audio[static_cast<std::size_t>(i)];
        EXPECT_EQ(packet.session, 5u);
        EXPECT_EQ(packet.sequence, static_cast<std::uint32_t>(i));
        EXPECT_EQ(packet.sampleIndex, 480ull * static_cast<std::uint64_t>(i));
        ASSERT_EQ(packet.samples.size(), 480u);
        // The samples pass through 24-bit integers, where one step is about 1.2e-7, so they come
        // back close but not bit for bit. The assertion stops at the first bad sample instead of
        // reporting up to 5,760 of them.
        for (std::size_t f = 0; f < 480; ++f) ASSERT_NEAR(packet.samples[f], sent[static_cast<std::size_t>(i)][f], 1e-6);
    }
}

TEST_F(MicSessionTests, IdentityRefusals) {
    struct Row {
        const char* name;
        std::function<ControlMessage(ScriptedMicPeer&)> hello;
    };
    // Each row is a function and not a finished message, because the hello depends on the
    // connection: the last row can only echo the session's hello after it has arrived.
    const std::vector<Row> rows{
        {"signature over another binding",
         [](ScriptedMicPeer& peer) {
             ControlMessage hello = peer.hello();
             // The right key and a valid signature, but over 32 bytes that are not this channel's
             // binding. It shows that the binding is really compared.
             hello.signature = peer.key().signature(std::vector<std::uint8_t>(32, 1));
             return hello;
         }},
        {"no signature",
         [](ScriptedMicPeer& peer) {
             ControlMessage hello = peer.hello();
             hello.signature.reset();
             return hello;
         }},
        {"our own hello echoed back", [](ScriptedMicPeer& peer) { return *peer.control(K::hello); }},
    };
    for (const Row& row : rows) {
        ScriptedMicPeer& peer = h.connectPeer();
        SessionHarness::Run& run = h.start(peer);
        ASSERT_TRUE(h.eventually([&] { return peer.count(K::hello) == 1; })) << row.name;
        peer.send(row.hello(peer));
        ASSERT_TRUE(h.eventually([&] { return *run.finished; })) << row.name;
        EXPECT_EQ(h.error(run), "设备身份校验失败") << row.name;
        // The log is not cleared between rows, so this holds for all rows so far: the identity is
        // checked before anyone is asked to admit the peer.
        EXPECT_EQ(h.count("admitSession"), 0u) << row.name;
        EXPECT_TRUE(h.eventually([&] { return peer.ended(); })) << row.name;
    }
}

TEST_F(MicSessionTests, SwitchesChangedSinceTheLastConnectionApplyToTheNext) {
    testing::TemporaryFolder folder;
    platform::UserDefaults defaults("com.jorvale.test", folder.path());  // the application's store, unobserved
    platform::UserDefaults settings("com.jorvale.test", folder.path());  // a shell or another process
    // A new session for each question, since the switches are read when a session is made.
    // defaults stays the same object throughout, so a change written through settings must reach
    // it from the shared folder.
    auto make = [&] {
        MicSession::Configuration configuration;
        configuration.localName = "测试 Mac";
        configuration.defaults = &defaults;
        return MicSession::create(configuration, h.dependencies());
    };
    EXPECT_FALSE(make()->switches().speakerFragmentedMediaEnabled);
    settings.setBool("enableFragmentedSpeakerMedia", true);
    settings.setBool("disableLongALACBlocks", true);
    const SessionSwitches next = make()->switches();
    EXPECT_TRUE(next.speakerFragmentedMediaEnabled);
    // The stored key is phrased as "disable", so setting it to true turns the switch off.
    EXPECT_FALSE(next.alacLongBlocksEnabled);
    settings.remove("enableFragmentedSpeakerMedia");
    // Removing the key brings back the default, off, rather than keeping the last value read.
    EXPECT_FALSE(make()->switches().speakerFragmentedMediaEnabled);
}

TEST_F(MicSessionTests, SecondPeerIsRefusedWhileTheFirstPairs) {
    ScriptedMicPeer& first = h.connectPeer();
    SessionHarness::Run& firstRun = h.start(first);
    ASSERT_TRUE(h.eventually([&] { return first.count(K::hello) == 1; }));
    first.send(first.hello());
    // At this point the first peer has been admitted and is waiting for its code to be confirmed.
    // That is enough to keep others out; it need not be paired.
    ASSERT_TRUE(h.eventually([&] { return !h.pairingCodes.empty(); }));

    ScriptedMicPeer& second = h.connectPeer();
    SessionHarness::Run& secondRun = h.start(second);
    ASSERT_TRUE(h.eventually([&] { return second.count(K::hello) == 1; }));
    second.send(second.hello());
    ASSERT_TRUE(h.eventually([&] { return *secondRun.finished; }));
    // The session's run ends once the refusal is written; the peer reads it from loopback later, and the
    // close that follows it tells that everything before it has been read.
    ASSERT_TRUE(h.eventually([&] { return second.ended(); }));
    const std::optional<ControlMessage> refusal = second.control(K::admissionResult);
    ASSERT_TRUE(refusal && refusal->admissionDecision);
    EXPECT_FALSE(refusal->admissionDecision->accepted);
    // The refusal tells the second peer why: another device is connecting. The run's own error
    // must carry the same status, which is checked next.
    EXPECT_EQ(refusal->admissionDecision->status.availability, AudioPeerAvailability::connecting);
    bool admissionEnded = false;
    try {
        std::rethrow_exception(*secondRun.error);
    } catch (const AdmissionEnded& e) {
        admissionEnded = e.status().availability == AudioPeerAvailability::connecting;
    } catch (...) {
    }
    EXPECT_TRUE(admissionEnded);
    EXPECT_FALSE(*firstRun.finished);
    // The first peer's confirmation is still pending, so the refused rival has not cost it its
    // place in the pairing.
    EXPECT_EQ(firstRun.session->pairing().phase.confirmation().has_value(), true);
}

TEST_F(MicSessionTests, PeerThatNeverSaysHelloIsClosedAfterTwoSeconds) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::hello) == 1; }));
    const Instant helloSeen = h.clock.now();
    // The window lies around the 2 s admission limit, 100 ms below and 200 ms above it, measured
    // from the moment the session's hello was seen.
    ASSERT_TRUE(h.holdsBetween([&] { return *run.finished; }, helloSeen, Duration::milliseconds(1'900),
                               Duration::milliseconds(2'200)));
    EXPECT_EQ(h.error(run), "Mac 接入状态回应超时");
}

TEST_F(MicSessionTests, ThreeMissedHeartbeatsAreOneTransportLoss) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));
    peer.setAnswerProbes(false);
    const Instant silent = h.clock.now();
    // Up to 1 s to the next heartbeat, then three rounds of a 1.5 s probe wait with 1 s between them (the upper
    // bound leaves room for the probe writes over a loaded loopback while the clock is fast-forwarded).
    ASSERT_TRUE(h.holdsBetween([&] { return *run.finished; }, silent, Duration::milliseconds(6'500),
                               Duration::milliseconds(8'200)));
    EXPECT_EQ(run.session->missedHeartbeats(), 3);
    EXPECT_TRUE(run.session->endedByTransportLoss());
    EXPECT_EQ(h.count("onTransportLoss"), 1u);
    EXPECT_EQ(endOfRun(), (std::vector<std::string>{"onTransportLoss", "onClosing", "onBeforeDiagnosticClose",
                                                    "onDisconnect"}));
}

TEST_F(MicSessionTests, SpeakerStallIsJudgedByTheHeartbeats) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));
    // Asks the session from a separate coroutine and moves the clock until it answers. The 4 s
    // limit exceeds the 2.5 s that a judgement may take, so an empty result means that no answer
    // came at all.
    auto judge = [&](Instant since) {
        auto s = run.session;
        auto answer = std::make_shared<std::optional<bool>>();
        auto body = [s, since, answer]() -> asio::awaitable<void> {
            *answer = co_await s->speakerStallIndicatesTransportLoss(since);
        };
        platform::Task<void>::start(h.io.get_executor(), std::move(body));
        h.fastForward([&] { return answer->has_value(); }, Duration::seconds(4), Duration::milliseconds(10));
        return *answer;
    };
    // A heartbeat answered after the stall: the link is alive.
    EXPECT_EQ(judge(h.clock.now()), std::optional<bool>(false));
    // One missed heartbeat: lost at once.
    peer.setAnswerProbes(false);
    // One miss is not enough to end the run, which takes three, but it is enough for the judgement
    // below to call a stalled speaker a lost link.
    ASSERT_TRUE(h.fastForward([&] { return run.session->missedHeartbeats() == 1; }, Duration::seconds(4)));
    EXPECT_EQ(judge(h.clock.now()), std::optional<bool>(true));
}

TEST_F(MicSessionTests, PeerThatIgnoresProbesFailsLinkReadiness) {
    ScriptedMicPeer::Options options;
    options.answerProbes = false;
    ScriptedMicPeer& peer = h.connectPeer(options);
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::hello) == 1; }));
    peer.send(peer.hello());
    ASSERT_TRUE(h.eventually([&] { return !h.pairingCodes.empty(); }));
    h.confirm(run);
    peer.send(approve());
    // The clock is left alone until the probes have begun. Moving it earlier could let one of the
    // earlier time limits end the run in place of the probes.
    ASSERT_TRUE(h.eventually([&] { return h.count("onPairingVerifying") == 1; }));
    ASSERT_TRUE(h.fastForward([&] { return *run.finished; }, Duration::seconds(10)));
    bool readiness = false;
    try {
        std::rethrow_exception(*run.error);
    } catch (const LinkReadinessError&) {
        readiness = true;
    } catch (...) {
    }
    EXPECT_TRUE(readiness) << h.error(run);
    // No further probes are sent once the three have gone unanswered; the window is exhausted and
    // the pairing fails.
    EXPECT_EQ(peer.probeRequestsReceived(), 3u);
    const auto failed = h.tracesOf("connection.pairing", "verification.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.front().reason, "probeWindowExhausted");
    EXPECT_FALSE(h.ready());
    // Confirming the code on both ends does not make the peer trusted. The key is not stored when
    // the link check fails, so the next connection has to show a code again.
    EXPECT_FALSE(PairingIdentity::isTrusted(peer.publicKey(), h.store));
}

TEST_F(MicSessionTests, PeerClosingEndsTheRunWithCallbacksInOrder) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));
    peer.close();
    ASSERT_TRUE(h.eventually([&] { return *run.finished; }));
    EXPECT_EQ(h.error(run), "连接已结束");
    // A close by the peer counts as a transport loss, and the callbacks come in the same order as
    // after missed heartbeats.
    EXPECT_TRUE(run.session->endedByTransportLoss());
    EXPECT_EQ(endOfRun(), (std::vector<std::string>{"onTransportLoss", "onClosing", "onBeforeDiagnosticClose",
                                                    "onDisconnect"}));
    // Once the run is over, both state machines are back in their starting phases and the
    // connection has been let go.
    EXPECT_EQ(run.session->lifecycle().phase, ConnectionRunMachine::Phase::idle());
    EXPECT_EQ(run.session->pairing().phase, PairingStateMachine::Phase::awaitingIdentity());
    EXPECT_FALSE(run.session->connection());
    EXPECT_EQ(h.tracesOf("connection.run", "close.end").size(), 1u);
}

TEST_F(MicSessionTests, AdmittedPeerThatNeverConfirmsIsEndedAtThePairingDeadline) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::hello) == 1; }));
    peer.send(peer.hello());
    ASSERT_TRUE(h.eventually([&] { return !h.pairingCodes.empty(); }));
    // Together the two waits place the deadline between 100 s and 130 s of session time. The first
    // must fail: a pairing that ends sooner would cut off a user who is still comparing codes.
    ASSERT_FALSE(h.fastForward([&] { return *run.finished; }, Duration::seconds(100), Duration::milliseconds(500)));
    ASSERT_TRUE(h.fastForward([&] { return *run.finished; }, Duration::seconds(30), Duration::milliseconds(500)));
    EXPECT_EQ(h.error(run), "配对确认超时，请在两端确认配对码后重新连接");
    EXPECT_EQ(h.tracesOf("connection.pairing", "confirmation.expired").size(), 1u);
}

// Only misses in a row count: miss, miss, an answer, miss, miss leaves the link running.
TEST_F(MicSessionTests, AnAnsweredHeartbeatStartsTheMissCountAfresh) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));
    peer.setAnswerProbes(false);
    // Two misses take at most 1 + 1.5 + 1 + 1.5 = 5 s, so 8 s is ample. Stopping exactly at two
    // matters, because a third miss in a row would end the run.
    ASSERT_TRUE(h.fastForward([&] { return run.session->missedHeartbeats() == 2; }, Duration::seconds(8)));
    peer.setAnswerProbes(true);
    ASSERT_TRUE(h.fastForward([&] { return run.session->missedHeartbeats() == 0; }, Duration::seconds(4)));
    peer.setAnswerProbes(false);
    // This makes four misses in all, more than the three that end a run, and the link must still
    // be up because no three of them were consecutive.
    ASSERT_TRUE(h.fastForward([&] { return run.session->missedHeartbeats() == 2; }, Duration::seconds(8)));
    EXPECT_FALSE(*run.finished) << h.error(run);
    EXPECT_EQ(h.count("onTransportLoss"), 0u);
}

// A stall that no heartbeat has answered and none has missed (the peer answers, but every answer is older than
// the stall) is a loss only when the judgement's 2.5 s are up, not before.
TEST_F(MicSessionTests, AStallWithoutNewsFromTheHeartbeatsIsALossAfterTwoAndAHalfSeconds) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = h.start(peer);
    ASSERT_TRUE(h.pair(peer, run));
    auto s = run.session;
    auto answer = std::make_shared<std::optional<bool>>();
    const Instant asked = h.clock.now();
    // The stall is dated 60 s ahead, so every answer that arrives during the judgement is older
    // than it and cannot prove the link alive. The probes are answered as usual, so no miss can
    // decide the matter either.
    auto body = [s, answer, since = asked + Duration::seconds(60)]() -> asio::awaitable<void> {
        *answer = co_await s->speakerStallIndicatesTransportLoss(since);
    };
    platform::Task<void>::start(h.io.get_executor(), std::move(body));
    // Steps of 10 ms keep the measurement fine enough to tell an answer given at 2.5 s from one
    // given early.
    ASSERT_TRUE(h.holdsBetween([&] { return answer->has_value(); }, asked, Duration::milliseconds(2'500),
                               Duration::milliseconds(3'000), Duration::milliseconds(10)));
    EXPECT_EQ(*answer, std::optional<bool>(true));
    // The heartbeats were healthy throughout, so the verdict came from the time limit and not from
    // a miss.
    EXPECT_EQ(run.session->missedHeartbeats(), 0);
}

} // namespace
} // namespace jorvale
