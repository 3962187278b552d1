/*
 * Drives a SQLite-backed command queue and its peer records through their coroutines, one blocking
 * call at a time, on an io_context that the fixture owns. A command is enqueued with a lifetime,
 * claimed, and then answered by finish, cancellation, supersession or expiry; result reads that
 * answer back by id. Time comes from two manual clocks: the wall clock decides expiry and the
 * continuous clock drives the polling sleeps, so a test has to move the right one. An observer
 * created with the fixture shows whether a call announced itself. The last tests start a helper
 * program on the same database file to check claiming and notification between processes.
 */
#include "Shared/AppCore/Sources/SystemControls/SystemAudioStore.h"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform/Foundation/ManualClock.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Notify/DarwinNotifyCenter.h"
#include "Platform/Security/P256SigningKey.h"
#include "Tests/Foundation/FoundationTestSupport.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

// The tests compare these texts exactly with the failures the store reports, so a change of
// wording in the store has to be repeated here.
constexpr const char* kCancelled = "操作已取消。";
constexpr const char* kExpired = "操作已过期，请重试。";

// Member order matters. The folder comes first because the environment override and the database
// path are built from it, and the override precedes the observer, so both work inside the
// temporary runtime directory. The store holds pointers to the two clocks and an executor of io,
// so all three are declared before it and destroyed after it.
class SystemAudioStoreTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", folder.path().string()};
    std::filesystem::path path = folder.path() / "KelvaneControls.sqlite";
    asio::io_context io;
    // Expiry times are computed from this fixed start: a command with the default 60 seconds
    // expires at 1,800,000,060 unless a test moves the clock.
    platform::ManualWallClock wall{1'800'000'000.0};
    platform::ManualClock continuous;
    SystemAudioStore store{io.get_executor(), path, true, SystemAudioStoreDependencies{&wall, &continuous}};
    platform::DarwinNotificationObserver observer{SystemAudioStore::commandDidEnqueue};

    // Turns a coroutine into a plain call: it is spawned on io, io runs until the completion
    // handler sets done, and a failure is rethrown in the test. The handler writes to these locals
    // by reference, so it must have run before this function returns.
    template <typename T>
    T await(asio::awaitable<T> work) {
        std::optional<T> value;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T result) {
            failure = error;
            // After an exception the result argument is just a filler value, so it is dropped and
            // the optional stays empty.
            if (!error) value.emplace(std::move(result));
            done = true;
        });
        testing::runUntil(io, [&] { return done; });
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
    // A coroutine without a value completes with the exception pointer alone, so its handler has a
    // different signature and cannot share the template above.
    void awaitVoid(asio::awaitable<void> work) {
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        testing::runUntil(io, [&] { return done; });
        if (failure) std::rethrow_exception(failure);
    }

    // Each call uses a fresh random id, so a repeated id occurs just where a test calls the store
    // directly with its own.
    UUID enqueue(SystemAudioCommand command, double ttl = 60) { return await(store.enqueue(std::move(command), UUID::random(), ttl)); }
    // The defaults accept every kind of command, which is why the tests can empty the queue by
    // looping until this returns nothing.
    std::optional<SystemAudioRequest> claim(bool foreground = true, bool priorityOnly = false) {
        return await(store.claimNext(foreground, priorityOnly));
    }
    std::optional<SystemAudioResult> result(UUID id) { return await(store.result(id)); }
    // Does not block: it tells whether an announcement has already arrived, and takes it. Several
    // announcements made since the last call count as one, so a test must call this before the
    // step whose own announcement it wants to see.
    bool notified() { return observer.wait(std::chrono::milliseconds(0)); }
    // Moves expiry time alone. A coroutine sleeping on the continuous clock is not woken by this.
    void advance(double seconds) { wall.set(wall.secondsSince1970() + seconds); }
};

// A lifetime has a floor of 0 and a ceiling of 120 seconds. With 0 or -5 the command is stored but
// expired on arrival; 500 becomes 120, so expiresAt is 1,800,000,120. Infinity and NaN are not
// clamped but thrown back, and leave neither a row nor an announcement.
TEST_F(SystemAudioStoreTest, LifetimeIsClampedAndNotFiniteIsRefused) {
    UUID zero = enqueue(SystemAudioCommand::stopAudio(), 0);
    EXPECT_TRUE(notified()); // still announced
    EXPECT_EQ(claim(), std::nullopt);
    EXPECT_EQ(result(zero), SystemAudioResult::failure(kExpired));

    UUID negative = enqueue(SystemAudioCommand::start("A", std::nullopt), -5);
    UUID longLived = enqueue(SystemAudioCommand::start("A", std::nullopt), 500);
    EXPECT_EQ(result(negative), SystemAudioResult::failure(kExpired));
    auto request = claim();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, longLived);
    EXPECT_EQ(request->expiresAt, wall.secondsSince1970() + 120);

    // Takes the announcements of the two enqueues above together, so that the later check for
    // silence sees nothing but the refused calls.
    EXPECT_TRUE(notified());
    try {
        enqueue(SystemAudioCommand::stopAudio(), INFINITY);
        ADD_FAILURE() << "enqueued";
    } catch (const SystemAudioStoreError& error) {
        EXPECT_EQ(error.kind(), SystemAudioStoreError::Kind::invalidRecord);
    }
    // NaN compares false with every bound, so a range check by comparison does not catch it; it
    // needs its own case beside infinity.
    EXPECT_THROW(enqueue(SystemAudioCommand::stopAudio(), NAN), SystemAudioStoreError);
    EXPECT_FALSE(notified());
    EXPECT_EQ(claim(), std::nullopt);
}

// A stop that is expired on arrival must not cancel anything, although the same stop with 60
// seconds would cancel this start. It is also passed over when claiming, despite the priority of
// stops.
TEST_F(SystemAudioStoreTest, ZeroLifetimeSupersedesNothing) {
    UUID start = enqueue(SystemAudioCommand::start("A", std::nullopt));
    enqueue(SystemAudioCommand::stopAudio(), 0);
    EXPECT_EQ(result(start), std::nullopt);
    EXPECT_EQ(claim()->id, start);
}

// Enqueueing an id again is not an error: the call returns the id, keeps the first command and
// stays silent. A caller can therefore repeat an enqueue without queuing the command twice or
// replacing it.
TEST_F(SystemAudioStoreTest, DuplicateIdentifierChangesNothing) {
    UUID id = UUID::random();
    EXPECT_EQ(await(store.enqueue(SystemAudioCommand::start("A", std::nullopt), id, 60)), id);
    EXPECT_TRUE(notified());
    EXPECT_EQ(await(store.enqueue(SystemAudioCommand::stopAudio(), id, 60)), id);
    EXPECT_FALSE(notified());
    auto request = claim();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, SystemAudioCommand::start("A", std::nullopt));
}

// The scope of a stop decides what it cancels among a start of A, a switch to B and a connect to
// A. A stop for peer A takes the start alone, a stop for C takes none, a general stop takes the
// start and the switch, and a disconnect takes the connect as well.
TEST_F(SystemAudioStoreTest, StopCommandsSupersedePendingStarts) {
    struct Row {
        const char* label;
        SystemAudioCommand stop;
        bool startCancelled, switchCancelled, connectCancelled;
    };
    // Shared by the table and the activity check after it. In the table no pending command belongs
    // to this session, so its stop must cancel nothing.
    const UUID session = UUID::random();
    const Row rows[] = {
        {"stopPeerAudio A", SystemAudioCommand::stopPeerAudio("A"), true, false, false},
        {"stopPeerAudio C", SystemAudioCommand::stopPeerAudio("C"), false, false, false},
        {"stopAudio", SystemAudioCommand::stopAudio(), true, true, false},
        {"disconnect", SystemAudioCommand::disconnect(), true, true, true},
        {"activity stop of another session", SystemAudioCommand::activity(session, SessionActivityOperation::stop), false, false, false},
        {"showPeers", SystemAudioCommand::showPeers(), false, false, false},
    };
    for (const Row& row : rows) {
        // Each row starts from an empty queue: what is left over is claimed away.
        while (claim()) {
        }
        UUID start = enqueue(SystemAudioCommand::start("A", std::nullopt));
        UUID switchTo = enqueue(SystemAudioCommand::switchPeer("B"));
        UUID connect = enqueue(SystemAudioCommand::connect("A"));
        UUID show = enqueue(SystemAudioCommand::showPeers());
        enqueue(row.stop);
        auto cancelled = [&](UUID id) { return await(store.isCancelled(id)); };
        EXPECT_EQ(cancelled(start), row.startCancelled) << row.label;
        EXPECT_EQ(cancelled(switchTo), row.switchCancelled) << row.label;
        EXPECT_EQ(cancelled(connect), row.connectCancelled) << row.label;
        EXPECT_FALSE(cancelled(show)) << row.label;
        // Supersession also writes an answer, so whoever waits for the start learns of it at once
        // instead of waiting for the expiry.
        if (row.startCancelled) {
            EXPECT_EQ(result(start), SystemAudioResult::failure(kCancelled)) << row.label;
        }
    }
    // An activity stop cancels the pending start of its own session only.
    while (claim()) {
    }
    UUID activityStart = enqueue(SystemAudioCommand::activity(session, SessionActivityOperation::start));
    UUID otherStart = enqueue(SystemAudioCommand::activity(UUID::random(), SessionActivityOperation::start));
    // The disconnect operation supersedes like a stop here. The two pending starts differ just in
    // their session id, so that id must be what selects the one to cancel.
    enqueue(SystemAudioCommand::activity(session, SessionActivityOperation::disconnect));
    EXPECT_TRUE(await(store.isCancelled(activityStart)));
    EXPECT_FALSE(await(store.isCancelled(otherStart)));
    // A claimed start is no longer superseded.
    while (claim()) {
    }
    UUID claimedStart = enqueue(SystemAudioCommand::start("A", std::nullopt));
    EXPECT_EQ(claim()->id, claimedStart);
    enqueue(SystemAudioCommand::stopAudio());
    EXPECT_FALSE(await(store.isCancelled(claimedStart)));
}

TEST_F(SystemAudioStoreTest, ClaimsStopsFirstThenInOrderOfArrival) {
    UUID start = enqueue(SystemAudioCommand::start("A", std::nullopt));
    UUID show = enqueue(SystemAudioCommand::showPeers());
    UUID stop = enqueue(SystemAudioCommand::stopPeerAudio("B"));
    {
        // Without foreground work, or priority only: the stop alone.
        SystemAudioStore reader(io.get_executor(), path, false);
        // The claim goes through a second store object on the same file. The first store no longer
        // offers this stop afterwards, which shows that claims are recorded in the database and
        // not in the object.
        EXPECT_EQ(await(reader.claimNext(false, false))->id, stop);
    }
    // The start and the show are still queued, yet neither restricted mode may take them or mark
    // them as claimed; the full claims that follow still find both.
    EXPECT_EQ(claim(false), std::nullopt);
    EXPECT_EQ(claim(true, true), std::nullopt);
    EXPECT_EQ(claim()->id, start);
    auto last = claim();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, show);
    EXPECT_EQ(last->command, SystemAudioCommand::showPeers());
    EXPECT_EQ(claim(), std::nullopt);
}


// With a start and a show queued before a stop, every way of claiming takes the stop first; only claims
// that include foreground work go on, in order of arrival.
TEST_F(SystemAudioStoreTest, ClaimOrderByMode) {
    // The values index the ids array below, so their order must match the order of the enqueue
    // calls there.
    enum Which { start, show, stop };
    struct Row {
        const char* name;
        bool foreground;
        bool priorityOnly;
        std::vector<Which> claimed;
    };
    const Row rows[] = {
        {"foreground", true, false, {stop, start, show}},
        {"background", false, false, {stop}},
        {"priority only", true, true, {stop}},
        {"background, priority only", false, true, {stop}},
    };
    for (const Row& row : rows) {
        // A braced list is evaluated from left to right, so the commands arrive as start, show,
        // stop. The stop arrives last and must still be claimed first.
        const UUID ids[] = {enqueue(SystemAudioCommand::start("A", std::nullopt)), enqueue(SystemAudioCommand::showPeers()),
                            enqueue(SystemAudioCommand::stopPeerAudio("B"))};
        for (Which which : row.claimed) {
            auto request = claim(row.foreground, row.priorityOnly);
            ASSERT_TRUE(request) << row.name;
            EXPECT_EQ(request->id, ids[which]) << row.name;
        }
        // In the three restricted rows the start and the show are still pending at this point, so
        // an empty answer means that the mode refuses them, not that the queue is empty.
        EXPECT_EQ(claim(row.foreground, row.priorityOnly), std::nullopt) << row.name;
        while (claim()) {
        } // leave an empty queue for the next row
    }
}
// Finish returns true when it stored the answer. It returns false for a command that is not yet
// claimed, already answered or past its expiry, and then leaves what result reports unchanged.
TEST_F(SystemAudioStoreTest, FinishStoresOnlyForAClaimedLiveUnansweredCommand) {
    UUID pending = enqueue(SystemAudioCommand::stopAudio(), 30);
    EXPECT_FALSE(await(store.finish(pending, SystemAudioResult::success())));
    EXPECT_EQ(result(pending), std::nullopt);
    // The clock now stands exactly at the expiry time, and that instant already counts as expired.
    advance(30);
    EXPECT_EQ(result(pending), SystemAudioResult::failure(kExpired));

    UUID claimed = enqueue(SystemAudioCommand::stopAudio(), 30);
    EXPECT_EQ(claim()->id, claimed);
    EXPECT_TRUE(await(store.finish(claimed, SystemAudioResult::failure("坏了"))));
    EXPECT_FALSE(await(store.finish(claimed, SystemAudioResult::success())));
    EXPECT_EQ(result(claimed), SystemAudioResult::failure("坏了"));

    UUID expiring = enqueue(SystemAudioCommand::stopAudio(), 30);
    EXPECT_EQ(claim()->id, expiring);
    // Being claimed does not stop the clock: work that ends at or after the expiry cannot replace
    // the expired answer with a success.
    advance(30);
    EXPECT_FALSE(await(store.finish(expiring, SystemAudioResult::success())));
    EXPECT_EQ(result(expiring), SystemAudioResult::failure(kExpired));
    // An unknown id gives the same empty result as a pending command, so callers cannot tell the
    // two apart from this call.
    EXPECT_EQ(result(UUID::random()), std::nullopt);
}

// Cancelling also works on a command that is already claimed. The first cancel stores the answer
// and announces it; a second changes nothing and stays silent, and a later finish is refused.
TEST_F(SystemAudioStoreTest, CancelAnswersOnceAndAnnounces) {
    UUID id = enqueue(SystemAudioCommand::start("A", std::nullopt));
    EXPECT_EQ(claim()->id, id);
    // Takes the announcement of the enqueue, so that the next check can be satisfied by the cancel
    // alone.
    EXPECT_TRUE(notified());
    awaitVoid(store.cancel(id));
    EXPECT_TRUE(notified());
    EXPECT_TRUE(await(store.isCancelled(id)));
    EXPECT_EQ(result(id), SystemAudioResult::failure(kCancelled));
    EXPECT_FALSE(await(store.finish(id, SystemAudioResult::success())));
    EXPECT_EQ(result(id), SystemAudioResult::failure(kCancelled));
    awaitVoid(store.cancel(id));
    EXPECT_FALSE(notified());
    EXPECT_FALSE(await(store.isCancelled(UUID::random())));
}

TEST_F(SystemAudioStoreTest, UndecodableRowIsClosedAndTheQueueGoesOn) {
    UUID bad = enqueue(SystemAudioCommand::stopAudio());
    UUID good = enqueue(SystemAudioCommand::stopPeerAudio("A"));
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // Writes behind the store's back: the first statement spoils the payload of the stop that
        // was queued first, and the second adds a row whose id cannot be parsed and whose expiry
        // is too far off to remove it from the queue.
        std::string sql = "UPDATE commands SET payload = x'7B22666F6F223A7B7D7D' WHERE id = '" + bad.uuidString() + "';" +
                          "INSERT INTO commands (id, payload, expires_at, category) VALUES ('not a uuid', x'00', 9e99, 0);";
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    auto request = claim();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, good);
    // The spoiled command gets a failure as its answer, so a waiting caller is told, and the next
    // claim does not meet the row again.
    EXPECT_EQ(result(bad), SystemAudioResult::failure("无法读取 Jorvale 的共享数据。"));
    EXPECT_EQ(claim(), std::nullopt);
}

// An expired row is kept for a day counted from its expiry, not from its creation. At the first
// enqueue the row is 86,409 seconds old but 86,399 past its expiry, so it stays; two seconds later
// it is 86,401 past and is removed.
TEST_F(SystemAudioStoreTest, OldRowsArePurgedByTheNextEnqueue) {
    UUID old = enqueue(SystemAudioCommand::stopAudio(), 10);
    advance(10 + 86'400 - 1);
    enqueue(SystemAudioCommand::showPeers());
    EXPECT_EQ(result(old), SystemAudioResult::failure(kExpired));
    advance(2);
    enqueue(SystemAudioCommand::showPeers());
    EXPECT_EQ(result(old), std::nullopt);
}

TEST_F(SystemAudioStoreTest, WaitForResultPollsUntilDeadline) {
    UUID answered = enqueue(SystemAudioCommand::stopAudio());
    EXPECT_EQ(claim()->id, answered);
    EXPECT_TRUE(await(store.finish(answered, SystemAudioResult::success())));
    // Answered: returned at the first check, without sleeping.
    EXPECT_EQ(await(store.waitForResult(answered, Duration::seconds(5))), SystemAudioResult::success());
    EXPECT_EQ(continuous.sleeperCount(), 0u);

    // The await helper would block until the end, but these cases must move the clocks while the
    // wait is suspended. So the coroutine is spawned, during runs the clock steps, and the outcome
    // is collected afterwards.
    auto waitFor = [&](UUID id, Duration timeout, const std::function<void()>& during) {
        // The outer optional tells whether the wait has ended, the inner one whether it ended with
        // a result.
        std::optional<std::optional<SystemAudioResult>> outcome;
        asio::co_spawn(io, store.waitForResult(id, timeout), [&](std::exception_ptr, std::optional<SystemAudioResult> value) {
            outcome = value;
        });
        during();
        testing::runUntil(io, [&] { return outcome.has_value(); }, std::chrono::seconds(5));
        return outcome;
    };
    // Expires during the wait: the next check reports the expiry.
    UUID expiring = enqueue(SystemAudioCommand::stopAudio(), 1);
    auto expired = waitFor(expiring, Duration::seconds(10), [&] {
        // The clock may move only once the coroutine is asleep; an advance made earlier would be
        // over before the sleep begins and would not wake it.
        testing::runUntil(io, [&] { return continuous.sleeperCount() == 1; });
        // Expiry has to be in place before the sleeper wakes, so that its next check finds it. One
        // second uses up the lifetime of the command, while the timeout of 10 seconds is still far
        // away.
        advance(1);
        continuous.advance(Duration::milliseconds(160));
    });
    ASSERT_TRUE(expired);
    EXPECT_EQ(*expired, SystemAudioResult::failure(kExpired));

    // No row: nothing after the first sleep that reaches the deadline.
    int sleeps = 0;
    auto none = waitFor(UUID::random(), Duration::milliseconds(300), [&] {
        // After one step 160 of the 300 milliseconds have passed, so the wait checks and sleeps
        // again; after the second, 320 have passed and it gives up. A wait that ended too early
        // would leave no second sleeper to find.
        while (sleeps < 2) {
            testing::runUntil(io, [&] { return continuous.sleeperCount() == 1; });
            continuous.advance(Duration::milliseconds(160));
            ++sleeps;
        }
    });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(continuous.sleeperCount(), 0u);
}

TEST_F(SystemAudioStoreTest, SnapshotRoundTrip) {
    EXPECT_EQ(await(store.snapshot()), std::nullopt);
    SystemAudioSnapshot snapshot{"peer", AudioUseMode::speaker, true, true, SystemAudioPhase::running, 1'800'000'000.5};
    awaitVoid(store.writeSnapshot(snapshot));
    // The second write differs from the first in its phase, so reading back an equal snapshot
    // proves that the newer one replaced the older.
    snapshot.phase = SystemAudioPhase::stopping;
    awaitVoid(store.writeSnapshot(snapshot));
    EXPECT_EQ(await(store.snapshot()), snapshot);
}

TEST_F(SystemAudioStoreTest, TrustStore) {
    auto keyA = platform::P256SigningKey::generate().publicKey().x963Representation();
    auto keyB = platform::P256SigningKey::generate().publicKey().x963Representation();
    auto keyW = platform::P256SigningKey::generate().publicKey().x963Representation();
    // The id of a peer is derived from its key bytes and is 64 characters long whatever the key.
    // The fixed value below pins the hash and its lowercase hex form, on which lookups by id
    // depend.
    EXPECT_EQ(SystemAudioStore::peerID(keyA).size(), 64u);
    EXPECT_EQ(SystemAudioStore::peerID(std::vector<std::uint8_t>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    EXPECT_EQ(await(store.defaultDevice()), std::nullopt);
    EXPECT_TRUE(await(store.rememberVerified(keyW, "Windows PC", std::nullopt, true, AudioPeerPlatform::windows)));
    EXPECT_TRUE(await(store.isTrusted(keyW)));
    EXPECT_EQ(await(store.defaultDevice()), std::nullopt); // Windows peers are neither listed nor selected
    EXPECT_TRUE(await(store.devices()).empty());

    // The return value tells whether anything changed. The name is trimmed before it is stored, so
    // the next call with the plain name finds nothing new. A blank name or an absent service name
    // does not erase the stored one either.
    EXPECT_TRUE(await(store.rememberVerified(keyA, "  Mac A \n", "svc-a", false, AudioPeerPlatform::mac)));
    EXPECT_FALSE(await(store.rememberVerified(keyA, "Mac A", "svc-a", false, AudioPeerPlatform::mac)));
    EXPECT_FALSE(await(store.rememberVerified(keyA, "   ", std::nullopt, false, AudioPeerPlatform::mac)));
    auto a = await(store.device(SystemAudioStore::peerID(keyA)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Mac A");
    EXPECT_EQ(a->serviceName, "svc-a");
    EXPECT_EQ(a->publicKey, keyA);
    EXPECT_EQ(await(store.defaultDevice()), a); // the single Mac peer

    // One new key is enough for true: the malformed entry is skipped and the known key is left as
    // it is. Repeating the call with keys already present, or with none, gives false.
    EXPECT_TRUE(await(store.migrateLegacyKeys({keyB, {1, 2, 3}, keyA})));
    EXPECT_FALSE(await(store.migrateLegacyKeys({keyB})));
    EXPECT_FALSE(await(store.migrateLegacyKeys({})));
    EXPECT_EQ(await(store.defaultDevice()), std::nullopt); // two Mac peers and no selection
    auto listed = await(store.devices());
    ASSERT_EQ(listed.size(), 2u);
    // The migrated key brought no name with it, which is why this row sorts ahead of the named
    // one.
    EXPECT_EQ(listed[0].name, std::nullopt); // rows without a name first
    EXPECT_EQ(listed[1].id, a->id);

    // Here the known key gains a name and is selected, so there is a default again although two
    // Mac peers exist.
    EXPECT_TRUE(await(store.rememberVerified(keyB, "Mac B", std::nullopt, true, AudioPeerPlatform::mac)));
    EXPECT_EQ(await(store.defaultDevice())->id, SystemAudioStore::peerID(keyB));
    EXPECT_FALSE(await(store.rememberVerified(keyB, "Mac B", std::nullopt, true, AudioPeerPlatform::mac)));
    EXPECT_FALSE(await(store.isTrusted(platform::P256SigningKey::generate().publicKey().x963Representation())));
    // A malformed key is an error here, unlike in the migration, where it is passed over.
    EXPECT_ANY_THROW(await(store.rememberVerified({4, 1, 2}, "x", std::nullopt, false, AudioPeerPlatform::mac)));
    // A name is cut to 120 characters.
    auto keyC = platform::P256SigningKey::generate().publicKey().x963Representation();
    EXPECT_TRUE(await(store.rememberVerified(keyC, std::string(200, 'n'), std::nullopt, false, AudioPeerPlatform::mac)));
    EXPECT_EQ(await(store.device(SystemAudioStore::peerID(keyC)))->name, std::string(120, 'n'));
    // An identifier with a NUL matches nothing: it is not cut to its first part.
    EXPECT_EQ(await(store.device(a->id + std::string(1, '\0') + "x")), std::nullopt);
}

TEST_F(SystemAudioStoreTest, PrepareForExecution) {
    UUID id = enqueue(SystemAudioCommand::stopPeerAudio("B"));
    auto request = claim();
    ASSERT_TRUE(request);
    // False means that there is nothing left to execute: the stop names B while the peer passed in
    // is A, so the request is answered as a success on the spot.
    EXPECT_FALSE(await(request->prepareForExecution(std::nullopt, std::string("A"), std::nullopt, store)));
    EXPECT_EQ(result(id), SystemAudioResult::success());

    enqueue(SystemAudioCommand::stopPeerAudio("A"));
    auto stopA = claim();
    ASSERT_TRUE(stopA);
    platform::ManualClock sleeper;
    bool ended = false;
    // The sleeper's clock is never advanced, so nothing but cancellation can end this task. It
    // swallows the exception in order to record that it really ran to its end.
    auto pending = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await sleeper.sleepFor(Duration::seconds(3600));
        } catch (...) {
        }
        ended = true;
    });
    // The pending work belongs to the peer being stopped, so it is cancelled and has finished by
    // the time true comes back. Executing the stop earlier could overlap with work that is still
    // winding down.
    EXPECT_TRUE(await(stopA->prepareForExecution(pending, std::nullopt, std::string("A"), store)));
    EXPECT_TRUE(ended);
    EXPECT_EQ(sleeper.sleeperCount(), 0u);
    // Without a pending task and for any other command: true at once.
    enqueue(SystemAudioCommand::showPeers());
    EXPECT_TRUE(await(claim()->prepareForExecution(std::nullopt, std::nullopt, std::nullopt, store)));
}

// A missing container is reported as an error and not created. Once it exists, the store makes its
// own subfolder inside it, open to the owner alone.
TEST_F(SystemAudioStoreTest, AppGroupNeedsTheContainer) {
    // Points the lookup of the container at the temporary folder, so the test does not depend on
    // the data of the user who runs it.
    testing::ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    try {
        SystemAudioStore::appGroup(io.get_executor());
        ADD_FAILURE() << "opened";
    } catch (const SystemAudioStoreError& error) {
        EXPECT_EQ(error.kind(), SystemAudioStoreError::Kind::groupUnavailable);
        EXPECT_STREQ(error.what(), "无法访问 Jorvale 的共享数据。");
    }
    std::filesystem::path container = folder.path() / "jorvale" / "groups" / "group.com.tallowby.jorvale";
    std::filesystem::create_directories(container);
    auto shared = SystemAudioStore::appGroup(io.get_executor());
    EXPECT_TRUE(std::filesystem::exists(container / "SystemControls" / "KelvaneControls.sqlite"));
    EXPECT_EQ(std::filesystem::status(container / "SystemControls").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// --- across processes ---

std::string readAll(int fd) {
    // Reads until the other end of the pipe is closed, which for a probe normally means its exit.
    // The tests call this before wait, because a child blocked on a full pipe would never exit.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// A final newline adds no empty entry: "a\nb\n" gives a and b. A last line without a newline is
// kept, and empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The child receives the current environment, including the runtime directory set by the fixture,
// so both processes meet at the same place for notifications.
platform::Process probe(std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.executable = JORVALE_CONTROLS_PROBE;
    options.arguments = std::move(arguments);
    options.environment = platform::Process::currentEnvironment();
    options.standardOutput = platform::ProcessStream::pipe;
    return platform::Process::spawn(options);
}

TEST_F(SystemAudioStoreTest, ProcessesRacingToClaimEachGetDistinctCommands) {
    for (int round = 0; round < 5; ++round) {
        // One command, two claimers: exactly one wins.
        UUID only = enqueue(SystemAudioCommand::stopAudio());
        // A probe starts claiming as soon as its file exists, so each round needs a name that has
        // not been used before.
        std::filesystem::path go = folder.path() / ("go-" + std::to_string(round));
        std::vector<platform::Process> claimers;
        for (int i = 0; i < 2; ++i) claimers.push_back(probe({"claim", path.string(), go.string()}));
        // Creating the file is the signal; its content is not read. Both probes are launched
        // before it appears, so their claims fall close together.
        std::ofstream(go) << "go";
        std::vector<std::string> claimed;
        for (auto& claimer : claimers) {
            auto output = lines(readAll(claimer.standardOutput()));
            EXPECT_TRUE(claimer.wait().succeeded());
            ASSERT_FALSE(output.empty());
            EXPECT_EQ(output.back(), "done");
            // The last line is the end marker and not an id, so it is left out. The loser of the
            // race contributes nothing, and the merged list must hold the single id exactly once.
            claimed.insert(claimed.end(), output.begin(), output.end() - 1);
        }
        EXPECT_EQ(claimed, std::vector<std::string>{only.uuidString()}) << "round " << round;
    }
    // Many commands, three claimers: every command is claimed once.
    std::set<std::string> queued;
    for (int i = 0; i < 40; ++i) queued.insert(enqueue(SystemAudioCommand::showPeers()).uuidString());
    std::filesystem::path go = folder.path() / "go-many";
    std::vector<platform::Process> claimers;
    for (int i = 0; i < 3; ++i) claimers.push_back(probe({"claim", path.string(), go.string()}));
    std::ofstream(go) << "go";
    // A multiset keeps repeats, so a command claimed by two processes makes the comparison fail; a
    // plain set would hide it.
    std::multiset<std::string> claimed;
    for (auto& claimer : claimers) {
        auto output = lines(readAll(claimer.standardOutput()));
        EXPECT_TRUE(claimer.wait().succeeded());
        for (std::size_t i = 0; i + 1 < output.size(); ++i) claimed.insert(output[i]);
    }
    EXPECT_EQ(claimed, std::multiset<std::string>(queued.begin(), queued.end()));
}

TEST_F(SystemAudioStoreTest, EnqueueInOneProcessWakesAnObserverInAnother) {
    wall.set(platform::WallClock::system().secondsSince1970()); // the other process dates by the real clock
    auto watcher = probe({"notified"});
    // Wait for "ready" so that its socket exists before the post.
    std::string seen;
    // Reading one byte at a time stops right after the ready line and leaves later output in the
    // pipe for readAll. The loop also ends if the watcher closes its output early.
    char c;
    while (seen.find("ready\n") == std::string::npos && ::read(watcher.standardOutput(), &c, 1) == 1) seen += c;
    auto enqueuer = probe({"enqueue", path.string()});
    auto enqueued = lines(readAll(enqueuer.standardOutput()));
    EXPECT_TRUE(enqueuer.wait().succeeded());
    EXPECT_EQ(lines(readAll(watcher.standardOutput())), std::vector<std::string>{"notified"});
    EXPECT_TRUE(watcher.wait().succeeded());
    // The command it announced is there to claim once the observer wakes.
    ASSERT_EQ(enqueued.size(), 1u);
    auto request = claim();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id.uuidString(), enqueued[0]);
}

// Past the stop-like commands, the queue is claimed in order of arrival, not by kind: a connect queued
// before a start is claimed before it.
TEST_F(SystemAudioStoreTest, AfterTheStopsAConnectQueuedBeforeAStartIsClaimedFirst) {
    // The list is filled from left to right and is also the expected order of claims. An order by
    // kind that put starts ahead of connects would fail at the second claim.
    const UUID ids[] = {enqueue(SystemAudioCommand::stopPeerAudio("B")), enqueue(SystemAudioCommand::connect("A")),
                        enqueue(SystemAudioCommand::start("A", std::nullopt)),
                        enqueue(SystemAudioCommand::showPeers())};
    for (const UUID& id : ids) {
        auto request = claim();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->id, id);
    }
    EXPECT_EQ(claim(), std::nullopt);
}

} // namespace
} // namespace jorvale
