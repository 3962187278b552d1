/*
 * Tests the center that ties the log mode flag, the audio recorder, the diagnostic database and
 * the state trace together. Most tests put a fake recorder behind the center, which notes the
 * calls it gets and exposes the callbacks it was given, so both directions can be checked:
 * switches travelling down to the recorder and its reports travelling up to database and trace.
 * The last tests look at the shared center and at the small trace gates.
 */
#include "Shared/Diagnostics/DiagnosticCenter.h"

#include "DiagnosticTestSupport.h"
#include "FakeDiagnosticAudioRecorder.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"
#include "Shared/Diagnostics/StateTraceLog.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using testing::FakeDiagnosticAudioRecorder;
using testing::TemporaryFolder;

class DiagnosticCenterTest : public ::testing::Test {
protected:
    // The recorder pointer is filled while the center is being constructed, which is why the link
    // back to the center can be set only afterwards. The constructor already makes one call to the
    // recorder, so call counts in the tests start at 1. A second makeCenter points recorder at the
    // new fake.
    std::unique_ptr<DiagnosticCenter> makeCenter(bool enabled, std::uint64_t initialGeneration = 0) {
        DiagnosticCenter::Dependencies dependencies;
        dependencies.initialGeneration = initialGeneration;
        dependencies.logs.switches = DiagnosticSwitches::from(true, {});
        dependencies.logs.log = platform::Log("com.jorvale.tests", "StateMachine");
        dependencies.recorder = testing::fakeRecorderFactory(recorder);
        auto center = std::make_unique<DiagnosticCenter>(folder, enabled, 1'000, std::move(dependencies));
        recorder->center = center.get();
        return center;
    }

    // The trace log is shared by the whole process and keeps records of earlier tests. Callers
    // therefore compare with a count taken beforehand or look at the newest match.
    std::vector<StateTraceEnvelope> tracesOf(const std::string& machine, const std::string& event) {
        std::vector<StateTraceEnvelope> found;
        for (auto& envelope : StateTraceLog::shared().recentEnvelopes()) {
            if (envelope.record.machine == machine && envelope.record.event == event) found.push_back(envelope);
        }
        return found;
    }

    TemporaryFolder temporary;
    std::filesystem::path folder = temporary / "LocalDiagnostics";
    FakeDiagnosticAudioRecorder* recorder = nullptr;
};

TEST_F(DiagnosticCenterTest, BuildsTheRecorderForTheAudioFolderAndSwitchesItToTheInitialFlag) {
    for (bool initial : {false, true}) {
        auto center = makeCenter(initial);
        EXPECT_EQ(center->enabled(), initial);
        EXPECT_EQ(center->generation(), 0u);
        EXPECT_EQ(center->audioDirectory(), folder / "Audio");
        EXPECT_EQ(recorder->configuration.directory, folder / "Audio");
        EXPECT_EQ(recorder->configuration.limit, 1'000);
        // The initial flag reaches the recorder as an ordinary switch call, for off as well as on,
        // but it does not raise the generation.
        ASSERT_EQ(recorder->calls.size(), 1u);
        EXPECT_EQ(recorder->calls[0].value, initial);
        EXPECT_FALSE(std::filesystem::exists(folder)); // nothing is opened on disk yet
    }
}

// Switching on starts the recorder first and sets the flag last; switching off clears the flag
// first and stops the recorder last. At both calls the fake therefore sees the flag off, so the
// flag is never on while the recorder is not. A repeated request changes neither the generation
// nor the recorder.
TEST_F(DiagnosticCenterTest, EachRealSwitchRaisesTheGenerationOnceAndOrdersRecorderAndFlag) {
    auto center = makeCenter(false);
    center->applyLogMode(false); // off while off: nothing at all
    EXPECT_EQ(center->generation(), 0u);
    EXPECT_EQ(recorder->calls.size(), 1u);

    center->applyLogMode(true);
    EXPECT_EQ(center->generation(), 1u);
    EXPECT_TRUE(center->enabled());
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_TRUE(recorder->calls[1].value);
    EXPECT_FALSE(recorder->calls[1].centerFlagAtCall); // the recorder is on before the flag

    center->applyLogMode(true); // on while on: no new generation, the recorder is not asked again
    EXPECT_EQ(center->generation(), 1u);
    EXPECT_EQ(recorder->calls.size(), 2u);

    center->applyLogMode(false);
    EXPECT_EQ(center->generation(), 2u);
    EXPECT_FALSE(center->enabled());
    ASSERT_EQ(recorder->calls.size(), 3u);
    EXPECT_FALSE(recorder->calls[2].value);
    EXPECT_FALSE(recorder->calls[2].centerFlagAtCall); // the flag is off before the recorder
}

TEST_F(DiagnosticCenterTest, GenerationWrapsAroundAtItsLargestValue) {
    // Starting at the largest value makes one switch enough to reach the overflow, which for an
    // unsigned number is well defined and gives 0.
    auto center = makeCenter(false, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(center->generation(), std::numeric_limits<std::uint64_t>::max());
    center->applyLogMode(true);
    EXPECT_EQ(center->generation(), 0u);
}

TEST_F(DiagnosticCenterTest, EverySwitchOnIsTracedAndSwitchingOffIsNot) {
    auto center = makeCenter(false);
    const auto before = tracesOf("diagnostics", "localLog.enabled").size();
    center->applyLogMode(true);
    center->applyLogMode(true);
    center->applyLogMode(false);
    const auto traces = tracesOf("diagnostics", "localLog.enabled");
    // Two records for two requests to switch on, even though the second found log mode already on.
    // Tracing thus follows the requests, unlike the generation, which rises on a real change.
    ASSERT_EQ(traces.size(), before + 2);
    const auto& record = traces.back().record;
    EXPECT_EQ(record.from, "off");
    EXPECT_EQ(record.to, "on");
    EXPECT_EQ(record.outcome, StateTraceOutcome::transition);
    EXPECT_EQ(record.context, StateTraceContext());
}

TEST_F(DiagnosticCenterTest, RecorderCallbacksReachTheDatabaseAndTheTrace) {
    auto center = makeCenter(true);
    DiagnosticAudioFile file;
    file.name = "audio-receive-1.caf";
    file.stream = DiagnosticAudioStream{"CONN-7", 12, DiagnosticDirection::receive};
    file.recordingID = UUID::random();
    recorder->configuration.callbacks.update(file);
    auto gone = file;
    gone.name = file.name + ".gone";
    // Stored and then removed by name. If the removal were lost, this second name would turn up in
    // the rows read below.
    recorder->configuration.callbacks.update(gone);
    recorder->configuration.callbacks.remove(gone.name);
    recorder->configuration.callbacks.report(DiagnosticAudioStream{"CONN-7", 12, DiagnosticDirection::send}, "quota");

    // Flushed before the rows are read, so that the work started by the callbacks is done by then.
    // The flush is passed on to the recorder exactly once.
    testing::runToEnd(center->flush());
    EXPECT_EQ(recorder->flushes, 1);
    // The database pointer can be null. The list then stays empty and the comparison below fails,
    // instead of the test crashing.
    const auto names = testing::runToEnd(center->logs().access([](DiagnosticDatabase* database) {
        std::vector<std::string> result;
        if (database) {
            for (auto& [part, exported] : database->audio()) result.push_back(part.name);
        }
        return result;
    }));
    EXPECT_EQ(names, std::vector<std::string>{"audio-receive-1.caf"});

    const auto stopped = tracesOf("diagnostics.audio", "recording.stopped");
    ASSERT_FALSE(stopped.empty());
    // The stream passed to report is spread over the record: connection and epoch go into the
    // context, the epoch as text, and the direction becomes the one field. The reason string is
    // taken over unchanged.
    const auto& record = stopped.back().record;
    EXPECT_EQ(record.from, "recording");
    EXPECT_EQ(record.to, "incomplete");
    EXPECT_EQ(record.outcome, StateTraceOutcome::failed);
    EXPECT_EQ(record.reason, "quota");
    EXPECT_EQ(record.context.connectionID, "CONN-7");
    EXPECT_EQ(record.context.epoch, "12");
    EXPECT_FALSE(record.context.operationID);
    EXPECT_EQ(record.fields, (StateTraceFields{{"direction", "send"}}));
    EXPECT_EQ(record.frequency, StateTraceFrequency::control);
}

TEST_F(DiagnosticCenterTest, FlushWithoutADatabaseCreatesNone) {
    auto center = makeCenter(true);
    testing::runToEnd(center->flush());
    EXPECT_FALSE(std::filesystem::exists(folder / DiagnosticDatabase::kFileName));
}

TEST(DiagnosticCenterSharedTest, ToolProcessKeepsLogModeOffAndUsesTheJorvaleFolder) {
    TemporaryFolder temporary;
    ::setenv("XDG_DATA_HOME", temporary.path().c_str(), 1);
    // The folder is worked out from XDG_DATA_HOME, so the variable has to be set before this call.
    // For the shared center only the last path component is compared, which holds whatever base
    // folder it was built with.
    EXPECT_EQ(DiagnosticCenter::recordingDirectory(), temporary / "Jorvale" / "LocalDiagnostics");
    auto& center = DiagnosticCenter::shared();
    EXPECT_FALSE(center.enabled());
    EXPECT_EQ(center.audioDirectory().filename(), "Audio");
    EXPECT_NE(dynamic_cast<PooledDiagnosticAudioRecorder*>(&center.audio()), nullptr);
    EXPECT_TRUE(DiagnosticRun::tracingActive()); // a tool traces even with log mode off
    EXPECT_TRUE(DiagnosticRun::gate()());        // and so does the gate services are handed
    ::unsetenv("XDG_DATA_HOME");
}

TEST(TraceGateTest, MadeGatesAnswerWhatTheyWereMadeWith) {
    // A gate made without a predicate answers no, so code that was handed none does not trace.
    // Copying and assigning must carry the answer along.
    EXPECT_FALSE(TraceGate()());
    EXPECT_TRUE(TraceGate::fixed(true)());
    EXPECT_FALSE(TraceGate::fixed(false)());
    const TraceGate copy = TraceGate::fixed(true);
    TraceGate assigned;
    assigned = copy;
    EXPECT_TRUE(assigned());
}

} // namespace
} // namespace jorvale
