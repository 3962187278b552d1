#pragma once
// The phone's receiving role of the speaker datagrams for tests and benchmarks: a media channel of its own on a
// thread of its own, remembering how far the received packets reach and calling `onPacket` for each.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "Platform/Network/NetworkHost.h"
#include "Shared/Networking/SpeakerMediaChannel.h"

namespace jorvale::testing {

// The phone's receiving role of the speaker datagrams: a media channel of its own on its own thread.
class PhoneMediaReceiver {
public:
    PhoneMediaReceiver() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        channel_ = SpeakerMediaChannel::make(io_.get_executor());
    }
    ~PhoneMediaReceiver() {
        wait(channel_->stop(std::nullopt));
        channel_.reset();
        work_.reset();
        thread_.join();
    }
    std::uint16_t open(std::uint64_t epoch, std::vector<std::uint8_t> binding) {
        SpeakerMediaChannel::ReceiverRequest request;
        request.epoch = epoch;
        request.exporter = std::move(binding);
        request.local = platform::NetworkHost::parse("127.0.0.1");
        request.peer = platform::NetworkHost::parse("127.0.0.1");
        request.fragmented = true;
        request.onPacket = [this](ALACAudioPacket packet) -> asio::awaitable<void> {
            through_ = std::max<std::uint64_t>(through_, packet.frameIndex + packet.frameCount);
            if (onPacket) onPacket(packet);
            co_return;
        };
        return wait(channel_->prepareReceiver(std::move(request)));
    }
    std::uint64_t through() const { return through_.load(); }
    // Called on the receiver's thread for each delivered packet; set before open().
    std::function<void(const ALACAudioPacket&)> onPacket;

private:
    template <typename T>
    T wait(asio::awaitable<T> work) {
        return asio::co_spawn(io_.get_executor(), std::move(work), asio::use_future).get();
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<SpeakerMediaChannel> channel_;
    std::atomic<std::uint64_t> through_{0};
};

} // namespace jorvale::testing
