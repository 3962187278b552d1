/*
 * Checks how MicTransport configures a link, waits for readiness and classifies a path, and how a
 * transport names the hosts of its route. No sockets or real delays are involved: the fake
 * connection supplies the states and paths, and a manual clock moves in 10 ms steps, so the number
 * of sleeps is exact. Errors are turned into short strings, which lets tables of cases state their
 * expected outcome as text.
 */
#include "Shared/Networking/MicTransport.h"

#include <functional>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/ManualClock.h"
#include "Platform/Foundation/Task.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/Transport/FakeSessionTransport.h"

namespace jorvale {
namespace {

using platform::NetworkEndpoint;
using platform::NetworkError;
using platform::NetworkErrc;
using platform::NetworkInterface;
using platform::NetworkPath;
using State = SessionTransport::State;
using Path = ConnectionAttemptMachine::Path;

TEST(MicTransportParametersTest, CarryTheLinkSettings) {
    // Building the parameters without an identity is allowed; the settings checked here do not
    // depend on one.
    platform::NetworkParameters parameters = MicTransport::parameters(nullptr);
    EXPECT_EQ(parameters.tls.minimumVersion, platform::TLSProtocolVersion::tls13);
    EXPECT_EQ(parameters.tls.applicationProtocols, std::vector<std::string>{"jorvale-tcp-v1"});
    EXPECT_FALSE(parameters.tls.peerAuthenticationRequired);
    ASSERT_EQ(parameters.tls.keyingMaterialExports.size(), 1u);
    EXPECT_EQ(parameters.tls.keyingMaterialExports[0].label, SessionTransport::pairingExporterLabel);
    // The same 32 bytes that the client in the listener tests exports. Both ends must agree on
    // label and length to get the same binding.
    EXPECT_EQ(parameters.tls.keyingMaterialExports[0].length, 32u);
    EXPECT_EQ(SessionTransport::pairingExporterLabel.size(), 31u);
    EXPECT_TRUE(parameters.tcp.noDelay);
    EXPECT_TRUE(parameters.tcp.disableAckStretching);
    EXPECT_TRUE(parameters.tcp.enableKeepalive);
    // With these values a silent peer is given up after about 25 seconds: 10 idle, then 3
    // unanswered probes 5 seconds apart.
    EXPECT_EQ(parameters.tcp.keepaliveIdle, std::chrono::seconds(10));
    EXPECT_EQ(parameters.tcp.keepaliveInterval, std::chrono::seconds(5));
    EXPECT_EQ(parameters.tcp.keepaliveCount, 3);
    EXPECT_TRUE(parameters.includePeerToPeer);
    EXPECT_EQ(parameters.serviceClass, platform::ServiceClass::bestEffort);
    EXPECT_EQ(parameters.prohibitedInterfaceTypes,
              std::vector<platform::NetworkInterfaceType>{platform::NetworkInterfaceType::cellular});
}

// Runs the readiness wait on a manual clock: before each 10 ms step `step(pass)` may change the connection.
struct WaitRun {
    bool finished = false;
    std::exception_ptr error;
    // Counts the 10 ms advances of the clock, which equals the sleeps the wait has taken.
    int steps = 0;
};

// Everything runs on the calling thread. Polling lets the wait look at the state and go to sleep,
// step may then change the connection, and advancing the clock wakes the wait for its next look.
// With cancelWhileSleeping the task is cancelled during its first sleep.
WaitRun runWait(testing::FakeSessionTransport& connection, Duration timeout,
                const std::function<void(int)>& step = [](int) {}, bool cancelWhileSleeping = false) {
    asio::io_context io;
    platform::ManualClock clock;
    WaitRun run;
    auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await MicTransport::waitUntilReady(connection, timeout, clock);
        } catch (...) {
            run.error = std::current_exception();
        }
        run.finished = true;
    });
    // The bound of 1000 passes, 10 seconds on the manual clock, keeps a wait that never ends from
    // hanging the test. The caller then sees finished still false.
    for (int i = 0; i < 1000 && !run.finished; ++i) {
        // An io_context that has run out of work is marked as stopped, and poll would return at
        // once without running anything until restart is called.
        io.restart();
        io.poll();
        if (run.finished) break;
        if (cancelWhileSleeping) {
            task.cancel();
            io.restart();
            io.poll();
            break;
        }
        // The change is made before the clock moves, so the wait sees it at the end of this sleep.
        // A change in pass 2 is noticed after three sleeps, at 30 ms.
        step(i);
        ++run.steps;
        clock.advance(Duration::milliseconds(10));
    }
    io.restart();
    io.poll();
    return run;
}

// The prefix keeps the kinds of error apart: a MicError is compared by its message, a NetworkError
// by its numeric code. The pointer must not be null, as std::rethrow_exception requires one that
// holds an exception.
std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MicError& e) {
        return "MicError:" + e.message();
    } catch (const NetworkError& e) {
        return "NetworkError:" + std::to_string(e.code().value());
    } catch (const platform::CancellationError&) {
        return "cancelled";
    } catch (...) {
        return "other";
    }
}

// Each row gives a starting state, a timeout and an optional change during the wait, and expects
// both the outcome and the exact number of sleeps.
TEST(MicTransportReadinessTest, EachStateEndsTheWaitAsItShould) {
    const NetworkError refused(std::make_error_code(std::errc::connection_refused));
    const NetworkError waitingError(std::make_error_code(std::errc::network_unreachable));
    struct Case {
        const char* name;
        State initial;
        std::optional<NetworkError> error;
        Duration timeout;
        std::function<void(testing::FakeSessionTransport&, int)> step;
        std::string expected;  // "" for success
        int steps;             // sleeps taken
    };
    auto nothing = [](testing::FakeSessionTransport&, int) {};
    // The state is looked at before the deadline, so ready and failed win even with a zero
    // timeout. At the deadline setup and preparing give a timeout message naming the state, while
    // waiting gives the connection's own error. A 50 ms timeout means five sleeps of 10 ms.
    const std::vector<Case> cases = {
        {"ready at once", State::ready, std::nullopt, Duration::seconds(1), nothing, "", 0},
        {"failed at once", State::failed, refused, Duration::seconds(1), nothing,
         "NetworkError:" + std::to_string(refused.code().value()), 0},
        {"cancelled", State::cancelled, std::nullopt, Duration::seconds(1), nothing, "cancelled", 0},
        {"zero timeout in preparing", State::preparing, std::nullopt, Duration::zero(), nothing,
         "MicError:建立 TLS/TCP 连接超时（preparing）", 0},
        {"zero timeout in setup", State::setup, std::nullopt, Duration::zero(), nothing,
         "MicError:建立 TLS/TCP 连接超时（setup）", 0},
        {"zero timeout but ready", State::ready, std::nullopt, Duration::zero(), nothing, "", 0},
        {"zero timeout but failed", State::failed, refused, Duration::zero(), nothing,
         "NetworkError:" + std::to_string(refused.code().value()), 0},
        {"never started, deadline", State::setup, std::nullopt, Duration::milliseconds(50), nothing,
         "MicError:建立 TLS/TCP 连接超时（setup）", 5},
        {"preparing at the deadline", State::preparing, std::nullopt, Duration::milliseconds(50), nothing,
         "MicError:建立 TLS/TCP 连接超时（preparing）", 5},
        {"waiting at the deadline", State::waiting, waitingError, Duration::milliseconds(50), nothing,
         "NetworkError:" + std::to_string(waitingError.code().value()), 5},
        {"becomes ready", State::preparing, std::nullopt, Duration::seconds(1),
         [](testing::FakeSessionTransport& c, int pass) {
             if (pass == 2) c.setState(State::ready);
         },
         "", 3},
        {"fails one poll before the deadline", State::preparing, std::nullopt, Duration::milliseconds(50),
         [refused](testing::FakeSessionTransport& c, int pass) {
             // Pass 3 covers the time from 30 to 40 ms, so the failure is seen after four sleeps
             // with 10 ms still left.
             if (pass == 3) c.setState(State::failed, refused);
         },
         "NetworkError:" + std::to_string(refused.code().value()), 4},
        {"ready in the pass the deadline passes", State::preparing, std::nullopt, Duration::milliseconds(50),
         [](testing::FakeSessionTransport& c, int pass) {
             // Pass 4 ends at 50 ms, exactly on the deadline. The wait finds the connection ready
             // at that moment and must succeed and not time out.
             if (pass == 4) c.setState(State::ready);
         },
         "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeSessionTransport connection;
        connection.setState(c.initial, c.error);
        WaitRun run = runWait(connection, c.timeout, [&](int pass) { c.step(connection, pass); });
        ASSERT_TRUE(run.finished);
        // An empty string stands for success, so messageOf is called just when there is an error.
        EXPECT_EQ(run.error ? messageOf(run.error) : "", c.expected);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(connection.cancelCount(), 0);  // the wait never touches the connection
    }
}

TEST(MicTransportReadinessTest, CancellingTheWaitEndsItWithCancellationEvenOnceReady) {
    testing::FakeSessionTransport connection;
    connection.setState(State::preparing);
    // The timeout of five seconds is far away, so the cancellation is what ends this wait.
    WaitRun sleeping = runWait(connection, Duration::seconds(5), [](int) {}, true);
    ASSERT_TRUE(sleeping.finished);
    EXPECT_EQ(messageOf(sleeping.error), "cancelled");

    // A cancelled caller that finds the connection ready is not told it is ready.
    connection.setState(State::ready);
    asio::io_context io;
    platform::ManualClock other;
    std::string outcome = "unfinished";
    auto task = platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        try {
            // Parks the task until it is cancelled and then swallows the exception. The readiness
            // wait below thus begins in a task that is already cancelled.
            co_await other.sleepFor(Duration::seconds(1));
        } catch (const platform::CancellationError&) {
        }
        try {
            co_await MicTransport::waitUntilReady(connection, Duration::seconds(1), other);
            outcome = "";
        } catch (...) {
            outcome = messageOf(std::current_exception());
        }
    });
    // Brings the task to its sleep, so that the cancellation meets it there and not before it has
    // started.
    io.poll();
    task.cancel();
    io.restart();
    io.poll();
    EXPECT_EQ(outcome, "cancelled");
}

NetworkEndpoint hostPort(std::string host, std::optional<std::string> interfaceName = std::nullopt) {
    NetworkEndpoint endpoint{NetworkEndpoint::Kind::hostPort, std::move(host), 4000, std::nullopt};
    // The interface type is other and its index 1 whatever the name, so a result of nearby for
    // such an endpoint can come only from the name.
    if (interfaceName) endpoint.interface = NetworkInterface{*interfaceName, platform::NetworkInterfaceType::other, 1};
    return endpoint;
}

// A missing or unsatisfied path is unavailable whatever else it holds. After that awdl0 on the
// path's remote endpoint, on the connection's endpoint or as the first interface means nearby, and
// the rest is lan.
TEST(MicTransportPathTest, ClassifiesThePathFirstMatchWins) {
    NetworkInterface ethernet{"en0", platform::NetworkInterfaceType::wiredEthernet, 2};
    NetworkInterface awdl{"awdl0", platform::NetworkInterfaceType::wifi, 3};
    // Same type and index as awdl, so the two differ in the case of the name alone.
    NetworkInterface awdlUpper{"AWDL0", platform::NetworkInterfaceType::wifi, 3};
    struct Case {
        const char* name;
        std::optional<NetworkPath> path;
        std::optional<NetworkEndpoint> endpoint;
        Path expected;
    };
    // Rows carry conflicting hints to pin the order. The unsatisfied one names awdl0 twice and
    // must still be unavailable, and the one with ethernet as its interface is nearby because its
    // remote endpoint is checked first.
    const std::vector<Case> cases = {
        {"no path", std::nullopt, std::nullopt, Path::unavailable},
        {"unsatisfied", NetworkPath{NetworkPath::Status::unsatisfied, std::nullopt, hostPort("10.0.0.2", "awdl0"), {awdl}},
         std::nullopt, Path::unavailable},
        {"remote over awdl0 beats ethernet first", NetworkPath{NetworkPath::Status::satisfied, std::nullopt,
                                                               hostPort("fe80::2", "awdl0"), {ethernet}},
         std::nullopt, Path::nearby},
        {"connection endpoint over awdl0", NetworkPath{NetworkPath::Status::satisfied, std::nullopt, hostPort("10.0.0.2"), {ethernet}},
         hostPort("fe80::2", "awdl0"), Path::nearby},
        {"no interfaces", NetworkPath{NetworkPath::Status::satisfied, std::nullopt, hostPort("10.0.0.2"), {}}, std::nullopt,
         Path::lan},
        {"first interface awdl0", NetworkPath{NetworkPath::Status::satisfied, std::nullopt, std::nullopt, {awdl, ethernet}},
         std::nullopt, Path::nearby},
        {"awdl0 not first", NetworkPath{NetworkPath::Status::satisfied, std::nullopt, std::nullopt, {ethernet, awdl}},
         std::nullopt, Path::lan},
        {"names compare case-sensitively", NetworkPath{NetworkPath::Status::satisfied, std::nullopt,
                                                        hostPort("10.0.0.2", "AWDL0"), {awdlUpper}},
         std::nullopt, Path::lan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeSessionTransport connection;
        connection.setPath(c.path);
        connection.setEndpoint(c.endpoint);
        EXPECT_EQ(MicTransport::connectionPath(connection), c.expected);
    }
}

// The fake does not override routeHosts, so the inherited method is tested here on the path the
// fake returns. Without two usable ends there is no result at all, not a half-filled one.
TEST(SessionTransportRouteHostsTest, NeedBothHostAndPortEndpointsAndDropThePorts) {
    // A service endpoint carries a service name where the others have a host, so it cannot give a
    // route host on either side.
    NetworkEndpoint service{NetworkEndpoint::Kind::service, "Desk._jorvale._tcp.local", 0, std::nullopt};
    struct Case {
        const char* name;
        std::optional<NetworkPath> path;
        std::optional<SessionRouteHosts> expected;
    };
    const std::vector<Case> cases = {
        {"no path", std::nullopt, std::nullopt},
        {"local only", NetworkPath{NetworkPath::Status::satisfied, hostPort("192.168.1.2"), std::nullopt, {}}, std::nullopt},
        {"remote only", NetworkPath{NetworkPath::Status::satisfied, std::nullopt, hostPort("192.168.1.3"), {}}, std::nullopt},
        {"local is a service", NetworkPath{NetworkPath::Status::satisfied, service, hostPort("192.168.1.3"), {}}, std::nullopt},
        {"remote is a service", NetworkPath{NetworkPath::Status::satisfied, hostPort("192.168.1.2"), service, {}}, std::nullopt},
        {"both", NetworkPath{NetworkPath::Status::satisfied, hostPort("192.168.1.2"), hostPort("192.168.1.3"), {}},
         SessionRouteHosts{"192.168.1.2", "192.168.1.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeSessionTransport connection;
        connection.setPath(c.path);
        // In the last row both endpoints have port 4000 from hostPort, and the expected hosts
        // contain the bare addresses.
        EXPECT_EQ(connection.routeHosts(), c.expected);
    }
}

} // namespace
} // namespace jorvale
