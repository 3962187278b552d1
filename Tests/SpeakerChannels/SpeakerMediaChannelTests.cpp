/*
 * Runs a sending and a receiving channel against each other over loopback UDP and checks what is
 * delivered, counted, refused and reported. The receiver is usually prepared first, because the
 * port it returns is where the sender must send, either directly or through a relay that drops,
 * holds or records datagrams on the way. Packets mostly go out one at a time, the receiver's
 * callback gathers them in a shared list, and the tests poll that list and the channels'
 * statistics until the expected state appears. The receiver lives on a clock moved by hand, the
 * sender on the system clock.
 */
#include "Shared/Networking/SpeakerMediaChannel.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <set>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/ManualClock.h"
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
using Channel = SpeakerMediaChannel;

// Default epoch of the packets, the sender and the receiver, which have to agree; tests that need
// a foreign or fresh epoch add to it.
constexpr std::uint64_t kEpoch = 21;
// 3,000-byte encodings: three data fragments and the repair, four datagrams per packet.
constexpr std::size_t kEncoding = 3'000;
// Lets a relay turn a datagram's running index into a packet and a position: index 14 is packet 14
// / 4 = 3, position 14 % 4 = 2. A change of kEncoding that alters the number of fragments breaks
// this arithmetic.
constexpr std::size_t kDatagramsPerPacket = 4;

NetworkHost loopback() { return NetworkHost::parse("127.0.0.1"); }

class SpeakerMediaChannelTests : public ::testing::Test {
protected:
    // The receiving side's time stands still until a test moves it: its reordering gap and fragment
    // windows then never pass on their own, however slowly a loaded machine delivers the datagrams.
    platform::ManualClock receiverClock;
    asio::thread_pool pool{3};
    asio::any_io_executor executor = pool.get_executor();
    // Both loss lists are filled by the channels' handlers and read by the test body, so every
    // access takes the mutex.
    std::vector<std::pair<std::uint64_t, std::string>> pathLosses;
    std::vector<Channel::SendLoss> sendLosses;
    std::mutex mutex;
    std::shared_ptr<Channel> receiver;
    std::shared_ptr<Channel> sender;
    Collected<ALACAudioPacket> delivered;
    // Supplies the receiver's flows and lets a test make the ready ones fail.
    testing::WatchedFlows receiverFlows;

    // Both channels are given the same handlers, so an entry in the loss lists does not tell which
    // channel reported it.
    void SetUp() override {
        Channel::Handlers handlers;
        handlers.onReceivePathLost = [this](std::uint64_t epoch, const std::string& reason) {
            std::lock_guard lock(mutex);
            pathLosses.emplace_back(epoch, reason);
        };
        handlers.onSendLoss = [this](const Channel::SendLoss& loss) {
            std::lock_guard lock(mutex);
            sendLosses.push_back(loss);
        };
        receiver = Channel::make(executor, receiverClock, handlers, receiverFlows.source());
        sender = Channel::make(executor, platform::SystemContinuousClock::shared(), handlers);
    }
    // The order matters: stop runs a coroutine on the pool, so both channels are stopped while its
    // threads still take work, and the join comes last. The handlers capture this, so the pool has
    // to be finished before the members go away. Some tests have already stopped the sender, so
    // stopping twice must do no harm.
    void TearDown() override {
        stop(receiver, std::nullopt);
        stop(sender, std::nullopt);
        testing::drainNetworkRuntime();
        pool.join();
    }

    // Builds a request that tests adjust before preparing: fragmented, with reassembly outside the
    // socket receiver and no bound interface. Its packet callback writes to this fixture, which
    // therefore has to outlive the receiver's work.
    Channel::ReceiverRequest receiverRequest(std::uint64_t epoch = kEpoch) {
        Channel::ReceiverRequest r;
        r.epoch = epoch;
        r.exporter = testing::channelBinding();
        r.local = loopback();
        r.peer = loopback();
        r.ingressPacketCapacity = 12;
        r.fragmented = true;
        r.socketFragmentReassembly = false;
        r.onPacket = [this](ALACAudioPacket packet) -> asio::awaitable<void> {
            delivered.add(std::move(packet));
            co_return;
        };
        return r;
    }
    // Returns the port on which the receiver takes datagrams. An error thrown by the channel
    // reaches the caller, which the refusal tests depend on.
    std::uint16_t prepareReceiver(Channel::ReceiverRequest request) {
        auto channel = receiver;
        return runSync<std::uint16_t>(executor, [channel, request]() { return channel->prepareReceiver(request); });
    }
    void prepareSender(std::uint16_t port, std::uint64_t epoch = kEpoch, bool fragmented = true) {
        Channel::SenderRequest r{epoch, testing::channelBinding(), loopback(), loopback(), port, fragmented};
        // The coroutine's lambda gets its own shared pointer, so it does not depend on the member,
        // which one test replaces.
        auto channel = sender;
        runSync<void>(executor, [channel, r]() { return channel->prepareSender(r); });
    }
    // Waits for the verdict on the packet, not for its datagrams to leave; a caller that needs the
    // send to be complete polls inFlight afterwards.
    Channel::Submission submit(ALACAudioPacket packet, std::optional<Instant> expiresAt = std::nullopt) {
        auto channel = sender;
        return runSync<Channel::Submission>(
            executor, [channel, packet, expiresAt]() { return channel->submit(packet, expiresAt); });
    }
    // Each call fetches a new snapshot, so counters that must be consistent with each other are
    // read from one result.
    Channel::Statistics statistics(const std::shared_ptr<Channel>& channel) {
        return runSync<Channel::Statistics>(executor, [channel]() { return channel->statistics(); });
    }
    // Without an epoch the channel stops whatever it has open; with one it stops only if that
    // epoch is the current one.
    void stop(const std::shared_ptr<Channel>& channel, std::optional<std::uint64_t> epoch) {
        runSync<void>(executor, [channel, epoch]() { return channel->stop(epoch); });
    }
    // Submits packets 0 ..< count one at a time, waiting for each send to complete.
    void stream(std::size_t count, std::size_t encoding = kEncoding, std::uint16_t frames = 960) {
        // The index starts at 0 in each call, yet delivery shows a continuing sequence: two calls
        // of stream(2) give 0, 1, 2, 3, because the sender numbers the packets itself.
        for (std::size_t i = 0; i < count; ++i) {
            // A failed assertion returns from this helper only; the calling test goes on to its
            // own checks.
            ASSERT_EQ(submit(testing::speakerPacket(kEpoch, i, encoding, frames)), Channel::Submission::sent) << i;
            ASSERT_TRUE(eventually([&] { return statistics(sender).inFlight == 0; }));
        }
    }
    // Keeps the order of delivery and does not sort, so comparing the result checks the order as
    // well as the set of packets.
    std::vector<std::uint32_t> deliveredSequences() {
        std::vector<std::uint32_t> out;
        for (const auto& p : delivered.values()) out.push_back(p.sequence);
        return out;
    }
};

// Puts single lost fragments, a swap and a wholly lost packet into one stream of ten. The relay
// decides by running index, so the datagrams have to reach it in sending order, four to a packet.
TEST_F(SpeakerMediaChannelTests, LoopbackRepairsReordersAndCountsLoss) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    // Packet p loses data fragment p % 3; packets 5 and 6 swap places; packet 8 is lost whole.
    std::vector<UDPRelay::Datagram> held;
    // held is declared before the relay, so it outlives the handler that refers to it.
    UDPRelay relay(port, [&held](std::size_t index, UDPRelay::Datagram datagram) {
        const std::size_t packet = index / kDatagramsPerPacket;
        const std::size_t position = index % kDatagramsPerPacket;
        std::vector<UDPRelay::Datagram> out;
        // Since packet % 3 is at most 2, position 3, the repair, is not dropped from a surviving
        // packet. Each of these is short of exactly one data fragment, which the repair can
        // replace: packet 7 loses position 7 % 3 = 1.
        if (packet == 8 || position == packet % 3) return out;
        if (packet == 5) {
            held.push_back(std::move(datagram));
            return out;
        }
        out.push_back(std::move(datagram));
        // Packet 6 loses position 0, so position 3 is its last datagram. The three held datagrams
        // of packet 5 follow it, which makes packet 6 complete before packet 5.
        if (packet == 6 && position == 3) {
            out.insert(out.end(), held.begin(), held.end());
            held.clear();
        }
        return out;
    });
    prepareSender(relay.port());
    stream(10);
    // Packet 5 arrives right after 6 and is in time, as the receiver's clock has not moved; packet 9 waits
    // behind the lost packet 8 until the gap wait has passed.
    ASSERT_TRUE(eventually([&] { return delivered.size() == 8 && statistics(receiver).received == 9; }))
        << delivered.size();
    // Moved only once nine packets have been received. An earlier step could end the wait for
    // packet 5 or the window of a packet whose fragments are still arriving.
    receiverClock.advance(Duration::seconds(1));
    ASSERT_TRUE(eventually([&] { return delivered.size() == 9; })) << delivered.size();
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 9}));
    for (const auto& packet : delivered.values()) {
        // Whole packets are compared, so a fragment rebuilt from the repair has to match the
        // original in content, not just let the packet through.
        EXPECT_EQ(packet, [&] {
            auto expected = testing::speakerPacket(kEpoch, packet.sequence, kEncoding);
            expected.sequence = packet.sequence;
            return expected;
        }()) << "packet " << packet.sequence << " arrives intact";
    }
    Channel::Statistics s = statistics(receiver);
    // Packets 0 to 7 and 9 each lacked one data fragment and were rebuilt. Packet 8 counts as
    // missing instead, and packet 5 as the one reordered.
    EXPECT_EQ(s.repaired, 9);
    EXPECT_EQ(s.missing, 1u);
    EXPECT_EQ(s.reordered, 1u);
    EXPECT_EQ(s.authRejected, 0u);
    Channel::Statistics t = statistics(sender);
    EXPECT_EQ(t.submitted, 10u);
    // Losses inside the relay do not show at the sender: its own sends succeeded, so nothing
    // counts as a drop.
    EXPECT_EQ(t.transportDrops, 0u);
}

// Repeats the repair of a lost fragment with reassembly done at the socket, and checks that
// rejected datagrams are still counted there.
TEST_F(SpeakerMediaChannelTests, SocketReassemblyRepairsAndCountsRejections) {
    auto request = receiverRequest();
    request.socketFragmentReassembly = true;
    const std::uint16_t port = prepareReceiver(request);
    std::uint16_t spoofPort = 0;
    int spoof = UDPRelay::bindLoopback(&spoofPort);
    UDPRelay::sendTo(spoof, port, UDPRelay::Datagram(90, 0x01));  // an unverified flow first: kept, counted
    UDPRelay relay(port, [](std::size_t index, UDPRelay::Datagram datagram) {
        std::vector<UDPRelay::Datagram> out;
        if (index % kDatagramsPerPacket != 1) out.push_back(std::move(datagram));  // every packet loses chunk 1
        return out;
    });
    prepareSender(relay.port());
    stream(4);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 4; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    relay.forward(UDPRelay::Datagram(100, 0x02));  // a bad datagram on the bound flow
    // One rejection is the 90-byte datagram sent before the stream, the other the 100-byte one
    // sent through the relay, whose source port the receiver already accepts.
    ASSERT_TRUE(eventually([&] { return statistics(receiver).authRejected == 2; })) << statistics(receiver).authRejected;
    EXPECT_EQ(statistics(receiver).repaired, 4);
    stream(1);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 5; })) << "the bad datagram did not end the flow";
    ::close(spoof);
}

// The relay passes everything on and keeps copies, so the test can alter and replay datagrams that
// were once genuine.
TEST_F(SpeakerMediaChannelTests, RefusesTamperedTruncatedReplayedForeignAndWrongEpochDatagrams) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    std::vector<UDPRelay::Datagram> seen;
    std::mutex seenMutex;
    UDPRelay relay(port, [&](std::size_t, UDPRelay::Datagram datagram) {
        std::lock_guard lock(seenMutex);
        // The copy has to be taken before the datagram is moved into the returned list.
        seen.push_back(datagram);
        return std::vector<UDPRelay::Datagram>{std::move(datagram)};
    });
    prepareSender(relay.port());
    stream(2);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 2; }));

    // A second sender of another epoch under the same binding: authentic for its own epoch only.
    auto foreign = Channel::make(executor);
    Channel::SenderRequest other{kEpoch + 1, testing::channelBinding(), loopback(), loopback(), relay.port(), true};
    runSync<void>(executor, [foreign, other]() { return foreign->prepareSender(other); });
    ASSERT_EQ(runSync<Channel::Submission>(executor, [foreign]() {
                  return foreign->submit(testing::speakerPacket(kEpoch + 1, 2, kEncoding), std::nullopt);
              }),
              Channel::Submission::sent);
    // Two packets of our epoch and one of the other make 3 * 4 = 12 datagrams, so the foreign
    // packet has reached the relay in full before the altered ones follow.
    ASSERT_TRUE(eventually([&] { return relay.seen() == 12; }));

    std::vector<UDPRelay::Datagram> first;
    {
        std::lock_guard lock(seenMutex);
        // The first four datagrams recorded are packet 0: three data fragments and the repair.
        first.assign(seen.begin(), seen.begin() + 4);
    }
    UDPRelay::Datagram tampered = first[1];
    // Flips a single bit and leaves the length alone, while the truncated copy loses its last five
    // bytes, so content and length are tried separately.
    tampered[40] ^= 0x10;
    UDPRelay::Datagram truncated(first[2].begin(), first[2].end() - 5);
    for (const auto& d : {tampered, truncated}) relay.forward(d);
    for (const auto& d : first) relay.forward(d);  // replay of packet 0: terminal or late, never delivered again
    // Nothing waits for the replays to be handled; if one had been delivered, the list of
    // sequences below would show packet 0 twice.
    const std::size_t before = delivered.size();
    stream(1);  // packet 2 of our epoch still flows after all of it (numbered 2 by the sender)
    ASSERT_TRUE(eventually([&] { return delivered.size() == before + 1; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2}));
    Channel::Statistics s = statistics(receiver);
    // The four replayed datagrams are genuine and so are not among the six rejections.
    EXPECT_EQ(s.authRejected, 4u + 2u) << "four datagrams of the other epoch, the tampered and the truncated one";
    runSync<void>(executor, [foreign]() { return foreign->stop(std::nullopt); });
}

// The garbage comes from the peer's own host address, so the source host alone cannot tell it from
// the real flow; the content has to decide.
TEST_F(SpeakerMediaChannelTests, SpoofedSourceCannotTakeOrEndTheFlow) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    std::uint16_t spoofPort = 0;
    int spoof = UDPRelay::bindLoopback(&spoofPort);
    // Before the real flow: garbage from another source port of the peer's host.
    for (int i = 0; i < 8; ++i) UDPRelay::sendTo(spoof, port, UDPRelay::Datagram(200, std::uint8_t(i)));
    // Waiting for all eight refusals makes sure the garbage was handled before the real sender
    // starts, so it had the chance to take the flow first.
    ASSERT_TRUE(eventually([&] { return statistics(receiver).authRejected == 8; }));
    prepareSender(port);
    stream(3);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 3; }));
    // During the flow: more garbage, from the spoofing port and a fresh one.
    for (int i = 0; i < 8; ++i) UDPRelay::sendTo(spoof, port, UDPRelay::Datagram(300, 0xEE));
    std::uint16_t otherPort = 0;
    int other = UDPRelay::bindLoopback(&otherPort);
    // The garbage sent during the flow is not counted here; the test asks only that packets 3 and
    // 4 still arrive and that no path loss is recorded.
    UDPRelay::sendTo(other, port, UDPRelay::Datagram(100, 0xAA));
    stream(2);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 5; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    Channel::Statistics s = statistics(receiver);
    EXPECT_TRUE(s.receiving);
    EXPECT_EQ(s.pathLosses, 0u);
    ::close(spoof);
    ::close(other);
}

// Ends the accepted flow from the receiver's side and checks that the loss is reported once, with
// its epoch and reason, while the epoch itself stays open.
TEST_F(SpeakerMediaChannelTests, FailedFlowIsReportedAndANewFlowTakesOver) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    prepareSender(port);
    stream(2);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 2; }));
    ASSERT_EQ(receiverFlows.failReadyFlows(), 1u) << "the bound flow alone is open";
    // The report arrives through a handler, so the list is polled, with the mutex taken afresh on
    // each try.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return pathLosses.size() == 1;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(pathLosses.front(), (std::pair<std::uint64_t, std::string>{kEpoch, "flowEnded"}));
    }
    // Neither side is prepared again. The sender's numbering goes on, so the new flow starts with
    // packet 2.
    stream(2);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 4; })) << "the peer's next flow binds instead of a deaf epoch";
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(statistics(receiver).pathLosses, 1u);
}

// Takes submit through its refusals one after the other and then streams, to show that none of
// them used up a sequence number.
TEST_F(SpeakerMediaChannelTests, SubmitRulesAndSequenceNumbers) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    EXPECT_EQ(submit(testing::speakerPacket(kEpoch, 0, kEncoding)), Channel::Submission::dropped) << "before prepare";
    // A packet refused because no sender is prepared does not count as a transport drop.
    EXPECT_EQ(statistics(sender).transportDrops, 0u);
    prepareSender(port);
    EXPECT_EQ(submit(testing::speakerPacket(kEpoch + 1, 0, kEncoding)), Channel::Submission::dropped) << "other epoch";
    const Instant now = platform::SystemContinuousClock::shared().now();
    // The expiry is a moment just read from the sender's own clock, so it has been reached by the
    // time the packet is looked at, without any waiting.
    EXPECT_EQ(submit(testing::speakerPacket(kEpoch, 0, kEncoding), now), Channel::Submission::expired);
    auto unsealable = testing::speakerPacket(kEpoch, 0, kEncoding);
    unsealable.rate = 44'100;
    EXPECT_EQ(submit(unsealable), Channel::Submission::dropped);
    // The count was 0 before, so this also shows that the packet of the other epoch and the
    // expired one were not counted; only the packet that could not be sealed was.
    EXPECT_EQ(statistics(sender).transportDrops, 1u);
    stream(3);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 3; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2})) << "refused and expired packets leave no gap";
    stop(sender, std::nullopt);
    EXPECT_EQ(submit(testing::speakerPacket(kEpoch, 3, kEncoding)), Channel::Submission::dropped) << "after stop";
}

TEST_F(SpeakerMediaChannelTests, FourPacketsInFlightAtMost) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    prepareSender(port);
    auto channel = sender;
    // Five submissions inside one strand turn: no completion can arrive in between.
    auto results = runSync<std::vector<Channel::Submission>>(executor, [channel]() -> asio::awaitable<std::vector<Channel::Submission>> {
        // Results are gathered inside the coroutine and handed back as one list, because waiting
        // for each submission from the test thread would give sends time to complete.
        std::vector<Channel::Submission> out;
        // The inner coroutine reads channel and out through this lambda object, so both the lambda
        // and out have to live until the await below has finished. As locals of the awaiting
        // coroutine they do.
        auto body = [channel, &out]() -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) out.push_back(co_await channel->submit(testing::speakerPacket(kEpoch, i, kEncoding), std::nullopt));
        };
        co_await channel->onStrand(body());
        co_return out;
    });
    EXPECT_EQ(results, (std::vector<Channel::Submission>{Channel::Submission::sent, Channel::Submission::sent,
                                                         Channel::Submission::sent, Channel::Submission::sent,
                                                         Channel::Submission::dropped}));
    auto s = statistics(sender);
    // The fifth packet counts twice: as a busy drop and within the total of transport drops.
    EXPECT_EQ(s.busyDrops, 1u);
    EXPECT_EQ(s.transportDrops, 1u);
    ASSERT_TRUE(eventually([&] { return statistics(sender).inFlight == 0; }));
    // Packet 4, refused a moment ago, is accepted once the in-flight count is back at 0, so the
    // limit holds back only while sends are pending.
    EXPECT_EQ(submit(testing::speakerPacket(kEpoch, 4, kEncoding)), Channel::Submission::sent);
}

TEST_F(SpeakerMediaChannelTests, SendErrorsReachLossAccounting) {
    std::uint16_t deadPort = 0;
    ::close(UDPRelay::bindLoopback(&deadPort));  // nobody listens there: the kernel answers port unreachable
    prepareSender(deadPort);
    for (int i = 0; i < 6; ++i) {
        // The verdict is ignored on purpose. The error for one datagram can come back on a later
        // socket call, so it is not fixed which of the six packets is lost, and the check below
        // sets only a lower limit.
        submit(testing::speakerPacket(kEpoch, i, kEncoding));
        ASSERT_TRUE(eventually([&] { return statistics(sender).inFlight == 0; }));
    }
    Channel::Statistics s = statistics(sender);
    EXPECT_GE(s.lostPackets, 1u);
    // Each packet here holds 960 frames, so two lost packets would give 1920 lost frames.
    EXPECT_EQ(s.lostFrames, s.lostPackets * 960);
    EXPECT_EQ(s.transportDrops, s.lostPackets);
    std::lock_guard lock(mutex);
    // The handler is called once for each lost packet, so its list and the counter have to agree.
    ASSERT_EQ(sendLosses.size(), s.lostPackets);
    EXPECT_EQ(sendLosses.front().epoch, kEpoch);
    EXPECT_EQ(sendLosses.front().frames, 960u);
}

TEST_F(SpeakerMediaChannelTests, PreparationRefusals) {
    // A refusal to provoke and the exact text expected from it; the text is compared whole, so
    // rewording a message breaks the row.
    struct Row {
        const char* name;
        std::function<void()> act;
        std::string message;
    } rows[] = {
        {"port 0", [&] { prepareSender(0); }, "媒体数据报端口不合法"},
        {"short binding",
         [&] {
             // Thirty-one bytes, so the material is refused for its length and not for being
             // absent.
             Channel::SenderRequest r{kEpoch, std::vector<std::uint8_t>(31, 1), loopback(), loopback(), 9, true};
             auto channel = sender;
             runSync<void>(executor, [channel, r]() { return channel->prepareSender(r); });
         },
         "媒体数据报密钥材料不合法"},
        {"empty binding on the receiving side",
         [&] {
             auto request = receiverRequest(kEpoch + 5);
             request.exporter.clear();
             prepareReceiver(request);
         },
         "媒体数据报密钥材料不合法"},
    };
    for (const auto& row : rows) {
        // Only MicError counts as a refusal. Returning normally is reported as a failure, and an
        // exception of another type ends the test.
        try {
            row.act();
            ADD_FAILURE() << row.name << ": no error";
        } catch (const MicError& error) {
            EXPECT_EQ(error.message(), row.message) << row.name;
        }
    }
    // A refused preparation leaves no epoch open on the receiver.
    EXPECT_FALSE(statistics(receiver).epoch);
}

TEST_F(SpeakerMediaChannelTests, RetiredEpochIsNeverPreparedAgain) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    EXPECT_NE(port, 0);
    stop(receiver, kEpoch + 1);
    EXPECT_TRUE(statistics(receiver).epoch) << "a stop for another epoch changes nothing";
    // Stopping without naming an epoch closes the current one and retires it.
    stop(receiver, std::nullopt);
    EXPECT_FALSE(statistics(receiver).epoch);
    try {
        // The same request succeeded at the start of the test, so only the retired epoch can be
        // the reason for the refusal.
        prepareReceiver(receiverRequest());
        ADD_FAILURE() << "reopened a retired epoch";
    } catch (const MicError& error) {
        EXPECT_EQ(error.message(), "扬声器时段已结束，不能重新打开");
    }
    EXPECT_NE(prepareReceiver(receiverRequest(kEpoch + 1)), 0) << "a new epoch opens";
}

TEST_F(SpeakerMediaChannelTests, WholePacketDatagramsWithoutFragmentation) {
    auto request = receiverRequest();
    // Both sides have to be told the same: the receiver here, the sender through the last argument
    // of prepareSender.
    request.fragmented = false;
    const std::uint16_t port = prepareReceiver(request);
    prepareSender(port, kEpoch, false);
    // Uses 600-byte encodings of 120 frames instead of the 3,000-byte default, as each packet has
    // to travel in a datagram of its own.
    stream(3, 600, 120);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 3; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2}));
}

// A sender made on the session's strand seals and sends a packet submitted from that strand in place: work
// posted to the strand just before the submission runs only after it. A sender on a strand of its own hops
// there and back, so that work runs first. Both deliver their packets.
TEST_F(SpeakerMediaChannelTests, ASenderOnTheSessionsStrandSubmitsFromItInPlace) {
    // A strand over the fixture's pool: work on it does not overlap, which gives the order of
    // posted work and submission a meaning.
    const platform::Actor::Strand session = asio::make_strand(executor);
    // The sender made in SetUp is replaced below, so it is stopped first; TearDown will reach only
    // the last one assigned.
    stop(sender, std::nullopt);
    for (const bool sharesStrand : {true, false}) {
        SCOPED_TRACE(sharesStrand ? "the session's strand" : "a strand of its own");
        // One epoch per sender: the receiver keeps to the first flow of an epoch.
        const std::uint64_t epoch = sharesStrand ? kEpoch : kEpoch + 1;
        const std::uint16_t port = prepareReceiver(receiverRequest(epoch));
        // The first sender is handed the strand itself, the second the plain pool executor, and
        // that is the only difference in how the two are made.
        sender = sharesStrand ? Channel::make(session) : Channel::make(executor);
        prepareSender(port, epoch);
        auto channel = sender;
        const std::size_t before = delivered.size();
        struct Turn {
            Channel::Submission submission = Channel::Submission::dropped;
            bool postedWorkRanFirst = false;
        };
        const Turn turn = runSync<Turn>(session, [channel, epoch]() -> asio::awaitable<Turn> {
            // Shared because in the in-place case the posted work may run after this coroutine has
            // ended. A plain bool is enough, as it is written and read on the same strand.
            auto ran = std::make_shared<bool>(false);
            const asio::any_io_executor here = co_await asio::this_coro::executor;
            // post queues the work and does not run it on the spot, so it can start only once this
            // coroutine gives up the strand.
            asio::post(here, [ran] { *ran = true; });
            Turn out;
            out.submission = co_await channel->submit(testing::speakerPacket(epoch, 0, kEncoding), std::nullopt);
            // Read directly after the submission; a further suspension in between would let the
            // posted work run and make the flag true in both cases.
            out.postedWorkRanFirst = *ran;
            co_return out;
        });
        EXPECT_EQ(turn.submission, Channel::Submission::sent);
        EXPECT_EQ(turn.postedWorkRanFirst, !sharesStrand);
        ASSERT_TRUE(eventually([&] { return delivered.size() == before + 1; }));
        ASSERT_TRUE(eventually([&] { return statistics(sender).inFlight == 0; }));
        // Stopped only after the packet has been delivered and the send is complete, so the stop
        // cannot cut off what is being checked.
        stop(sender, std::nullopt);
    }
}

TEST_F(SpeakerMediaChannelTests, InterfaceBoundReceiverAndItsFallbacks) {
    const std::uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // The first row meets the conditions for a socket bound to the interface; each later row
    // changes one of them and is expected not to get it.
    struct Row {
        const char* name;
        std::optional<std::uint32_t> interface;
        NetworkHost local;
        bool fragmented;
        bool bounded;
    } rows[] = {
        {"bound to lo", lo, loopback(), true, true},
        {"interface 0", 0u, loopback(), true, false},
        {"local host by name", lo, NetworkHost::named("localhost"), true, false},
        {"not fragmented", lo, loopback(), false, false},
    };
    std::uint64_t epoch = 100;
    // Each row takes a new epoch, 101 to 104, since one that has ended cannot be opened again.
    for (const auto& row : rows) {
        auto request = receiverRequest(++epoch);
        request.boundedInterface = row.interface;
        request.local = row.local;
        request.fragmented = row.fragmented;
        if (row.local.kind == NetworkHost::Kind::name) {
            // The listener path needs a numeric host: the fallback itself then fails cleanly.
            EXPECT_ANY_THROW(prepareReceiver(request)) << row.name;
            // The row before left its epoch open, so this also shows that a failed preparation
            // does not leave the earlier epoch running.
            EXPECT_FALSE(statistics(receiver).epoch) << row.name;
            continue;
        }
        // No stop comes in between: preparing a new epoch takes over from the one the previous row
        // left open.
        prepareReceiver(request);
        EXPECT_EQ(statistics(receiver).bounded, row.bounded) << row.name;
    }
    // A fragmented stream through the bound socket.
    auto request = receiverRequest(kEpoch + 50);
    // The epoch is 21 + 50 = 71, lower than those of the rows above, so a new epoch has to be
    // unused but need not be higher.
    request.boundedInterface = lo;
    const std::uint16_t port = prepareReceiver(request);
    ASSERT_TRUE(statistics(receiver).bounded);
    Channel::SenderRequest r{kEpoch + 50, testing::channelBinding(), loopback(), loopback(), port, true};
    auto channel = sender;
    runSync<void>(executor, [channel, r]() { return channel->prepareSender(r); });
    // The stream helper is fixed to kEpoch, so the packets of this epoch are submitted by hand,
    // with the same wait after each.
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(submit(testing::speakerPacket(kEpoch + 50, i, kEncoding)), Channel::Submission::sent);
        ASSERT_TRUE(eventually([&] { return statistics(sender).inFlight == 0; }));
    }
    ASSERT_TRUE(eventually([&] { return delivered.size() == 3; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2}));
}

// Sends packets 0 ..< count of 480 frames through a second channel of this host with the peer's binding and
// epoch, waiting for each send.
void streamFromASecondSocket(asio::any_io_executor executor, NetworkHost local, std::uint16_t port,
                             std::size_t count) {
    // A channel of its own sends from a socket of its own, and so from another source port,
    // although its datagrams are authentic.
    auto second = Channel::make(executor);
    Channel::SenderRequest r{kEpoch, testing::channelBinding(), std::move(local), loopback(), port, true};
    runSync<void>(executor, [second, r]() { return second->prepareSender(r); });
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runSync<Channel::Submission>(executor, [second, i]() {
                      // 480 frames instead of 960 mark these packets, so a test can tell from a
                      // delivered packet which socket it came from.
                      return second->submit(testing::speakerPacket(kEpoch, i, kEncoding, 480), std::nullopt);
                  }),
                  Channel::Submission::sent);
        ASSERT_TRUE(eventually([&] {
            return runSync<Channel::Statistics>(executor, [second]() { return second->statistics(); }).inFlight == 0;
        }));
    }
    runSync<void>(executor, [second]() { return second->stop(std::nullopt); });
}

// The bound socket keeps to the source port of the first authentic fragment: authentic fragments of the same
// epoch from another socket of the peer's host are ignored, uncounted, and the first flow goes on.
TEST_F(SpeakerMediaChannelTests, TheBoundReceiverKeepsToTheFirstSourcePort) {
    auto request = receiverRequest();
    request.boundedInterface = if_nametoindex("lo");
    const std::uint16_t port = prepareReceiver(request);
    ASSERT_TRUE(statistics(receiver).bounded);
    prepareSender(port);
    // Three packets are delivered first, so the source port is settled before the second socket
    // speaks.
    stream(3);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 3; }));
    streamFromASecondSocket(executor, loopback(), port, 4);  // its packet 3 would be new to the receiver
    stream(1);                                                // the first flow's packet 3
    // At least four, so that a wrongly accepted extra packet can show up in the comparison of
    // sequences.
    ASSERT_TRUE(eventually([&] { return delivered.size() >= 4; }));
    EXPECT_EQ(deliveredSequences(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // Both sockets send an authentic packet 3, so the sequence alone would not reveal a mix-up;
    // the frame count does.
    EXPECT_EQ(delivered.values().back().frameCount, 960u) << "packet 3 came from the second socket";
    EXPECT_EQ(statistics(receiver).authRejected, 0u);
}

// Flows come only from the peer's host: an authentic flow from another address of this machine is refused
// and counted, and the peer's own flow is taken afterwards.
TEST_F(SpeakerMediaChannelTests, AFlowFromAnotherHostIsRefusedAndCounted) {
    const std::uint16_t port = prepareReceiver(receiverRequest());
    streamFromASecondSocket(executor, NetworkHost::parse("127.0.0.2"), port, 1);
    ASSERT_TRUE(eventually([&] { return statistics(receiver).foreignFlows >= 1; }));
    prepareSender(port);
    stream(1);
    ASSERT_TRUE(eventually([&] { return delivered.size() == 1; }));
    // The refused flow carried a packet of 480 frames, so 960 shows that this one came from the
    // peer.
    EXPECT_EQ(delivered.values().front().frameCount, 960u);
    // Each datagram after a refusal offers a new flow, refused in turn.
    EXPECT_LE(statistics(receiver).foreignFlows, kDatagramsPerPacket);
}

} // namespace
} // namespace jorvale
