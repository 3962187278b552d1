/*
 * Runs an audio pipeline job on integers instead of audio, on a single io_context and a manual
 * clock, so each step happens only when a test runs the context. Values go in through submit, pass
 * a transform and end in a recording sink, either in one serial worker or in two stages with a
 * channel between them. The fixture's helpers start a coroutine, run the context until idle and
 * hand back the outcome. Tests then compare delivered values, statistics, phases and trace
 * records. A job must be started with a non-zero epoch before it takes values, and stopped before
 * the fixture goes away.
 */
#include "Shared/AppCore/Sources/Application/AudioPipelineJob.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "Platform/Foundation/ManualClock.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using testing::Outcome;
using testing::observe;
using testing::runUntilIdle;
using Job = AudioPipelineJob<int, int>;
using Phase = PipelineMachine::Phase;

// The helpers differ in what they need: start and stop let the job's workers settle, while phase
// and statistics read a result that must be ready once the context is idle.
class AudioPipelineJobTests : public ::testing::Test {
protected:
    AudioPipelineJobTests() { job = makeJob(false); }

    // A running job and its workers keep each other alive until a stop, as in the session.
    void TearDown() override {
        // Clearing the flag affects only later sink calls. A sink that is already asleep is ended
        // by the stop, not by the flag.
        holdSink = false;
        stop();
    }

    // Verbosity is fixed at creation, so a test that wants the throughput traces replaces the job
    // before it starts it. The connection name given here is what the start record must carry in
    // its context.
    std::shared_ptr<Job> makeJob(bool verbose) {
        Job::Dependencies dependencies;
        // The job gets a plain pointer to the fixture's clock, so ages and transform times grow
        // only when a test advances it.
        dependencies.continuousClock = &clock;
        dependencies.uptime = [] { return std::uint64_t{5'000'000'000}; };
        return Job::create(io.get_executor(), std::string("conn-9"), verbose, traces.sink(), dependencies);
    }

    // A transform that doubles, a sink that records and can be held, a failure callback that records.
    Job::Transform doubling() {
        return [](int value) -> asio::awaitable<int> { co_return value * 2; };
    }
    Job::Sink recordingSink() {
        return [this](int value) -> asio::awaitable<void> {
            // The flag is read at each value. A held sink sleeps an hour of manual time, which no
            // test advances, so only the cancellation by a stop ends it. The sleep then throws and
            // the value never reaches delivered.
            if (holdSink) {
                co_await clock.sleepFor(Duration::seconds(3'600));
            }
            delivered.push_back(value);
        };
    }
    Job::FailureHandler recordingFailure() {
        // The message arrives by value and is moved into the list, so the size of failures also
        // shows how often the job reported.
        return [this](std::string message) -> asio::awaitable<void> {
            failures.push_back(std::move(message));
            co_return;
        };
    }

    // The two overloads choose the layout: with the flag and a worker transform, one worker
    // transforms and delivers; with a plain transform, the work is split into two stages. Both
    // double the value, so tests can expect the same output from either.
    Outcome<bool> start(std::uint64_t epoch, bool serial = false) {
        Outcome<bool> started;
        if (serial) {
            Job::WorkerTransform worker = [](Job&, int value) -> asio::awaitable<int> { co_return value * 2; };
            observe(io, job->start(epoch, true, worker, recordingSink(), recordingFailure()), started);
        } else {
            observe(io, job->start(epoch, doubling(), recordingSink(), recordingFailure()), started);
        }
        // By now the workers are waiting for input, which is why a first value can go straight to
        // one of them instead of into a channel.
        runUntilIdle(io);
        return started;
    }

    // Meant for submissions that end within this run. One that blocks needs an outcome that
    // outlives the call, so the back-pressure and cancellation tests call submit themselves. The
    // 480 frames are only a default count; the value is still one integer.
    Outcome<bool> submitAndRun(int value, std::uint64_t frames = 480) {
        Outcome<bool> submitted;
        observe(io, job->submit(value, frames), submitted);
        runUntilIdle(io);
        return submitted;
    }

    Phase phase() {
        Outcome<Phase> p;
        observe(io, job->phase(), p);
        runUntilIdle(io);
        // Dereferenced without a check, so the query must have ended without an error when the
        // context went idle.
        return *p.value;
    }

    PipelineStatistics statistics() {
        Outcome<PipelineStatistics> s;
        observe(io, job->statistics(), s);
        runUntilIdle(io);
        return *s.value;
    }

    void stop() {
        Outcome<bool> stopped;
        observe(io, job->stop(), stopped);
        runUntilIdle(io);
        // Checks that the stop ended, not what it returned. A job that never started satisfies it
        // too.
        ASSERT_TRUE(stopped.done);
    }

    std::vector<StateTraceRecord> jobRecords(const std::string& event) const {
        return traces.matching("pipeline.job", event);
    }

    // The context, the clock and the traces are declared before the job and so are destroyed after
    // it; the job holds the executor of the first and a pointer to the second.
    asio::io_context io;
    platform::ManualClock clock;
    testing::TraceLog traces;
    std::shared_ptr<Job> job;
    bool holdSink = false;
    std::vector<int> delivered;
    std::vector<std::string> failures;
};

TEST_F(AudioPipelineJobTests, DeliversEachValueInOrderThroughBothStages) {
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial);
        delivered.clear();
        // The same job runs twice, with epoch 1 and then 2, so the second round also shows that a
        // stopped job can start again and counts from zero.
        ASSERT_TRUE(start(serial ? 2 : 1, serial).value);
        for (int i = 1; i <= 6; ++i) ASSERT_TRUE(submitAndRun(i, 100).value);
        // Six values of 100 frames give the 600 frames and 6 blocks below; doubling turns 1 to 6
        // into 2 to 12.
        EXPECT_EQ(delivered, (std::vector<int>{2, 4, 6, 8, 10, 12}));
        const PipelineStatistics s = statistics();
        EXPECT_EQ(s.acceptedFrames, 600u);
        EXPECT_EQ(s.completedFrames, 600u);
        EXPECT_EQ(s.blocks, 6u);
        // Each value reached a waiting worker directly, so nothing ever queued.
        EXPECT_EQ(s.inputHighWater, 0);
        EXPECT_EQ(s.outputHighWater, 0);
        EXPECT_EQ(phase(), Phase::running);
        stop();
        EXPECT_EQ(phase(), Phase::idle);
    }
}

TEST_F(AudioPipelineJobTests, StartIsTracedAndTheFirstDeliveryEntersRunning) {
    ASSERT_TRUE(start(5).value);
    const auto starts = jobRecords("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].from, "idle");
    EXPECT_EQ(starts[0].to, "preparing");
    EXPECT_EQ(starts[0].outcome, StateTraceOutcome::transition);
    EXPECT_EQ(starts[0].context.connectionID, "conn-9");
    EXPECT_EQ(starts[0].context.epoch, "5");
    EXPECT_EQ(jobRecords("prepared").at(0).to, "priming");
    // Without a value the job stays in priming: starting prepares it, but only a delivery shows
    // that data flows.
    EXPECT_EQ(phase(), Phase::priming);
    submitAndRun(1);
    submitAndRun(2);
    submitAndRun(3);
    const auto flowing = jobRecords("flowing");
    ASSERT_EQ(flowing.size(), 1u);
    EXPECT_EQ(flowing[0].from, "priming");
    EXPECT_EQ(flowing[0].to, "running");
    // Three blocks were delivered, yet the single record carries 480 frames, the count after the
    // first one.
    EXPECT_EQ(flowing[0].fields.at("completedFrames"), "480");
}

TEST_F(AudioPipelineJobTests, StartWithEpochZeroOrWhileRunningIsRefused) {
    Outcome<bool> zero = start(0);
    EXPECT_EQ(testing::pipelineErrorKind(zero.error), PipelineError::Kind::invalidState);
    EXPECT_EQ(phase(), Phase::idle);
    ASSERT_TRUE(start(3).value);
    Outcome<bool> again = start(4);
    EXPECT_EQ(testing::pipelineErrorKind(again.error), PipelineError::Kind::invalidState);
    // Refused starts are traced as well: index 0 is the zero epoch, index 1 the accepted epoch 3,
    // and index 2 the attempt made while it runs.
    const auto starts = jobRecords("start");
    ASSERT_EQ(starts.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(starts[i].outcome, StateTraceOutcome::ignored);
        EXPECT_EQ(starts[i].reason, "staleGenerationOrInvalidPhase");
    }
    // The running run is untouched.
    EXPECT_TRUE(submitAndRun(1).value);
    EXPECT_EQ(delivered, std::vector<int>{2});
}

TEST_F(AudioPipelineJobTests, SubmitRefusals) {
    Outcome<bool> early = submitAndRun(1);
    EXPECT_EQ(testing::pipelineErrorKind(early.error), PipelineError::Kind::stopped);
    ASSERT_TRUE(start(1).value);
    Outcome<bool> empty = submitAndRun(1, 0);
    EXPECT_EQ(testing::pipelineErrorKind(empty.error), PipelineError::Kind::invalidAudio);
    EXPECT_EQ(statistics().acceptedFrames, 0u);
    // Leaves room for exactly 10 more frames. Another 11 would wrap the 64-bit total to 0, so that
    // submission must be refused and not added.
    ASSERT_TRUE(submitAndRun(1, std::numeric_limits<std::uint64_t>::max() - 10).value);
    Outcome<bool> overflow = submitAndRun(2, 11);
    EXPECT_EQ(testing::pipelineErrorKind(overflow.error), PipelineError::Kind::invalidAudio);
    stop();
    Outcome<bool> late = submitAndRun(3);
    EXPECT_EQ(testing::pipelineErrorKind(late.error), PipelineError::Kind::stopped);
    EXPECT_EQ(localizedDescription(late.error), "音频流水线已停止");
}

TEST_F(AudioPipelineJobTests, BlockedSinkBackPressureCounts) {
    struct Row {
        bool serial;
        int completing;
    };
    // Serial: one taken by the worker, four buffered. Two-stage: one in the sink, four in the output
    // channel, one waiting to be handed over, four in the input channel.
    for (const Row row : {Row{true, 5}, Row{false, 10}}) {
        SCOPED_TRACE(row.serial);
        // A new job for each row gives fresh statistics and channels. The one it replaces is
        // either unused or already stopped at the end of the previous row.
        job = makeJob(false);
        holdSink = true;
        ASSERT_TRUE(start(1, row.serial).value);
        // Sized up front, because observed outcomes are filled in later and must not move. The
        // last two places are for the submission that waits and the one that overlaps it.
        std::vector<Outcome<bool>> outcomes(static_cast<std::size_t>(row.completing) + 2);
        // Runs one step past the completing count. In the serial row, indexes 0 to 4 complete and
        // index 5 finds the buffer full and waits.
        for (int i = 0; i <= row.completing; ++i) {
            observe(io, job->submit(i, 480), outcomes[static_cast<std::size_t>(i)]);
            runUntilIdle(io);
        }
        for (int i = 0; i < row.completing; ++i) EXPECT_TRUE(outcomes[static_cast<std::size_t>(i)].value) << i;
        Outcome<bool>& waiting = outcomes[static_cast<std::size_t>(row.completing)];
        EXPECT_FALSE(waiting.done);
        Outcome<bool>& concurrent = outcomes.back();
        observe(io, job->submit(99, 480), concurrent);
        runUntilIdle(io);
        EXPECT_EQ(testing::pipelineErrorKind(concurrent.error), PipelineError::Kind::concurrentProducer);
        // The job refuses the overlap itself: the channel never sees a second producer, and the
        // refused frames are not accepted.
        EXPECT_TRUE(traces.matching("pipeline.channel", "input.duplicateSender").empty());
        const PipelineStatistics s = statistics();
        // The waiting submission counts as accepted although it has not been handed over: 6 times
        // 480 is 2880 in the serial row, and 11 times 480 is 5280 in the two-stage row.
        EXPECT_EQ(s.acceptedFrames, static_cast<std::uint64_t>(row.completing + 1) * 480u);
        EXPECT_EQ(s.inputHighWater, 4);
        // The serial layout hands results straight to the sink, so its output figure stays at
        // zero.
        EXPECT_EQ(s.outputHighWater, row.serial ? 0 : 4);
        // Stopping wakes the waiting submitter with `stopped`.
        stop();
        EXPECT_EQ(testing::pipelineErrorKind(waiting.error), PipelineError::Kind::stopped);
        EXPECT_TRUE(delivered.empty());
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(phase(), Phase::idle);
    }
}

TEST_F(AudioPipelineJobTests, TransformFailureIsReportedOnceAndANewEpochStartsAfterwards) {
    Outcome<bool> started;
    int calls = 0;
    Job::Transform failing = [&calls](int value) -> asio::awaitable<int> {
        ++calls;
        if (value == 2) throw PipelineError::codec("ALAC编码失败");
        co_return value;
    };
    observe(io, job->start(8, failing, recordingSink(), recordingFailure()), started);
    runUntilIdle(io);
    // Value 1 gets through and value 2 throws. Values 3 and 4 come after the failure and must
    // neither be delivered nor cause a second report.
    for (int v : {1, 2, 3, 4}) submitAndRun(v);
    EXPECT_EQ(failures, std::vector<std::string>{"ALAC编码失败"});
    EXPECT_EQ(delivered, std::vector<int>{1});
    const auto failed = jobRecords("worker.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].outcome, StateTraceOutcome::failed);
    const auto fail = jobRecords("fail");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fail[0].to, "stopping");
    const auto finished = jobRecords("finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].from, "stopping");
    EXPECT_EQ(finished[0].to, "failed");
    // The clean-up after a failure ends in failed, where a plain stop ends in idle. Both phases
    // accept a new start.
    EXPECT_EQ(phase(), Phase::failed);

    ASSERT_TRUE(start(9).value);
    EXPECT_TRUE(submitAndRun(5).value);
    // The 1 comes from the failed run, whose transform did not double; the 10 is 5 doubled by the
    // new run.
    EXPECT_EQ(delivered, (std::vector<int>{1, 10}));
    EXPECT_EQ(statistics().blocks, 1u);  // reset by the new start
    EXPECT_EQ(jobRecords("start").back().context.epoch, "9");
}

TEST_F(AudioPipelineJobTests, SinkFailureStopsTheRunAsFailed) {
    Outcome<bool> started;
    Job::Sink failingSink = [](int) -> asio::awaitable<void> {
        // The co_return below is never reached, but it makes the lambda a coroutine, so the
        // exception appears where the job awaits the sink.
        throw std::runtime_error("写入失败");
        co_return;
    };
    observe(io, job->start(4, doubling(), failingSink, recordingFailure()), started);
    runUntilIdle(io);
    submitAndRun(1);
    submitAndRun(2);
    EXPECT_EQ(failures, std::vector<std::string>{"写入失败"});
    EXPECT_EQ(jobRecords("worker.failed").size(), 1u);
    EXPECT_EQ(phase(), Phase::failed);
    stop();  // a stop after the failure's clean-up returns at once
    EXPECT_EQ(phase(), Phase::failed);
}

TEST_F(AudioPipelineJobTests, StopOfAJobThatNeverStartedReturnsAtOnceAndWritesNothing) {
    stop();
    // Not even an ignored stop is traced when there is nothing to clean up.
    EXPECT_TRUE(traces.records.empty());
}

TEST_F(AudioPipelineJobTests, ConcurrentStopsJoinOneCleanUp) {
    holdSink = true;
    ASSERT_TRUE(start(1).value);
    submitAndRun(1);
    Outcome<bool> a, b;
    // Both stops are queued before the context runs, so the second meets a stop under way and
    // waits for its end. Each caller gets true, but the traces show one stop.
    observe(io, job->stop(), a);
    observe(io, job->stop(), b);
    runUntilIdle(io);
    EXPECT_TRUE(a.value);
    EXPECT_TRUE(b.value);
    EXPECT_EQ(jobRecords("stop").size(), 1u);
    EXPECT_EQ(jobRecords("finished").size(), 1u);
    EXPECT_EQ(phase(), Phase::idle);
    // The held sink is ended by cancellation here, which must not count as a worker failure.
    EXPECT_TRUE(jobRecords("worker.failed").empty());
}

TEST_F(AudioPipelineJobTests, StatisticsOutliveTheRunUntilTheNextStart) {
    ASSERT_TRUE(start(1).value);
    clock.advance(Duration::milliseconds(3));
    submitAndRun(1, 100);
    submitAndRun(2, 200);
    stop();
    // Read after the stop, when the totals of 100 and 200 frames must still be there. The next
    // start puts them back to default values.
    const PipelineStatistics s = statistics();
    EXPECT_EQ(s.acceptedFrames, 300u);
    EXPECT_EQ(s.completedFrames, 300u);
    EXPECT_EQ(s.blocks, 2u);
    ASSERT_TRUE(start(2).value);
    EXPECT_EQ(statistics(), PipelineStatistics{});
}

TEST_F(AudioPipelineJobTests, AgesAndTransformTimesComeFromTheContinuousClock) {
    Outcome<bool> started;
    Job::Transform slow = [this](int value) -> asio::awaitable<int> {
        co_await clock.sleepFor(Duration::milliseconds(7));
        co_return value;
    };
    observe(io, job->start(1, slow, recordingSink(), recordingFailure()), started);
    runUntilIdle(io);
    submitAndRun(1);
    // The value was submitted at time zero and is asleep in the transform. Advancing by 7 ms wakes
    // it, and since the sink takes no manual time, its age equals the transform time.
    clock.advance(Duration::milliseconds(7));
    runUntilIdle(io);
    ASSERT_EQ(delivered, std::vector<int>{1});
    const PipelineStatistics s = statistics();
    EXPECT_DOUBLE_EQ(s.maximumTransformMS, 7.0);
    EXPECT_DOUBLE_EQ(s.maximumAgeMS, 7.0);
}

TEST_F(AudioPipelineJobTests, VerboseRunTracesThroughputThrottledAndDrainsAtStop) {
    job = makeJob(true);
    ASSERT_TRUE(start(1).value);
    for (int i = 0; i < 5; ++i) submitAndRun(i);
    stop();
    const auto submits = jobRecords("submit");
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[0].occurrences, 1u);
    // Five submissions give two records: the first stands for one, and the second gathers the
    // other four.
    EXPECT_EQ(submits[1].occurrences, 4u);
    // Later deliveries are counted as refused "flowing" events.
    std::uint64_t laterFlowing = 0;
    for (const auto& r : jobRecords("flowing")) {
        // Summed rather than counted, since one record may stand for several deliveries. The first
        // of the five is the transition into running, which leaves four.
        if (r.outcome == StateTraceOutcome::ignored) laterFlowing += r.occurrences.value_or(0);
    }
    EXPECT_EQ(laterFlowing, 4u);
    bool sawStopped = false;
    for (const auto& r : traces.matching("pipeline.stage", "sink")) {
        if (r.fields.at("state") == "stopped") sawStopped = true;
    }
    EXPECT_TRUE(sawStopped);
    EXPECT_FALSE(traces.matching("pipeline.channel", "input.finish").empty());
}

TEST_F(AudioPipelineJobTests, CancelledSubmitterIsRefusedWithCancellation) {
    holdSink = true;
    ASSERT_TRUE(start(1, true).value);
    // Fills the serial layout: one value in the held worker and four in the buffer, so that the
    // next submission has to wait.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(submitAndRun(i).value);
    Outcome<bool> waiting;
    auto task = observe(io, job->submit(5, 480), waiting);
    runUntilIdle(io);
    ASSERT_FALSE(waiting.done);
    task.cancel();
    runUntilIdle(io);
    EXPECT_TRUE(testing::isCancellationError(waiting.error));
    // The next submission is not refused as concurrent: the cancelled one has ended.
    Outcome<bool> next;
    auto nextTask = observe(io, job->submit(6, 480), next);
    runUntilIdle(io);
    // The buffer is still full, so this one waits in its turn. A refusal as concurrent would have
    // ended it at once.
    EXPECT_FALSE(next.done);
    stop();
    EXPECT_EQ(testing::pipelineErrorKind(next.error), PipelineError::Kind::stopped);
}

} // namespace
} // namespace jorvale
