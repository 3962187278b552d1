/*
 * Drives the sending and receiving halves of a session's audio without a network. A prepared
 * sender encodes each block and hands the packet to a write callback, which stores it in
 * `written`; tests feed those packets to the receiver of a second object, `peer`, whose blocks end
 * in `delivered`. Each half is held under an epoch and must be prepared before use and stopped
 * before another epoch takes its place. Most tests run everything on one hand-driven context,
 * while others put jobs or codecs on a context of their own to freeze work midway. The last test
 * uses real threads.
 */
#include "Shared/Pipeline/SessionAudioPipelines.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>

#include "Platform/Foundation/ManualClock.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using testing::Outcome;
using testing::observe;
using testing::runUntilIdle;

// The callbacks made here write to this object's vectors, and the pipelines use `io`, `clock` and
// `traces`. Those three are declared before the pipelines so that they outlive them. The vectors
// are declared after and die first, so the pipelines have to be stopped before the fixture is
// destroyed.
class SessionAudioPipelinesTests : public ::testing::Test {
protected:
    SessionAudioPipelinesTests() { pipelines = make(); }

    // An executor left out is replaced by that of `io`, so a single runUntilIdle(io) then carries
    // jobs and codec work to the end. Passing another context's executor freezes that part until
    // the test runs the context. Both jobs and the codec share the manual clock, so deadlines pass
    // only when a test chooses them so.
    std::shared_ptr<SessionAudioPipelines> make(asio::any_io_executor jobExecutor = {},
                                                asio::any_io_executor codecExecutor = {}) {
        SessionAudioPipelines::Dependencies d;
        d.jobExecutor = jobExecutor ? jobExecutor : asio::any_io_executor(io.get_executor());
        d.codec = ALACCodec::Dependencies{codecExecutor ? codecExecutor : asio::any_io_executor(io.get_executor()),
                                          &clock};
        d.sendJob.continuousClock = &clock;
        d.receiveJob.continuousClock = &clock;
        d.trace = traces.sink();
        d.verbose = [] { return false; };
        return SessionAudioPipelines::create(io.get_executor(), std::string("session-1"), d);
    }

    // Stopping needs `io` to run, so this happens here and not in a destructor. A null pointer is
    // skipped, which is why tests whose extra contexts are local reset their pipelines themselves:
    // after the test body those contexts are gone and a stop could no longer use them.
    void TearDown() override {
        for (auto& p : {pipelines, peer}) {
            if (!p) continue;
            Outcome<bool> stopped;
            observe(io, p->stop(std::nullopt), stopped);
            runUntilIdle(io);
        }
    }

    // The coroutine reaches `this` through the closure it was called on, so the function object
    // has to stay alive until the coroutine has finished. The same holds for the three callbacks
    // below.
    SessionAudioPipelines::Write recordingWrite() {
        return [this](ALACAudioPacket packet, std::optional<Instant> expiresAt) -> asio::awaitable<void> {
            written.push_back(std::move(packet));
            writtenDeadlines.push_back(expiresAt);
            co_return;
        };
    }
    SessionAudioPipelines::Expired recordingExpired() {
        return [this](SpeakerExpiry expiry) -> asio::awaitable<void> {
            expiries.push_back(expiry);
            co_return;
        };
    }
    SessionAudioPipelines::Failure recordingFailure() {
        return [this](std::string message) -> asio::awaitable<void> {
            failures.push_back(std::move(message));
            co_return;
        };
    }
    SessionAudioPipelines::Deliver recordingDeliver() {
        return [this](PipelineAudioBlock block) -> asio::awaitable<void> {
            delivered.push_back(std::move(block));
            co_return;
        };
    }

    // Returns once `io` has nothing left to do. The result then holds either the codec
    // configuration a receiver needs or the error, so callers check `value` before they use it.
    // With jobs on another context the call would come back unfinished; such tests call the
    // pipelines directly.
    Outcome<AudioCodecConfiguration> prepareSender(std::uint64_t epoch, ALACBlockDuration duration,
                                                   std::uint8_t channels = 2, bool inlineEncoding = false,
                                                   bool uncompressed = false) {
        Outcome<AudioCodecConfiguration> result;
        observe(io,
                pipelines->prepareSender(epoch, 48'000, channels, duration,
                                         {.inlineEncoding = inlineEncoding, .encoder = {.uncompressed = uncompressed}},
                                         recordingWrite(), recordingExpired(), recordingFailure()),
                result);
        runUntilIdle(io);
        return result;
    }

    // The target is a parameter because a receiver may live on `peer` or beside the sender on
    // `pipelines`; send() below is tied to `pipelines`.
    Outcome<bool> prepareReceiver(const std::shared_ptr<SessionAudioPipelines>& target, std::uint64_t epoch,
                                  const AudioCodecConfiguration& configuration, bool microphoneGaps = false) {
        Outcome<bool> result;
        observe(io,
                target->prepareReceiver(epoch, configuration, {.allowMicrophoneGaps = microphoneGaps},
                                        recordingDeliver(),
                                        recordingFailure()),
                result);
        runUntilIdle(io);
        return result;
    }

    // Builds a block whose content depends on its sequence, so mixed-up blocks show in a
    // comparison. The start is always 480 * sequence whatever `frames` is, so a short block is
    // followed by a gap unless it is the last one.
    static PipelineAudioBlock block(std::uint64_t epoch, std::uint32_t sequence, std::size_t frames, std::uint8_t channels = 2) {
        PipelineAudioBlock b;
        b.epoch = epoch;
        b.sequence = sequence;
        b.frameIndex = 480ull * sequence;
        b.rate = 48'000;
        b.channels = channels;
        b.samples.resize(frames * channels);
        for (std::size_t i = 0; i < b.samples.size(); ++i) {
            // The remainder is 0 to 2'000'000, so the shifted value lies between -1'000'000 and
            // 1'000'000; sample 0 of sequence 0 is -1'000'000 / 2^23, about -0.119. The cast to
            // int comes before the subtraction because the remainder is unsigned. Such a multiple
            // of 2^-23 fits both a float and a 24-bit sample exactly, which lets a test ask for
            // bit-for-bit equality.
            b.samples[i] = static_cast<float>(static_cast<int>((i * 7919 + sequence * 31) % 2'000'001) - 1'000'000) /
                           8'388'608.0f;
        }
        return b;
    }

    // A true result means that the block was accepted, not that it was written: expiry and encoder
    // errors come later through the callbacks. With everything on `io` those have also run by the
    // time this returns.
    Outcome<bool> send(PipelineAudioBlock b, std::optional<Instant> expiresAt = std::nullopt) {
        Outcome<bool> result;
        observe(io, pipelines->send(std::move(b), expiresAt), result);
        runUntilIdle(io);
        return result;
    }

    Outcome<bool> receive(const std::shared_ptr<SessionAudioPipelines>& target, ALACAudioPacket packet) {
        Outcome<bool> result;
        observe(io, target->receive(std::move(packet)), result);
        runUntilIdle(io);
        return result;
    }

    // Reads the value without a check, so it suits only pipelines whose query can finish on `io`
    // alone.
    std::map<std::uint64_t, std::ptrdiff_t> peaks() {
        Outcome<std::map<std::uint64_t, std::ptrdiff_t>> result;
        observe(io, pipelines->diagnosticQueuePeaks(), result);
        runUntilIdle(io);
        return *result.value;
    }

    // Runs the other contexts (jobs, codec pool) and the session's until nothing moves.
    void runWith(std::initializer_list<asio::io_context*> others) {
        // Work bounces between contexts: a job finishing on one resumes a coroutine on the other,
        // which may post back. One pass is therefore not enough, and ten rounds bound the exchange
        // instead of testing for quiet. The session's context goes last in each round, so results
        // are visible on return.
        for (int i = 0; i < 10; ++i) {
            for (asio::io_context* other : others) runUntilIdle(*other);
            runUntilIdle(io);
        }
    }

    // A mono 10 ms sender and a receiver of `configuration`, both of `epoch`, on `peer`.
    void prepareDuplexPeer(std::uint64_t epoch, const AudioCodecConfiguration& configuration,
                           std::initializer_list<asio::io_context*> others) {
        // Both halves are requested before either context runs, so their preparation overlaps as
        // in a duplex session.
        Outcome<AudioCodecConfiguration> sending;
        observe(io,
                peer->prepareSender(epoch, 48'000, 1, ALACBlockDuration::tenMilliseconds, {}, recordingWrite(),
                                    recordingExpired(), recordingFailure()),
                sending);
        Outcome<bool> receiving;
        observe(io, peer->prepareReceiver(epoch, configuration, {}, recordingDeliver(), recordingFailure()),
                receiving);
        runWith(others);
        // A failed ASSERT leaves only this helper, not the test that called it, so callers look at
        // HasFatalFailure() before they go on.
        ASSERT_TRUE(sending.value);
        ASSERT_TRUE(receiving.value);
    }

    std::string snapshot() {
        Outcome<std::string> result;
        observe(io, pipelines->snapshots(), result);
        runUntilIdle(io);
        return *result.value;
    }

    asio::io_context io;
    platform::ManualClock clock;
    testing::TraceLog traces;
    std::shared_ptr<SessionAudioPipelines> pipelines;
    std::shared_ptr<SessionAudioPipelines> peer;
    std::vector<ALACAudioPacket> written;
    std::vector<std::optional<Instant>> writtenDeadlines;
    std::vector<SpeakerExpiry> expiries;
    std::vector<std::string> failures;
    std::vector<PipelineAudioBlock> delivered;
};

TEST_F(SessionAudioPipelinesTests, SentBlocksArriveAtThePeerBitForBit) {
    for (bool inlineEncoding : {false, true}) {
        SCOPED_TRACE(inlineEncoding);
        written.clear();
        delivered.clear();
        // The epoch differs per round, so a packet or block left from the first round could not
        // pass as one of the second.
        const std::uint64_t epoch = inlineEncoding ? 6 : 5;
        auto configuration = prepareSender(epoch, ALACBlockDuration::tenMilliseconds, 2, inlineEncoding);
        ASSERT_TRUE(configuration.value);
        EXPECT_EQ(configuration.value->codec, "alac-s24-t10");
        EXPECT_EQ(configuration.value->cookie.size(), 24u);
        peer = make();
        ASSERT_TRUE(prepareReceiver(peer, epoch, *configuration.value).value);
        std::vector<PipelineAudioBlock> sent;
        for (std::uint32_t s = 0; s < 6; ++s) {
            // Only the last block is short (200 frames), so the start of 480 * sequence stays
            // gapless for all six.
            sent.push_back(block(epoch, s, s == 5 ? 200 : 480));
            const Instant deadline = clock.now() + Duration::milliseconds(80);
            ASSERT_TRUE(send(sent.back(), deadline).value);
            // The deadline has to reach the writer unchanged. The manual clock stands still, so
            // the 80 ms never run out during encoding.
            EXPECT_EQ(writtenDeadlines.back(), deadline);
        }
        ASSERT_EQ(written.size(), 6u);
        for (const auto& packet : written) {
            EXPECT_EQ(receive(peer, packet).value, true);
        }
        ASSERT_EQ(delivered.size(), 6u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Compares whole blocks, so epoch, sequence and frame index have to survive the trip
            // as well as the samples.
            EXPECT_EQ(delivered[i], sent[i]) << i;
        }
        // Raw bytes are samples times three: five blocks of 480 * 2 = 960 samples and one of 200 *
        // 2 = 400 give 5'200 * 3 = 15'600. The exact text also shows that the second round starts
        // with fresh statistics.
        EXPECT_EQ(snapshot(), "ALAC S24/480 rawBytes=" + std::to_string((5 * 960 + 400) * 3) + " encodedBytes=" +
                                  std::to_string([&] {
                                      std::size_t n = 0;
                                      for (const auto& p : written) n += p.payload.size();
                                      return n;
                                  }()) +
                                  " clipped=0");
        // Without this stop the second round's prepareSender would be refused, as a sender of
        // another epoch would still hold the slot.
        Outcome<bool> stopped;
        observe(io, pipelines->stop(std::nullopt), stopped);
        observe(io, peer->stop(std::nullopt), stopped);
        runUntilIdle(io);
    }
}

TEST_F(SessionAudioPipelinesTests, PrepareSenderIsIdempotentOnlyForTheSameEpochAndParameters) {
    auto first = prepareSender(7, ALACBlockDuration::tenMilliseconds);
    ASSERT_TRUE(first.value);
    ASSERT_TRUE(send(block(7, 0, 480)).value);
    // Inline encoding is not compared; the codec (and its statistics) stays.
    auto again = prepareSender(7, ALACBlockDuration::tenMilliseconds, 2, true);
    ASSERT_TRUE(again.value);
    EXPECT_EQ(*again.value, *first.value);
    // One block of 480 stereo frames is 480 * 2 * 3 = 2'880 bytes. Finding it after the second
    // prepare proves that the encoder was kept; a new one would start its count from zero.
    EXPECT_NE(snapshot().find("rawBytes=2880"), std::string::npos);
    struct Row {
        const char* name;
        std::uint64_t epoch;
        ALACBlockDuration duration;
        std::uint8_t channels;
        bool uncompressed;
    };
    // Each row changes one thing against the running sender of epoch 7 with 10 ms stereo blocks. A
    // refusal must leave that sender in place, or the next row would find an empty slot and
    // succeed.
    const Row rows[] = {
        {"another duration", 7, ALACBlockDuration::twentyMilliseconds, 2, false},
        {"another epoch", 8, ALACBlockDuration::tenMilliseconds, 2, false},
        {"another channel count", 7, ALACBlockDuration::tenMilliseconds, 1, false},
        {"uncompressed", 7, ALACBlockDuration::tenMilliseconds, 2, true},
    };
    for (const Row& row : rows) {
        auto refused = prepareSender(row.epoch, row.duration, row.channels, false, row.uncompressed);
        EXPECT_EQ(testing::pipelineErrorKind(refused.error), PipelineError::Kind::invalidState) << row.name;
    }
}

TEST_F(SessionAudioPipelinesTests, CodecErrorsOfPrepareLeaveTheSlotsEmpty) {
    // The encoder does not take this duration with one channel. The failed attempt must not occupy
    // the slot, since the next prepare uses other parameters and would then be refused as an
    // invalid state.
    auto refused = prepareSender(7, ALACBlockDuration::speaker448, 1);
    EXPECT_EQ(localizedDescription(refused.error), "ALAC编码器初始化失败");
    EXPECT_TRUE(prepareSender(7, ALACBlockDuration::tenMilliseconds).value);

    // The codec name and cookie length match what a real 10 ms sender reports, yet the decoder
    // refuses the configuration. The receive that follows returns false instead of failing, which
    // shows that no half-built receiver was left behind.
    AudioCodecConfiguration invalid;
    invalid.codec = "alac-s24-t10";
    invalid.rate = 48'000;
    invalid.channels = 1;
    invalid.packetFrames = 480;
    invalid.cookie.assign(24, 0);
    auto receiver = prepareReceiver(pipelines, 9, invalid);
    EXPECT_EQ(localizedDescription(receiver.error), "ALAC解码配置不合法");
    EXPECT_EQ(receive(pipelines, ALACAudioPacket{9, 0, 0, 48'000, 1, 10, {1}}).value, false);
}

TEST_F(SessionAudioPipelinesTests, SendWithoutAPipelineOfTheEpochIsStopped) {
    // The three cases are no sender at all, a sender of another epoch, and the right epoch with an
    // empty block. Only the last gets as far as a check of the audio, hence the different error
    // kind.
    EXPECT_EQ(testing::pipelineErrorKind(send(block(1, 0, 480)).error), PipelineError::Kind::stopped);
    ASSERT_TRUE(prepareSender(2, ALACBlockDuration::tenMilliseconds).value);
    EXPECT_EQ(testing::pipelineErrorKind(send(block(1, 0, 480)).error), PipelineError::Kind::stopped);
    EXPECT_EQ(testing::pipelineErrorKind(send(block(2, 0, 0)).error), PipelineError::Kind::invalidAudio);
}

TEST_F(SessionAudioPipelinesTests, ExpiredBlockIsReportedAndNotWritten) {
    ASSERT_TRUE(prepareSender(4, ALACBlockDuration::tenMilliseconds).value);
    // The deadline equals the current time, so reaching it already counts as expired. The send
    // itself still succeeds; the loss is told only through the expiry callback, with the epoch,
    // first frame, frame count and stage.
    ASSERT_TRUE(send(block(4, 0, 300), clock.now()).value);
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0], (SpeakerExpiry{4, 0, 300, SpeakerExpiryStage::encoding}));
    EXPECT_TRUE(written.empty());
    // Sending goes on with the next block.
    ASSERT_TRUE(send(block(4, 1, 480), clock.now() + Duration::seconds(1)).value);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_TRUE(failures.empty());
}

// Pipelines on the session's strand: the send job lives there too, so its write runs on that strand, while
// every block is still encoded on the codec's queue (a context that runs only when the test runs it), so a
// slow encode never holds up the session. Its deadline and its failures are handled as with a strand of its own.
TEST_F(SessionAudioPipelinesTests, ASendJobOnTheSessionsStrandStillEncodesOnTheCodecsQueue) {
    for (const bool sharesStrand : {true, false}) {
        SCOPED_TRACE(sharesStrand ? "the session's strand" : "a strand of its own");
        written.clear();
        expiries.clear();
        failures.clear();
        asio::io_context codecQueue;
        // Kept as a named strand so that the write callback can ask whether it is running on it.
        // Only when this same strand is given to create() does the send job share it.
        const platform::Actor::Strand session(asio::any_io_executor(io.get_executor()));
        SessionAudioPipelines::Dependencies d;
        d.jobExecutor = io.get_executor();
        d.codec = ALACCodec::Dependencies{codecQueue.get_executor(), &clock};
        d.sendJob.continuousClock = &clock;
        d.trace = traces.sink();
        d.verbose = [] { return false; };
        pipelines = sharesStrand ? SessionAudioPipelines::create(session, std::string("session-1"), d)
                                 : SessionAudioPipelines::create(io.get_executor(), std::string("session-1"), d);
        std::vector<bool> onSessionStrand;
        // Captures locals of this round by reference, so the pipeline has to be stopped before the
        // round ends.
        SessionAudioPipelines::Write write = [&](ALACAudioPacket packet,
                                                 std::optional<Instant>) -> asio::awaitable<void> {
            onSessionStrand.push_back(session.running_in_this_thread());
            written.push_back(std::move(packet));
            co_return;
        };
        Outcome<AudioCodecConfiguration> prepared;
        observe(io,
                pipelines->prepareSender(3, 48'000, 2, ALACBlockDuration::tenMilliseconds, {}, write,
                                         recordingExpired(), recordingFailure()),
                prepared);
        // Preparing finishes without the codec's queue ever running; only encoding needs it.
        runUntilIdle(io);
        ASSERT_TRUE(prepared.value);

        // The send is accepted while the codec's queue stands still, so the caller does not wait
        // for the encoder.
        ASSERT_TRUE(send(block(3, 0, 480), clock.now() + Duration::seconds(1)).value);
        EXPECT_TRUE(written.empty()) << "encoded without the codec's queue";
        runWith({&codecQueue});
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].frameIndex, 0u);
        EXPECT_EQ(onSessionStrand, std::vector<bool>{sharesStrand});

        // A block past its deadline when its work item starts is reported as expired and not written.
        ASSERT_TRUE(send(block(3, 1, 480), clock.now()).value);
        runWith({&codecQueue});
        EXPECT_EQ(written.size(), 1u);
        ASSERT_EQ(expiries.size(), 1u);
        // The second number is the first frame (480 * 1), the third the frame count; that both are
        // 480 here is chance.
        EXPECT_EQ(expiries[0], (SpeakerExpiry{3, 480, 480, SpeakerExpiryStage::encoding}));
        EXPECT_TRUE(failures.empty());

        // A block the encoder refuses fails the pipeline once.
        PipelineAudioBlock wrong = block(3, 2, 480);
        wrong.rate = 44'100;
        // The wrong rate is not noticed at submission: the send succeeds, and the refusal arrives
        // through the failure callback once the codec's queue has run.
        ASSERT_TRUE(send(std::move(wrong), clock.now() + Duration::seconds(1)).value);
        runWith({&codecQueue});
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(written.size(), 1u);
        // Stopped while its codec's queue is still there.
        TearDown();
        pipelines.reset();
    }
}

TEST_F(SessionAudioPipelinesTests, ReceiveWithoutAPipelineOfTheEpochReturnsFalse) {
    ALACAudioPacket packet{3, 0, 0, 48'000, 1, 480, {1, 2, 3}};
    Outcome<bool> result = receive(pipelines, packet);
    // A receiver that is missing is an ordinary false without an error, unlike a missing sender,
    // which fails the send as stopped. Packets that arrive late for an ended epoch can thus be
    // dropped quietly.
    EXPECT_EQ(result.value, false);
    EXPECT_FALSE(result.error);
}

TEST_F(SessionAudioPipelinesTests, TimelineRefusalIsThrownAndThePipelineKeepsRunning) {
    auto configuration = prepareSender(3, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    for (std::uint32_t s = 0; s < 3; ++s) ASSERT_TRUE(send(block(3, s, 480, 1)).value);
    peer = make();
    ASSERT_TRUE(prepareReceiver(peer, 3, *configuration.value).value);
    EXPECT_EQ(receive(peer, written[0]).value, true);
    // Packet 2 starts at frame 960 while the receiver expects 480. The refusal must not move that
    // expected position, so packet 1 and then the very same packet 2 are accepted afterwards, and
    // three blocks arrive in all.
    Outcome<bool> skipped = receive(peer, written[2]);
    EXPECT_EQ(testing::pipelineErrorKind(skipped.error), PipelineError::Kind::invalidAudio);
    EXPECT_EQ(receive(peer, written[1]).value, true);
    EXPECT_EQ(receive(peer, written[2]).value, true);
    EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(SessionAudioPipelinesTests, DecoderFailureReachesTheFailureCallbackOnce) {
    auto configuration = prepareSender(3, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    peer = make();
    ASSERT_TRUE(prepareReceiver(peer, 3, *configuration.value).value);
    ALACAudioPacket garbage{3, 0, 0, 48'000, 1, 480, std::vector<std::uint8_t>(50, 0x1F)};
    // The header is valid, so the packet is accepted and true is returned; the payload fails only
    // in the decoder, which reports through the callback.
    EXPECT_EQ(receive(peer, garbage).value, true);
    EXPECT_EQ(failures, std::vector<std::string>{"ALAC数据解码失败"});
    // The failed job stays until stop(epoch); submissions meet its refusal.
    ALACAudioPacket next = garbage;
    // Sequence and start continue the first packet correctly, so the error that follows comes from
    // the failed job and not from the timeline check.
    next.sequence = 1;
    next.frameIndex = 480;
    EXPECT_EQ(testing::pipelineErrorKind(receive(peer, next).error), PipelineError::Kind::stopped);
    Outcome<bool> stopped;
    observe(io, peer->stop(3), stopped);
    runUntilIdle(io);
    // The stop emptied the slot, so the same epoch can be prepared again with a new decoder.
    EXPECT_TRUE(prepareReceiver(peer, 3, *configuration.value).value);
}

TEST_F(SessionAudioPipelinesTests, StopByEpochRemovesOnlyThatEpoch) {
    auto configuration = prepareSender(7, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    AudioCodecConfiguration receiveConfiguration = *configuration.value;
    // Sender and receiver sit in separate slots, so one object can hold epoch 7 for sending and
    // epoch 8 for receiving at the same time.
    ASSERT_TRUE(prepareReceiver(pipelines, 8, receiveConfiguration).value);
    Outcome<bool> stopped;
    observe(io, pipelines->stop(7), stopped);
    runUntilIdle(io);
    EXPECT_EQ(testing::pipelineErrorKind(send(block(7, 0, 480, 1)).error), PipelineError::Kind::stopped);
    EXPECT_EQ(peaks().count(8), 1u);
    // An epoch that nobody holds is no error and changes nothing; the receiver of epoch 8 is still
    // listed.
    observe(io, pipelines->stop(99), stopped);
    runUntilIdle(io);
    EXPECT_EQ(peaks().size(), 1u);
    observe(io, pipelines->stop(std::nullopt), stopped);
    runUntilIdle(io);
    EXPECT_TRUE(peaks().empty());
    EXPECT_EQ(snapshot(), "ALAC无发送作业");
    // A new epoch can be prepared after the stop.
    EXPECT_TRUE(prepareSender(9, ALACBlockDuration::tenMilliseconds, 1).value);
}

TEST_F(SessionAudioPipelinesTests, StopDuringPrepareReceiverWinsWithCancellation) {
    auto configuration = prepareSender(7, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    // Jobs of a second context: the job's start waits until the test runs that context.
    asio::io_context jobs;
    peer = make(jobs.get_executor());
    Outcome<bool> prepared;
    observe(io,
            peer->prepareReceiver(8, *configuration.value, {}, recordingDeliver(), recordingFailure()),
            prepared);
    runUntilIdle(io);
    ASSERT_FALSE(prepared.done);
    Outcome<bool> stopped;
    // The stop is requested while the prepare still waits for the job. When both contexts then
    // run, the prepare has to end as cancelled and must not install its receiver late, which the
    // false from receive() below confirms.
    observe(io, peer->stop(8), stopped);
    runUntilIdle(io);
    for (int i = 0; i < 10; ++i) {
        runUntilIdle(jobs);
        runUntilIdle(io);
    }
    ASSERT_TRUE(stopped.done);
    ASSERT_TRUE(prepared.done);
    EXPECT_TRUE(testing::isCancellationError(prepared.error));
    ALACAudioPacket packet{8, 0, 0, 48'000, 1, 480, {1}};
    Outcome<bool> received;
    observe(io, peer->receive(packet), received);
    runUntilIdle(io);
    EXPECT_EQ(received.value, false);
    Outcome<bool> stoppedAll;
    observe(io, peer->stop(std::nullopt), stoppedAll);
    for (int i = 0; i < 5; ++i) {
        runUntilIdle(jobs);
        runUntilIdle(io);
    }
    // `jobs` dies with this test body, before the fixture's TearDown, so the peer has to be gone
    // by then.
    peer.reset();
}

TEST_F(SessionAudioPipelinesTests, StopDuringPrepareSenderWinsWithCancellation) {
    asio::io_context jobs;
    peer = make(jobs.get_executor());
    Outcome<AudioCodecConfiguration> prepared;
    observe(io,
            peer->prepareSender(8, 48'000, 1, ALACBlockDuration::tenMilliseconds, {}, recordingWrite(),
                                recordingExpired(), recordingFailure()),
            prepared);
    runUntilIdle(io);
    ASSERT_FALSE(prepared.done) << "the job's start waits for its context";
    Outcome<bool> stopped;
    // The same race as for the receiver: the stop comes while the job's start is pending, and the
    // prepare must not fill the slot afterwards.
    observe(io, peer->stop(8), stopped);
    runUntilIdle(io);
    runWith({&jobs});
    ASSERT_TRUE(stopped.done);
    ASSERT_TRUE(prepared.done);
    EXPECT_TRUE(testing::isCancellationError(prepared.error));
    Outcome<bool> sent;
    // Sending with the cancelled epoch shows that no sender was installed behind the stop.
    observe(io, peer->send(block(8, 0, 480, 1), std::nullopt), sent);
    runUntilIdle(io);
    EXPECT_EQ(testing::pipelineErrorKind(sent.error), PipelineError::Kind::stopped) << "the slot stays empty";
    EXPECT_TRUE(written.empty());
    peer.reset();
}

// A duplex session stops its sender first: the receive job takes the packet before its own stop reaches it,
// yet by then the slot is empty (or holds a new receiver).
TEST_F(SessionAudioPipelinesTests, ReceiveIsFalseWhenItsPipelineIsStoppedOrReplacedDuringTheSubmission) {
    auto configuration = prepareSender(7, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    ASSERT_TRUE(send(block(7, 0, 480, 1)).value);
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "stopped");
        asio::io_context jobs;
        peer = make(jobs.get_executor());
        prepareDuplexPeer(7, *configuration.value, {&jobs});
        if (HasFatalFailure()) return;
        // The submission waits for the job's context; meanwhile the stop empties the slot.
        Outcome<bool> received;
        // Only `io` runs here, so the packet is handed towards the receive job but its answer is
        // still outstanding when the stop arrives.
        observe(io, peer->receive(written[0]), received);
        runUntilIdle(io);
        ASSERT_FALSE(received.done);
        Outcome<bool> stopped;
        observe(io, peer->stop(7), stopped);
        runUntilIdle(io);
        Outcome<bool> again;
        if (replaced) {
            // The slot is already empty although the old receiver has not finished stopping, so
            // the same epoch can be prepared again at once.
            observe(io, peer->prepareReceiver(7, *configuration.value, {}, recordingDeliver(), recordingFailure()),
                    again);
            runUntilIdle(io);
        }
        runWith({&jobs});
        ASSERT_TRUE(received.done);
        EXPECT_FALSE(received.error);
        // In the replaced round a receiver of epoch 7 is there again, yet the answer is false:
        // what counts is the receiver that took the packet, not the epoch number. It is also not
        // an error, as the stop was intended.
        EXPECT_EQ(received.value, false);
        EXPECT_TRUE(stopped.done);
        if (replaced) {
            EXPECT_TRUE(again.value);
        }
        Outcome<bool> cleared;
        observe(io, peer->stop(std::nullopt), cleared);
        runWith({&jobs});
        peer.reset();
    }
}

// The receiver's queue holds packets while its decoder is held; the sender of the same epoch has none.
TEST_F(SessionAudioPipelinesTests, TheQueuePeakOfASharedEpochIsTheReceivers) {
    auto configuration = prepareSender(7, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    for (std::uint32_t s = 0; s < 4; ++s) ASSERT_TRUE(send(block(7, s, 480, 1)).value);
    asio::io_context jobs;
    asio::io_context decoding;
    // Jobs and decoding get separate contexts so that the jobs can take packets in while the
    // decoder stands still.
    peer = make(jobs.get_executor(), decoding.get_executor());
    prepareDuplexPeer(7, *configuration.value, {&jobs});
    if (HasFatalFailure()) return;
    // Sized once and not grown, because each observe() keeps working on its element after the
    // call; a reallocation would move the elements away.
    std::vector<Outcome<bool>> received(4);
    for (std::size_t i = 0; i < 4; ++i) {
        observe(io, peer->receive(written[i]), received[i]);
        runWith({&jobs});
    }
    // Asked directly because the peaks() helper queries `pipelines`, not `peer`, and does not run
    // `jobs`.
    Outcome<std::map<std::uint64_t, std::ptrdiff_t>> peaks;
    observe(io, peer->diagnosticQueuePeaks(), peaks);
    runWith({&jobs});
    ASSERT_TRUE(peaks.value);
    // Four packets went in and the peak is 3, which fits one being out at the held decoder and
    // three waiting. The idle sender shares epoch 7, but its 0 must neither replace nor duplicate
    // the receiver's entry.
    EXPECT_EQ(*peaks.value, (std::map<std::uint64_t, std::ptrdiff_t>{{7, 3}}));
    // Now the decoder may run: all four submissions succeed and all four blocks are delivered, so
    // waiting in the queue lost nothing.
    runWith({&decoding, &jobs});
    for (const auto& outcome : received) EXPECT_EQ(outcome.value, true);
    EXPECT_EQ(delivered.size(), 4u);
    Outcome<bool> stopped;
    observe(io, peer->stop(std::nullopt), stopped);
    runWith({&decoding, &jobs});
    ASSERT_TRUE(stopped.done);
    peer.reset();
}

TEST_F(SessionAudioPipelinesTests, QueuePeaksReportTheReceiverForASharedEpoch) {
    auto configuration = prepareSender(7, ALACBlockDuration::tenMilliseconds, 1);
    ASSERT_TRUE(configuration.value);
    ASSERT_TRUE(prepareReceiver(pipelines, 7, *configuration.value).value);
    const auto shared = peaks();
    // Both halves hold epoch 7, but the map has one entry per epoch. Nothing was queued, so its
    // peak is 0.
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared.at(7), 0);
}

// The live wiring: codecs on the shared worker pool, jobs on the session's context, real threads.
TEST(SessionAudioPipelinesLiveTests, EncodesAndDecodesOnTheSharedCodecPool) {
    asio::io_context io;
    auto sender = SessionAudioPipelines::create(io.get_executor(), std::nullopt,
                                                SessionAudioPipelines::Dependencies::live(io.get_executor()));
    auto receiver = SessionAudioPipelines::create(io.get_executor(), std::string("peer"),
                                                  SessionAudioPipelines::Dependencies::live(io.get_executor()));
    std::vector<ALACAudioPacket> written;
    std::vector<PipelineAudioBlock> delivered;
    // Codec work finishes on other threads, so `io` may run dry while a result is still on its
    // way. Each pass therefore restarts the context, which run_for() leaves stopped once out of
    // work, and runs it for up to 5 ms. After 20 seconds the ASSERT fails, but it leaves only this
    // lambda, so the test checks the values again itself.
    const auto runUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done());
    };
    Outcome<AudioCodecConfiguration> configuration;
    // The callbacks fill plain vectors without a lock. That holds only as long as they run on
    // `io`, which this thread alone drives, and not on the codec pool.
    observe(io,
            sender->prepareSender(
                1, 48'000, 2, ALACBlockDuration::speakerAligned1280,
                {.encoder = {.uncompressed = true, .stereoResidual = true}},
                [&](ALACAudioPacket packet, std::optional<Instant>) -> asio::awaitable<void> {
                    written.push_back(std::move(packet));
                    co_return;
                },
                [](SpeakerExpiry) -> asio::awaitable<void> { co_return; },
                [](std::string) -> asio::awaitable<void> { co_return; }),
            configuration);
    runUntil([&] { return configuration.done; });
    ASSERT_TRUE(configuration.value);
    Outcome<bool> prepared;
    observe(io,
            receiver->prepareReceiver(
                1, *configuration.value, {},
                [&](PipelineAudioBlock block) -> asio::awaitable<void> {
                    delivered.push_back(std::move(block));
                    co_return;
                },
                [](std::string) -> asio::awaitable<void> { co_return; }),
            prepared);
    runUntil([&] { return prepared.done; });
    ASSERT_TRUE(prepared.value);
    std::vector<PipelineAudioBlock> sent;
    for (std::uint32_t s = 0; s < 8; ++s) {
        // 1'280 frames of two channels make 2'560 samples, the size the sender was prepared for,
        // and each block starts where the one before ended.
        PipelineAudioBlock block{1, s, 1'280ull * s, 48'000, 2, std::vector<float>(2'560, 0.0f)};
        if (s % 2 == 1) {
            for (std::size_t i = 0; i < block.samples.size(); ++i) {
                // Odd blocks get values from -2'000'000 to 1'999'999 over 2^23, roughly -0.24 to
                // 0.24 and exact in 24 bits; even blocks stay silent. The stream thus switches
                // between the two kinds at every block.
                block.samples[i] = static_cast<float>(static_cast<int>(i * 104'729 % 4'000'000) - 2'000'000) / 8'388'608.0f;
            }
        }
        sent.push_back(block);
        Outcome<bool> sentBlock;
        observe(io, sender->send(block, std::nullopt), sentBlock);
        // `sentBlock` lives for one round only, so the result has to be in before the next one
        // starts.
        runUntil([&] { return sentBlock.done; });
        ASSERT_TRUE(sentBlock.value);
    }
    // An accepted send does not mean that the packet is out, so the writes are awaited separately;
    // the deliveries below are awaited for the same reason.
    runUntil([&] { return written.size() == sent.size(); });
    for (const auto& packet : written) {
        Outcome<bool> received;
        observe(io, receiver->receive(packet), received);
        runUntil([&] { return received.done; });
        ASSERT_EQ(received.value, true);
    }
    runUntil([&] { return delivered.size() == sent.size(); });
    EXPECT_EQ(delivered, sent);
    // Silent blocks went out as short stereo residual frames.
    EXPECT_LT(written[0].payload.size(), 7'684u);
    // The raw samples of a block take 1'280 * 2 * 3 = 7'680 bytes, so the bound leaves 4 bytes on
    // top. A loud block may reach it, a silent one has to stay below.
    EXPECT_LE(written[1].payload.size(), 7'684u);
    Outcome<bool> a, b;
    // The callbacks refer to locals of this test, so both sides have to be fully stopped before it
    // returns.
    observe(io, sender->stop(std::nullopt), a);
    observe(io, receiver->stop(std::nullopt), b);
    runUntil([&] { return a.done && b.done; });
}

} // namespace
} // namespace jorvale
