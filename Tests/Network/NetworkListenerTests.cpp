/*
 * Exercises the TLS listener and its connections over loopback sockets. The base fixture runs an
 * io_context on its own thread; the listener's handlers record connections and states under one
 * mutex, and the test thread waits for them through a condition variable. Derived fixtures add a
 * connection that is already ready, or a second io_context that serves as the socket queue.
 * Teardown order matters: the listener and the connections are cancelled and seen to be released
 * before the queue's thread ends. The closing tests need no fixture and cover error categories and
 * interface names.
 */
#include "Platform/Network/NetworkListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "Platform/Network/NetworkRuntime.h"
#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Support/Eventually.h"

namespace jorvale::platform {
namespace {

using namespace std::chrono_literals;
using testing::TLSClientOptions;
using testing::TLSTestClient;

constexpr const char* kLabel = "EXPORTER-test-channel-binding";

// Records the TCP options of every accepted socket, read back from the kernel.
class RecordingInspector final : public NetworkPathInspector {
public:
    // An option that getsockopt cannot read stays at -1, so a failed call cannot pass for 0 or for
    // one of the expected values.
    struct Options {
        int noDelay = -1, keepAlive = -1, idle = -1, interval = -1, count = -1;
    };
    NetworkPath inspect(int fd) const override {
        auto get = [fd](int level, int name) {
            int value = -1;
            socklen_t length = sizeof value;
            ::getsockopt(fd, level, name, &value, &length);
            return value;
        };
        // inspect() may run on another thread than the test that calls options(), so both take the
        // lock. The members are mutable because inspect() is const.
        std::lock_guard lock(mutex_);
        options_.push_back(Options{get(IPPROTO_TCP, TCP_NODELAY), get(SOL_SOCKET, SO_KEEPALIVE),
                                   get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL),
                                   get(IPPROTO_TCP, TCP_KEEPCNT)});
        // The real inspector still produces the result, so tests that look at a connection's path
        // see the actual endpoints and interfaces.
        return SystemNetworkPathInspector().inspect(fd);
    }
    // Returns a copy, so a test can index it without the lock while further connections are
    // recorded.
    std::vector<Options> options() const {
        std::lock_guard lock(mutex_);
        return options_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Options> options_;
};

// Advertises nothing and only records the calls, so tests can check the port, the TXT record and
// the number of withdrawals. The fields are public: a test must hold mutex_ itself while it reads
// them.
class RecordingPublisher final : public ServicePublisher {
public:
    void advertise(const ServiceAdvertisement& service, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        advertised.emplace_back(service, port);
    }
    void withdraw() override {
        std::lock_guard lock(mutex_);
        ++withdrawals;
    }
    std::mutex mutex_;
    std::vector<std::pair<ServiceAdvertisement, std::uint16_t>> advertised;
    int withdrawals = 0;
};

// SetUp fills in the parameters but does not start the listener, so a test or a derived fixture
// can still change them before it calls startListener(). The mutex guards accepted,
// everyConnection and states; each handler notifies `changed` after adding to them.
class NetworkListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        identity = TLSIdentity::fromPKCS12(testing::makePKCS12("secret"), "secret");
        parameters.tls.applicationProtocols = {"jorvale-tcp-v1"};
        parameters.tls.localIdentity = identity;
        // Names the label and the length in bytes that a connection can export later. A label that
        // is not listed here yields no value, which the first test checks.
        parameters.tls.keyingMaterialExports = {{kLabel, 32}};
        parameters.tcp.noDelay = true;
        parameters.tcp.enableKeepalive = true;
        parameters.tcp.keepaliveIdle = 10s;
        parameters.tcp.keepaliveInterval = 5s;
        parameters.tcp.keepaliveCount = 3;
        parameters.pathInspector = inspector;
        thread = std::thread([this] { queue.run(); });
    }
    void TearDown() override {
        // Pointers to void let the listener and the connections share one list of objects to wait
        // for.
        std::vector<std::weak_ptr<void>> released;
        if (listener) {
            listener->cancel();
            // The weak reference has to be taken before the reset, or there would be nothing left
            // to watch.
            released.push_back(listener);
            listener.reset();
        }
        {
            // The lock ends with this block, before the waits below. A new-connection handler
            // still blocked on the mutex would hold its connection, and waiting for that release
            // with the mutex held could not succeed.
            std::lock_guard lock(mutex);
            for (const auto& weak : everyConnection) {
                // Connections that a test took out of `accepted` and still holds elsewhere are
                // cancelled here too, since everyConnection lists every one handed over.
                if (auto connection = weak.lock()) connection->cancel();
                released.push_back(weak);
            }
            accepted.clear();
        }
        // Done while the queue's thread still runs, because a completion waiting on that queue may
        // hold the last reference.
        for (const auto& weak : released) EXPECT_TRUE(testing::waitUntilReleased(weak));
        // An object's last owner may still be finishing its destructor on the network thread: one round trip
        // through that thread lets it end before the queue goes away.
        for (int round = 0; round < 2; ++round) {
            std::promise<void> drained;
            asio::post(NetworkRuntime::executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        work.reset();
        // stop() makes run() return even if handlers are still queued, so the join does not depend
        // on the queue running empty.
        queue.stop();
        thread.join();
    }

    void startListener() {
        // Port 0 lets the system choose a free port, which port() reads back, so test runs do not
        // collide. Both handlers are set before start() so that no early state or connection is
        // missed.
        listener = NetworkListener::make(parameters, 0, publisher);
        listener->setNewConnectionHandler([this](std::shared_ptr<NetworkConnection> connection) {
            std::lock_guard lock(mutex);
            // The weak entry is made first, because the move on the next line leaves `connection`
            // empty.
            everyConnection.push_back(connection);
            accepted.push_back(std::move(connection));
            changed.notify_all();
        });
        listener->setStateUpdateHandler([this](const NetworkListener::StateValue& value) {
            std::lock_guard lock(mutex);
            states.push_back(value.state);
            changed.notify_all();
        });
        listener->start(queue.get_executor());
    }

    // Takes connections in the order they were accepted. The predicate is tested before the first
    // wait, so one that arrived earlier is returned at once. After ten seconds without any the
    // result is null, which callers have to check.
    std::shared_ptr<NetworkConnection> nextConnection() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return !accepted.empty(); })) return nullptr;
        auto connection = accepted.front();
        accepted.pop_front();
        return connection;
    }

    // Starts the accepted connection and waits until it leaves setup/preparing.
    NetworkConnection::State startAndSettle(const std::shared_ptr<NetworkConnection>& connection) {
        connection->start(queue.get_executor());
        // The result is not examined: if the wait runs out, the state returned below is still
        // setup or preparing, and the caller's comparison fails.
        testing::eventually([&] {
            auto state = connection->state().state;
            return state != NetworkConnection::State::setup && state != NetworkConnection::State::preparing;
        });
        return connection->state().state;
    }

    // value() throws if the listener has no port, so call this only once the listener has been
    // started.
    std::uint16_t port() const { return listener->port().value(); }

    asio::io_context queue;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(queue);
    std::thread thread;
    std::shared_ptr<const TLSIdentity> identity;
    std::shared_ptr<RecordingInspector> inspector = std::make_shared<RecordingInspector>();
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    // Has no effect until a test assigns it to parameters.faults before making the listener.
    std::shared_ptr<NetworkFaults> faults = std::make_shared<NetworkFaults>();
    NetworkParameters parameters;
    std::shared_ptr<NetworkListener> listener;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<NetworkConnection>> accepted;
    // Weak, so that recording a connection does not keep it alive and defeat the release check in
    // TearDown.
    std::vector<std::weak_ptr<NetworkConnection>> everyConnection;
    std::vector<NetworkListener::State> states;
};

TEST_F(NetworkListenerTest, HandshakeWithALPNExportsTheSameKeyingMaterialOnBothEnds) {
    startListener();
    // The client runs on its own thread because its handshake needs answers from the server side,
    // and those come only after this thread has started the accepted connection.
    std::future<std::unique_ptr<TLSTestClient>> client =
        std::async(std::launch::async, [this] { return TLSTestClient::connect(port(), TLSClientOptions{}); });
    auto connection = nextConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->state().state, NetworkConnection::State::setup);  // handed over unstarted
    ASSERT_EQ(startAndSettle(connection), NetworkConnection::State::ready);
    auto peer = client.get();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->version(), TLS1_3_VERSION);
    EXPECT_EQ(peer->applicationProtocol(), "jorvale-tcp-v1");
    EXPECT_EQ(connection->applicationProtocol(), "jorvale-tcp-v1");

    std::optional<std::vector<std::uint8_t>> ours = connection->exportedKeyingMaterial(kLabel);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->size(), 32u);
    EXPECT_EQ(*ours, peer->exportKeyingMaterial(kLabel, 32));
    // This label was not among the exports requested in SetUp, so asking for it gives no value
    // rather than freshly derived bytes.
    EXPECT_FALSE(connection->exportedKeyingMaterial("EXPORTER-not-requested").has_value());

    // A second session between the same ends yields other bytes.
    std::future<std::unique_ptr<TLSTestClient>> second =
        std::async(std::launch::async, [this] { return TLSTestClient::connect(port(), TLSClientOptions{}); });
    auto other = nextConnection();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(startAndSettle(other), NetworkConnection::State::ready);
    ASSERT_NE(second.get(), nullptr);
    EXPECT_NE(*other->exportedKeyingMaterial(kLabel), *ours);
}

// One listener meets all three clients in turn, so the test also shows that a refused handshake
// does not stop it from accepting the next client.
TEST_F(NetworkListenerTest, ClientsWithoutOurProtocolOrBelowTLS13AreRefusedDuringTheHandshake) {
    struct Case {
        const char* name;
        TLSClientOptions options;
    };
    // The first two clients allow TLS 1.3, so only their protocol list can be the reason for
    // refusal. The third offers the right protocol, which leaves its version limit as the reason.
    const std::vector<Case> cases = {
        {"no ALPN", TLSClientOptions{{}, TLS1_2_VERSION, TLS1_3_VERSION}},
        {"another protocol", TLSClientOptions{{"h2", "http/1.1"}, TLS1_2_VERSION, TLS1_3_VERSION}},
        {"TLS 1.2 only", TLSClientOptions{{"jorvale-tcp-v1"}, TLS1_2_VERSION, TLS1_2_VERSION}},
    };
    startListener();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<std::unique_ptr<TLSTestClient>> client =
            std::async(std::launch::async, [&] { return TLSTestClient::connect(port(), c.options); });
        auto connection = nextConnection();
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(startAndSettle(connection), NetworkConnection::State::failed);
        EXPECT_TRUE(connection->state().error.has_value());
        // get() also waits for the client's thread, which uses `c` by reference, before the loop
        // moves to the next case.
        EXPECT_EQ(client.get(), nullptr);
        EXPECT_FALSE(connection->exportedKeyingMaterial(kLabel).has_value());
    }
}

TEST_F(NetworkListenerTest, AClientOfferingOurProtocolAmongOthersGetsOurs) {
    startListener();
    TLSClientOptions options;
    // Ours stands between two others, so a server that simply took the client's first or last
    // entry would fail this test.
    options.applicationProtocols = {"h2", "jorvale-tcp-v1", "http/1.1"};
    std::future<std::unique_ptr<TLSTestClient>> client =
        std::async(std::launch::async, [&] { return TLSTestClient::connect(port(), options); });
    auto connection = nextConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(startAndSettle(connection), NetworkConnection::State::ready);
    auto peer = client.get();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->applicationProtocol(), "jorvale-tcp-v1");
    EXPECT_EQ(connection->applicationProtocol(), "jorvale-tcp-v1");
}

TEST_F(NetworkListenerTest, AcceptedSocketsCarryNoDelayAndKeepAliveTenFiveThree) {
    startListener();
    int fd = testing::connectTCP(port());
    ASSERT_GE(fd, 0);
    // The connection is never started. The options must therefore already be set on the socket,
    // and the path inspected, by the time the connection is handed over.
    ASSERT_NE(nextConnection(), nullptr);
    ::close(fd);
    auto options = inspector->options();
    // Exactly one entry: a single client connected, and its socket is inspected once up to this
    // point.
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].noDelay, 1);
    EXPECT_EQ(options[0].keepAlive, 1);
    EXPECT_EQ(options[0].idle, 10);
    EXPECT_EQ(options[0].interval, 5);
    EXPECT_EQ(options[0].count, 3);
}

// Follows the advertisement through the listener's life: a service set before start is held back,
// becoming ready publishes it, changing it while running publishes it again, and cancelling
// withdraws it.
TEST_F(NetworkListenerTest, ReadyIsReportedAndTheServiceIsPublishedOnTheListenersPort) {
    ServiceAdvertisement service{"Desk", "_jorvale._tcp", std::nullopt, {{"revision", "0"}}};
    listener = NetworkListener::make(parameters, 0, publisher);
    listener->setService(service);
    {
        std::lock_guard lock(publisher->mutex_);
        EXPECT_TRUE(publisher->advertised.empty());  // nothing before the listener is ready
    }
    listener->setStateUpdateHandler([this](const NetworkListener::StateValue& value) {
        std::lock_guard lock(mutex);
        states.push_back(value.state);
        changed.notify_all();
    });
    listener->start(queue.get_executor());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !states.empty(); }));
        EXPECT_EQ(states.front(), NetworkListener::State::ready);
    }
    // Changes the test's own copy, so the second advertisement can be told from the first by its
    // revision: "0" before, "1" after.
    service.txtRecord["revision"] = "1";
    listener->setService(service);
    listener->cancel();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return states.size() == 2; }));
        EXPECT_EQ(states.back(), NetworkListener::State::cancelled);
    }
    // Read after the cancel on purpose: the listener still knows its port then, and the last check
    // needs it to show that nothing accepts there any more.
    const std::uint16_t listenerPort = port();
    std::lock_guard lock(publisher->mutex_);
    ASSERT_EQ(publisher->advertised.size(), 2u);
    EXPECT_EQ(publisher->advertised[0].second, listenerPort);
    EXPECT_EQ(publisher->advertised[1].first.txtRecord.at("revision"), "1");
    // Only a lower bound, because the test does not fix how often the listener withdraws on its
    // way to the end.
    EXPECT_GE(publisher->withdrawals, 1);
    EXPECT_LT(testing::connectTCP(listenerPort), 0);  // no longer listening
}

TEST_F(NetworkListenerTest, AcceptsFailingForLackOfResourcesBackOffAndTheListenerStaysReady) {
    // One listener meets each passing failure in turn; every retry waits at least twice the one before.
    const std::vector<std::pair<const char*, std::error_code>> failures = {
        {"EMFILE", asio::error::no_descriptors},
        {"ENFILE", std::error_code(ENFILE, asio::error::get_system_category())},
        {"ENOBUFS", asio::error::no_buffer_space},
        {"ENOMEM", asio::error::no_memory},
    };
    // Queued before the listener starts, so its first four accepts take these errors in order and
    // no client is needed to trigger them.
    for (const auto& [name, error] : failures) faults->failAccepts(error);
    parameters.faults = faults;
    startListener();
    ASSERT_TRUE(testing::eventually([&] { return faults->attempts().size() == failures.size(); }))
        << faults->attempts().size() << " of " << failures.size() << " faults taken";
    const auto attempts = faults->attempts();
    // With a first delay of d, the three gaps between the four attempts must be at least d, 2d and
    // 4d. Only the lower bounds are checked, since a busy machine can make any retry late.
    auto backoff = NetworkListener::kAcceptBackoffFirst;
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], backoff) << "retry after " << failures[i - 1].first;
        backoff *= 2;
    }
    int fd = testing::connectTCP(port());
    ASSERT_GE(fd, 0);
    EXPECT_NE(nextConnection(), nullptr) << "still accepting";
    ::close(fd);
    std::lock_guard lock(mutex);
    // A single entry means that none of the four failures was reported as a change of state.
    EXPECT_EQ(states, std::vector<NetworkListener::State>{NetworkListener::State::ready});
}

TEST_F(NetworkListenerTest, AnAcceptThatFailsOtherwiseEndsTheListenerWithItsError) {
    const std::error_code broken = asio::error::not_socket;
    parameters.faults = faults;
    startListener();
    // Withdrawals made on the way to ready are counted first, so the final check sees just the one
    // that the failure adds.
    int withdrawnWhenReady = 0;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !states.empty(); }));
        std::lock_guard published(publisher->mutex_);
        withdrawnWhenReady = publisher->withdrawals;
    }
    int fd = testing::connectTCP(port());
    ASSERT_GE(fd, 0);
    ASSERT_NE(nextConnection(), nullptr) << "the connection before the fault is handed over";
    // Injected after a connection has been accepted, so the error hits a listener that has proved
    // to work and not one that is still starting.
    faults->failAccepts(broken);  // wakes the accept that waits for the next connection
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return states.size() == 2; }));
        EXPECT_EQ(states, (std::vector<NetworkListener::State>{NetworkListener::State::ready,
                                                               NetworkListener::State::failed}));
    }
    // The handler records only the state, so the error is fetched from the listener, which keeps
    // it after failing.
    NetworkListener::StateValue state = listener->state();
    ASSERT_TRUE(state.error.has_value());
    EXPECT_EQ(state.error->code(), broken);
    EXPECT_LT(testing::connectTCP(port()), 0) << "no longer listening";
    ::close(fd);
    std::lock_guard lock(publisher->mutex_);
    EXPECT_EQ(publisher->withdrawals, withdrawnWhenReady + 1) << "the failure withdraws the service";
}

// Gives each test a connection in the ready state and the TLS client at its other end. If an
// assertion in SetUp fails, GoogleTest skips the test body, so tests can use both without checking
// for null.
class ConnectedTest : public NetworkListenerTest {
protected:
    void SetUp() override {
        NetworkListenerTest::SetUp();
        startListener();
        std::future<std::unique_ptr<TLSTestClient>> client =
            std::async(std::launch::async, [this] { return TLSTestClient::connect(port(), TLSClientOptions{}); });
        connection = nextConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_EQ(startAndSettle(connection), NetworkConnection::State::ready);
        peer = client.get();
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override {
        // The base class waits for every connection to be released, which this reference would
        // prevent, so it has to go first.
        connection.reset();
        NetworkListenerTest::TearDown();
    }
    struct Received {
        std::vector<std::uint8_t> bytes;
        std::optional<NetworkError> error;
        bool complete = false;
    };
    // Turns one asynchronous receive into a blocking call. It asks for at least one byte and at
    // most `maximum`, so it can return fewer bytes than the peer has written; a test that needs
    // them all has to loop. Call it from the test thread, not from a completion, which would block
    // the queue it waits for.
    Received receive(std::size_t maximum) {
        // The promise outlives the call: the completion may still be returning when the future is ready.
        auto promise = std::make_shared<std::promise<Received>>();
        auto future = promise->get_future();
        connection->receive(1, maximum, [promise](std::vector<std::uint8_t> bytes, std::optional<NetworkError> error, bool done) {
            promise->set_value(Received{std::move(bytes), std::move(error), done});
        });
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    std::shared_ptr<NetworkConnection> connection;
    std::unique_ptr<TLSTestClient> peer;
};

// All fifty sends are issued without waiting for one another, so the connection has to queue them
// itself and keep both the bytes and the completions in order.
TEST_F(ConnectedTest, SendsArriveWholeAndCompleteInCallOrder) {
    // What the completions touch lives on the heap: the last one may still be returning on the queue's thread
    // when the test has seen it and moved on.
    struct Completions {
        std::mutex mutex;
        std::vector<int> order;
        std::promise<void> allDone;
    };
    auto completions = std::make_shared<Completions>();
    std::future<void> allDone = completions->allDone.get_future();
    const int count = 50;
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < count; ++i) {
        // Length and content both depend on i: message 0 is 1000 bytes of 0 and message 49 is 2813
        // bytes of 49. All fifty add up to 95325 bytes, so a mixed-up or shortened message shows
        // in the comparison below.
        std::vector<std::uint8_t> message(1000 + i * 37, static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), message.begin(), message.end());
        connection->send(message, [completions, i, count](std::optional<NetworkError> error) {
            EXPECT_FALSE(error.has_value());
            bool last = false;
            {
                std::lock_guard lock(completions->mutex);
                completions->order.push_back(i);
                // Decided under the lock, so exactly one completion sees the full count and the
                // promise is set once.
                last = static_cast<int>(completions->order.size()) == count;
            }
            // Set after the lock is released, so the test thread it wakes does not run straight
            // into a held mutex.
            if (last) completions->allDone.set_value();
        });
    }
    auto received = peer->read(expected.size());
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, expected);
    ASSERT_EQ(allDone.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(completions->mutex);
    for (int i = 0; i < count; ++i) EXPECT_EQ(completions->order[static_cast<std::size_t>(i)], i);
}

TEST_F(ConnectedTest, AReadDeliversAtMostTheMaximumAndAtLeastOneByte) {
    ASSERT_TRUE(peer->write(std::vector<std::uint8_t>(100, 7)));
    std::size_t total = 0;
    // Counts bytes and not receives: at most 30 at a time means at least four receives for 100
    // bytes, but shorter ones are allowed and make it more.
    while (total < 100) {
        Received got = receive(30);
        ASSERT_FALSE(got.error.has_value());
        ASSERT_GE(got.bytes.size(), 1u);
        ASSERT_LE(got.bytes.size(), 30u);
        total += got.bytes.size();
    }
    EXPECT_EQ(total, 100u);
}

TEST_F(ConnectedTest, BytesReadBeyondAReceivesMaximumComeInOrderInTheNextReceivesAndTheCloseLast) {
    // The first read leaves the connection reading ahead with a large buffer; the smaller receives after it
    // must get that read's bytes in order, none over their maximum, and the end of the stream only after them.
    ASSERT_TRUE(peer->write(std::vector<std::uint8_t>(10, 1)));
    Received first = receive(65536);
    ASSERT_FALSE(first.error.has_value());
    ASSERT_FALSE(first.bytes.empty());
    // Whatever the first receive left of the ten bytes must come first. If it returned 4, six
    // bytes of value 1 stand at the front of `expected`.
    std::vector<std::uint8_t> expected(10 - first.bytes.size(), 1);
    // Adding i / 256 keeps the pattern from repeating every 256 bytes: i = 0 gives 0, while i =
    // 256 gives 1793, which is 1 as a byte. A block that is repeated or out of place therefore
    // shows up.
    for (int i = 0; i < 3000; ++i) expected.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
    // The peer has already sent the leftover ones, so writing starts behind them. If six were
    // left, the write begins at index 6.
    ASSERT_TRUE(peer->write(std::vector<std::uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(10 - first.bytes.size()),
                                                      expected.end())));
    peer->close();
    std::vector<std::uint8_t> got;
    for (;;) {
        Received next = receive(100);
        ASSERT_FALSE(next.error.has_value());
        ASSERT_LE(next.bytes.size(), 100u);
        // The end of the stream has to arrive as a receive of its own, without data, after the
        // last bytes have been delivered.
        if (next.complete) {
            EXPECT_TRUE(next.bytes.empty());
            break;
        }
        ASSERT_FALSE(next.bytes.empty());
        got.insert(got.end(), next.bytes.begin(), next.bytes.end());
        // Fails as soon as too many bytes arrive, so duplicated data cannot keep the loop going.
        ASSERT_LE(got.size(), expected.size());
    }
    EXPECT_EQ(got, expected);
}

TEST_F(ConnectedTest, ThePeersCloseIsAReadWithoutBytesOrError) {
    peer->close();
    Received got = receive(65536);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_FALSE(got.error.has_value());
    // With no bytes and no error, this flag is what tells the caller that the stream has ended.
    EXPECT_TRUE(got.complete);
}

TEST_F(ConnectedTest, CancelEndsTheConnectionAndLaterSendsFailWithCancelled) {
    std::promise<Received> pendingRead;
    // The peer has written nothing, so this receive stays pending and only the cancel below can
    // complete it.
    connection->receive(1, 100, [&](std::vector<std::uint8_t> bytes, std::optional<NetworkError> error, bool done) {
        pendingRead.set_value(Received{std::move(bytes), std::move(error), done});
    });
    connection->cancel();
    auto read = pendingRead.get_future();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    Received got = read.get();
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->code(), make_error_code(NetworkErrc::cancelled));
    EXPECT_EQ(connection->state().state, NetworkConnection::State::cancelled);

    std::promise<std::optional<NetworkError>> sent;
    // A send on a cancelled connection still calls its completion, with the error, so a caller
    // waiting for it is not left hanging.
    connection->send({1, 2, 3}, [&](std::optional<NetworkError> error) { sent.set_value(error); });
    auto result = sent.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto error = result.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), make_error_code(NetworkErrc::cancelled));
    EXPECT_TRUE(peer->readsEndOfStream());
    // The path is still available after the cancel; only its status changes.
    EXPECT_EQ(connection->currentPath()->status, NetworkPath::Status::unsatisfied);
}

TEST_F(ConnectedTest, ThePathShowsLoopbackEndpointsAndInterface) {
    std::optional<NetworkPath> path = connection->currentPath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->status, NetworkPath::Status::satisfied);
    ASSERT_TRUE(path->localEndpoint && path->remoteEndpoint);
    EXPECT_EQ(path->localEndpoint->host, "127.0.0.1");
    EXPECT_EQ(path->remoteEndpoint->host, "127.0.0.1");
    // This is the accepting side, so the local port is the listener's and the remote one belongs
    // to the client.
    EXPECT_EQ(path->localEndpoint->port, port());
    ASSERT_FALSE(path->availableInterfaces.empty());
    EXPECT_EQ(path->availableInterfaces.front().name, "lo");
    EXPECT_EQ(path->availableInterfaces.front().type, NetworkInterfaceType::loopback);
}

// Connections accepted onto a socket queue of the caller's: an io_context of the test's own, run by a thread
// of its own and held by a shared owner as a caller's thread pool would be.
class SocketQueueTest : public NetworkListenerTest {
protected:
    void SetUp() override {
        NetworkListenerTest::SetUp();
        // Both are set before a test calls startListener(), which passes the parameters on. The
        // executor alone does not keep its io_context alive, so the owner goes with it.
        parameters.socketQueue = home->get_executor();
        parameters.socketQueueOwner = home;
        // The lambda holds its own reference, so the context outlives run() even if `home` is
        // reset; that reference goes when the thread ends.
        homeThread = std::thread([context = home] { context->run(); });
        homeThreadID = homeThread.get_id();
    }
    void TearDown() override {
        // The base class waits for the connections to be released, which may need work on the
        // socket queue, so that queue's thread is stopped only afterwards.
        NetworkListenerTest::TearDown();
        stopHome();
    }
    void stopHome() {
        // There is no stop() here: run() returns once the remaining work is done. A test may call
        // this before TearDown does, and the second call then finds the guard released and the
        // thread joined and does nothing.
        homeWork.reset();
        if (homeThread.joinable()) homeThread.join();
    }
    // Holds the socket queue's thread until the returned promise is set.
    std::shared_ptr<std::promise<void>> holdHome() {
        auto release = std::make_shared<std::promise<void>>();
        auto held = std::make_shared<std::promise<void>>();
        asio::post(*home, [release, held] {
            held->set_value();
            release->get_future().wait();
        });
        // Waits until the handler is really running. Without this the caller could go on while the
        // thread is still free to do other work.
        held->get_future().wait();
        return release;
    }
    // Accepts a client's connection and starts it with its completions on `completions`.
    std::shared_ptr<NetworkConnection> acceptStarted(std::future<std::unique_ptr<TLSTestClient>>& client,
                                                     const asio::any_io_executor& completions) {
        client = std::async(std::launch::async, [this] { return TLSTestClient::connect(port(), TLSClientOptions{}); });
        std::shared_ptr<NetworkConnection> connection = nextConnection();
        if (connection) connection->start(completions);
        return connection;
    }

    // The argument is Asio's concurrency hint: a single thread runs this context.
    std::shared_ptr<asio::io_context> home = std::make_shared<asio::io_context>(1);
    asio::executor_work_guard<asio::io_context::executor_type> homeWork = asio::make_work_guard(*home);
    std::thread homeThread;
    std::thread::id homeThreadID;
};

TEST_F(SocketQueueTest, TheHandshakeAndTheReadsRunOnTheSocketQueueAndCompleteThereWhenItIsTheCompletionQueue) {
    startListener();
    std::future<std::unique_ptr<TLSTestClient>> client;
    // Held before the client connects, so no part of the handshake can slip through on the socket
    // queue first.
    std::shared_ptr<std::promise<void>> release = holdHome();
    std::shared_ptr<NetworkConnection> connection = acceptStarted(client, home->get_executor());
    ASSERT_NE(connection, nullptr);
    // The network thread runs, but the socket queue's thread is held: the handshake waits for it.
    EXPECT_FALSE(testing::eventually([&] { return connection->state().state == NetworkConnection::State::ready; },
                                     300ms));
    release->set_value();
    ASSERT_TRUE(testing::eventually([&] { return connection->state().state == NetworkConnection::State::ready; }));
    std::unique_ptr<TLSTestClient> peer = client.get();
    ASSERT_NE(peer, nullptr);

    struct Read {
        std::vector<std::uint8_t> bytes;
        std::thread::id thread;
    };
    for (int round = 0; round < 2; ++round) {  // the first read, then the one read ahead
        SCOPED_TRACE(round);
        ASSERT_TRUE(peer->write(std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(round + 1))));
        auto read = std::make_shared<std::promise<Read>>();
        auto future = read->get_future();
        connection->receive(1, 40, [read](std::vector<std::uint8_t> bytes, std::optional<NetworkError>, bool) {
            read->set_value(Read{std::move(bytes), std::this_thread::get_id()});
        });
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        Read got = future.get();
        // The receive asks for at least one byte, so the size is not compared with the 40 written.
        EXPECT_FALSE(got.bytes.empty());
        EXPECT_EQ(got.thread, homeThreadID);
    }
    connection->cancel();
}

TEST_F(SocketQueueTest, AConnectionReleasedAfterItsQueuesThreadStoppedKeepsTheQueuesContextUntilItGoes) {
    startListener();
    std::future<std::unique_ptr<TLSTestClient>> client;
    // Completions go to the base fixture's queue here, so delivering them does not depend on the
    // thread that is stopped later.
    std::shared_ptr<NetworkConnection> connection = acceptStarted(client, queue.get_executor());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(testing::eventually([&] { return connection->state().state == NetworkConnection::State::ready; }));
    ASSERT_NE(client.get(), nullptr);
    connection->cancel();
    ASSERT_TRUE(testing::eventually([&] { return connection->state().state == NetworkConnection::State::cancelled; }));
    // Its owner lets the socket queue go while the connection is still held (by a caller on another thread).
    parameters.socketQueueOwner.reset();
    listener->setNewConnectionHandler(nullptr);
    listener->cancel();
    std::weak_ptr<NetworkListener> released = listener;
    listener.reset();
    // The listener was made with the socket queue's owner among its parameters, so it must be gone
    // before the check below can say anything about the connection alone.
    ASSERT_TRUE(testing::waitUntilReleased(released));
    stopHome();
    std::weak_ptr<asio::io_context> context = home;
    // Drops the fixture's last reference. The parameters, the listener and the thread have already
    // given up theirs, which leaves the connection as the one holder.
    home.reset();
    EXPECT_FALSE(context.expired()) << "the connection keeps its socket queue's context";
    connection.reset();  // closes its socket and releases its strand on that context
    EXPECT_TRUE(testing::waitUntilReleased(context));
}

TEST(NetworkErrorTest, NetworkErrorsHaveTheirOwnCategory) {
    NetworkError eof(NetworkErrc::endOfStream);
    EXPECT_EQ(eof.code().category(), networkCategory());
    EXPECT_STREQ(networkCategory().name(), "jorvale.network");
    // Error codes are equal only if value and category both match, so this network error does not
    // compare equal to the standard library's code for a cancelled operation.
    EXPECT_NE(make_error_code(NetworkErrc::cancelled), std::make_error_code(std::errc::operation_canceled));
}

TEST(NetworkPathInspectorTest, InterfaceNamesAreClassifiedByKind) {
    // The last two names guard against loose matching: "veth1" contains "eth1" but is not wired
    // Ethernet, and "loop" begins with "lo" but is not the loopback interface.
    const std::vector<std::pair<const char*, NetworkInterfaceType>> cases = {
        {"lo", NetworkInterfaceType::loopback},      {"wlan0", NetworkInterfaceType::wifi},
        {"wlp2s0", NetworkInterfaceType::wifi},      {"wwan0", NetworkInterfaceType::cellular},
        {"rmnet_data0", NetworkInterfaceType::cellular}, {"eth0", NetworkInterfaceType::wiredEthernet},
        {"enp3s0", NetworkInterfaceType::wiredEthernet}, {"veth1", NetworkInterfaceType::other},
        {"loop", NetworkInterfaceType::other},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(SystemNetworkPathInspector::classify(name), type) << name;
}

} // namespace
} // namespace jorvale::platform
