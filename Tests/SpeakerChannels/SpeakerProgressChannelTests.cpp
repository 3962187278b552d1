/*
 * Drives pairs of SpeakerProgressChannel objects over real loopback UDP and checks what the
 * consumer receives and what the channel traces. The fixture owns a streaming end that receives
 * and a playing end that sends: a test calls receive() for a port, gives that port to
 * prepareSender(), sends played counts and then polls `values` and `traces` with eventually(),
 * because delivery is asynchronous. Some tests put a UDPRelay between the ends, fail the
 * receiver's flows, or hold the consumer so that a stop stays in progress. Both ends must use the
 * same binding and epoch, and the channels must be stopped before the pool is joined.
 */
#include "Shared/Networking/SpeakerProgressChannel.h"

#include <atomic>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "Shared/Protocol/MicError.h"
#include "Tests/SpeakerChannels/ChannelTestSupport.h"
#include "Tests/SpeakerChannels/UDPRelay.h"

namespace jorvale {
namespace {

using platform::NetworkHost;
using testing::Collected;
using testing::eventually;
using testing::runSync;
using testing::UDPRelay;
using Channel = SpeakerProgressChannel;

// Default epoch of the helpers. Tests also use neighbours such as kEpoch + 1 and kEpoch - 1, so it
// must stay above 0 or the unsigned subtraction would wrap.
constexpr std::uint64_t kEpoch = 6;

NetworkHost loopback() { return NetworkHost::parse("127.0.0.1"); }

class SpeakerProgressChannelTests : public ::testing::Test {
protected:
    // The pool threads run the channel coroutines while the test thread waits in runSync or
    // eventually. Declared first, so it is destroyed last, after the channels that use its
    // executor.
    asio::thread_pool pool{3};
    asio::any_io_executor executor = pool.get_executor();
    // Filled by the streaming channel alone; the playing channel gets a callback that discards its
    // records, so the counts below describe the receiving side.
    Collected<StateTraceRecord> traces;
    // receive() gives the channel's consumer a raw pointer to this member, so deliveries have to
    // end before the fixture goes away; TearDown's stop sees to that.
    Collected<SpeakerProgressSnapshot> values;
    std::shared_ptr<Channel> streaming;  // receives progress
    std::shared_ptr<Channel> playing;    // sends progress
    // Supplies the streaming channel's flows through source(), which lets a test fail them on
    // purpose with failReadyFlows().
    testing::WatchedFlows streamingFlows;

    void SetUp() override {
        streaming = Channel::make(executor, platform::SystemContinuousClock::shared(),
                                  [this](const StateTraceRecord& record) { traces.add(record); },
                                  streamingFlows.source());
        playing = Channel::make(executor, platform::SystemContinuousClock::shared(), [](const StateTraceRecord&) {});
    }
    // The order matters. The stops are coroutines that need running pool threads, so they come
    // before join(); nullopt stops whichever epoch is open, or none.
    void TearDown() override {
        stop(streaming, std::nullopt);
        stop(playing, std::nullopt);
        testing::drainNetworkRuntime();
        pool.join();
    }

    // Opens the receiving end and returns the port it listens on. Repeating it for the open epoch
    // gives the same port, while a new epoch first stops the old one. Refusals come out as
    // exceptions.
    std::uint16_t receive(std::uint64_t epoch = kEpoch, std::vector<std::uint8_t> binding = testing::channelBinding(),
                          NetworkHost local = loopback()) {
        // Local copies let the [=] lambdas hold their own reference to the channel instead of
        // capturing `this`.
        auto channel = streaming;
        auto* sink = &values;
        return runSync<std::uint16_t>(executor, [=]() {
            return channel->receive(binding, epoch, local, loopback(),
                                    [sink](SpeakerProgressSnapshot s) -> asio::awaitable<void> {
                                        // Finishes without suspending, so this consumer does not
                                        // hold up the delivery of the next report.
                                        sink->add(s);
                                        co_return;
                                    });
        });
    }
    // Returning from here means that the epoch and key are set up, not that the flow can carry
    // data; tests poll senderReady() or retry send() for that.
    void prepareSender(std::uint16_t port, std::uint64_t epoch = kEpoch,
                       std::vector<std::uint8_t> binding = testing::channelBinding()) {
        auto channel = playing;
        runSync<void>(executor, [=]() { return channel->prepareSender(binding, epoch, loopback(), loopback(), port); });
    }
    // Gives false, without an exception, when the epoch is not the prepared one, the flow is not
    // ready or a datagram is still in flight.
    bool send(std::uint64_t played, std::uint64_t epoch = kEpoch) {
        auto channel = playing;
        return runSync<bool>(executor, [=]() { return channel->send(epoch, played); });
    }
    // Sends once the previous datagram has left (one in flight at most).
    void sendWhenFree(std::uint64_t played) {
        // Refused tries must not use up a counter, since the tests expect counters 1, 2, 3 however
        // often this retries. A failed ASSERT here leaves just this helper; the calling test goes
        // on.
        ASSERT_TRUE(eventually([&] { return send(played); }));
    }
    // With an epoch, stops the channel if that epoch is the open one and otherwise traces
    // stop.ignored; nullopt matches any epoch.
    void stop(const std::shared_ptr<Channel>& channel, std::optional<std::uint64_t> epoch) {
        runSync<void>(executor, [=]() { return channel->stop(epoch); });
    }
    std::optional<std::uint64_t> epochOf(const std::shared_ptr<Channel>& channel) {
        return runSync<std::optional<std::uint64_t>>(executor, [=]() { return channel->epoch(); });
    }
    std::vector<std::string> events(std::string_view reason = "") {
        std::vector<std::string> out;
        for (const auto& t : traces.values()) {
            if (reason.empty() || t.reason == reason) out.push_back(t.event);
        }
        return out;
    }
    // Each record adds 0 or 1: the event must match, and the reason too unless it is left empty,
    // so count("received") covers every reason.
    std::size_t count(std::string_view event, std::string_view reason = "") {
        std::size_t n = 0;
        for (const auto& t : traces.values()) n += t.event == event && (reason.empty() || t.reason == reason);
        return n;
    }
};

TEST_F(SpeakerProgressChannelTests, ReportsReachTheStreamingSide) {
    const std::uint16_t port = receive();
    prepareSender(port);
    ASSERT_TRUE(eventually([&] { return runSync<bool>(executor, [c = playing]() { return c->senderReady(); }); }));
    sendWhenFree(480);
    sendWhenFree(960);
    ASSERT_TRUE(eventually([&] { return values.size() == 2; }));
    // The fields are epoch, counter and played count. The counter starts at 1 and rises by one for
    // each datagram sent, so 480 and 960 arrive as {6, 1, 480} and {6, 2, 960}.
    EXPECT_EQ(values.values(), (std::vector<SpeakerProgressSnapshot>{{kEpoch, 1, 480}, {kEpoch, 2, 960}}));
    // Acceptance is per flow, not per datagram: two reports over one flow give one
    // incoming.accepted.
    EXPECT_EQ(count("incoming.accepted"), 1u);
    EXPECT_EQ(count("received"), 2u);
    // The flow is ready, so the refusal can come from nothing but the epoch, 7 instead of the
    // prepared 6.
    EXPECT_FALSE(send(1'000, kEpoch + 1)) << "another epoch";
}

TEST_F(SpeakerProgressChannelTests, RefusesReplayedTamperedForeignAndSpoofedDatagrams) {
    const std::uint16_t port = receive();
    std::uint16_t spoofPort = 0;
    int spoof = UDPRelay::bindLoopback(&spoofPort);
    // Filler bytes from an unrelated socket, before a real sender exists. Waiting for the
    // rejection makes sure they are judged first and do not keep the genuine flow from binding
    // later.
    UDPRelay::sendTo(spoof, port, UDPRelay::Datagram(53, 0x11));
    ASSERT_TRUE(eventually([&] { return count("decode.rejected", "authentication") == 1; }));

    // Written on the relay's thread, hence the mutex. Both are declared before the relay, whose
    // destructor joins that thread, so they outlive its last use of them.
    std::vector<UDPRelay::Datagram> seen;
    std::mutex seenMutex;
    UDPRelay relay(port, [&](std::size_t, UDPRelay::Datagram d) {
        std::lock_guard lock(seenMutex);
        seen.push_back(d);
        return std::vector<UDPRelay::Datagram>{std::move(d)};
    });
    prepareSender(relay.port());
    sendWhenFree(480);
    ASSERT_TRUE(eventually([&] { return values.size() == 1; }));
    UDPRelay::Datagram first;
    {
        // The value arrived through the relay, so at least one datagram has been recorded; the
        // lock is still needed because the relay thread may append.
        std::lock_guard lock(seenMutex);
        first = seen.front();
    }
    // The same bytes still authenticate, but their counter 1 has been used, so this one is counted
    // under replayOrCounter and not under authentication.
    relay.forward(first);  // replay
    UDPRelay::Datagram tampered = first;
    // A single flipped bit at unchanged length must be enough to fail authentication.
    tampered[20] ^= 0x01;
    relay.forward(tampered);
    // One byte short, then an empty datagram: odd lengths must be refused without ending the flow.
    relay.forward(UDPRelay::Datagram(first.begin(), first.end() - 1));
    relay.forward(UDPRelay::Datagram());
    // Another epoch's key under the same binding.
    auto stranger = Channel::make(executor, platform::SystemContinuousClock::shared(), [](const StateTraceRecord&) {});
    // Read out beforehand because the relay owns a thread and atomics and cannot be copied into
    // the [=] lambda.
    const std::uint16_t relayPort = relay.port();
    runSync<void>(executor, [=]() {
        return stranger->prepareSender(testing::channelBinding(), kEpoch + 1, loopback(), loopback(), relayPort);
    });
    // Goes through the relay, so it comes from the same address and port as the genuine reports
    // and has to be refused by its key.
    ASSERT_TRUE(eventually([&] { return runSync<bool>(executor, [=]() { return stranger->send(kEpoch + 1, 5); }); }));
    UDPRelay::sendTo(spoof, port, UDPRelay::Datagram(53, 0x22));  // the spoofer again, after the binding
    ASSERT_TRUE(eventually([&] { return count("decode.rejected", "authentication") == 5; })) << count("decode.rejected");
    // The replay is the one datagram here that authenticates and yet repeats a counter.
    EXPECT_EQ(count("decode.rejected", "replayOrCounter"), 1u);
    sendWhenFree(960);
    ASSERT_TRUE(eventually([&] { return values.size() == 2; })) << "the flow goes on";
    // Counter 2 directly follows 1: the refused datagrams neither moved the receive window nor
    // closed the flow.
    EXPECT_EQ(values.values().back(), (SpeakerProgressSnapshot{kEpoch, 2, 960}));
    // TearDown stops just the fixture's two channels, so this one is stopped here while the pool
    // still runs.
    runSync<void>(executor, [=]() { return stranger->stop(std::nullopt); });
    ::close(spoof);
}

TEST_F(SpeakerProgressChannelTests, FailedFlowIsReleasedForTheNextOne) {
    const std::uint16_t port = receive();
    prepareSender(port);
    sendWhenFree(480);
    ASSERT_TRUE(eventually([&] { return values.size() == 1; }));
    // Breaks the receiver's side of the flow while the sender knows nothing of it and keeps its
    // socket and counter.
    ASSERT_EQ(streamingFlows.failReadyFlows(), 1u) << "the bound flow alone is open";
    // Waits until the receiver has let go of the failed flow, so that the next report arrives as a
    // new incoming flow.
    ASSERT_TRUE(eventually([&] { return count("incoming.lost") == 1; }));
    sendWhenFree(960);
    ASSERT_TRUE(eventually([&] { return values.size() == 2; }));
    // The same sender is accepted a second time without a new receive() or prepareSender().
    EXPECT_EQ(count("incoming.accepted"), 2u);
}

TEST_F(SpeakerProgressChannelTests, SetUpAndStopTraces) {
    const std::uint16_t port = receive();
    // Setting up the open epoch again is ignored and answers the existing port, so a sender that
    // already has it stays valid.
    EXPECT_EQ(receive(), port);
    EXPECT_EQ(count("receiver.prepare.ignored"), 1u);
    // A stop that names another epoch must not touch the open one; epochOf below still answers 6.
    stop(streaming, kEpoch + 1);
    EXPECT_EQ(events().back(), "stop.ignored");
    EXPECT_EQ(epochOf(streaming), kEpoch);
    // Epoch 8 replaces the open epoch 6, which produces the stop from "active" that is searched
    // for below.
    const std::uint16_t next = receive(kEpoch + 2);
    EXPECT_NE(next, 0);
    auto all = traces.values();
    // The first set-up also began with a stop, but of an idle channel; asking for "active" skips
    // that record.
    auto beginIt = std::find_if(all.begin(), all.end(), [](const StateTraceRecord& t) {
        return t.event == "stop.begin" && t.from == "active";
    });
    ASSERT_NE(beginIt, all.end());
    EXPECT_EQ(beginIt->from, "active");
    EXPECT_EQ(beginIt->context.epoch, std::to_string(kEpoch));
    EXPECT_EQ(std::next(beginIt)->event, "stop.end");
    EXPECT_EQ(std::next(beginIt)->to, "idle");
    stop(streaming, std::nullopt);
    stop(streaming, std::nullopt);
    // The four are the stops inside the set-ups of epochs 6 and 8 plus the two explicit ones. The
    // repeated receive() and the stop with a stale epoch add none.
    EXPECT_EQ(count("stop.end"), 4u) << "every set-up begins with a stop, and a stop of an idle channel still traces";
}

TEST_F(SpeakerProgressChannelTests, RefusalsStopTheRunningEpochAndLeaveNoHalfOpenOne) {
    // An empty message marks the row that must fail with a NetworkError; the others must throw a
    // MicError with exactly this text.
    struct Row {
        const char* name;
        std::uint64_t epoch;
        std::vector<std::uint8_t> binding;
        NetworkHost local;
        std::string message;
    } rows[] = {
        {"short binding", 40, std::vector<std::uint8_t>(16, 7), loopback(), "即时进度密钥材料不合法"},
        {"retired epoch", 42, testing::channelBinding(), loopback(), "扬声器时段已结束，不能重新打开"},
        {"listener cannot be made", 41, testing::channelBinding(), NetworkHost::named("nowhere.invalid"), ""},
    };
    // Opens and stops epoch 42 so that the second row finds it retired.
    receive(42);
    stop(streaming, 42);
    for (const auto& row : rows) {
        // Opens 140, 142 and 141 in turn. 141 must open although 142 came before it, so a retired
        // epoch blocks itself and not the lower numbers.
        receive(row.epoch + 100);  // the epoch a refused set-up replaces
        try {
            receive(row.epoch, row.binding, row.local);
            ADD_FAILURE() << row.name;
        } catch (const MicError& error) {
            EXPECT_EQ(error.message(), row.message) << row.name;
        } catch (const platform::NetworkError&) {
            EXPECT_TRUE(row.message.empty()) << row.name;
        }
        // The replaced epoch must be gone as well: a refused set-up leaves the channel idle
        // instead of falling back to the old one.
        EXPECT_FALSE(epochOf(streaming)) << row.name << ": the epoch is stopped before the error is thrown";
    }
    EXPECT_EQ(events().back(), "stop.end");

    // The sending side is expected to refuse without an exception: it simply ends up with no
    // epoch, and send() then answers false.
    prepareSender(9, kEpoch, std::vector<std::uint8_t>(33, 1));
    EXPECT_FALSE(epochOf(playing)) << "no key from a bad binding";
    EXPECT_FALSE(send(10));
}

// A consumer that holds every delivery until released.
struct HeldConsumer {
    // Shared pointers, because the consumer's lambda copies them and a delivery may still read the
    // flags after this struct is gone.
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
    ~HeldConsumer() { held->store(false); }  // never leave it held when an assertion ends the test early

    // A null sink drops the value after the hold, for tests that need the blocking and not the
    // report.
    Channel::ValueConsumer consumer(Collected<SpeakerProgressSnapshot>* sink) const {
        return [held = held, entered = entered, sink](SpeakerProgressSnapshot value) -> asio::awaitable<void> {
            // Set before the first wait, so a test that sees it knows that a delivery is under way
            // and will hold up a stop.
            entered->store(true);
            auto ex = co_await asio::this_coro::executor;
            // Polls with a 1 ms timer instead of blocking, which keeps the pool thread free for
            // the channel's other work.
            while (held->load()) {
                asio::steady_timer timer(ex, std::chrono::milliseconds(1));
                std::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            if (sink) sink->add(value);
        };
    }
};

TEST_F(SpeakerProgressChannelTests, AcceptedReportsWaitForABusyConsumerInsteadOfBeingDropped) {
    HeldConsumer hold;
    auto channel = streaming;
    auto consumer = hold.consumer(&values);
    const std::uint16_t port = runSync<std::uint16_t>(executor, [=]() {
        return channel->receive(testing::channelBinding(), kEpoch, loopback(), loopback(), consumer);
    });
    prepareSender(port);
    ASSERT_TRUE(eventually([&] { return runSync<bool>(executor, [c = playing]() { return c->senderReady(); }); }));
    constexpr std::uint64_t kReports = 24;  // more than the consumer and its queue hold
    for (std::uint64_t i = 1; i <= kReports; ++i) sendWhenFree(480 * i);
    // Goes on once the receiver has either taken in all 24 reports or traced that a delivery is
    // waiting, so the test does not depend on the queue's depth.
    ASSERT_TRUE(eventually([&] { return count("received") == kReports || count("delivery.waiting") > 0; }));
    hold.held->store(false);
    ASSERT_TRUE(eventually([&] { return values.size() == kReports; })) << values.size() << " of " << kReports;
    auto delivered = values.values();
    for (std::uint64_t i = 1; i <= kReports; ++i) {
        // Report i carries counter i and 480 * i, so the third must be {6, 3, 1440}.
        EXPECT_EQ(delivered[i - 1], (SpeakerProgressSnapshot{kEpoch, i, 480 * i})) << "in order, none lost";
    }
    EXPECT_EQ(count("received"), kReports);
}

TEST_F(SpeakerProgressChannelTests, SecondSetUpOfTheSameEpochDuringTheFirstKeepsTheFirst) {
    // The previous epoch's consumer holds its stop, so both set-ups of the new epoch meet it in progress.
    HeldConsumer hold;
    auto channel = streaming;
    // No sink, so the report of the previous epoch cannot show up in `values`, which must hold
    // just the new epoch's report at the end.
    auto consumer = hold.consumer(nullptr);
    const std::uint16_t previous = runSync<std::uint16_t>(executor, [=]() {
        return channel->receive(testing::channelBinding(), kEpoch - 1, loopback(), loopback(), consumer);
    });
    prepareSender(previous, kEpoch - 1);
    ASSERT_TRUE(eventually([&] { return runSync<bool>(executor, [c = playing]() { return c->senderReady(); }); }));
    ASSERT_TRUE(eventually([&] { return send(480, kEpoch - 1); }));
    // From here the consumer holds a delivery of epoch 5, so the stop that the next set-up begins
    // with cannot finish until `held` is cleared.
    ASSERT_TRUE(eventually([&] { return hold.entered->load(); }));

    auto* sink = &values;
    auto intake = [sink](SpeakerProgressSnapshot s) -> asio::awaitable<void> {
        sink->add(s);
        co_return;
    };
    std::future<std::uint16_t> first;
    std::future<std::uint16_t> second;
    // Both set-ups are spawned on the channel's strand from one coroutine, first then second; the
    // futures carry their ports back to the test thread.
    runSync<void>(channel->executor(), [&]() -> asio::awaitable<void> {
        first = asio::co_spawn(channel->strand(),
                               channel->receive(testing::channelBinding(), kEpoch, loopback(), loopback(), intake),
                               asio::use_future);
        second = asio::co_spawn(channel->strand(),
                                channel->receive(testing::channelBinding(), kEpoch, loopback(), loopback(), intake),
                                asio::use_future);
        co_return;
    });
    // The second set-up has begun once it traced; it reaches the running stop before that stop can end.
    ASSERT_TRUE(eventually([&] {
        // Counts the set-ups begun for the new epoch. The set-up of epoch 5 traced the same event,
        // so the epoch has to be compared too.
        std::size_t prepared = 0;
        for (const auto& t : traces.values()) {
            prepared += t.event == "receiver.prepare" && t.context.epoch == std::to_string(kEpoch);
        }
        return prepared == 2;
    }));
    hold.held->store(false);
    const std::uint16_t port = first.get();
    ASSERT_EQ(second.get(), port) << "the second set-up keeps the first one's listener";
    std::size_t ready = 0;
    for (const auto& t : traces.values()) ready += t.event == "receiver.ready" && t.context.epoch == std::to_string(kEpoch);
    EXPECT_EQ(ready, 1u) << "the epoch is opened once";
    EXPECT_EQ(epochOf(streaming), kEpoch);

    // Reports reach the port the first set-up answered, and the window is the first set-up's.
    stop(playing, std::nullopt);
    // A fresh sender starts its counter at 1 again. The old one is stopped first because TearDown
    // will see just the new pointer.
    playing = Channel::make(executor, platform::SystemContinuousClock::shared(), [](const StateTraceRecord&) {});
    prepareSender(port);
    ASSERT_TRUE(eventually([&] { return runSync<bool>(executor, [c = playing]() { return c->senderReady(); }); }));
    sendWhenFree(960);
    ASSERT_TRUE(eventually([&] { return values.size() == 1; }));
    EXPECT_EQ(values.values().back(), (SpeakerProgressSnapshot{kEpoch, 1, 960}));
}

TEST_F(SpeakerProgressChannelTests, RetiredEpochDoesNotReopen) {
    receive();
    stop(streaming, kEpoch);
    try {
        receive();
        ADD_FAILURE() << "reopened";
    } catch (const MicError& error) {
        EXPECT_EQ(error.message(), "扬声器时段已结束，不能重新打开");
    }
    // The sending side keeps retired epochs too, but reports this by staying without an epoch
    // rather than by throwing.
    prepareSender(9);
    stop(playing, kEpoch);
    prepareSender(9);
    EXPECT_FALSE(epochOf(playing));
}

TEST_F(SpeakerProgressChannelTests, OverlappingStopWaitsForTheFirstAndWritesNothing) {
    // A consumer that holds the delivery task keeps the first stop running.
    HeldConsumer hold;
    auto held = hold.held;
    auto entered = hold.entered;
    auto channel = streaming;
    auto consumer = hold.consumer(nullptr);
    const std::uint16_t port = runSync<std::uint16_t>(executor, [=]() {
        return channel->receive(testing::channelBinding(), kEpoch, loopback(), loopback(), consumer);
    });
    prepareSender(port);
    sendWhenFree(480);
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    // Index of the first record that the two stops can add; the records from here on are compared
    // as a whole.
    const std::size_t before = traces.size();
    const std::size_t beginsBefore = count("stop.begin");

    auto* sink = &traces;
    // The second stop's coroutine stores the traces the moment its stop returns. Reading them
    // after second.get() needs no lock, as the future orders the write before the read.
    auto seenWhenSecondReturned = std::make_shared<std::vector<StateTraceRecord>>();
    std::future<void> first;
    std::future<void> second;
    // Both stops start on the channel's strand in this order, so the second meets the first in progress.
    runSync<void>(channel->executor(), [&]() -> asio::awaitable<void> {
        first = asio::co_spawn(channel->strand(), channel->stop(std::nullopt), asio::use_future);
        second = asio::co_spawn(
            channel->strand(),
            [channel, sink, seenWhenSecondReturned]() -> asio::awaitable<void> {
                co_await channel->stop(kEpoch + 9);  // its stale epoch is not looked at while a stop runs
                *seenWhenSecondReturned = sink->values();
            },
            asio::use_future);
        co_return;
    });
    // The first stop must have begun before the consumer is released, or it could end before the
    // second one meets it.
    ASSERT_TRUE(eventually([&] { return count("stop.begin") == beginsBefore + 1; }));
    held->store(false);
    first.get();
    second.get();

    auto all = traces.values();
    std::vector<std::string> added;
    for (std::size_t i = before; i < all.size(); ++i) added.push_back(all[i].event);
    // The second stop adds no record at all, not even stop.ignored for its stale epoch 15.
    EXPECT_EQ(added, (std::vector<std::string>{"stop.begin", "stop.end"}));
    ASSERT_FALSE(seenWhenSecondReturned->empty());
    EXPECT_EQ(seenWhenSecondReturned->back().event, "stop.end") << "the second stop returns after the first ends";
    EXPECT_EQ(all[before].context.epoch, std::to_string(kEpoch));
}

TEST_F(SpeakerProgressChannelTests, SendBeforeTheFlowIsReadySendsNothing) {
    struct Row {
        const char* name;
        NetworkHost peer;
        std::uint16_t port;
    } rows[] = {
        {"no flow for port 0", loopback(), 0},
        {"a flow that never becomes ready", NetworkHost::named("nowhere.invalid"), 9},
    };
    for (const auto& row : rows) {
        // Each row has its own records, captured by reference; the channel is stopped at the end
        // of the row, before they are destroyed.
        Collected<StateTraceRecord> sent;
        auto channel = Channel::make(executor, platform::SystemContinuousClock::shared(),
                                     [&sent](const StateTraceRecord& record) { sent.add(record); });
        const NetworkHost peer = row.peer;
        const std::uint16_t port = row.port;
        runSync<void>(executor,
                      [=]() { return channel->prepareSender(testing::channelBinding(), kEpoch, loopback(), peer, port); });
        // Having no usable flow is not a set-up failure: the epoch stays open and the sends are
        // what gets refused.
        EXPECT_EQ(epochOf(channel), kEpoch) << row.name << ": the epoch and key are set up";
        EXPECT_FALSE(runSync<bool>(executor, [=]() { return channel->send(kEpoch, 480); })) << row.name;
        EXPECT_FALSE(runSync<bool>(executor, [=]() { return channel->senderReady(); })) << row.name;
        auto records = sent.values();
        ASSERT_FALSE(records.empty()) << row.name;
        // senderReady() was asked after send(), so this also shows that the question itself leaves
        // no trace.
        EXPECT_EQ(records.back().event, "send.ignored") << row.name;
        EXPECT_EQ(records.back().reason, "notReadyOrInFlight") << row.name;
        EXPECT_EQ(records.back().context.epoch, std::to_string(kEpoch)) << row.name;
        runSync<void>(executor, [=]() { return channel->stop(std::nullopt); });
    }
}

// Reports come only from the peer's host: an authentic flow from another address of this machine is never
// read, and the peer's own flow binds afterwards.
TEST_F(SpeakerProgressChannelTests, AFlowFromAnotherHostIsNeverRead) {
    const std::uint16_t port = receive();
    auto stranger = Channel::make(executor, platform::SystemContinuousClock::shared(), [](const StateTraceRecord&) {});
    runSync<void>(executor, [=]() {
        // Key, epoch and target port are all right and the source address alone differs, so
        // nothing else can explain a refusal.
        return stranger->prepareSender(testing::channelBinding(), kEpoch, NetworkHost::parse("127.0.0.2"), loopback(),
                                       port);
    });
    // True means just that the datagram left the sender; it says nothing about the receiver having
    // read it.
    ASSERT_TRUE(eventually([&] { return runSync<bool>(executor, [=]() { return stranger->send(kEpoch, 5); }); }));
    prepareSender(port);
    sendWhenFree(480);
    ASSERT_TRUE(eventually([&] { return values.size() >= 1; }));
    // The stranger's report would also carry epoch 6 and counter 1, but with 5 played. Comparing
    // the whole list shows that it neither arrived nor used up the counter.
    EXPECT_EQ(values.values(), (std::vector<SpeakerProgressSnapshot>{{kEpoch, 1, 480}}));
    EXPECT_EQ(count("incoming.accepted"), 1u);
    runSync<void>(executor, [=]() { return stranger->stop(std::nullopt); });
}

} // namespace
} // namespace jorvale
