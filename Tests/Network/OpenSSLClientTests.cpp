// The openssl command-line client, an implementation independent of ours, completes the handshake with our
// listener and exports the same keying material.
#include "Platform/Network/NetworkListener.h"

#include <chrono>
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "Platform/Network/NetworkRuntime.h"

#include "Tests/Network/Support/TLSTestSupport.h"

namespace jorvale::platform {
namespace {

using namespace std::chrono_literals;

// The test thread waits on futures with time limits while the listener and connection use an
// executor served by a second thread. The client's printed output is then compared with what the
// connection reports.
TEST(OpenSSLClientTest, SClientWithTLS13AndOurProtocolCompletesTheHandshakeAndAgreesOnTheExport) {
    const std::string label = "EXPORTER-test-channel-binding";
    NetworkParameters parameters;
    parameters.tls.applicationProtocols = {"jorvale-tcp-v1"};
    parameters.tls.localIdentity = TLSIdentity::fromPKCS12(testing::makePKCS12("p"), "p");
    // Label and length must match -keymatexport and -keymatexportlen in the command below, or the
    // two sides derive different bytes.
    parameters.tls.keyingMaterialExports = {{label, 32}};

    asio::io_context queue;
    // Without the guard, run() would return as soon as the queue had no work, possibly before the
    // first callback arrived.
    auto work = asio::make_work_guard(queue);
    std::thread thread([&] { queue.run(); });

    std::promise<std::shared_ptr<NetworkConnection>> accepted;
    auto listener = NetworkListener::make(parameters);
    // The promise can be fulfilled only once, so this handler suits a single incoming connection.
    listener->setNewConnectionHandler([&](std::shared_ptr<NetworkConnection> connection) {
        connection->start(queue.get_executor());
        accepted.set_value(connection);
    });
    listener->start(queue.get_executor());

    // Input from /dev/null gives s_client an immediate end of file, so it exits instead of waiting
    // for typing. The label reaches the shell unquoted and must stay free of spaces and shell
    // characters.
    const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(*listener->port()) +
                                " -tls1_3 -alpn jorvale-tcp-v1 -keymatexport " + label +
                                " -keymatexportlen 32 </dev/null 2>&1";
    // The command blocks until the client exits, so it needs its own thread while this one waits
    // for the accept.
    std::future<std::string> output = std::async(std::launch::async, [&] { return testing::runCommand(command); });
    auto connectionFuture = accepted.get_future();
    ASSERT_EQ(connectionFuture.wait_for(20s), std::future_status::ready);
    // get() moves the pointer out of the shared state, so the promise keeps no owner that would
    // defeat the release check at the end.
    std::shared_ptr<NetworkConnection> connection = connectionFuture.get();
    ASSERT_EQ(output.wait_for(30s), std::future_status::ready);
    std::string text = output.get();

    EXPECT_NE(text.find("New, TLSv1.3, Cipher is "), std::string::npos) << text;
    EXPECT_NE(text.find("ALPN protocol: jorvale-tcp-v1"), std::string::npos) << text;
    const std::string marker = "Keying material: ";
    std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    // Each of the 32 bytes prints as two hex digits, giving 64 characters; truncated output yields
    // a shorter string, caught by the size check.
    std::string theirs = text.substr(at + marker.size(), 64);
    ASSERT_EQ(theirs.size(), 64u) << text;
    // The comparison is case-sensitive, so "a3" becomes "A3" first.
    for (char& c : theirs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ours = connection->exportedKeyingMaterial(label);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(testing::hex(*ours), theirs);

    listener->cancel();
    connection->cancel();
    std::weak_ptr<NetworkListener> listenerGone = listener;
    std::weak_ptr<NetworkConnection> connectionGone = connection;
    listener.reset();
    connection.reset();
    EXPECT_TRUE(testing::waitUntilReleased(listenerGone));
    EXPECT_TRUE(testing::waitUntilReleased(connectionGone));
    // An object's last owner may still be finishing its destructor on the network thread: one round trip
    // through that thread lets it end before the queue goes away.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> drained;
        asio::post(NetworkRuntime::executor(), [&] { drained.set_value(); });
        drained.get_future().wait();
    }
    work.reset();
    // Ends run() even if handlers are still queued, so join() cannot hang on them.
    queue.stop();
    thread.join();
}

} // namespace
} // namespace jorvale::platform
