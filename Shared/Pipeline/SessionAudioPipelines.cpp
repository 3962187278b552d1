/*
 * Each awaited public operation wraps a private body coroutine in onStrand, so the two slots are
 * read and changed on one strand. A prepare fills a slot with an epoch and a job, then starts the
 * job; send() and receive() check the epoch and submit to that job, whose transform encodes or
 * decodes and whose sink passes the result on. Other bodies can run while one is suspended, so a
 * body copies the job pointer out of the slot before it waits, and those that depend on the slot
 * afterwards compare it with that pointer to notice a stop or a replacement.
 */
#include "Shared/Pipeline/SessionAudioPipelines.h"

#include "Platform/Foundation/Attempt.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

namespace jorvale {

namespace {

using Pending = SessionAudioPipelines::Pending;
using Encoded = SessionAudioPipelines::Encoded;

// Turns a passed deadline into an empty result, so the job sees a finished block and not a
// failure. Any other exception leaves the coroutine and reaches the job.
asio::awaitable<std::optional<Encoded>> encodePending(std::shared_ptr<ALACCodec> codec, bool inlineEncoding,
                                                      SessionAudioPipelines::Expired expired, Pending pending) {
    // Epoch, index and frame count are read first because encode() takes the block by move, and
    // the expiry report still needs them afterwards.
    const std::uint64_t epoch = pending.block.epoch;
    const std::uint64_t frameIndex = pending.block.frameIndex;
    // Samples are interleaved: 960 values in 2 channels are 480 frames. Zero channels count as 0
    // frames, which avoids a division by zero.
    const std::uint64_t frames = pending.block.channels == 0 ? 0 : pending.block.samples.size() / pending.block.channels;
    std::optional<ALACAudioPacket> packet;
    bool deadlinePassed = false;
    try {
        if (inlineEncoding) {
            packet.emplace(codec->encodeInWorker(pending.block, pending.expiresAt));
        } else {
            auto encoding = codec->encode(std::move(pending.block), pending.expiresAt);
            packet.emplace(co_await std::move(encoding));
        }
    } catch (const SpeakerDeadlineExceeded&) {
        // co_await is not allowed inside a handler, so the flag carries the outcome to the code
        // below, where the report can be awaited.
        deadlinePassed = true;
    }
    if (deadlinePassed) {
        // Only this block is lost; the pipeline goes on with the next one.
        if (expired) {
            const SpeakerExpiry expiry{epoch, frameIndex, frames, SpeakerExpiryStage::encoding};
            auto reporting = expired(expiry);
            co_await std::move(reporting);
        }
        co_return std::nullopt;
    }
    // The deadline goes along with the packet, so write receives the same limit the encoder was
    // given.
    co_return Encoded{std::move(*packet), pending.expiresAt};
}

// An empty result stands for a block that expired before its encoding; the sink then completes
// without calling write.
asio::awaitable<void> writeEncoded(SessionAudioPipelines::Write write, std::optional<Encoded> encoded) {
    if (encoded) {
        auto writing = write(std::move(encoded->packet), encoded->expiresAt);
        co_await std::move(writing);
    }
}

// Decodes in the receive job's worker, on the job's strand.
asio::awaitable<PipelineAudioBlock> decodeInPlace(std::shared_ptr<ALACCodec> codec, ALACAudioPacket packet) {
    co_return codec->decodeSerially(packet);
}

} // namespace

// The codec and job dependencies keep their defaults. The verbose switch stays a function, so it
// is read again whenever a prepare makes a job.
SessionAudioPipelines::Dependencies SessionAudioPipelines::Dependencies::live(const asio::any_io_executor& jobExecutor) {
    Dependencies dependencies;
    dependencies.jobExecutor = jobExecutor;
    dependencies.trace = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
    dependencies.verbose = [] { return DiagnosticRun::verbose(); };
    return dependencies;
}

std::shared_ptr<SessionAudioPipelines> SessionAudioPipelines::create(const asio::any_io_executor& executor,
                                                                     std::optional<std::string> connectionID,
                                                                     Dependencies dependencies) {
    // The constructors are private, which make_shared could not reach, hence the plain new.
    return std::shared_ptr<SessionAudioPipelines>(
        new SessionAudioPipelines(executor, std::move(connectionID), std::move(dependencies)));
}

std::shared_ptr<SessionAudioPipelines> SessionAudioPipelines::create(const Strand& strand,
                                                                     std::optional<std::string> connectionID,
                                                                     Dependencies dependencies) {
    return std::shared_ptr<SessionAudioPipelines>(
        new SessionAudioPipelines(strand, std::move(connectionID), std::move(dependencies)));
}

SessionAudioPipelines::SessionAudioPipelines(const asio::any_io_executor& executor,
                                             std::optional<std::string> connectionID, Dependencies dependencies)
    : Actor(executor), connectionID_(std::move(connectionID)), dependencies_(std::move(dependencies)) {}

// The flag set here is fixed for the object's life and decides where both kinds of job live and
// how received packets are decoded.
SessionAudioPipelines::SessionAudioPipelines(const Strand& strand, std::optional<std::string> connectionID,
                                             Dependencies dependencies)
    : Actor(strand),
      connectionID_(std::move(connectionID)),
      dependencies_(std::move(dependencies)),
      sharesStrand_(true) {}

PipelineTraceFunction SessionAudioPipelines::traceFunction() const { return dependencies_.trace; }

asio::awaitable<AudioCodecConfiguration> SessionAudioPipelines::prepareSender(
    std::uint64_t epoch, std::uint32_t rate, std::uint8_t channels, ALACBlockDuration duration, SendSettings settings,
    Write write, Expired expired, Failure failure) {
    // An awaitable does not run until it is awaited, so building the body here, possibly off the
    // strand, touches no slot yet.
    auto body = prepareSenderBody(epoch, rate, channels, duration, settings, std::move(write), std::move(expired),
                                  std::move(failure));
    co_return co_await onStrand(std::move(body));
}

// Everything up to the start of the job runs without suspending, so two prepares cannot both find
// the slot empty.
asio::awaitable<AudioCodecConfiguration> SessionAudioPipelines::prepareSenderBody(
    std::uint64_t epoch, std::uint32_t rate, std::uint8_t channels, ALACBlockDuration duration, SendSettings settings,
    Write write, Expired expired, Failure failure) {
    assertOnStrand("SessionAudioPipelines::prepareSender");
    if (sender_) {
        const AudioCodecConfiguration& existing = sender_->codec->configuration();
        // The existing codec is the reference for the comparison. inlineEncoding and the callbacks
        // are not compared: a repeated call that differs only in those succeeds and the first ones
        // stay in use.
        const bool same = sender_->epoch == epoch && existing.rate == rate && existing.channels == channels &&
                          ALACBlockDuration::fromRawValue(existing.codec) == duration &&
                          sender_->codec->encoderSettings() == settings.encoder;
        if (!same) {
            throw PipelineError::invalidState();
        }
        // A repeat returns at once, even while the first prepare is still waiting for its job to
        // start.
        co_return existing;
    }
    // Made before the slot is filled, so an exception from here leaves the slot empty and a later
    // prepare can try again.
    auto codec = ALACCodec::makeEncoder(rate, channels, duration, settings.encoder, dependencies_.codec);
    const bool inlineEncoding = settings.inlineEncoding;
    const bool verbose = dependencies_.verbose ? dependencies_.verbose() : false;
    // On a shared strand the job lives there too: a block goes from the submission to the codec's queue and
    // comes back to the write without a hop through a strand of its own on either side.
    auto job = sharesStrand_
                   ? SendJob::create(strand(), connectionID_, verbose, traceFunction(), dependencies_.sendJob)
                   : SendJob::create(dependencies_.jobExecutor, connectionID_, verbose, traceFunction(),
                                     dependencies_.sendJob);
    // The slot must hold the job before its start is awaited: a stop during the wait finds the job
    // here, and startInSlot takes an empty slot for a cancelled prepare.
    sender_ = Sender{epoch, codec, job};

    // The lambda is not a coroutine itself. It copies its captures into the parameters of
    // encodePending, whose frame keeps them alive for as long as the encoding runs.
    SendJob::WorkerTransform transform = [codec, inlineEncoding, expired](SendJob&, Pending pending) {
        return encodePending(codec, inlineEncoding, expired, std::move(pending));
    };
    SendJob::Sink sink = [write](std::optional<Encoded> encoded) { return writeEncoded(write, std::move(encoded)); };
    auto starting = startInSlot(
        sender_, job, job->start(epoch, inlineEncoding, std::move(transform), std::move(sink), std::move(failure)));
    co_await std::move(starting);
    // Reached only if the slot still held this job after the start. The local pointer is used, so
    // the result does not depend on the slot.
    co_return codec->configuration();
}

asio::awaitable<void> SessionAudioPipelines::prepareReceiver(std::uint64_t epoch, AudioCodecConfiguration configuration,
                                                             ALACGapPolicy gaps, Deliver deliver, Failure failure) {
    auto body = prepareReceiverBody(epoch, std::move(configuration), gaps, std::move(deliver), std::move(failure));
    co_await onStrand(std::move(body));
}

asio::awaitable<void> SessionAudioPipelines::prepareReceiverBody(std::uint64_t epoch,
                                                                 AudioCodecConfiguration configuration,
                                                                 ALACGapPolicy gaps, Deliver deliver, Failure failure) {
    assertOnStrand("SessionAudioPipelines::prepareReceiver");
    if (receiver_) {
        // The configuration to compare with is the one kept in the timeline. As with the sender, a
        // different gap policy or different callbacks do not count as a mismatch, and the first
        // ones stay.
        if (receiver_->epoch != epoch || receiver_->timeline.configuration != configuration) {
            throw PipelineError::invalidState();
        }
        co_return;
    }
    auto codec = ALACCodec::makeDecoder(configuration, dependencies_.codec);
    const bool verbose = dependencies_.verbose ? dependencies_.verbose() : false;
    auto job = sharesStrand_
                   ? ReceiveJob::create(strand(), connectionID_, verbose, traceFunction(), dependencies_.receiveJob)
                   : ReceiveJob::create(dependencies_.jobExecutor, connectionID_, verbose, traceFunction(),
                                        dependencies_.receiveJob);
    ALACReceiveTimeline timeline;
    timeline.configuration = configuration;
    timeline.gaps = gaps;
    // The slot keeps no decoder: the transform's capture below owns it, so it lives as long as the
    // job holds that transform.
    receiver_ = Receiver{epoch, std::move(timeline), job};

    if (sharesStrand_) {
        // The worker decodes and delivers on the shared strand: no codec queue and no output channel.
        ReceiveJob::WorkerTransform transform = [codec](ReceiveJob&, ALACAudioPacket packet) {
            return decodeInPlace(codec, std::move(packet));
        };
        auto starting = startInSlot(
            receiver_, job, job->start(epoch, true, std::move(transform), std::move(deliver), std::move(failure)));
        co_await std::move(starting);
        co_return;
    }
    // This form of the transform takes no job reference and hands back the awaitable of decode(),
    // which the job then awaits.
    ReceiveJob::Transform transform = [codec](ALACAudioPacket packet) { return codec->decode(std::move(packet)); };
    auto starting =
        startInSlot(receiver_, job, job->start(epoch, std::move(transform), std::move(deliver), std::move(failure)));
    co_await std::move(starting);
}

// The slot is passed by reference to a member and is read again after the wait, so the object must
// outlive the start.
template <typename Slot, typename Job>
asio::awaitable<void> SessionAudioPipelines::startInSlot(std::optional<Slot>& slot, std::shared_ptr<Job> job,
                                                         asio::awaitable<void> starting) {
    // attempt() holds a failure as a value, so the slot can be emptied before the exception goes
    // on to the caller.
    auto attempting = platform::attempt(std::move(starting));
    const platform::Attempt<void> started = co_await std::move(attempting);
    if (!started) {
        // Jobs are compared, not epochs: if epoch 5 was stopped and prepared again meanwhile, the
        // slot holds the newer job, which must stay.
        if (slot && slot->job == job) {
            slot.reset();
        }
        started.rethrowIfFailed();
    }
    // The start succeeded but the slot was given up. Awaiting stop() here ensures the prepare does
    // not throw before the stop of its own job has finished.
    if (!slot || slot->job != job) {
        co_await job->stop();
        throw platform::CancellationError();
    }
}

asio::awaitable<void> SessionAudioPipelines::send(PipelineAudioBlock block, std::optional<Instant> expiresAt) {
    auto body = sendBody(std::move(block), expiresAt);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> SessionAudioPipelines::sendBody(PipelineAudioBlock block, std::optional<Instant> expiresAt) {
    assertOnStrand("SessionAudioPipelines::send");
    // After a change from epoch 4 to 5, a late block of epoch 4 throws here and never enters the
    // encoder of epoch 5.
    if (!sender_ || sender_->epoch != block.epoch) {
        throw PipelineError::stopped();
    }
    // This copy keeps the job alive if a stop empties the slot during the submission.
    auto job = sender_->job;
    // Counted before the block is moved into pending.
    const std::uint64_t frames = block.channels == 0 ? 0 : block.samples.size() / block.channels;
    Pending pending{std::move(block), expiresAt};
    auto submitting = job->submit(std::move(pending), frames);
    co_await std::move(submitting);
}

asio::awaitable<bool> SessionAudioPipelines::receive(ALACAudioPacket packet) {
    auto body = receiveBody(std::move(packet));
    co_return co_await onStrand(std::move(body));
}

asio::awaitable<bool> SessionAudioPipelines::receiveBody(ALACAudioPacket packet) {
    assertOnStrand("SessionAudioPipelines::receive");
    // Unlike in send(), a packet of another epoch is no error; the caller just learns that it was
    // not taken.
    if (!receiver_ || receiver_->epoch != packet.epoch) {
        co_return false;
    }
    // Runs before the first suspension, so packets enter the timeline in the order in which their
    // bodies run. If it throws, the packet is not submitted.
    receiver_->timeline.admit(packet);
    auto job = receiver_->job;
    const std::uint64_t frames = packet.frameCount;
    auto submitting = job->submit(std::move(packet), frames);
    co_await std::move(submitting);
    // Comparing jobs also gives false when a new pipeline of the same epoch took the slot during
    // the wait.
    co_return receiver_ && receiver_->job == job;
}

asio::awaitable<void> SessionAudioPipelines::stop(std::optional<std::uint64_t> epoch) {
    auto body = stopBody(epoch);
    co_await onStrand(std::move(body));
}

asio::awaitable<void> SessionAudioPipelines::stopBody(std::optional<std::uint64_t> epoch) {
    assertOnStrand("SessionAudioPipelines::stop");
    std::shared_ptr<SendJob> sendJob;
    std::shared_ptr<ReceiveJob> receiveJob;
    // Without an epoch both slots match. With the sender at 7 and the receiver at 8, stop(7)
    // leaves the receiver running.
    if (sender_ && (!epoch || sender_->epoch == *epoch)) {
        sendJob = sender_->job;
        sender_.reset();
    }
    if (receiver_ && (!epoch || receiver_->epoch == *epoch)) {
        receiveJob = receiver_->job;
        receiver_.reset();
    }
    // Both slots are already empty at this first suspension. From here on send() throws, receive()
    // returns false, a new prepare may fill a slot, and a prepare still waiting finds its job
    // gone.
    if (sendJob) {
        co_await sendJob->stop();
    }
    if (receiveJob) {
        co_await receiveJob->stop();
    }
}

asio::awaitable<std::map<std::uint64_t, std::ptrdiff_t>> SessionAudioPipelines::diagnosticQueuePeaks() {
    auto body = peaksBody();
    co_return co_await onStrand(std::move(body));
}

asio::awaitable<std::map<std::uint64_t, std::ptrdiff_t>> SessionAudioPipelines::peaksBody() {
    assertOnStrand("SessionAudioPipelines::diagnosticQueuePeaks");
    std::map<std::uint64_t, std::ptrdiff_t> peaks;
    // Read the slots before the first suspension: a stop may empty them while the jobs answer.
    std::optional<std::pair<std::uint64_t, std::shared_ptr<SendJob>>> send;
    std::optional<std::pair<std::uint64_t, std::shared_ptr<ReceiveJob>>> receive;
    if (sender_) send.emplace(sender_->epoch, sender_->job);
    if (receiver_) receive.emplace(receiver_->epoch, receiver_->job);
    if (send) {
        const PipelineStatistics statistics = co_await send->second->statistics();
        // The larger of the two queue peaks, not their sum: 3 and 5 give 5.
        peaks[send->first] = std::max(statistics.inputHighWater, statistics.outputHighWater);
    }
    if (receive) {
        const PipelineStatistics statistics = co_await receive->second->statistics();
        peaks[receive->first] = std::max(statistics.inputHighWater, statistics.outputHighWater);
    }
    co_return peaks;
}

asio::awaitable<std::string> SessionAudioPipelines::snapshots() {
    auto body = snapshotsBody();
    co_return co_await onStrand(std::move(body));
}

asio::awaitable<std::string> SessionAudioPipelines::snapshotsBody() {
    assertOnStrand("SessionAudioPipelines::snapshots");
    if (!sender_) {
        co_return std::string("ALAC无发送作业");
    }
    // Nothing suspends between the check of the slot and the last use of it, so a stop cannot
    // empty it in between. With 480 frames per packet the line begins "ALAC S24/480".
    const ALACCodecStatistics statistics = sender_->codec->statistics();
    co_return "ALAC S24/" + std::to_string(sender_->codec->configuration().packetFrames) +
        " rawBytes=" + std::to_string(statistics.rawBytes) + " encodedBytes=" + std::to_string(statistics.encodedBytes) +
        " clipped=" + std::to_string(statistics.clippedSamples);
}

} // namespace jorvale
