#pragma once
// Transactions group layer changes. Our layers have no implicit actions; a transaction records
// whether actions were disabled so that changes made to a displayed layer outside such a transaction
// can be counted (where the platform would have animated them).
//
// Main thread only; transactions nest, the outermost commit ends the group.

#include <cstdint>

namespace jorvale::graphics {

class Transaction {
public:
    static void begin();
    static void commit();
    static void setDisableActions(bool disable);
    static bool disableActions();
    static int depth();

    // Counters for tests and benchmarks: outermost transactions opened, and changes made to layers of a
    // displayed tree while actions were enabled.
    static std::uint64_t openedCount();
    static std::uint64_t changesWithActionsCount();
    static void noteChange(bool displayed);
};

// begin() with actions disabled; commit() at scope end.
class ScopedTransaction {
public:
    ScopedTransaction() {
        Transaction::begin();
        Transaction::setDisableActions(true);
    }
    ~ScopedTransaction() { Transaction::commit(); }
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;
};

} // namespace jorvale::graphics
