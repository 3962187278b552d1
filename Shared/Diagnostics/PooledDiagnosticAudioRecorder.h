#pragma once
// The recorder of log mode: the audio paths offer blocks of samples from their own threads, real-time audio
// threads included; the recorder copies them into pooled blocks and a writer on its own serial queue
// ("com.jorvale.diagnostics.audio") turns them into CAF parts with sidecars (DiagnosticAudioWriter).
//
// 1. offer() is real-time safe: it only try-locks the tap state (on contention the frames are dropped and
//    counted for the stream), never allocates, never waits and never does file work. Its blocks come from a
//    pool of 256 blocks of 1,024 floats allocated when recording is switched on; a stalled writer costs
//    dropped audio (counted as missing frames), never memory.
// 2. Filled blocks go to the writer through a preallocated single-producer ring (the producer is whoever
//    holds the tap lock), published every 16 packets and at every finish, flush, clear and switch-off;
//    written blocks come back through a second ring. The writer's queue drains the ring every 10 ms while
//    recording is on, and before every finish, flush, clear and finish-all, so packets handed over before
//    one of these operations are written before it runs.
// 3. setEnabled(), finish(), flush() and clear() may be called from any ordinary thread; they take the lock
//    without trying. flush() and clear() resume their caller on its own executor.
// 4. Stream keys whose connection identifier is longer than 63 bytes are not recorded.
// 5. The destructor stops the queue; what was not yet written is lost, open parts are deleted.

#include "Platform/Foundation/WallClock.h"
#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace jorvale {

class PooledDiagnosticAudioRecorder final : public DiagnosticAudioRecorder {
public:
    static constexpr std::size_t kSamplesPerBlock = 1'024;
    static constexpr std::size_t kPoolBlocks = 256;
    static constexpr std::size_t kBatchPackets = 16;
    static constexpr std::size_t kDroppedStreams = 8;

    static constexpr std::chrono::milliseconds kDrainInterval{10};

    // What an owner may swap: the writer queue's drain cadence, the clock the parts are dated by, and the tap
    // lock, which an owner that contends for it from its own threads passes in (a fresh one when null).
    struct Dependencies {
        std::chrono::milliseconds drainInterval = kDrainInterval;
        platform::WallClock* clock = nullptr;  // the system's when null
        std::shared_ptr<std::mutex> tapLock;
    };

    explicit PooledDiagnosticAudioRecorder(Configuration configuration);
    PooledDiagnosticAudioRecorder(Configuration configuration, Dependencies dependencies);
    ~PooledDiagnosticAudioRecorder() override;

    void setEnabled(bool enabled) override;
    asio::awaitable<void> flush() override;
    void offer(std::span<const float> samples, const DiagnosticAudioStream& stream, std::uint32_t rate,
               std::uint8_t channels, std::uint64_t frame) noexcept override;
    void finish(const std::string& connectionID, std::optional<std::uint64_t> epoch) override;
    asio::awaitable<void> clear() override;

    // Views for tests (taken under the lock).
    struct TapState {
        bool enabled = false;
        std::size_t allocatedBlocks = 0;
        std::size_t freeBlocks = 0;
        std::size_t pendingPackets = 0;
        std::size_t droppedStreams = 0;
    };
    TapState tapState();
    std::uint64_t contentionDrops() const { return contentionDrops_.load(std::memory_order_relaxed); }

private:
    struct Key {
        std::array<char, 64> id{};
        std::uint8_t length = 0;
        std::uint64_t epoch = 0;
        DiagnosticDirection direction = DiagnosticDirection::receive;
        bool operator==(const Key& other) const;
        DiagnosticAudioStream stream() const;
    };
    struct TapPacket {
        std::uint16_t block = 0;
        Key key;
        std::uint32_t rate = 0;
        std::uint8_t channels = 0;
        std::uint64_t frame = 0;
        std::uint64_t frames = 0;
        std::uint64_t dropped = 0;
    };
    struct DroppedEntry {
        Key key;
        std::uint64_t frames = 0;
    };
    // A stream counted by offers that met the lock held. The offer that claims a free slot writes the key
    // (word by word, so that a reader under the lock never races it) before it publishes the hash; finishing
    // and switching off read the key back to learn which streams lost frames.
    struct ContentionSlot {
        std::atomic<std::uint64_t> hash{0};
        std::atomic<std::uint64_t> frames{0};
        std::array<std::atomic<std::uint64_t>, 8> id{};
        std::atomic<std::uint8_t> length{0};
        std::atomic<std::uint64_t> epoch{0};
        std::atomic<bool> send{false};
    };
    struct Queue;

    static bool makeKey(const DiagnosticAudioStream& stream, Key& key) noexcept;
    static std::uint64_t hashOf(const Key& key) noexcept;
    void countContention(const Key& key, std::uint64_t frames) noexcept;
    std::uint64_t takeContention(const Key& key) noexcept;
    // Adds to `taken` the contention counts of every counted stream of `connectionID` (of every connection
    // when null) and, when given, of `epoch`.
    void takeContention(const std::string* connectionID, std::optional<std::uint64_t> epoch,
                        DiagnosticAudioWriter::Dropped& taken) noexcept;
    void reclaimLocked() noexcept;
    void publishLocked() noexcept;
    std::size_t pendingLocked() const noexcept;
    DiagnosticAudioWriter::Dropped takeDroppedLocked(const std::string* connectionID, std::optional<std::uint64_t> epoch);
    void drain(); // queue only
    void scheduleDrain();
    void releasePoolIfIdle(); // queue only

    std::shared_ptr<std::mutex> tapLock_;
    std::mutex& lock_;  // *tapLock_
    // Guarded by lock_.
    bool inputEnabled_ = false;
    std::unique_ptr<float[]> pool_;
    std::array<std::uint16_t, kPoolBlocks> free_{};
    std::size_t freeCount_ = 0;
    std::size_t writeIndex_ = 0;
    std::array<DroppedEntry, kDroppedStreams> dropped_{};
    std::size_t droppedCount_ = 0;
    std::size_t returnRead_ = 0;

    std::atomic<bool> enabled_{false};
    std::atomic<float*> poolData_{nullptr}; // pool_.get(), for the queue
    // Ring to the writer: written under lock_, read by the queue.
    std::array<TapPacket, kPoolBlocks> ring_{};
    std::atomic<std::size_t> published_{0};
    std::atomic<std::size_t> consumed_{0};
    // Ring of written blocks back to the tap: written by the queue, read under lock_.
    std::array<std::uint16_t, kPoolBlocks> returned_{};
    std::atomic<std::size_t> returnWrite_{0};

    std::array<ContentionSlot, kDroppedStreams> contention_{};
    std::atomic<std::uint64_t> contentionDrops_{0};

    std::chrono::milliseconds drainInterval_;
    std::unique_ptr<DiagnosticAudioWriter> writer_; // queue only
    std::unique_ptr<Queue> queue_;
};

} // namespace jorvale
