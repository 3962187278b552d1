#pragma once
// What a peer's hello asks of the admission arbiter: to own the service, or only to learn its state.
// The raw text of each case is its name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace jorvale {

enum class AdmissionRequest : std::uint8_t { join, status };

constexpr std::string_view rawValue(AdmissionRequest request) {
    return request == AdmissionRequest::join ? "join" : "status";
}

constexpr std::optional<AdmissionRequest> admissionRequestFromRawValue(std::string_view text) {
    if (text == "join") return AdmissionRequest::join;
    if (text == "status") return AdmissionRequest::status;
    return std::nullopt;
}

} // namespace jorvale
