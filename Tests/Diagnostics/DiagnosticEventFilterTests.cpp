/*
 * Feeds hand-built trace records to a DiagnosticEventFilter one at a time and checks what accept
 * gives back: nothing for an exact repeat of a failure, otherwise the record, with the number of
 * swallowed repeats in its previousRepeats field when there were some. The filter remembers scopes
 * between calls, so the order of the accept calls is part of each test.
 */
#include "Shared/Diagnostics/DiagnosticEventFilter.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// The defaults make two calls with the same outcome exact repeats, so a test passes only the parts
// that should differ. Both states are "s" unless a test says otherwise, which describes a step
// that changed nothing.
StateTraceRecord traced(StateTraceOutcome outcome, std::string reason = "boom", std::string from = "s",
                        std::string to = "s", std::optional<std::uint64_t> epoch = std::nullopt,
                        std::string machine = "speaker.send", std::optional<std::string> connection = "C1") {
    return StateTraceRecord(std::move(machine), "audio.write", std::move(from), std::move(to), outcome, std::move(reason),
                            StateTraceContext(std::nullopt, std::move(connection), epoch), {},
                            StateTraceFrequency::control, std::nullopt);
}

// Gives nullopt both for a swallowed record and for one without the field. A test that must tell
// the two apart asserts on the record first, as CountOfZeroAddsNoField does.
std::optional<std::string> repeatsOf(const std::optional<StateTraceRecord>& record) {
    if (!record) return std::nullopt;
    auto it = record->fields.find("previousRepeats");
    if (it == record->fields.end()) return std::nullopt;
    return it->second;
}

TEST(DiagnosticEventFilterTest, SwallowsExactRepeatsAndReportsThemOnTheNextDifferentFailure) {
    DiagnosticEventFilter filter;
    EXPECT_TRUE(filter.accept(traced(StateTraceOutcome::failed)));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(filter.accept(traced(StateTraceOutcome::failed)));
    // The first failure was passed on and is not a repeat, so five equal failures report "4".
    auto next = filter.accept(traced(StateTraceOutcome::failed, "other"));
    EXPECT_EQ(repeatsOf(next), "4");
    // The new failure starts its own count at 0: a different one after it carries nothing.
    EXPECT_FALSE(repeatsOf(filter.accept(traced(StateTraceOutcome::failed, "third"))));
}

TEST(DiagnosticEventFilterTest, StateChangeEndsTheRunWithItsCountAndForgetsTheScope) {
    DiagnosticEventFilter filter;
    filter.accept(traced(StateTraceOutcome::rejected));
    for (int i = 0; i < 3; ++i) filter.accept(traced(StateTraceOutcome::rejected));
    auto change = filter.accept(traced(StateTraceOutcome::transition, "", "s", "t"));
    EXPECT_EQ(repeatsOf(change), "3");
    EXPECT_EQ(filter.rememberedScopes(), 0u);
    EXPECT_TRUE(filter.accept(traced(StateTraceOutcome::rejected))); // returned again, not swallowed
}

TEST(DiagnosticEventFilterTest, CountOfZeroAddsNoField) {
    DiagnosticEventFilter filter;
    filter.accept(traced(StateTraceOutcome::failed));
    EXPECT_FALSE(repeatsOf(filter.accept(traced(StateTraceOutcome::failed, "other"))));
    auto change = filter.accept(traced(StateTraceOutcome::end, "", "s", "t"));
    ASSERT_TRUE(change);
    EXPECT_FALSE(repeatsOf(change));
}

TEST(DiagnosticEventFilterTest, UnchangedRecordPassesAndKeepsThePendingCount) {
    DiagnosticEventFilter filter;
    filter.accept(traced(StateTraceOutcome::failed));
    filter.accept(traced(StateTraceOutcome::failed));
    // Same state before and after, so this record does not end the run: it passes without the
    // field, and the one pending repeat is reported by the next different failure.
    auto summary = filter.accept(traced(StateTraceOutcome::accepted, "", "s", "s"));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->fields.empty());
    EXPECT_EQ(repeatsOf(filter.accept(traced(StateTraceOutcome::failed, "other"))), "1");
}

TEST(DiagnosticEventFilterTest, RecordsThatDifferInOutcomeOrScopeAreNotRepeats) {
    struct Case {
        const char* what;
        StateTraceRecord second;
    };
    // The first record is a failed "boom" on speaker.send, C1, state "s", without an epoch. Each
    // case changes one of these parts.
    const std::vector<Case> cases = {
        {"rejected after failed", traced(StateTraceOutcome::rejected)},
        {"other epoch", traced(StateTraceOutcome::failed, "boom", "s", "s", 7)},
        {"other connection", traced(StateTraceOutcome::failed, "boom", "s", "s", std::nullopt, "speaker.send", "C2")},
        {"absent connection", traced(StateTraceOutcome::failed, "boom", "s", "s", std::nullopt, "speaker.send", std::nullopt)},
        {"other machine", traced(StateTraceOutcome::failed, "boom", "s", "s", std::nullopt, "mic.receive")},
        {"other state", traced(StateTraceOutcome::failed, "boom", "s", "u")},
    };
    for (const auto& c : cases) {
        DiagnosticEventFilter filter;
        filter.accept(traced(StateTraceOutcome::failed));
        EXPECT_TRUE(filter.accept(c.second)) << c.what;
    }
}

TEST(DiagnosticEventFilterTest, ReplacesAnEarlierPreviousRepeatsField) {
    DiagnosticEventFilter filter;
    filter.accept(traced(StateTraceOutcome::failed));
    filter.accept(traced(StateTraceOutcome::failed));
    auto record = traced(StateTraceOutcome::failed, "other");
    // A value the filter did not count; its own count of 1 must overwrite it.
    record.fields["previousRepeats"] = "99";
    EXPECT_EQ(repeatsOf(filter.accept(record)), "1");
}

TEST(DiagnosticEventFilterTest, SixtyFifthScopeForgetsTheOldestWithoutReportingIt) {
    DiagnosticEventFilter filter;
    for (std::uint64_t epoch = 0; epoch < 64; ++epoch) filter.accept(traced(StateTraceOutcome::failed, "boom", "s", "s", epoch));
    EXPECT_FALSE(filter.accept(traced(StateTraceOutcome::failed, "boom", "s", "s", 0))); // still remembered
    // The 65th scope pushes out epoch 0 although its repeat came just before: age counts from when
    // a scope was first remembered, not from its last use.
    filter.accept(traced(StateTraceOutcome::failed, "boom", "s", "s", 64));
    EXPECT_EQ(filter.rememberedScopes(), 64u);
    EXPECT_TRUE(filter.accept(traced(StateTraceOutcome::failed, "boom", "s", "s", 0))); // forgotten: passes again
    // Taking epoch 0 back in pushed out epoch 1, so 2 is the oldest one still held.
    EXPECT_FALSE(filter.accept(traced(StateTraceOutcome::failed, "boom", "s", "s", 2)));
}

} // namespace
} // namespace jorvale
