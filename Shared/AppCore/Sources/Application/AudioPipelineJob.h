#pragma once
// One audio pipeline of a session for one stream epoch: submitted values pass a transform stage and
// a sink stage, kept apart by bounded channels of 4 so that a slow stage pushes back on the one
// before it.
//
// 1. An actor on its own strand; create() it and share it by std::shared_ptr. start(), submit(),
//    stop() and the readers are awaited from any executor. The transform and sink workers are tasks
//    on the job's strand and hold the job alive until they end; dropping the job does not stop a run,
//    so its owner stops it first.
// 2. Lifecycle in a PipelineMachine guarded by the epoch and a generation UUID that every start makes
//    afresh; after every suspension the workers test both, so work of a stopped or replaced run is
//    neither forwarded nor counted.
// 3. The first failure of a run (receive, transform, hand-over, sink) is traced once ("worker.failed"),
//    stops the run as failed and reaches onFailure with its description; later errors of that run end
//    silently. The job never retries: recovery is stop, then start with a new epoch.
// 4. stop() cancels both workers, finishes the channels (which wakes a waiting submitter with
//    PipelineError::stopped) and returns when the clean-up has ended; concurrent stops join the same
//    clean-up, and a stop of a job that never started returns at once.
// 5. (Coroutine calls whose arguments are not trivially destructible are made in a statement of their
//    own and then awaited: temporaries inside a co_await expression are mishandled by GCC 12.)
// 6. The worker transform receives the job itself and runs on its strand; the plain transform and the
//    sink may hop elsewhere. onFailure is awaited by the failing worker, and stop() waits for that
//    worker, so onFailure must not await this job's stop() (post it instead).
// 7. create() with a Strand puts the job and its channels on that strand, shared with its caller: a
//    caller on the strand then submits without a hop, and a worker transform and sink that stay on the
//    strand hand a value from the submitter to its sink with one hand-off (the input channel waking the
//    worker). Ordering and back-pressure are those of an own strand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Attempt.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Application/BoundedAudioChannel.h"
#include "Shared/AppCore/Sources/Application/PipelineError.h"
#include "Shared/AppCore/Sources/Application/PipelineStageState.h"
#include "Shared/AppCore/Sources/Application/PipelineStatistics.h"
#include "Shared/AppCore/Sources/Application/PipelineTraceCounter.h"
#include "Shared/AppCore/Sources/Domain/PipelineMachine.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"

namespace jorvale {

enum class AudioPipelineJobEvent : std::uint8_t {
    submit,
    flowing,
    transformWaiting,
    transformProcessing,
    sinkWaiting,
    sinkProcessing,
};
inline constexpr std::size_t kAudioPipelineJobEventCount = 6;

// Milliseconds of a duration as the statistics count them: seconds × 1000 + attoseconds ÷ 10^15.
double pipelineMilliseconds(Duration duration);

template <typename Input, typename Output>
class AudioPipelineJob final : public platform::Actor,
                               public std::enable_shared_from_this<AudioPipelineJob<Input, Output>> {
public:
    using Transform = std::function<asio::awaitable<Output>(Input)>;
    using WorkerTransform = std::function<asio::awaitable<Output>(AudioPipelineJob&, Input)>;
    using Sink = std::function<asio::awaitable<void>(Output)>;
    using FailureHandler = std::function<asio::awaitable<void>(std::string)>;
    using FrequentEvent = AudioPipelineJobEvent;

    struct Dependencies {
        // The continuous clock of ticket ages and transform times.
        platform::Clock* continuousClock = &platform::SystemContinuousClock::shared();
        // Uptime in nanoseconds for the trace throttle.
        PipelineUptimeFunction uptime = pipelineUptimeNanoseconds;
    };

    static std::shared_ptr<AudioPipelineJob> create(const asio::any_io_executor& executor,
                                                    std::optional<std::string> connectionID, bool verboseTrace,
                                                    PipelineTraceFunction trace, Dependencies dependencies = {}) {
        return std::shared_ptr<AudioPipelineJob>(new AudioPipelineJob(executor, std::move(connectionID), verboseTrace,
                                                                      std::move(trace), std::move(dependencies)));
    }
    static std::shared_ptr<AudioPipelineJob> create(const platform::Actor::Strand& strand,
                                                    std::optional<std::string> connectionID, bool verboseTrace,
                                                    PipelineTraceFunction trace, Dependencies dependencies = {}) {
        return std::shared_ptr<AudioPipelineJob>(new AudioPipelineJob(strand, std::move(connectionID), verboseTrace,
                                                                      std::move(trace), std::move(dependencies)));
    }

    // Two-stage start with a transform that does not need the job.
    asio::awaitable<void> start(std::uint64_t epoch, Transform transform, Sink sink, FailureHandler onFailure) {
        WorkerTransform worker = [transform = std::move(transform)](AudioPipelineJob&, Input value) {
            return transform(std::move(value));
        };
        auto starting = start(epoch, false, std::move(worker), std::move(sink), std::move(onFailure));
        co_await std::move(starting);
    }

    // Binds the job to `epoch` (non-zero) and starts the workers; with deliverSerially the transform
    // worker calls the sink itself and there is no output channel. Throws PipelineError::invalidState
    // while a run is active or for epoch 0, CancellationError when the caller is cancelled.
    asio::awaitable<void> start(std::uint64_t epoch, bool deliverSerially, WorkerTransform workerTransform, Sink sink,
                                FailureHandler onFailure) {
        const bool cancelled = co_await platform::isCancelled();
        auto body = startBody(epoch, deliverSerially, std::move(workerTransform), std::move(sink), std::move(onFailure),
                              cancelled);
        co_await onStrand(std::move(body));
    }

    // Returns when the input channel has taken the value (waits while it holds 4).
    asio::awaitable<void> submit(Input value, std::uint64_t frames) {
        const bool cancelled = co_await platform::isCancelled();
        auto body = submitBody(std::move(value), frames, cancelled);
        co_await onStrand(std::move(body));
    }

    asio::awaitable<void> stop() {
        auto body = stopBody();
        co_await onStrand(std::move(body));
    }

    asio::awaitable<PipelineStatistics> statistics() const {
        auto body = read([this] { return statistics_; });
        co_return co_await onStrand(std::move(body));
    }
    asio::awaitable<PipelineMachine::Phase> phase() const {
        auto body = read([this] { return machine_.phase(); });
        co_return co_await onStrand(std::move(body));
    }
    asio::awaitable<PipelineStageState> transformState() const {
        auto body = read([this] { return transformState_; });
        co_return co_await onStrand(std::move(body));
    }
    asio::awaitable<PipelineStageState> sinkState() const {
        auto body = read([this] { return sinkState_; });
        co_return co_await onStrand(std::move(body));
    }

private:
    template <typename Value>
    struct Ticket {
        Value value;
        std::uint64_t frames = 0;
        Instant enqueued;
    };
    using InputChannel = BoundedAudioChannel<Ticket<Input>>;
    using OutputChannel = BoundedAudioChannel<Ticket<Output>>;

    AudioPipelineJob(const asio::any_io_executor& executor, std::optional<std::string> connectionID, bool verboseTrace,
                     PipelineTraceFunction trace, Dependencies dependencies)
        : Actor(executor),
          baseExecutor_(executor),
          verboseTrace_(verboseTrace),
          connectionID_(std::move(connectionID)),
          trace_(std::move(trace)),
          dependencies_(std::move(dependencies)) {}
    AudioPipelineJob(const platform::Actor::Strand& strand, std::optional<std::string> connectionID, bool verboseTrace,
                     PipelineTraceFunction trace, Dependencies dependencies)
        : Actor(strand),
          baseExecutor_(strand),
          sharedStrand_(strand),
          verboseTrace_(verboseTrace),
          connectionID_(std::move(connectionID)),
          trace_(std::move(trace)),
          dependencies_(std::move(dependencies)) {}

    // The channels of a run: on the shared strand, or each on a strand of its own.
    template <typename Channel>
    std::shared_ptr<Channel> makeChannel(const char* name) const {
        if (sharedStrand_) {
            return Channel::create(*sharedStrand_, 4, name, traceContext_, verboseTrace_, trace_, dependencies_.uptime);
        }
        return Channel::create(baseExecutor_, 4, name, traceContext_, verboseTrace_, trace_, dependencies_.uptime);
    }

    // A read of the job's state, awaited through onStrand.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F>> read(F f) const {
        assertOnStrand("AudioPipelineJob::read");
        co_return f();
    }

    static bool isCancellationError(const std::exception_ptr& error) { return platform::isCancellation(error); }

    // MARK: start

    asio::awaitable<void> startBody(std::uint64_t epoch, bool serial, WorkerTransform workerTransform, Sink sink,
                                    FailureHandler onFailure, bool cancelledAtEntry) {
        assertOnStrand("AudioPipelineJob::start");
        if (cleanup_.isValid()) {
            const std::optional<UUID> remembered = cleanupID_;
            co_await cleanup_.value();
            if (cleanupID_ == remembered) {
                cleanup_ = {};
                cleanupID_.reset();
            }
        }
        if (cancelledAtEntry || co_await platform::isCancelled()) {
            throw platform::CancellationError();
        }
        const UUID generation = UUID::random();
        if (!apply(PipelineMachine::Event::start, epoch, generation)) {
            throw PipelineError::invalidState();
        }
        traceContext_ = StateTraceContext(std::nullopt, connectionID_ ? *connectionID_ : generation.uuidString(), epoch);
        traceCounter_ = {};
        auto input = makeChannel<InputChannel>("input");
        std::shared_ptr<OutputChannel> output;
        if (!serial) {
            output = makeChannel<OutputChannel>("output");
        }
        input_ = input;
        output_ = output;
        statistics_ = {};
        submitting_ = false;
        setTransformState(PipelineStageState::waiting);
        setSinkState(PipelineStageState::waiting);
        apply(PipelineMachine::Event::prepared, epoch, generation);
        auto self = this->shared_from_this();
        transformTask_ = spawn(transformLoop(self, input, output, epoch, generation, std::move(workerTransform),
                                             output ? Sink() : sink, onFailure));
        if (output) {
            sinkTask_ = spawn(sinkLoop(self, output, epoch, generation, std::move(sink), onFailure));
        }
    }

    // MARK: workers

    static asio::awaitable<void> transformLoop(std::shared_ptr<AudioPipelineJob> self, std::shared_ptr<InputChannel> input,
                                               std::shared_ptr<OutputChannel> output, std::uint64_t epoch, UUID generation,
                                               WorkerTransform workerTransform, Sink sink, FailureHandler onFailure) {
        AudioPipelineJob& job = *self;
        job.assertOnStrand("AudioPipelineJob::transformLoop");
        for (;;) {
            auto receiving = platform::attempt(input->receive());
            platform::Attempt<Ticket<Input>> ticket = co_await std::move(receiving);
            if (!ticket || co_await platform::isCancelled()) {
                co_await job.workerFailed(failureOf(ticket), epoch, generation, onFailure);
                co_return;
            }
            if (!job.machine_.accepts(epoch, generation)) {
                co_return;
            }
            job.setTransformState(PipelineStageState::processing);
            const Instant began = job.dependencies_.continuousClock->now();
            auto transforming = platform::attempt(transformOne(workerTransform, job, std::move(ticket.value().value)));
            platform::Attempt<Output> result = co_await std::move(transforming);
            if (!result || co_await platform::isCancelled()) {
                co_await job.workerFailed(failureOf(result), epoch, generation, onFailure);
                co_return;
            }
            if (!job.machine_.accepts(epoch, generation)) {
                co_return;
            }
            const double transformMS = pipelineMilliseconds(job.dependencies_.continuousClock->now() - began);
            job.statistics_.maximumTransformMS = std::max(job.statistics_.maximumTransformMS, transformMS);
            Ticket<Output> out{std::move(result).value(), ticket.value().frames, ticket.value().enqueued};
            if (output) {
                auto sending = platform::attempt(output->send(std::move(out)));
                platform::Attempt<std::ptrdiff_t> highWater = co_await std::move(sending);
                if (!highWater) {
                    co_await job.workerFailed(highWater.error(), epoch, generation, onFailure);
                    co_return;
                }
                if (!job.machine_.accepts(epoch, generation)) {
                    co_return;
                }
                job.statistics_.outputHighWater = highWater.value();
                job.setTransformState(PipelineStageState::waiting);
            } else {
                job.setTransformState(PipelineStageState::waiting);
                auto delivering = job.deliverOrFail(std::move(out), epoch, generation, sink, onFailure);
                if (!co_await std::move(delivering)) {
                    co_return;
                }
            }
        }
    }

    static asio::awaitable<void> sinkLoop(std::shared_ptr<AudioPipelineJob> self, std::shared_ptr<OutputChannel> output,
                                          std::uint64_t epoch, UUID generation, Sink sink, FailureHandler onFailure) {
        AudioPipelineJob& job = *self;
        job.assertOnStrand("AudioPipelineJob::sinkLoop");
        for (;;) {
            auto receiving = platform::attempt(output->receive());
            platform::Attempt<Ticket<Output>> ticket = co_await std::move(receiving);
            if (!ticket) {
                co_await job.workerFailed(ticket.error(), epoch, generation, onFailure);
                co_return;
            }
            auto delivering = job.deliverOrFail(std::move(ticket).value(), epoch, generation, sink, onFailure);
            if (!co_await std::move(delivering)) {
                co_return;
            }
        }
    }

    // Calls the transform inside a coroutine of its own, so that a transform that throws before returning
    // its awaitable fails like one that throws while awaited.
    static asio::awaitable<Output> transformOne(const WorkerTransform& transform, AudioPipelineJob& job, Input value) {
        auto transforming = transform(job, std::move(value));
        co_return co_await std::move(transforming);
    }

    // What a worker reports after an attempt: the attempt's error, or a cancellation of the worker that
    // arrived while the attempt succeeded.
    template <typename T>
    static std::exception_ptr failureOf(const platform::Attempt<T>& attempt) {
        if (!attempt) return attempt.error();
        return std::make_exception_ptr(platform::CancellationError());
    }

    // Whether the worker should go on: false after a failure of the sink (reported through workerFailed) and
    // when the run was stopped or replaced.
    asio::awaitable<bool> deliverOrFail(Ticket<Output> ticket, std::uint64_t epoch, const UUID& token, const Sink& sink,
                                        const FailureHandler& onFailure) {
        auto delivering = platform::attempt(deliver(std::move(ticket), epoch, token, sink));
        platform::Attempt<bool> goOn = co_await std::move(delivering);
        if (!goOn) {
            co_await workerFailed(goOn.error(), epoch, token, onFailure);
            co_return false;
        }
        co_return goOn.value();
    }

    // Whether the worker should go on.
    asio::awaitable<bool> deliver(Ticket<Output> ticket, std::uint64_t epoch, const UUID& token, const Sink& sink) {
        assertOnStrand("AudioPipelineJob::deliver");
        if (co_await platform::isCancelled()) {
            throw platform::CancellationError();
        }
        if (!machine_.accepts(epoch, token)) {
            co_return false;
        }
        setSinkState(PipelineStageState::processing);
        auto sinking = sink(std::move(ticket.value));
        co_await std::move(sinking);
        if (!machine_.accepts(epoch, token)) {
            co_return false;
        }
        statistics_.completedFrames += ticket.frames;
        statistics_.blocks += 1;
        const double ageMS = pipelineMilliseconds(dependencies_.continuousClock->now() - ticket.enqueued);
        statistics_.maximumAgeMS = std::max(statistics_.maximumAgeMS, ageMS);
        if (machine_.phase() == PipelineMachine::Phase::priming) {
            apply(PipelineMachine::Event::flowing, epoch, token);
        } else {
            countEvent(FrequentEvent::flowing);
        }
        setSinkState(PipelineStageState::waiting);
        co_return true;
    }

    asio::awaitable<void> workerFailed(std::exception_ptr error, std::uint64_t epoch, UUID token, FailureHandler onFailure) {
        assertOnStrand("AudioPipelineJob::workerFailed");
        if (!machine_.accepts(epoch, token)) {
            co_return;
        }
        log("worker.failed", isCancellationError(error) ? StateTraceOutcome::cancelled : StateTraceOutcome::failed, "");
        setTransformState(PipelineStageState::failed);
        setSinkState(PipelineStageState::failed);
        beginStop(true);
        if (onFailure) {
            const std::string description = localizedDescription(error);
            auto reporting = onFailure(description);
            co_await std::move(reporting);
        }
    }

    // MARK: submit

    asio::awaitable<void> submitBody(Input value, std::uint64_t frames, bool cancelledAtEntry) {
        assertOnStrand("AudioPipelineJob::submit");
        if (cancelledAtEntry || co_await platform::isCancelled()) {
            throw platform::CancellationError();
        }
        const std::optional<std::uint64_t> epoch = machine_.epoch();
        const std::optional<UUID> generation = machine_.generation();
        if (!epoch || !generation || !machine_.accepts(*epoch, *generation) || !input_) {
            throw PipelineError::stopped();
        }
        if (submitting_) {
            throw PipelineError::concurrentProducer();
        }
        if (frames == 0 || statistics_.acceptedFrames > std::numeric_limits<std::uint64_t>::max() - frames) {
            throw PipelineError::invalidAudio();
        }
        countEvent(FrequentEvent::submit);
        submitting_ = true;
        statistics_.acceptedFrames += frames;
        auto input = input_;
        Ticket<Input> ticket{std::move(value), frames, dependencies_.continuousClock->now()};
        auto sending = platform::attempt(input->send(std::move(ticket)));
        platform::Attempt<std::ptrdiff_t> highWater = co_await std::move(sending);
        if (machine_.generation() == generation) {
            submitting_ = false;
        }
        highWater.rethrowIfFailed();
        if (!machine_.accepts(*epoch, *generation)) {
            throw PipelineError::stopped();
        }
        statistics_.inputHighWater = highWater.value();
    }

    // MARK: stop

    std::optional<platform::Task<void>> beginStop(bool failed) {
        assertOnStrand("AudioPipelineJob::beginStop");
        if (cleanup_.isValid()) {
            return cleanup_;
        }
        const std::optional<std::uint64_t> epoch = machine_.epoch();
        const std::optional<UUID> generation = machine_.generation();
        if (!epoch || !generation) {
            return std::nullopt;
        }
        if (verboseTrace_) {
            for (std::size_t i = 0; i < kAudioPipelineJobEventCount; ++i) {
                const auto kind = static_cast<FrequentEvent>(i);
                if (auto n = traceCounter_.drain(kind)) {
                    emit(kind, *n);
                }
            }
        }
        if (!apply(failed ? PipelineMachine::Event::fail : PipelineMachine::Event::stop, *epoch, *generation)) {
            return std::nullopt;
        }
        platform::Task<void> transformTask = std::exchange(transformTask_, {});
        platform::Task<void> sinkTask = std::exchange(sinkTask_, {});
        std::shared_ptr<InputChannel> input = std::exchange(input_, nullptr);
        std::shared_ptr<OutputChannel> output = std::exchange(output_, nullptr);
        setTransformState(PipelineStageState::stopping);
        setSinkState(PipelineStageState::stopping);
        transformTask.cancel();
        sinkTask.cancel();
        cleanup_ = spawn(cleanupBody(this->shared_from_this(), input, output, transformTask, sinkTask, *epoch, *generation));
        cleanupID_ = UUID::random();
        return cleanup_;
    }

    static asio::awaitable<void> cleanupBody(std::shared_ptr<AudioPipelineJob> self, std::shared_ptr<InputChannel> input,
                                             std::shared_ptr<OutputChannel> output, platform::Task<void> transformTask,
                                             platform::Task<void> sinkTask, std::uint64_t epoch, UUID generation) {
        self->assertOnStrand("AudioPipelineJob::cleanup");
        if (input) co_await input->finish();
        if (output) co_await output->finish();
        // The workers end with their own errors (cancellation, stopped); only their end matters here.
        if (transformTask.isValid()) {
            auto ending = platform::attempt(transformTask.value());
            co_await std::move(ending);
        }
        if (sinkTask.isValid()) {
            auto ending = platform::attempt(sinkTask.value());
            co_await std::move(ending);
        }
        self->apply(PipelineMachine::Event::finished, epoch, generation);
        self->setTransformState(PipelineStageState::stopped);
        self->setSinkState(PipelineStageState::stopped);
    }

    asio::awaitable<void> stopBody() {
        assertOnStrand("AudioPipelineJob::stop");
        std::optional<platform::Task<void>> task = beginStop(false);
        if (!task) {
            co_return;
        }
        const std::optional<UUID> remembered = cleanupID_;
        // The clean-up ends without an error of its own; the stop returns once it has ended.
        auto cleaning = platform::attempt(task->value());
        co_await std::move(cleaning);
        if (cleanupID_ == remembered) {
            cleanup_ = {};
            cleanupID_.reset();
        }
    }

    // MARK: machine and traces

    bool apply(PipelineMachine::Event event, std::uint64_t epoch, const UUID& generation) {
        assertOnStrand("AudioPipelineJob::apply");
        const PipelineMachine::Phase before = machine_.phase();
        const bool taken = machine_.apply(event, epoch, generation);
        const PipelineMachine::Phase after = machine_.phase();
        if (trace_) {
            const StateTraceOutcome outcome = !taken ? StateTraceOutcome::ignored
                                              : before != after ? StateTraceOutcome::transition
                                                                : StateTraceOutcome::accepted;
            trace_(StateTraceRecord("pipeline.job", std::string(PipelineMachine::rawValue(event)),
                                    std::string(PipelineMachine::rawValue(before)),
                                    std::string(PipelineMachine::rawValue(after)), outcome,
                                    taken ? "" : std::string(PipelineMachine::kRefusedReason),
                                    StateTraceContext(std::nullopt, connectionID_ ? *connectionID_ : generation.uuidString(), epoch),
                                    frameFields(), StateTraceFrequency::control, std::nullopt));
        }
        return taken;
    }

    StateTraceFields frameFields() const {
        return {{"acceptedFrames", std::to_string(statistics_.acceptedFrames)},
                {"completedFrames", std::to_string(statistics_.completedFrames)}};
    }

    std::string phaseWord() const { return std::string(PipelineMachine::rawValue(machine_.phase())); }

    void log(const std::string& event, StateTraceOutcome outcome, const std::string& reason,
             std::optional<std::uint64_t> occurrences = std::nullopt) {
        if (!trace_) return;
        trace_(StateTraceRecord("pipeline.job", event, phaseWord(), phaseWord(), outcome, reason, traceContext_,
                                frameFields(), StateTraceFrequency::control, occurrences));
    }

    void emitStage(const char* name, PipelineStageState state, std::optional<std::uint64_t> occurrences = std::nullopt) {
        if (!trace_) return;
        trace_(StateTraceRecord("pipeline.stage", name, phaseWord(), phaseWord(),
                                state == PipelineStageState::failed ? StateTraceOutcome::failed : StateTraceOutcome::accepted,
                                "", traceContext_, {{"state", std::string(rawValue(state))}},
                                StateTraceFrequency::control, occurrences));
    }

    void setTransformState(PipelineStageState state) {
        transformState_ = state;
        stageTrace(true, state);
    }
    void setSinkState(PipelineStageState state) {
        sinkState_ = state;
        stageTrace(false, state);
    }

    void stageTrace(bool transform, PipelineStageState state) {
        if (state == PipelineStageState::waiting) {
            countEvent(transform ? FrequentEvent::transformWaiting : FrequentEvent::sinkWaiting);
        } else if (state == PipelineStageState::processing) {
            countEvent(transform ? FrequentEvent::transformProcessing : FrequentEvent::sinkProcessing);
        } else if (verboseTrace_) {
            emitStage(transform ? "transform" : "sink", state);
        }
    }

    void countEvent(FrequentEvent kind) {
        if (!verboseTrace_) return;
        if (auto n = traceCounter_.record(kind, dependencies_.uptime())) {
            emit(kind, *n);
        }
    }

    void emit(FrequentEvent kind, std::uint64_t n) {
        switch (kind) {
        case FrequentEvent::submit: log("submit", StateTraceOutcome::accepted, "", n); break;
        case FrequentEvent::flowing:
            log("flowing", StateTraceOutcome::ignored, std::string(PipelineMachine::kRefusedReason), n);
            break;
        case FrequentEvent::transformWaiting: emitStage("transform", PipelineStageState::waiting, n); break;
        case FrequentEvent::transformProcessing: emitStage("transform", PipelineStageState::processing, n); break;
        case FrequentEvent::sinkWaiting: emitStage("sink", PipelineStageState::waiting, n); break;
        case FrequentEvent::sinkProcessing: emitStage("sink", PipelineStageState::processing, n); break;
        }
    }

    const asio::any_io_executor baseExecutor_;
    const std::optional<platform::Actor::Strand> sharedStrand_;
    PipelineMachine machine_;
    std::shared_ptr<InputChannel> input_;
    std::shared_ptr<OutputChannel> output_;
    platform::Task<void> transformTask_;
    platform::Task<void> sinkTask_;
    platform::Task<void> cleanup_;
    bool submitting_ = false;
    std::optional<UUID> cleanupID_;
    PipelineStatistics statistics_;
    PipelineStageState transformState_ = PipelineStageState::idle;
    PipelineStageState sinkState_ = PipelineStageState::idle;
    const bool verboseTrace_;
    const std::optional<std::string> connectionID_;
    const PipelineTraceFunction trace_;
    StateTraceContext traceContext_;
    PipelineTraceCounter<FrequentEvent, kAudioPipelineJobEventCount> traceCounter_;
    const Dependencies dependencies_;
};

} // namespace jorvale
