// Makes the probe the application, the way the application deliverable declares itself.
#include "Shared/Diagnostics/DiagnosticRun.h"

JORVALE_DEFINE_DIAGNOSTIC_APPLICATION();
