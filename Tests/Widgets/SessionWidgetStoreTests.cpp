/*
 * Checks when a publication is written to the snapshot file, when it also calls for a reload, and
 * how the store treats the file on disk. `decide` is tested alone with explicit times, so its age
 * limits need no waiting. The remaining tests run the store's coroutines on an io_context against
 * a temporary folder. A store compares its first publication with the file and later ones with its
 * own last successful write, so the order of calls on one instance matters.
 */
#include "Extensions/Shared/SessionWidgetStore.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Foundation/FileIO.h"
#include "Tests/Foundation/FoundationTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Widgets/WidgetTestSupport.h"

namespace jorvale {
namespace {

using State = SessionWidgetSnapshot::State;
using testing::runAwaitable;

const SessionWidgetPeer kPad{"iPad", SessionPeerKind::iPad};
const SessionWidgetPeer kPhone{"iPhone", SessionPeerKind::iPhone};

TEST(SessionWidgetStoreDecision, Table) {
    // `previous` is the basis and the next four fields are the new publication. `written` is
    // compared only in rows where `write` is true; in the others it merely shows what the snapshot
    // would have been.
    struct Row {
        const char* label;
        std::optional<SessionWidgetSnapshot> previous;
        std::optional<SessionWidgetPeer> peer;
        State state;
        AudioUseMode mode;
        double at;
        bool write;
        bool reload;
        SessionWidgetSnapshot written;
    };
    // The three bases share the time 1000, so a row's age is its `at` minus 1000.
    const SessionWidgetSnapshot readyPad{kPad, State::ready, AudioUseMode::duplex, 1000};
    const SessionWidgetSnapshot activeSpeaker{kPad, State::active, AudioUseMode::speaker, 1000};
    const SessionWidgetSnapshot gone{kPad, State::disconnected, AudioUseMode::duplex, 1000};
    // A change of peer, state or effective mode is written and reloaded whatever the clock says.
    // The mode counts only while active and is otherwise stored as duplex, so ready with
    // microphone equals ready with duplex. Unchanged content goes by age: at 1059.9 nothing
    // happens, at 1060 the file is refreshed, and at 1300 a reload is added. Disconnected content
    // has no expiry to push back and is left alone. A clock set back to 500 gives a negative age,
    // which is below the first limit.
    const Row rows[] = {
        {"no previous: written", std::nullopt, kPad, State::ready, AudioUseMode::microphone, 5, true, true,
         {kPad, State::ready, AudioUseMode::duplex, 5}},
        {"no previous, no peer", std::nullopt, std::nullopt, State::disconnected, AudioUseMode::speaker, 5, true, true,
         {std::nullopt, State::disconnected, AudioUseMode::duplex, 5}},
        {"no peer keeps the previous peer", readyPad, std::nullopt, State::ready, AudioUseMode::duplex, 1001, false, false,
         {kPad, State::ready, AudioUseMode::duplex, 1001}},
        {"other peer", readyPad, kPhone, State::ready, AudioUseMode::duplex, 1001, true, true,
         {kPhone, State::ready, AudioUseMode::duplex, 1001}},
        {"same name, other kind", readyPad, SessionWidgetPeer{"iPad", SessionPeerKind::mobile}, State::ready,
         AudioUseMode::duplex, 1001, true, true, {SessionWidgetPeer{"iPad", SessionPeerKind::mobile}, State::ready, AudioUseMode::duplex, 1001}},
        {"other state", readyPad, kPad, State::active, AudioUseMode::speaker, 1001, true, true,
         {kPad, State::active, AudioUseMode::speaker, 1001}},
        {"mode kept only while active", activeSpeaker, kPad, State::ready, AudioUseMode::speaker, 1001, true, true,
         {kPad, State::ready, AudioUseMode::duplex, 1001}},
        {"ready with another mode is unchanged", readyPad, kPad, State::ready, AudioUseMode::microphone, 1001, false,
         false, {kPad, State::ready, AudioUseMode::duplex, 1001}},
        {"active with another mode", activeSpeaker, kPad, State::active, AudioUseMode::microphone, 1001, true, true,
         {kPad, State::active, AudioUseMode::microphone, 1001}},
        {"unchanged at 59.9 s", readyPad, kPad, State::ready, AudioUseMode::duplex, 1059.9, false, false,
         {kPad, State::ready, AudioUseMode::duplex, 1059.9}},
        {"unchanged at 60 s: refresh", readyPad, kPad, State::ready, AudioUseMode::duplex, 1060, true, false,
         {kPad, State::ready, AudioUseMode::duplex, 1060}},
        {"unchanged at 299.9 s: refresh", activeSpeaker, kPad, State::active, AudioUseMode::speaker, 1299.9, true,
         false, {kPad, State::active, AudioUseMode::speaker, 1299.9}},
        {"unchanged at 300 s: refresh and reload", readyPad, kPad, State::ready, AudioUseMode::duplex, 1300, true,
         true, {kPad, State::ready, AudioUseMode::duplex, 1300}},
        {"unchanged disconnected never rewritten", gone, std::nullopt, State::disconnected, AudioUseMode::duplex,
         1'000'000, false, false, {kPad, State::disconnected, AudioUseMode::duplex, 1'000'000}},
        {"clock set back, unchanged", readyPad, kPad, State::ready, AudioUseMode::duplex, 500, false, false,
         {kPad, State::ready, AudioUseMode::duplex, 500}},
        {"clock set back, changed", readyPad, kPad, State::reconnecting, AudioUseMode::duplex, 500, true, true,
         {kPad, State::reconnecting, AudioUseMode::duplex, 500}},
    };
    for (const Row& row : rows) {
        SessionWidgetPublication publication = SessionWidgetStore::decide(row.previous, row.peer, row.state, row.mode, row.at);
        EXPECT_EQ(publication.write, row.write) << row.label;
        EXPECT_EQ(publication.reload, row.reload) << row.label;
        // The snapshot is left unchecked when nothing is to be written, since its content has no
        // effect then.
        if (row.write) {
            EXPECT_EQ(publication.snapshot, row.written) << row.label;
        }
    }
}

mode_t modeOf(const std::filesystem::path& path) {
    // A path that cannot be examined gives 0, which matches none of the expected modes. The mask
    // 07777 keeps the set-id and sticky bits, so a stray one would also fail the comparison.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// `folder` has to be declared before `url`, whose initializer uses it. Neither "group" nor "inner"
// exists at the start, so the first write must create both levels.
class SessionWidgetStoreFile : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    asio::io_context io;
    std::filesystem::path url = folder.path() / "group" / "inner" / "SessionWidget.json";

    bool publish(SessionWidgetStore& store, std::optional<SessionWidgetPeer> peer, State state, AudioUseMode mode, double at) {
        // Runs the coroutine to its end on `io`, so the file can be examined as soon as this
        // returns. An exception thrown by the store comes out here as well, which the failure test
        // relies on.
        return runAwaitable(io, store.publish(std::move(peer), state, mode, at));
    }
    std::optional<SessionWidgetSnapshot> read(SessionWidgetStore& store) { return runAwaitable(io, store.read()); }
};

TEST_F(SessionWidgetStoreFile, WritesPrivatelyAndReadsBack) {
    SessionWidgetStore store(io.get_executor(), url);
    // A file that does not exist yet reads as nullopt and is not an error.
    EXPECT_EQ(read(store), std::nullopt);
    EXPECT_TRUE(publish(store, kPad, State::active, AudioUseMode::speaker, 1000));
    // Both new folders must be closed to other users, not just the innermost one.
    EXPECT_EQ(modeOf(url.parent_path()), 0700u);
    EXPECT_EQ(modeOf(url.parent_path().parent_path()), 0700u);
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(read(store), (SessionWidgetSnapshot{kPad, State::active, AudioUseMode::speaker, 1000}));
    // Nothing but the snapshot is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(url.parent_path()), {}), 1);
}

TEST_F(SessionWidgetStoreFile, FirstPublicationComparesWithTheFileThenOnlyWithItsOwnWrite) {
    {
        // The inner scope ends this store before the next one is made. The second instance
        // therefore has no basis of its own and can know the first publication only through the
        // file.
        SessionWidgetStore earlier(io.get_executor(), url);
        EXPECT_TRUE(publish(earlier, kPad, State::ready, AudioUseMode::duplex, 1000));
    }
    SessionWidgetStore store(io.get_executor(), url);
    // Unchanged against the file: nothing written.
    EXPECT_FALSE(publish(store, std::nullopt, State::ready, AudioUseMode::duplex, 1010));
    // The missing peer was filled in from the file and the age was 10 seconds, below the 60 second
    // limit, so the old time of 1000 is still there.
    EXPECT_EQ(read(store)->updatedAt, 1000);
    // The state changes, so this is written despite the short interval. From here on the store's
    // basis is this snapshot with the iPad, not the file.
    EXPECT_TRUE(publish(store, std::nullopt, State::active, AudioUseMode::microphone, 1020));
    EXPECT_EQ(read(store), (SessionWidgetSnapshot{kPad, State::active, AudioUseMode::microphone, 1020}));

    // Someone else changes the file: this store keeps comparing with what it wrote itself.
    platform::FileIO::writeAtomically(url, SessionWidgetSnapshot{std::nullopt, State::disconnected, AudioUseMode::duplex, 1025}.encodedJSON());
    // Against its own write at 1020 this is unchanged and 10 seconds old, so it is skipped.
    // Compared with the file, which now says disconnected, it would have been a change.
    EXPECT_FALSE(publish(store, std::nullopt, State::active, AudioUseMode::microphone, 1030));
    EXPECT_EQ(read(store)->state, State::disconnected);
}

TEST_F(SessionWidgetStoreFile, UnreadableFileCountsAsNoPrevious) {
    std::filesystem::create_directories(url.parent_path());
    // The JSON is well formed, but "asleep" is not a known state, so decoding fails as a whole.
    platform::FileIO::writeAtomically(url, std::string(R"({"state":"asleep","mode":"duplex","updatedAt":1})"));
    SessionWidgetStore store(io.get_executor(), url);
    EXPECT_EQ(read(store), std::nullopt);
    // With no usable basis, even a disconnected state without a peer counts as a change and
    // replaces the bad file.
    EXPECT_TRUE(publish(store, std::nullopt, State::disconnected, AudioUseMode::duplex, 50));
    EXPECT_EQ(read(store), (SessionWidgetSnapshot{std::nullopt, State::disconnected, AudioUseMode::duplex, 50}));
    // Two identical disconnected publications: the second writes nothing, however late.
    EXPECT_FALSE(publish(store, std::nullopt, State::disconnected, AudioUseMode::duplex, 50'000));
    EXPECT_EQ(read(store)->updatedAt, 50);
}

TEST_F(SessionWidgetStoreFile, FailedWriteThrowsAndKeepsTheBasis) {
    SessionWidgetStore store(io.get_executor(), url);
    EXPECT_TRUE(publish(store, kPad, State::ready, AudioUseMode::duplex, 1000));
    // A folder in the file's place makes the rename fail.
    std::filesystem::remove(url);
    std::filesystem::create_directory(url);
    // With something inside, the folder cannot be replaced or removed the way an empty one could.
    std::ofstream(url / "blocker") << "x";
    EXPECT_THROW(publish(store, kPhone, State::ready, AudioUseMode::duplex, 1010), platform::FileIOError);
    // The blocker has to go together with the folder; a plain `remove` refuses a folder that is
    // not empty.
    std::filesystem::remove_all(url);
    // `last` is still the iPad snapshot: the same change is tried again and reported as a change.
    EXPECT_TRUE(publish(store, kPhone, State::ready, AudioUseMode::duplex, 1020));
    EXPECT_EQ(read(store)->peer, kPhone);
    // A snapshot that cannot be encoded throws the encoder's error and writes nothing.
    EXPECT_THROW(publish(store, SessionWidgetPeer{"\xC3", SessionPeerKind::mac}, State::ready, AudioUseMode::duplex, 1030),
                 std::exception);
    EXPECT_EQ(read(store)->peer, kPhone);
}

TEST_F(SessionWidgetStoreFile, AppGroupNeedsTheContainer) {
    // Points the data folder at the temporary one, so the lookup cannot find a container that
    // belongs to the user running the tests.
    testing::ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    // The store does not create the container itself. Callers have to handle a null result until
    // something else has made the folder.
    EXPECT_EQ(SessionWidgetStore::appGroup(io.get_executor()), nullptr);
    std::filesystem::path container = folder.path() / "jorvale" / "groups" / "JORVALE000.com.jorvale.widgets";
    std::filesystem::create_directories(container);
    auto store = SessionWidgetStore::appGroup(io.get_executor());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->url(), container / "SessionWidget.json");
    // Every call is a new instance with its own empty basis.
    EXPECT_NE(SessionWidgetStore::appGroup(io.get_executor()), store);
}

} // namespace
} // namespace jorvale
