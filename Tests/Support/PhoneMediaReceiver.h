#pragma once
// The phone's end of the speaker datagrams for tests and benchmarks: a media channel of its own on an
// io_context and thread of its own, over loopback. As a phone's receiver does, it reads its socket on that
// thread (not on the network thread it would share with the computer's side in this process), and the
// thread runs at a real-time priority below the audio threads' where the system grants it: a reader that
// a busy machine holds up for longer than a packet's fragments may lie apart loses the packet.
//
// 1. open(epoch, binding) prepares the receiving role and returns its UDP port; each delivered packet
//    raises through() (how far the received packets reach), is kept (unless made with
//    Keep::reachOnly, for long runs) and is passed to `onPacket`, which is set before open() and called
//    on the receiver's thread.
// 2. openSender(epoch, binding, port) prepares the sending role towards the computer's media receiver;
//    submit() sends one packet through it.
// 3. Every call but onPacket is made from one test thread and blocks until the channel's strand answered.
//    packets() and through() may be read from any thread.
// 4. The destructor stops the channel and, before it ends the thread, lets the network thread finish the
//    completions that still hold the channel's flows (their queues are strands of this io_context).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "Platform/Network/NetworkHost.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Shared/Networking/SpeakerMediaChannel.h"

namespace jorvale::testing {

class PhoneMediaReceiver {
public:
    enum class Keep { packets, reachOnly };

    explicit PhoneMediaReceiver(Keep keep = Keep::packets)
        : keep_(keep), work_(asio::make_work_guard(io_)), thread_([this] {
              sched_param priority{};
              priority.sched_priority = sched_get_priority_min(SCHED_FIFO) + 5;
              (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority); // best effort
              io_.run();
          }) {
        channel_ = SpeakerMediaChannel::make(io_.get_executor());
    }
    ~PhoneMediaReceiver() {
        wait(channel_->stop(std::nullopt));
        std::weak_ptr<SpeakerMediaChannel> released = channel_;
        channel_.reset();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int round = 0; round < 3 || (!released.expired() && std::chrono::steady_clock::now() < end); ++round) {
            std::promise<void> drained;
            asio::post(platform::NetworkRuntime::executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
            std::promise<void> ours;
            asio::post(io_, [&] { ours.set_value(); });
            ours.get_future().wait();
        }
        work_.reset();
        thread_.join();
    }
    PhoneMediaReceiver(const PhoneMediaReceiver&) = delete;
    PhoneMediaReceiver& operator=(const PhoneMediaReceiver&) = delete;

    std::uint16_t open(std::uint64_t epoch, std::vector<std::uint8_t> binding) {
        SpeakerMediaChannel::ReceiverRequest request;
        request.epoch = epoch;
        request.exporter = std::move(binding);
        request.local = platform::NetworkHost::parse("127.0.0.1");
        request.peer = platform::NetworkHost::parse("127.0.0.1");
        request.fragmented = true;
        request.socketQueue = io_.get_executor();
        request.onPacket = [this](ALACAudioPacket packet) -> asio::awaitable<void> {
            through_.store(std::max<std::uint64_t>(through_.load(), packet.frameIndex + packet.frameCount));
            if (onPacket) onPacket(packet);
            if (keep_ == Keep::packets) {
                std::lock_guard lock(mutex_);
                packets_.push_back(std::move(packet));
            }
            co_return;
        };
        port_ = wait(channel_->prepareReceiver(std::move(request)));
        return port_;
    }

    void openSender(std::uint64_t epoch, std::vector<std::uint8_t> binding, std::uint16_t port) {
        SpeakerMediaChannel::SenderRequest request;
        request.epoch = epoch;
        request.exporter = std::move(binding);
        request.local = platform::NetworkHost::parse("127.0.0.1");
        request.peer = platform::NetworkHost::parse("127.0.0.1");
        request.port = port;
        request.fragmented = true;
        wait(channel_->prepareSender(std::move(request)));
    }
    SpeakerMediaChannel::Submission submit(ALACAudioPacket packet) {
        return wait(channel_->submit(std::move(packet), std::nullopt));
    }

    SpeakerMediaChannel::Statistics statistics() { return wait(channel_->statistics()); }

    std::uint64_t through() const { return through_.load(); }
    std::vector<ALACAudioPacket> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }

    // Datagrams the system dropped at this receiver's UDP port so far (its socket's receive buffer was full
    // when they arrived): a loss on the way in that no counter of the channel sees.
    std::uint64_t socketDrops() const {
        std::uint64_t drops = 0;
        for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line); // the header
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, field;
                fields >> slot >> local;
                const auto colon = local.rfind(':');
                if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port_) continue;
                std::string last;
                while (fields >> field) last = field;
                drops += std::stoull(last);
            }
        }
        return drops;
    }

    // Its thread, for benchmarks that measure the peer's CPU apart.
    std::thread::native_handle_type nativeThread() { return thread_.native_handle(); }

    // Called on the receiver's thread for each delivered packet; set before open().
    std::function<void(const ALACAudioPacket&)> onPacket;

private:
    template <typename T>
    T wait(asio::awaitable<T> work) {
        return asio::co_spawn(io_.get_executor(), std::move(work), asio::use_future).get();
    }

    const Keep keep_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<SpeakerMediaChannel> channel_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> through_{0};
    mutable std::mutex mutex_;
    std::vector<ALACAudioPacket> packets_;
};

} // namespace jorvale::testing
