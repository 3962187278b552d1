/*
 * Gives the stream key member-wise equality and a matching std::hash, so it can be used in
 * unordered containers.
 */
#pragma once
// The key of one recorded audio stream: connection, epoch and direction.

#include "Shared/Diagnostics/DiagnosticDirection.h"

#include <cstdint>
#include <functional>
#include <string>

namespace jorvale {

struct DiagnosticAudioStream {
    std::string connectionID;
    std::uint64_t epoch = 0;
    DiagnosticDirection direction = DiagnosticDirection::receive;

    bool operator==(const DiagnosticAudioStream&) const = default;
};

} // namespace jorvale

template <>
struct std::hash<jorvale::DiagnosticAudioStream> {
    std::size_t operator()(const jorvale::DiagnosticAudioStream& stream) const noexcept {
        std::size_t h = std::hash<std::string>{}(stream.connectionID);
        // Multiplying before each xor makes the order of the fields count. Hash only fields that
        // equality compares, or equal keys could land in different buckets.
        h = h * 1099511628211ull ^ std::hash<std::uint64_t>{}(stream.epoch);
        h = h * 1099511628211ull ^ std::hash<std::string_view>{}(jorvale::rawValue(stream.direction));
        return h;
    }
};
