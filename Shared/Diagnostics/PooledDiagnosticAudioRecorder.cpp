/*
 * Takes float samples from a caller that must not wait and passes them to a writer on a separate
 * thread. offer() copies them into pool blocks and describes each block in a ring; drain() hands
 * the published packets to writer_ and returns the blocks through a second ring. lock_ guards the
 * offering side, while the queue's thread follows the atomic indices and locks only to release the
 * pool. Frames lost to a full pool or a held lock are counted per stream and reported with its
 * next accepted packet or when it is finished.
 */
#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"

#include "Platform/Foundation/SerialQueue.h"
#include "Shared/Diagnostics/QueueJob.h"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace jorvale {

// The timer shares the queue's executor, so its handler and the posted jobs run on the same
// thread, one at a time; that is why timerRunning needs no lock.
struct PooledDiagnosticAudioRecorder::Queue {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    platform::SerialQueue queue{context.get_executor(), kQueueLabel};
    asio::steady_timer timer{queue.executor()};
    bool timerRunning = false; // queue only
    std::thread thread;

    Queue() {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "diagnostics.aud");
            context.run();
        });
    }
    ~Queue() { stop(); }
    // May be called twice, as the recorder's destructor and ~Queue() do. It must not run on the
    // queue's own thread, which cannot join itself.
    void stop() {
        guard.reset();
        context.stop();
        if (thread.joinable()) thread.join();
    }
};


bool PooledDiagnosticAudioRecorder::Key::operator==(const Key& other) const {
    return length == other.length && epoch == other.epoch && direction == other.direction &&
           std::memcmp(id.data(), other.id.data(), length) == 0;
}

DiagnosticAudioStream PooledDiagnosticAudioRecorder::Key::stream() const {
    return DiagnosticAudioStream{std::string(id.data(), length), epoch, direction};
}

// Fills the key without allocating, so offer() can use it. An ID must be shorter than the array; a
// longer one is refused rather than cut, since two streams could then share a key.
bool PooledDiagnosticAudioRecorder::makeKey(const DiagnosticAudioStream& stream, Key& key) noexcept {
    if (stream.connectionID.size() >= key.id.size()) return false;
    key.length = static_cast<std::uint8_t>(stream.connectionID.size());
    std::memcpy(key.id.data(), stream.connectionID.data(), key.length);
    key.epoch = stream.epoch;
    key.direction = stream.direction;
    return true;
}

// Setting the low bit makes the result odd, so it equals neither 0 nor kClaiming; 0x10 and 0x11
// both end as 0x11.
std::uint64_t PooledDiagnosticAudioRecorder::hashOf(const Key& key) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < key.length; ++i) h = (h ^ static_cast<unsigned char>(key.id[i])) * 1099511628211ull;
    h = (h ^ key.epoch) * 1099511628211ull;
    h = (h ^ (key.direction == DiagnosticDirection::send ? 1u : 2u)) * 1099511628211ull;
    return h | 1; // 0 marks a free slot
}

PooledDiagnosticAudioRecorder::PooledDiagnosticAudioRecorder(Configuration configuration)
    : PooledDiagnosticAudioRecorder(std::move(configuration), Dependencies{}) {}

PooledDiagnosticAudioRecorder::PooledDiagnosticAudioRecorder(Configuration configuration, Dependencies dependencies)
    : tapLock_(dependencies.tapLock ? std::move(dependencies.tapLock) : std::make_shared<std::mutex>()),
      lock_(*tapLock_),
      drainInterval_(dependencies.drainInterval),
      writer_(std::make_unique<DiagnosticAudioWriter>(
          std::move(configuration.directory), configuration.limit, std::move(configuration.callbacks),
          dependencies.clock ? *dependencies.clock : platform::WallClock::system())),
      queue_(std::make_unique<Queue>()) {}

// Jobs still queued when the context stops do not run, so a caller that needs the last packets
// written awaits flush() first. The writer goes last because jobs use it.
PooledDiagnosticAudioRecorder::~PooledDiagnosticAudioRecorder() {
    queue_->stop(); // joins the queue's thread while its items may still reach queue_
    queue_.reset();
    writer_.reset();
}

namespace {
// Marks a slot whose key is being written; hashes are odd, so no hash equals it.
constexpr std::uint64_t kClaiming = 2;
} // namespace

// Works without lock_, since offer() comes here when it could not get it. A slot goes from 0
// through kClaiming to the stream's hash and then stays with that stream until setEnabled(true)
// frees it.
void PooledDiagnosticAudioRecorder::countContention(const Key& key, std::uint64_t frames) noexcept {
    contentionDrops_.fetch_add(frames, std::memory_order_relaxed);
    const std::uint64_t hash = hashOf(key);
    for (auto& slot : contention_) {
        std::uint64_t current = slot.hash.load(std::memory_order_acquire);
        // When the exchange fails, current receives the value found, so the test below still
        // recognises a slot just published for this stream.
        if (current == 0 && slot.hash.compare_exchange_strong(current, kClaiming, std::memory_order_acq_rel)) {
            for (std::size_t word = 0; word < slot.id.size(); ++word) {
                std::uint64_t value = 0;
                std::memcpy(&value, key.id.data() + word * sizeof value, sizeof value);
                slot.id[word].store(value, std::memory_order_relaxed);
            }
            slot.length.store(key.length, std::memory_order_relaxed);
            slot.epoch.store(key.epoch, std::memory_order_relaxed);
            slot.send.store(key.direction == DiagnosticDirection::send, std::memory_order_relaxed);
            slot.frames.fetch_add(frames, std::memory_order_acq_rel);
            // Stored last with release: a reader that sees the hash also sees the fields and
            // frames written before it.
            slot.hash.store(hash, std::memory_order_release);
            return;
        }
        if (current == hash) {
            slot.frames.fetch_add(frames, std::memory_order_acq_rel);
            return;
        }
        // Another stream's slot, or one being claimed (perhaps for this stream: a second slot of the same
        // stream is summed when taken).
    }
    // With 8 other streams counted, the frames are lost uncounted.
}

// Adds the counts of matching streams to taken; a null connectionID or an absent epoch matches
// any. Slots stay with their streams, and only their counts return to zero.
void PooledDiagnosticAudioRecorder::takeContention(const std::string* connectionID, std::optional<std::uint64_t> epoch,
                                                   DiagnosticAudioWriter::Dropped& taken) noexcept {
    for (auto& slot : contention_) {
        const std::uint64_t hash = slot.hash.load(std::memory_order_acquire);
        if (hash == 0 || hash == kClaiming) continue;
        Key key;
        for (std::size_t word = 0; word < slot.id.size(); ++word) {
            const std::uint64_t value = slot.id[word].load(std::memory_order_relaxed);
            std::memcpy(key.id.data() + word * sizeof value, &value, sizeof value);
        }
        key.length = std::min<std::uint8_t>(slot.length.load(std::memory_order_relaxed), key.id.size() - 1);
        key.epoch = slot.epoch.load(std::memory_order_relaxed);
        key.direction = slot.send.load(std::memory_order_relaxed) ? DiagnosticDirection::send : DiagnosticDirection::receive;
        if (connectionID && std::string_view(key.id.data(), key.length) != *connectionID) continue;
        if (epoch && key.epoch != *epoch) continue;
        // The exchange reads and clears in one step, so frames added meanwhile are either taken
        // now or left for the next call.
        if (const std::uint64_t frames = slot.frames.exchange(0, std::memory_order_acq_rel)) {
            try {
                taken[key.stream()] += frames;
            } catch (...) {
                // Out of memory while finishing: the count is lost, the recording still ends.
            }
        }
    }
}

std::uint64_t PooledDiagnosticAudioRecorder::takeContention(const Key& key) noexcept {
    const std::uint64_t hash = hashOf(key);
    std::uint64_t frames = 0;
    for (auto& slot : contention_) {
        if (slot.hash.load(std::memory_order_acquire) == hash) frames += slot.frames.exchange(0, std::memory_order_acq_rel);
    }
    return frames;
}

// Moves the block numbers returned by drain() to the free list. The acquire pairs with the release
// there, and the ring cannot overflow because it has a place for each block of the pool.
void PooledDiagnosticAudioRecorder::reclaimLocked() noexcept {
    const std::size_t end = returnWrite_.load(std::memory_order_acquire);
    while (returnRead_ != end) {
        free_[freeCount_++] = returned_[returnRead_ % kPoolBlocks];
        ++returnRead_;
    }
}

std::size_t PooledDiagnosticAudioRecorder::pendingLocked() const noexcept {
    return writeIndex_ - published_.load(std::memory_order_relaxed);
}

// The release makes the packets and their samples visible to drain(), which loads published_ with
// acquire.
void PooledDiagnosticAudioRecorder::publishLocked() noexcept { published_.store(writeIndex_, std::memory_order_release); }

// Tries the lock once and neither waits nor allocates, so a real-time thread can call it. Samples
// are taken whole or dropped whole; malformed input and an ID too long for a key are ignored
// uncounted.
void PooledDiagnosticAudioRecorder::offer(std::span<const float> samples, const DiagnosticAudioStream& stream,
                                          std::uint32_t rate, std::uint8_t channels, std::uint64_t frame) noexcept {
    const std::size_t n = samples.size();
    if (channels == 0 || rate == 0 || !enabled_.load(std::memory_order_acquire) || n == 0 || n % channels != 0) return;
    const std::uint64_t frames = n / channels;
    if (frame > UINT64_MAX - frames) return;
    Key key;
    if (!makeKey(stream, key)) return;

    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        countContention(key, frames);
        return;
    }
    if (!inputEnabled_) return;
    reclaimLocked();
    // Rounded down to whole frames, so none is split between blocks: 1000 samples per block would
    // become 999 for 3 channels.
    const std::size_t perBlock = kSamplesPerBlock - kSamplesPerBlock % channels;
    // Rounds up: 2000 samples at 960 per block need 1999 / 960 + 1 = 3 blocks, filled with 960,
    // 960 and 80. The check for n == 0 above keeps n - 1 from wrapping.
    const std::size_t needed = (n - 1) / perBlock + 1;
    const std::size_t ringRoom = kPoolBlocks - (writeIndex_ - consumed_.load(std::memory_order_acquire));
    if (freeCount_ < needed || ringRoom < needed) {
        for (std::size_t i = 0; i < droppedCount_; ++i) {
            if (dropped_[i].key == key) {
                dropped_[i].frames += frames;
                return;
            }
        }
        if (droppedCount_ < kDroppedStreams) dropped_[droppedCount_++] = DroppedEntry{key, frames};
        return;
    }
    // This call is accepted, so the stream's earlier losses from both tables travel with its first
    // packet; the following packets carry 0, and nothing is counted twice.
    std::uint64_t d = takeContention(key);
    for (std::size_t i = 0; i < droppedCount_; ++i) {
        if (dropped_[i].key == key) {
            d += dropped_[i].frames;
            dropped_[i] = dropped_[--droppedCount_];
            break;
        }
    }
    float* pool = pool_.get();
    for (std::size_t offset = 0; offset < n; offset += perBlock) {
        const std::uint16_t block = free_[--freeCount_];
        const std::size_t count = std::min(perBlock, n - offset);
        std::memcpy(pool + static_cast<std::size_t>(block) * kSamplesPerBlock, samples.data() + offset,
                    count * sizeof(float));
        TapPacket& packet = ring_[writeIndex_ % kPoolBlocks];
        packet.block = block;
        packet.key = key;
        packet.rate = rate;
        packet.channels = channels;
        packet.frame = frame + offset / channels;
        packet.frames = count / channels;
        packet.dropped = offset == 0 ? d : 0;
        ++writeIndex_;
        // drain() sees packets in batches. A remainder waits until later packets fill the batch or
        // until finish(), flush(), clear() or switching off publishes it.
        if (pendingLocked() >= kBatchPackets) publishLocked();
    }
}

DiagnosticAudioWriter::Dropped PooledDiagnosticAudioRecorder::takeDroppedLocked(const std::string* connectionID,
                                                                                std::optional<std::uint64_t> epoch) {
    DiagnosticAudioWriter::Dropped taken;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < droppedCount_; ++i) {
        const Key& key = dropped_[i].key;
        const bool matches =
            !connectionID || (std::string_view(key.id.data(), key.length) == *connectionID && (!epoch || key.epoch == *epoch));
        if (matches) {
            taken[key.stream()] += dropped_[i].frames;
        } else {
            dropped_[kept++] = dropped_[i];
        }
    }
    droppedCount_ = kept;
    // Frames dropped while the tap was contended, for the streams being finished.
    takeContention(connectionID, epoch, taken);
    return taken;
}

// Runs on the queue only, and reads the pool's address from poolData_ because pool_ itself is
// guarded by lock_.
void PooledDiagnosticAudioRecorder::drain() {
    float* pool = poolData_.load(std::memory_order_acquire);
    std::size_t index = consumed_.load(std::memory_order_relaxed);
    const std::size_t end = published_.load(std::memory_order_acquire);
    while (index != end) {
        const TapPacket& packet = ring_[index % kPoolBlocks];
        DiagnosticAudioWriter::Packet written{packet.key.stream(), packet.rate, packet.channels, packet.frame,
                                              packet.frames, packet.dropped,
                                              pool + static_cast<std::size_t>(packet.block) * kSamplesPerBlock};
        writer_->append(written);
        const std::size_t slot = returnWrite_.load(std::memory_order_relaxed);
        // The block goes back only after append() has returned, because offer() may overwrite it
        // from then on.
        returned_[slot % kPoolBlocks] = packet.block;
        returnWrite_.store(slot + 1, std::memory_order_release);
        ++index;
        // Comes last, because packet refers into the ring and offer() may reuse its place as soon
        // as consumed_ moves.
        consumed_.store(index, std::memory_order_release);
    }
}

// Runs on the queue only. Each firing arms the next while recording is on, and timerRunning keeps
// a quick switch off and on from starting a second chain.
void PooledDiagnosticAudioRecorder::scheduleDrain() {
    Queue& q = *queue_;
    if (q.timerRunning) return;
    q.timerRunning = true;
    q.timer.expires_after(drainInterval_);
    q.timer.async_wait([this](const std::error_code& error) {
        queue_->timerRunning = false;
        if (error) return;
        drain();
        if (enabled_.load(std::memory_order_acquire)) scheduleDrain();
    });
}

void PooledDiagnosticAudioRecorder::releasePoolIfIdle() {
    // Declared outside the locked scope, so the memory is freed after the lock is let go.
    std::unique_ptr<float[]> released;
    {
        std::lock_guard guard(lock_);
        if (inputEnabled_ || !pool_) return;
        reclaimLocked();
        if (freeCount_ != kPoolBlocks) return; // blocks still on their way (cannot happen after a drain)
        freeCount_ = 0;
        poolData_.store(nullptr, std::memory_order_release);
        released = std::move(pool_);
    }
}

void PooledDiagnosticAudioRecorder::setEnabled(bool on) {
    std::unique_ptr<float[]> fresh;
    if (on) {
        bool needed = false;
        {
            std::lock_guard guard(lock_);
            needed = !pool_;
        }
        // Allocated outside the lock, so that no audio thread meets it held for that long.
        if (needed) fresh.reset(new float[kPoolBlocks * kSamplesPerBlock]);
    }
    std::lock_guard guard(lock_);
    if (on == inputEnabled_) return;
    if (on) {
        if (!pool_ && fresh) {
            pool_ = std::move(fresh);
            poolData_.store(pool_.get(), std::memory_order_release);
            // offer() takes from the end, so with 4 blocks the list 3, 2, 1, 0 hands out block 0
            // first.
            for (std::size_t i = 0; i < kPoolBlocks; ++i) free_[i] = static_cast<std::uint16_t>(kPoolBlocks - 1 - i);
            freeCount_ = kPoolBlocks;
        }
        for (auto& slot : contention_) {
            slot.frames.store(0, std::memory_order_relaxed);
            slot.hash.store(0, std::memory_order_relaxed);
        }
        inputEnabled_ = true;
        enabled_.store(true, std::memory_order_release);
        // Posted with the lock held, as below, so the jobs queue up in the order of the switches.
        queue_->queue.post([this] { scheduleDrain(); });
        return;
    }
    // Publishes the last partial batch, so the job posted below finds it, and collects the
    // remaining losses for finishAll().
    publishLocked();
    auto dropped = takeDroppedLocked(nullptr, std::nullopt);
    inputEnabled_ = false;
    enabled_.store(false, std::memory_order_release);
    queue_->queue.post([this, dropped = std::move(dropped)] {
        drain();
        writer_->finishAll(dropped);
        releasePoolIfIdle();
    });
}

// Without an epoch, all epochs of the connection are finished. While recording is off there is
// nothing to do, since switching off posts finishAll().
void PooledDiagnosticAudioRecorder::finish(const std::string& connectionID, std::optional<std::uint64_t> epoch) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    std::lock_guard guard(lock_);
    if (!inputEnabled_) return;
    publishLocked();
    auto dropped = takeDroppedLocked(&connectionID, epoch);
    queue_->queue.post([this, connectionID, epoch, dropped = std::move(dropped)] {
        drain();
        writer_->finish(connectionID, epoch, dropped);
    });
}

asio::awaitable<void> PooledDiagnosticAudioRecorder::flush() {
    {
        // Held only within this block, so the lock is free again while the coroutine is suspended
        // below.
        std::lock_guard guard(lock_);
        publishLocked();
    }
    std::function<void()> job = [this] {
        drain();
        writer_->flush();
    };
    auto running = runQueueJob<void>(queue_->queue, std::move(job));
    co_await std::move(running);
}

asio::awaitable<void> PooledDiagnosticAudioRecorder::clear() {
    {
        std::lock_guard guard(lock_);
        publishLocked();
        droppedCount_ = 0;
        for (auto& slot : contention_) slot.frames.store(0, std::memory_order_relaxed);
    }
    std::function<void()> job = [this] {
        // The published packets still pass through the writer before it is cleared, so that their
        // blocks return to the pool.
        drain();
        writer_->clear();
    };
    auto running = runQueueJob<void>(queue_->queue, std::move(job));
    co_await std::move(running);
}

PooledDiagnosticAudioRecorder::TapState PooledDiagnosticAudioRecorder::tapState() {
    std::lock_guard guard(lock_);
    reclaimLocked();
    return TapState{inputEnabled_, pool_ ? kPoolBlocks : 0, freeCount_, pendingLocked(), droppedCount_};
}

} // namespace jorvale
