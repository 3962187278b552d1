/*
 * Checks how an audio stop is ordered, joined and traced. A test calls begin with a reason and a
 * factory; the factory yields the work of the stop, and the coordinator runs that work as
 * coroutines once the io_context is driven. Client supplies the work and logs what was called,
 * while Fixture gathers the trace records. A second begin during a stop joins it instead of
 * starting another, and may change the pending reason. System events go through receive, which
 * only returns the cause of a stop; calling begin with that cause is a separate step.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Shared/AppCore/Sources/Application/AudioStopCoordinator.h"
#include "Tests/Application/PipelineTestSupport.h"

namespace jorvale {
namespace {

using testing::runUntilIdle;
using Signal = AudioStopPeerSignal;

// The client side of one stop: records the order of calls and the reasons the peer heard.
struct Client {
    // Holds the plain order of steps, while signalled below keeps the leg and reason of each peer
    // call, in the same order.
    std::vector<std::string> calls;
    std::vector<std::pair<Signal, AudioStopReason>> signalled;
    std::optional<AudioStopReason> finished;
    std::vector<Signal> signals;
    // The leg that the quiesce step reports as already dealt with; empty means none.
    std::optional<Signal> quiesced;
    bool withQuiesce = false;
    bool cleanupFails = false;
    // Selects the leg whose signal throws a cancellation; failOn does the same with an ordinary
    // error, so one stop can meet both.
    std::optional<Signal> cancelOn;
    std::optional<Signal> failOn;
    // Counts factory calls. It stays 0 for a client whose begin only joined a running stop.
    int sealed = 0;

    // The returned factory and the work it builds capture this client, so the client must live
    // until the stop has run to its end.
    std::function<AudioStopWork()> seal() {
        return [this] {
            ++sealed;
            AudioStopWork work;
            work.stopPlayback = [this]() -> asio::awaitable<void> {
                calls.push_back("stopPlayback");
                co_return;
            };
            work.waitForStartup = [this]() -> asio::awaitable<void> {
                calls.push_back("waitForStartup");
                co_return;
            };
            // The legs and the quiesce choice are copied into the work when the factory is called,
            // so they must be set before that. The flags for cancellation, failure and clean-up
            // are read later, as the steps run.
            work.peerSignals = signals;
            // Otherwise the step stays unset, and the stop has to manage without it.
            if (withQuiesce) {
                work.quiescePeerPlayback = [this]() -> asio::awaitable<std::optional<Signal>> {
                    calls.push_back("quiesce");
                    co_return quiesced;
                };
            }
            work.signalPeer = [this](Signal signal, AudioStopReason reason) -> asio::awaitable<void> {
                calls.push_back("signal");
                // Recorded before the throws, so a leg whose signal fails still appears as
                // attempted.
                signalled.emplace_back(signal, reason);
                if (cancelOn == signal) throw platform::CancellationError();
                if (failOn == signal) throw std::runtime_error("peer gone");
                co_return;
            };
            work.cleanupFailed = [this] { return cleanupFails; };
            work.finish = [this](AudioStopReason reason) { finished = reason; };
            return work;
        };
    }
};

// The coordinator is declared last: it uses the context's executor and its trace sink writes to
// records, so both must exist before it and outlive it.
struct Fixture {
    asio::io_context io;
    std::vector<StateTraceRecord> records;
    AudioStopCoordinator coordinator{io.get_executor(), [this](const StateTraceRecord& r) { records.push_back(r); }};

    // Gives the first match or null. The pointer goes into the vector, so it holds only until
    // another record is added.
    const StateTraceRecord* find(const std::string& event) const {
        for (const auto& r : records) {
            if (r.event == event) return &r;
        }
        return nullptr;
    }
    // Keeps the order of the trace. As with find, the pointers are good only while no further
    // record arrives.
    std::vector<const StateTraceRecord*> all(const std::string& event) const {
        std::vector<const StateTraceRecord*> found;
        for (const auto& r : records) {
            if (r.event == event) found.push_back(&r);
        }
        return found;
    }
};

const AudioStopReason kInterruption = AudioStopReason::system(AudioSystemStopCause::interruption);

TEST(AudioStopPeerSignal, ActiveLegsListDuplexOnlyWhenNotified) {
    // The arguments are the epochs of microphone, playback and duplex, then whether duplex was
    // notified. With 5, none, 9 and true the duplex leg comes first, then the microphone; with
    // false, duplex 9 drops out and microphone 5 stays.
    EXPECT_EQ(Signal::activeLegs(5, std::nullopt, 9, true), (std::vector<Signal>{Signal::duplex(9), Signal::microphone(5)}));
    EXPECT_EQ(Signal::activeLegs(5, std::nullopt, 9, false), (std::vector<Signal>{Signal::microphone(5)}));
    EXPECT_EQ(Signal::activeLegs(std::nullopt, 7, std::nullopt, true), (std::vector<Signal>{Signal::playback(7)}));
    EXPECT_EQ(Signal::microphone(3).traceFields(), (StateTraceFields{{"leg", "microphone"}, {"mediaEpoch", "3"}}));
    // The session as a whole has no epoch, so its fields hold the leg alone.
    EXPECT_EQ(Signal::logicalSession().traceFields(), (StateTraceFields{{"leg", "logicalSession"}}));
}

TEST(AudioStopReason, EqualityAndTexts) {
    const auto failure = AudioStopReason::failed(AudioFailure(AudioFailure::Kind::audio, "坏了"));
    EXPECT_EQ(failure, AudioStopReason::failed(AudioFailure(AudioFailure::Kind::audio, "坏了")));
    // Equality takes in the text, not just the kind of failure.
    EXPECT_FALSE(failure == AudioStopReason::failed(AudioFailure(AudioFailure::Kind::audio, "别的")));
    EXPECT_FALSE(kInterruption == AudioStopReason::system(AudioSystemStopCause::routeChanged));
    EXPECT_EQ(failure.traceName(), "audio");
    EXPECT_EQ(kInterruption.traceName(), "interruption");
    EXPECT_EQ(AudioStopReason::requested().traceName(), "requested");
    EXPECT_EQ(*kInterruption.message(), "系统中断了音频，请在通话或其他音频结束后手动重新开启。");
    // A requested stop has no message to show, so callers must test for one before reading it.
    EXPECT_FALSE(AudioStopReason::requested().message().has_value());
}

TEST(AudioStopCoordinator, RunsTheStopInOrderAndEndsInterruptedForASystemReason) {
    Fixture f;
    Client client;
    client.signals = {Signal::duplex(9), Signal::microphone(5)};
    StateTraceContext context(std::nullopt, std::string("c1"), std::uint64_t{5});
    f.coordinator.begin(kInterruption, false, false, context, client.seal());
    // True before the context has run at all: begin marks the stop at once, and only the work
    // waits for the context.
    EXPECT_TRUE(f.coordinator.isStopping());
    runUntilIdle(f.io);
    EXPECT_FALSE(f.coordinator.isStopping());
    EXPECT_FALSE(f.coordinator.task().has_value());
    // The peer hears of the stop only after local playback has ended and startup has been waited
    // for, one signal for each leg in the order given.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"stopPlayback", "waitForStartup", "signal", "signal"}));
    std::vector<std::string> events;
    for (const auto& r : f.records) events.push_back(r.event);
    // The first record carries the name of the cause as its event. The capture record appears
    // although this stop has no capture task.
    EXPECT_EQ(events, (std::vector<std::string>{"interruption", "capture.drained", "resources.drained", "peer.stop",
                                                "peer.stop", "cleanup.end"}));
    EXPECT_EQ(f.records[0].reason, "cleanup.begin");
    EXPECT_EQ(f.records[0].outcome, StateTraceOutcome::begin);
    const auto* end = f.find("cleanup.end");
    EXPECT_EQ(end->to, "interrupted");
    EXPECT_EQ(end->reason, "interruption");
    // The context given to begin is kept for the whole stop and returns on its last record.
    EXPECT_EQ(end->context, context);
    EXPECT_EQ(client.finished, kInterruption);
}

TEST(AudioStopCoordinator, AUserStopJoiningASystemStopMakesItEndRequested) {
    Fixture f;
    Client client;
    client.signals = {Signal::microphone(3)};
    f.coordinator.begin(kInterruption, false, true, {}, client.seal());
    Client joiner;
    // The user flag makes this join replace the pending reason even though the third argument asks
    // to keep the route. Its own factory is never called, since the first one supplies the work.
    f.coordinator.begin(AudioStopReason::requested(), true, true, {}, joiner.seal());
    runUntilIdle(f.io);
    EXPECT_EQ(joiner.sealed, 0);
    const auto* join = f.find("userStop");
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->reason, "cleanup.join");
    EXPECT_EQ(join->outcome, StateTraceOutcome::ignored);
    ASSERT_EQ(client.signalled.size(), 1u);
    // The reason is read when the signal is sent, not when the stop began, so the peer hears the
    // joined reason.
    EXPECT_EQ(client.signalled[0].second, AudioStopReason::requested());
    // A requested stop ends in idle; the interruption alone would have ended in interrupted.
    EXPECT_EQ(f.find("cleanup.end")->to, "idle");
    EXPECT_EQ(client.finished, AudioStopReason::requested());
}

TEST(AudioStopCoordinator, JoinsKeepOrReplaceThePendingReasonByRoutePreservation) {
    const auto routeChanged = AudioStopReason::system(AudioSystemStopCause::routeChanged);
    {
        SCOPED_TRACE("preserving join only traces");
        Fixture f;
        Client client;
        f.coordinator.begin(kInterruption, false, true, {}, client.seal());
        Client joiner;
        f.coordinator.begin(routeChanged, false, true, {}, joiner.seal());
        // The join is traced during the call, before the context has run, so its record is already
        // the last one.
        EXPECT_EQ(f.records.back().event, "routeChanged");
        EXPECT_EQ(f.records.back().reason, "cleanup.join");
        EXPECT_EQ(f.coordinator.pending(), kInterruption);
        runUntilIdle(f.io);
        EXPECT_EQ(joiner.sealed, 0);
        EXPECT_EQ(client.finished, kInterruption);
    }
    {
        SCOPED_TRACE("non-preserving join replaces the reason and clears the route");
        Fixture f;
        Client client;
        // A route is bound first so that there is something to clear; the comparison with a
        // default state below would prove little otherwise.
        f.coordinator.bindRoute(AudioHardwareRoute({"mic"}, {"out"}, 48000, 1, 2, std::nullopt));
        f.coordinator.begin(kInterruption, false, true, {}, client.seal());
        Client joiner;
        // The third argument is the only difference from the join in the block above, and it
        // decides between keeping and replacing the interruption.
        f.coordinator.begin(routeChanged, false, false, {}, joiner.seal());
        EXPECT_EQ(f.coordinator.pending(), routeChanged);
        EXPECT_EQ(f.coordinator.system(), AudioSystemState());
        runUntilIdle(f.io);
        EXPECT_EQ(client.finished, routeChanged);
    }
}

TEST(AudioStopCoordinator, PeerSignalsSkipTheQuiescedLegAndSurviveErrors) {
    Fixture f;
    Client client;
    client.withQuiesce = true;
    client.quiesced = Signal::playback(7);
    // Four legs are listed, but playback 7 was already quiesced, so three signals go out. The
    // first is cancelled, the second fails and the third succeeds.
    client.signals = {Signal::duplex(2), Signal::microphone(3), Signal::playback(7), Signal::logicalSession()};
    client.cancelOn = Signal::duplex(2);
    client.failOn = Signal::microphone(3);
    f.coordinator.begin(kInterruption, false, false, {}, client.seal());
    runUntilIdle(f.io);
    // Quiescing comes before everything else, even before local playback stops.
    EXPECT_EQ(client.calls.front(), "quiesce");
    std::vector<Signal> sent;
    for (const auto& s : client.signalled) sent.push_back(s.first);
    EXPECT_EQ(sent, (std::vector<Signal>{Signal::duplex(2), Signal::microphone(3), Signal::logicalSession()}));
    auto stops = f.all("peer.stop");
    ASSERT_EQ(stops.size(), 3u);
    // A cancelled signal is traced as ignored and any other error as failed. Neither keeps the
    // next leg from being signalled.
    EXPECT_EQ(stops[0]->outcome, StateTraceOutcome::ignored);
    EXPECT_EQ(stops[1]->outcome, StateTraceOutcome::failed);
    EXPECT_EQ(stops[2]->outcome, StateTraceOutcome::end);
    EXPECT_EQ(stops[1]->fields.at("leg"), "microphone");
}

TEST(AudioStopCoordinator, AFailedCleanupEndsInRecoveryRequired) {
    Fixture f;
    Client client;
    client.cleanupFails = true;
    f.coordinator.begin(AudioStopReason::requested(), true, false, {}, client.seal());
    runUntilIdle(f.io);
    const auto* drained = f.find("resources.drained");
    EXPECT_EQ(drained->outcome, StateTraceOutcome::failed);
    EXPECT_EQ(drained->reason, "releaseFailed");
    const auto* end = f.find("cleanup.end");
    // The release failure outweighs the reason: even a requested stop, which would end in idle,
    // asks for recovery.
    EXPECT_EQ(end->to, "recoveryRequired");
    EXPECT_EQ(end->outcome, StateTraceOutcome::failed);
}

TEST(AudioStopCoordinator, TheStopWaitsForTheCaptureTask) {
    Fixture f;
    Client client;
    bool releaseCapture = false;
    auto seal = client.seal();
    // The loop posts itself again and again until the flag is set, so the context is never idle
    // while the capture is running.
    auto capture = platform::Task<void>::start(f.io.get_executor(), [&]() -> asio::awaitable<void> {
        while (!releaseCapture) co_await asio::post(f.io.get_executor(), asio::use_awaitable);
    });
    // Wraps the client's factory to add the capture task, leaving its other steps as they are.
    f.coordinator.begin(AudioStopReason::requested(), true, false, {}, [&] {
        AudioStopWork work = seal();
        work.capture = capture;
        return work;
    });
    // A bounded number of steps, because running until idle would not return yet. Fifty handlers
    // are enough to show that the stop makes no progress past the capture.
    for (int i = 0; i < 50; ++i) f.io.poll_one();
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(f.find("capture.drained"), nullptr);
    releaseCapture = true;
    runUntilIdle(f.io);
    EXPECT_EQ(client.calls.front(), "stopPlayback");
    EXPECT_TRUE(client.finished.has_value());
}

// One case of the table: a preparation, the event with the caller's intent, and the single record
// and cause expected from it.
struct ReceiveRow {
    const char* name;
    // Brings the coordinator into its starting state; the records it leaves are dropped before the
    // event under test.
    std::function<void(Fixture&, Client&)> setUp;
    AudioSystemEvent event;
    bool intent;
    // Empty when the event must not start a stop.
    std::optional<AudioSystemStopCause> cause;
    std::string from;
    std::string to;
    StateTraceOutcome outcome;
    std::string reason;
};

TEST(AudioStopCoordinator, ReceiveDecidesWhichEventsStartAStop) {
    auto none = [](Fixture&, Client&) {};
    // Reports the loss without intent, so it asks for no stop but is remembered. A second loss is
    // then a duplicate even with intent.
    auto lost = [](Fixture& f, Client&) {
        f.coordinator.receive(AudioSystemEvent::mediaServicesLost(), false, {}, AudioUseMode::microphone,
                              AudioPhase::running);
    };
    // The same loss with a stop under way. The second one is then put down to the clean-up in
    // progress and not called a duplicate.
    auto lostWhileStopping = [](Fixture& f, Client& c) {
        f.coordinator.receive(AudioSystemEvent::mediaServicesLost(), false, {}, AudioUseMode::microphone,
                              AudioPhase::running);
        f.coordinator.begin(AudioStopReason::system(AudioSystemStopCause::mediaServicesLost), false, false, {},
                            c.seal());
    };
    const AudioHardwareRoute route({"mic"}, {"out"}, 48000, 1, 2, std::nullopt);
    auto bound = [route](Fixture& f, Client&) { f.coordinator.bindRoute(route); };
    // Differs from the next preparation only in the third argument of begin. Here the route stays
    // bound during the stop, so a later change can still be compared with it.
    auto boundAndKeptByAStop = [route](Fixture& f, Client& c) {
        f.coordinator.bindRoute(route);
        f.coordinator.begin(kInterruption, false, true, {}, c.seal());
    };
    auto boundAndReleasedByAStop = [route](Fixture& f, Client& c) {
        f.coordinator.bindRoute(route);
        f.coordinator.begin(kInterruption, false, false, {}, c.seal());
    };
    // Only the input port differs from the bound route; the output and the numbers are equal, so
    // the port alone has to trigger the change.
    const auto otherPorts = AudioSystemEvent::routeChanged(
        AudioRouteChange::deviceConnected, AudioHardwareRoute({"headset"}, {"out"}, 48000, 1, 2, std::nullopt));
    const auto samePorts = AudioSystemEvent::routeChanged(AudioRouteChange::other, route);
    // Outside a stop, the from state follows the intent: active with it, idle without. An accepted
    // cause moves the to state to stopping, though receive itself begins nothing.
    const std::vector<ReceiveRow> rows = {
        {"lostWithIntent", none, AudioSystemEvent::mediaServicesLost(), true, AudioSystemStopCause::mediaServicesLost,
         "active", "stopping", StateTraceOutcome::accepted, "mediaServicesLost"},
        {"lostWithoutIntent", none, AudioSystemEvent::mediaServicesLost(), false, std::nullopt, "idle", "idle",
         StateTraceOutcome::ignored, "noAudioIntent"},
        {"secondLostNoStop", lost, AudioSystemEvent::mediaServicesLost(), true, std::nullopt, "active", "active",
         StateTraceOutcome::ignored, "duplicate"},
        {"secondLostDuringStop", lostWhileStopping, AudioSystemEvent::mediaServicesLost(), true, std::nullopt,
         "stopping", "stopping", StateTraceOutcome::ignored, "cleanupInProgress"},
        {"interruptionEndedManual", none, AudioSystemEvent::interruptionEnded(true), true, std::nullopt, "active",
         "active", StateTraceOutcome::ignored, "manualResumeRequired"},
        {"invalid", none, AudioSystemEvent::invalidInterruption(), true, std::nullopt, "active", "active",
         StateTraceOutcome::ignored, "invalidNotification"},
        {"activityUpdate", none, AudioSystemEvent::localNetworkWaiting(true), false, std::nullopt, "idle", "idle",
         StateTraceOutcome::accepted, "systemStateUpdated"},
        {"routeOfOtherPorts", bound, otherPorts, true, AudioSystemStopCause::routeChanged, "active", "stopping",
         StateTraceOutcome::accepted, "routeChanged"},
        {"routeUnchanged", bound, samePorts, true, std::nullopt, "active", "active", StateTraceOutcome::ignored,
         "boundIOUnchanged"},
        // A stop that keeps the bound route still lets a change of that route start the stop it needs.
        {"routeChangeDuringARouteKeepingStop", boundAndKeptByAStop, otherPorts, true,
         AudioSystemStopCause::routeChanged, "stopping", "stopping", StateTraceOutcome::accepted, "routeChanged"},
        {"routeChangeDuringAnOrdinaryStop", boundAndReleasedByAStop, otherPorts, true, std::nullopt, "stopping",
         "stopping", StateTraceOutcome::ignored, "cleanupInProgress"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        Client client;
        row.setUp(f, client);
        // Clears the records of the preparation, so the count of one below belongs to the event
        // alone.
        f.records.clear();
        const auto cause = f.coordinator.receive(row.event, row.intent, {}, AudioUseMode::microphone,
                                                 AudioPhase::running);
        EXPECT_EQ(cause, row.cause);
        ASSERT_EQ(f.records.size(), 1u);
        const auto& r = f.records[0];
        EXPECT_EQ(r.machine, "ios.audioStop");
        EXPECT_EQ(r.event, std::string(row.event.traceName()));
        EXPECT_EQ(r.from, row.from);
        EXPECT_EQ(r.to, row.to);
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.reason, row.reason);
        EXPECT_EQ(r.fields.count("mediaServicesAvailable"), 1u);
        EXPECT_EQ(r.fields.count("foregroundStartAllowed"), 1u);
        // Finishes a stop begun in the preparation. Its work refers to the client, which is
        // destroyed at the end of this pass.
        runUntilIdle(f.io);
    }
}

TEST(AudioStopCoordinator, AResetUpgradesAPendingLossAndTheContextIsCorrelated) {
    Fixture f;
    Client client;
    f.coordinator.receive(AudioSystemEvent::mediaServicesLost(), true, {}, AudioUseMode::microphone,
                          AudioPhase::running);
    StateTraceContext begun(std::nullopt, std::string("c9"), std::uint64_t{4});
    f.coordinator.begin(AudioStopReason::system(AudioSystemStopCause::mediaServicesLost), false, false, begun,
                        client.seal());
    // No second begin follows: receiving the reset is enough to change the reason of the stop
    // under way from loss to reset.
    f.coordinator.receive(AudioSystemEvent::mediaServicesReset(), true, {}, AudioUseMode::microphone,
                          AudioPhase::stopping);
    EXPECT_EQ(f.coordinator.pending(), AudioStopReason::system(AudioSystemStopCause::mediaServicesReset));
    // An empty context was passed to receive, yet the record carries the context of the running
    // stop, which ties the event to it.
    EXPECT_EQ(f.records.back().context, begun);
    runUntilIdle(f.io);
    // The finish step also gets the upgraded reason, although the stop was begun for the loss.
    EXPECT_EQ(client.finished, AudioStopReason::system(AudioSystemStopCause::mediaServicesReset));
}

} // namespace
} // namespace jorvale
