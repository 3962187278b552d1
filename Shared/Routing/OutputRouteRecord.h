#pragma once
// The lease journal's content: the output to return to and the virtual output the lease switched to.

#include <string>
#include <string_view>

namespace jorvale {

struct OutputRouteRecord {
    std::string originalUID;
    std::string targetUID;

    bool operator==(const OutputRouteRecord&) const = default;

    // {"originalUID":…,"targetUID":…}
    std::string encoded() const;
    // Both members required as text. Throws std::invalid_argument with the reason otherwise.
    static OutputRouteRecord decode(std::string_view json);
};

} // namespace jorvale
