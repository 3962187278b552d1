#pragma once
// The phone's speaker leg of a duplex for end-to-end tests and benchmarks: receives the computer's output as
// sealed datagrams through a PhoneMediaReceiver and reports playback through a ScriptedMicPeer.
//
// 1. The constructor opens the receiving role for kEpoch on the peer's channel binding; start(duplex) sends
//    the speakerStart (48 kHz stereo, the media port) and begins the reports on a thread of the player's own:
//    the first speakerReady is acknowledged at once (played 0), then, once the warm-up's fifteen further
//    readies went by, playback is reported as far as the datagrams reached, every 10 ms.
// 2. The destructor ends the thread and waits for it; the peer must outlive the player.
// 3. through() and missingOnTheWire() may be read from any thread; decode() turns what arrived into samples
//    (only with Keep::packets, the default; Keep::reachOnly keeps no packets, for long runs).
// 4. Users link JorvaleSessionTestSupport (the peer) and the ALAC codec.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/PhoneMediaReceiver.h"

namespace jorvale::testing {

class DuplexSpeakerPlayer {
public:
    static constexpr std::uint64_t kEpoch = 77;
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::size_t kWarmUpReadies = 15;

    explicit DuplexSpeakerPlayer(ScriptedMicPeer& peer, PhoneMediaReceiver::Keep keep = PhoneMediaReceiver::Keep::packets)
        : peer_(peer), media_(keep) {
        mediaPort_ = media_.open(kEpoch, peer.channelBinding());
    }
    ~DuplexSpeakerPlayer() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    DuplexSpeakerPlayer(const DuplexSpeakerPlayer&) = delete;
    DuplexSpeakerPlayer& operator=(const DuplexSpeakerPlayer&) = delete;

    void start(std::uint64_t duplexID) {
        using K = ControlMessage::Kind;
        ControlMessage start;
        start.kind = K::speakerStart;
        start.session = kEpoch;
        start.duplex = duplexID;
        start.rate = kRate;
        start.channels = 2;
        start.mediaPort = mediaPort_;
        peer_.send(start);
        thread_ = std::thread([this] {
            std::size_t readiesAtAck = 0;
            bool acknowledged = false;
            while (running_) {
                const std::size_t readies = peer_.count(K::speakerReady);
                if (!acknowledged && readies > 0) {
                    acknowledged = true;
                    readiesAtAck = readies;
                    report(0);
                } else if (acknowledged && readies - readiesAtAck >= kWarmUpReadies) {
                    report(media_.through());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    std::uint64_t through() const { return media_.through(); }
    // The player's reporting thread and the receiving channel's thread, for a benchmark that measures them apart.
    std::thread::native_handle_type nativeThread() { return thread_.native_handle(); }
    std::thread::native_handle_type mediaThread() { return media_.nativeThread(); }
    // Datagrams the receiving channel found missing on the wire (a gap in their sequence), so far.
    std::uint64_t missingOnTheWire() { return media_.statistics().missing; }
    // Datagrams the system dropped at the receiving socket (a full receive buffer), so far.
    std::uint64_t droppedAtTheSocket() const { return media_.socketDrops(); }
    // The receiving channel's counters.
    SpeakerMediaChannel::Statistics statistics() { return media_.statistics(); }

    // Decodes what arrived, in timeline order, from timeline frame `from` on, appending the frames to `out` as
    // interleaved stereo; the failure, or empty.
    std::string decode(std::vector<float>& out, std::uint64_t from) {
        const auto ready = peer_.control(ControlMessage::Kind::speakerReady);
        if (!ready || !ready->codec) return "no speakerReady with a codec";
        auto decoder = ALACCodec::makeDecoder(*ready->codec);
        std::map<std::uint64_t, ALACAudioPacket> packets;
        for (auto& packet : media_.packets()) packets.emplace(packet.frameIndex, std::move(packet));
        std::optional<std::uint64_t> next;
        for (const auto& [frame, packet] : packets) {
            if (frame + packet.frameCount <= from) continue;
            if (next && frame != *next) {
                return "the stream's timeline jumps from " + std::to_string(*next) + " to " + std::to_string(frame);
            }
            next = frame + packet.frameCount;
            const PipelineAudioBlock block = decoder->decodeSerially(packet);
            const std::size_t skip = frame < from ? static_cast<std::size_t>(from - frame) : 0;
            out.insert(out.end(), block.samples.begin() + 2 * skip, block.samples.begin() + 2 * packet.frameCount);
        }
        return "";
    }

private:
    void report(std::uint64_t played) {
        ControlMessage progress;
        progress.kind = ControlMessage::Kind::speakerProgress;
        progress.session = kEpoch;
        progress.playedFrames = played;
        peer_.send(progress);
    }

    ScriptedMicPeer& peer_;
    PhoneMediaReceiver media_;
    std::uint16_t mediaPort_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace jorvale::testing
