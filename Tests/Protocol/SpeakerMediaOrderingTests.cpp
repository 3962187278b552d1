/*
 * Runs scripted packet arrivals through the reordering stage and through the ring in front of it.
 * Packets come out in sequence order; a small gap holds later ones back for 10 ms, then is counted
 * as missing and skipped. The ring queues packets with their arrival times, next() feeds them to
 * the ordering one per call, and a pending tick makes it drain held ones. Time is passed in by the
 * caller, so deadlines can be hit to the millisecond.
 */
#include "Shared/Protocol/SpeakerMediaOrdering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jorvale {
namespace {

// The frame index follows the sequence at 480 frames a packet. Widening before the multiplication
// keeps sequences near 2^32 from wrapping in 32 bits.
ALACAudioPacket packet(std::uint32_t sequence) {
    ALACAudioPacket p;
    p.epoch = 3;
    p.sequence = sequence;
    p.frameIndex = std::uint64_t(sequence) * 480;
    p.rate = 48'000;
    p.channels = 2;
    p.frameCount = 480;
    p.payload = {1, 2, 3};
    return p;
}

std::vector<std::uint32_t> sequences(const std::vector<ALACAudioPacket>& packets) {
    std::vector<std::uint32_t> out;
    for (const auto& p : packets) out.push_back(p.sequence);
    return out;
}

Duration ms(std::int64_t value) { return Duration::milliseconds(value); }

// Drain steps don't use sequence and leave it 0. released is what that one call hands back, not a
// running total.
struct Step {
    enum Kind { insert, drain } kind;
    std::uint32_t sequence;
    std::int64_t atMS;
    std::vector<std::uint32_t> released;
};

struct Script {
    const char* name;
    std::uint32_t start;
    std::vector<Step> steps;
    // Totals once the whole script has run. A gap that is still open counts in neither missing nor
    // filledGaps: the late and duplicate script ends with 1 and 2 awaited and both at 0.
    std::uint64_t missing, duplicateOrLate, filledGaps;
};

TEST(SpeakerMediaOrderingTests, Scripts) {
    // Largest 32-bit sequence. Starting here, packet 0 is one ahead and is held, and when top
    // arrives both come out as top, 0. Distance is taken modulo 2^32, and one of exactly 2^31
    // counts as behind.
    const std::uint32_t top = 4'294'967'295u;
    Script scripts[] = {
        {"in order", 0, {{Step::insert, 0, 0, {0}}, {Step::insert, 1, 1, {1}}, {Step::insert, 2, 2, {2}}}, 0, 0, 0},
        {"gap waits 10 ms",
         0,
         {{Step::insert, 0, 0, {0}}, {Step::insert, 2, 1, {}}, {Step::drain, 0, 10, {}}, {Step::drain, 0, 11, {2}}},
         1, 0, 0},
        {"gap filled in time",
         0,
         {{Step::insert, 0, 0, {0}}, {Step::insert, 2, 1, {}}, {Step::insert, 1, 5, {1, 2}}},
         0, 0, 1},
        {"far ahead gives the gap up at once", 0, {{Step::insert, 0, 0, {0}}, {Step::insert, 5, 1, {5}}}, 4, 0, 0},
        {"first packet 100", 0, {{Step::insert, 100, 0, {100}}}, 100, 0, 0},
        {"late and duplicate",
         0,
         {{Step::insert, 0, 0, {0}}, {Step::insert, 0, 1, {}}, {Step::insert, 3, 2, {}}, {Step::insert, 3, 3, {}}},
         0, 2, 0},
        {"wrap at 2^32", top, {{Step::insert, 0, 0, {}}, {Step::insert, top, 1, {top, 0}}}, 0, 0, 1},
        {"2^31 ahead counts as late", 0, {{Step::insert, 0x8000'0000u, 0, {}}}, 0, 1, 0},
        {"expired gap released by a later insert",
         0,
         {{Step::insert, 0, 0, {0}}, {Step::insert, 2, 0, {}}, {Step::insert, 3, 12, {2, 3}}},
         1, 0, 0},
    };
    for (const auto& script : scripts) {
        SpeakerMediaOrdering ordering;
        ordering.next = script.start;
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            std::vector<ALACAudioPacket> released = step.kind == Step::insert
                                                        ? ordering.insert(packet(step.sequence), ms(step.atMS))
                                                        : ordering.drain(ms(step.atMS));
            EXPECT_EQ(sequences(released), step.released) << script.name << " step " << i;
        }
        EXPECT_EQ(ordering.missing, script.missing) << script.name;
        EXPECT_EQ(ordering.duplicateOrLate, script.duplicateOrLate) << script.name;
        EXPECT_EQ(ordering.filledGaps, script.filledGaps) << script.name;
    }
}

TEST(SpeakerMediaOrderingTests, DeadlineAndFrameIndex) {
    SpeakerMediaOrdering ordering;
    EXPECT_FALSE(ordering.deadline());
    ordering.insert(packet(0), ms(0));
    EXPECT_EQ(ordering.nextFrameIndex, 480u);
    ordering.insert(packet(3), ms(4));
    ordering.insert(packet(2), ms(2));
    // Packet 2 arrived at 2 ms, so the wait ends at 12. It was inserted after packet 3, which
    // arrived at 4, so the order of the calls doesn't set the deadline.
    EXPECT_EQ(ordering.deadline(), ms(12));
}

TEST(SpeakerMediaOrderingTests, PlayoutTest) {
    struct Row {
        const char* name;
        // Frames between the sampled play position and the next frame due. At 48 kHz 240 frames
        // are 5 ms, the largest lead that counts as reached. With 1,440 frames and 25 ms elapsed,
        // 30 - 25 leaves 5. The 1,920 row stays unreached after a full second, so elapsed time
        // isn't credited without limit, and without advancing it isn't credited at all.
        std::uint64_t leadFrames;
        bool advancing;
        std::int64_t nowMS;
        bool reached;
    } rows[] = {
        {"5 ms lead, at the sample", 240, true, 0, true},
        {"40 ms lead, long after", 1'920, true, 1'000, false},
        {"30 ms lead, 25 ms elapsed", 1'440, true, 25, true},
        {"not advancing, 5 ms lead", 240, false, 1'000, true},
        {"not advancing, 241 frames", 241, false, 1'000, false},
    };
    for (const auto& row : rows) {
        SpeakerMediaOrdering ordering;
        ordering.nextFrameIndex = 10'000;
        ordering.playout = SpeakerMediaOrdering::Playout{10'000 - row.leadFrames, row.advancing, ms(0)};
        EXPECT_EQ(ordering.playoutDeadlineReached(ms(row.nowMS)), row.reached) << row.name;
    }
    SpeakerMediaOrdering past;
    past.nextFrameIndex = 100;
    past.playout = SpeakerMediaOrdering::Playout{100, false, ms(0)};
    EXPECT_TRUE(past.playoutDeadlineReached(ms(0)));
    EXPECT_FALSE(SpeakerMediaOrdering().playoutDeadlineReached(ms(0)));
}

TEST(SpeakerMediaIngressTests, RingOverwritesOldestAndOwesDrains) {
    SpeakerMediaIngress one(1);
    one.append(packet(0), ms(0));
    one.append(packet(1), ms(1));
    EXPECT_EQ(one.dropped(), 1u);
    // An empty list and no value mean different things: the first says a packet was taken but
    // held, the second that the ring had nothing left and no tick was pending.
    auto held = one.next(ms(2));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->empty()) << "1 waits for the lost 0";
    EXPECT_FALSE(one.next(ms(3)));
    // The tick makes next() drain at the given time. Packet 1 arrived at 1 ms, so its wait is over
    // at 11, and the lost packet 0 becomes missing.
    one.tickPending = true;
    EXPECT_EQ(sequences(*one.next(ms(11))), std::vector<std::uint32_t>{1});
    EXPECT_EQ(one.ordering.missing, 1u);

    SpeakerMediaIngress ingress(4);
    ingress.append(packet(0), ms(0));
    ingress.append(packet(2), ms(1));
    EXPECT_EQ(sequences(*ingress.next(ms(50))), std::vector<std::uint32_t>{0});
    EXPECT_EQ(sequences(*ingress.next(ms(50))), std::vector<std::uint32_t>{})
        << "timed by the arrival of 2, not by now";
    EXPECT_FALSE(ingress.next(ms(50)));
    ingress.tickPending = true;
    // Asking with 11 after 50 works because the wait is measured from the arrival at 1 ms. Serving
    // the tick also clears its flag.
    EXPECT_EQ(sequences(*ingress.next(ms(11))), std::vector<std::uint32_t>{2});
    EXPECT_FALSE(ingress.tickPending);
}

} // namespace
} // namespace jorvale
