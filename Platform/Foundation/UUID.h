#pragma once
// 128-bit UUIDs. Text is the canonical 8-4-4-4-12 upper-case form; parsing accepts either case.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jorvale {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The all-zero UUID.
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A random version-4 UUID from the kernel's random source.
    static UUID random();
    // Parses "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" (either case); nothing for any other text.
    static std::optional<UUID> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string uuidString() const;

    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;

private:
    Bytes bytes_{};
};

} // namespace jorvale

template <>
struct std::hash<jorvale::UUID> {
    std::size_t operator()(const jorvale::UUID& uuid) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : uuid.bytes()) {
            h = (h ^ b) * 1099511628211ull;
        }
        return h;
    }
};
