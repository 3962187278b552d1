/*
 * Drives the ALAC encoder and decoder, and the helper that packs floats into 24-bit samples.
 * Typically a test builds an encoder, builds a decoder from the encoder's configuration(), and
 * passes audio through encodeInWorker() and decodeSerially(), which return their results directly.
 * The awaited forms, encode() and decode(), go through an executor that the test runs by hand with
 * runUntilIdle(), so queueing, deadlines and cancellation happen in a fixed order. Time comes from
 * the fixture's clock, which moves when a test advances it.
 */
#include "Shared/Pipeline/ALACCodec.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "Platform/Foundation/ManualClock.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Pipeline/S24PCM.h"
#include "Shared/Pipeline/SpeakerExpiry.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using testing::Outcome;
using testing::observe;
using testing::runUntilIdle;

// Returns the PipelineError that f throws, or nothing if f returns normally, so a table can
// compare success and failure with one EXPECT_EQ. Exceptions of other types pass through and fail
// the test.
template <typename F>
std::optional<PipelineError> pipelineErrorOf(F&& f) {
    try {
        f();
    } catch (const PipelineError& error) {
        return error;
    }
    return std::nullopt;
}

// Samples that are exact 24-bit values: a sine sweep in the first half, noise in the second.
std::vector<float> exactAudio(std::size_t frames, int channels, unsigned seed) {
    std::mt19937 random(seed);
    // The full signed 24-bit range, which reaches one step further below zero than above it.
    std::uniform_int_distribution<int> noise(-8'388'608, 8'388'607);
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            int value;
            if (f < frames / 2) {
                const double t = double(f) / 48'000.0;
                // The channel number shifts the phase by c radians, so the two stereo channels
                // differ. The factor 0.8 keeps the value within 24 bits. Time is counted at 48 kHz
                // whatever rate the block is later given.
                value = static_cast<int>(std::lround(0.8 * 8'388'607.0 * std::sin(2 * std::numbers::pi * (200 + 9'000 * t) * t + c)));
            } else {
                value = noise(random);
            }
            // Samples are interleaved by frame. A float has a 24-bit significand and dividing by
            // 2^23 changes just the exponent, so the integer survives without rounding and a
            // lossless round trip can be checked with plain equality.
            samples[f * channels + c] = static_cast<float>(value) / 8'388'608.0f;
        }
    }
    return samples;
}

// The frame index assumes 480 frames per block, whatever number of samples is passed in. With the
// default sequence it is 0.
PipelineAudioBlock block(std::uint32_t rate, std::uint8_t channels, std::vector<float> samples, std::uint32_t sequence = 0) {
    PipelineAudioBlock b;
    b.epoch = 11;
    b.sequence = sequence;
    b.frameIndex = 480ull * sequence;
    b.rate = rate;
    b.channels = channels;
    b.samples = std::move(samples);
    return b;
}

// Gives each test its own executor context and clock. A codec receives a pointer to the clock, so
// the fixture must outlive the codecs that a test creates.
class ALACCodecTests : public ::testing::Test {
protected:
    ALACCodec::Dependencies dependencies() { return ALACCodec::Dependencies{io.get_executor(), &clock}; }
    asio::io_context io;
    platform::ManualClock clock;
};

TEST_F(ALACCodecTests, EncoderCreationTable) {
    using D = ALACBlockDuration;
    struct Row {
        const char* name;
        std::uint32_t rate;
        std::uint8_t channels;
        ALACBlockDuration duration;
        bool uncompressed;
        bool residual;
        std::optional<PipelineError> error;
    };
    // An empty error means that creation must succeed. Stereo residual needs both uncompressed
    // mode and the 1,280-frame block; breaking either condition, or asking for 32 kHz, gives
    // invalidAudio. Three channels, or a speaker block outside 48 kHz stereo, gives a codec error
    // instead, whose text says that encoder setup failed.
    const Row rows[] = {
        {"residual without uncompressed", 48'000, 2, D::speakerAligned1280, false, true, PipelineError::invalidAudio()},
        {"residual with another block", 48'000, 2, D::thirtyMilliseconds, true, true, PipelineError::invalidAudio()},
        {"unsupported rate", 32'000, 1, D::tenMilliseconds, false, false, PipelineError::invalidAudio()},
        {"speaker block at 44.1 kHz", 44'100, 2, D::speaker448, false, false, PipelineError::codec("ALAC编码器初始化失败")},
        {"speaker block in mono", 48'000, 1, D::speaker512, false, false, PipelineError::codec("ALAC编码器初始化失败")},
        {"three channels", 48'000, 3, D::tenMilliseconds, false, false, PipelineError::codec("ALAC编码器初始化失败")},
        {"residual 1280 stereo", 48'000, 2, D::speakerAligned1280, true, true, std::nullopt},
        {"10 ms mono 44.1", 44'100, 1, D::tenMilliseconds, false, false, std::nullopt},
        {"30 ms stereo", 48'000, 2, D::thirtyMilliseconds, true, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<ALACCodec> codec;
        const auto error = pipelineErrorOf([&] {
            codec = ALACCodec::makeEncoder(row.rate, row.channels, row.duration, row.uncompressed, row.residual,
                                           dependencies());
        });
        EXPECT_EQ(error, row.error);
        if (!row.error) {
            ASSERT_TRUE(codec);
            const AudioCodecConfiguration& c = codec->configuration();
            EXPECT_EQ(c.codec, row.duration.rawValue());
            // The configured length follows the rate: the 10 ms row at 44.1 kHz gives 441 frames,
            // not 480.
            EXPECT_EQ(c.packetFrames, row.duration.frameCount(row.rate));
            EXPECT_TRUE(c.isValid());
            EXPECT_EQ(codec->queueLabel(), "Jorvale.ALAC.encode");
            EXPECT_EQ(codec->usesStereoResidual(), row.residual);
        }
    }
}

TEST_F(ALACCodecTests, DecoderCreationRefusesInvalidConfigurationsAndCookies) {
    auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds, false, false, dependencies());
    AudioCodecConfiguration good = encoder->configuration();
    auto decoder = ALACCodec::makeDecoder(good, dependencies());
    EXPECT_EQ(decoder->queueLabel(), "Jorvale.ALAC.decode");
    EXPECT_FALSE(decoder->isEncoder());

    AudioCodecConfiguration invalid = good;
    // One frame short of the 10 ms block named by the codec string, so the configuration
    // contradicts itself.
    invalid.packetFrames = 479;
    EXPECT_EQ(pipelineErrorOf([&] { ALACCodec::makeDecoder(invalid, dependencies()); }), PipelineError::invalidAudio());
    AudioCodecConfiguration sixteenBit = good;
    // Byte 5 of an ALAC cookie is the bit depth. The other configuration fields still agree, so
    // the refusal comes from the cookie's content and carries the codec error, not invalidAudio.
    sixteenBit.cookie[5] = 16;
    EXPECT_EQ(pipelineErrorOf([&] { ALACCodec::makeDecoder(sixteenBit, dependencies()); }),
              PipelineError::codec("ALAC解码配置不合法"));
    AudioCodecConfiguration otherLength = good;
    // The cookie opens with the frame length as four big-endian bytes. 480 is 00 00 01 E0, so
    // changing the last byte makes it disagree with packetFrames.
    otherLength.cookie[3] = 0xE1;  // frame length 481
    EXPECT_EQ(pipelineErrorOf([&] { ALACCodec::makeDecoder(otherLength, dependencies()); }),
              PipelineError::codec("ALAC解码配置不合法"));
}

TEST_F(ALACCodecTests, RoundTripsExactAudioBitForBitForEverySupportedConfiguration) {
    unsigned seed = 1;
    for (ALACBlockDuration duration : ALACBlockDuration::allCases()) {
        for (std::uint32_t rate : {48'000u, 44'100u}) {
            for (std::uint8_t channels : {std::uint8_t{1}, std::uint8_t{2}}) {
                // Encoder creation refuses speaker blocks in other formats, and its exception
                // would end the whole test here.
                if (duration.isSpeakerOnly() && (rate != 48'000 || channels != 2)) continue;
                for (bool uncompressed : {false, true}) {
                    SCOPED_TRACE(std::string(duration.rawValue()) + " " + std::to_string(rate) + " " +
                                 std::to_string(channels) + (uncompressed ? " escape" : " compressed"));
                    auto encoder = ALACCodec::makeEncoder(rate, channels, duration, uncompressed, false, dependencies());
                    auto decoder = ALACCodec::makeDecoder(encoder->configuration(), dependencies());
                    const std::size_t length = encoder->configuration().packetFrames;
                    // A full block and then a short one, for example 480 and 161 frames. Both go
                    // through the same encoder and decoder, so a short block must also work after
                    // a full one.
                    for (std::size_t frames : {length, length / 3 + 1}) {
                        const auto samples = exactAudio(frames, channels, seed++);
                        const ALACAudioPacket packet = encoder->encodeInWorker(block(rate, channels, samples), std::nullopt);
                        EXPECT_EQ(packet.frameCount, frames);
                        ASSERT_TRUE(packet.hasValidBounds(static_cast<std::uint32_t>(length)));
                        if (uncompressed) {
                            // Escape frames store three bytes per sample and are filled up to the
                            // whole block even for short input. At 48 kHz, 10 ms stereo takes 480
                            // × 2 × 3 + 4 = 2,884 bytes for 480 frames and for 161.
                            EXPECT_EQ(packet.payload.size(), length * channels * 3 + 4);
                        }
                        const PipelineAudioBlock decoded = decoder->decodeSerially(packet);
                        ASSERT_EQ(decoded.samples.size(), samples.size());
                        EXPECT_EQ(decoded.samples, samples);
                        EXPECT_EQ(decoded.channels, channels);
                        EXPECT_EQ(decoded.rate, rate);
                    }
                }
            }
        }
    }
}

TEST_F(ALACCodecTests, ShortEscapeBlockCarriesAWholeBlockAndDecodesItsFrames) {
    auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::legacy, true, false, dependencies());
    const auto samples = exactAudio(100, 1, 3);
    const ALACAudioPacket packet = encoder->encodeInWorker(block(48'000, 1, samples), std::nullopt);
    // The size is 120 × 3 + 4, although the input has 100 frames. The packet's frameCount keeps
    // the real length, so the decoder can leave out the filling.
    EXPECT_EQ(packet.payload.size(), 364u);
    EXPECT_EQ(packet.frameCount, 100u);
    auto decoder = ALACCodec::makeDecoder(encoder->configuration(), dependencies());
    EXPECT_EQ(decoder->decodeSerially(packet).samples, samples);
}

TEST_F(ALACCodecTests, StereoResidualOfSilenceIsFarShorterThanAnEscapeFrameOfNoiseIsNot) {
    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::speakerAligned1280, true, true, dependencies());
    auto decoder = ALACCodec::makeDecoder(encoder->configuration(), dependencies());
    const std::vector<float> silence(2'560, 0.0f);
    const ALACAudioPacket quiet = encoder->encodeInWorker(block(48'000, 2, silence), std::nullopt);
    // A plain escape frame of this block takes 1,280 × 2 × 3 + 4 = 7,684 bytes. Silence leaves
    // next to nothing to code, so it must come in under half of that, 3,842.
    EXPECT_LT(quiet.payload.size(), 7'684u / 2);
    EXPECT_EQ(decoder->decodeSerially(quiet).samples, silence);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> full(-8'388'608, 8'388'607);
    std::vector<float> noise(2'560);
    for (float& x : noise) x = static_cast<float>(full(random)) / 8'388'608.0f;
    const ALACAudioPacket loud = encoder->encodeInWorker(block(48'000, 2, noise), std::nullopt);
    // Full-range noise cannot be made smaller, so the packet has exactly the escape size instead
    // of growing past it. The same decoder reads both this packet and the short one.
    EXPECT_EQ(loud.payload.size(), 7'684u);
    EXPECT_EQ(decoder->decodeSerially(loud).samples, noise);
}

TEST_F(ALACCodecTests, RefusesBlocksThatDoNotMatchTheConfiguration) {
    auto stereo = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::thirtyMilliseconds, false, false, dependencies());
    struct Row {
        const char* name;
        PipelineAudioBlock value;
    };
    // Seven samples cannot be split into stereo frames, and 1,441 frames is one more than a 30 ms
    // block at 48 kHz. The rows for rate and channel count hold well-formed blocks that merely
    // disagree with this encoder's configuration.
    const Row rows[] = {
        {"odd sample count", block(48'000, 2, std::vector<float>(7, 0.1f))},
        {"no samples", block(48'000, 2, {})},
        {"one frame too many", block(48'000, 2, std::vector<float>(2 * 1'441, 0.1f))},
        {"other rate", block(44'100, 2, std::vector<float>(2 * 100, 0.1f))},
        {"other channel count", block(48'000, 1, std::vector<float>(100, 0.1f))},
        {"non-finite sample", block(48'000, 2, {0.1f, std::numeric_limits<float>::quiet_NaN()})},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(pipelineErrorOf([&] { stereo->encodeInWorker(row.value, std::nullopt); }), PipelineError::invalidAudio())
            << row.name;
    }
    // Refused blocks leave the counters at their initial values.
    EXPECT_EQ(stereo->statistics(), ALACCodecStatistics{});
    // Repeats the non-finite check in uncompressed mode, this time with infinity, since a 24-bit
    // integer can represent neither infinity nor NaN.
    auto escape = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds, true, false, dependencies());
    EXPECT_EQ(pipelineErrorOf([&] {
                  escape->encodeInWorker(block(48'000, 1, {0.1f, std::numeric_limits<float>::infinity()}), std::nullopt);
              }),
              PipelineError::invalidAudio());
    // A decoder is not an encoder, and the other way round.
    auto decoder = ALACCodec::makeDecoder(stereo->configuration(), dependencies());
    // The block fits the shared configuration, so the codec's role is the reason for the refusal.
    EXPECT_EQ(pipelineErrorOf([&] { decoder->encodeInWorker(block(48'000, 2, {0.1f, 0.1f}), std::nullopt); }),
              PipelineError::invalidAudio());
    const ALACAudioPacket packet = stereo->encodeInWorker(block(48'000, 2, {0.1f, 0.1f}), std::nullopt);
    EXPECT_EQ(pipelineErrorOf([&] { stereo->decodeSerially(packet); }), PipelineError::invalidAudio());
}

TEST_F(ALACCodecTests, DecoderRefusesMismatchedPacketsBeforeDecodingAndReportsCorruptOnes) {
    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::tenMilliseconds, false, false, dependencies());
    auto decoder = ALACCodec::makeDecoder(encoder->configuration(), dependencies());
    ALACAudioPacket packet = encoder->encodeInWorker(block(48'000, 2, exactAudio(480, 2, 9)), std::nullopt);
    ALACAudioPacket mono = packet;
    mono.channels = 1;
    EXPECT_EQ(pipelineErrorOf([&] { decoder->decodeSerially(mono); }), PipelineError::invalidAudio());
    ALACAudioPacket tooLong = packet;
    // One byte over the payload bound of 10 × 480 + 1 = 4,801.
    tooLong.payload.resize(4'802);
    EXPECT_EQ(pipelineErrorOf([&] { decoder->decodeSerially(tooLong); }), PipelineError::invalidAudio());
    ALACAudioPacket corrupt = packet;
    // Forty bytes lie within the payload bound and the other fields still match, so the packet
    // gets past the early checks. The failure then comes from decoding and is reported as a codec
    // error, not as invalidAudio.
    corrupt.payload.assign(40, 0xFF);
    corrupt.payload[0] = 0x20;
    EXPECT_EQ(pipelineErrorOf([&] { decoder->decodeSerially(corrupt); }), PipelineError::codec("ALAC数据解码失败"));
    // The decoder stays usable after a failure.
    EXPECT_EQ(decoder->decodeSerially(packet).samples.size(), 960u);
}

TEST_F(ALACCodecTests, DeadlineAtOrBeforeNowRefusesTheBlockWithoutTouchingStatistics) {
    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::tenMilliseconds, false, false, dependencies());
    // A deadline equal to the current time already counts as passed. The clock stands still
    // between these calls, so the comparison is exact.
    EXPECT_THROW(encoder->encodeInWorker(block(48'000, 2, {0.5f, 0.5f}), clock.now()), SpeakerDeadlineExceeded);
    EXPECT_THROW(encoder->encodeInWorker(block(48'000, 2, {0.5f, 0.5f}), clock.now() - Duration::milliseconds(1)),
                 SpeakerDeadlineExceeded);
    EXPECT_EQ(encoder->statistics(), ALACCodecStatistics{});
    // One attosecond ahead is enough to be accepted. The block is one stereo frame, so it adds 2 ×
    // 3 = 6 raw bytes, and 1.5 lies outside the sample range, which adds one clipped sample. The
    // totals below hold this block alone, so the two refused ones were not counted.
    const auto packet =
        encoder->encodeInWorker(block(48'000, 2, {0.5f, 1.5f}), clock.now() + Duration::attoseconds(1));
    const ALACCodecStatistics statistics = encoder->statistics();
    EXPECT_EQ(statistics.rawBytes, 6u);
    EXPECT_EQ(statistics.encodedBytes, packet.payload.size());
    EXPECT_EQ(statistics.clippedSamples, 1u);
}

TEST_F(ALACCodecTests, TheDeadlineIsCheckedWhenTheQueuedItemStartsNotWhenItIsSubmitted) {
    // The queue's pool is a context of its own: submitted items wait there until the test runs it.
    asio::io_context workers;
    auto encoder = ALACCodec::makeEncoder(48'000, 2, ALACBlockDuration::tenMilliseconds, false, false,
                                          ALACCodec::Dependencies{workers.get_executor(), &clock});
    struct Row {
        const char* name;
        Duration waitInQueue;
        bool expired;
    };
    const Row rows[] = {
        {"deadline passes while the item waits", Duration::milliseconds(20), true},
        {"deadline still ahead when the item starts", Duration::milliseconds(5), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome<ALACAudioPacket> encoded;
        // The deadline is set from the current clock, so the 20 ms added by the first row do not
        // affect the second. Running io starts the encode call, which hands its work to the other
        // context and waits.
        observe(io, encoder->encode(block(48'000, 2, {0.5f, 0.5f}), clock.now() + Duration::milliseconds(10)), encoded);
        runUntilIdle(io);
        ASSERT_FALSE(encoded.done) << "the item waits in the queue";
        // Time moves while the item is queued and before a worker runs. A check at submission
        // would pass both rows, with 10 ms still left. When the item starts, the first row is 10
        // ms late and the second has 5 ms to spare.
        clock.advance(row.waitInQueue);
        // The item runs on workers and its result comes back through io, so the two contexts are
        // run in turn. The limit of four rounds makes a result that does not arrive a test
        // failure, not an endless loop.
        for (int i = 0; i < 4 && !encoded.done; ++i) {
            runUntilIdle(workers);
            runUntilIdle(io);
        }
        ASSERT_TRUE(encoded.done);
        bool deadlineExceeded = false;
        try {
            // The type of a stored exception shows when it is rethrown. An error of another type
            // leaves this block and fails the test.
            if (encoded.error) std::rethrow_exception(encoded.error);
        } catch (const SpeakerDeadlineExceeded&) {
            deadlineExceeded = true;
        }
        EXPECT_EQ(deadlineExceeded, row.expired);
        // A packet must be present exactly when the deadline was met.
        EXPECT_EQ(encoded.value.has_value(), !row.expired);
    }
}

TEST_F(ALACCodecTests, AsynchronousCodingRunsOnTheQueueAndMatchesTheSynchronousForm) {
    auto encoder = ALACCodec::makeEncoder(44'100, 1, ALACBlockDuration::twentyMilliseconds, false, false, dependencies());
    auto decoder = ALACCodec::makeDecoder(encoder->configuration(), dependencies());
    const auto samples = exactAudio(882, 1, 4);
    Outcome<ALACAudioPacket> encoded;
    // Here the queue shares the fixture's io, so one runUntilIdle(io) carries the submission, the
    // work and the result.
    observe(io, encoder->encode(block(44'100, 1, samples), std::nullopt), encoded);
    runUntilIdle(io);
    ASSERT_TRUE(encoded.value);
    // The same encoder codes the same audio a second time and must give an identical packet, so
    // the first block may not influence the second.
    EXPECT_EQ(*encoded.value, encoder->encodeInWorker(block(44'100, 1, samples), std::nullopt));
    Outcome<PipelineAudioBlock> decoded;
    observe(io, decoder->decode(*encoded.value), decoded);
    runUntilIdle(io);
    ASSERT_TRUE(decoded.value);
    EXPECT_EQ(decoded.value->samples, samples);
    // The deadline is checked when the work item starts.
    Outcome<ALACAudioPacket> late;
    observe(io, encoder->encode(block(44'100, 1, samples), clock.now()), late);
    runUntilIdle(io);
    EXPECT_THROW(std::rethrow_exception(late.error), SpeakerDeadlineExceeded);
}

TEST_F(ALACCodecTests, CallerCancelledDuringTheWorkItemGetsCancellationAndNoPacket) {
    // The codec's queue runs on a context of its own, so the work item waits until the test runs it.
    asio::io_context work;
    auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds, false, false,
                                          ALACCodec::Dependencies{work.get_executor(), &clock});
    Outcome<ALACAudioPacket> encoded;
    auto task = observe(io, encoder->encode(block(48'000, 1, {0.1f}), std::nullopt), encoded);
    runUntilIdle(io);
    // Confirms that the item is still waiting. If the queue shared io, the block would already be
    // coded and there would be nothing left to cancel.
    ASSERT_FALSE(encoded.done);
    // The cancellation falls after the item was queued and before it has run. After that io runs
    // to handle the cancellation, work runs the queued item, and io runs once more to deliver the
    // outcome. The caller must get the cancellation error even though its block was valid.
    task.cancel();
    runUntilIdle(io);
    runUntilIdle(work);
    runUntilIdle(io);
    ASSERT_TRUE(encoded.done);
    EXPECT_TRUE(testing::isCancellationError(encoded.error));
}

TEST(S24PCMTests, PacksRoundsAndCountsClipping) {
    struct Row {
        float sample;
        std::int32_t value;
        bool clipped;
    };
    // Samples are scaled by 8,388,608 and held between -8,388,608 and 8,388,607. So -1.0 fits
    // exactly, but 1.0 lands one step above the top and counts as clipped. In the tie rows, 1.5
    // steps become 2 and -2.5 steps become -2.
    const Row rows[] = {
        {0.5f, 4'194'304, false},
        {-1.0f, -8'388'608, false},
        {1.0f, 8'388'607, true},
        {1.5f, 8'388'607, true},
        {-1.5f, -8'388'608, true},
        {0.5f / 8'388'608.0f, 0, false},   // a tie rounds to even
        {1.5f / 8'388'608.0f, 2, false},
        {-2.5f / 8'388'608.0f, -2, false},
        {0.0f, 0, false},
    };
    for (const Row& row : rows) {
        std::uint8_t bytes[3] = {};
        const float sample = row.sample;
        EXPECT_EQ(S24PCM::pack(std::span(&sample, 1), bytes), row.clipped ? 1u : 0u) << row.sample;
        // Rebuilds the value from three bytes, lowest first. The shifts bind tighter than the ors,
        // so no brackets are needed.
        std::int32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
        // Bit 23 is the sign, but the rebuilt number is still positive: 0x800000 reads as
        // 8,388,608, and taking off 16,777,216 gives -8,388,608.
        if (value & 0x80'0000) value -= 0x100'0000;
        EXPECT_EQ(value, row.value) << row.sample;
    }
    const std::vector<float> three = {0.5f, -1.0f, 1.0f};
    std::vector<std::uint8_t> bytes(9);
    EXPECT_EQ(S24PCM::pack(three, bytes), 1u);
    // Samples are packed back to back with the low byte first: 0.5 is 0x400000, -1.0 is 0x800000
    // and the clipped 1.0 is 0x7FFFFF.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}));
    const std::vector<float> bad = {0.1f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_THROW(S24PCM::pack(bad, bytes), PipelineError);
    // Three samples need nine bytes, so an output span of eight is refused.
    EXPECT_THROW(S24PCM::pack(three, std::span(bytes).first(8)), PipelineError);
}

} // namespace
} // namespace jorvale
