/*
 * Wraps one native ALAC encoder or decoder handle and converts between float sample blocks and
 * packets. The factories check the format, create the handle and pass it to the constructor, after
 * which the object owns it until destruction. An instance holds one kind of handle, and asking it
 * for the other direction throws. The synchronous calls take the mutex and enter encodeLocked() or
 * decodeLocked() directly, while the coroutines reach those same calls through runOnQueue(), so
 * validation and error rules are identical on both routes.
 */
#include "Shared/Pipeline/ALACCodec.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/Attempt.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Pipeline/S24PCM.h"
#include "Shared/Pipeline/SpeakerExpiry.h"

namespace jorvale {

// Two threads serve every codec made with the default dependencies, so at most two of their queued
// items run at the same moment.
asio::any_io_executor ALACCodec::defaultWorkExecutor() {
    // Never destroyed: codecs may finish work items while the process exits.
    static asio::thread_pool* pool = new asio::thread_pool(2);
    return pool->get_executor();
}

// `queue_` reads the member `dependencies_`, not the parameter, which has been moved from by then.
// This depends on `dependencies_` being declared before `queue_`, because members are initialised
// in declaration order.
ALACCodec::ALACCodec(AudioCodecConfiguration configuration, Storage storage, ALACEncoderSettings encoderSettings,
                     const char* queueLabel, Dependencies dependencies)
    : configuration_(std::move(configuration)),
      state_(std::move(storage)),
      encoderSettings_(encoderSettings),
      dependencies_(std::move(dependencies)),
      queue_(dependencies_.workExecutor, queueLabel) {}

// Each queued item holds a shared_ptr to the codec, so the handles cannot be destroyed while such
// an item is still waiting or running.
ALACCodec::~ALACCodec() {
    std::lock_guard lock(mutex_);
    jv_alac_encoder_destroy(state_.encoder);
    jv_alac_decoder_destroy(state_.decoder);
}

std::shared_ptr<ALACCodec> ALACCodec::makeEncoder(std::uint32_t rate, std::uint8_t channels, ALACBlockDuration duration,
                                                  ALACEncoderSettings settings, Dependencies dependencies) {
    if (rate != 48'000 && rate != 44'100) {
        throw PipelineError::invalidAudio();
    }
    // Residual frames need both the 1,280-frame block and uncompressed mode; either one missing is
    // refused before a handle exists.
    if (settings.stereoResidual && (duration != ALACBlockDuration::speakerAligned1280 || !settings.uncompressed)) {
        throw PipelineError::invalidAudio();
    }
    const std::uint16_t length = duration.frameCount(rate);
    JVALACEncoder* encoder = jv_alac_encoder_create_for_block(rate, channels, length);
    if (encoder == nullptr) {
        throw PipelineError::codec("ALAC编码器初始化失败");
    }
    if (settings.stereoResidual && jv_alac_enable_stereo_residual(encoder) != JV_ALAC_OK) {
        // Nothing owns the raw handle until the constructor receives it, so this failure branch
        // and the cookie one below must destroy it themselves.
        jv_alac_encoder_destroy(encoder);
        throw PipelineError::codec("ALAC和差编码初始化失败");
    }
    std::vector<std::uint8_t> cookie(JV_ALAC_COOKIE_SIZE);
    // The cookie is what makeDecoder() later builds a matching decoder from, so any length other
    // than the full one counts as failure.
    if (jv_alac_cookie(encoder, cookie.data(), static_cast<std::uint32_t>(cookie.size())) != JV_ALAC_COOKIE_SIZE) {
        jv_alac_encoder_destroy(encoder);
        throw PipelineError::codec("ALAC配置生成失败");
    }
    AudioCodecConfiguration configuration;
    configuration.codec = std::string(duration.rawValue());
    configuration.rate = rate;
    configuration.channels = channels;
    configuration.bitDepth = 24;
    configuration.packetFrames = length;
    configuration.cookie = std::move(cookie);
    Storage storage;
    storage.encoder = encoder;
    // Scratch space reused for every compressed block. `pcm` holds two channels of 3-byte samples
    // per frame: a 1,280-frame block gets 7,680 bytes there and 12,801 in `encoded`. The
    // uncompressed path writes straight into the payload and needs neither.
    if (!settings.uncompressed) {
        storage.pcm.assign(std::size_t{length} * 6, 0);
        storage.encoded.assign(std::size_t{length} * 10 + 1, 0);
    }
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<ALACCodec>(
        new ALACCodec(std::move(configuration), std::move(storage), settings, "Jorvale.ALAC.encode", std::move(dependencies)));
}

std::shared_ptr<ALACCodec> ALACCodec::makeDecoder(const AudioCodecConfiguration& configuration,
                                                  Dependencies dependencies) {
    // Checked first, so the native call below sees only a cookie, rate and block length that
    // passed validation.
    if (!configuration.isValid()) {
        throw PipelineError::invalidAudio();
    }
    JVALACDecoder* decoder = jv_alac_decoder_create_for_block(
        configuration.cookie.data(), static_cast<std::uint32_t>(configuration.cookie.size()), configuration.rate,
        configuration.channels, configuration.packetFrames);
    if (decoder == nullptr) {
        throw PipelineError::codec("ALAC解码配置不合法");
    }
    Storage storage;
    storage.decoder = decoder;
    return std::shared_ptr<ALACCodec>(
        new ALACCodec(configuration, std::move(storage), {}, "Jorvale.ALAC.decode", std::move(dependencies)));
}

std::shared_ptr<ALACCodec> ALACCodec::makeEncoder(std::uint32_t rate, std::uint8_t channels, ALACBlockDuration duration,
                                                  ALACEncoderSettings settings) {
    return makeEncoder(rate, channels, duration, settings, Dependencies{});
}

std::shared_ptr<ALACCodec> ALACCodec::makeDecoder(const AudioCodecConfiguration& configuration) {
    return makeDecoder(configuration, Dependencies{});
}

bool ALACCodec::isEncoder() const {
    std::lock_guard lock(mutex_);
    return state_.encoder != nullptr;
}

// Returns a copy taken under the lock, so the three counters belong to the same moment and never
// show a half-recorded block.
ALACCodecStatistics ALACCodec::statistics() const {
    std::lock_guard lock(mutex_);
    return state_.statistics;
}

ALACAudioPacket ALACCodec::encodeInWorker(const PipelineAudioBlock& block, std::optional<Instant> expiresAt) {
    std::lock_guard lock(mutex_);
    return encodeLocked(block, expiresAt);
}

ALACAudioPacket ALACCodec::encodeLocked(const PipelineAudioBlock& block, std::optional<Instant> expiresAt) {
    // The clock is read with the mutex already held, so time spent waiting for another block
    // counts against the deadline. A deadline equal to the current time has expired; without one
    // the block is always encoded.
    if (expiresAt && dependencies_.continuousClock->now() >= *expiresAt) {
        throw SpeakerDeadlineExceeded();
    }
    const std::size_t channels = block.channels;
    // The zero-channel test must stand before the remainder and division. For stereo with
    // 1,280-frame packets, 2,560 samples pass, 2,561 fail as an incomplete frame and 2,562 fail as
    // 1,281 frames. An empty block is refused, but one shorter than the packet length is allowed.
    if (state_.encoder == nullptr || block.rate != configuration_.rate || block.channels != configuration_.channels ||
        channels == 0 || block.samples.size() < channels || block.samples.size() % channels != 0 ||
        block.samples.size() / channels > configuration_.packetFrames) {
        throw PipelineError::invalidAudio();
    }
    const auto frames = static_cast<std::uint32_t>(block.samples.size() / channels);
    std::vector<std::uint8_t> payload;
    std::uint64_t clipped = 0;
    if (!encoderSettings_.uncompressed) {
        clipped = S24PCM::pack(block.samples, state_.pcm);
        const std::int32_t written = jv_alac_encode(state_.encoder, state_.pcm.data(), frames, state_.encoded.data(),
                                                    static_cast<std::uint32_t>(state_.encoded.size()));
        if (written < 1) {
            throw PipelineError::codec("ALAC编码失败");
        }
        // Copies only the bytes written; `encoded` keeps its full size for the next block.
        payload.assign(state_.encoded.begin(), state_.encoded.begin() + written);
    } else {
        // Sized from the configured packet length, not from this block's frames: stereo at 1,280
        // frames gives 2 × 1,280 × 3 + 4 = 7,684 bytes.
        const std::size_t capacity = std::size_t{configuration_.channels} * configuration_.packetFrames * 3 + 4;
        payload.assign(capacity, 0);
        std::uint32_t clippedCount = 0;
        const std::int32_t written =
            jv_alac_encode_uncompressed_float(state_.encoder, block.samples.data(), frames, payload.data(),
                                              static_cast<std::uint32_t>(capacity), &clippedCount);
        // A NaN or infinite sample is the caller's bad input, so it is reported as invalid audio
        // and not as a codec failure.
        if (written == JV_ALAC_ERROR_NOT_FINITE) {
            throw PipelineError::invalidAudio();
        }
        // Without residual coding a frame has one possible length, so even a short block must fill
        // the capacity exactly. With it, any length from 1 byte up to the capacity is accepted.
        const bool accepted = written > 0 && static_cast<std::size_t>(written) <= capacity &&
                              (encoderSettings_.stereoResidual || static_cast<std::size_t>(written) == capacity);
        if (!accepted) {
            throw PipelineError::codec("ALAC编码失败");
        }
        // Cuts the unused tail that a shorter residual frame leaves behind.
        payload.resize(static_cast<std::size_t>(written));
        clipped = clippedCount;
    }
    // Every throw lies above this point, so a failed block is not counted. A stereo block of 1,280
    // frames adds 2,560 × 3 = 7,680 raw bytes.
    state_.statistics.rawBytes += block.samples.size() * 3;
    state_.statistics.encodedBytes += payload.size();
    state_.statistics.clippedSamples += clipped;

    ALACAudioPacket packet;
    packet.epoch = block.epoch;
    packet.sequence = block.sequence;
    packet.frameIndex = block.frameIndex;
    packet.rate = block.rate;
    packet.channels = block.channels;
    // The cast loses nothing: the check above limits `frames` to the packet length, which
    // makeEncoder() took from a 16-bit value.
    packet.frameCount = static_cast<std::uint16_t>(frames);
    packet.payload = std::move(payload);
    return packet;
}

PipelineAudioBlock ALACCodec::decodeSerially(const ALACAudioPacket& packet) {
    std::lock_guard lock(mutex_);
    return decodeLocked(packet);
}

PipelineAudioBlock ALACCodec::decodeLocked(const ALACAudioPacket& packet) {
    // The bounds check must come before the sample buffer is sized, since `frameCount` comes from
    // the packet.
    if (state_.decoder == nullptr || packet.rate != configuration_.rate || packet.channels != configuration_.channels ||
        !packet.hasValidBounds(configuration_.packetFrames)) {
        throw PipelineError::invalidAudio();
    }
    const std::size_t count = std::size_t{packet.channels} * packet.frameCount;
    std::vector<float> samples(count);
    const std::int32_t result =
        jv_alac_decode_float(state_.decoder, packet.payload.data(), static_cast<std::uint32_t>(packet.payload.size()),
                             packet.frameCount, samples.data(), static_cast<std::uint32_t>(count));
    // The native result is compared with the configured block length, not with the packet's own
    // count. With 1,280-frame blocks, a stereo packet declaring 1,000 frames fills 2,000 floats
    // here, yet the call must still return 1,280.
    if (result != static_cast<std::int32_t>(configuration_.packetFrames)) {
        throw PipelineError::codec("ALAC数据解码失败");
    }
    PipelineAudioBlock block;
    block.epoch = packet.epoch;
    block.sequence = packet.sequence;
    block.frameIndex = packet.frameIndex;
    block.rate = packet.rate;
    block.channels = packet.channels;
    block.samples = std::move(samples);
    return block;
}

// Static, with everything taken by value: the coroutine frame then owns the block and keeps the
// codec alive until the item has run, even if the caller drops its last reference.
asio::awaitable<ALACAudioPacket> ALACCodec::encodeItem(std::shared_ptr<ALACCodec> self, PipelineAudioBlock block,
                                                       std::optional<Instant> expiresAt) {
    co_return self->encodeInWorker(block, expiresAt);
}

asio::awaitable<PipelineAudioBlock> ALACCodec::decodeItem(std::shared_ptr<ALACCodec> self, ALACAudioPacket packet) {
    co_return self->decodeSerially(packet);
}

namespace {

// Runs one work item on the codec's queue for a caller on another executor. A cancelled caller gets
// CancellationError, also when the queue refused the item for it.
template <typename T, typename Executor>
asio::awaitable<T> runOnQueue(Executor queue, asio::awaitable<T> work) {
    // The work runs on the queue, while this coroutine resumes on the caller's executor once it
    // has finished.
    auto running = platform::attempt(asio::co_spawn(queue, std::move(work), asio::use_awaitable));
    // The outcome is kept as a value and not thrown here, so that the cancellation check below
    // comes first. A cancelled caller therefore sees CancellationError whether the work succeeded
    // or failed.
    platform::Attempt<T> outcome = co_await std::move(running);
    if (co_await platform::isCancelled()) {
        throw platform::CancellationError();
    }
    co_return std::move(outcome).value();
}

} // namespace

asio::awaitable<ALACAudioPacket> ALACCodec::encode(PipelineAudioBlock block, std::optional<Instant> expiresAt) {
    // A caller that is already cancelled leaves here without putting anything on the queue.
    if (co_await platform::isCancelled()) {
        throw platform::CancellationError();
    }
    // The deadline is checked when the work item starts, after any wait in the queue.
    asio::awaitable<ALACAudioPacket> work = encodeItem(shared_from_this(), std::move(block), expiresAt);
    asio::awaitable<ALACAudioPacket> running = runOnQueue(queue_.executor(), std::move(work));
    co_return co_await std::move(running);
}

asio::awaitable<PipelineAudioBlock> ALACCodec::decode(ALACAudioPacket packet) {
    if (co_await platform::isCancelled()) {
        throw platform::CancellationError();
    }
    // Decoding takes no deadline, so a packet that waited long in the queue is still decoded.
    asio::awaitable<PipelineAudioBlock> work = decodeItem(shared_from_this(), std::move(packet));
    asio::awaitable<PipelineAudioBlock> running = runOnQueue(queue_.executor(), std::move(work));
    co_return co_await std::move(running);
}

} // namespace jorvale
