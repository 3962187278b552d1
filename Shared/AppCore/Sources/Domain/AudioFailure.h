#pragma once
// The user-facing failure: which part of the system failed and the message shown unchanged.
// Also thrown as an error; its description is the message.

#include <array>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

class AudioFailure : public std::exception {
public:
    class Kind : public RawEnum<Kind> {
    public:
        enum Case : std::uint8_t { permissionDenied, connection, audio, recovery };

        static constexpr std::array<std::string_view, 4> kCaseNames{"permissionDenied", "connection", "audio",
                                                                    "recovery"};
        using RawEnum::RawEnum;
    };

    AudioFailure(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}

    Kind kind;
    std::string message;

    // The message, unchanged.
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& localizedDescription() const { return message; }

    bool operator==(const AudioFailure& other) const { return kind == other.kind && message == other.message; }
};

inline std::ostream& operator<<(std::ostream& out, const AudioFailure& failure) {
    return out << failure.kind << "(" << failure.message << ")";
}

} // namespace jorvale
