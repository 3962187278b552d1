// Feeds arbitrary bytes, cut into chunks whose sizes the input itself chooses, through the frame decoder in the
// reader's calling order, and checks the decoder's promises on every step.
#include "Shared/Protocol/TransportFrameDecoder.h"

#include <cstdlib>
#include <vector>

using jorvale::TransportFrameDecoder;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes seed the chunk sizes; the rest is the stream.
    unsigned seed = data[0] | (unsigned(data[1]) << 8);
    const std::uint8_t* stream = data + 2;
    std::size_t remaining = size - 2;
    TransportFrameDecoder decoder;
    std::vector<TransportFrameDecoder::Frame> frames;
    while (remaining > 0) {
        seed = seed * 1103515245u + 12345u;
        std::size_t chunk = 1 + (seed >> 8) % 70'000;
        if (chunk > remaining) chunk = remaining;
        std::size_t before = decoder.unreadByteCount();
        try {
            if (seed & 1) {
                decoder.append(std::vector<std::uint8_t>(stream, stream + chunk));
            } else {
                decoder.append(std::span<const std::uint8_t>(stream, chunk));
            }
        } catch (const TransportFrameDecoder::Failure& failure) {
            check(failure.value() == TransportFrameDecoder::Failure::Case::excessiveBuffer);
            check(decoder.unreadByteCount() == before);
            return 0;
        }
        stream += chunk;
        remaining -= chunk;
        check(decoder.unreadByteCount() <= TransportFrameDecoder::maximumBufferedByteCount);
        for (;;) {
            std::optional<TransportFrameDecoder::Frame> frame;
            try {
                frame = decoder.next();
            } catch (const TransportFrameDecoder::Failure& failure) {
                std::size_t unread = decoder.unreadByteCount();
                try {
                    decoder.next();
                    check(false);
                } catch (const TransportFrameDecoder::Failure& again) {
                    check(again == failure);
                }
                check(decoder.unreadByteCount() == unread);
                return 0;
            }
            if (!frame) break;
            check(frame->kind >= 1 && frame->kind <= 3);
            check(!frame->payload.empty());
            check(frame->payload.size() <= (frame->kind == 1 ? 16'384u : 24'576u));
            frames.push_back(*frame);
            if (frames.size() > 64) frames.erase(frames.begin());
        }
        if (decoder.unreadByteCount() == 0) {
            check(decoder.bufferByteCount() == 0 && decoder.offset() == 0);
        }
    }
    // Payloads handed out earlier stay readable after the decoder moved on.
    std::size_t sum = 0;
    for (const auto& frame : frames) sum += frame.payload.data()[frame.payload.size() - 1];
    (void)sum;
    return 0;
}
