// Reads arbitrary bytes as an exported log segment (newline-delimited JSON, one stored payload per line):
// nothing may crash, every failure must be the coding error, and every line that decodes as a trace
// envelope must give a stored form that holds no line feed (a stored payload is exactly one line of the
// export), decodes back to the same envelope and encodes to the same bytes again.
#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using jorvale::StateTraceCodingError;
using jorvale::StateTraceEnvelope;

namespace {

void checkLine(std::string_view line) {
    std::optional<StateTraceEnvelope> envelope;
    try {
        envelope = StateTraceEnvelope::decode(line);
    } catch (const StateTraceCodingError&) {
        return; // the drop marker and damaged lines are not envelopes
    }
    try {
        const std::string stored = envelope->canonicalJSON();
        if (stored.find('\n') != std::string::npos) std::abort();
        const StateTraceEnvelope again = StateTraceEnvelope::decode(stored);
        if (!(again == *envelope) || again.canonicalJSON() != stored) std::abort();
    } catch (const StateTraceCodingError&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view segment(reinterpret_cast<const char*>(data), size);
    while (!segment.empty()) {
        const auto end = segment.find('\n');
        checkLine(segment.substr(0, end));
        if (end == std::string_view::npos) break;
        segment.remove_prefix(end + 1);
    }
    return 0;
}
