/*
 * Renders an input result as text, for direct use or through the stream operator.
 */
#include "Shared/AppCore/Sources/Domain/ConnectionInputResult.h"

namespace jorvale {

std::string ConnectionInputResult::description() const {
    switch (kind_) {
    case Kind::ignored: return "ignored(" + reason_ + ")";
    // An absent mode leaves the parentheses empty, giving "restoreAudio()", so the optional is
    // never dereferenced without a value.
    case Kind::restoreAudio: return "restoreAudio(" + std::string(mode_ ? mode_->rawValue() : "") + ")";
    case Kind::recover: return "recover";
    case Kind::retireTransport: return "retireTransport";
    case Kind::end: return "end";
    case Kind::ready: return "ready";
    case Kind::stopAudio: return "stopAudio";
    }
    return "ignored";
}

std::ostream& operator<<(std::ostream& out, const ConnectionInputResult& result) { return out << result.description(); }

} // namespace jorvale
