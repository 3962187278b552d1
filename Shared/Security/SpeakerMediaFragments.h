#pragma once
// Fragmented speaker media: one ALAC packet (up to 960 frames, encodings up to 9,633 bytes) cut into chunks of
// at most 1,165 bytes, each sealed into its own datagram of at most 1,200 bytes, plus one XOR repair fragment
// whenever there is more than one chunk, so the receiver rebuilds any single lost chunk.
//
// Fragment plaintext: sequence (u32 BE) | size (u16 BE, 33 ... 9,633) | index (u8) | data (1 ... 1,165).
// Index = chunk count marks the repair fragment, whose data is always 1,165 bytes.
//
// SpeakerMediaFragments and Fragment are immutable values usable from any thread. Reassembly is a plain
// value without locks. SocketReceiver puts a cipher and a reassembly behind one mutex for receive paths
// that run outside the channel's strand.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Foundation/Duration.h"
#include "Platform/Network/NetworkHost.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Security/SpeakerDatagramKeys.h"

namespace jorvale {

class SpeakerMediaFragments {
public:
    static constexpr std::size_t kChunkByteCount = 1'165;
    static constexpr std::size_t kHeaderByteCount = 7;
    static constexpr std::size_t kMinimumEncodingByteCount = 33;
    static constexpr std::size_t kLargestEncodingByteCount = 9'633;
    static constexpr std::size_t kMaximumPayloadByteCount = 9'601;
    static constexpr std::uint16_t kMaximumFrames = 960;
    static constexpr std::size_t kMinimumDatagramByteCount = 36;
    static constexpr std::size_t kMaximumDatagramByteCount = 1'200;
    static constexpr std::uint32_t kWindow = 16;
    static constexpr Duration kFrameLifetime = Duration::milliseconds(10);
    static constexpr std::size_t kPendingLimit = 4;

    // 1 ... 9 chunks for an encoding of `size` bytes.
    static std::size_t chunkCount(std::size_t size) { return (size + kChunkByteCount - 1) / kChunkByteCount; }
    static std::size_t chunkLength(std::size_t size, std::size_t index);

    struct Fragment {
        std::uint32_t sequence = 0;
        std::size_t size = 0;
        std::size_t index = 0;
        std::vector<std::uint8_t> bytes;
        bool isRepair() const { return index == chunkCount(size); }
        bool operator==(const Fragment&) const = default;
    };

    class Reassembly {
    public:
        struct Frame {
            Duration started;
            std::size_t size = 0;
            std::vector<std::optional<std::vector<std::uint8_t>>> pieces;
            std::optional<std::vector<std::uint8_t>> repair;
            std::size_t received = 0;
        };

        // Adds one fragment; answers the packet it completes (which must carry `epoch`), else nothing.
        // `now` is a duration on the caller's monotonic clock from an origin fixed for this reassembly.
        std::optional<ALACAudioPacket> insert(const Fragment& fragment, Duration now, std::uint64_t epoch);

        std::size_t pendingCount() const { return pending_.size(); }
        std::int64_t expiredOrEvicted = 0;
        std::int64_t repaired = 0;

    private:
        bool isTerminal(std::uint32_t sequence) const;
        std::map<std::uint32_t, Frame> pending_;
        std::vector<std::uint32_t> terminal_;
        std::optional<std::uint32_t> newest_;
    };

    class SocketReceiver;

    // Nothing unless the channel binding is exactly 32 bytes.
    static std::optional<SpeakerMediaFragments> make(std::span<const std::uint8_t> channelBinding, std::uint64_t epoch);

    // The datagrams of one packet in sending order (chunks by rising index, then the repair), or nothing.
    std::optional<std::vector<std::vector<std::uint8_t>>> seal(const ALACAudioPacket& packet) const;
    std::optional<Fragment> open(std::span<const std::uint8_t> datagram) const;

    // Whether a datagram's source is the session's peer: equal hosts, or the same IPv4 address (also
    // IPv4-mapped or written as a dotted name) unless both name different interfaces.
    static bool matchesPeer(const platform::NetworkHost& source, const platform::NetworkHost& peer);

    std::uint64_t epoch() const { return epoch_; }

private:
    SpeakerMediaFragments(SpeakerDatagramKeys::Key key, std::uint64_t epoch) : key_(key), epoch_(epoch) {}

    SpeakerDatagramKeys::Key key_;
    std::uint64_t epoch_;
};

class SpeakerMediaFragments::SocketReceiver {
public:
    enum class Kind { packet, waiting, rejected, finished };
    struct Result {
        Kind kind = Kind::waiting;
        std::optional<ALACAudioPacket> packet;
    };
    struct Statistics {
        std::uint64_t datagrams = 0;
        std::int64_t authRejected = 0;
        std::int64_t repaired = 0;
        std::int64_t expired = 0;
    };

    explicit SocketReceiver(SpeakerMediaFragments cipher) : cipher_(std::move(cipher)) {}

    // An absent datagram counts as one that does not open. With keepUnverifiedFlow false, a datagram that
    // does not open before any authentic one finishes the receiver.
    Result receive(std::optional<std::span<const std::uint8_t>> datagram, Duration now, bool keepUnverifiedFlow);
    // Marks the flow over, drops the reassembly and answers the statistics.
    Statistics close();
    Statistics statistics() const;
    bool isAuthenticated() const;
    bool isFinished() const;
    const SpeakerMediaFragments& cipher() const { return cipher_; }

private:
    const SpeakerMediaFragments cipher_;
    mutable std::mutex mutex_;
    Reassembly reassembly_;
    bool authenticated_ = false;
    bool finished_ = false;
    Statistics statistics_;
};

} // namespace jorvale
