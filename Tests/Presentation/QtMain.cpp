// The one QApplication of the presentation tests.
#include "Tests/Support/QtTestApplication.h"
