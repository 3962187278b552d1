#pragma once
// RawEnum: the shared shape of our named enumerations (a class around an unscoped `enum Case`, so that
// `AudioUseMode::microphone` names a case and the type can carry members such as title()).
//
// A type derives from RawEnum<Self> and declares, publicly:
//     enum Case : std::uint8_t { ... };                            // numbered 0, 1, 2, ... in declaration order
//     static constexpr std::array<std::string_view, N> kCaseNames;  // the text of each case, in Case order
//     static constexpr std::string_view kTypeName;                  // only for JSON coding: in its errors
//     using RawEnum::RawEnum;                                       // the implicit constructor from Case
// and gets: value(); allCases() in declaration order; caseName() and fromCaseName() (exact, case-sensitive
// text, nothing for any other text); rawValue() and fromRawValue(), the same text (a type whose raw value
// is not its case name declares its own pair); == and <=> (declaration order, so ordered sets are
// deterministic); std::hash; printing of the case name; and, with kTypeName and RawEnumJSON.h, JSON coding
// as one string holding the case name.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>

namespace jorvale {

template <typename Self>
class RawEnum {
public:
    // (S only defers the look-up of Self::Case until the constructor is used: Self is incomplete here.)
    template <typename C, typename S = Self>
        requires std::is_same_v<C, typename S::Case>
    constexpr RawEnum(C value) : index_(static_cast<std::uint8_t>(value)) {}

    constexpr auto value() const { return static_cast<typename Self::Case>(index_); }

    // One array for the program's life, so begin() and end() of two calls belong together.
    static constexpr const auto& allCases();

    constexpr std::string_view caseName() const { return Self::kCaseNames[index_]; }
    static constexpr std::optional<Self> fromCaseName(std::string_view text) {
        for (std::size_t index = 0; index < Self::kCaseNames.size(); ++index) {
            if (Self::kCaseNames[index] == text) return Self(static_cast<typename Self::Case>(index));
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const { return caseName(); }
    static constexpr std::optional<Self> fromRawValue(std::string_view text) { return fromCaseName(text); }

    friend constexpr bool operator==(const Self& left, const Self& right) { return left.index_ == right.index_; }
    friend constexpr std::strong_ordering operator<=>(const Self& left, const Self& right) {
        return left.index_ <=> right.index_;
    }
    friend std::ostream& operator<<(std::ostream& out, const Self& value) { return out << value.caseName(); }

    constexpr std::size_t index() const { return index_; }

private:
    std::uint8_t index_;
};

namespace detail {

template <typename Self, std::size_t... Index>
constexpr std::array<Self, sizeof...(Index)> rawEnumCases(std::index_sequence<Index...>) {
    return {Self(static_cast<typename Self::Case>(Index))...};
}

template <typename Self>
inline constexpr auto kRawEnumCases = rawEnumCases<Self>(std::make_index_sequence<Self::kCaseNames.size()>());

} // namespace detail

template <typename Self>
constexpr const auto& RawEnum<Self>::allCases() {
    return detail::kRawEnumCases<Self>;
}

template <typename T>
concept IsRawEnum = std::is_base_of_v<RawEnum<T>, T>;

} // namespace jorvale

template <typename T>
    requires jorvale::IsRawEnum<T>
struct std::hash<T> {
    std::size_t operator()(const T& value) const noexcept { return std::hash<std::size_t>{}(value.index()); }
};
