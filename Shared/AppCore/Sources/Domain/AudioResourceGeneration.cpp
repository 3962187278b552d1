/*
 * Replaces the current generation with a random one, after which accepts turns down the previous
 * identifier.
 */
#include "Shared/AppCore/Sources/Domain/AudioResourceGeneration.h"

namespace jorvale {

UUID AudioResourceGeneration::begin() {
    UUID generation = UUID::random();
    current_ = generation;
    return generation;
}

} // namespace jorvale
