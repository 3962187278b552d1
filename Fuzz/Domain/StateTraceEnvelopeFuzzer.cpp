// Reads arbitrary bytes as one trace line: nothing may crash, every failure must be the coding error, and
// every line that decodes must give a canonical line that decodes back to the same envelope and encodes
// to the same bytes again.
#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using jorvale::StateTraceCodingError;
using jorvale::StateTraceEnvelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::optional<StateTraceEnvelope> envelope;
    try {
        envelope = StateTraceEnvelope::decode(line);
    } catch (const StateTraceCodingError&) {
        return 0;
    }
    std::string canonical;
    try {
        canonical = envelope->canonicalLine();
        const StateTraceEnvelope again = StateTraceEnvelope::decode(canonical);
        if (!(again == *envelope) || again.canonicalLine() != canonical) std::abort();
    } catch (const StateTraceCodingError&) {
        std::abort();
    }
    return 0;
}
