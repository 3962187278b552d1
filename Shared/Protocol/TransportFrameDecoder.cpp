#include "Shared/Protocol/TransportFrameDecoder.h"

#include <algorithm>
#include <cstring>

namespace jorvale {

const char* TransportFrameDecoder::Failure::what() const noexcept {
    switch (case_) {
    case Case::invalidLength: return "网络帧长度不合法";
    case Case::invalidKind: return "网络帧种类不合法";
    case Case::excessiveBuffer: return "网络接收缓冲超过上限";
    }
    return "网络帧长度不合法";
}

bool TransportFrameDecoder::Payload::operator==(const Payload& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
}

void TransportFrameDecoder::checkAppend(std::size_t chunkByteCount) const {
    if (chunkByteCount > maximumChunkByteCount ||
        unreadByteCount() + chunkByteCount > maximumBufferedByteCount) {
        throw Failure(Failure::Case::excessiveBuffer);
    }
}

void TransportFrameDecoder::append(std::vector<std::uint8_t>&& chunk) {
    checkAppend(chunk.size());
    if (unreadByteCount() == 0) {
        // Nothing pending: the chunk itself becomes the buffer.
        buffer_ = chunk.empty() ? nullptr : std::make_shared<std::vector<std::uint8_t>>(std::move(chunk));
        offset_ = 0;
        return;
    }
    append(std::span<const std::uint8_t>(chunk));
}

void TransportFrameDecoder::append(std::span<const std::uint8_t> chunk) {
    checkAppend(chunk.size());
    std::size_t unread = unreadByteCount();
    if (unread == 0) {
        buffer_ = chunk.empty() ? nullptr : std::make_shared<std::vector<std::uint8_t>>(chunk.begin(), chunk.end());
        offset_ = 0;
        return;
    }
    if (chunk.empty()) {
        return;
    }
    if (offset_ > 0) {
        // Payload views handed out earlier keep the old storage alive; the pending tail moves to a fresh buffer
        // sized for the whole of it, so the append below cannot reallocate.
        auto fresh = std::make_shared<std::vector<std::uint8_t>>();
        fresh->reserve(unread + chunk.size());
        fresh->assign(buffer_->begin() + static_cast<std::ptrdiff_t>(offset_), buffer_->end());
        buffer_ = std::move(fresh);
        offset_ = 0;
    }
    // With offset 0 no frame of this buffer has been handed out, so growing it in place moves no live view.
    buffer_->insert(buffer_->end(), chunk.begin(), chunk.end());
}

std::optional<TransportFrameDecoder::Frame> TransportFrameDecoder::next() {
    if (unreadByteCount() < headerByteCount) {
        return std::nullopt;
    }
    const std::uint8_t* header = buffer_->data() + offset_;
    std::uint8_t kind = header[0];
    if (kind < 1 || kind > 3) {
        throw Failure(Failure::Case::invalidKind);
    }
    std::uint32_t length = (std::uint32_t(header[1]) << 24) | (std::uint32_t(header[2]) << 16) |
                           (std::uint32_t(header[3]) << 8) | std::uint32_t(header[4]);
    if (length == 0 || length > maximumPayloadByteCount || (kind == 1 && length > maximumControlByteCount)) {
        throw Failure(Failure::Case::invalidLength);
    }
    std::size_t end = offset_ + headerByteCount + length;
    if (end > buffer_->size()) {
        return std::nullopt;
    }
    Frame frame{kind, Payload(buffer_, offset_ + headerByteCount, length)};
    offset_ = end;
    if (offset_ == buffer_->size()) {
        buffer_.reset();
        offset_ = 0;
    }
    return frame;
}

} // namespace jorvale
