/*
 * Joins a session to its test without a socket. A read waits in a single slot and pushed bytes
 * wait in a queue; serveLocked() brings the two together whichever came first. One mutex guards
 * the changing state, and completions are posted to the executor from start() instead of being run
 * in place, so a completion can call back into the transport without a deadlock. What was written
 * can still be inspected after cancel().
 */
#include "Tests/Session/Support/MemorySessionTransport.h"

#include <asio/post.hpp>

namespace jorvale::testing {

MemorySessionTransport::MemorySessionTransport(std::vector<std::uint8_t> binding) : binding_(std::move(binding)) {}

void MemorySessionTransport::start(asio::any_io_executor queue) {
    std::unique_lock lock(mutex_);
    queue_ = std::move(queue);
}

// Only the first call has an effect. Completions are taken out under the lock and posted after its
// release, held sends before the pending read.
void MemorySessionTransport::cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    std::vector<SendCompletion> held = std::move(heldSends_);
    heldSends_.clear();
    auto read = std::move(pendingRead_);
    pendingRead_.reset();
    if (!queue_) return;
    asio::any_io_executor queue = *queue_;
    lock.unlock();
    for (auto& completion : held) {
        asio::post(queue, [completion] { completion(platform::NetworkError(platform::NetworkErrc::cancelled)); });
    }
    if (read) {
        auto completion = std::move(read->second);
        asio::post(queue, [completion] {
            completion(std::nullopt, platform::NetworkError(platform::NetworkErrc::cancelled), std::nullopt);
        });
    }
}

SessionTransport::StateValue MemorySessionTransport::state() const {
    std::lock_guard lock(mutex_);
    StateValue value;
    // The order of the tests matters: cancelled wins over the rest, and a transport marked
    // neverReady() still reports setup until start() has given it a queue.
    value.state = cancelled_    ? State::cancelled
                  : !queue_     ? State::setup
                  : neverReady_ ? State::preparing
                                : State::ready;
    return value;
}

std::optional<platform::NetworkPath> MemorySessionTransport::currentPath() const {
    platform::NetworkPath path;
    path.localEndpoint = platform::NetworkEndpoint{platform::NetworkEndpoint::Kind::hostPort, "127.0.0.1", 50'000, {}};
    path.remoteEndpoint = platform::NetworkEndpoint{platform::NetworkEndpoint::Kind::hostPort, "127.0.0.2", 50'001, {}};
    path.availableInterfaces = {platform::NetworkInterface{"lo", platform::NetworkInterfaceType::loopback, 1}};
    return path;
}

std::optional<platform::NetworkEndpoint> MemorySessionTransport::endpoint() const { return currentPath()->remoteEndpoint; }

void MemorySessionTransport::send(std::vector<std::uint8_t> bytes, SendCompletion completion) {
    std::unique_lock lock(mutex_);
    if (cancelled_ || !queue_) {
        asio::any_io_executor queue = queue_ ? *queue_ : asio::any_io_executor();
        lock.unlock();
        if (queue) {
            asio::post(queue, [completion] { completion(platform::NetworkError(platform::NetworkErrc::cancelled)); });
        }
        return;
    }
    // Bytes count as written at once, so writtenFrames() can show a frame whose completion is
    // still held.
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    if (hold_) {
        heldSends_.push_back(std::move(completion));
        return;
    }
    asio::post(*queue_, [completion] { completion(std::nullopt); });
}

void MemorySessionTransport::receiveBytes(std::int64_t maximumLength, ReceiveCompletion completion) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
        asio::any_io_executor queue = *queue_;
        lock.unlock();
        asio::post(queue, [completion] {
            completion(std::nullopt, platform::NetworkError(platform::NetworkErrc::cancelled), std::nullopt);
        });
        return;
    }
    readLimits_.push_back(maximumLength);
    // One read can wait at a time, so the caller must let it complete before it asks again.
    pendingRead_.emplace(maximumLength, std::move(completion));
    serveLocked(lock);
}

void MemorySessionTransport::push(std::vector<std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    // The end is a flag and not a queue entry, so bytes pushed earlier are still delivered before
    // the reader sees the end.
    if (bytes.empty()) ended_ = true;
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    serveLocked(lock);
}

// Expects the lock to be held and returns with it held, though it lets go while posting. A read
// gets at most its limit: with 12 bytes waiting and a limit of 5 it takes 5 and leaves 7 for the
// next read.
void MemorySessionTransport::serveLocked(std::unique_lock<std::mutex>& lock) {
    if (!pendingRead_ || !queue_ || (inbound_.empty() && !ended_)) return;
    auto [maximum, completion] = std::move(*pendingRead_);
    pendingRead_.reset();
    std::vector<std::uint8_t> chunk;
    const std::size_t count = std::min<std::size_t>(inbound_.size(), static_cast<std::size_t>(maximum));
    chunk.assign(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    asio::any_io_executor queue = *queue_;
    lock.unlock();
    asio::post(queue, [completion = std::move(completion), chunk = std::move(chunk)]() mutable {
        std::optional<std::vector<std::uint8_t>> bytes;
        // Once the stream has ended and nothing is left, the chunk is empty and the reader gets
        // neither bytes nor an error.
        if (!chunk.empty()) bytes = std::move(chunk);
        completion(std::move(bytes), std::nullopt, std::nullopt);
    });
    lock.lock();
}

// Switching the hold off affects later sends alone; completions already kept still wait for
// releaseSends() or cancel().
void MemorySessionTransport::holdSends(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// Leaves the hold in force, so sends made after this call are kept again.
void MemorySessionTransport::releaseSends() {
    std::unique_lock lock(mutex_);
    std::vector<SendCompletion> held = std::move(heldSends_);
    heldSends_.clear();
    if (!queue_) return;
    asio::any_io_executor queue = *queue_;
    lock.unlock();
    for (auto& completion : held) asio::post(queue, [completion] { completion(std::nullopt); });
}

std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> MemorySessionTransport::writtenFrames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> frames;
    std::size_t offset = 0;
    // A frame is a kind byte, a four-byte length with the high byte first, and the payload. An
    // incomplete frame at the end is left out, and comparing the length with the bytes that remain
    // keeps the copy inside the buffer.
    while (written_.size() - offset >= 5) {
        const std::uint32_t length = std::uint32_t{written_[offset + 1]} << 24 | std::uint32_t{written_[offset + 2]} << 16 |
                                     std::uint32_t{written_[offset + 3]} << 8 | std::uint32_t{written_[offset + 4]};
        if (written_.size() - offset - 5 < length) break;
        frames.emplace_back(written_[offset],
                            std::vector<std::uint8_t>(written_.begin() + static_cast<std::ptrdiff_t>(offset + 5),
                                                      written_.begin() + static_cast<std::ptrdiff_t>(offset + 5 + length)));
        offset += 5 + length;
    }
    return frames;
}

bool MemorySessionTransport::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::vector<std::uint8_t> frameBytes(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes{kind};
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Writes the high byte first: a payload of 258 bytes gives 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

void MemorySessionTransport::neverReady() {
    std::lock_guard lock(mutex_);
    neverReady_ = true;
}

bool MemorySessionTransport::awaitingRead() const {
    std::lock_guard lock(mutex_);
    // Both conditions are needed, because before start() a read can wait beside bytes that are not
    // yet served.
    return pendingRead_.has_value() && inbound_.empty();
}

std::vector<std::int64_t> MemorySessionTransport::readLimits() const {
    std::lock_guard lock(mutex_);
    return readLimits_;
}

} // namespace jorvale::testing
