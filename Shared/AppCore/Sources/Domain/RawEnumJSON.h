#pragma once
// JSON coding of the RawEnums that name themselves for it (kTypeName): one string holding the case name;
// anything else fails with DataCorruptedError, whose message names the type.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Shared/AppCore/Sources/Domain/DataCorruptedError.h"
#include "Shared/AppCore/Sources/Domain/RawEnum.h"

namespace jorvale {

template <typename T>
concept IsJSONRawEnum = IsRawEnum<T> && requires {
    { T::kTypeName } -> std::convertible_to<std::string_view>;
};

} // namespace jorvale

template <typename T>
struct nlohmann::adl_serializer<T, std::enable_if_t<jorvale::IsJSONRawEnum<T>>> {
    static void to_json(nlohmann::json& json, const T& value) { json = std::string(value.caseName()); }
    static T from_json(const nlohmann::json& json) {
        if (!json.is_string()) throw jorvale::DataCorruptedError(std::string(T::kTypeName) + " is coded as a string");
        const auto& text = json.get_ref<const std::string&>();
        if (auto value = T::fromCaseName(text)) return *value;
        throw jorvale::DataCorruptedError("Cannot initialize " + std::string(T::kTypeName) +
                                          " from invalid String value " + text);
    }
};
