#pragma once
// The phone's microphone stream for end-to-end tests: a 1 kHz sine at half scale, 48 kHz mono, sent through
// a ScriptedMicPeer as 24-bit ALAC in 10 ms blocks, in real time.
//
// 1. The constructor sends the stream's format message at once (naming the duplex when the stream is the
//    microphone leg of one); start() begins the blocks on a thread of the streamer's own, paced by the steady clock (one block each 10 ms, from frame 0 and sequence 0).
// 2. stop() (and the destructor) ends the thread and waits for it; the peer must outlive the streamer.
// 3. sampleAt(n) is frame n of the sine, for tests that check what arrived.
// 4. Users link JorvaleSessionTestSupport (the peer) and the ALAC codec.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <thread>

#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"

namespace jorvale::testing {

class MicSineStreamer {
public:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kPacketFrames = 480; // 10 ms
    static constexpr float kAmplitude = 0.5f;
    static constexpr double kFrequency = 1000.0;

    static float sampleAt(std::uint64_t n) {
        return kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * kFrequency *
                                                        static_cast<double>(n % 48) / kRate));
    }

    MicSineStreamer(ScriptedMicPeer& peer, std::uint64_t epoch, std::optional<std::uint64_t> duplex = std::nullopt)
        : peer_(peer), epoch_(epoch) {
        encoder_ = ALACCodec::makeEncoder(kRate, 1, ALACBlockDuration::tenMilliseconds);
        ControlMessage format;
        format.kind = ControlMessage::Kind::format;
        format.session = epoch;
        format.duplex = duplex;
        format.rate = kRate;
        format.channels = 1;
        format.codec = encoder_->configuration();
        peer.send(format);
    }
    ~MicSineStreamer() { stop(); }
    MicSineStreamer(const MicSineStreamer&) = delete;
    MicSineStreamer& operator=(const MicSineStreamer&) = delete;

    void start() {
        if (thread_.joinable()) return;
        running_.store(true);
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            std::uint64_t index = 0;
            std::uint32_t sequence = 0;
            while (running_.load()) {
                PipelineAudioBlock block;
                block.epoch = epoch_;
                block.sequence = sequence++;
                block.frameIndex = index;
                block.rate = kRate;
                block.channels = 1;
                for (std::uint32_t f = 0; f < kPacketFrames; ++f) block.samples.push_back(sampleAt(index + f));
                peer_.sendFrame(2, encoder_->encodeInWorker(block, std::nullopt).encoded());
                index += kPacketFrames;
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

private:
    ScriptedMicPeer& peer_;
    std::uint64_t epoch_;
    std::shared_ptr<ALACCodec> encoder_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace jorvale::testing
