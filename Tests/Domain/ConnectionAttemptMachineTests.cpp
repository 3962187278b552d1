/*
 * Drives the connection attempt state machine through its inputs and direct steps, and checks the
 * phase, transport generation, deadline, path and audio to resume that follow. Small builders
 * bring a new machine to a wanted phase by real calls, each building on the one before it. The
 * table tests hand such a builder, one input and the expected outcome to check(), which runs every
 * row on its own machine. The later tests call the machine directly, for begin, failures, retry
 * delays and ending. Time is passed in as an argument, so no test waits for a clock.
 */
#include "Shared/AppCore/Sources/Domain/ConnectionAttemptMachine.h"

#include "Shared/AppCore/Sources/Domain/StateTraceState.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace jorvale {
namespace {

using Machine = ConnectionAttemptMachine;
using Phase = Machine::Phase;
using Stage = Machine::RecoveryStage;
using Path = Machine::Path;
using Result = ConnectionInputResult;
using Input = ConnectionInput;

// Two different ids let a test build a transport that matches the machine in generation but
// belongs to another session.
const UUID kSession = *UUID::parse("6F1C2D3E-4B5A-4968-8776-A5B4C3D2E1F0");
const UUID kOtherSession = *UUID::parse("11111111-2222-4333-8444-555555555555");

// Turns seconds since the origin into an instant, the scale that fixtures and rows share:
// at(104.5) is 7.5 s before kDeadline.
Instant at(double seconds) { return Instant::fromOrigin(Duration::secondsDouble(seconds)); }

// Recovery in the fixtures starts at t = 100 s, so its deadline is t = 112 s.
const Instant kLossAt = at(100);
// Written as a number rather than computed from the recovery budget, as is the 12 in check(). A
// change of Machine::recoveryBudget has to be carried into both, or the rows fail.
const Instant kDeadline = at(112);

// Gives the trace text of a recovery stage, in which the qualified type name is part of the
// expected output. The verifying row in TraceTextsOfEveryPhase spells the text out in full, so
// that this prefix is checked against a literal too.
std::string stageText(const char* stage) {
    return std::string("reconnecting(AudioDomain.ConnectionAttemptMachine.RecoveryStage.") + stage + ")";
}

// Leaves the machine at connecting(0) with transport generation 1 and no usable path. The builders
// use EXPECT because gtest's ASSERT macros only compile in functions that return void.
Machine connecting() {
    Machine machine;
    EXPECT_TRUE(machine.begin(kSession));
    return machine;
}
Machine pairing() {
    Machine machine = connecting();
    machine.pairing();
    return machine;
}
Machine ready() {
    Machine machine = pairing();
    EXPECT_TRUE(machine.becameReady(Path::lan));
    return machine;
}
// Walks the recovery stages in order and stops at the one asked for, so the result carries the
// effects of all the steps before it. Up to waiting, the machine still has generation 1 and the
// lan path of the lost transport. Dialing raises the generation to 2 and sets the path to nearby.
// Rows that start at releasing or waiting therefore expect lan when the path is left alone, and
// rows from dialing onwards expect nearby.
Machine recovering(Stage stage, std::optional<AudioUseMode> audio = AudioUseMode::duplex) {
    Machine machine = ready();
    EXPECT_TRUE(machine.recover(kLossAt, audio));
    if (stage == Stage::releasing) return machine;
    // Entering waiting this way uses up no retry, unlike retryDelay(), so the first delay a test
    // asks for afterwards is still 500 ms.
    machine.recoveryStage(Stage::waiting);
    if (stage == Stage::waiting) return machine;
    machine.recoveryStage(Stage::dialing, Path::nearby);
    if (stage == Stage::dialing) return machine;
    machine.recoveryStage(Stage::verifying);
    if (stage == Stage::verifying) return machine;
    machine.recoveryStage(Stage::restoringAudio);
    return machine;
}
// disconnect() drops the transport but leaves the path, so rows that start here expect lan, while
// those that start from finished() expect unavailable.
Machine disconnecting() {
    Machine machine = ready();
    machine.disconnect();
    return machine;
}
Machine finished() {
    Machine machine = ready();
    machine.finish();
    return machine;
}

// Says whom an input claims to come from. The two foreign transports each differ from the live one
// in a single field, generation or session id, so a machine that compared only one of them would
// fail. User intents and timer expiry belong to no transport and mostly use none.
enum class Source { live, olderGeneration, otherSession, none };

// For live, the answer is whatever transport() holds, so on an idle or ending machine it is empty,
// the same as none.
std::optional<Machine::Transport> sourceFor(const Machine& machine, Source source) {
    switch (source) {
    case Source::live: return machine.transport();
    case Source::olderGeneration: return Machine::Transport{kSession, machine.transportGeneration() - 1};
    case Source::otherSession: return Machine::Transport{kOtherSession, machine.transportGeneration()};
    case Source::none: return std::nullopt;
    }
    // The switch returns for each listed value; this line gives the function a defined result for
    // an enum value outside the list.
    return std::nullopt;
}

// States the expected deadline relative to the machine before the input. Kept also covers a
// machine that had no deadline, where it means there still is none. With armedAtNow, an input at
// 100 s must give 112 s.
enum class Deadline { kept, cleared, armedAtNow };

struct Row {
    const char* name;
    // A builder rather than a machine, so that each row starts from a new one and can't be
    // affected by the row before it.
    std::function<Machine()> state;
    Input input;
    Source source;
    Instant now;
    Result result;
    // Expected afterwards (ignored rows must leave the machine exactly as it was).
    std::string phase;
    // Counted from the generation before the input, so a row needn't know what its builder
    // reached. It is 1 where the input ends the session and 0 where the transport stays the
    // current one.
    std::int64_t generationDelta;
    Deadline deadline;
    std::optional<AudioUseMode> audio;
    Path path;
};

// Runs each row on a new machine and compares the result, then the state it leaves. The EXPECT
// macros don't stop the loop, so one run reports every failing row, and SCOPED_TRACE adds the
// row's name to the message.
void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Machine machine = row.state();
        // The copy must be taken before receive(), since an input that ends the session also
        // changes the generation and removes the transport. Both the source and the relative
        // expectations are read from it.
        const Machine before = machine;
        const Result result = machine.receive(row.input, sourceFor(before, row.source), row.now);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(machine.traceState(), row.phase);
        EXPECT_EQ(machine.transportGeneration(), before.transportGeneration() + row.generationDelta);
        switch (row.deadline) {
        case Deadline::kept: EXPECT_EQ(machine.deadline(), before.deadline()); break;
        case Deadline::cleared: EXPECT_FALSE(machine.deadline().has_value()); break;
        case Deadline::armedAtNow: EXPECT_EQ(machine.deadline(), row.now + Duration::seconds(12)); break;
        }
        EXPECT_EQ(machine.audioToResume(), row.audio);
        EXPECT_EQ(machine.path(), row.path);
        // Compares the machine as a whole, which goes beyond the five values that a row states.
        if (result.isIgnored()) {
            EXPECT_EQ(machine, before);
        }
    }
}

const std::optional<AudioUseMode> kNoAudio;
const std::optional<AudioUseMode> kDuplex = AudioUseMode::duplex;

// Until the first ready there is no recovery: a lost transport, a path change or a close is
// ignored, and the retry of a first link goes through failed() instead. A verification is accepted
// from connecting as well as pairing, so pairing can be skipped. The end sent by the peer does
// count here and takes the machine to disconnecting.
TEST(ConnectionAttemptMachineTests, SetUpPhasesBecomeReadyButDoNotRecover) {
    const Instant now = at(5);
    check({
        {"verified while connecting", connecting, Input::verified(Path::nearby, false), Source::live, now,
         Result::ready(), "ready", 0, Deadline::cleared, kNoAudio, Path::nearby},
        {"verified while pairing", pairing, Input::verified(Path::lan, true), Source::live, now, Result::ready(),
         "ready", 0, Deadline::cleared, kNoAudio, Path::lan},
        {"verified on a retried first transport", [] {
             // After this failure the machine is at attempt 1 with generation 2, and a
             // verification from that second transport is accepted just like one from the first.
             Machine m = connecting();
             m.failed(Machine::Failure::initialLinkUnavailable);
             return m;
         },
         Input::verified(Path::lan, true), Source::live, now, Result::ready(), "ready", 0, Deadline::cleared, kNoAudio,
         Path::lan},
        {"lost before the first ready", connecting, Input::transportLost(AudioUseMode::microphone), Source::live, now,
         Result::ignored("phaseDoesNotRecover"), "connecting(attempt: 0)", 0, Deadline::kept, kNoAudio,
         Path::unavailable},
        {"path change while pairing", pairing, Input::pathChanged(kDuplex), Source::live, now,
         Result::ignored("phaseDoesNotRecover"), "pairing", 0, Deadline::kept, kNoAudio, Path::unavailable},
        {"closed during set-up may still retry", connecting, Input::transportClosed(), Source::live, now,
         Result::ignored("attemptCanStillRetry"), "connecting(attempt: 0)", 0, Deadline::kept, kNoAudio,
         Path::unavailable},
        {"media restored during set-up", pairing, Input::mediaRestored(Path::lan), Source::live, now,
         Result::ignored("unexpectedMediaCompletion"), "pairing", 0, Deadline::kept, kNoAudio, Path::unavailable},
        {"peer ends during set-up", pairing, Input::peerEnded(), Source::live, now, Result::end(), "disconnecting", 1,
         Deadline::cleared, kNoAudio, Path::unavailable},
        {"stale deadline during set-up", connecting, Input::recoveryExpired(now), Source::none, now,
         Result::ignored("staleDeadline"), "connecting(attempt: 0)", 0, Deadline::kept, kNoAudio, Path::unavailable},
    });
}

// A loss or path change starts a recovery, while a close ends a ready session at once; during
// set-up and recovery the same close is ignored. Starting a recovery arms the deadline and stores
// the audio mode given by the input, but leaves the path and generation alone until a new dial.
// Stopping audio doesn't touch the connection.
TEST(ConnectionAttemptMachineTests, ReadySessionRecoversFromLossAndEndsOnClose) {
    const Instant now = at(100);
    check({
        {"transport lost", ready, Input::transportLost(kDuplex), Source::live, now, Result::recover(),
         stageText("releasing"), 0, Deadline::armedAtNow, kDuplex, Path::lan},
        {"path changed without audio", ready, Input::pathChanged(kNoAudio), Source::live, now, Result::recover(),
         stageText("releasing"), 0, Deadline::armedAtNow, kNoAudio, Path::lan},
        {"closed", ready, Input::transportClosed(), Source::live, now, Result::end(), "disconnecting", 1,
         Deadline::cleared, kNoAudio, Path::lan},
        {"peer ended", ready, Input::peerEnded(), Source::live, now, Result::end(), "disconnecting", 1,
         Deadline::cleared, kNoAudio, Path::lan},
        {"second verification", ready, Input::verified(Path::lan, true), Source::live, now,
         Result::ignored("unexpectedVerification"), "ready", 0, Deadline::kept, kNoAudio, Path::lan},
        {"media restored while ready", ready, Input::mediaRestored(Path::lan), Source::live, now,
         Result::ignored("unexpectedMediaCompletion"), "ready", 0, Deadline::kept, kNoAudio, Path::lan},
        {"user stops audio", ready, Input::stopAudio(), Source::none, now, Result::stopAudio(), "ready", 0,
         Deadline::kept, kNoAudio, Path::lan},
        {"user disconnects", ready, Input::disconnect(), Source::none, now, Result::end(), "disconnecting", 1,
         Deadline::cleared, kNoAudio, Path::lan},
        {"expiry without a recovery", ready, Input::recoveryExpired(kDeadline), Source::none, kDeadline,
         Result::ignored("staleDeadline"), "ready", 0, Deadline::kept, kNoAudio, Path::lan},
    });
}

// Runs six transport inputs against three wrong sources in two phases, 36 rows in all. The source
// is judged before the phase: mediaRestored from the live transport of a ready machine is an
// unexpectedMediaCompletion, but from any of these sources it is a staleTransport. An input that
// arrives late from an old link thus can't act on the current one, even in a phase that would
// accept it.
TEST(ConnectionAttemptMachineTests, InputsFromAnyOtherTransportAreStale) {
    const Instant now = at(100);
    const std::vector<std::pair<const char*, Input>> inputs = {
        {"pathChanged", Input::pathChanged(kDuplex)},   {"transportLost", Input::transportLost(kDuplex)},
        {"verified", Input::verified(Path::lan, true)}, {"mediaRestored", Input::mediaRestored(Path::lan)},
        {"transportClosed", Input::transportClosed()},  {"peerEnded", Input::peerEnded()},
    };
    for (Source source : {Source::olderGeneration, Source::otherSession, Source::none}) {
        for (const auto& [name, input] : inputs) {
            check({
                {name, ready, input, source, now, Result::ignored("staleTransport"), "ready", 0, Deadline::kept,
                 kNoAudio, Path::lan},
                {name, [] { return recovering(Stage::verifying); }, input, source, now,
                 Result::ignored("staleTransport"), stageText("verifying"), 0, Deadline::kept, kDuplex, Path::nearby},
            });
        }
    }
    // A dial gives the recovery a new transport: the one that was lost no longer counts.
    Machine dialing = recovering(Stage::dialing);
    // A new ready() reaches the same generation as the one inside the fixture, so this is
    // transport 1 while the dialing machine already owns transport 2.
    const Machine::Transport lost{kSession, ready().transportGeneration()};
    EXPECT_FALSE(dialing.owns(lost));
    EXPECT_EQ(dialing.receive(Input::verified(Path::nearby, true), lost, now), Result::ignored("staleTransport"));
}

// While releasing, waiting or dialing, a further loss is ignored. From verifying or restoringAudio
// it sends the machine back to releasing, to retire the transport it had. Such a restart keeps the
// first deadline, so repeated losses can't stretch the recovery, and keeps the first audio mode:
// duplex stays even when the new loss reports microphone or no audio. A verification goes on to
// restoringAudio only if the peer allows audio and there is a mode to resume; otherwise the
// machine is ready at once.
TEST(ConnectionAttemptMachineTests, RecoveryStagesFollowTheInputTable) {
    // Leaves 7 s of the budget. The rows at kDeadline test the other side of the limit: at exactly
    // 112 s a verification or a restored medium no longer counts, yet the machine stays in its
    // stage until the expiry input arrives.
    const Instant inside = at(105);
    check({
        {"loss while releasing", [] { return recovering(Stage::releasing); }, Input::transportLost(kDuplex),
         Source::live, inside, Result::ignored("phaseDoesNotRecover"), stageText("releasing"), 0, Deadline::kept,
         kDuplex, Path::lan},
        {"loss while waiting", [] { return recovering(Stage::waiting); }, Input::pathChanged(kNoAudio), Source::live,
         inside, Result::ignored("phaseDoesNotRecover"), stageText("waiting"), 0, Deadline::kept, kDuplex, Path::lan},
        {"loss while dialing", [] { return recovering(Stage::dialing); }, Input::transportLost(kNoAudio),
         Source::live, inside, Result::ignored("phaseDoesNotRecover"), stageText("dialing"), 0, Deadline::kept,
         kDuplex, Path::nearby},
        {"verified too early", [] { return recovering(Stage::dialing); }, Input::verified(Path::lan, true),
         Source::live, inside, Result::ignored("unexpectedVerification"), stageText("dialing"), 0, Deadline::kept,
         kDuplex, Path::nearby},
        {"verified with audio to resume", [] { return recovering(Stage::verifying); },
         Input::verified(Path::lan, true), Source::live, inside, Result::restoreAudio(AudioUseMode::duplex),
         stageText("restoringAudio"), 0, Deadline::kept, kDuplex, Path::lan},
        {"verified, peer allows no audio", [] { return recovering(Stage::verifying); },
         Input::verified(Path::lan, false), Source::live, inside, Result::ready(), "ready", 0, Deadline::cleared,
         kNoAudio, Path::lan},
        {"verified, nothing to resume", [] { return recovering(Stage::verifying, std::nullopt); },
         Input::verified(Path::nearby, true), Source::live, inside, Result::ready(), "ready", 0, Deadline::cleared,
         kNoAudio, Path::nearby},
        {"verified at the deadline", [] { return recovering(Stage::verifying); }, Input::verified(Path::lan, true),
         Source::live, kDeadline, Result::ignored("recoveryExpired"), stageText("verifying"), 0, Deadline::kept,
         kDuplex, Path::nearby},
        {"loss while verifying restarts", [] { return recovering(Stage::verifying); },
         Input::transportLost(AudioUseMode::microphone), Source::live, inside, Result::retireTransport(),
         stageText("releasing"), 0, Deadline::kept, kDuplex, Path::nearby},
        {"loss while restoring keeps budget and mode", [] { return recovering(Stage::restoringAudio); },
         Input::pathChanged(kNoAudio), Source::live, inside, Result::retireTransport(), stageText("releasing"), 0,
         Deadline::kept, kDuplex, Path::nearby},
        {"media restored", [] { return recovering(Stage::restoringAudio); }, Input::mediaRestored(Path::lan),
         Source::live, inside, Result::ready(), "ready", 0, Deadline::cleared, kNoAudio, Path::lan},
        {"media restored at the deadline", [] { return recovering(Stage::restoringAudio); },
         Input::mediaRestored(Path::lan), Source::live, kDeadline, Result::ignored("unexpectedMediaCompletion"),
         stageText("restoringAudio"), 0, Deadline::kept, kDuplex, Path::nearby},
        {"verified while restoring", [] { return recovering(Stage::restoringAudio); },
         Input::verified(Path::lan, true), Source::live, inside, Result::ignored("unexpectedVerification"),
         stageText("restoringAudio"), 0, Deadline::kept, kDuplex, Path::nearby},
        {"closed during recovery", [] { return recovering(Stage::verifying); }, Input::transportClosed(),
         Source::live, inside, Result::ignored("attemptCanStillRetry"), stageText("verifying"), 0, Deadline::kept,
         kDuplex, Path::nearby},
        {"peer ends recovery", [] { return recovering(Stage::waiting); }, Input::peerEnded(), Source::live, inside,
         Result::end(), "disconnecting", 1, Deadline::cleared, kNoAudio, Path::lan},
        {"user stops audio during recovery", [] { return recovering(Stage::releasing); }, Input::stopAudio(),
         Source::none, inside, Result::stopAudio(), stageText("releasing"), 0, Deadline::kept, kNoAudio, Path::lan},
    });
}

// An expiry carries the deadline it was set for and ends the recovery only if that equals the
// armed one and has been reached. At 130 s the deadline of 112 s still counts, one nanosecond
// early it does not. A timer left from an earlier recovery, here 50 s, is ignored even though its
// own time has long passed. The source plays no part: the accepted rows use both none and live.
TEST(ConnectionAttemptMachineTests, RecoveryEndsOnlyAtItsOwnDeadline) {
    // Row::state is called without arguments, so a builder that needs a stage is wrapped in a
    // lambda.
    const auto releasing = [] { return recovering(Stage::releasing); };
    check({
        {"armed deadline reached", releasing, Input::recoveryExpired(kDeadline), Source::none, kDeadline,
         Result::end(), "disconnecting", 1, Deadline::cleared, kNoAudio, Path::lan},
        {"armed deadline reported late", releasing, Input::recoveryExpired(kDeadline), Source::live, at(130),
         Result::end(), "disconnecting", 1, Deadline::cleared, kNoAudio, Path::lan},
        {"armed deadline reported early", releasing, Input::recoveryExpired(kDeadline), Source::none,
         kDeadline - Duration::nanoseconds(1), Result::ignored("staleDeadline"), stageText("releasing"), 0,
         Deadline::kept, kDuplex, Path::lan},
        {"deadline of an earlier recovery", releasing, Input::recoveryExpired(at(50)), Source::none, kDeadline,
         Result::ignored("staleDeadline"), stageText("releasing"), 0, Deadline::kept, kDuplex, Path::lan},
        {"expiry after the session ended", disconnecting, Input::recoveryExpired(kDeadline), Source::none, kDeadline,
         Result::ignored("staleDeadline"), "disconnecting", 0, Deadline::kept, kNoAudio, Path::lan},
    });
}

// The two intents differ when there is no session: disconnect is ignored on an idle machine, while
// stopAudio still returns its normal result there and is refused only once the machine is ending.
// In the last row, ending has raised the generation from 1 to 2, so the older generation is the
// transport that was live before, and its message comes too late.
TEST(ConnectionAttemptMachineTests, UserIntentsNeedALiveSession) {
    const Instant now = at(200);
    check({
        {"disconnect while disconnecting", disconnecting, Input::disconnect(), Source::none, now,
         Result::ignored("noLiveSession"), "disconnecting", 0, Deadline::kept, kNoAudio, Path::lan},
        {"disconnect after finish", finished, Input::disconnect(), Source::none, now, Result::ignored("noLiveSession"),
         "finished", 0, Deadline::kept, kNoAudio, Path::unavailable},
        {"disconnect when idle", [] { return Machine(); }, Input::disconnect(), Source::none, now,
         Result::ignored("noLiveSession"), "idle", 0, Deadline::kept, kNoAudio, Path::unavailable},
        {"stop audio while disconnecting", disconnecting, Input::stopAudio(), Source::none, now,
         Result::ignored("sessionEnding"), "disconnecting", 0, Deadline::kept, kNoAudio, Path::lan},
        {"stop audio after finish", finished, Input::stopAudio(), Source::none, now, Result::ignored("sessionEnding"),
         "finished", 0, Deadline::kept, kNoAudio, Path::unavailable},
        {"stop audio when idle", [] { return Machine(); }, Input::stopAudio(), Source::none, now, Result::stopAudio(),
         "idle", 0, Deadline::kept, kNoAudio, Path::unavailable},
        {"disconnect while connecting", connecting, Input::disconnect(), Source::none, now, Result::end(),
         "disconnecting", 1, Deadline::cleared, kNoAudio, Path::unavailable},
        {"peer ended after the end", disconnecting, Input::peerEnded(), Source::olderGeneration, now,
         Result::ignored("staleTransport"), "disconnecting", 0, Deadline::kept, kNoAudio, Path::lan},
    });
}

// A second begin() during a running or disconnecting session returns false and must leave that
// session as it was. It works again once finish() has brought the machine to rest.
TEST(ConnectionAttemptMachineTests, BeginStartsOnlyFromRest) {
    for (const auto& [name, make] : std::vector<std::pair<const char*, std::function<Machine()>>>{
             {"connecting", connecting},
             {"pairing", pairing},
             {"ready", ready},
             {"recovering", [] { return recovering(Stage::dialing); }},
             {"disconnecting", disconnecting}}) {
        Machine machine = make();
        const Machine before = machine;
        EXPECT_FALSE(machine.begin(kOtherSession)) << name;
        EXPECT_EQ(machine, before) << name;
    }

    // Finishing in the middle of a recovery leaves a retried transport, a path and audio to
    // resume, all of which the next begin() must clear. The generation starts again at 1 as well,
    // so it is unique only within one session, and a transport has to be compared by session id
    // too.
    Machine machine = recovering(Stage::verifying);
    machine.finish();
    ASSERT_TRUE(machine.begin(kOtherSession));
    EXPECT_EQ(machine.phase(), Phase::connecting(0));
    EXPECT_EQ(machine.id(), kOtherSession);
    EXPECT_EQ(machine.transportGeneration(), 1);
    EXPECT_EQ(machine.path(), Path::unavailable);
    EXPECT_FALSE(machine.deadline().has_value());
    EXPECT_FALSE(machine.audioToResume().has_value());
    EXPECT_EQ(machine.retries(), 0);
    EXPECT_EQ(machine.initialRetries(), 0);
    EXPECT_EQ(machine.transport(), (Machine::Transport{kOtherSession, 1}));
}

// Follows the generation through a whole failed set-up: 1 at begin, 2 after the retry is granted,
// 3 after the restart and 4 at the finish. Each step cuts off inputs from the transport before it.
TEST(ConnectionAttemptMachineTests, InitialLinkIsRetriedOnceThenTheAttemptFinishes) {
    Machine machine = connecting();
    // True means that the attempt goes on and the caller should connect again; false means that
    // the machine has finished.
    EXPECT_TRUE(machine.failed(Machine::Failure::initialLinkUnavailable));
    EXPECT_EQ(machine.traceState(), "connecting(attempt: 1)");
    EXPECT_EQ(machine.transportGeneration(), 2);
    EXPECT_EQ(machine.initialRetries(), 1);

    // The retried transport restarts at the attempt number of the retry.
    EXPECT_TRUE(machine.restartInitialTransport());
    EXPECT_EQ(machine.phase(), Phase::connecting(1));
    EXPECT_EQ(machine.transportGeneration(), 3);

    // The pairing phase holds no attempt number, so the refusal below has to come from the retry
    // that the machine remembers outside its phase.
    machine.pairing();
    EXPECT_FALSE(machine.failed(Machine::Failure::initialLinkUnavailable));
    EXPECT_EQ(machine.phase(), Phase::finished());
    EXPECT_EQ(machine.transportGeneration(), 4);
    EXPECT_FALSE(machine.id().has_value());
    EXPECT_FALSE(machine.transport().has_value());
}

// Only an unavailable first link, during set-up and with its retry unused, keeps the session; the
// other cases finish it, even in the middle of a recovery. The generation rises by 1 at the end of
// a session, but by 0 when the machine was already disconnecting or finished, because ending had
// raised it before.
TEST(ConnectionAttemptMachineTests, FailuresEndTheSession) {
    struct Case {
        const char* name;
        std::function<Machine()> state;
        Machine::Failure failure;
        bool retried;
        std::string phase;
        std::int64_t generationDelta;
    };
    const std::vector<Case> cases = {
        {"pairing link unavailable", pairing, Machine::Failure::initialLinkUnavailable, true,
         "connecting(attempt: 1)", 1},
        {"other failure while connecting", connecting, Machine::Failure::other, false, "finished", 1},
        {"cancelled while pairing", pairing, Machine::Failure::cancelled, false, "finished", 1},
        {"link unavailable on a later attempt", [] {
             // Uses up the one retry, so that the same failure now finishes the machine.
             Machine m = connecting();
             m.failed(Machine::Failure::initialLinkUnavailable);
             return m;
         },
         Machine::Failure::initialLinkUnavailable, false, "finished", 1},
        {"link unavailable when ready", ready, Machine::Failure::initialLinkUnavailable, false, "finished", 1},
        {"failure during recovery", [] { return recovering(Stage::dialing); }, Machine::Failure::other, false,
         "finished", 1},
        {"failure when idle", [] { return Machine(); }, Machine::Failure::other, false, "finished", 1},
        {"failure while disconnecting", disconnecting, Machine::Failure::other, false, "finished", 0},
        {"failure after finish", finished, Machine::Failure::initialLinkUnavailable, false, "finished", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine = c.state();
        const std::int64_t generation = machine.transportGeneration();
        EXPECT_EQ(machine.failed(c.failure), c.retried);
        EXPECT_EQ(machine.traceState(), c.phase);
        EXPECT_EQ(machine.transportGeneration(), generation + c.generationDelta);
        // A granted retry keeps the session id, so the cleared fields are checked only for the
        // cases that finish.
        if (!c.retried) {
            EXPECT_FALSE(machine.id().has_value());
            EXPECT_EQ(machine.path(), Path::unavailable);
            EXPECT_FALSE(machine.deadline().has_value());
        }
    }
}

// A step called in the wrong phase has no effect: those with a result return false, the others
// return nothing and leave the machine equal to what it was. The first block shows this on an idle
// machine, the second on a ready one.
TEST(ConnectionAttemptMachineTests, DirectStepsChangeOnlyTheirOwnPhases) {
    Machine machine;
    machine.pairing();
    EXPECT_EQ(machine, Machine());
    EXPECT_FALSE(machine.restartInitialTransport());
    EXPECT_FALSE(machine.becameReady(Path::lan));
    EXPECT_FALSE(machine.recover(kLossAt, kDuplex));
    machine.recoveryStage(Stage::dialing, Path::lan);
    EXPECT_EQ(machine, Machine());

    machine = ready();
    EXPECT_FALSE(machine.restartInitialTransport());
    // A repeated ready is refused together with its path; the comparison below would fail if
    // nearby had replaced lan.
    EXPECT_FALSE(machine.becameReady(Path::nearby));
    machine.pairing();
    EXPECT_EQ(machine, ready());

    // becameReady keeps the audio to resume for its caller, unlike a verified input.
    machine = recovering(Stage::verifying);
    ASSERT_TRUE(machine.becameReady(Path::lan));
    // The mode outlives the recovery here, although the deadline is gone, and stays until
    // something such as stopAudio() removes it.
    EXPECT_EQ(machine.audioToResume(), kDuplex);
    EXPECT_FALSE(machine.deadline().has_value());
    EXPECT_EQ(machine.retries(), 0);

    machine = ready();
    ASSERT_TRUE(machine.recover(kLossAt, AudioUseMode::speaker));
    EXPECT_EQ(machine.deadline(), kDeadline);
    EXPECT_EQ(machine.audioToResume(), AudioUseMode::speaker);
    EXPECT_TRUE(machine.recovering());
    EXPECT_FALSE(machine.acceptsMedia());

    const std::int64_t generation = machine.transportGeneration();
    // Dialing is the stage that creates a new transport, so it alone raises the generation here.
    // Without a path argument the earlier path stays in place.
    machine.recoveryStage(Stage::dialing);
    EXPECT_EQ(machine.transportGeneration(), generation + 1);
    EXPECT_EQ(machine.path(), Path::lan);
    // This goes from dialing straight to restoringAudio, and the machine accepts it, so keeping
    // the stages in order is up to the caller.
    machine.recoveryStage(Stage::restoringAudio, Path::nearby);
    EXPECT_EQ(machine.transportGeneration(), generation + 1);
    EXPECT_EQ(machine.path(), Path::nearby);
    EXPECT_TRUE(machine.acceptsMedia());

    machine.stopAudio();
    EXPECT_FALSE(machine.audioToResume().has_value());
}

// The wait starts at 500 ms and doubles with each retry: 500, 1000, then 2000 ms. Each granted
// delay counts as a retry, and the first one also moves the machine from releasing to waiting.
TEST(ConnectionAttemptMachineTests, RetryDelaysDoubleAndStayInsideTheBudget) {
    Machine machine = recovering(Stage::releasing);
    EXPECT_EQ(machine.retryDelay(kLossAt), Duration::milliseconds(500));
    EXPECT_EQ(machine.phase(), Phase::reconnecting(Stage::waiting));
    EXPECT_EQ(machine.retryDelay(kLossAt), Duration::milliseconds(1000));
    EXPECT_EQ(machine.retryDelay(kLossAt), Duration::milliseconds(2000));
    EXPECT_EQ(machine.retries(), 3);
    const Machine spent = machine;
    // The full 12 s are still left at this instant and would hold a next delay of 4 s, so it is
    // the limit of three retries that refuses the call.
    EXPECT_FALSE(machine.retryDelay(kLossAt).has_value());
    EXPECT_EQ(machine, spent);

    // A delay that would end at or after the deadline is not granted and costs no retry.
    machine = recovering(Stage::dialing);
    const Machine late = machine;
    // At 111.5 s a delay of 0.5 s would end at exactly 112 s and is refused. One millisecond
    // earlier it ends at 111.999 s and is granted, still at 500 ms because the refusal used up
    // nothing.
    EXPECT_FALSE(machine.retryDelay(kDeadline - Duration::milliseconds(500)).has_value());
    EXPECT_EQ(machine, late);
    EXPECT_EQ(machine.retryDelay(kDeadline - Duration::milliseconds(501)), Duration::milliseconds(500));
    EXPECT_FALSE(recovering(Stage::dialing).retryDelay(kDeadline).has_value());

    Machine notRecovering = ready();
    EXPECT_FALSE(notRecovering.retryDelay(kLossAt).has_value());
    EXPECT_EQ(notRecovering, ready());
}

// At 104.5 s there are 112 - 104.5 = 7.5 s left. From the deadline on the result is zero, which
// differs from the empty result of a machine that has no recovery running.
TEST(ConnectionAttemptMachineTests, RemainingTimeIsNeverNegative) {
    const Machine machine = recovering(Stage::waiting);
    EXPECT_EQ(machine.remaining(at(104.5)), Duration::milliseconds(7500));
    EXPECT_EQ(machine.remaining(kDeadline), Duration::zero());
    EXPECT_EQ(machine.remaining(at(200)), Duration::zero());
    EXPECT_FALSE(ready().remaining(kLossAt).has_value());
}

// Ending raises the generation from 2 to 3, which makes the transport that was live a stale one.
// The steps that follow must not raise it again, whichever of disconnect() and finish() comes
// next.
TEST(ConnectionAttemptMachineTests, EndingRaisesTheGenerationOnce) {
    Machine machine = recovering(Stage::verifying);
    const std::int64_t generation = machine.transportGeneration();
    // Copied now because transport() is empty once the machine is ending.
    const auto live = *machine.transport();
    machine.disconnect();
    EXPECT_EQ(machine.phase(), Phase::disconnecting());
    EXPECT_EQ(machine.transportGeneration(), generation + 1);
    EXPECT_FALSE(machine.deadline().has_value());
    EXPECT_FALSE(machine.audioToResume().has_value());
    EXPECT_TRUE(machine.isEnding());
    EXPECT_FALSE(machine.transport().has_value());
    EXPECT_FALSE(machine.owns(live));
    // Knowing the raised generation doesn't help either: an ending machine owns no transport at
    // all.
    EXPECT_FALSE(machine.owns(Machine::Transport{kSession, generation + 1}));

    machine.disconnect();
    machine.finish();
    EXPECT_EQ(machine.phase(), Phase::finished());
    EXPECT_EQ(machine.transportGeneration(), generation + 1);
    const Machine done = machine;
    machine.finish();
    EXPECT_EQ(machine, done);
}

// Media is accepted in ready and already in restoringAudio, before the recovery is complete. A
// machine in releasing still has its old transport, so an input from it isn't stale and is judged
// by phase instead. Idle and the two ending phases all lack a transport, but only the latter count
// as ending.
TEST(ConnectionAttemptMachineTests, DerivedFlagsByPhase) {
    struct Case {
        const char* name;
        std::function<Machine()> state;
        // The rows fill these by position. For restoringAudio, false, true, true, true reads as
        // not ending, accepting media, recovering and having a transport.
        bool ending, media, recovering, hasTransport;
    };
    const std::vector<Case> cases = {
        {"idle", [] { return Machine(); }, false, false, false, false},
        {"connecting", connecting, false, false, false, true},
        {"pairing", pairing, false, false, false, true},
        {"ready", ready, false, true, false, true},
        {"releasing", [] { return recovering(Stage::releasing); }, false, false, true, true},
        {"verifying", [] { return recovering(Stage::verifying); }, false, false, true, true},
        {"restoringAudio", [] { return recovering(Stage::restoringAudio); }, false, true, true, true},
        {"disconnecting", disconnecting, true, false, false, false},
        {"finished", finished, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Machine machine = c.state();
        EXPECT_EQ(machine.isEnding(), c.ending);
        EXPECT_EQ(machine.acceptsMedia(), c.media);
        EXPECT_EQ(machine.recovering(), c.recovering);
        EXPECT_EQ(machine.transport().has_value(), c.hasTransport);
        if (c.hasTransport) {
            EXPECT_TRUE(machine.owns(*machine.transport()));
        }
    }
}

// The phase builds its own text, and connecting and reconnecting add their attempt number or stage
// to it. The row with attempt 12 covers a number of two digits.
TEST(ConnectionAttemptMachineTests, TraceTextsOfEveryPhase) {
    const std::vector<std::pair<Phase, std::string>> texts = {
        {Phase::idle(), "idle"},
        {Phase::connecting(0), "connecting(attempt: 0)"},
        {Phase::connecting(12), "connecting(attempt: 12)"},
        {Phase::pairing(), "pairing"},
        {Phase::ready(), "ready"},
        {Phase::reconnecting(Stage::releasing), stageText("releasing")},
        {Phase::reconnecting(Stage::waiting), stageText("waiting")},
        {Phase::reconnecting(Stage::dialing), stageText("dialing")},
        {Phase::reconnecting(Stage::verifying),
         "reconnecting(AudioDomain.ConnectionAttemptMachine.RecoveryStage.verifying)"},
        {Phase::reconnecting(Stage::restoringAudio), stageText("restoringAudio")},
        {Phase::disconnecting(), "disconnecting"},
        {Phase::finished(), "finished"},
    };
    for (const auto& [phase, text] : texts) {
        EXPECT_EQ(phase.description(), text);
    }
    EXPECT_EQ(recovering(Stage::dialing).traceState(), stageText("dialing"));
    // Two phases are equal only if the attempt number or stage matches too, so a test that
    // compares phases also checks those.
    EXPECT_NE(Phase::connecting(0), Phase::connecting(1));
    EXPECT_NE(Phase::reconnecting(Stage::waiting), Phase::reconnecting(Stage::dialing));
}

TEST(ConnectionAttemptMachineTests, DescribesItselfForTracesByItsPhaseText) {
    // Checked at compile time: if the machine no longer meets the trace concept, this file fails
    // to build.
    static_assert(StateTraceState<Machine>);
    const Machine machine = recovering(Stage::restoringAudio);
    EXPECT_EQ(traceSnapshotText(machine), stageText("restoringAudio"));
    // The trace holds the phase text and no separate fields, so generation, path and deadline
    // can't be read from it.
    EXPECT_TRUE(traceFieldsOf(machine).empty());
    EXPECT_EQ(traceSnapshotText(Machine()), "idle");
}

// The trace names are texts of their own and don't follow the factory names: disconnect() is
// traced as connection.endIntent. Renaming a factory therefore needs no change in the right-hand
// column.
TEST(ConnectionAttemptMachineTests, InputTraceNames) {
    const std::vector<std::pair<Input, std::string_view>> names = {
        {Input::pathChanged(kNoAudio), "network.pathChanged"},
        {Input::transportLost(kDuplex), "transport.lost"},
        {Input::verified(Path::lan, true), "transport.verified"},
        {Input::mediaRestored(Path::nearby), "media.restored"},
        {Input::recoveryExpired(kDeadline), "network.recoveryExpired"},
        {Input::transportClosed(), "transport.closed"},
        {Input::peerEnded(), "peer.ended"},
        {Input::stopAudio(), "audio.stopIntent"},
        {Input::disconnect(), "connection.endIntent"},
    };
    for (const auto& [input, name] : names) {
        EXPECT_EQ(input.traceName(), name);
    }
    EXPECT_EQ(Machine::rawValue(Path::nearby), "nearby");
    EXPECT_EQ(Machine::recoveryBudget, Duration::seconds(12));
    EXPECT_EQ(Machine::lanTimeout, Duration::seconds(3));
    EXPECT_EQ(Machine::nearbyTimeout, Duration::seconds(4));
}

} // namespace
} // namespace jorvale
