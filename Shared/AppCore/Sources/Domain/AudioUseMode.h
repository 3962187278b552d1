#pragma once
// What the audio link is used for: the mobile device as microphone, as speaker, or both.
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

class AudioUseMode {
public:
    enum Case : std::uint8_t { microphone, speaker, duplex };

    constexpr AudioUseMode(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<AudioUseMode, 3> allCases() { return {microphone, speaker, duplex}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<AudioUseMode> fromRawValue(std::string_view text) {
        for (AudioUseMode candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case microphone: return "microphone";
        case speaker: return "speaker";
        case duplex: return "duplex";
        }
        return "";
    }

    // User-facing name.
    constexpr std::string_view title() const {
        switch (value_) {
        case microphone: return "麦克风";
        case speaker: return "扬声器";
        case duplex: return "无线音频";
        }
        return "";
    }
    // Name of the system symbol image that stands for the mode.
    constexpr std::string_view symbol() const {
        switch (value_) {
        case microphone: return "mic.fill";
        case speaker: return "speaker.wave.2.fill";
        case duplex: return "headphones";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const AudioUseMode&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const AudioUseMode&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, AudioUseMode value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::AudioUseMode> {
    std::size_t operator()(jorvale::AudioUseMode value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};

// Coded in JSON as one string holding the raw text; any other text fails with DataCorruptedError.
template <>
struct nlohmann::adl_serializer<jorvale::AudioUseMode> {
    static void to_json(nlohmann::json& json, jorvale::AudioUseMode value) { json = std::string(value.rawValue()); }
    static jorvale::AudioUseMode from_json(const nlohmann::json& json) {
        if (!json.is_string()) throw jorvale::DataCorruptedError("AudioUseMode is coded as a string");
        const auto& text = json.get_ref<const std::string&>();
        if (auto value = jorvale::AudioUseMode::fromRawValue(text)) return *value;
        throw jorvale::DataCorruptedError("Cannot initialize AudioUseMode from invalid String value " + text);
    }
};
