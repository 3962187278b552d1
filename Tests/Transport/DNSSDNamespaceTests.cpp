// Publishes the service through a real avahi-daemon that runs inside a network namespace made by the test,
// on a veth pair that exists only there, with a D-Bus system bus of its own; avahi-browse in the same namespace
// must find it and see its TXT record change. Nothing touches the machine's real interfaces or its own
// daemons. Needs root (ip netns); skipped with a message otherwise.
#include "Shared/Networking/MicListener.h"

#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "Platform/Foundation/Task.h"
#include "Platform/Network/AvahiServicePublisher.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Tests/Network/Support/PrivateDNSSD.h"
#include "Tests/Network/Support/TLSTestSupport.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;

// The main executor of the test; stopped (after the listener run is cancelled) before the daemons go, even
// when an assertion leaves the test early.
struct MainLoop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    platform::Task<void> task;
    ~MainLoop() {
        if (task.isValid()) {
            task.cancel();
            for (int i = 0; i < 1000 && !task.isFinished(); ++i) std::this_thread::sleep_for(10ms);
        }
        // Let the network thread return from any handler that posted here before `io` goes away.
        for (int i = 0; i < 2; ++i) {
            std::promise<void> drained;
            asio::post(platform::NetworkRuntime::executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        work.reset();
        io.stop();
        thread.join();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
};

TEST(DNSSDNamespaceTest, TheServiceIsFoundWithItsTXTRecordAndTheRecordFollowsAdmission) {
    testing::PrivateDNSSD dnssd;
    std::string problem =
        testing::PrivateDNSSD::avahiBrowseInstalled() ? dnssd.start() : "/usr/bin/avahi-browse is not installed";
    if (!problem.empty()) GTEST_SKIP() << "DNS-SD namespace test skipped: " << problem;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", dnssd.busAddress().c_str(), 1);

    auto identity = platform::TLSIdentity::fromPKCS12(testing::makePKCS12("pw"), "pw");
    ConnectionAdmission admission(true);
    std::promise<std::uint16_t> ready;
    std::once_flag once;
    MainLoop loop;
    asio::io_context& main = loop.io;
    const std::string instance = admission.status().instance.uuidString();
    loop.task = platform::Task<void>::start(main.get_executor(), [&]() -> asio::awaitable<void> {
        // Named locals: GCC 12 destroys lambda and aggregate temporaries of a co_await expression twice.
        std::function<void(std::uint16_t)> onReady = [&](std::uint16_t port) {
            std::call_once(once, [&] { ready.set_value(port); });
        };
        MicListener::Handler handler = [](std::shared_ptr<SessionTransport> connection) -> asio::awaitable<void> {
            connection->cancel();
            co_return;
        };
        MicListener::Environment environment;
        environment.publisher = std::make_shared<platform::AvahiServicePublisher>();
        co_await MicListener::run("Jorvale Test Desk", identity, admission, onReady, handler, environment);
    });
    auto portFuture = ready.get_future();
    ASSERT_EQ(portFuture.wait_for(10s), std::future_status::ready);
    const std::string port = std::to_string(portFuture.get());

    // avahi-browse -p escapes spaces in instance names as \032.
    const std::string browsedName = "Jorvale\\032Test\\032Desk";
    std::string first = dnssd.browseUntil({";" + browsedName + ";", "_jorvale._tcp", ";" + port + ";",
                                           "\"instance=" + instance + "\"", "\"revision=0\"",
                                           "\"availability=available\""});
    EXPECT_EQ(first.rfind("=;", 0), 0u) << first;

    std::promise<void> changed;
    asio::post(main, [&] {
        admission.setIdle(false);
        changed.set_value();
    });
    changed.get_future().wait();
    std::string second = dnssd.browseUntil({";" + browsedName + ";", "\"revision=1\"", "\"availability=unavailable\""});
    EXPECT_EQ(second.rfind("=;", 0), 0u) << second;

    loop.task.cancel();
    for (int i = 0; i < 1000 && !loop.task.isFinished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(loop.task.isFinished());
}

} // namespace
} // namespace jorvale
