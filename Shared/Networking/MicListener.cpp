/*
 * Runs one listener from creation to withdrawal inside a single coroutine. Network callbacks put
 * new connections into a bounded queue or end that queue, and the loop on the caller's executor
 * takes them out and gives each to a task of its own. The queue is where new connections, listener
 * failure and cancellation meet, and however the loop ends, the same teardown runs before a stored
 * error is thrown.
 */
#include "Shared/Networking/MicListener.h"

#include <exception>
#include <optional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Network/NetworkListener.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Networking/NetworkSessionTransport.h"
#include "Shared/Networking/PendingConnectionQueue.h"

namespace jorvale {

asio::awaitable<void> MicListener::run(std::string name, std::shared_ptr<const platform::TLSIdentity> identity,
                                       ConnectionAdmission& admission, std::function<void(std::uint16_t)> onReady,
                                       Handler handler, Environment environment) {
    using platform::NetworkListener;
    asio::any_io_executor mainExecutor = co_await asio::this_coro::executor;

    platform::NetworkParameters parameters = MicTransport::parameters(std::move(identity));
    parameters.faults = environment.faults;
    parameters.socketQueue = environment.socketQueue;
    parameters.socketQueueOwner = environment.socketQueueOwner;
    std::shared_ptr<NetworkListener> listener =
        NetworkListener::make(parameters, environment.port, environment.publisher);
    // The state handler and the cancellation hook take the listener weakly; a strong capture in a
    // handler that the listener itself stores would keep it alive forever.
    std::weak_ptr<NetworkListener> weakListener = listener;

    listener->setService(platform::ServiceAdvertisement{name, std::string(serviceType), std::nullopt,
                                                        admission.status().txtRecord()});
    // Replaces only the TXT record and keeps the advertised name and type. A change that comes
    // after the listener is gone does nothing.
    admission.onChange = [weakListener](const PeerAdmission& status) {
        std::shared_ptr<NetworkListener> current = weakListener.lock();
        if (!current) return;
        std::optional<platform::ServiceAdvertisement> service = current->service();
        if (service) service->txtRecord = status.txtRecord();
        current->setService(std::move(service));
    };

    auto incoming = std::make_shared<IncomingConnections>(mainExecutor, connectionTaskLimit);
    auto queue = std::make_shared<PendingConnectionQueue>(pendingConnectionCapacity);

    listener->setNewConnectionHandler([queue](std::shared_ptr<platform::NetworkConnection> connection) {
        auto transport = std::make_shared<NetworkSessionTransport>(connection);
        // Any answer but queued closes the connection at once, so a burst beyond the capacity is
        // turned away instead of piling up.
        if (queue->offer(transport) != PendingConnectionQueue::Offer::queued) connection->cancel();
    });
    listener->setStateUpdateHandler([queue, weakListener, onReady, mainExecutor](const NetworkListener::StateValue& value) {
        switch (value.state) {
        case NetworkListener::State::failed:
            queue->finish(std::make_exception_ptr(
                value.error.value_or(platform::NetworkError(platform::NetworkErrc::listenerFailed))));
            break;
        case NetworkListener::State::cancelled: queue->finish(); break;
        case NetworkListener::State::ready: {
            std::shared_ptr<NetworkListener> current = weakListener.lock();
            std::optional<std::uint16_t> port = current ? current->port() : std::nullopt;
            // State changes arrive on the network side, so the port is posted to the executor that
            // awaits this run.
            if (port && onReady) asio::post(mainExecutor, [onReady, port] { onReady(*port); });
            break;
        }
        default: break;
        }
    });
    queue->setCancellationHook([weakListener, queue] {
        if (auto current = weakListener.lock()) current->cancel();
        queue->finish(std::make_exception_ptr(platform::CancellationError()));
    });

    // Started only now, with all handlers in place, so no connection or state change arrives
    // without a receiver.
    listener->start(platform::NetworkRuntime::executor());

    std::exception_ptr loopError;
    try {
        for (;;) {
            std::optional<PendingConnectionQueue::Item> next = co_await queue->next();
            if (!next) break;
            if (co_await platform::isCancelled()) {
                (*next)->cancel();
                break;
            }
            incoming->accept(std::move(*next), handler);
        }
    } catch (...) {
        // Kept instead of rethrown, so the teardown below runs on this way out too.
        loopError = std::current_exception();
    }

    // The hook holds the queue that stores it; clearing it breaks that cycle.
    queue->setCancellationHook(nullptr);
    co_await incoming->stop();
    std::exception_ptr result = loopError;
    // A cancelled run can also leave the loop without an error, for instance through the check
    // after next(), and must still report CancellationError.
    if (!result && co_await platform::isCancelled()) result = std::make_exception_ptr(platform::CancellationError());

    admission.onChange = [](const PeerAdmission&) {};
    listener->cancel();
    listener->setNewConnectionHandler(nullptr);
    listener->setStateUpdateHandler(nullptr);
    queue->finish();
    // Accepted connections that never reached the loop are closed, not left to linger until dropped.
    for (const PendingConnectionQueue::Item& left : queue->drain()) left->cancel();

    if (result) std::rethrow_exception(result);
}

} // namespace jorvale
