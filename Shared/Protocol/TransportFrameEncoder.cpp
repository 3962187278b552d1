/*
 * Writes a frame as a kind byte, a 32-bit big-endian length and the payload, the layout
 * TransportFrameDecoder::next() cuts apart again. encode() asks the payload for its size before
 * any byte is written, so byteCount() must equal what appendTo() appends, or the receiver loses
 * the frame boundary.
 */
#include "Shared/Protocol/TransportFrameEncoder.h"

namespace jorvale {

namespace {

void appendHeader(std::vector<std::uint8_t>& out, std::uint8_t kind, std::size_t length) {
    auto n = static_cast<std::uint32_t>(length);
    out.push_back(kind);
    // Most significant byte first: a length of 300 goes out as 0, 0, 1, 44.
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
}

} // namespace

std::uint8_t TransportFrameEncoder::Payload::kind() const {
    if (const auto* raw = std::get_if<Raw>(&value_)) return raw->kind;
    return std::get<const ALACAudioPacket*>(value_)->channels == 1 ? 2 : 3;
}

std::size_t TransportFrameEncoder::Payload::byteCount() const {
    if (const auto* raw = std::get_if<Raw>(&value_)) return raw->bytes.size();
    return ALACAudioPacket::kHeaderByteCount + std::get<const ALACAudioPacket*>(value_)->payload.size();
}

void TransportFrameEncoder::Payload::appendTo(std::vector<std::uint8_t>& out) const {
    if (const auto* raw = std::get_if<Raw>(&value_)) {
        out.insert(out.end(), raw->bytes.begin(), raw->bytes.end());
    } else {
        std::get<const ALACAudioPacket*>(value_)->appendEncoded(out);
    }
}

std::vector<std::uint8_t> TransportFrameEncoder::encode(const Payload& payload,
                                                        std::optional<std::span<const std::uint8_t>> precedingControl) {
    std::size_t n = payload.byteCount();
    std::vector<std::uint8_t> out;
    // Each 5 is one header: 10 control bytes and a 100-byte payload reserve 15 + 105 = 120.
    out.reserve((precedingControl ? precedingControl->size() + 5 : 0) + 5 + n);
    // A present but empty control span still emits a header, with length 0, which the decoder
    // rejects as invalidLength.
    if (precedingControl) {
        appendHeader(out, 1, precedingControl->size());
        out.insert(out.end(), precedingControl->begin(), precedingControl->end());
    }
    appendHeader(out, payload.kind(), n);
    payload.appendTo(out);
    return out;
}

} // namespace jorvale
