/*
 * Pins what a type needs to count as a traceable state: traceState() is enough, and free helper
 * functions supply the fields and snapshot when the type gives none of its own.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceState.h"

#include <string>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

struct PlainState {
    std::string traceState() const { return "idle"; }
};

struct StateWithFields {
    std::string traceState() const { return "ready"; }
    StateTraceFields traceFields() const { return {{"generation", "2"}}; }
};

struct Snapshot {
    int value = 0;
    bool operator==(const Snapshot&) const = default;
    std::string description() const { return "snapshot " + std::to_string(value); }
};

struct StateWithSnapshot {
    std::string traceState() const { return "compact"; }
    Snapshot traceSnapshot() const { return Snapshot{3}; }
};

struct NotAState {};

static_assert(StateTraceState<PlainState>);
static_assert(StateTraceState<StateWithSnapshot>);
// Checked while compiling: a type without traceState() must not satisfy the concept.
static_assert(!StateTraceState<NotAState>);

TEST(StateTraceState, SnapshotDefaultsToTheStateTextAndFieldsToNone) {
    EXPECT_EQ(traceSnapshotText(PlainState()), "idle");
    EXPECT_TRUE(traceFieldsOf(PlainState()).empty());
}

TEST(StateTraceState, UsesTheConformersOwnFieldsAndSnapshot) {
    EXPECT_EQ(traceFieldsOf(StateWithFields()), (StateTraceFields{{"generation", "2"}}));
    EXPECT_EQ(traceSnapshotOf(StateWithSnapshot()), Snapshot{3});
    // The text comes from the snapshot's description(), where value 3 gives "snapshot 3", and not
    // from traceState(), which returns "compact".
    EXPECT_EQ(traceSnapshotText(StateWithSnapshot()), "snapshot 3");
}

} // namespace
} // namespace jorvale
