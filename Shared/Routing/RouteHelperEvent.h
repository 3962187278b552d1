#pragma once
// One event line of the route helper: {"kind": text, "message": text (only when present)}.

#include <optional>
#include <string>
#include <string_view>

namespace jorvale {

struct RouteHelperEvent {
    std::string kind;
    std::optional<std::string> message;

    bool operator==(const RouteHelperEvent&) const = default;

    // Compact JSON, no line feed; "message" left out when absent.
    std::string encoded() const;
    // Needs an object with a text "kind"; "message" may be missing or null, otherwise it must be text.
    // Other members are ignored. Nothing for anything else (not JSON, not an object, bad types).
    static std::optional<RouteHelperEvent> decode(std::string_view line);
};

} // namespace jorvale
