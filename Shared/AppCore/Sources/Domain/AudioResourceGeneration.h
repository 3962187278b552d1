#pragma once
// Generation guard of an audio resource that is opened and closed repeatedly.
//
// Each opening gets a fresh identifier; work started for an earlier opening checks `accepts` before it
// touches the resource, so a late result of an old generation is dropped.

#include "Platform/Foundation/UUID.h"

#include <optional>

namespace jorvale {

class AudioResourceGeneration {
public:
    AudioResourceGeneration() = default;

    // Makes a new random generation current and returns it.
    UUID begin();
    void invalidate() { current_.reset(); }
    bool accepts(const UUID& generation) const { return current_ == generation; }

    std::optional<UUID> current() const { return current_; }

    bool operator==(const AudioResourceGeneration&) const = default;

private:
    std::optional<UUID> current_;
};

} // namespace jorvale
