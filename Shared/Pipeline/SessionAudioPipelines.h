#pragma once
// The per-session send and receive codec pipelines: PCM blocks to ALAC packets for sending, ALAC
// packets to PCM blocks on receipt, off the session's own executor unless it shares its strand (6).
//
// 1. An actor on its own strand; create() it and keep it for the session's life. All operations are
//    awaited from the session and serialised on the strand; the slots change only there.
// 2. At most one send and one receive pipeline, each bound to one epoch (they may differ). A prepare
//    with the same epoch and parameters is idempotent, any other prepare while a slot is held throws
//    PipelineError::invalidState: an epoch change needs stop(epoch) first.
// 3. Preparing suspends while the job starts; a stop that ran meanwhile wins and the prepare ends
//    with CancellationError.
// 4. write, expired, deliver and failure are called from the pipeline's tasks, one at a time per
//    pipeline and in block order. A failure ends that job and is reported only through `failure`;
//    the failed job stays in its slot until stop(epoch) removes it. `failure` must not await stop()
//    of the same epoch (the job's clean-up waits for the failing worker); post it instead.
// 5. Releasing the object does not stop running jobs: the session stops its pipelines first.
// 6. create() with a Strand shares the caller's strand (the session's): its calls then run in place, and
//    each receive job lives on that strand too, decodes in its worker there and delivers serially, so a
//    packet reaches `deliver` with one hand-off after its submission (the input channel of 4 waking the
//    worker). Each send job lives on that strand as well, but its blocks are still encoded on the codec's
//    queue (unless `inlineEncoding` is set), so a slow encode never holds up the strand: a block leaves
//    the strand once, for its encoding, and `write` runs back on it. Without a shared strand every job
//    has a strand of its own over jobExecutor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Duration.h"
#include "Shared/AppCore/Sources/Application/AudioPipelineJob.h"
#include "Shared/Pipeline/ALACCodec.h"
#include "Shared/Pipeline/ALACReceiveTimeline.h"
#include "Shared/Pipeline/SpeakerExpiry.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/ALACBlockDuration.h"
#include "Shared/Protocol/AudioCodecConfiguration.h"
#include "Shared/Protocol/PipelineAudioBlock.h"

namespace jorvale {

class SessionAudioPipelines final : public platform::Actor, public std::enable_shared_from_this<SessionAudioPipelines> {
public:
    using Write = std::function<asio::awaitable<void>(ALACAudioPacket, std::optional<Instant>)>;
    using Expired = std::function<asio::awaitable<void>(SpeakerExpiry)>;
    using Deliver = std::function<asio::awaitable<void>(PipelineAudioBlock)>;
    using Failure = std::function<asio::awaitable<void>(std::string)>;

    struct Pending {
        PipelineAudioBlock block;
        std::optional<Instant> expiresAt;  // continuous clock
    };
    struct Encoded {
        ALACAudioPacket packet;
        std::optional<Instant> expiresAt;
    };
    using SendJob = AudioPipelineJob<Pending, std::optional<Encoded>>;
    using ReceiveJob = AudioPipelineJob<ALACAudioPacket, PipelineAudioBlock>;

    // How a send pipeline encodes.
    struct SendSettings {
        // Encode on the send job's own strand instead of hopping to the codec's queue.
        bool inlineEncoding = false;
        ALACEncoderSettings encoder;

        bool operator==(const SendSettings&) const = default;
    };

    struct Dependencies {
        // Where each pipeline job's strand lives.
        asio::any_io_executor jobExecutor;
        ALACCodec::Dependencies codec;
        SendJob::Dependencies sendJob;
        ReceiveJob::Dependencies receiveJob;
        // The process-wide trace entry and the verbose switch, unless a test replaces them.
        PipelineTraceFunction trace;
        std::function<bool()> verbose;
        static Dependencies live(const asio::any_io_executor& jobExecutor);
    };

    static std::shared_ptr<SessionAudioPipelines> create(const asio::any_io_executor& executor,
                                                         std::optional<std::string> connectionID,
                                                         Dependencies dependencies);
    static std::shared_ptr<SessionAudioPipelines> create(const Strand& strand, std::optional<std::string> connectionID,
                                                         Dependencies dependencies);

    // Returns the encoder's configuration (with its magic cookie) for the session to announce.
    asio::awaitable<AudioCodecConfiguration> prepareSender(std::uint64_t epoch, std::uint32_t rate, std::uint8_t channels,
                                                           ALACBlockDuration duration, SendSettings settings,
                                                           Write write, Expired expired, Failure failure);
    asio::awaitable<void> prepareReceiver(std::uint64_t epoch, AudioCodecConfiguration configuration,
                                          ALACGapPolicy gaps, Deliver deliver, Failure failure);

    // Throws PipelineError::stopped without a send pipeline of the block's epoch, else what the job throws.
    asio::awaitable<void> send(PipelineAudioBlock block, std::optional<Instant> expiresAt);
    // False without a receive pipeline of the packet's epoch, or when it was stopped or replaced
    // during the submission. Throws PipelineError::invalidAudio for a packet that breaks the timeline.
    asio::awaitable<bool> receive(ALACAudioPacket packet);
    // Removes and stops the pipelines of `epoch`, or all of them for none.
    asio::awaitable<void> stop(std::optional<std::uint64_t> epoch);
    asio::awaitable<std::map<std::uint64_t, std::ptrdiff_t>> diagnosticQueuePeaks();
    // The send codec's statistics line ("ALAC无发送作业" without a send pipeline).
    asio::awaitable<std::string> snapshots();

private:
    struct Sender {
        std::uint64_t epoch;
        std::shared_ptr<ALACCodec> codec;
        std::shared_ptr<SendJob> job;
    };
    struct Receiver {
        std::uint64_t epoch;
        ALACReceiveTimeline timeline;
        std::shared_ptr<ReceiveJob> job;
    };

    SessionAudioPipelines(const asio::any_io_executor& executor, std::optional<std::string> connectionID,
                          Dependencies dependencies);
    SessionAudioPipelines(const Strand& strand, std::optional<std::string> connectionID, Dependencies dependencies);

    asio::awaitable<AudioCodecConfiguration> prepareSenderBody(std::uint64_t epoch, std::uint32_t rate,
                                                               std::uint8_t channels, ALACBlockDuration duration,
                                                               SendSettings settings, Write write, Expired expired,
                                                               Failure failure);
    asio::awaitable<void> prepareReceiverBody(std::uint64_t epoch, AudioCodecConfiguration configuration,
                                              ALACGapPolicy gaps, Deliver deliver, Failure failure);
    asio::awaitable<void> sendBody(PipelineAudioBlock block, std::optional<Instant> expiresAt);
    asio::awaitable<bool> receiveBody(ALACAudioPacket packet);
    asio::awaitable<void> stopBody(std::optional<std::uint64_t> epoch);
    asio::awaitable<std::map<std::uint64_t, std::ptrdiff_t>> peaksBody();
    asio::awaitable<std::string> snapshotsBody();

    PipelineTraceFunction traceFunction() const;
    // Awaits a job's start for the slot that holds it: a failed start empties the slot and rethrows; a stop
    // that ran meanwhile (the slot no longer holds the job) wins, and the prepare ends with CancellationError.
    template <typename Slot, typename Job>
    static asio::awaitable<void> startInSlot(std::optional<Slot>& slot, std::shared_ptr<Job> job,
                                             asio::awaitable<void> starting);

    const std::optional<std::string> connectionID_;
    const Dependencies dependencies_;
    std::optional<Sender> sender_;
    std::optional<Receiver> receiver_;
    const bool sharesStrand_ = false;
};

} // namespace jorvale
