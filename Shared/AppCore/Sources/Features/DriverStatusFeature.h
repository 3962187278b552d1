#pragma once
// The driver-status store's reducer: the last inspection of the two virtual drivers and whether one runs.
// `refresh` starts an inspection through the driver-status port under the cancel id `check`, cancelling
// one in flight; a superseded result is dropped, never applied.

#include <variant>
#include <vector>

#include "Shared/AppCore/Sources/Domain/AudioDriverStatus.h"
#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::features {

struct DriverStatusFeature {
    struct State {
        bool checking = false;
        std::vector<AudioDriverStatus> drivers;
        bool operator==(const State&) const = default;
    };

    struct Refresh { bool operator==(const Refresh&) const = default; };
    struct Checked {
        std::vector<AudioDriverStatus> drivers;
        bool operator==(const Checked&) const = default;
    };
    using Action = std::variant<Refresh, Checked>;

    enum class CancelIDs { check };

    Effect<Action> reduce(State& state, const Action& action, const DependencyValues& dependencies) const;
};

} // namespace jorvale::features
