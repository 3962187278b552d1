#include "Apps/macOS/App/RuntimeWiring.h"

namespace jorvale::app {

// The receiving-service runtime is not part of this build yet: the shell runs its windows and stores
// without it (quit is immediate, commands report the missing runtime).
RuntimeWiring makeRuntimeWiring() { return RuntimeWiring{}; }

} // namespace jorvale::app
