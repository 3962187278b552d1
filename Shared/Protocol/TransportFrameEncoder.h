#pragma once
// Builds the bytes of one outgoing frame, optionally preceded by a control frame, in one buffer of exactly the
// right size that the session writes in one operation. Pure; callable from any thread.
//
// The encoder checks none of the decoder's limits: callers keep control texts within 16,384 bytes and packets
// within 24,576 bytes.

#include "Shared/Protocol/ALACAudioPacket.h"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace jorvale {

class TransportFrameEncoder {
public:
    // What the frame carries. A payload refers to the caller's bytes or packet and must not outlive them.
    class Payload {
    public:
        // The kind byte and the bytes, both written unchanged (callers pass kind 1 with a control JSON text).
        static Payload raw(std::uint8_t kind, std::span<const std::uint8_t> payload) { return Payload(Raw{kind, payload}); }
        // A compressed audio packet: kind 2 when it has one channel, otherwise 3.
        static Payload alac(const ALACAudioPacket& packet) { return Payload(&packet); }

        std::uint8_t kind() const;
        // The audio packet an ALAC payload carries; null for raw bytes.
        const ALACAudioPacket* alacPacket() const {
            const auto* packet = std::get_if<const ALACAudioPacket*>(&value_);
            return packet != nullptr ? *packet : nullptr;
        }
        // The frame's payload length: the bytes' length, or 32 plus the packet's compressed data.
        std::size_t byteCount() const;
        void appendTo(std::vector<std::uint8_t>& out) const;

    private:
        struct Raw {
            std::uint8_t kind;
            std::span<const std::uint8_t> bytes;
        };
        explicit Payload(Raw raw) : value_(raw) {}
        explicit Payload(const ALACAudioPacket* packet) : value_(packet) {}
        std::variant<Raw, const ALACAudioPacket*> value_;
    };

    static std::vector<std::uint8_t> encode(const Payload& payload,
                                            std::optional<std::span<const std::uint8_t>> precedingControl = std::nullopt);
};

} // namespace jorvale
