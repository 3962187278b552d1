#pragma once
// Whether a listed peer can be connected to now.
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

class AudioPeerAvailability {
public:
    enum Case : std::uint8_t { available, connecting, occupied, releasing, unavailable, unknown, checking };

    constexpr AudioPeerAvailability(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AudioPeerAvailability, 7> allCases() { return {available, connecting, occupied, releasing, unavailable, unknown, checking}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AudioPeerAvailability> fromRawValue(std::string_view text) {
        for (AudioPeerAvailability candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case available: return "available";
        case connecting: return "connecting";
        case occupied: return "occupied";
        case releasing: return "releasing";
        case unavailable: return "unavailable";
        case unknown: return "unknown";
        case checking: return "checking";
        }
        return "";
    }

    // User-facing description of the availability.
    constexpr std::string_view title() const {
        switch (value_) {
        case available: return "可连接";
        case connecting: return "其他设备正在连接";
        case occupied: return "已连接其他设备";
        case releasing: return "正在断开连接";
        case unavailable: return "设备暂不可连接";
        case unknown: return "暂时无法确认状态";
        case checking: return "正在检查状态";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioPeerAvailability&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AudioPeerAvailability&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioPeerAvailability value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioPeerAvailability> {
    std::size_t operator()(jorvale::AudioPeerAvailability value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};

// Coded in JSON as one string holding the raw text; any other text fails with DataCorruptedError.
template <>
struct nlohmann::adl_serializer<jorvale::AudioPeerAvailability> {
    static void to_json(nlohmann::json& json, jorvale::AudioPeerAvailability value) { json = std::string(value.rawValue()); }
    static jorvale::AudioPeerAvailability from_json(const nlohmann::json& json) {
        if (!json.is_string()) throw jorvale::DataCorruptedError("AudioPeerAvailability is coded as a string");
        const auto& text = json.get_ref<const std::string&>();
        if (auto value = jorvale::AudioPeerAvailability::fromRawValue(text)) return *value;
        throw jorvale::DataCorruptedError("Cannot initialize AudioPeerAvailability from invalid String value " + text);
    }
};
