/*
 * Keeps a stack of open transactions, each entry holding its disable flag, beside two running
 * counters. A displayed change is counted unless the innermost transaction disables actions.
 */
#include "Platform/Graphics/Transaction.h"

#include <vector>

namespace jorvale::graphics {

namespace {

struct TransactionState {
    std::vector<bool> disable;  // one entry per open transaction
    std::uint64_t opened = 0;
    std::uint64_t changesWithActions = 0;
};

TransactionState& state() {
    // Each thread has its own stack and counters, so no lock is needed and one thread's
    // transactions are invisible to another.
    thread_local TransactionState s;
    return s;
}

} // namespace

void Transaction::begin() {
    auto& s = state();
    if (s.disable.empty()) ++s.opened;
    // A nested transaction inherits the enclosing flag; changing it there ends with the inner
    // commit.
    s.disable.push_back(s.disable.empty() ? false : s.disable.back());
}

void Transaction::commit() {
    auto& s = state();
    // A commit without a matching begin is ignored.
    if (!s.disable.empty()) s.disable.pop_back();
}

void Transaction::setDisableActions(bool disable) {
    auto& s = state();
    if (!s.disable.empty()) s.disable.back() = disable;
}

bool Transaction::disableActions() {
    const auto& s = state();
    return !s.disable.empty() && s.disable.back();
}

int Transaction::depth() { return static_cast<int>(state().disable.size()); }
std::uint64_t Transaction::openedCount() { return state().opened; }
std::uint64_t Transaction::changesWithActionsCount() { return state().changesWithActions; }

void Transaction::noteChange(bool displayed) {
    if (displayed && !disableActions()) ++state().changesWithActions;
}

} // namespace jorvale::graphics
