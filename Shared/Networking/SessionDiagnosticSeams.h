#pragma once
// The diagnostic recording objects a session holds: its audio counters (shared with the speaker sender and the
// runtime) and its audio summary. Both live with the diagnostic recordings.

#include "Shared/Diagnostics/DiagnosticAudioCounters.h"
#include "Shared/Diagnostics/DiagnosticAudioSummary.h"
