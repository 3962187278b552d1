/*
 * Renders a runtime snapshot as one dot-separated trace line, with its permission waits folded in
 * as a comma-separated list.
 */
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace jorvale {

std::string permissionWaitTraceText(const std::set<AudioPermissionWait>& waits) {
    std::vector<std::string_view> names;
    names.reserve(waits.size());
    for (AudioPermissionWait wait : waits) names.push_back(wait.rawValue());
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::string_view name : names) {
        // The comma goes in before every name but the first, so an empty set yields empty text and
        // the line reads `.waiting=.listening=`.
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

std::string RuntimeSnapshot::traceState() const {
    std::string text(connection.rawValue());
    text += '.';
    text += audio.rawValue();
    text += '.';
    text += mode.rawValue();
    text += '.';
    text += permission.rawValue();
    text += ".waiting=";
    text += permissionWaitTraceText(permissionWait);
    text += ".listening=";
    text += listening ? "true" : "false";
    text += ".failure=";
    // Only the kind is traced, so two failures of the same kind look alike here.
    text += failure ? failure->kind.rawValue() : std::string_view("none");
    return text;
}

} // namespace jorvale
