#pragma once
// One command in flight, tagged with a fresh id so that its completion and the snapshots it causes can be
// matched to it.

#include <ostream>

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/AudioCommand.h"

namespace jorvale {

struct AudioOperation {
    UUID id;
    AudioCommand command;

    bool operator==(const AudioOperation&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const AudioOperation& operation) {
    return out << "AudioOperation(" << operation.id.uuidString() << ", " << operation.command << ")";
}

} // namespace jorvale
