// TLS handshake plus signature verification on loopback: a peer connects with ALPN, exports the channel
// binding and signs it; the listener side completes its handshake, exports the same binding and verifies the
// signature.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <benchmark/benchmark.h>

#include "Platform/Network/NetworkListener.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Security/P256SigningKey.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Networking/NetworkSessionTransport.h"
#include "Shared/Security/PairingIdentity.h"
#include "Tests/Network/Support/TLSTestSupport.h"

namespace jorvale {
namespace {

// The client runs on the benchmark's thread while the listener and its connections call back on a
// second thread running queue; the accepted deque hands each connection across. The certificate
// and the peer's key are made once, outside the timed loop.
void BM_TLSHandshakeAndSignatureVerification(benchmark::State& state) {
    asio::io_context queue;
    // Keeps queue.run() from returning while no handler is pending, as before the first
    // connection.
    auto work = asio::make_work_guard(queue);
    std::thread thread([&] { queue.run(); });

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<platform::NetworkConnection>> accepted;
    // Weak references, so that this list does not itself keep connections alive; teardown uses it
    // to wait for each one's release.
    std::vector<std::weak_ptr<platform::NetworkConnection>> everyConnection;
    auto identity = platform::TLSIdentity::fromPKCS12(testing::makePKCS12("bench"), "bench");
    auto listener = platform::NetworkListener::make(MicTransport::parameters(identity));
    listener->setNewConnectionHandler([&](std::shared_ptr<platform::NetworkConnection> connection) {
        // The connection is started before it is put in the deque, so the benchmark's thread never
        // picks up an unstarted one.
        connection->start(queue.get_executor());
        std::lock_guard lock(mutex);
        everyConnection.push_back(connection);
        accepted.push_back(std::move(connection));
        changed.notify_all();
    });
    listener->start(queue.get_executor());
    const std::uint16_t port = *listener->port();
    const platform::P256SigningKey peerKey = platform::P256SigningKey::generate();
    const std::vector<std::uint8_t> peerPublic = peerKey.publicKey().x963Representation();
    const std::string label(SessionTransport::pairingExporterLabel);

    for (auto _ : state) {
        auto client = testing::TLSTestClient::connect(port, testing::TLSClientOptions{});
        if (!client) {
            state.SkipWithError("handshake failed");
            // Leaves the loop rather than the function, because the teardown below must still run
            // and join the thread.
            break;
        }
        std::vector<std::uint8_t> signature = peerKey.signature(client->exportKeyingMaterial(label, 32));
        std::shared_ptr<platform::NetworkConnection> connection;
        {
            std::unique_lock lock(mutex);
            // The predicate also covers a connection accepted before this wait began.
            changed.wait(lock, [&] { return !accepted.empty(); });
            connection = accepted.front();
            accepted.pop_front();
        }
        // The client can finish its handshake before the listener's side does, and the binding can
        // be exported only once that side is done too. A failed connection also ends this loop.
        while (connection->state().state == platform::NetworkConnection::State::preparing ||
               connection->state().state == platform::NetworkConnection::State::setup) {
            std::this_thread::yield();
        }
        NetworkSessionTransport transport(connection);
        bool verified = PairingIdentity::verify(peerPublic, signature, transport.pairingExporter());
        if (!verified) {
            state.SkipWithError("signature refused");
            break;
        }
        benchmark::DoNotOptimize(verified);
        connection->cancel();
    }

    std::weak_ptr<platform::NetworkListener> gone = listener;
    listener->cancel();
    listener.reset();
    {
        std::lock_guard lock(mutex);
        // After a failed iteration a connection may still be queued here, and this strong
        // reference would keep the waits below from ending.
        accepted.clear();
    }
    testing::waitUntilReleased(gone);
    // Connections hold a strand of `queue`; they must be gone before it is.
    for (const auto& weak : everyConnection) {
        if (auto connection = weak.lock()) connection->cancel();
        testing::waitUntilReleased(weak);
    }
    // The last owner may still be inside its destructor on the network thread.
    for (int round = 0; round < 2; ++round) {
        // Each round waits for a task posted behind the work already queued on the network
        // executor; the second also covers work queued while the first was pending.
        std::promise<void> drained;
        asio::post(platform::NetworkRuntime::executor(), [&] { drained.set_value(); });
        drained.get_future().wait();
    }
    work.reset();
    // Makes run() return even if handlers remain, so that the join can finish.
    queue.stop();
    thread.join();
}
// Real time is used because much of the handshake happens on other threads, which this thread's
// CPU time would miss.
BENCHMARK(BM_TLSHandshakeAndSignatureVerification)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace jorvale
