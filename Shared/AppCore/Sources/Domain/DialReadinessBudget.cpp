#include "Shared/AppCore/Sources/Domain/DialReadinessBudget.h"

namespace jorvale {

bool DialReadinessBudget::observe(bool waitingForPermission, Instant now) {
    if (waitingForPermission) {
        if (!deadline_) return false;
        deadline_.reset();
        return true;
    }
    if (deadline_) return false;
    // A full new budget, not what was left when the prompt appeared.
    deadline_ = now + timeout_;
    return true;
}

} // namespace jorvale
