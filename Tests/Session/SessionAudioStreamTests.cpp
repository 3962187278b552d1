// The session's audio streams end to end: a scripted phone over real TLS 1.3 (and UDP for speaker datagrams) on
// loopback sends microphone ALAC frames and plays the receiving side of the speaker stream.
#include "Shared/Networking/MicSession.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "Shared/Networking/SpeakerMediaChannel.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/Session/Support/SessionHarness.h"
#include "Tests/Support/PhoneMediaReceiver.h"

namespace jorvale {
namespace {

using testing::PhoneMediaReceiver;
using testing::ScriptedMicPeer;
using testing::SessionHarness;
using K = ControlMessage::Kind;

// Samples that survive 24-bit quantisation exactly, so decoded audio compares bit for bit.
std::vector<float> exactPCM(std::size_t frames, std::size_t channels, std::uint64_t seed) {
    // Samples are interleaved, so two channels double the length: 480 stereo frames give 960
    // values.
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each seed starts the sine at another place. Blocks with different seeds therefore
        // differ, and a swapped or repeated block fails the comparison.
        const double phase = 0.013 * static_cast<double>(seed * 7919 + i);
        // The sine is rounded to an integer of at most 3,000,000 and divided by 2^23. A float
        // holds such an integer exactly and division by a power of two loses nothing, so 3,000,000
        // / 8,388,608 survives the way to 24 bits and back.
        samples[i] = static_cast<float>(std::lround(std::sin(phase) * 3'000'000.0)) / 8'388'608.0f;
    }
    return samples;
}

// Sets only kind and session; callers add rate, channels, codec or counters, and what they leave
// out stays empty in the message.
ControlMessage control(K kind, std::optional<std::uint64_t> session = std::nullopt) {
    ControlMessage message;
    message.kind = kind;
    message.session = session;
    return message;
}

// Shared ground of the stream tests. The handlers turn each callback into an entry of a vector or
// a note in the harness, and tests wait for these with h.eventually. Switches and hooks have to be
// set before paired() starts the session, which is why tests that extend a hook do so first.
class SessionAudioStreamTests : public ::testing::Test {
protected:
    void SetUp() override {
        h.waveform = std::make_shared<AudioWaveformMonitor>();
        // The harness applies this to its own handlers. Most are replaced, but onAudio is wrapped,
        // so h.audio is still filled.
        h.customizeHandlers = [this](SessionHandlers& handlers) {
            handlers.onSpeakerControl = [this](ControlMessage message) -> asio::awaitable<void> {
                speakerControls.push_back(message);
                // Gives names such as "onSpeakerControl:speakerStart", which the tests count to
                // know that the owner has been told.
                h.note("onSpeakerControl:" + std::string(message.kind.rawValue()));
                co_return;
            };
            handlers.onSpeakerExpired = [this](SpeakerExpiry expiry) -> asio::awaitable<void> {
                expiries.push_back(expiry);
                co_return;
            };
            handlers.onSpeakerDatagramSubmitted = [this](std::uint64_t epoch,
                                                          std::uint64_t through) -> asio::awaitable<void> {
                // The second number is the end of the submitted frames, not their start: block 0
                // of 960 frames is noted as 960.
                submitted.emplace_back(epoch, through);
                co_return;
            };
            handlers.onAudioFailure = [this](std::string reason) -> asio::awaitable<void> {
                h.note("onAudioFailure:" + reason);
                co_return;
            };
            handlers.onSpeakerAudio = [this](SpeakerPacket packet) -> asio::awaitable<void> {
                speakerAudio.push_back(std::move(packet));
                co_return;
            };
            // Taken before the handler is replaced; without it the wrapper below could not reach
            // the harness's own recording.
            auto recordAudio = handlers.onAudio;
            handlers.onAudio = [this, recordAudio](AudioPacket packet) -> asio::awaitable<void> {
                // Compared before recording. With the value 2, two packets are stored and the
                // third throws, so h.audio stays at 2 and any further delivery would throw as
                // well.
                if (failAudioAt && h.audio.size() == *failAudioAt) throw MicError("虚拟麦克风写入失败");
                auto recording = recordAudio(std::move(packet));
                co_await std::move(recording);
            };
        };
        h.customizeDependencies = [this](MicSession::Dependencies& d) {
            d.console = [this](const std::string& line) { consoleLines.push_back(line); };
        };
    }

    // Starts the session and pairs it. It returns a reference, so it can use only EXPECT: the
    // fatal ASSERT macros need a function that returns void. A failed pairing is reported and the
    // caller carries on.
    SessionHarness::Run& paired(ScriptedMicPeer& peer,
                                std::vector<std::string> capabilities = ScriptedMicPeer::fullCapabilities()) {
        SessionHarness::Run& run = h.start(peer);
        EXPECT_TRUE(h.pair(peer, run, capabilities));
        return run;
    }

    // The phone opens a microphone stream; the session confirms the codec.
    std::shared_ptr<ALACCodec> openMicrophone(ScriptedMicPeer& peer, std::uint64_t epoch, ALACBlockDuration duration) {
        auto encoder = ALACCodec::makeEncoder(48'000, 1, duration);
        ControlMessage format = control(K::format, epoch);
        format.rate = 48'000;
        format.channels = 1;
        format.codec = encoder->configuration();
        // Counted before sending, so the wait is for one more confirmation and still works when an
        // earlier stream was already confirmed.
        const std::size_t before = peer.count(K::codecReady);
        peer.send(format);
        EXPECT_TRUE(h.eventually([&] { return peer.count(K::codecReady) == before + 1; }));
        // The caller encodes with the very encoder whose configuration was announced, so the
        // packets match what the session prepared for.
        return encoder;
    }

    // The index sets both the place on the timeline and the samples: index 4 at 480 frames starts
    // at frame 1,920. The sequence follows it unless given, which lets a test skip audio while the
    // sequence numbers run on.
    ALACAudioPacket microphonePacket(ALACCodec& encoder, std::uint64_t epoch, std::uint32_t index,
                                     std::vector<float>* samples = nullptr, std::optional<std::uint32_t> sequence = {}) {
        const std::uint16_t frames = encoder.configuration().packetFrames;
        PipelineAudioBlock block;
        block.epoch = epoch;
        block.sequence = sequence.value_or(index);
        block.frameIndex = std::uint64_t{frames} * index;
        block.rate = 48'000;
        block.channels = 1;
        block.samples = exactPCM(frames, 1, index);
        // Copied before encoding, so a test can compare the decoded audio with the original.
        if (samples) *samples = block.samples;
        return encoder.encodeInWorker(block, std::nullopt);
    }

    // The phone starts the speaker stream; the session hands the start to its owner.
    void startSpeaker(ScriptedMicPeer& peer, std::uint64_t epoch, std::optional<std::uint16_t> mediaPort = {}) {
        // Without a port the field stays empty. Stream sessions accept that, sessions with speaker
        // datagrams refuse it.
        ControlMessage start = control(K::speakerStart, epoch);
        start.rate = 48'000;
        start.channels = 2;
        start.mediaPort = mediaPort;
        peer.send(start);
    }

    // Runs one session coroutine from the plain test body and waits for its end. The result is
    // null on success and the thrown exception otherwise, so an expected refusal is a value to
    // compare and does not break off the test.
    std::exception_ptr await(SessionHarness::Run& run, std::function<asio::awaitable<void>(MicSession&)> body) {
        auto session = run.session;
        auto result = std::make_shared<std::exception_ptr>();
        auto done = std::make_shared<bool>(false);
        // A lambda coroutine reads its captures from the closure, not from its own frame. The
        // closure therefore needs a name and must stay in scope while the coroutine runs; a
        // temporary would be gone by then.
        auto wrapper = [session, body, result, done]() -> asio::awaitable<void> {
            try {
                co_await body(*session);
            } catch (...) {
                *result = std::current_exception();
            }
            *done = true;
        };
        platform::Task<void>::start(h.io.get_executor(), wrapper());
        EXPECT_TRUE(h.eventually([&] { return *done; }));
        return *result;
    }

    // The message is sent without a codec. The session adds the one it chose, and tests read it
    // from the message that arrives at the peer.
    std::exception_ptr sendReady(SessionHarness::Run& run, std::uint64_t epoch) {
        return await(run, [epoch](MicSession& s) { return s.send(control(K::speakerReady, epoch), 0); });
    }

    std::exception_ptr sendSpeaker(SessionHarness::Run& run, SpeakerPacket packet) {
        // A minute ahead of the harness clock, so that expiry plays no part in tests that are not
        // about it.
        const Instant expiry = h.clock.now() + Duration::seconds(60);
        return await(run, [packet, expiry](MicSession& s) { return s.sendSpeakerAudio(packet, 0, expiry); });
    }

    // Turns a result into text, with an empty string for success. Comparing with "" thus prints
    // the session's own message when a call fails unexpectedly.
    static std::string text(const std::exception_ptr& error) {
        if (!error) return "";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "?";
    }

    // Stereo blocks on a continuous timeline: index 3 at 1,280 frames starts at frame 3,840. Seeds
    // begin at 100, apart from the small ones used for the microphone.
    SpeakerPacket speakerPacket(std::uint64_t epoch, std::uint32_t index, std::uint16_t frames) {
        SpeakerPacket packet;
        packet.epoch = epoch;
        packet.sequence = index;
        packet.frameIndex = std::uint64_t{frames} * index;
        packet.samples = exactPCM(frames, 2, 100 + index);
        return packet;
    }

    // Lists the events of one machine in the order they were recorded, for tests that check the
    // order and not just the presence. The harness's mutex guards the records while they are read.
    std::vector<std::string> tracedEvents(const std::string& machine) {
        std::lock_guard lock(h.traceMutex);
        std::vector<std::string> events;
        for (const auto& record : h.traces) {
            if (record.machine == machine) events.push_back(record.event);
        }
        return events;
    }

    SessionHarness h;
    std::vector<ControlMessage> speakerControls;
    std::vector<SpeakerExpiry> expiries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> submitted;
    std::vector<SpeakerPacket> speakerAudio;
    std::vector<std::string> consoleLines;
    // Number of packets stored before delivery begins to fail; empty means that it never fails.
    std::optional<std::size_t> failAudioAt;
};

// MARK: - Microphone

TEST_F(SessionAudioStreamTests, MicrophoneFramesArriveDecodedBitExact) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    auto encoder = openMicrophone(peer, 5, ALACBlockDuration::tenMilliseconds);
    constexpr std::uint32_t kPackets = 20;
    std::vector<std::vector<float>> sent(kPackets);
    // Frame type 2 carries microphone audio here and type 3 speaker audio. All twenty go out
    // without waiting, so order has to be kept by the session.
    for (std::uint32_t i = 0; i < kPackets; ++i) peer.sendFrame(2, microphonePacket(*encoder, 5, i, &sent[i]).encoded());
    ASSERT_TRUE(h.eventually([&] { return h.audio.size() == kPackets; }));
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        const AudioPacket& packet = h.audio[i];
        EXPECT_EQ(packet.session, 5u);
        EXPECT_EQ(packet.sequence, i);
        // 480 frames are 10 ms at 48,000 Hz, so packet 3 starts at sample 1,440.
        EXPECT_EQ(packet.sampleIndex, 480ull * i);
        EXPECT_EQ(packet.sampleRate, 48'000u);
        EXPECT_EQ(packet.samples, sent[i]) << "packet " << i;
    }
    // finished is set once the session has ended, so this shows that it is still running after the
    // last packet.
    EXPECT_FALSE(*run.finished);
    const auto received = h.tracesOf("codec.session", "receiver.prepared");
    // One record for twenty packets: the receiver is prepared once per epoch and then reused.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].fields.at("channels"), "1");
    EXPECT_EQ(received[0].fields.at("rxEpoch"), "5");
    EXPECT_EQ(received[0].to, "prepared");
}

// A packet of an epoch never opened, or of the right epoch at another rate, ends the whole
// session. That is harsher than the treatment of a retired epoch, whose late packets are merely
// dropped.
TEST_F(SessionAudioStreamTests, MicrophonePacketsOfAnotherRateOrEpochAreRefused) {
    struct Row {
        const char* name;
        std::uint64_t epoch;
        std::uint32_t rate;
    };
    for (const Row& row : {Row{"other rate", 5, 44'100}, Row{"other epoch", 6, 48'000}}) {
        // Every row needs its own harness, because the refusal ends its session. The fixture's
        // helpers wait on the fixture's harness, so the microphone is opened by hand here.
        SessionHarness harness;
        ScriptedMicPeer& peer = harness.connectPeer();
        SessionHarness::Run& run = harness.start(peer);
        ASSERT_TRUE(harness.pair(peer, run)) << row.name;
        auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
        ControlMessage format = control(K::format, 5);
        format.rate = 48'000;
        format.channels = 1;
        format.codec = encoder->configuration();
        peer.send(format);
        ASSERT_TRUE(harness.eventually([&] { return peer.count(K::codecReady) == 1; })) << row.name;
        // Encoded properly for epoch 5 at 48,000 Hz and altered afterwards. The audio itself stays
        // valid, and only the changed header field can cause the refusal.
        ALACAudioPacket packet = microphonePacket(*encoder, 5, 0);
        packet.epoch = row.epoch;
        packet.rate = row.rate;
        peer.sendFrame(2, packet.encoded());
        ASSERT_TRUE(harness.eventually([&] { return *run.finished; })) << row.name;
        EXPECT_EQ(harness.error(run), "ALAC麦克风epoch未协商") << row.name;
        EXPECT_TRUE(harness.audio.empty()) << row.name;
        const auto refused = harness.tracesOf("microphone.epoch", "packet.admission");
        ASSERT_EQ(refused.size(), 1u) << row.name;
        // The same outcome and reason as the quiet rows of the admission table, now reached
        // through a real packet.
        EXPECT_EQ(refused[0].outcome, StateTraceOutcome::rejected) << row.name;
        EXPECT_EQ(refused[0].reason, "invalidEpochOrFormat") << row.name;
        EXPECT_EQ(refused[0].frequency, StateTraceFrequency::frequent) << row.name;
        EXPECT_EQ(refused[0].context.epoch, std::optional<std::string>(std::to_string(row.epoch))) << row.name;
    }
}

// A throwing owner ends the epoch, not the session. The test follows the failure in all
// directions: the handlers, the status text, the stop message to the peer, the codec traces and
// the retired epoch that decides about later packets.
TEST_F(SessionAudioStreamTests, FailingDeliveryStopsTheEpochInOrderAndTellsThePeer) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    auto encoder = openMicrophone(peer, 5, ALACBlockDuration::tenMilliseconds);
    // Packets 0 and 1 are stored and packet 2 throws. It has to be set before the packets are
    // sent.
    failAudioAt = 2;
    for (std::uint32_t i = 0; i < 6; ++i) peer.sendFrame(2, microphonePacket(*encoder, 5, i).encoded());
    // The lambda after the assertion runs only if the wait fails; it then gathers the error, the
    // events and the codec traces into one message.
    ASSERT_TRUE(h.eventually([&] { return h.count("onAudioFailure:虚拟麦克风写入失败") == 1; })) << [&] {
        std::string all = "error=" + h.error(run) + " audio=" + std::to_string(h.audio.size()) + " events:";
        for (const auto& e : h.events) all += " " + e;
        for (const auto& e : tracedEvents("codec.session")) all += " codec:" + e;
        return all;
    }();
    // Waited for separately, since the stop message still has to cross the connection after the
    // owner's callback.
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::stop) == 1; }));
    const ControlMessage stop = *peer.control(K::stop);
    EXPECT_EQ(stop.session, std::optional<std::uint64_t>(5));
    EXPECT_EQ(stop.reason, std::optional<std::string>("虚拟麦克风写入失败"));
    EXPECT_EQ(stop.audioFailed, std::optional<bool>(true));
    // Still two: of the six packets sent, nothing after the failing one reached the owner.
    EXPECT_EQ(h.audio.size(), 2u);
    ASSERT_FALSE(h.statuses.empty());
    EXPECT_EQ(h.statuses.back(), "音频流水线已停止：虚拟麦克风写入失败");
    // onStop before the failure callback; the codec traces in their order.
    std::vector<std::string> order;
    // Keeps just the two events whose order matters; the harness notes others too.
    for (const auto& e : h.events) {
        if (e == "onStop" || e.rfind("onAudioFailure", 0) == 0) order.push_back(e);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"onStop", "onAudioFailure:虚拟麦克风写入失败"}));
    // "pipeline.failed" appears once although more packets followed, and stopping begins only
    // after it.
    EXPECT_EQ(tracedEvents("codec.session"),
              (std::vector<std::string>{"receiver.prepared", "pipeline.failed", "stop.begin", "stop.end"}));
    const auto stopEnd = h.tracesOf("codec.session", "stop.end");
    ASSERT_EQ(stopEnd.size(), 1u);
    EXPECT_EQ(stopEnd[0].to, "idle");
    EXPECT_EQ(stopEnd[0].fields.at("channels"), "none");
    // Set by the stop. It is what turns the late packet below from an unknown epoch, which would
    // end the session, into a retired one.
    EXPECT_EQ(run.session->microphoneGate().retiredEpoch, std::optional<std::uint64_t>(5));
    // Late packets of the failed epoch are retired ones: dropped, the session stays.
    peer.sendFrame(2, microphonePacket(*encoder, 5, 7).encoded());
    // The answer to a later message shows that the late packet was already handled; without it the
    // checks below could pass too early.
    ASSERT_TRUE(h.roundTrip(peer)) << "the session handled the late packet and answers";
    EXPECT_FALSE(*run.finished);
    EXPECT_EQ(h.audio.size(), 2u);
}

// MARK: - Speaker sending path

TEST_F(SessionAudioStreamTests, SpeakerStreamWritesCarryConsecutiveWireSequencesAndDecodeBitExact) {
    h.verboseTraces = true;
    ScriptedMicPeer& peer = h.connectPeer();
    // Full capabilities lead to the stream route with 1280 blocks. No duplex epoch is open, so the
    // console line below says "uncompressed=false".
    SessionHarness::Run& run = paired(peer);
    startSpeaker(peer, 11);
    // The owner has to hear of the start first; only then does the test answer with speakerReady,
    // as a real owner would.
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    ASSERT_EQ(text(sendReady(run, 11)), "");
    const std::optional<ControlMessage> ready = peer.control(K::speakerReady);
    ASSERT_TRUE(ready && ready->codec);
    EXPECT_EQ(ready->codec->codec, "alac-s24-spk1280");
    // Taken from the announced codec, because the blocks sent below must have exactly this length.
    const std::uint16_t frames = ready->codec->packetFrames;
    ASSERT_EQ(frames, 1'280);
    ASSERT_FALSE(consoleLines.empty());
    EXPECT_EQ(consoleLines.back(), "[TevraCodec] tx epoch=11 codec=alac-s24-spk1280 rate=48000 channels=2 "
                                   "packetFrames=1280 delivery=split uncompressed=false");

    constexpr std::uint32_t kPackets = 6;
    std::vector<SpeakerPacket> sent;
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        sent.push_back(speakerPacket(11, i, frames));
        ASSERT_EQ(text(sendSpeaker(run, sent.back())), "") << i;
    }
    ASSERT_TRUE(h.eventually([&] { return peer.audioPayloads(3).size() == kPackets; }));
    // Built from the configuration the peer received, so the comparison below also shows that the
    // announced cookie fits the audio.
    auto decoder = ALACCodec::makeDecoder(*ready->codec);
    const auto payloads = peer.audioPayloads(3);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        std::optional<ALACAudioPacket> packet = ALACAudioPacket::parse(payloads[i], ALACBlockDuration::speakerAligned1280);
        ASSERT_TRUE(packet) << i;
        EXPECT_EQ(packet->sequence, i) << "wire sequences are consecutive";
        EXPECT_EQ(packet->epoch, 11u);
        EXPECT_EQ(packet->frameIndex, std::uint64_t{frames} * i);
        EXPECT_EQ(decoder->decodeSerially(*packet).samples, sent[i].samples) << i;
    }
    EXPECT_TRUE(h.waveform->hasSpeakerSignal(11));
    // The datagram callback stays silent on the stream route.
    EXPECT_TRUE(submitted.empty());

    // A combined progress report on this receipt-paced epoch keeps its receipt.
    ControlMessage progress = control(K::speakerProgress, 11);
    progress.playedFrames = std::uint64_t{frames} * 2;
    progress.receivedThrough = std::uint64_t{frames} * 3;
    peer.send(progress);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerProgress") == 1; }));
    EXPECT_EQ(speakerControls.back().receivedThrough, std::optional<std::uint64_t>(std::uint64_t{frames} * 3));
    // Progress, combined credit and a receipt that reach exactly the frames sent are taken.
    const std::uint64_t all = std::uint64_t{frames} * kPackets;
    progress.playedFrames = all;
    progress.receivedThrough = all;
    peer.send(progress);
    ControlMessage receipt = control(K::speakerReceipt, 11);
    receipt.receivedThrough = all;
    peer.send(receipt);
    ASSERT_TRUE(h.eventually([&] {
        return h.count("onSpeakerControl:speakerProgress") == 2 && h.count("onSpeakerControl:speakerReceipt") == 1;
    })) << h.error(run);
    EXPECT_EQ(speakerControls.back().receivedThrough, std::optional<std::uint64_t>(all));
    EXPECT_FALSE(*run.finished);

    // The phone stops the stream: the owner hears it first, then the gate closes and the epoch stops.
    peer.send(control(K::speakerStop, 11));
    ASSERT_TRUE(h.eventually([&] { return h.tracesOf("codec.session", "stop.end").size() == 1; }));
    EXPECT_EQ(h.count("onSpeakerControl:speakerStop"), 1u);
    // Gate and sending codec are both cleared, so a later start finds nothing left of epoch 11.
    EXPECT_FALSE(run.session->speakerGate().epoch);
    EXPECT_FALSE(run.session->txCodecEpoch());
    EXPECT_FALSE(h.waveform->hasSpeakerSignal(11));
    ASSERT_GE(consoleLines.size(), 2u);
    // Only the beginning is compared, because the byte counts that follow depend on the compressed
    // audio.
    EXPECT_EQ(consoleLines.back().rfind("[TevraCodec] epoch=11 ALAC S24/1280 rawBytes=", 0), 0u) << consoleLines.back();
    std::vector<std::string> order;
    {
        std::lock_guard lock(h.traceMutex);
        for (const auto& r : h.traces) {
            // Collects the end of the gate and the stop events of the codec from one common list,
            // since only that shows their order across the two machines.
            if ((r.machine == "speaker.epoch" && r.event == "end") ||
                (r.machine == "codec.session" && r.event.rfind("stop.", 0) == 0)) {
                order.push_back(r.machine + "/" + r.event);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"speaker.epoch/end", "codec.session/stop.begin", "codec.session/stop.end"}));
    EXPECT_FALSE(*run.finished);
}

// Each block takes two readings of a counting clock, so the exact text of both evidence lines can
// be computed beforehand. An additional reading anywhere in the sending path shifts all later
// numbers and fails the test.
TEST_F(SessionAudioStreamTests, FramedSpeakerWritesRecordTheirSubmitAndProcessedTimes) {
    using Evidence = SpeakerTransportEvidence;
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // The writer and the export hook are static, so they apply to the whole process and have to be
    // taken back before the test ends.
    Evidence::setLineWriter([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    // Runs the export at once, in the calling thread, instead of handing it to another one.
    Evidence::setExport([](std::uint64_t, std::size_t, std::function<void()> work) { work(); });
    // Clears both hooks even when an assertion leaves the test early. It is declared after the
    // lines and their mutex and so destroyed before them: the writer is gone before what it refers
    // to.
    struct Restore {
        ~Restore() {
            Evidence::setLineWriter(nullptr);
            Evidence::setExport(nullptr);
        }
    } restore;
    // Every read of the uptime clock answers the next step, so each row shows which read it took.
    auto uptime = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The fixture's own hook is kept and called first, so consoleLines is still filled.
    auto console = h.customizeDependencies;
    h.customizeDependencies = [console, uptime](MicSession::Dependencies& d) {
        console(d);
        d.speakerTransportEvidence = Evidence::Switches{true, true};
        // fetch_add returns the value before the addition, hence the second 1,000: the first
        // reading is 1,000, the next 2,000.
        d.uptimeNanoseconds = [uptime] { return uptime->fetch_add(1'000) + 1'000; };
    };
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    startSpeaker(peer, 12);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    ASSERT_EQ(text(sendReady(run, 12)), "");
    const std::uint16_t frames = peer.control(K::speakerReady)->codec->packetFrames;
    constexpr std::uint32_t kPackets = 3;
    for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(text(sendSpeaker(run, speakerPacket(12, i, frames))), "");
    // Written, and every writer has resumed on the session's strand, before the stream ends.
    ASSERT_TRUE(h.eventually([&] { return peer.audioPayloads(3).size() == kPackets; }));
    // An empty coroutine sent through the session's strand serves as a barrier behind the work
    // already queued there.
    ASSERT_EQ(text(await(run, [](MicSession& s) { return s.onStrand([]() -> asio::awaitable<void> { co_return; }()); })),
              "");
    peer.send(control(K::speakerStop, 12));
    ASSERT_TRUE(h.eventually([&] { return h.tracesOf("codec.session", "stop.end").size() == 1; }));

    // Returns what follows the prefix, or an empty string if no such line was written, which then
    // fails the comparison.
    auto rowsOf = [&](std::string_view side) {
        std::lock_guard lock(linesMutex);
        const std::string prefix = "speakerTransportPoints epoch=12 side=" + std::string(side) + " rows=";
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        return std::string();
    };
    // frame,frames,localNS,callbackNS,plaintextToCallbackNS,ciphertextBytes; no read observation on either side.
    std::string submit;
    std::string processed;
    // Block i is submitted at 2,000 × i + 1,000 and completed 1,000 later. Block 1 has 3,000 in
    // the submit line and 4,000 in the processed line.
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        const std::string frame = std::to_string(std::uint64_t{frames} * i) + "," + std::to_string(frames) + ",";
        // Rows are joined by semicolons, with none before the first.
        if (i > 0) {
            submit += ';';
            processed += ';';
        }
        // Read at the submission, then at the connection's completion; nothing is read when the writer resumes.
        submit += frame + std::to_string(2'000 * i + 1'000) + ",0,-1,0";
        processed += frame + std::to_string(2'000 * i + 2'000) + ",0,-1,0";
    }
    EXPECT_EQ(rowsOf("submit"), submit);
    EXPECT_EQ(rowsOf("processed"), processed);
}

// Covers the datagram route from the start message to the decoded audio, and the two things that
// set it apart from the stream: submissions are reported to the owner, and receipts are not used.
TEST_F(SessionAudioStreamTests, SpeakerBlocksTravelAsSealedDatagramsToTheReceivingRole) {
    // Has to be on before the peer connects, since the capability offer below is made from the
    // same switches.
    h.switches.speakerFragmentedMediaEnabled = true;
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer, SessionCapabilities::offer(h.switches));
    ASSERT_TRUE(run.session->supportsSpeakerMediaDatagrams());
    PhoneMediaReceiver phone;
    // Opened before the start message, which carries the port. The channel binding ties this
    // receiver to the peer's connection.
    const std::uint16_t port = phone.open(21, peer.channelBinding());
    startSpeaker(peer, 21, port);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    // The datagram epoch is open as soon as the owner has heard of the start, before any
    // speakerReady.
    EXPECT_EQ(run.session->mediaEpoch(), std::optional<std::uint64_t>(21));
    ASSERT_EQ(text(sendReady(run, 21)), "");
    const std::optional<ControlMessage> ready = peer.control(K::speakerReady);
    ASSERT_TRUE(ready && ready->codec);
    const std::uint16_t frames = ready->codec->packetFrames;
    // 20 ms at 48,000 Hz, unlike the 1,280 frames of the stream route.
    EXPECT_EQ(frames, 960);

    // Paced by the submissions, as the speaker sender's credit does (the channel keeps at most 4 in flight).
    constexpr std::uint32_t kPackets = 8;
    std::vector<SpeakerPacket> sent;
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        sent.push_back(speakerPacket(21, i, frames));
        ASSERT_EQ(text(sendSpeaker(run, sent.back())), "") << i;
        // Either outcome lets the loop go on, so an expired block would not stall it here; the
        // check after the loop then demands that all eight were submitted.
        ASSERT_TRUE(h.eventually([&] { return submitted.size() + expiries.size() == i + 1; })) << i;
    }
    // Every block was handed to the network. The phone's receiver is a real-time one: a packet whose fragments
    // arrive more than 10 ms apart (a loaded machine) expires there and is counted, never delivered damaged.
    ASSERT_TRUE(h.eventually([&] { return submitted.size() == kPackets; })) << submitted.size();
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        // Each report ends where its block ends: the third one says 2,880.
        EXPECT_EQ(submitted[i], std::make_pair(std::uint64_t{21}, std::uint64_t{frames} * (i + 1)));
    }
    std::int64_t expiredAtPhone = 0;
    ASSERT_TRUE(h.eventually([&] {
        expiredAtPhone = phone.statistics().expired;
        // Delivered and expired packets have to add up to eight, so a packet that vanished without
        // being counted fails the wait.
        return phone.packets().size() + static_cast<std::size_t>(expiredAtPhone) == kPackets;
    })) << "phone " << phone.packets().size() << " expired there " << expiredAtPhone;
    EXPECT_LE(expiredAtPhone, 1) << "more than one packet lost on loopback";
    auto decoder = ALACCodec::makeDecoder(*ready->codec);
    const std::vector<ALACAudioPacket> packets = phone.packets();
    ASSERT_FALSE(packets.empty());
    for (const ALACAudioPacket& packet : packets) {
        EXPECT_EQ(packet.epoch, 21u);
        ASSERT_EQ(packet.frameIndex % frames, 0u);
        // The block is found by its frame position and not by its place in the list, because a
        // packet that expired at the phone leaves a hole there.
        const std::uint64_t index = packet.frameIndex / frames;
        ASSERT_LT(index, kPackets);
        EXPECT_EQ(decoder->decodeSerially(packet).samples, sent[index].samples) << index;
    }
    EXPECT_TRUE(peer.audioPayloads(3).empty()) << "no speaker audio on the session stream";
    // The session itself gave up no block; the expiries allowed above are the phone's.
    EXPECT_TRUE(expiries.empty());

    // Receipts do not pace a datagram epoch: a receipt riding on a progress report is dropped, the report taken.
    ControlMessage progress = control(K::speakerProgress, 21);
    progress.playedFrames = frames;
    progress.receivedThrough = std::uint64_t{frames} * 2;
    peer.send(progress);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerProgress") == 1; }));
    // The played count arrives, while the received count sent with it is gone.
    EXPECT_EQ(speakerControls.back().playedFrames, std::optional<std::uint64_t>(frames));
    EXPECT_FALSE(speakerControls.back().receivedThrough);
    EXPECT_FALSE(*run.finished);
}

// The session answers such a start itself: the peer gets a failed speakerStop, and the owner never
// hears that the epoch existed. Only the stream is refused; the session goes on.
TEST_F(SessionAudioStreamTests, DatagramStartWithoutAMediaPortIsRefused) {
    h.switches.speakerFragmentedMediaEnabled = true;
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer, SessionCapabilities::offer(h.switches));
    startSpeaker(peer, 31);
    // This wait also orders the checks below: once the stop has arrived, the session has dealt
    // with the start.
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::speakerStop) == 1; }));
    const ControlMessage stop = *peer.control(K::speakerStop);
    EXPECT_EQ(stop.session, std::optional<std::uint64_t>(31));
    EXPECT_EQ(stop.audioFailed, std::optional<bool>(true));
    EXPECT_EQ(stop.reason, std::optional<std::string>("扬声器开始消息缺少媒体端口"));
    EXPECT_EQ(h.count("onSpeakerControl:speakerStart"), 0u);
    EXPECT_FALSE(run.session->speakerGate().epoch);
    EXPECT_FALSE(run.session->mediaEpoch()) << "no datagram route without a prepared sender";
    // The epoch is over: nothing of it is sent, by datagram or stream.
    EXPECT_EQ(text(sendSpeaker(run, speakerPacket(31, 0, 240))), "扬声器会话未就绪或音频帧不合法");
    EXPECT_FALSE(*run.finished);
}

// The refusals come in two stages. Epoch and length are judged first and share one message, the
// missing encoder is found later and has another. None of it may touch the waveform monitor or the
// connection.
TEST_F(SessionAudioStreamTests, SpeakerPacketsThatCannotBeEncodedAreRefusedUnseen) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    startSpeaker(peer, 41);
    // The start is taken but speakerReady is left out on purpose: the epoch is admitted while it
    // has no encoder.
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    struct Row {
        const char* name;
        SpeakerPacket packet;
        std::string error;
    };
    // One frame over the limit for this state. The last row uses exactly 240 frames and passes
    // this check, so its error is the encoder's.
    SpeakerPacket tooLong = speakerPacket(41, 0, 241);
    const std::vector<Row> rows{
        {"epoch not admitted", speakerPacket(42, 0, 240), "扬声器会话未就绪或音频帧不合法"},
        {"more than 240 frames before an encoder exists", tooLong, "扬声器会话未就绪或音频帧不合法"},
        {"no encoder for the epoch", speakerPacket(41, 0, 240), "PCM保底未通过验收"},
    };
    for (const Row& row : rows) EXPECT_EQ(text(sendSpeaker(run, row.packet)), row.error) << row.name;
    // None of them reached the monitors.
    EXPECT_FALSE(h.waveform->hasSpeakerSignal(41));
    EXPECT_TRUE(peer.audioPayloads(3).empty());
    EXPECT_FALSE(*run.finished);
}

// MARK: - Receiving side of the speaker stream

TEST_F(SessionAudioStreamTests, ReceivingRoleDecodesSpeakerFramesAndSendsReceipts) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    startSpeaker(peer, 51);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    // The roles are turned round here: the peer encodes speaker audio and the session decodes it.
    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::tenMilliseconds);
    ControlMessage ready = control(K::speakerReady, 51);
    ready.codec = encoder->configuration();
    peer.send(ready);
    // The peer may send audio only once its codec is confirmed, as the confirmation shows that the
    // receiver is prepared.
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::codecReady) == 1; }));
    EXPECT_EQ(run.session->rxCodecEpoch(), std::optional<std::uint64_t>(51));
    std::vector<std::vector<float>> sent;
    for (std::uint32_t i = 0; i < 3; ++i) {
        PipelineAudioBlock block;
        block.epoch = 51;
        block.sequence = i;
        block.frameIndex = 480ull * i;
        block.rate = 48'000;
        block.channels = 2;
        block.samples = exactPCM(480, 2, 200 + i);
        sent.push_back(block.samples);
        // The speaker's frame type on the session stream, now in the direction of the session.
        peer.sendFrame(3, encoder->encodeInWorker(block, std::nullopt).encoded());
    }
    ASSERT_TRUE(h.eventually([&] { return speakerAudio.size() == 3; }));
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(speakerAudio[i].samples, sent[i]) << i;
    // Packets 0, 480 and 960 of 480 frames: the receipt covers 1,440 frames.
    ASSERT_TRUE(h.eventually([&] {
        // The session may send several receipts on the way, for 480 or 960 frames, so all of them
        // are searched for the one that covers everything.
        for (const ControlMessage& m : peer.controls()) {
            if (m.kind == K::speakerReceipt && m.receivedThrough == std::optional<std::uint64_t>(1'440)) return true;
        }
        return false;
    }));
    const ControlMessage receipt = *peer.control(K::speakerReceipt);
    // Only the epoch is checked, because the frame count was already matched in the wait.
    EXPECT_EQ(receipt.session, std::optional<std::uint64_t>(51));
    EXPECT_FALSE(*run.finished);
}

// Here the session asks for speaker audio and the phone sends it by datagram. The second half
// shows that the route is exclusive: the same epoch's audio on the stream ends the session.
TEST_F(SessionAudioStreamTests, ReceivingRoleTakesSpeakerDatagramsOfItsOwnStart) {
    h.switches.speakerFragmentedMediaEnabled = true;
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer, SessionCapabilities::offer(h.switches));
    // No media port is set here. The session adds it when sending, and the assertion below reads
    // it from the message that arrived.
    ControlMessage start = control(K::speakerStart, 71);
    start.rate = 48'000;
    start.channels = 2;
    ASSERT_EQ(text(await(run, [start](MicSession& s) { return s.send(start, 0); })), "");
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::speakerStart) == 1; }));
    const std::optional<ControlMessage> sent = peer.control(K::speakerStart);
    ASSERT_TRUE(sent && sent->mediaPort);
    EXPECT_EQ(run.session->mediaEpoch(), std::optional<std::uint64_t>(71));
    EXPECT_EQ(run.session->speakerGate().epoch, std::optional<std::uint64_t>(71));

    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::twentyMilliseconds);
    ControlMessage ready = control(K::speakerReady, 71);
    ready.codec = encoder->configuration();
    peer.send(ready);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::codecReady) == 1; }));
    PhoneMediaReceiver phone;
    // Sends to the port the session announced, with the binding of this connection.
    phone.openSender(71, peer.channelBinding(), *sent->mediaPort);
    std::vector<std::vector<float>> blocks;
    for (std::uint32_t i = 0; i < 6; ++i) {
        PipelineAudioBlock block;
        block.epoch = 71;
        block.sequence = 1'000 + i;  // the receiving side numbers datagram packets itself
        block.frameIndex = 960ull * i;
        block.rate = 48'000;
        block.channels = 2;
        block.samples = exactPCM(960, 2, 300 + i);
        blocks.push_back(block.samples);
        // A phone paces its blocks: each goes once the last one's datagrams left (the channel refuses a
        // packet while four are in flight, which a busy machine reaches when they are sent back to back).
        ASSERT_TRUE(h.eventually([&] { return phone.statistics().inFlight == 0; }));
        // Anything but "sent" would mean that the channel refused the block, and the wait for six
        // blocks below would run out for a less obvious reason.
        EXPECT_EQ(phone.submit(encoder->encodeInWorker(block, std::nullopt)), SpeakerMediaChannel::Submission::sent);
    }
    ASSERT_TRUE(h.eventually([&] { return speakerAudio.size() == 6; }));
    for (std::uint32_t i = 0; i < 6; ++i) {
        // The packets were encoded with 1,000 to 1,005 and come out as 0 to 5.
        EXPECT_EQ(speakerAudio[i].sequence, i);
        EXPECT_EQ(speakerAudio[i].frameIndex, 960ull * i);
        EXPECT_EQ(speakerAudio[i].samples, blocks[i]) << i;
    }
    // The same epoch's audio on the session stream is refused: it belongs to the datagrams.
    PipelineAudioBlock late;
    late.epoch = 71;
    // Frame 5,760, the place directly after the six blocks. The packet fits the timeline, so only
    // its route can be the reason for the refusal.
    late.frameIndex = 960ull * 6;
    late.rate = 48'000;
    late.channels = 2;
    late.samples = exactPCM(960, 2, 9);
    peer.sendFrame(3, encoder->encodeInWorker(late, std::nullopt).encoded());
    ASSERT_TRUE(h.eventually([&] { return *run.finished; }));
    EXPECT_EQ(h.error(run), "媒体数据报会话收到 TCP 音频");
}

// The counterpart of the failing microphone delivery. The point here is "once": blocks that come
// after the failure must not produce a second stop message or callback.
TEST_F(SessionAudioStreamTests, SpeakerPipelineFailureTellsOwnerAndPeerOnceAndStopsTheEpoch) {
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    startSpeaker(peer, 61);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::tenMilliseconds);
    ControlMessage ready = control(K::speakerReady, 61);
    ready.codec = encoder->configuration();
    peer.send(ready);
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::codecReady) == 1; }));
    // The owner fails on the second block; both later blocks meet a failed pipeline.
    auto failing = [this](SpeakerPacket packet) -> asio::awaitable<void> {
        // The first block is stored and makes the list non-empty, so from the second on each
        // delivery throws.
        if (!speakerAudio.empty()) throw MicError("扬声器播放失败");
        speakerAudio.push_back(std::move(packet));
        co_return;
    };
    SessionHandlers handlers = h.handlers(run.session);
    // The fixture's recording goes on first and the failing handler after it; the other way round
    // the fixture would overwrite the failing one.
    h.customizeHandlers(handlers);
    handlers.onSpeakerAudio = failing;
    platform::Task<void> replacing = platform::Task<void>::start(h.io.get_executor(), run.session->setHandlers(handlers));
    // The exchange is a coroutine on the session. Blocks sent before it has finished could still
    // reach the old handler, which never fails.
    ASSERT_TRUE(h.eventually([&] { return replacing.isFinished(); }));
    for (std::uint32_t i = 0; i < 4; ++i) {
        PipelineAudioBlock block;
        block.epoch = 61;
        block.sequence = i;
        block.frameIndex = 480ull * i;
        block.rate = 48'000;
        block.channels = 2;
        block.samples = exactPCM(480, 2, i);
        peer.sendFrame(3, encoder->encodeInWorker(block, std::nullopt).encoded());
    }
    ASSERT_TRUE(h.eventually([&] { return h.count("onAudioFailure:扬声器播放失败") == 1; }));
    ASSERT_TRUE(h.eventually([&] { return peer.count(K::speakerStop) == 1; }));
    const ControlMessage stop = *peer.control(K::speakerStop);
    EXPECT_EQ(stop.session, std::optional<std::uint64_t>(61));
    EXPECT_EQ(stop.reason, std::optional<std::string>("扬声器播放失败"));
    EXPECT_EQ(stop.audioFailed, std::optional<bool>(true));
    // The owner is told of the stop although the peer sent none. The session makes this message
    // itself, with the same reason the peer receives.
    ASSERT_EQ(h.count("onSpeakerControl:speakerStop"), 1u);
    EXPECT_EQ(speakerControls.back().reason, stop.reason);
    EXPECT_EQ(speakerControls.back().audioFailed, std::optional<bool>(true));
    EXPECT_EQ(h.statuses.back(), "音频流水线已停止：扬声器播放失败");
    EXPECT_EQ(h.tracesOf("codec.session", "pipeline.failed").size(), 1u);
    EXPECT_FALSE(run.session->speakerGate().epoch);
    EXPECT_FALSE(run.session->rxCodecEpoch());
    // Only now are the counts below final: blocks 2 and 3 have been handled and could have caused
    // repeats.
    ASSERT_TRUE(h.roundTrip(peer)) << "the session handled every block and answers";
    EXPECT_EQ(peer.count(K::speakerStop), 1u);
    EXPECT_EQ(h.count("onAudioFailure:扬声器播放失败"), 1u);
    EXPECT_FALSE(*run.finished);
}

// MARK: - Diagnostic audio

TEST_F(SessionAudioStreamTests, DiagnosticTapSummarisesEveryTwoSecondsAndOnceAtTheEnd) {
    struct Offer {
        DiagnosticAudioStream stream;
        std::uint64_t frame;
        std::size_t samples;
    };
    // Held by shared pointers, so the hooks copied into the dependencies and the test body see the
    // same lists.
    auto offers = std::make_shared<std::vector<Offer>>();
    auto finished = std::make_shared<std::vector<std::optional<std::uint64_t>>>();
    auto console = h.customizeDependencies;
    h.customizeDependencies = [console, offers, finished](MicSession::Dependencies& d) {
        console(d);
        d.isApplication = [] { return true; };
        d.diagnosticGeneration = [] { return std::uint64_t{0}; };
        d.offerDiagnosticAudio = [offers](std::span<const float> samples, const DiagnosticAudioStream& stream,
                                          std::uint32_t, std::uint8_t, std::uint64_t frame) {
            // The span is only a view of the samples, so its length is kept and not the span
            // itself.
            offers->push_back({stream, frame, samples.size()});
        };
        d.finishDiagnosticAudio = [finished](const std::string&, std::optional<std::uint64_t> epoch) {
            finished->push_back(epoch);
        };
    };
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    auto encoder = openMicrophone(peer, 5, ALACBlockDuration::tenMilliseconds);
    // Packets 0, 1, 2 and then 4: one block of 480 frames is missing from the timeline.
    std::uint32_t sequence = 0;
    // The sequence runs 0, 1, 2, 3 while the index jumps from 2 to 4. The gap can thus be seen
    // only in the frame positions, not in the sequence numbers.
    for (std::uint32_t i : {0u, 1u, 2u, 4u}) {
        peer.sendFrame(2, microphonePacket(*encoder, 5, i, nullptr, sequence++).encoded());
    }
    ASSERT_TRUE(h.eventually([&] { return h.audio.size() == 4; }));
    ASSERT_EQ(offers->size(), 4u);
    EXPECT_EQ(offers->back().stream, (DiagnosticAudioStream{run.session->traceID(), 5, DiagnosticDirection::receive}));
    // Frame 1,920, the true start of the block: the tap gets positions on the timeline, not a
    // count of the frames that arrived.
    EXPECT_EQ(offers->back().frame, 4u * 480);
    // Moves harness time on by up to three seconds, enough for one summary interval of two.
    ASSERT_TRUE(h.fastForward([&] { return !h.tracesOf("audio.summary", "interval").empty(); }, Duration::seconds(3)));
    const StateTraceRecord interval = h.tracesOf("audio.summary", "interval").front();
    EXPECT_EQ(interval.fields.at("receiveFrames"), "1920");
    // Four blocks of 480 give 1,920 received frames. After the third the timeline stands at 1,440
    // and the next block starts at 1,920, which leaves 480 missing.
    EXPECT_EQ(interval.fields.at("receiveGap"), "480");
    EXPECT_EQ(interval.context.connectionID, std::optional<std::string>(run.session->traceID()));

    peer.send(control(K::stop, 5));
    ASSERT_TRUE(h.eventually([&] { return !h.tracesOf("audio.summary", "end").empty(); }));
    // The stop closes the summary once, not once for each stage of stopping.
    EXPECT_EQ(h.tracesOf("audio.summary", "end").size(), 1u);
    ASSERT_FALSE(finished->empty());
    EXPECT_EQ(finished->front(), std::optional<std::uint64_t>(5));
    EXPECT_FALSE(*run.finished);
}

// The harness clock seen an hour ahead, which a test can hold still at one instant.
class AheadClock final : public platform::Clock {
public:
    // Keeps a reference, so the base clock has to outlive this one.
    explicit AheadClock(platform::Clock& base) : base_(base) {}
    Instant now() const override {
        std::lock_guard lock(mutex_);
        // A held instant is returned as it is; otherwise the base time is shifted by one hour.
        return held_ ? *held_ : base_.now() + kAhead;
    }
    // Deadlines are in this clock's time, so the hour is taken off before the base clock waits.
    // Holding freezes only now(): sleepers still wake as the base clock moves on.
    asio::awaitable<void> sleepUntil(Instant deadline) override { co_await base_.sleepUntil(deadline - kAhead); }
    // An empty value lets the clock run again.
    void hold(std::optional<Instant> instant) {
        std::lock_guard lock(mutex_);
        held_ = instant;
    }

private:
    static constexpr Duration kAhead = Duration::seconds(3'600);
    platform::Clock& base_;
    mutable std::mutex mutex_;
    std::optional<Instant> held_;
};

// A speaker block whose expiry is the session's present instant is not written: the session refuses it and
// reports the expiry; a block due a moment later is written. The session's clock runs an hour ahead of the
// encoder's, so the encoder still finds both blocks in time.
TEST_F(SessionAudioStreamTests, ASpeakerBlockDueAtTheSessionsPresentIsRefusedUnwritten) {
    AheadClock sessionClock(h.clock);
    auto customize = h.customizeDependencies;
    h.customizeDependencies = [&sessionClock, customize](MicSession::Dependencies& d) {
        if (customize) customize(d);
        // Only the session gets the shifted clock; the rest of the harness stays on its own.
        d.continuousClock = &sessionClock;
    };
    ScriptedMicPeer& peer = h.connectPeer();
    SessionHarness::Run& run = paired(peer);
    startSpeaker(peer, 11);
    ASSERT_TRUE(h.eventually([&] { return h.count("onSpeakerControl:speakerStart") == 1; }));
    ASSERT_EQ(text(sendReady(run, 11)), "");
    const std::uint16_t frames = peer.control(K::speakerReady)->codec->packetFrames;
    const Instant present = sessionClock.now();
    // Held only after the stream is ready, so pairing and codec setup ran with a moving clock.
    // From here on the session's present equals the instant used for the expiries below.
    sessionClock.hold(present);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const SpeakerPacket packet = speakerPacket(11, i, frames);
        // Block 0 expires exactly at the present, block 1 one millisecond later. A present equal
        // to the expiry already counts as too late.
        const Instant expiry = present + Duration::milliseconds(i);
        // Both calls return without an error, so the refusal is not thrown to the caller; it shows
        // only in the reported expiry.
        ASSERT_EQ(text(await(run, [packet, expiry](MicSession& s) { return s.sendSpeakerAudio(packet, 0, expiry); })),
                  "")
            << i;
    }
    // The blocks are written after the calls return: the session's clock stays held until both are through.
    ASSERT_TRUE(h.eventually([&] { return peer.audioPayloads(3).size() + expiries.size() == 2; }));
    sessionClock.hold(std::nullopt);
    ASSERT_EQ(peer.audioPayloads(3).size(), 1u);
    const auto written = ALACAudioPacket::parse(peer.audioPayloads(3)[0], ALACBlockDuration::speakerAligned1280);
    ASSERT_TRUE(written);
    // The one written starts at the second block's frame, so it is block 1 that got through and
    // not block 0.
    EXPECT_EQ(written->frameIndex, std::uint64_t{frames});
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].frameIndex, 0u);
    // The stage tells where the block was given up: after encoding, when it was about to be
    // written.
    EXPECT_EQ(expiries[0].stage, SpeakerExpiryStage::network);
}

} // namespace
} // namespace jorvale
