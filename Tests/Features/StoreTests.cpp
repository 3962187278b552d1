/*
 * Checks how a Store runs reducer steps, effects and cancellation, and how DependencyValues
 * chooses a value. The Counter feature is kept tiny: Add changes the state within the step, while
 * Fetch returns an effect that waits at a gate and then sends Result. A test sends actions, runs
 * the io_context until the effects are suspended, and then yields answers or cancels, so the
 * interleaving is set by the test and not by timing.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "Platform/Foundation/AsyncStream.h"
#include "Shared/AppCore/Sources/Features/Store.h"
#include "Tests/Features/FeatureTestSupport.h"

namespace jorvale::features {
namespace {

using testing::runUntilIdle;

// A value answered by the test through a gate, so a task can be held in its await.
struct Gates {
    std::vector<platform::AsyncStream<int>::Continuation> open;
    asio::awaitable<int> wait() {
        auto [stream, continuation] = platform::AsyncStream<int>::make();
        open.push_back(continuation);
        auto value = co_await stream.next();
        // -1 stands for a wait that ended without an answer. The tests yield only positive
        // numbers, so the two cannot be confused.
        co_return value.value_or(-1);
    }
};

struct Counter {
    struct State {
        int value = 0;
        std::vector<int> results;
        bool operator==(const State&) const = default;
    };
    struct Add { int amount; };
    struct Fetch { bool cancelInFlight; };
    struct Result { int value; };
    struct StopFetching {};
    // Has no branch in reduce, so sending it is a step that leaves the state equal.
    struct Same {};
    using Action = std::variant<Add, Fetch, Result, StopFetching, Same>;
    enum class IDs { fetch };

    // Not owned. It must outlive the effects that wait on it.
    Gates* gates;

    Effect<Action> reduce(State& state, const Action& action, const DependencyValues&) const {
        if (const auto* add = std::get_if<Add>(&action)) state.value += add->amount;
        if (const auto* fetch = std::get_if<Fetch>(&action)) {
            // Copied so that the coroutine captures the pointer and not this: an effect can still
            // be waiting when the store and its reducer are gone.
            Gates* g = gates;
            return Effect<Action>::run([g](Send<Action> send) -> asio::awaitable<void> {
                       const int value = co_await g->wait();
                       send(Result{value});
                   })
                .cancellable(cancelID(IDs::fetch), fetch->cancelInFlight);
        }
        if (const auto* result = std::get_if<Result>(&action)) state.results.push_back(result->value);
        if (std::holds_alternative<StopFetching>(action)) return Effect<Action>::cancel(cancelID(IDs::fetch));
        return Effect<Action>::none();
    }
};

// The order of members matters. The store uses the address of gates and the executor of io, so it
// is declared last, built after both and destroyed before them.
struct StoreFixture : ::testing::Test {
    asio::io_context io;
    Gates gates;
    Store<Counter> store{Counter::State{}, Counter{&gates}, DependencyValues(DependencyContext::test), io.get_executor()};
};

TEST_F(StoreFixture, StepRunsAtOnceAndObserversHearOnlyChanges) {
    int notified = 0;
    store.observe([&](const Counter::State&) { ++notified; });
    store.send(Counter::Add{2});
    // Read without running io, which shows that the reducer step happens inside send.
    EXPECT_EQ(store.state().value, 2);
    // Same does nothing and Add{0} leaves 2 at 2, so only Add{2} may notify. Registering the
    // observer must not count either.
    store.send(Counter::Same{});
    store.send(Counter::Add{0});
    EXPECT_EQ(notified, 1);
}

TEST_F(StoreFixture, CancelIdentifiers) {
    struct Row {
        const char* name;
        std::vector<Counter::Action> actions;
        std::vector<int> answers;  // answered to the open gates in order
        std::vector<int> results;
    };
    const std::vector<Row> rows{
        {"one fetch delivers", {Counter::Fetch{false}}, {7}, {7}},
        {"cancel in flight drops the older result", {Counter::Fetch{true}, Counter::Fetch{true}}, {1, 2}, {2}},
        {"without cancel in flight both deliver", {Counter::Fetch{false}, Counter::Fetch{false}}, {1, 2}, {1, 2}},
        {"cancel by id drops every result", {Counter::Fetch{false}, Counter::Fetch{false}, Counter::StopFetching{}},
         {1, 2}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Gates rowGates;
        Store<Counter> s(Counter::State{}, Counter{&rowGates}, DependencyValues(DependencyContext::test),
                         io.get_executor());
        for (const auto& action : row.actions) {
            s.send(action);
            // Lets a fetch open its gate before the next action can cancel it, so that answer i
            // belongs to fetch i.
            runUntilIdle(io);
        }
        // Gates of cancelled fetches are answered as well, to show that a late answer is dropped.
        // In the second row gate 0 gets 1 and gate 1 gets 2, and only 2 reaches the results. The
        // second bound keeps the index valid if fewer gates were opened.
        for (std::size_t i = 0; i < row.answers.size() && i < rowGates.open.size(); ++i) {
            rowGates.open[i].yield(row.answers[i]);
        }
        runUntilIdle(io);
        EXPECT_EQ(s.state().results, row.results);
        // Finished and cancelled tasks must both leave the count for their identifier.
        EXPECT_EQ(s.running(cancelID(Counter::IDs::fetch)), 0u);
    }
}

// The answer is already in when the cancel comes: the task resumes, but its send is dropped.
TEST_F(StoreFixture, AResultAnsweredBeforeTheCancelIsNotApplied) {
    store.send(Counter::Fetch{false});
    runUntilIdle(io);
    ASSERT_EQ(gates.open.size(), 1u);
    gates.open[0].yield(9);
    // Sent without running io after the yield; a runUntilIdle in between would deliver the 9
    // first.
    store.send(Counter::StopFetching{});
    runUntilIdle(io);
    EXPECT_TRUE(store.state().results.empty());
}

TEST_F(StoreFixture, StoreTaskFinishesWhenTheActionsWorkHasEnded) {
    StoreTask task = store.send(Counter::Fetch{false});
    bool finished = false;
    // finish() is awaited in a task of its own, so the test can observe that it is still pending
    // while the fetch waits at its gate.
    platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
        co_await task.finish();
        finished = true;
    });
    runUntilIdle(io);
    EXPECT_FALSE(finished);
    gates.open.at(0).yield(3);
    runUntilIdle(io);
    EXPECT_TRUE(finished);
    EXPECT_EQ(store.state().results, std::vector<int>{3});
}

TEST_F(StoreFixture, DestroyedStoreCancelsItsTasksAndIgnoresLateResults) {
    // Declared outside the block, so the gate can still be answered after the store is destroyed.
    Gates local;
    {
        Store<Counter> s(Counter::State{}, Counter{&local}, DependencyValues(DependencyContext::test),
                         io.get_executor());
        s.send(Counter::Fetch{false});
        runUntilIdle(io);
    }
    ASSERT_EQ(local.open.size(), 1u);
    local.open[0].yield(5);
    runUntilIdle(io);  // the task ends without reaching a store (ASan catches a use after free)
}

TEST_F(StoreFixture, ScopedStoreReadsItsMemberAndSendsThroughTheParent) {
    // The getter returns a reference into the parent's state and the second function turns an int
    // into a parent action, so sending 4 runs as Add{4} and both views read 4.
    auto scoped = store.scope<int, int>([](const Counter::State& state) -> const int& { return state.value; },
                                        [](int amount) { return Counter::Action(Counter::Add{amount}); });
    scoped.send(4);
    EXPECT_EQ(scoped.state(), 4);
    EXPECT_EQ(store.state().value, 4);
}

// Each context has a different default text, so the value read tells which function supplied it.
struct NumberKey {
    using Value = std::string;
    static Value liveValue() { return "live"; }
    static Value testValue() { return "test"; }
    static Value previewValue() { return "preview"; }
};

TEST(DependencyValuesTest, ContextChoosesTheDefaultAndAnOverrideWins) {
    const std::vector<std::pair<DependencyContext, std::string>> rows{
        {DependencyContext::live, "live"}, {DependencyContext::test, "test"}, {DependencyContext::preview, "preview"}};
    for (const auto& [context, expected] : rows) {
        DependencyValues values(context);
        EXPECT_EQ(values.get<NumberKey>(), expected);
        // Reading the default just before must not leave it behind as an override.
        EXPECT_FALSE(values.overrides<NumberKey>());
        values.set<NumberKey>("mine");
        EXPECT_EQ(values.get<NumberKey>(), "mine");
    }
}

} // namespace
} // namespace jorvale::features
