#pragma once
// RuntimeSnapshots: the newest RuntimeSnapshot of the receiving service, handed to any number of
// subscribers, each through a stream of its own that buffers only the newest element.
//
// 1. Main-thread bound: stream(), publish() and publishHeartbeat() run on the executor given at
//    construction (the main executor), one handler at a time. Nothing here locks or waits.
// 2. publish() gives every changed snapshot the next revision (wrapping 64-bit); an unchanged snapshot
//    takes no revision and reaches only the heartbeat subscribers. A stalled subscriber never slows a
//    publish: its buffer of one simply holds the newest snapshot.
// 3. When a subscriber's stream ends (its consumer is destroyed or cancelled away), its entry is removed
//    by a task posted to the executor; the task does nothing once the RuntimeSnapshots is gone.

#include <cstddef>
#include <memory>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include "Platform/Foundation/AsyncStream.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"

namespace jorvale {

class RuntimeSnapshots {
public:
    explicit RuntimeSnapshots(asio::any_io_executor executor);
    ~RuntimeSnapshots();
    RuntimeSnapshots(const RuntimeSnapshots&) = delete;
    RuntimeSnapshots& operator=(const RuntimeSnapshots&) = delete;

    // Subscribes; the current snapshot is already buffered in the returned stream.
    platform::AsyncStream<RuntimeSnapshot> stream(bool includesHeartbeats);
    // Offers a new state; the argument's revision is ignored. Without `refreshesPresentationMetrics` the
    // metrics text neither counts as a change nor replaces the stored one.
    void publish(const RuntimeSnapshot& snapshot, bool refreshesPresentationMetrics);
    // Repeats the newest snapshot to the heartbeat subscribers.
    void publishHeartbeat();

    const RuntimeSnapshot& last() const;
    std::size_t observerCount() const;

private:
    struct Observer {
        platform::AsyncStream<RuntimeSnapshot>::Continuation continuation;
        bool includesHeartbeats = false;
    };
    struct State {
        std::unordered_map<UUID, Observer> observers;
        RuntimeSnapshot last;
    };

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

} // namespace jorvale
