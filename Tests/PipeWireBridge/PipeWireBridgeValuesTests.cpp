// The bridge's values: the default-sink mirror, its journal file and the frame ring.

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/PipeWireBridge/DefaultSinkMirror.h"
#include "Platform/PipeWireBridge/FrameRing.h"
#include "Platform/PipeWireBridge/SinkJournal.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::platform::pipewire {
namespace {

const std::string kBridge = "jorvale_speaker";

std::string text(const std::optional<std::string>& sink) { return sink ? "\"" + *sink + "\"" : "none"; }

} // namespace

// Readable failures.
void PrintTo(const SinkJournalRecord& r, std::ostream* os) { *os << "journal " << text(r.originalSink); }

void PrintTo(const SinkMirrorStep& s, std::ostream* os) {
    *os << "{";
    if (s.writeJournal) {
        *os << " writeJournal " << text(s.writeJournal->originalSink);
    }
    if (s.configureSink) {
        *os << " configure " << text(*s.configureSink);
    }
    *os << (s.deleteJournal ? " deleteJournal" : "") << (s.moveOurOutputOffSpeaker ? " moveOurOutput" : "")
        << (s.roundTripFirst ? " roundTripFirst" : "") << " }";
}

namespace {

// What the desktop shows after a round trip (the bridge's usual observation).
SinkMirrorObservation seen(bool speaker, std::optional<std::string> configured, std::optional<std::string> current,
                           std::vector<std::optional<std::string>> changes = {}) {
    return {speaker, std::move(configured), std::move(current), std::move(changes), true};
}

// The desktop shows a change of the configured sink (ours or the user's): it is the one value it took.
SinkMirrorObservation shows(bool speaker, std::optional<std::string> sink) {
    return seen(speaker, sink, sink, {sink});
}

// The same, from a bind of the desktop's metadata made after the mirror's last request.
SinkMirrorObservation answered(SinkMirrorObservation o) {
    o.requestAnswered = true;
    return o;
}

SinkMirrorStep configure(std::optional<std::string> sink) {
    SinkMirrorStep s;
    s.configureSink = std::move(sink);
    return s;
}

TEST(DefaultSinkMirrorTest, SwitchWritesTheJournalFirstThenRestoresTheUsersSink) {
    DefaultSinkMirror mirror(kBridge, std::nullopt);
    EXPECT_EQ(mirror.step(seen(false, "desk", "desk")), SinkMirrorStep{});

    SinkMirrorStep expected = configure(kBridge);
    expected.writeJournal = SinkJournalRecord{"desk"};
    EXPECT_EQ(mirror.step(seen(true, "desk", "desk")), expected);
    // Until the desktop shows it, the request is in flight; then nothing more.
    EXPECT_EQ(mirror.step(seen(true, "desk", "desk")), SinkMirrorStep{});
    EXPECT_TRUE(mirror.waitingForDesktop());
    EXPECT_EQ(mirror.step(shows(true, kBridge)), SinkMirrorStep{});
    EXPECT_FALSE(mirror.waitingForDesktop());

    // Our output leaves the speaker: the journal's sink is configured, then the journal goes.
    EXPECT_EQ(mirror.step(seen(false, kBridge, kBridge)), configure("desk"));
    SinkMirrorStep done;
    done.deleteJournal = true;
    EXPECT_EQ(mirror.step(shows(false, "desk")), done);
    EXPECT_FALSE(mirror.journal());
}

// What the desktop shows before our last request has reached it predates that request: it is neither the
// user's choice nor a finished restore.
TEST(DefaultSinkMirrorTest, OurOwnRequestsInFlightAreToldFromTheUsersChoice) {
    SinkMirrorStep switched = configure(kBridge);
    switched.writeJournal = SinkJournalRecord{"desk"};
    SinkMirrorStep dropped;
    dropped.deleteJournal = true;
    SinkMirrorStep followed = dropped;
    followed.moveOurOutputOffSpeaker = true;
    struct Case {
        const char* name;
        std::vector<std::pair<SinkMirrorObservation, SinkMirrorStep>> steps;
        std::optional<SinkJournalRecord> journalAfter;
    };
    const std::vector<Case> cases = {
        {"a quick stop then start keeps the switch",
         {{seen(true, "desk", "desk"), switched},
          {shows(true, kBridge), {}},
          {seen(false, kBridge, kBridge), configure("desk")},
          {seen(true, kBridge, kBridge), {}},        // our restore is still on its way
          {shows(true, "desk"), configure(kBridge)}, // it arrives: ours, not the user's choice
          {shows(true, kBridge), {}}},
         SinkJournalRecord{"desk"}},
        {"a quick start then stop restores the user's sink",
         {{seen(true, "desk", "desk"), switched},
          {seen(false, "desk", "desk"), {}},            // the switch is still on its way: the journal stays
          {shows(false, kBridge), configure("desk")},   // it arrives: restore
          {shows(false, "desk"), dropped}},
         std::nullopt},
        {"the user's choice right after our switch arrived counts",
         {{seen(true, "desk", "desk"), switched},
          {seen(true, "headset", "headset", {kBridge, "headset"}), followed}},
         std::nullopt},
        {"the user's choice while the switch is in flight waits for it",
         {{seen(true, "desk", "desk"), switched},
          {seen(true, "desk", "desk"), {}},
          {seen(true, "headset", "headset", {kBridge, "headset"}), followed}},
         std::nullopt},
        // The bound metadata missed our request and shows only the user's later choice: a bind made after the
        // request shows the desktop is past it.
        {"the user's choice over a switch the bridge never saw counts once a later bind answers",
         {{seen(true, "desk", "desk"), switched},
          {seen(true, "headset", "headset", {"headset"}), {}},
          {answered(seen(true, "headset", "headset", {"headset"})), followed}},
         std::nullopt},
        {"the user's choice over a restore the bridge never saw is kept",
         {{seen(true, "desk", "desk"), switched},
          {shows(true, kBridge), {}},
          {seen(false, kBridge, kBridge), configure("desk")},
          {answered(seen(false, "headset", "headset", {"headset"})), dropped}},
         std::nullopt},
        {"a stale configuration of ours needs no change to show",
         {{seen(true, kBridge, "desk"), switched},
          {seen(true, kBridge, kBridge), {}},
          {seen(true, "headset", "headset", {"headset"}), followed}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultSinkMirror mirror(kBridge, std::nullopt);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(mirror.step(c.steps[i].first), c.steps[i].second) << "step " << i;
        }
        EXPECT_EQ(mirror.journal(), c.journalAfter);
    }
}

TEST(DefaultSinkMirrorTest, LeavingRestoresTheUsersSinkAlsoWhileTheSwitchIsInFlight) {
    SinkMirrorStep restored = configure("desk");
    restored.deleteJournal = true;
    SinkMirrorStep dropped;
    dropped.deleteJournal = true;
    struct Case {
        const char* name;
        bool showSwitch;
        std::optional<std::string> configuredAtExit;
        SinkMirrorStep expected;
    };
    const std::vector<Case> cases = {
        {"switch shown", true, kBridge, restored},
        {"switch in flight", false, "desk", restored},
        {"the user chose another sink since", true, "headset", dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultSinkMirror mirror(kBridge, std::nullopt);
        mirror.step(seen(true, "desk", "desk"));
        if (c.showSwitch) {
            mirror.step(shows(true, kBridge));
        }
        EXPECT_EQ(mirror.leave(seen(true, c.configuredAtExit, c.configuredAtExit)), c.expected);
        EXPECT_FALSE(mirror.journal());
        EXPECT_EQ(mirror.leave(seen(true, kBridge, kBridge)), SinkMirrorStep{});
    }
}

TEST(DefaultSinkMirrorTest, RecordsTheUsersConfiguredSinkElseTheOneInUseAndNoneWhenTheDesktopHadNone) {
    struct Case {
        std::optional<std::string> configured, current, recorded;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "auto", "auto"},   // nothing configured: the sink in use is the user's
        {"desk", "desk", "desk"},
        {kBridge, "desk", "desk"},        // a stale configuration of ours is never recorded
        {"desk", kBridge, "desk"},
        // The user's own setting, where the desktop uses another: the session manager has not moved to
        // it yet, or the configured sink is not there now (a restore gives the setting back either way).
        {"headset", "desk", "headset"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DefaultSinkMirror mirror(kBridge, std::nullopt);
        const auto step = mirror.step(seen(true, c.configured, c.current));
        ASSERT_TRUE(step.writeJournal);
        EXPECT_EQ(step.writeJournal->originalSink, c.recorded);
    }
    // Restoring "none" clears the configured sink, so the desktop picks its own.
    DefaultSinkMirror mirror(kBridge, SinkJournalRecord{std::nullopt});
    EXPECT_EQ(mirror.step(seen(false, kBridge, kBridge)), configure(std::nullopt));
}

// A choice the desktop made just before our switch may still be on its way: the switch is recorded only
// from what the desktop shows after a round trip that began once our output had changed.
TEST(DefaultSinkMirrorTest, ASwitchIsRecordedOnlyFromWhatTheDesktopShowsAfterARoundTrip) {
    DefaultSinkMirror mirror(kBridge, std::nullopt);
    SinkMirrorObservation beforeTheRoundTrip = seen(true, "auto", "auto");
    beforeTheRoundTrip.settled = false;
    SinkMirrorStep roundTrip;
    roundTrip.roundTripFirst = true;
    EXPECT_EQ(mirror.step(beforeTheRoundTrip), roundTrip);
    EXPECT_FALSE(mirror.journal());

    SinkMirrorStep expected = configure(kBridge);
    expected.writeJournal = SinkJournalRecord{"desk"};
    EXPECT_EQ(mirror.step(seen(true, "desk", "desk", {"desk"})), expected);

    // Once switched, what the desktop shows is judged as it comes: the user's choice ends the switch.
    EXPECT_EQ(mirror.step(shows(true, kBridge)), SinkMirrorStep{});
    SinkMirrorObservation usersChoice = shows(true, "headset");
    usersChoice.settled = false;
    SinkMirrorStep dropped;
    dropped.deleteJournal = true;
    dropped.moveOurOutputOffSpeaker = true;
    EXPECT_EQ(mirror.step(usersChoice), dropped);
}

TEST(DefaultSinkMirrorTest, AJournalOfAnEarlierRunIsHandledAtTheFirstStep) {
    SinkMirrorStep dropped;
    dropped.deleteJournal = true;
    struct Case {
        const char* name;
        SinkJournalRecord left;
        SinkMirrorObservation first;
        SinkMirrorStep expected;
        std::optional<SinkJournalRecord> journalAfter;
    };
    const std::vector<Case> cases = {
        // Our output is off the speaker.
        {"our sink is still configured: restored", {"desk"}, seen(false, kBridge, kBridge), configure("desk"), SinkJournalRecord{"desk"}},
        {"our sink is configured but gone: restored", {"desk"}, seen(false, kBridge, "auto"), configure("desk"), SinkJournalRecord{"desk"}},
        {"none recorded: cleared", {std::nullopt}, seen(false, kBridge, kBridge), configure(std::nullopt), SinkJournalRecord{std::nullopt}},
        {"the user's sink is back: dropped", {"desk"}, seen(false, "desk", "desk"), dropped, std::nullopt},
        {"another sink chosen since: kept, dropped", {"desk"}, seen(false, "headset", "headset"), dropped, std::nullopt},
        {"nothing configured: dropped", {"desk"}, seen(false, std::nullopt, "auto"), dropped, std::nullopt},
        // Our output is still on the speaker: the journal of the earlier run stays, no new one is written.
        {"still switched", {"desk"}, seen(true, kBridge, kBridge), {}, SinkJournalRecord{"desk"}},
        {"the desktop lost our sink: asked again", {"desk"}, seen(true, "desk", "desk"), configure(kBridge), SinkJournalRecord{"desk"}},
        // This run never saw the desktop on our sink: not taken for the user's choice.
        {"another sink shown: asked again", {"desk"}, seen(true, "headset", "headset"), configure(kBridge), SinkJournalRecord{"desk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultSinkMirror mirror(kBridge, c.left);
        EXPECT_EQ(mirror.step(c.first), c.expected);
        EXPECT_EQ(mirror.journal(), c.journalAfter);
    }
    // A restore finishes once the desktop shows the user's sink.
    DefaultSinkMirror mirror(kBridge, SinkJournalRecord{"desk"});
    mirror.step(seen(false, kBridge, kBridge));
    EXPECT_EQ(mirror.step(seen(false, kBridge, kBridge)), SinkMirrorStep{});
    EXPECT_EQ(mirror.step(shows(false, "desk")), dropped);
}

TEST(DefaultSinkMirrorTest, TheUsersChoiceInTheDesktopWins) {
    DefaultSinkMirror mirror(kBridge, std::nullopt);
    mirror.step(seen(true, "desk", "desk"));
    mirror.step(shows(true, kBridge));
    SinkMirrorStep followed;
    followed.deleteJournal = true;
    followed.moveOurOutputOffSpeaker = true;
    EXPECT_EQ(mirror.step(shows(true, "headset")), followed);
    // Our output left the speaker: nothing to restore.
    EXPECT_EQ(mirror.step(seen(false, "headset", "headset")), SinkMirrorStep{});

    // Moved away while switched but before the desktop showed our sink (after a reconnect): asked again.
    DefaultSinkMirror early(kBridge, SinkJournalRecord{"desk"});
    early.step(seen(true, kBridge, kBridge));
    early.reconnected();
    EXPECT_EQ(early.step(seen(true, "desk", "desk")), configure(kBridge));
    // A new connection forgets a request in flight: what it shows is the desktop's state.
    early.reconnected();
    EXPECT_FALSE(early.waitingForDesktop());
    EXPECT_EQ(early.step(seen(true, "desk", "desk")), configure(kBridge));

    // A user who chose another sink before our output was restored keeps it.
    DefaultSinkMirror chosen(kBridge, SinkJournalRecord{"desk"});
    SinkMirrorStep dropped;
    dropped.deleteJournal = true;
    EXPECT_EQ(chosen.step(seen(false, "headset", "headset")), dropped);
}

TEST(DefaultSinkMirrorTest, AFailedJournalWriteLeavesNothingToRestore) {
    DefaultSinkMirror mirror(kBridge, std::nullopt);
    mirror.step(seen(true, "desk", "desk"));
    mirror.journalWriteFailed();
    EXPECT_FALSE(mirror.journal());
    EXPECT_FALSE(mirror.waitingForDesktop());
    // The next step tries again.
    EXPECT_TRUE(mirror.step(seen(true, "desk", "desk")).writeJournal);
}

TEST(SinkJournalTest, IsPrivateAtomicAndRefusesWhatItCannotDecode) {
    jorvale::testing::TemporaryFolder folder;
    SinkJournal journal(folder.path() / "Jorvale" / "PipeWireBridge" / "default-sink.json");
    EXPECT_FALSE(journal.load());
    journal.save({"desk"});
    EXPECT_EQ(journal.load(), SinkJournalRecord{"desk"});
    struct stat file {}, dir {};
    ASSERT_EQ(::stat(journal.path().c_str(), &file), 0);
    ASSERT_EQ(::stat(journal.path().parent_path().c_str(), &dir), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    journal.save({std::nullopt});
    EXPECT_EQ(journal.load(), SinkJournalRecord{std::nullopt});

    for (const char* broken : {"", "{", "[]", "{\"other\":1}", "{\"originalSink\":3}"}) {
        std::ofstream(journal.path()) << broken;
        EXPECT_ANY_THROW(journal.load()) << broken;
        EXPECT_TRUE(std::filesystem::exists(journal.path()));
    }
    journal.remove();
    EXPECT_FALSE(journal.load());
    journal.remove(); // a missing journal is fine
}

TEST(FrameRingTest, KeepsOrderAcrossTheWrapAndCountsWhatDidNotFit) {
    FrameRing ring(2, 8);
    std::vector<float> in(2 * 6), out(2 * 8);
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<float>(round * 100 + static_cast<int>(i));
        }
        ASSERT_EQ(ring.write(in.data(), 6), 6u);
        ASSERT_EQ(ring.available(), 6u);
        ASSERT_EQ(ring.read(out.data(), 8), 6u);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(out[i], in[i]) << "round " << round << " sample " << i;
        }
    }
    EXPECT_EQ(ring.write(in.data(), 6), 6u);
    EXPECT_EQ(ring.write(in.data(), 6), 2u); // full: the rest is the caller's to count as dropped
    EXPECT_EQ(ring.skip(3), 3u);
    EXPECT_EQ(ring.available(), 5u);
}

} // namespace
} // namespace jorvale::platform::pipewire
