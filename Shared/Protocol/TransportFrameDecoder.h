#pragma once
// Cuts one session's received byte stream into frames: a kind byte (1 control JSON, 2 mono audio, 3
// multi-channel audio), a 32-bit big-endian payload length, then the payload.
//
// Calling order: for each received chunk, `append` once, then `next` until it returns absent. Owned by one reader
// on one executor; no locks. The receive path avoids copies: a chunk that arrives while nothing is pending becomes
// the buffer itself, payloads are views that share the buffer's storage, and only the unread tail of a partial
// frame is ever copied. A decoder between frames holds no memory. A failure changes nothing, so calling again
// reports the same failure; the reader ends the connection on any failure.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jorvale {

class TransportFrameDecoder {
public:
    static constexpr std::size_t headerByteCount = 5;
    static constexpr std::uint32_t maximumPayloadByteCount = 24'576;
    static constexpr std::uint32_t maximumControlByteCount = 16'384;
    static constexpr std::size_t maximumChunkByteCount = 65'536;
    // One read's worth plus everything but the last byte of the largest frame.
    static constexpr std::size_t maximumBufferedByteCount = 90'116;

    class Failure : public std::exception {
    public:
        enum class Case { invalidLength, invalidKind, excessiveBuffer };
        explicit Failure(Case value) : case_(value) {}
        Case value() const { return case_; }
        // The user-facing description.
        const char* what() const noexcept override;
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // Bytes of one payload, sharing the decoder's buffer (kept alive as long as any payload refers to it).
    class Payload {
    public:
        Payload() = default;
        Payload(std::shared_ptr<const std::vector<std::uint8_t>> storage, std::size_t offset, std::size_t size)
            : storage_(std::move(storage)), offset_(offset), size_(size) {}

        const std::uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
        operator std::span<const std::uint8_t>() const { return bytes(); }
        std::vector<std::uint8_t> copy() const { return {data(), data() + size_}; }
        // Whether two payloads are views of the same storage (for tests of the no-copy path).
        bool sharesStorageWith(const Payload& other) const { return storage_ && storage_ == other.storage_; }

        bool operator==(const Payload& other) const;

    private:
        std::shared_ptr<const std::vector<std::uint8_t>> storage_;
        std::size_t offset_ = 0;
        std::size_t size_ = 0;
    };

    struct Frame {
        std::uint8_t kind = 0;  // 1, 2 or 3
        Payload payload;        // never empty
        bool operator==(const Frame&) const = default;
    };

    TransportFrameDecoder() = default;

    // Adds received bytes. Throws Failure excessiveBuffer for a chunk above 65,536 bytes or when the unread
    // bytes and the chunk together would exceed 90,116; nothing changes then.
    void append(std::vector<std::uint8_t>&& chunk);
    void append(std::span<const std::uint8_t> chunk);

    // The next complete frame, or absent while the buffered bytes hold none. Throws Failure invalidKind or
    // invalidLength as soon as the 5 header bytes are present, before the payload has arrived.
    std::optional<Frame> next();

    // Bytes received and not yet returned in a frame.
    std::size_t unreadByteCount() const { return buffer_ ? buffer_->size() - offset_ : 0; }
    // Offset of the first unread byte in the current buffer (0 when empty).
    std::size_t offset() const { return offset_; }
    // Size of the whole buffer including consumed bytes; 0 when the decoder holds none.
    std::size_t bufferByteCount() const { return buffer_ ? buffer_->size() : 0; }

private:
    void checkAppend(std::size_t chunkByteCount) const;

    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::size_t offset_ = 0;
};

} // namespace jorvale
