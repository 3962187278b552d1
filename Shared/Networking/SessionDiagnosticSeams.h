#pragma once
// The diagnostic recording objects a session holds, in the narrow form the session touches them. The diagnostic
// recordings give them their full behaviour in place. Touched only on the session's strand.

#include <cstdint>
#include <string>
#include <vector>

namespace jorvale {

// Per-session audio counters.
struct DiagnosticAudioCounters {
    std::uint64_t receivedBlocks = 0;
    std::uint64_t sentBlocks = 0;
};

// The session's periodic audio summary.
struct DiagnosticAudioSummary {
    std::vector<std::string> tracks;
};

} // namespace jorvale
