#pragma once
// The diagnostics part of the application state: whether the settings and run-record pane is shown
// (traced as "presentation.diagnostics") and the runtime's three status texts, which only the application
// feature writes.

#include <string>
#include <variant>
#include <vector>

#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::features {

struct DiagnosticsFeature {
    struct State {
        bool showingSettings = false;
        std::string metrics = "尚无音频";
        std::vector<std::string> events;
        std::string detail;
        bool operator==(const State&) const = default;
    };

    struct ShowSettings { bool operator==(const ShowSettings&) const = default; };
    struct DismissSettings { bool operator==(const DismissSettings&) const = default; };
    using Action = std::variant<ShowSettings, DismissSettings>;

    Effect<Action> reduce(State& state, const Action& action, const DependencyValues& dependencies) const;
};

} // namespace jorvale::features
