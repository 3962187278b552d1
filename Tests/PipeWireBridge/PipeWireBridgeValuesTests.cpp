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

SinkMirrorObservation seen(bool speaker, std::optional<std::string> configured, std::optional<std::string> current) {
    return {speaker, std::move(configured), std::move(current)};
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
    // Until the desktop shows it, the bridge's sink is asked for again; then nothing more.
    EXPECT_EQ(mirror.step(seen(true, "desk", "desk")), configure(kBridge));
    EXPECT_EQ(mirror.step(seen(true, kBridge, kBridge)), SinkMirrorStep{});

    // Our output leaves the speaker: the journal's sink is configured, then the journal goes.
    EXPECT_EQ(mirror.step(seen(false, kBridge, kBridge)), configure("desk"));
    SinkMirrorStep done;
    done.deleteJournal = true;
    EXPECT_EQ(mirror.step(seen(false, "desk", "desk")), done);
    EXPECT_FALSE(mirror.journal());
}

TEST(DefaultSinkMirrorTest, RecordsTheSinkInUseAndNoneWhenTheDesktopHadNone) {
    struct Case {
        std::optional<std::string> configured, current, recorded;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "auto", "auto"},   // nothing configured: the sink in use is the user's
        {"desk", "desk", "desk"},
        {kBridge, "desk", "desk"},        // a stale configuration of ours is never recorded
        {"desk", kBridge, "desk"},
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

TEST(DefaultSinkMirrorTest, AJournalOfAnEarlierRunIsRestoredAtTheFirstStep) {
    DefaultSinkMirror mirror(kBridge, SinkJournalRecord{"desk"});
    EXPECT_EQ(mirror.step(seen(false, kBridge, "auto")), configure("desk"));

    // Still switched: the journal is kept and no new one is written.
    DefaultSinkMirror still(kBridge, SinkJournalRecord{"desk"});
    EXPECT_EQ(still.step(seen(true, kBridge, kBridge)), SinkMirrorStep{});
    EXPECT_EQ(still.journal(), SinkJournalRecord{"desk"});
}

TEST(DefaultSinkMirrorTest, TheUsersChoiceInTheDesktopWins) {
    DefaultSinkMirror mirror(kBridge, std::nullopt);
    mirror.step(seen(true, "desk", "desk"));
    mirror.step(seen(true, kBridge, kBridge));
    SinkMirrorStep followed;
    followed.deleteJournal = true;
    followed.moveOurOutputOffSpeaker = true;
    EXPECT_EQ(mirror.step(seen(true, "headset", "headset")), followed);
    // Our output left the speaker: nothing to restore.
    EXPECT_EQ(mirror.step(seen(false, "headset", "headset")), SinkMirrorStep{});

    // Moved away while switched but before the desktop showed our sink (after a reconnect): asked again.
    DefaultSinkMirror early(kBridge, SinkJournalRecord{"desk"});
    early.step(seen(true, kBridge, kBridge));
    early.reconnected();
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
