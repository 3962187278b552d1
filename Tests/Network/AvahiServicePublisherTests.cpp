/*
 * Runs a listener with the Avahi publisher while the system bus address names a socket that does
 * not exist. A client must still be accepted, the publisher must not report itself established,
 * and the warning must reach the log file. Both environment variables are redirected before the
 * publisher is made. The log is read last, after the listener is released, the network thread has
 * been passed through and the queue's thread is joined.
 */
#include "Platform/Network/AvahiServicePublisher.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <iterator>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "Platform/Network/NetworkRuntime.h"

#include "Platform/Network/NetworkListener.h"
#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::platform {
namespace {

// Points the process at a bus and a log file of the test's own for its lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // A variable that was unset leaves previous_ empty, so the destructor unsets it again
        // instead of leaving an empty string behind.
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the string literals passed
    // below do.
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(AvahiServicePublisherTest, WithoutADaemonTheListenerStillAcceptsAndAWarningIsLogged) {
    jorvale::testing::TemporaryFolder temporary;
    const std::string folder = temporary.path().string();
    const std::string logFile = folder + "/log.txt";
    ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder + "/no-such-bus");
    ScopedEnvironment log("JORVALE_LOG_FILE", logFile);

    auto publisher = std::make_shared<AvahiServicePublisher>();
    NetworkParameters parameters;
    parameters.tls.applicationProtocols = {"jorvale-tcp-v1"};
    parameters.tls.localIdentity = TLSIdentity::fromPKCS12(testing::makePKCS12("p"), "p");
    auto listener = NetworkListener::make(parameters, 0, publisher);
    listener->setService(ServiceAdvertisement{"Desk", "_jorvale._tcp", std::nullopt, {{"revision", "0"}}});
    // Can be set once only, which is enough because the test connects a single client; a second
    // accepted connection would make set_value throw.
    std::promise<void> accepted;
    listener->setNewConnectionHandler([&](std::shared_ptr<NetworkConnection> connection) {
        connection->cancel();
        accepted.set_value();
    });
    asio::io_context queue;
    // Keeps run() from returning while no handler is queued yet.
    auto work = asio::make_work_guard(queue);
    std::thread thread([&] { queue.run(); });
    listener->start(queue.get_executor());
    int fd = testing::connectTCP(*listener->port());
    ASSERT_GE(fd, 0);
    auto done = accepted.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ::close(fd);
    EXPECT_FALSE(publisher->isEstablished());
    listener->cancel();
    std::weak_ptr<NetworkListener> gone = listener;
    listener.reset();
    EXPECT_TRUE(testing::waitUntilReleased(gone));
    // An object's last owner may still be finishing its destructor on the network thread: one round trip
    // through that thread lets it end before the queue goes away.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> drained;
        asio::post(NetworkRuntime::executor(), [&] { drained.set_value(); });
        drained.get_future().wait();
    }
    work.reset();
    thread.join();

    std::ifstream file(logFile);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("No DNS-SD daemon is running; connections are accepted but the service is not advertised"),
              std::string::npos)
        << "log: " << text;
}

} // namespace
} // namespace jorvale::platform
