#pragma once
// The kind of mobile device connected.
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

class MobileFormFactor {
public:
    enum Case : std::uint8_t { iPhone, iPad };

    constexpr MobileFormFactor(Case value) : value_(value) {}

    // Every case, in declaration order.
    static constexpr std::array<MobileFormFactor, 2> allCases() { return {iPhone, iPad}; }

    // Exact, case-sensitive match of a case name; nothing for any other text.
    static constexpr std::optional<MobileFormFactor> fromRawValue(std::string_view text) {
        for (MobileFormFactor candidate : allCases()) {
            if (candidate.rawValue() == text) return candidate;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case iPhone: return "iPhone";
        case iPad: return "iPad";
        }
        return "";
    }

    constexpr Case value() const { return value_; }
    constexpr bool operator==(const MobileFormFactor&) const = default;
    // Declaration order, so that ordered sets of cases are deterministic.
    constexpr auto operator<=>(const MobileFormFactor&) const = default;

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& out, MobileFormFactor value) { return out << value.rawValue(); }

} // namespace jorvale

template <>
struct std::hash<jorvale::MobileFormFactor> {
    std::size_t operator()(jorvale::MobileFormFactor value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.value()));
    }
};

// Coded in JSON as one string holding the raw text; any other text fails with DataCorruptedError.
template <>
struct nlohmann::adl_serializer<jorvale::MobileFormFactor> {
    static void to_json(nlohmann::json& json, jorvale::MobileFormFactor value) { json = std::string(value.rawValue()); }
    static jorvale::MobileFormFactor from_json(const nlohmann::json& json) {
        if (!json.is_string()) throw jorvale::DataCorruptedError("MobileFormFactor is coded as a string");
        const auto& text = json.get_ref<const std::string&>();
        if (auto value = jorvale::MobileFormFactor::fromRawValue(text)) return *value;
        throw jorvale::DataCorruptedError("Cannot initialize MobileFormFactor from invalid String value " + text);
    }
};
