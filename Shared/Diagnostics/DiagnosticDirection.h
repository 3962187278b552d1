#pragma once
// Which way a recorded audio stream flows, seen from this computer.

#include <optional>
#include <string_view>

namespace jorvale {

enum class DiagnosticDirection {
    send,    // audio this computer sends to the mobile device (the speaker direction)
    receive, // audio this computer receives from the mobile device
};

constexpr std::string_view rawValue(DiagnosticDirection direction) {
    return direction == DiagnosticDirection::send ? "send" : "receive";
}

// Exact raw texts only; "both" or "Send" give nothing.
constexpr std::optional<DiagnosticDirection> diagnosticDirectionFromRaw(std::string_view text) {
    if (text == "send") return DiagnosticDirection::send;
    if (text == "receive") return DiagnosticDirection::receive;
    return std::nullopt;
}

} // namespace jorvale
