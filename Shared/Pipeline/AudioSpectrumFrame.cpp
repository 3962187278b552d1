/*
 * Maps each spectrum source to a fixed name; a value outside the enumeration falls back to
 * "quiet".
 */
#include "Shared/Pipeline/AudioSpectrumFrame.h"

namespace jorvale {

std::string_view rawValue(AudioSpectrumSource source) {
    switch (source) {
    case AudioSpectrumSource::quiet: return "quiet";
    case AudioSpectrumSource::microphone: return "microphone";
    case AudioSpectrumSource::speaker: return "speaker";
    }
    return "quiet";
}

} // namespace jorvale
