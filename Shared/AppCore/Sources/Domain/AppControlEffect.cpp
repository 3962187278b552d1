/*
 * Gives an effect its trace name, which for execute comes from the command it carries.
 */
#include "Shared/AppCore/Sources/Domain/AppControlEffect.h"

namespace jorvale {

std::string AppControlEffect::traceName() const {
    switch (kind_) {
    // The fallback name avoids dereferencing an empty operation.
    case Kind::execute: return operation_ ? operation_->command.traceName() : std::string("execute");
    case Kind::observe: return "observe";
    case Kind::openSettings: return "openSettings";
    case Kind::openAudioPermissionSettings: return "openAudioPermissionSettings";
    case Kind::cancelObservation: return "cancelObservation";
    }
    return "";
}

} // namespace jorvale
