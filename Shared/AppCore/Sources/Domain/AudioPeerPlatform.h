#pragma once
// The platform of a peer computer.
// The raw text of each case is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "Shared/AppCore/Sources/Domain/DataCorruptedError.h"

namespace jorvale {

class AudioPeerPlatform {
public:
    enum Case : std::uint8_t { mac, windows };

    constexpr AudioPeerPlatform(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AudioPeerPlatform, 2> allCases() { return {mac, windows}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AudioPeerPlatform> fromRawValue(std::string_view text) {
        for (AudioPeerPlatform candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case mac: return "mac";
        case windows: return "windows";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioPeerPlatform&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AudioPeerPlatform&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioPeerPlatform value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioPeerPlatform> {
    std::size_t operator()(jorvale::AudioPeerPlatform value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};

// Coded in JSON as one string holding the raw text; any other text fails with DataCorruptedError.
template <>
struct nlohmann::adl_serializer<jorvale::AudioPeerPlatform> {
    static void to_json(nlohmann::json& json, jorvale::AudioPeerPlatform value) { json = std::string(value.rawValue()); }
    static jorvale::AudioPeerPlatform from_json(const nlohmann::json& json) {
        if (!json.is_string()) throw jorvale::DataCorruptedError("AudioPeerPlatform is coded as a string");
        const auto& text = json.get_ref<const std::string&>();
        if (auto value = jorvale::AudioPeerPlatform::fromRawValue(text)) return *value;
        throw jorvale::DataCorruptedError("Cannot initialize AudioPeerPlatform from invalid String value " + text);
    }
};
