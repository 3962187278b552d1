/*
 * Drives a PipelineMachine through its whole phase table and checks which events it applies, which
 * it refuses, and what it remembers of a run. A run is the pair of epoch and generation bound by a
 * start event; the later events must carry the same pair to take effect. Each check builds its
 * machine with machineIn, which reaches a phase through real events, applies one more event or
 * asks accepts, and then looks at the phase, the failure flag and the bound run. Refusals are
 * checked by comparing the machine with a copy taken beforehand, since a refused event must change
 * nothing at all.
 */
#include "Shared/AppCore/Sources/Domain/PipelineMachine.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

using Phase = PipelineMachine::Phase;
using Event = PipelineMachine::Event;

// Must not be zero, because a start with epoch 0 is refused and machineIn could then leave idle
// for no phase. The tests use kEpoch + 1, which is 8, as the epoch of a foreign run.
constexpr std::uint64_t kEpoch = 7;

// The parse result is dereferenced unchecked, so the literal has to stay a well-formed UUID. It
// differs from generationB in the last digit alone, so a comparison that skipped the tail would
// let stale events through.
UUID generationA() { return *UUID::parse("00000000-0000-4000-8000-00000000000A"); }
UUID generationB() { return *UUID::parse("00000000-0000-4000-8000-00000000000B"); }

// A machine driven through real events into `phase` for the run (kEpoch, generationA).
PipelineMachine machineIn(Phase phase) {
    PipelineMachine machine;
    // An expectation inside the lambda does not stop the test; a refused step is reported here and
    // shows up again in the phase check after the switch.
    auto step = [&](Event event) { EXPECT_TRUE(machine.apply(event, kEpoch, generationA())); };
    switch (phase) {
    case Phase::idle: break;
    case Phase::preparing: step(Event::start); break;
    case Phase::priming: step(Event::start); step(Event::prepared); break;
    case Phase::running: step(Event::start); step(Event::prepared); step(Event::flowing); break;
    // Stopping is entered by stop and not by fail, so the failure flag is still clear. Rows of the
    // table that begin in stopping rely on this: finished then leads to idle.
    case Phase::stopping: step(Event::start); step(Event::stop); break;
    // There is no direct way from fail to failed: fail moves the machine to stopping, and finished
    // then brings it to rest in failed.
    case Phase::failed: step(Event::start); step(Event::fail); step(Event::finished); break;
    }
    EXPECT_EQ(machine.phase(), phase);
    return machine;
}

// For a refused event, `to` repeats `from` and failedAfter keeps the flag the machine had before.
struct TransitionCase {
    Phase from;
    Event event;
    bool applied;
    Phase to;
    bool failedAfter;
};

// Four phases with a bound run times six events give the 24 rows. The two phases without a run,
// idle and failed, are left to the resting-phase test. A new event or phase needs new rows here,
// because the table is not generated from allEvents.
TEST(PipelineMachineTests, EventsOfTheCurrentRunFollowThePhaseTable) {
    const std::vector<TransitionCase> cases = {
        {Phase::preparing, Event::start, false, Phase::preparing, false},
        {Phase::preparing, Event::prepared, true, Phase::priming, false},
        {Phase::preparing, Event::flowing, false, Phase::preparing, false},
        {Phase::preparing, Event::stop, true, Phase::stopping, false},
        {Phase::preparing, Event::fail, true, Phase::stopping, true},
        {Phase::preparing, Event::finished, false, Phase::preparing, false},
        {Phase::priming, Event::start, false, Phase::priming, false},
        {Phase::priming, Event::prepared, false, Phase::priming, false},
        {Phase::priming, Event::flowing, true, Phase::running, false},
        {Phase::priming, Event::stop, true, Phase::stopping, false},
        {Phase::priming, Event::fail, true, Phase::stopping, true},
        {Phase::priming, Event::finished, false, Phase::priming, false},
        {Phase::running, Event::start, false, Phase::running, false},
        {Phase::running, Event::prepared, false, Phase::running, false},
        {Phase::running, Event::flowing, false, Phase::running, false},
        {Phase::running, Event::stop, true, Phase::stopping, false},
        {Phase::running, Event::fail, true, Phase::stopping, true},
        {Phase::running, Event::finished, false, Phase::running, false},
        {Phase::stopping, Event::start, false, Phase::stopping, false},
        {Phase::stopping, Event::prepared, false, Phase::stopping, false},
        {Phase::stopping, Event::flowing, false, Phase::stopping, false},
        {Phase::stopping, Event::stop, false, Phase::stopping, false},
        {Phase::stopping, Event::fail, false, Phase::stopping, false},
        {Phase::stopping, Event::finished, true, Phase::idle, false},
    };
    for (const auto& c : cases) {
        // Names the row in each failure message, for example "priming + flowing", since all rows
        // share the same expectation lines.
        SCOPED_TRACE(std::string(PipelineMachine::rawValue(c.from)) + " + " +
                     std::string(PipelineMachine::rawValue(c.event)));
        // A fresh machine for each row keeps an applied event from leaking into the next one.
        PipelineMachine machine = machineIn(c.from);
        const PipelineMachine before = machine;
        EXPECT_EQ(machine.apply(c.event, kEpoch, generationA()), c.applied);
        EXPECT_EQ(machine.phase(), c.to);
        EXPECT_EQ(machine.failed(), c.failedAfter);
        // Phase and flag alone would miss a refusal that altered the epoch or generation, so the
        // whole machine is compared with its copy.
        if (!c.applied) {
            EXPECT_EQ(machine, before);
        }
    }
}

// Idle and failed hold no run, so even the pair that the failed machine had just used matches
// nothing. Walking allEvents brings a newly added event into the check without an edit here.
TEST(PipelineMachineTests, RestingPhasesRefuseEverythingButStart) {
    for (Phase resting : {Phase::idle, Phase::failed}) {
        for (Event event : PipelineMachine::allEvents) {
            if (event == Event::start) continue;
            PipelineMachine machine = machineIn(resting);
            const PipelineMachine before = machine;
            EXPECT_FALSE(machine.apply(event, kEpoch, generationA())) << PipelineMachine::rawValue(event);
            EXPECT_EQ(machine, before);
        }
    }
}

// In idle and failed a start is otherwise accepted, so there the zero epoch is the sole reason for
// the refusal. The other phases would refuse a start anyway and merely confirm that nothing
// changes.
TEST(PipelineMachineTests, StartWithEpochZeroIsRefusedInEveryPhase) {
    for (Phase phase : PipelineMachine::allPhases) {
        PipelineMachine machine = machineIn(phase);
        const PipelineMachine before = machine;
        EXPECT_FALSE(machine.apply(Event::start, 0, generationB())) << PipelineMachine::rawValue(phase);
        EXPECT_EQ(machine, before);
    }
}

// A new run cannot take over from an old one, even with epoch 8 and another generation. The old
// run has to reach finished first, and stopping counts as not yet finished.
TEST(PipelineMachineTests, StartDuringALiveOrStoppingRunIsRefusedEvenForANewEpoch) {
    for (Phase phase : {Phase::preparing, Phase::priming, Phase::running, Phase::stopping}) {
        PipelineMachine machine = machineIn(phase);
        const PipelineMachine before = machine;
        EXPECT_FALSE(machine.apply(Event::start, kEpoch + 1, generationB())) << PipelineMachine::rawValue(phase);
        EXPECT_EQ(machine, before);
    }
}

// Resting in failed has already dropped the epoch and generation, while the failure stays visible
// in the phase. The next start binds its own pair and clears the flag, so the new run does not end
// in failed because of the old one.
TEST(PipelineMachineTests, StartBindsTheRunAndClearsAnEarlierFailure) {
    PipelineMachine machine = machineIn(Phase::failed);
    EXPECT_FALSE(machine.epoch().has_value());
    EXPECT_FALSE(machine.generation().has_value());

    EXPECT_TRUE(machine.apply(Event::start, 9, generationB()));
    EXPECT_EQ(machine.phase(), Phase::preparing);
    EXPECT_EQ(machine.epoch(), std::optional<std::uint64_t>(9));
    EXPECT_EQ(machine.generation(), generationB());
    EXPECT_FALSE(machine.failed());
}

TEST(PipelineMachineTests, EventsOfAnotherRunAreRefused) {
    struct Stale {
        const char* name;
        std::uint64_t epoch;
        UUID generation;
    };
    // Each half of the pair is varied alone and then both together, so a check that looked at just
    // the epoch or just the generation would fail a row.
    const std::vector<Stale> stale = {
        {"other generation", kEpoch, generationB()},
        {"other epoch", kEpoch + 1, generationA()},
        {"both differ", kEpoch + 1, generationB()},
    };
    for (const auto& s : stale) {
        // Only phases with a bound run are of interest, as the resting ones refuse these events
        // whatever pair they carry.
        for (Phase phase : {Phase::preparing, Phase::priming, Phase::running, Phase::stopping}) {
            for (Event event : PipelineMachine::allEvents) {
                // Start is skipped because it brings a new pair instead of matching the bound one;
                // its refusal in these phases has its own test.
                if (event == Event::start) continue;
                PipelineMachine machine = machineIn(phase);
                const PipelineMachine before = machine;
                EXPECT_FALSE(machine.apply(event, s.epoch, s.generation))
                    << s.name << ": " << PipelineMachine::rawValue(phase) << " + " << PipelineMachine::rawValue(event);
                EXPECT_EQ(machine, before);
            }
        }
    }
}

// Both ways of ending a run pass through stopping, and the flag set by fail is what sends finished
// to failed instead of idle. The run stays bound until finished, which is why finished must still
// carry its pair.
TEST(PipelineMachineTests, FailureIsRememberedUntilFinishedRestsInFailed) {
    PipelineMachine machine = machineIn(Phase::priming);
    ASSERT_TRUE(machine.apply(Event::fail, kEpoch, generationA()));
    EXPECT_EQ(machine.phase(), Phase::stopping);
    EXPECT_TRUE(machine.failed());
    ASSERT_TRUE(machine.apply(Event::finished, kEpoch, generationA()));
    EXPECT_EQ(machine.phase(), Phase::failed);
    EXPECT_FALSE(machine.epoch().has_value());
    EXPECT_FALSE(machine.generation().has_value());
}

// Accepting needs a matching pair and one of the phases preparing, priming or running. Stopping
// answers false although its run is still bound, so work that arrives after a stop is turned away
// while finished can still be applied.
TEST(PipelineMachineTests, AcceptsOnlyTheLiveCurrentRun) {
    struct Case {
        Phase phase;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{Phase::idle, false},
                                           {Phase::preparing, true},
                                           {Phase::priming, true},
                                           {Phase::running, true},
                                           {Phase::stopping, false},
                                           {Phase::failed, false}}) {
        const PipelineMachine machine = machineIn(c.phase);
        EXPECT_EQ(machine.accepts(kEpoch, generationA()), c.accepted) << PipelineMachine::rawValue(c.phase);
        EXPECT_FALSE(machine.accepts(kEpoch, generationB())) << PipelineMachine::rawValue(c.phase);
        EXPECT_FALSE(machine.accepts(kEpoch + 1, generationA())) << PipelineMachine::rawValue(c.phase);
    }

    // After finished the pair is unbound, so the run that was current a moment ago is now treated
    // like a foreign one.
    PipelineMachine finished = machineIn(Phase::stopping);
    ASSERT_TRUE(finished.apply(Event::finished, kEpoch, generationA()));
    EXPECT_FALSE(finished.accepts(kEpoch, generationA()));
}

// Texts and cases are checked in both directions, so a renamed case or a changed text fails here.
// Matching is case-sensitive and unknown text gives an empty optional: "Running" is not "running".
TEST(PipelineMachineTests, RawTextsAreTheCaseNames) {
    const std::vector<std::pair<Phase, std::string_view>> phases = {
        {Phase::idle, "idle"},         {Phase::preparing, "preparing"}, {Phase::priming, "priming"},
        {Phase::running, "running"},   {Phase::stopping, "stopping"},   {Phase::failed, "failed"},
    };
    for (const auto& [phase, text] : phases) {
        EXPECT_EQ(PipelineMachine::rawValue(phase), text);
        EXPECT_EQ(PipelineMachine::phaseFromRawValue(text), phase);
    }
    const std::vector<std::pair<Event, std::string_view>> events = {
        {Event::start, "start"}, {Event::prepared, "prepared"}, {Event::flowing, "flowing"},
        {Event::stop, "stop"},   {Event::fail, "fail"},         {Event::finished, "finished"},
    };
    for (const auto& [event, text] : events) {
        EXPECT_EQ(PipelineMachine::rawValue(event), text);
        EXPECT_EQ(PipelineMachine::eventFromRawValue(text), event);
    }
    EXPECT_FALSE(PipelineMachine::phaseFromRawValue("Running").has_value());
    EXPECT_FALSE(PipelineMachine::eventFromRawValue("").has_value());
    EXPECT_EQ(PipelineMachine::kRefusedReason, "staleGenerationOrInvalidPhase");
}

} // namespace
} // namespace jorvale
