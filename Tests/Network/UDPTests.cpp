/*
 * Exercises the UDP listener, outgoing flows, the interface-bound socket and NetworkHost parsing,
 * with real sockets on loopback. A Peer plays the far end with blocking calls on the test's
 * thread, while the fixture's runner thread serves the executor that flows and listeners are
 * started on. Handlers may run on another thread, so results come back through promises, atomics
 * or containers under a mutex, and eventually() polls for the rest. Each started object is handed
 * to track(), and TearDown waits for their release before it stops the queue.
 */
#include "Platform/Network/UDPListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "Platform/Network/InterfaceBoundUDPSocket.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Network/UDPConnection.h"

namespace jorvale::platform {
namespace {

// Polls every 2 ms on the calling thread. The condition may run many times and has to take
// whatever lock its data needs.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// A plain loopback socket playing the other end.
struct Peer {
    int fd = -1;
    std::uint16_t port = 0;
    Peer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The address was bound with port 0, so the kernel picked a free port and only getsockname
        // can tell which. Tests running side by side do not collide.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // A datagram that never comes costs two seconds and gives an empty result instead of
        // hanging the test.
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Peer() { ::close(fd); }
    void sendTo(std::uint16_t to, std::vector<std::uint8_t> bytes) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::vector<std::uint8_t> receive() const {
        // Larger than the 1,200-byte datagrams the tests send, so recv does not cut them. A
        // timeout or an error yields an empty vector.
        std::vector<std::uint8_t> buffer(2'000);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buffer;
    }
};

UDPParameters loopbackParameters() {
    UDPParameters parameters;
    parameters.requiredLocalHost = NetworkHost::parse("127.0.0.1");
    return parameters;
}

class UDPTests : public ::testing::Test {
protected:
    asio::io_context queue;
    // Without this guard run() would return as soon as the queue had nothing to do. Members are
    // initialised in order of declaration, so queue and guard must stay above the thread that uses
    // them.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(queue);
    std::thread runner{[this] { queue.run(); }};

    // Every flow and listener started on `queue` holds a strand of it and may outlive the test's last
    // handle while the network runtime finishes the work it still holds (a posted close, an aborted read).
    // The queue must outlive them all: the fixture waits until the runtime lets go of each before it ends.
    std::mutex trackedMutex;
    // Weak pointers to void watch flows and listeners alike without keeping them alive.
    // New-connection handlers add to the list too, hence the mutex.
    std::vector<std::weak_ptr<void>> tracked;
    void track(const std::shared_ptr<void>& object) {
        std::lock_guard lock(trackedMutex);
        tracked.push_back(object);
    }
    bool allReleased() {
        std::lock_guard lock(trackedMutex);
        return std::all_of(tracked.begin(), tracked.end(), [](const auto& weak) { return weak.expired(); });
    }

    // Runs after the test body has dropped its local handles. The wait comes first because objects
    // finishing their work may still need a running queue; the join comes last, before the members
    // it uses are destroyed.
    void TearDown() override {
        EXPECT_TRUE(eventually(
            [&] { return allReleased(); }, std::chrono::seconds(30)))
            << "a flow or listener is still held after the test let go of it";
        work.reset();
        queue.stop();
        runner.join();
    }

    // What the completion of one send reports (called on whichever thread completes it).
    static std::optional<NetworkError> completionOf(const std::function<void(UDPConnection::SendCompletion)>& send) {
        // The completion must come exactly once: a second set_value would throw, and without a
        // first one get() waits for ever. That wait also keeps the promise alive for the lambda.
        std::promise<std::optional<NetworkError>> done;
        send([&done](std::optional<NetworkError> error) { done.set_value(error); });
        return done.get_future().get();
    }

    // Starts an outgoing flow on the queue; true once it is ready.
    bool startReady(const std::shared_ptr<UDPConnection>& flow) {
        track(flow);
        flow->start(queue.get_executor());
        return eventually([&] { return flow->state().state == UDPConnection::State::ready; });
    }

    std::vector<std::uint8_t> receiveOne(const std::shared_ptr<UDPConnection>& flow) {
        std::promise<std::vector<std::uint8_t>> done;
        flow->receive([&done](std::vector<std::uint8_t> bytes, std::optional<NetworkError> error) {
            // An error is turned into an empty vector, which is what the check on a cancelled flow
            // relies on.
            done.set_value(error ? std::vector<std::uint8_t>{} : std::move(bytes));
        });
        auto future = done.get_future();
        // Five seconds without a result marks the test as failed, but get() goes on waiting,
        // because the callback refers to the promise on this stack frame.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return future.get();
    }
};

TEST_F(UDPTests, ListenerMakesOneFlowPerSourceAndForgetsCancelledOnes) {
    auto listener = UDPListener::make(loopbackParameters());
    track(listener);
    std::mutex mutex;
    std::vector<std::shared_ptr<UDPConnection>> flows;
    listener->setNewConnectionHandler([&](std::shared_ptr<UDPConnection> flow) {
        track(flow);
        std::lock_guard lock(mutex);
        flows.push_back(flow);
    });
    listener->start(queue.get_executor());
    ASSERT_TRUE(listener->port());
    Peer a, b;
    // Three datagrams from two sources must make two flows, with {1} and {2} going to the same
    // one.
    a.sendTo(*listener->port(), {1});
    a.sendTo(*listener->port(), {2});
    b.sendTo(*listener->port(), {9});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return flows.size() == 2;
    }));
    std::shared_ptr<UDPConnection> fromA, fromB;
    // The flows are told apart by the sender's port, so the order in which they were announced
    // does not matter.
    for (auto& flow : flows) {
        (flow->remoteEndpoint()->port == a.port ? fromA : fromB) = flow;
    }
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->remoteEndpoint()->host, "127.0.0.1");
    // The datagrams that created the flows arrived before this start, so the receives below also
    // show that they are kept until then.
    fromA->start(queue.get_executor());
    fromB->start(queue.get_executor());
    EXPECT_EQ(receiveOne(fromA), std::vector<std::uint8_t>{1});
    EXPECT_EQ(receiveOne(fromA), std::vector<std::uint8_t>{2});
    EXPECT_EQ(receiveOne(fromB), std::vector<std::uint8_t>{9});

    // Replies leave from the listener's port, in batch order.
    fromA->sendBatch({{10}, {11}, {12}}, [](std::optional<NetworkError>) {});
    EXPECT_EQ(a.receive(), std::vector<std::uint8_t>{10});
    EXPECT_EQ(a.receive(), std::vector<std::uint8_t>{11});
    EXPECT_EQ(a.receive(), std::vector<std::uint8_t>{12});

    fromA->cancel();
    ASSERT_TRUE(eventually([&] { return fromA->state().state == UDPConnection::State::cancelled; }));
    EXPECT_TRUE(receiveOne(fromA).empty()) << "a cancelled flow receives nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the cancel reach the listener
    // Same source address and port as before: only a listener that has dropped the cancelled flow
    // announces a third one.
    a.sendTo(*listener->port(), {3});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return flows.size() == 3;
    })) << "a new flow for the same source after the old one was cancelled";
    listener->cancel();
    EXPECT_EQ(listener->state().state, UDPListener::State::cancelled);
    // The test never cancels fromB itself; cancelling the listener has to reach the flows it made.
    EXPECT_TRUE(eventually([&] { return fromB->state().state == UDPConnection::State::cancelled; }));
}

// A listener given a socket queue of its own is read there, not on the network thread: its datagram waits
// while that queue does not run, though the network thread has read a later datagram of another listener.
TEST_F(UDPTests, AListenerWithASocketQueueOfItsOwnIsReadOnlyThere) {
    asio::io_context own;
    // Nothing runs this context until the thread further down starts; the guard then keeps its
    // run() from returning while idle.
    auto ownWork = asio::make_work_guard(own);
    UDPParameters parameters = loopbackParameters();
    parameters.socketQueue = own.get_executor();
    auto mine = UDPListener::make(parameters);
    auto other = UDPListener::make(loopbackParameters());
    track(mine);
    track(other);
    std::atomic<int> mineFlows{0};
    std::atomic<int> otherFlows{0};
    mine->setNewConnectionHandler([&](std::shared_ptr<UDPConnection> flow) {
        track(flow);
        ++mineFlows;
    });
    other->setNewConnectionHandler([&](std::shared_ptr<UDPConnection> flow) {
        track(flow);
        ++otherFlows;
    });
    mine->start(queue.get_executor());
    other->start(queue.get_executor());
    Peer peer;
    // The order matters: this datagram is sent before the other listener's, so once that one has
    // been delivered, a shared reader would have had the chance to take this one too.
    peer.sendTo(*mine->port(), {7});
    peer.sendTo(*other->port(), {8});
    ASSERT_TRUE(eventually([&] { return otherFlows.load() == 1; }));
    // Whatever the network thread and the handler queue still held from that round has run.
    for (const asio::any_io_executor& executor : {NetworkRuntime::executor(), asio::any_io_executor(queue.get_executor())}) {
        // Posts a marker to each executor and waits for it to run. The network thread goes first,
        // since what it finishes may still post to the handler queue.
        std::promise<void> round;
        asio::post(executor, [&] { round.set_value(); });
        round.get_future().wait();
    }
    EXPECT_EQ(mineFlows.load(), 0) << "nothing reads the socket while its queue does not run";

    // This local thread hides the fixture's runner of the same name and serves the listener's own
    // queue alone.
    std::thread runner([&] { own.run(); });
    EXPECT_TRUE(eventually([&] { return mineFlows.load() == 1; })) << "its queue reads it";
    mine->cancel();
    other->cancel();
    // The test's own handles must go, or the wait below could never see the listeners released.
    mine.reset();
    other.reset();
    // Its queue outlives what holds a strand of it.
    EXPECT_TRUE(eventually([&] { return allReleased(); }, std::chrono::seconds(30)));
    // Stopped and joined only after the release, because the context is a local that the thread
    // refers to.
    ownWork.reset();
    own.stop();
    runner.join();
}

TEST_F(UDPTests, OutgoingFlowReadinessSendsAndBatches) {
    Peer peer;
    auto flow = UDPConnection::make(NetworkHost::parse("127.0.0.1"), peer.port, loopbackParameters());
    // A send on a flow that was not started must still call its completion, with an error;
    // otherwise completionOf would block here.
    auto earlyError = completionOf([&](UDPConnection::SendCompletion done) { flow->send({0}, std::move(done)); });
    ASSERT_TRUE(earlyError);
    EXPECT_EQ(earlyError->code(), make_error_code(NetworkErrc::notConnected)) << "before start";

    ASSERT_TRUE(startReady(flow));
    ASSERT_TRUE(flow->localEndpoint());
    EXPECT_EQ(flow->localEndpoint()->host, "127.0.0.1");
    std::mutex mutex;
    std::vector<bool> completions;
    std::vector<std::vector<std::uint8_t>> batch;
    // Each datagram is filled with its own index, so the comparison below catches a wrong order as
    // well as damaged or merged content.
    for (std::uint8_t i = 0; i < 10; ++i) batch.push_back(std::vector<std::uint8_t>(1'200, i));
    // The completion is called once per datagram, not once per batch: ten calls for these ten.
    flow->sendBatch(batch, [&](std::optional<NetworkError> error) {
        std::lock_guard lock(mutex);
        completions.push_back(!error);
    });
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(peer.receive(), batch[i]) << int(i);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return completions.size() == 10;
    }));
    EXPECT_EQ(completions, std::vector<bool>(10, true));

    peer.sendTo(flow->localEndpoint()->port, {7, 7});
    EXPECT_EQ(receiveOne(flow), (std::vector<std::uint8_t>{7, 7}));

    flow->cancel();
    // Sent right after cancel(), without waiting for the cancelled state: the error must already
    // be the one for a cancelled flow.
    auto lateError = completionOf([&](UDPConnection::SendCompletion done) { flow->send({0}, std::move(done)); });
    ASSERT_TRUE(lateError);
    EXPECT_EQ(lateError->code(), make_error_code(NetworkErrc::cancelled));
}

// A batch sent in place goes out on the calling thread, its completions called there before the call returns;
// one that finds an earlier send still queued follows it; before readiness and after a cancel it completes as
// a queued send does.
TEST_F(UDPTests, OutgoingFlowSendsInPlaceBehindWhatIsQueued) {
    Peer peer;
    auto flow = UDPConnection::make(NetworkHost::parse("127.0.0.1"), peer.port, loopbackParameters());
    auto earlyError =
        completionOf([&](UDPConnection::SendCompletion done) { flow->sendBatchInPlace({{0}}, std::move(done)); });
    ASSERT_TRUE(earlyError);
    EXPECT_EQ(earlyError->code(), make_error_code(NetworkErrc::notConnected)) << "before start";

    ASSERT_TRUE(startReady(flow));
    // Numbers the datagrams by content: batchOf(20, 3) gives three of 1,200 bytes, filled with 20,
    // 21 and 22.
    auto batchOf = [](std::uint8_t first, std::uint8_t count) {
        std::vector<std::vector<std::uint8_t>> batch;
        for (std::uint8_t i = first; i < first + count; ++i) batch.push_back(std::vector<std::uint8_t>(1'200, i));
        return batch;
    };

    // In place.
    std::vector<std::thread::id> inPlace;
    // The vector has no lock and is checked as soon as the call returns. That works only because
    // all six completions run on this thread, inside the call.
    flow->sendBatchInPlace(batchOf(0, 6), [&inPlace](std::optional<NetworkError> error) {
        EXPECT_FALSE(error);
        inPlace.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(inPlace, std::vector<std::thread::id>(6, std::this_thread::get_id()));
    for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(peer.receive(), std::vector<std::uint8_t>(1'200, i)) << int(i);

    // Behind a queued batch, many times over: the network thread may take the queued one at any moment.
    std::mutex mutex;
    std::size_t completed = 0;
    auto count = [&](std::optional<NetworkError> error) {
        EXPECT_FALSE(error);
        std::lock_guard lock(mutex);
        ++completed;
    };
    // Each round sends 3 queued and 3 in-place datagrams, so 50 rounds make the 300 completions
    // awaited below. Reading all six before the next round keeps the peer's receive buffer from
    // filling up.
    for (int round = 0; round < 50; ++round) {
        flow->sendBatch(batchOf(10, 3), count);
        flow->sendBatchInPlace(batchOf(20, 3), count);
        std::vector<std::uint8_t> order;
        for (int i = 0; i < 6; ++i) {
            const std::vector<std::uint8_t> datagram = peer.receive();
            // 0 stands for a receive that timed out; these batches start at 10, so it cannot be
            // mistaken for a datagram.
            order.push_back(datagram.empty() ? 0 : datagram.front());
        }
        ASSERT_EQ(order, (std::vector<std::uint8_t>{10, 11, 12, 20, 21, 22})) << "round " << round;
    }
    // The peer can have a datagram before its completion has been counted, so the total is polled.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return completed == 300;
    }));

    flow->cancel();
    auto lateError =
        completionOf([&](UDPConnection::SendCompletion done) { flow->sendBatchInPlace({{0}}, std::move(done)); });
    ASSERT_TRUE(lateError);
    EXPECT_EQ(lateError->code(), make_error_code(NetworkErrc::cancelled));
}

TEST_F(UDPTests, OutgoingFlowFailures) {
    // Each row must end in the failed state: a peer given by name instead of address, a local
    // address from a range reserved for documentation, and an IPv6 peer with an IPv4 local
    // address.
    struct Row {
        const char* name;
        NetworkHost peer;
        std::optional<NetworkHost> local;
    } rows[] = {
        {"peer by name", NetworkHost::named("phone.local"), std::nullopt},
        {"local address not ours", NetworkHost::parse("127.0.0.1"), NetworkHost::parse("192.0.2.1")},
        {"families differ", NetworkHost::parse("::1"), NetworkHost::parse("127.0.0.1")},
    };
    for (const auto& row : rows) {
        UDPParameters parameters;
        parameters.requiredLocalHost = row.local;
        // The flow must fail at start and nothing is sent, so no one has to listen on port 9.
        auto flow = UDPConnection::make(row.peer, 9, parameters);
        track(flow);
        flow->start(queue.get_executor());
        ASSERT_TRUE(eventually([&] { return flow->state().state == UDPConnection::State::failed; })) << row.name;
        auto state = flow->state();
        ASSERT_TRUE(state.error) << row.name;
        EXPECT_TRUE(state.error->code()) << row.name;
    }
}

TEST_F(UDPTests, InterfaceBoundSocket) {
    // if_nametoindex returns 0 when there is no such interface, and open() is expected to refuse
    // that same 0 further down.
    const std::uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    std::optional<NetworkError> reason;
    auto socket = InterfaceBoundUDPSocket::open(NetworkHost::parse("127.0.0.1"), lo, &reason);
    ASSERT_TRUE(socket) << (reason ? reason->what() : "");
    EXPECT_NE(socket->port(), 0);
    // Deliberately shorter than the 40-byte datagram sent later: 16 bytes fit, yet the reported
    // length must be 40.
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(socket->receiveFrom(buffer).kind, InterfaceBoundUDPSocket::Received::Kind::wouldBlock)
        << "non-blocking: nothing waiting";
    Peer peer;
    peer.sendTo(socket->port(), std::vector<std::uint8_t>(40, 5));
    InterfaceBoundUDPSocket::Received received;
    ASSERT_TRUE(eventually([&] {
        // Kept outside the lambda so that the result of the last poll, the one that took the
        // datagram, can be checked afterwards.
        received = socket->receiveFrom(buffer);
        return received.kind == InterfaceBoundUDPSocket::Received::Kind::datagram;
    }));
    EXPECT_EQ(received.length, 40u) << "the real length of a datagram longer than the buffer";

    // Three refusals: an index that names no interface, a host that is a name and not an address,
    // and an address this machine does not own.
    EXPECT_FALSE(InterfaceBoundUDPSocket::open(NetworkHost::parse("127.0.0.1"), 0));
    EXPECT_FALSE(InterfaceBoundUDPSocket::open(NetworkHost::named("localhost"), lo));
    EXPECT_FALSE(InterfaceBoundUDPSocket::open(NetworkHost::parse("192.0.2.1"), lo)) << "not an address of ours";

    using Kind = InterfaceBoundUDPSocket::Received::Kind;
    EXPECT_EQ(InterfaceBoundUDPSocket::classify(EAGAIN), Kind::wouldBlock);
    EXPECT_EQ(InterfaceBoundUDPSocket::classify(EWOULDBLOCK), Kind::wouldBlock);
    EXPECT_EQ(InterfaceBoundUDPSocket::classify(EINTR), Kind::interrupted);
    EXPECT_EQ(InterfaceBoundUDPSocket::classify(ECONNREFUSED), Kind::failed);
    // Linux gives EAGAIN and EWOULDBLOCK the value 11, so a classification with another system's
    // number built in would show here.
    EXPECT_EQ(InterfaceBoundUDPSocket::classify(35), Kind::failed) << "35 is not EAGAIN here";
}

// Parsing and describing must give back the same text, scope included. An IPv4-mapped address
// stays IPv6, and text that is no address becomes a name.
TEST(NetworkHostTests, ParseAndDescribe) {
    struct Row {
        const char* text;
        NetworkHost::Kind kind;
        std::string description;
    } rows[] = {
        {"127.0.0.1", NetworkHost::Kind::ipv4, "127.0.0.1"},
        {"::1", NetworkHost::Kind::ipv6, "::1"},
        {"fe80::1%3", NetworkHost::Kind::ipv6, "fe80::1%3"},
        {"::ffff:10.0.0.1", NetworkHost::Kind::ipv6, "::ffff:10.0.0.1"},
        {"phone.local", NetworkHost::Kind::name, "phone.local"},
    };
    for (const auto& row : rows) {
        NetworkHost host = NetworkHost::parse(row.text);
        EXPECT_EQ(host.kind, row.kind) << row.text;
        EXPECT_EQ(host.description(), row.description) << row.text;
    }
    // A scope given by name is resolved on the running machine, so the expected index is asked
    // from the system and not written as a constant.
    EXPECT_EQ(NetworkHost::parse("fe80::1%lo").interfaceIndex, if_nametoindex("lo"));
}

} // namespace
} // namespace jorvale::platform
