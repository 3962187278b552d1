#pragma once
// The connection as the user sees it.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace jorvale {

class ConnectionPhase {
public:
    enum Case : std::uint8_t { idle, discovering, connecting, pairing, waitingForPeer, ready, reconnecting, releasing, disconnected, failed };

    constexpr ConnectionPhase(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<ConnectionPhase, 10> allCases() { return {idle, discovering, connecting, pairing, waitingForPeer, ready, reconnecting, releasing, disconnected, failed}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<ConnectionPhase> fromRawValue(std::string_view text) {
        for (ConnectionPhase candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case idle: return "idle";
        case discovering: return "discovering";
        case connecting: return "connecting";
        case pairing: return "pairing";
        case waitingForPeer: return "waitingForPeer";
        case ready: return "ready";
        case reconnecting: return "reconnecting";
        case releasing: return "releasing";
        case disconnected: return "disconnected";
        case failed: return "failed";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const ConnectionPhase&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const ConnectionPhase&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, ConnectionPhase value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::ConnectionPhase> {
    std::size_t operator()(jorvale::ConnectionPhase value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};
