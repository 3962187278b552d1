#pragma once
// One input of the application control machine: an intent, a runtime snapshot, the completion of an
// operation (with its failure, if it failed) or a broken snapshot subscription.

#include <optional>
#include <ostream>
#include <variant>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AppIntent.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/RuntimeSnapshot.h"

namespace jorvale {

class AppControlEvent {
public:
    struct Completed {
        UUID id;
        std::optional<AudioFailure> failure;
        bool operator==(const Completed&) const = default;
    };
    struct ObservationFailed {
        AudioFailure failure;
        bool operator==(const ObservationFailed&) const = default;
    };
    using Value = std::variant<AppIntent, RuntimeSnapshot, Completed, ObservationFailed>;

    static AppControlEvent intent(AppIntent intent) { return AppControlEvent(Value(std::move(intent))); }
    static AppControlEvent snapshot(RuntimeSnapshot snapshot) { return AppControlEvent(Value(std::move(snapshot))); }
    static AppControlEvent completed(UUID id, std::optional<AudioFailure> failure) {
        return AppControlEvent(Value(Completed{id, std::move(failure)}));
    }
    static AppControlEvent observationFailed(AudioFailure failure) {
        return AppControlEvent(Value(ObservationFailed{std::move(failure)}));
    }

    const Value& value() const { return value_; }
    // The payload of one case, or null for the others.
    const AppIntent* intentValue() const { return std::get_if<AppIntent>(&value_); }
    const RuntimeSnapshot* snapshotValue() const { return std::get_if<RuntimeSnapshot>(&value_); }
    const Completed* completedValue() const { return std::get_if<Completed>(&value_); }
    const ObservationFailed* observationFailedValue() const { return std::get_if<ObservationFailed>(&value_); }

    bool operator==(const AppControlEvent&) const = default;

private:
    explicit AppControlEvent(Value value) : value_(std::move(value)) {}
    Value value_;
};

} // namespace jorvale
