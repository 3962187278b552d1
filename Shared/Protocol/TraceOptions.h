#pragma once
// What a session's machine needs to know to build a trace record for a guarded transition: whether state tracing
// is on at all, whether it is verbose, and the session's trace identifier. The owner reads the trace sink's
// switches and hands the record on; the machines themselves stay pure.

#include <string>

namespace jorvale {

struct TraceOptions {
    // The trace gate: when false no record (and no trace text) is built.
    bool active = false;
    // Verbose mode also writes records whose from and to texts are equal.
    bool verbose = false;
    // The session's trace identifier, written as the record's connection identifier.
    std::string traceID;
};

} // namespace jorvale
