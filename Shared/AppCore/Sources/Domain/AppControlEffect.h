#pragma once
// What the control machine asks its owner to do: run an operation on the runtime, start or end the
// snapshot subscription, or open one of the system's settings panes.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Shared/AppCore/Sources/Domain/AudioOperation.h"

namespace jorvale {

class AppControlEffect {
public:
    enum class Kind : std::uint8_t { execute, observe, openSettings, openAudioPermissionSettings, cancelObservation };

    static AppControlEffect execute(AudioOperation operation) { return AppControlEffect(std::move(operation)); }
    static AppControlEffect observe() { return AppControlEffect(Kind::observe); }
    static AppControlEffect openSettings() { return AppControlEffect(Kind::openSettings); }
    static AppControlEffect openAudioPermissionSettings() { return AppControlEffect(Kind::openAudioPermissionSettings); }
    static AppControlEffect cancelObservation() { return AppControlEffect(Kind::cancelObservation); }

    Kind kind() const { return kind_; }
    // The operation of `execute`; nothing for the other cases.
    const std::optional<AudioOperation>& operation() const { return operation_; }

    // Name in traces: the operation's command trace name for execute, the case name otherwise.
    std::string traceName() const;

    bool operator==(const AppControlEffect&) const = default;

private:
    explicit AppControlEffect(Kind kind) : kind_(kind) {}
    explicit AppControlEffect(AudioOperation operation) : kind_(Kind::execute), operation_(std::move(operation)) {}

    Kind kind_;
    std::optional<AudioOperation> operation_;
};

inline std::ostream& operator<<(std::ostream& out, const AppControlEffect& effect) {
    if (effect.operation()) return out << "execute(" << *effect.operation() << ")";
    return out << effect.traceName();
}

} // namespace jorvale
