#pragma once
// The user-facing failure: which part of the system failed and the message shown unchanged.
// Also thrown as an error; its description is the message.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace jorvale {

class AudioFailure : public std::exception {
public:
    class Kind {
    public:
        enum Case : std::uint8_t { permissionDenied, connection, audio, recovery };

        constexpr Kind(Case value) : value_(value) {}

        static constexpr std::array<Kind, 4> allCases() { return {permissionDenied, connection, audio, recovery}; }
        static constexpr std::optional<Kind> fromRawValue(std::string_view text) {
            for (Kind candidate : allCases()) {
                if (candidate.rawValue() == text) return candidate;
            }
            return std::nullopt;
        }
        constexpr std::string_view rawValue() const {
            switch (value_) {
            case permissionDenied: return "permissionDenied";
            case connection: return "connection";
            case audio: return "audio";
            case recovery: return "recovery";
            }
            return "";
        }

        constexpr Case value() const { return value_; }
        constexpr bool operator==(const Kind&) const = default;
        constexpr auto operator<=>(const Kind&) const = default;

    private:
        Case value_;
    };

    AudioFailure(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}

    Kind kind;
    std::string message;

    // The message, unchanged.
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& localizedDescription() const { return message; }

    bool operator==(const AudioFailure& other) const { return kind == other.kind && message == other.message; }
};

inline std::ostream& operator<<(std::ostream& out, AudioFailure::Kind kind) { return out << kind.rawValue(); }
inline std::ostream& operator<<(std::ostream& out, const AudioFailure& failure) {
    return out << failure.kind << "(" << failure.message << ")";
}

} // namespace jorvale
