#pragma once
// Shared pieces of the speaker channel tests: an executor pool for the actors, a blocking bridge from the
// test thread into coroutines, a deadline wait, packet builders, and a flow source whose flows a test can fail.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Network/UDPConnection.h"
#include "Shared/Networking/IncomingFlowSource.h"
#include "Shared/Protocol/ALACAudioPacket.h"

namespace jorvale::testing {

// Runs `body` on `executor` and waits for its result on the calling (test) thread.
template <typename T>
T runSync(const asio::any_io_executor& executor, std::function<asio::awaitable<T>()> body) {
    std::future<T> future = asio::co_spawn(executor, std::move(body), asio::use_future);
    return future.get();
}

// The network runtime may still hold a flow or listener a channel's stop() has let go of (the posted close
// of a cancelled flow, its aborted read). Those hold strands of the executor the channel gave them, so the
// runtime must be done with them before the test's pool goes away. Each round waits for everything the
// runtime had queued; three rounds also cover work that the closing itself queues (aborted operations and a
// strand's next turn).
inline void drainNetworkRuntime() {
    for (int round = 0; round < 3; ++round) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        asio::post(platform::NetworkRuntime::executor(), [&done] { done.set_value(); });
        finished.wait();
    }
}

// Polls `condition` until it holds or the deadline passes; answers whether it held. For what must happen:
// the deadline is generous (sanitizer builds on a loaded machine), a passing wait ends as soon as it holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(30'000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

inline std::vector<std::uint8_t> channelBinding(std::uint8_t seed = 0x42) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return bytes;
}

// A 48 kHz stereo packet of `frames` frames whose wire encoding is `encodingBytes` long.
inline ALACAudioPacket speakerPacket(std::uint64_t epoch, std::uint64_t index, std::size_t encodingBytes,
                                     std::uint16_t frames = 960) {
    ALACAudioPacket p;
    p.epoch = epoch;
    p.sequence = 0;
    p.frameIndex = index * frames;
    p.rate = 48'000;
    p.channels = 2;
    p.frameCount = frames;
    p.payload.resize(encodingBytes - ALACAudioPacket::kHeaderByteCount);
    for (std::size_t i = 0; i < p.payload.size(); ++i) p.payload[i] = static_cast<std::uint8_t>(i + 13 * index);
    return p;
}

// Thread-safe collection of what a consumer received.
template <typename T>
class Collected {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

// A channel's flow source over real listeners that keeps every flow it hands to the channel, so a test can
// end the ones in use as a failing network would. Thread-safe; copies share the flows.
class WatchedFlows {
public:
    IncomingFlowSource source() const {
        return [flows = flows_](const platform::UDPParameters& parameters,
                                platform::UDPListener::NewConnectionHandler onFlow) {
            return udpListenerFlows()(parameters, [flows, onFlow = std::move(onFlow)](
                                                      std::shared_ptr<platform::UDPConnection> flow) {
                {
                    std::lock_guard lock(flows->mutex);
                    flows->handed.push_back(flow);
                }
                onFlow(std::move(flow));
            });
        };
    }

    // Ends every handed flow that the channel has started and not let go of; answers how many it ended.
    std::size_t failReadyFlows() const {
        std::vector<std::shared_ptr<platform::UDPConnection>> ready;
        {
            std::lock_guard lock(flows_->mutex);
            for (const auto& weak : flows_->handed) {
                auto flow = weak.lock();
                if (flow && flow->state().state == platform::UDPConnection::State::ready) ready.push_back(flow);
            }
        }
        for (const auto& flow : ready) flow->cancel();
        return ready.size();
    }

private:
    struct Flows {
        std::mutex mutex;
        std::vector<std::weak_ptr<platform::UDPConnection>> handed;
    };
    std::shared_ptr<Flows> flows_ = std::make_shared<Flows>();
};

} // namespace jorvale::testing
