/*
 * Checks which microphone packets a gate lets through as epochs open, retire and reset. The main
 * table replays a list of changes on a fresh gate, then asks for verdicts on epoch and rate pairs
 * and compares the trace text and fields. The gate holds one active epoch with its rate and one
 * retired epoch, and the verdict depends on both. The last tests cover a gate without a rate, the
 * shared trace functions and the mapping of verdicts to trace outcomes.
 */
#include "Shared/Protocol/MicrophoneEpochGate.h"

#include "Shared/AppCore/Sources/Domain/StateTraceState.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// Makes a break in the trace interface a compile error.
static_assert(StateTraceState<MicrophoneEpochGate>);

using Admission = MicrophoneEpochGate::Admission;

TEST(MicrophoneEpochGateTests, JudgesPacketsAfterEachSequenceOfChanges) {
    // The names carry the arguments the replay loop passes: epoch 5 or 6, at 48000 or, for at44,
    // 44100.
    enum Op { open5at48, open6at48, open5at44, retire, reset };
    struct Probe { std::uint64_t epoch; std::uint32_t rate; Admission verdict; };
    struct Case { const char* what; std::vector<Op> ops; std::vector<Probe> probes; std::string state;
                  StateTraceFields fields; };
    // Opening a different epoch retires the active one, so 5 then 6 leaves 6 active and 5 retired.
    // Opening the same epoch again changes at most the rate and keeps the retired entry. A retired
    // epoch is recognised at whatever rate the packet has, as 5 at rate 1 shows, while the active
    // epoch at a wrong rate is rejected. The retired slot holds one value: after 5, 6 and retire,
    // epoch 5 is rejected like an unknown one.
    const Case cases[] = {
        {"new gate", {}, {{5, 48'000, Admission::rejected}, {0, 0, Admission::rejected}}, "inactive",
         {{"activeEpoch", "none"}, {"retiredEpoch", "none"}, {"rate", "none"}}},
        {"open", {open5at48},
         {{5, 48'000, Admission::accepted}, {5, 44'100, Admission::rejected}, {4, 48'000, Admission::rejected}},
         "active.5.rate=48000", {{"activeEpoch", "5"}, {"retiredEpoch", "none"}, {"rate", "48000"}}},
        {"reopen with a new epoch", {open5at48, open6at48},
         {{5, 48'000, Admission::retired}, {6, 48'000, Admission::accepted}, {7, 48'000, Admission::rejected}},
         "active.6.rate=48000", {{"activeEpoch", "6"}, {"retiredEpoch", "5"}, {"rate", "48000"}}},
        {"retire", {open5at48, retire}, {{5, 48'000, Admission::retired}, {5, 1, Admission::retired}}, "inactive",
         {{"activeEpoch", "none"}, {"retiredEpoch", "5"}, {"rate", "none"}}},
        {"retire while inactive keeps the retired epoch", {open5at48, retire, retire},
         {{5, 48'000, Admission::retired}}, "inactive",
         {{"activeEpoch", "none"}, {"retiredEpoch", "5"}, {"rate", "none"}}},
        {"same epoch twice keeps the retired one", {open6at48, retire, open5at48, open5at48},
         {{6, 48'000, Admission::retired}, {5, 48'000, Admission::accepted}}, "active.5.rate=48000",
         {{"activeEpoch", "5"}, {"retiredEpoch", "6"}, {"rate", "48000"}}},
        {"same epoch at another rate only changes the rate", {open5at48, open5at44},
         {{5, 44'100, Admission::accepted}, {5, 48'000, Admission::rejected}}, "active.5.rate=44100",
         {{"activeEpoch", "5"}, {"retiredEpoch", "none"}, {"rate", "44100"}}},
        {"open epoch at a wrong rate is wrong even when also retired", {open5at48, open6at48, open5at44},
         {{5, 48'000, Admission::rejected}, {6, 48'000, Admission::retired}}, "active.5.rate=44100",
         {{"activeEpoch", "5"}, {"retiredEpoch", "6"}, {"rate", "44100"}}},
        {"only one retired epoch is remembered", {open5at48, open6at48, retire},
         {{5, 48'000, Admission::rejected}, {6, 48'000, Admission::retired}}, "inactive",
         {{"activeEpoch", "none"}, {"retiredEpoch", "6"}, {"rate", "none"}}},
        {"reset forgets everything", {open5at48, retire, reset}, {{5, 48'000, Admission::rejected}}, "inactive",
         {{"activeEpoch", "none"}, {"retiredEpoch", "none"}, {"rate", "none"}}},
    };
    for (const auto& c : cases) {
        // A new gate for each row keeps a retired epoch from leaking into the next case.
        MicrophoneEpochGate gate;
        for (Op op : c.ops) {
            switch (op) {
            case open5at48: gate.open(5, 48'000); break;
            case open6at48: gate.open(6, 48'000); break;
            case open5at44: gate.open(5, 44'100); break;
            case retire: gate.retire(); break;
            case reset: gate.reset(); break;
            }
        }
        for (const auto& p : c.probes) {
            EXPECT_EQ(gate.admission(p.epoch, p.rate), p.verdict) << c.what << ": " << p.epoch << "@" << p.rate;
        }
        EXPECT_EQ(gate.traceState(), c.state) << c.what;
        // The snapshot is expected to be the same text as the state, including the rate.
        EXPECT_EQ(gate.traceSnapshot(), c.state) << c.what;
        EXPECT_EQ(gate.traceFields(), c.fields) << c.what;
    }
}

TEST(MicrophoneEpochGateTests, AnOpenEpochWithoutRateWritesRateZero) {
    MicrophoneEpochGate gate;
    // Set directly instead of through open, which is the way to get an active epoch with no rate.
    // The text then shows rate 0 and the fields show none, and a packet claiming rate 0 is still
    // rejected because a missing rate does not match zero.
    gate.epoch = 42;
    EXPECT_EQ(gate.traceState(), "active.42.rate=0");
    EXPECT_EQ(gate.admission(42, 0), Admission::rejected);
    EXPECT_EQ(gate.traceFields().at("rate"), "none");
}

TEST(MicrophoneEpochGateTests, TracesThroughTheSharedCapability) {
    MicrophoneEpochGate gate;
    gate.open(9, 44'100);
    // The free functions must reach the gate's own text and fields through the interface asserted
    // at the top.
    EXPECT_EQ(traceSnapshotText(gate), "active.9.rate=44100");
    EXPECT_EQ(traceFieldsOf(gate).at("activeEpoch"), "9");
}

TEST(MicrophoneEpochGateTests, VerdictsMapToTraceOutcomes) {
    EXPECT_EQ(MicrophoneEpochGate::traceOutcome(Admission::accepted), StateTraceOutcome::accepted);
    // Packets of the retired epoch are traced as ignored, which keeps them apart from the rejected
    // ones.
    EXPECT_EQ(MicrophoneEpochGate::traceOutcome(Admission::retired), StateTraceOutcome::ignored);
    EXPECT_EQ(MicrophoneEpochGate::traceOutcome(Admission::rejected), StateTraceOutcome::rejected);
}

} // namespace
} // namespace jorvale
