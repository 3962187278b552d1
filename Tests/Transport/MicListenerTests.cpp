/*
 * Runs MicListener on loopback against real sockets and TLS clients, and checks what its handlers,
 * its service publisher and its callers see. Three threads take part: the test thread connects and
 * asserts, the fixture's main executor runs the accept loop and the handlers, and the network
 * runtime's thread does the socket work. A test calls startRun, which returns the port once the
 * listener is ready, then connects clients, and the run is cancelled by stopRun or at the latest
 * in TearDown. Results cross threads through promises, atomics or values guarded by a mutex.
 */
#include "Shared/Networking/MicListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Security/P256SigningKey.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Protocol/MicError.h"
#include "Shared/Security/PairingIdentity.h"
#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Support/Eventually.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using platform::P256SigningKey;

// Keeps each advertisement in call order, so an updated TXT record shows up as a further entry and
// not as a change to an earlier one. The mutex is public because tests hold it while they look at
// several entries.
class RecordingPublisher final : public platform::ServicePublisher {
public:
    void advertise(const platform::ServiceAdvertisement& service, std::uint16_t port) override {
        std::lock_guard lock(mutex);
        advertised.emplace_back(service, port);
    }
    void withdraw() override {
        std::lock_guard lock(mutex);
        ++withdrawals;
    }
    // Takes the mutex itself, so calling it with the mutex already held would deadlock.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return advertised.size();
    }
    std::mutex mutex;
    std::vector<std::pair<platform::ServiceAdvertisement, std::uint16_t>> advertised;
    int withdrawals = 0;
};

// One byte-exact read of `count` bytes through receiveBytes, resumed on the awaiting coroutine's executor.
asio::awaitable<std::vector<std::uint8_t>> receiveExactly(SessionTransport& transport, std::size_t count) {
    std::vector<std::uint8_t> all;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // One read may bring fewer bytes than asked for, so each pass asks just for the remainder and
    // never reads into the next message. For a count of 66, a first read of 40 bytes is followed
    // by a request for 26.
    while (all.size() < count) {
        auto initiation = [&transport, executor, want = count - all.size()](auto handler) {
            // The handler made for use_awaitable can be moved but not copied. Sharing it keeps the
            // completion lambda below copyable.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            transport.receiveBytes(static_cast<std::int64_t>(want),
                                   [shared, executor](std::optional<std::vector<std::uint8_t>> bytes,
                                                      std::optional<platform::NetworkError> error,
                                                      std::optional<SessionTransportReadStamp> stamp) {
                                       EXPECT_FALSE(stamp.has_value());
                                       std::exception_ptr failure;
                                       if (error) failure = std::make_exception_ptr(*error);
                                       // Neither bytes nor an error means the peer has closed. It
                                       // has to become an exception, because an empty result would
                                       // leave the size unchanged and the loop would ask again
                                       // without end.
                                       if (!error && (!bytes || bytes->empty()))
                                           failure = std::make_exception_ptr(std::runtime_error("end of stream"));
                                       // The completion may be called on another thread, so the
                                       // handler is posted and the coroutine goes on where it was
                                       // running before.
                                       asio::post(executor, [shared, failure, bytes = bytes.value_or(std::vector<std::uint8_t>{})]() mutable {
                                           (*shared)(failure, std::move(bytes));
                                       });
                                   });
        };
        std::vector<std::uint8_t> got =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::vector<std::uint8_t>)>(
                std::move(initiation), asio::use_awaitable);
        all.insert(all.end(), got.begin(), got.end());
    }
    co_return all;
}

// Suspends until the transport reports the send as done. An error given to the completion is
// rethrown from the co_await as a NetworkError, and a null exception pointer lets the coroutine
// continue normally.
asio::awaitable<void> sendAll(SessionTransport& transport, std::vector<std::uint8_t> bytes) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto initiation = [&transport, executor, bytes = std::move(bytes)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        transport.send(std::move(bytes), [shared, executor](std::optional<platform::NetworkError> error) {
            std::exception_ptr failure = error ? std::make_exception_ptr(*error) : nullptr;
            asio::post(executor, [shared, failure] { (*shared)(failure); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
}

// Waits (without blocking the main executor) until `flag` is set or the coroutine is cancelled. Task
// cancellation is cooperative: a cancellation that arrives between two timer waits is seen by the check.
asio::awaitable<void> waitForFlag(const std::atomic<bool>& flag) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!flag.load()) {
        co_await platform::checkCancellation();
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Owns the main executor, its thread and everything a run borrows. The run gets the admission by
// reference, so the fixture keeps it alive until TearDown has ended the run.
class MicListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        identity = platform::TLSIdentity::fromPKCS12(testing::makePKCS12("pw"), "pw");
        mainThread = std::thread([this] { main.run(); });
    }
    void TearDown() override {
        // A run that the test left going must end first: its coroutines need the main executor to
        // unwind, and that executor is stopped below.
        if (runTask.isValid() && !runTask.isFinished()) stopRun();
        // The network thread may still be returning from a handler that posted to `main` (its executor copy
        // still refers to it); one round trip through that thread lets it finish before `main` goes away.
        drainNetworkThread();
        work.reset();
        main.stop();
        mainThread.join();
    }

    static void drainNetworkThread() {
        // The second round trip also covers work that a handler ahead of the first marker posted
        // to the same executor.
        for (int i = 0; i < 2; ++i) {
            std::promise<void> drained;
            asio::post(platform::NetworkRuntime::executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
    }

    // Starts MicListener::run on the main executor; returns the port once ready.
    std::uint16_t startRun(MicListener::Handler handler) {
        // std::function needs a copyable callable and a promise cannot be copied, so the promise
        // and the flag are shared. The flag matters if readiness is reported again, as a second
        // set_value would throw.
        auto ready = std::make_shared<std::promise<std::uint16_t>>();
        auto once = std::make_shared<std::once_flag>();
        runTask = platform::Task<void>::start(main.get_executor(), [this, handler, ready, once]() -> asio::awaitable<void> {
            // Named locals: GCC 12 destroys lambda and aggregate temporaries of a co_await expression twice.
            std::function<void(std::uint16_t)> onReady = [ready, once, this](std::uint16_t port) {
                EXPECT_TRUE(main.get_executor().running_in_this_thread());
                std::call_once(*once, [&] { ready->set_value(port); });
            };
            // The publisher and the faults are picked up when the run begins. A test that replaces
            // them must do so before it calls startRun.
            MicListener::Environment environment;
            environment.publisher = publisher;
            environment.faults = faults;
            try {
                co_await MicListener::run("Desk", identity, *admission, onReady, handler, environment);
            } catch (...) {
                // The error and the end time are stored before the rethrow ends the task, so tests
                // read them after runTask.isFinished() has turned true.
                runError = std::current_exception();
                runEndedAt = std::chrono::steady_clock::now();
                throw;
            }
            runEndedAt = std::chrono::steady_clock::now();
        });
        auto future = ready->get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    // Cancels the run and waits for its end.
    void stopRun() {
        // Cancelling is just a request. The task counts as finished when its coroutine has
        // unwound, and that happens on the main thread while this thread polls.
        runTask.cancel();
        ASSERT_TRUE(testing::eventually([&] { return runTask.isFinished(); }));
    }

    // Runs work on the main executor and blocks until it has returned, which is why capturing
    // locals by reference is fine here. Calling it from the main thread, or while a MainBlock
    // holds that thread, would wait forever.
    template <typename F>
    void onMain(F work) {
        std::promise<void> done;
        asio::post(main, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Declared ahead of the other members so that it is destroyed after them; the work guard and
    // the task refer to it.
    asio::io_context main;
    // Without the guard main.run() would return as soon as it found nothing queued, possibly
    // before startRun has given it the first task.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(main);
    std::thread mainThread;
    std::shared_ptr<const platform::TLSIdentity> identity;
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<platform::NetworkFaults> faults = std::make_shared<platform::NetworkFaults>();
    std::unique_ptr<ConnectionAdmission> admission = std::make_unique<ConnectionAdmission>(true);
    platform::Task<void> runTask;
    std::exception_ptr runError;
    std::chrono::steady_clock::time_point runEndedAt;
};

// Blocks until the peer closes, sends something or the socket's receive timeout expires. A byte
// that arrives counts as open, so it suits connections on which the server sends nothing.
bool peerClosed(int fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    // 0 = orderly close, a reset counts as closed; the 10 s receive timeout counts as open.
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The client sends its 65-byte public key, one length byte and the signature. The server checks
// the signature against its own channel binding and answers with its 65-byte key and the 14-byte
// code. The code depends on the binding and the two keys but not on the signature, so both rows
// expect equal codes and differ only in the verification result.
TEST_F(MicListenerTest, APeerSignsTheChannelBindingAndBothEndsShowTheSameCode) {
    const P256SigningKey serverKey = P256SigningKey::generate(true);
    struct Case {
        const char* name;
        bool signOtherBinding;
        bool expectVerified;
    };
    const std::vector<Case> cases = {{"signature over this binding", false, true},
                                     {"signature over another binding", true, false}};
    // The handler fills the vectors on the main thread while the test thread reads them.
    std::mutex resultMutex;
    std::vector<bool> verified;
    std::vector<std::string> serverCodes;
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport> transport) -> asio::awaitable<void> {
        // The readiness wait does not start the connection itself, so start has to come first or
        // the wait would run into its timeout.
        transport->start(co_await asio::this_coro::executor);
        co_await MicTransport::waitUntilReady(*transport, Duration::seconds(10));
        std::vector<std::uint8_t> channel = transport->pairingExporter();
        EXPECT_EQ(channel, transport->pairingExporter());  // stable per connection
        std::vector<std::uint8_t> hello = co_await receiveExactly(*transport, 65 + 1);
        std::vector<std::uint8_t> peerKey(hello.begin(), hello.begin() + 65);
        // Byte 65, just after the key, holds the signature length. Reading exactly that many bytes
        // matters because signatures need not all have the same length.
        std::vector<std::uint8_t> signature = co_await receiveExactly(*transport, hello[65]);
        // A signature that does not match gives false and the handler carries on, so the second
        // row still gets its reply and can compare codes.
        bool ok = PairingIdentity::verify(peerKey, signature, channel);
        // Each end passes its own key first and the other's second. The codes can therefore match
        // only if the result does not depend on the order of the keys.
        std::string code = PairingIdentity::code(channel, serverKey.publicKey().x963Representation(), peerKey);
        {
            std::lock_guard lock(resultMutex);
            verified.push_back(ok);
            serverCodes.push_back(code);
        }
        std::vector<std::uint8_t> reply = serverKey.publicKey().x963Representation();
        reply.insert(reply.end(), code.begin(), code.end());
        co_await sendAll(*transport, reply);
    });

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto client = testing::TLSTestClient::connect(port, testing::TLSClientOptions{});
        ASSERT_NE(client, nullptr);
        // Exported by the client from its own side of the TLS session, with the label and the
        // 32-byte length the listener uses. Nothing about the binding is sent over the connection.
        std::vector<std::uint8_t> channel =
            client->exportKeyingMaterial(std::string(SessionTransport::pairingExporterLabel), 32);
        ASSERT_EQ(channel.size(), 32u);
        P256SigningKey peerKey = P256SigningKey::generate();
        std::vector<std::uint8_t> signed_ = channel;
        // Flips the lowest bit of the first byte, for example 0xA0 to 0xA1, in the signed copy
        // alone. The code below still uses the untouched channel.
        if (c.signOtherBinding) signed_[0] ^= 0x01;
        std::vector<std::uint8_t> signature = peerKey.signature(signed_);
        std::vector<std::uint8_t> hello = peerKey.publicKey().x963Representation();
        hello.push_back(static_cast<std::uint8_t>(signature.size()));
        hello.insert(hello.end(), signature.begin(), signature.end());
        ASSERT_TRUE(client->write(hello));
        // 79 bytes in all: the server's key, then the code as text.
        auto reply = client->read(65 + 14);
        ASSERT_TRUE(reply.has_value());
        std::vector<std::uint8_t> serverPublic(reply->begin(), reply->begin() + 65);
        std::string theirCode(reply->begin() + 65, reply->end());
        std::string ourCode = PairingIdentity::code(channel, peerKey.publicKey().x963Representation(), serverPublic);
        EXPECT_EQ(ourCode, theirCode);
        std::lock_guard lock(resultMutex);
        // The handler stores its result before it sends the reply, so once the reply has been read
        // entry i must be there. No further waiting is needed.
        ASSERT_EQ(verified.size(), i + 1);
        EXPECT_EQ(verified[i], c.expectVerified);
    }
}

// The client opens a bare TCP connection and starts no handshake, and the handler asks for the
// binding without starting the transport. So a connection has to reach the handler before TLS is
// up.
TEST_F(MicListenerTest, AConnectionWithoutTLSHasNoChannelBinding) {
    std::promise<std::string> message;
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport> transport) -> asio::awaitable<void> {
        try {
            (void)transport->pairingExporter();
            message.set_value("no error");
        } catch (const MicError& error) {
            message.set_value(error.message());
        }
        co_return;
    });
    int fd = testing::connectTCP(port);
    ASSERT_GE(fd, 0);
    auto future = message.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "TLS 元数据不可用");
    ::close(fd);
}

// The client completes the TLS handshake and closes without sending data. The one outstanding read
// must then complete as a plain end of stream, which differs from a failure by having no error.
TEST_F(MicListenerTest, ThePeersCloseReachesTheSessionAsAReadWithoutBytesErrorOrStamp) {
    struct Read {
        std::optional<std::vector<std::uint8_t>> bytes;
        std::optional<platform::NetworkError> error;
        std::optional<SessionTransportReadStamp> stamp;
    };
    std::promise<Read> result;
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport> transport) -> asio::awaitable<void> {
        transport->start(co_await asio::this_coro::executor);
        co_await MicTransport::waitUntilReady(*transport, Duration::seconds(10));
        EXPECT_EQ(MicTransport::connectionPath(*transport), ConnectionAttemptMachine::Path::lan);
        // Both ends are on the loopback address, so the local and the remote host are the same,
        // and neither carries a port.
        EXPECT_EQ(transport->routeHosts(), (SessionRouteHosts{"127.0.0.1", "127.0.0.1"}));
        // The handler returns while this read is still pending. The completion must arrive all the
        // same, and it hands the three values to the test thread through the promise.
        transport->receiveBytes(65536, [&](std::optional<std::vector<std::uint8_t>> bytes,
                                           std::optional<platform::NetworkError> error,
                                           std::optional<SessionTransportReadStamp> stamp) {
            result.set_value(Read{std::move(bytes), std::move(error), stamp});
        });
    });
    auto client = testing::TLSTestClient::connect(port, testing::TLSClientOptions{});
    ASSERT_NE(client, nullptr);
    client->close();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    Read read = future.get();
    // A missing vector and an empty one both mean that no bytes came.
    EXPECT_TRUE(!read.bytes || read.bytes->empty());
    EXPECT_FALSE(read.error.has_value());
    EXPECT_FALSE(read.stamp.has_value());
}

// One advertisement is expected at the start and one more for each change: setIdle(false) gives
// revision 1 and setIdle(true) revision 2, so three entries in all. After the run has ended a
// further change must add none.
TEST_F(MicListenerTest, TheTXTRecordFollowsEveryAdmissionChangeUntilTheRunEnds) {
    std::uint16_t port = startRun([](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> { co_return; });
    {
        // The lock is confined to this block. If it were still held during onMain, advertise would
        // block the main thread on it while this thread waited for the main thread.
        std::lock_guard lock(publisher->mutex);
        ASSERT_EQ(publisher->advertised.size(), 1u);
        const auto& [service, advertisedPort] = publisher->advertised[0];
        EXPECT_EQ(service.name, "Desk");
        EXPECT_EQ(service.type, "_jorvale._tcp");
        EXPECT_FALSE(service.domain.has_value());
        EXPECT_EQ(service.txtRecord, admission->status().txtRecord());
        EXPECT_EQ(advertisedPort, port);
    }
    // The entries are counted right afterwards without polling, so a change must have been
    // advertised by the time onMain returns.
    onMain([&] { admission->setIdle(false); });
    onMain([&] { admission->setIdle(true); });
    {
        std::lock_guard lock(publisher->mutex);
        ASSERT_EQ(publisher->advertised.size(), 3u);
        EXPECT_EQ(publisher->advertised[1].first.txtRecord.at("revision"), "1");
        EXPECT_EQ(publisher->advertised[1].first.txtRecord.at("availability"), "unavailable");
        EXPECT_EQ(publisher->advertised[2].first.txtRecord.at("revision"), "2");
        EXPECT_EQ(publisher->advertised[2].first.txtRecord, admission->status().txtRecord());
    }
    stopRun();
    EXPECT_TRUE(platform::isCancellation(runError));
    // The admission belongs to the fixture and outlives the run, so it can still change here. This
    // would add a fourth entry if the listener were still subscribed.
    onMain([&] { admission->setIdle(false); });
    EXPECT_EQ(publisher->count(), 3u);  // the ended listener is no longer touched
    std::lock_guard lock(publisher->mutex);
    EXPECT_GE(publisher->withdrawals, 1);
}

// Fills the eight places with handlers that wait on flags. The ninth client can still connect,
// because the listener accepts the connection before it closes it. Ending one task must then make
// room for exactly one more.
TEST_F(MicListenerTest, AtMostEightConnectionTasksRunAndTheNinthConnectionIsClosed) {
    std::atomic<int> started{0};
    std::atomic<bool> releaseFirst{false};
    std::atomic<bool> releaseAll{false};
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> {
        // Whichever connection gets index 0 is the one that can be released alone; the other seven
        // wait for the second flag.
        int index = started.fetch_add(1);
        if (index == 0) {
            co_await waitForFlag(releaseFirst);
        } else {
            co_await waitForFlag(releaseAll);
        }
    });
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(testing::connectTCP(port));
    EXPECT_TRUE(testing::eventually([&] { return started.load() == 8; }));
    int ninth = testing::connectTCP(port);
    ASSERT_GE(ninth, 0);
    EXPECT_TRUE(peerClosed(ninth));
    EXPECT_EQ(started.load(), 8);

    releaseFirst = true;
    // The first task's end frees its place; the tenth connection then gets a task of its own.
    int tenth = -1;
    // The first task ends some time after its flag is set, and a client that comes too early is
    // turned away like the ninth. So each attempt drops the previous socket, connects again and
    // allows 100 ms for the counter to go from 8 to 9.
    EXPECT_TRUE(testing::eventually([&] {
        if (tenth >= 0) ::close(tenth);
        tenth = testing::connectTCP(port);
        return testing::eventually([&] { return started.load() == 9; }, 100ms);
    }));

    releaseAll = true;
    stopRun();
    for (int fd : clients) ::close(fd);
    ::close(ninth);
    ::close(tenth);
}

// Both handlers catch the cancellation and stay busy a little longer, so a run that did not wait
// for its tasks would end before them. Comparing the two end times on the same steady clock shows
// the order.
TEST_F(MicListenerTest, CancellingTheRunEndsItOnlyAfterEveryConnectionTaskEnded) {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::mutex endMutex;
    std::chrono::steady_clock::time_point lastHandlerEnd;
    std::atomic<bool> never{false};
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> {
        started.fetch_add(1);
        try {
            // The flag stays false, so this wait ends by throwing when the cancellation arrives.
            // The exception is swallowed to let the handler go on.
            co_await waitForFlag(never);
        } catch (...) {
        }
        // Still busy for a moment after the cancellation reached it.
        asio::steady_timer linger(co_await asio::this_coro::executor, 30ms);
        co_await linger.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(endMutex);
            lastHandlerEnd = std::chrono::steady_clock::now();
        }
        ended.fetch_add(1);
    });
    int a = testing::connectTCP(port);
    int b = testing::connectTCP(port);
    // Both tasks must be running before the cancellation, or the test would prove nothing about
    // waiting for them.
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 2; }));
    stopRun();
    EXPECT_TRUE(platform::isCancellation(runError));
    EXPECT_EQ(ended.load(), 2);
    std::lock_guard lock(endMutex);
    EXPECT_LE(lastHandlerEnd, runEndedAt);
    EXPECT_LT(testing::connectTCP(port), 0);  // withdrawn
    ::close(a);
    ::close(b);
}

// Gives the client's own port in host byte order, which is the port the server sees as its peer's.
// Returns 0 when the address cannot be read.
std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// Holds the main executor so the accept loop cannot take connections until release().
class MainBlock {
public:
    // Returns once the posted handler is running, so from then on nothing else runs on the main
    // executor. The handler uses this object, which therefore must stay in place until it is
    // released.
    explicit MainBlock(asio::io_context& main) {
        std::promise<void> entered;
        asio::post(main, [this, &entered] {
            entered.set_value();
            released_.get_future().wait();
        });
        entered.get_future().wait();
    }
    // Covers a test that leaves early on a failed assertion. TearDown waits for the run to end,
    // and that cannot happen while the main thread is held.
    ~MainBlock() { release(); }
    void release() {
        // Setting the promise a second time would throw, and a test that releases explicitly is
        // followed by the destructor. The flag makes the second call do nothing.
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

// With the main thread held, accepted connections cannot be handed to tasks and pile up in the
// listener's queue. The order is checked by comparing the ports the clients were given with the
// ports the handler saw.
TEST_F(MicListenerTest, WhileTheLoopIsBusyEightConnectionsWaitInArrivalOrderAndTheNinthIsClosed) {
    std::mutex mutex;
    std::vector<std::uint16_t> handled;  // the peers' ports, in the order the handler saw them
    std::atomic<bool> releaseAll{false};
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport> connection) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            std::optional<platform::NetworkEndpoint> peer = connection->endpoint();
            handled.push_back(peer ? peer->port : 0);
        }
        co_await waitForFlag(releaseAll);
    });
    MainBlock block(main);
    std::vector<int> clients;
    std::vector<std::uint16_t> arrival;
    // Each connect finishes before the next begins, which fixes the arrival order the handler has
    // to reproduce.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(testing::connectTCP(port));
        ASSERT_GE(clients.back(), 0);
        arrival.push_back(localPort(clients.back()));
    }
    int ninth = testing::connectTCP(port);
    ASSERT_GE(ninth, 0);
    // Accepted after the eight that fill the queue, so its close also shows the eight were queued.
    EXPECT_TRUE(peerClosed(ninth));
    block.release();
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return handled.size() >= 8;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(handled, arrival);
    }
    releaseAll = true;
    stopRun();
    for (int fd : clients) ::close(fd);
    ::close(ninth);
}

// Here the cancellation is the first thing the main executor finds when it is released, with three
// accepted connections still queued. They must be closed by the run itself, as no handler ever
// owns them.
TEST_F(MicListenerTest, CancellingWhileConnectionsWaitClosesEveryOneWithoutReachingTheHandler) {
    std::atomic<int> started{0};
    std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> {
        started.fetch_add(1);
        co_return;
    });
    MainBlock block(main);
    // The cancellation is queued on the main executor ahead of the loop's wake-up for the connections.
    runTask.cancel();
    // These connections are still accepted although cancel() was already called, because acting on
    // the cancellation needs the held main thread.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(testing::connectTCP(port));
        ASSERT_GE(clients.back(), 0);
    }
    // Three accepts done (the listener asks for a fault before each attempt), and their hand-over run on the
    // network thread.
    ASSERT_TRUE(testing::eventually([&] { return faults->acceptAttempts() == 4; }));
    drainNetworkThread();
    block.release();
    ASSERT_TRUE(testing::eventually([&] { return runTask.isFinished(); }));
    EXPECT_TRUE(platform::isCancellation(runError));
    EXPECT_EQ(started.load(), 0);
    for (int fd : clients) {
        // The run has finished by now, so no close can still be due from a connection task.
        EXPECT_TRUE(peerClosed(fd));
        ::close(fd);
    }
}

// The listener fails while connection tasks are alive, or while accepted connections wait in the queue behind
// a busy main executor: the run ends with the listener's error once every connection task has ended, every
// connection is closed and the service is withdrawn.
TEST_F(MicListenerTest, AListenerFailureEndsTheRunWithItsErrorAlsoWhileConnectionsWait) {
    struct Row {
        const char* name;
        bool loopBusy;
    };
    const Row rows[] = {{"connection tasks alive", false}, {"connections queued", true}};
    const std::error_code broken = asio::error::not_socket;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fault object per row starts the accept count at zero again and drops the failure
        // set by the previous row. The publisher is replaced so that its withdrawal count belongs
        // to this row.
        faults = std::make_shared<platform::NetworkFaults>();
        publisher = std::make_shared<RecordingPublisher>();
        runError = nullptr;
        std::atomic<int> started{0};
        std::atomic<bool> never{false};
        std::uint16_t port = startRun([&](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> {
            started.fetch_add(1);
            co_await waitForFlag(never);
        });
        // Optional because just one row needs the block. It is created after startRun has
        // returned, since readiness is reported on the main executor it would hold.
        std::optional<MainBlock> block;
        if (row.loopBusy) block.emplace(main);
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(testing::connectTCP(port));
            ASSERT_GE(clients.back(), 0);
        }
        if (row.loopBusy) {
            // Three accepts done (the listener asks for a fault before each attempt) and handed over.
            ASSERT_TRUE(testing::eventually([&] { return faults->acceptAttempts() == 4; }));
            drainNetworkThread();
        } else {
            ASSERT_TRUE(testing::eventually([&] { return started.load() == 3; }));
        }
        faults->failAccepts(broken);
        // The loop is released after the injected failure has been recorded, so in the second row
        // the connections are still queued when the listener fails.
        ASSERT_TRUE(testing::eventually([&] { return faults->attempts().size() == 1; }));
        if (block) block->release();
        ASSERT_TRUE(testing::eventually([&] { return runTask.isFinished(); }));
        ASSERT_NE(runError, nullptr);
        try {
            std::rethrow_exception(runError);
        } catch (const platform::NetworkError& error) {
            EXPECT_EQ(error.code(), broken);
        } catch (...) {
            ADD_FAILURE() << "the run ended with another error";
        }
        // In the queued row the test leaves open whether a handler started for any of the three.
        // What it requires there is that they end up closed.
        if (!row.loopBusy) {
            EXPECT_EQ(started.load(), 3);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(peerClosed(clients[i])) << i;
        for (int fd : clients) ::close(fd);
        EXPECT_LT(testing::connectTCP(port), 0) << "no longer listening";
        std::lock_guard lock(publisher->mutex);
        EXPECT_GE(publisher->withdrawals, 1);
    }
}

// A null identity must fail the run with a NetworkError. startRun cannot be used, because it waits
// for a port and readiness is never expected here.
TEST_F(MicListenerTest, AnIdentityThatCannotBeUsedEndsTheRunBeforeAnythingIsAdvertised) {
    identity = nullptr;
    std::promise<std::exception_ptr> outcome;
    runTask = platform::Task<void>::start(main.get_executor(), [&]() -> asio::awaitable<void> {
        std::function<void(std::uint16_t)> onReady = [](std::uint16_t) {};
        MicListener::Handler handler = [](std::shared_ptr<SessionTransport>) -> asio::awaitable<void> { co_return; };
        MicListener::Environment environment;
        environment.publisher = publisher;
        environment.faults = faults;
        try {
            co_await MicListener::run("Desk", identity, *admission, onReady, handler, environment);
            outcome.set_value(nullptr);
        } catch (...) {
            // The exception goes to the test through the promise and is not rethrown, so the task
            // itself ends normally. A run that returned without an error would deliver null and
            // fail the check below.
            outcome.set_value(std::current_exception());
        }
    });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    std::exception_ptr error = future.get();
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), platform::NetworkError);
    EXPECT_EQ(publisher->count(), 0u);
}

} // namespace
} // namespace jorvale
