/*
 * Keeps one current snapshot and a table of subscriber continuations in a shared state.
 * Subscribing adds an entry, publishing replaces the snapshot and then yields it to the entries,
 * and a stream's end posts the removal of its entry.
 */
#include "Shared/AppCore/Sources/Application/RuntimeSnapshots.h"

#include <asio/post.hpp>

namespace jorvale {

RuntimeSnapshots::RuntimeSnapshots(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

RuntimeSnapshots::~RuntimeSnapshots() {
    // Ends every subscriber's stream; their removal tasks then find nothing.
    auto observers = std::move(state_->observers);
    // Removal tasks hold only weak references, so they stop locking the state from here on, while
    // the moved-out map keeps the continuations for the loop.
    state_.reset();
    for (auto& [key, observer] : observers) observer.continuation.finish();
}

platform::AsyncStream<RuntimeSnapshot> RuntimeSnapshots::stream(bool includesHeartbeats) {
    auto [stream, continuation] = platform::AsyncStream<RuntimeSnapshot>::make(1);
    const UUID key = UUID::random();
    state_->observers[key] = Observer{continuation, includesHeartbeats};
    continuation.yield(state_->last);
    std::weak_ptr<State> weak = state_;
    asio::any_io_executor executor = executor_;
    continuation.setOnTermination([weak, key, executor] {
        // Posting defers the erase, so a stream ending during a yield can't change the map being
        // looped over.
        asio::post(executor, [weak, key] {
            if (auto state = weak.lock()) state->observers.erase(key);
        });
    });
    return std::move(stream);
}

void RuntimeSnapshots::publish(const RuntimeSnapshot& snapshot, bool refreshesPresentationMetrics) {
    RuntimeSnapshot copy = snapshot;
    // Levels the revision so that only content is compared: with 7 stored, equal content stays at
    // 7 and changed content becomes 8.
    copy.revision = state_->last.revision;
    if (!refreshesPresentationMetrics) copy.metrics = state_->last.metrics;
    if (copy == state_->last) {
        publishHeartbeat();
        return;
    }
    copy.revision = state_->last.revision + 1;
    state_->last = std::move(copy);
    for (auto& [key, observer] : state_->observers) observer.continuation.yield(state_->last);
}

void RuntimeSnapshots::publishHeartbeat() {
    for (auto& [key, observer] : state_->observers) {
        if (observer.includesHeartbeats) observer.continuation.yield(state_->last);
    }
}

const RuntimeSnapshot& RuntimeSnapshots::last() const { return state_->last; }

std::size_t RuntimeSnapshots::observerCount() const { return state_->observers.size(); }

} // namespace jorvale
