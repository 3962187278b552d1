/*
 * Exercises the reducers of the small child features and the default ports behind them. The
 * presentation tests are tables: a row sets one flag, passes one action to reduce, and compares
 * the state, the returned effect and the trace record. The audio test shows that its actions leave
 * the state alone. The driver tests run a Store on an io_context pumped by hand, with a port that
 * answers when the test yields, so the test decides in which order inspections complete.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "Shared/AppCore/Sources/Features/AudioFeature.h"
#include "Shared/AppCore/Sources/Features/ConnectionFeature.h"
#include "Shared/AppCore/Sources/Features/DiagnosticsFeature.h"
#include "Shared/AppCore/Sources/Features/DriverStatusFeature.h"
#include "Tests/Features/FeatureTestSupport.h"

namespace jorvale::features {
namespace {

using testing::runUntilIdle;
using testing::ScriptedRuntime;

// One row of a presentation table. before and after are the flag around the action, while from and
// to hold the same values as the trace spells them: a flag going from false to true expects
// "false" and "true".
struct PresentationRow {
    const char* name;
    bool before;
    bool after;
    // Expected record: event, from, to, outcome; empty event means no record.
    std::string event;
    std::string from;
    std::string to;
    StateTraceOutcome outcome = StateTraceOutcome::ignored;
};

void expectRecord(const ScriptedRuntime& runtime, const std::string& machine, const PresentationRow& row) {
    // A row without an event demands an empty record list, so its from, to and outcome are not
    // compared.
    if (row.event.empty()) {
        EXPECT_TRUE(runtime.records.empty());
        return;
    }
    // An ASSERT, because the next line indexes records[0]. It leaves only this helper, and the
    // caller's loop goes on with its next row.
    ASSERT_EQ(runtime.records.size(), 1u);
    const auto& r = runtime.records[0];
    EXPECT_EQ(r.machine, machine);
    EXPECT_EQ(r.event, row.event);
    EXPECT_EQ(r.from, row.from);
    EXPECT_EQ(r.to, row.to);
    EXPECT_EQ(r.outcome, row.outcome);
    // Flag changes are traced at control frequency and with an empty context, whichever machine
    // reports them.
    EXPECT_EQ(r.frequency, StateTraceFrequency::control);
    EXPECT_EQ(r.context, StateTraceContext());
}

TEST(ConnectionFeatureTest, DeviceListFlagAndItsTraces) {
    using C = ConnectionFeature;
    struct Row {
        PresentationRow p;
        C::Action action;
    };
    // Only the show and dismiss actions for the device list touch the flag. They leave a record
    // even when nothing changes, marked ignored. The other actions must keep the flag as it was,
    // be it true or false, and trace nothing.
    const std::vector<Row> rows{
        {{"show on fresh", false, true, "show", "false", "true", StateTraceOutcome::transition}, C::ShowDevices{}},
        {{"show while shown", true, true, "show", "true", "true", StateTraceOutcome::ignored}, C::ShowDevices{}},
        {{"dismiss while shown", true, false, "dismiss", "true", "false", StateTraceOutcome::transition},
         C::DismissDevices{}},
        {{"dismiss while hidden", false, false, "dismiss", "false", "false", StateTraceOutcome::ignored},
         C::DismissDevices{}},
        {{"select peer", true, true, "", "", "", StateTraceOutcome::ignored}, C::SelectPeer{"p"}},
        {{"check peer", false, false, "", "", "", StateTraceOutcome::ignored}, C::CheckPeer{"p", true}},
        {{"refresh", false, false, "", "", "", StateTraceOutcome::ignored}, C::Refresh{}},
        {{"dismiss pairing", true, true, "", "", "", StateTraceOutcome::ignored}, C::DismissPairing{}},
        {{"confirm", false, false, "", "", "", StateTraceOutcome::ignored}, C::ConfirmPairing{}},
        {{"disconnect", false, false, "", "", "", StateTraceOutcome::ignored}, C::Disconnect{}},
        {{"toggle service", false, false, "", "", "", StateTraceOutcome::ignored}, C::ToggleService{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.p.name);
        // A new runtime for each row keeps earlier records out of the size check. It is declared
        // before the dependencies because their port holds its address.
        ScriptedRuntime runtime;
        auto dependencies = testing::testDependencies(runtime);
        C::State state;
        state.showingDevices = row.p.before;
        // Copying the whole state and altering one field makes the comparison below cover the
        // other fields as well, so an action that also touched the peers would fail its row.
        C::State expected = state;
        expected.showingDevices = row.p.after;
        // No effect may come back, not even for Refresh or Disconnect, so this reducer starts no
        // work for them.
        EXPECT_TRUE(C().reduce(state, row.action, dependencies).isNone());
        EXPECT_EQ(state, expected);
        expectRecord(runtime, "presentation.devices", row.p);
    }
}

TEST(ConnectionFeatureTest, EqualityOfStatesAndActions) {
    using C = ConnectionFeature;
    C::State a, b;
    EXPECT_EQ(a, b);
    // The two peers agree in everything but availability, so equality that stopped at the id would
    // fail here.
    a.peers.emplace_back("p", "Phone", AudioPeerAvailability::available, AudioPeerPlatform::mac);
    b.peers.emplace_back("p", "Phone", AudioPeerAvailability::occupied, AudioPeerPlatform::mac);
    EXPECT_NE(a, b);
    // Covers three cases: the same action with another payload, the same action with the same
    // payload, and two actions without payload that differ only in their type.
    EXPECT_NE(C::Action(C::CheckPeer{"p", true}), C::Action(C::CheckPeer{"p", false}));
    EXPECT_EQ(C::Action(C::SelectPeer{"p"}), C::Action(C::SelectPeer{"p"}));
    EXPECT_NE(C::Action(C::ShowDevices{}), C::Action(C::DismissDevices{}));
}

TEST(DiagnosticsFeatureTest, SettingsFlagAndItsTraces) {
    using D = DiagnosticsFeature;
    struct Row {
        PresentationRow p;
        D::Action action;
    };
    const std::vector<Row> rows{
        {{"show on fresh", false, true, "show", "false", "true", StateTraceOutcome::transition}, D::ShowSettings{}},
        {{"show again", true, true, "show", "true", "true", StateTraceOutcome::ignored}, D::ShowSettings{}},
        {{"dismiss on fresh", false, false, "dismiss", "false", "false", StateTraceOutcome::ignored},
         D::DismissSettings{}},
        {{"dismiss shown", true, false, "dismiss", "true", "false", StateTraceOutcome::transition},
         D::DismissSettings{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.p.name);
        ScriptedRuntime runtime;
        auto dependencies = testing::testDependencies(runtime);
        D::State state;
        state.showingSettings = row.p.before;
        EXPECT_TRUE(D().reduce(state, row.action, dependencies).isNone());
        EXPECT_EQ(state.showingSettings, row.p.after);
        // A fresh state carries this text, and neither action may replace it.
        EXPECT_EQ(state.metrics, "尚无音频");
        expectRecord(runtime, "presentation.diagnostics", row.p);
    }
}

TEST(AudioFeatureTest, EveryActionLeavesTheStateAndHasNoEffect) {
    using A = AudioFeature;
    const std::vector<A::Action> actions{A::SelectMode{AudioUseMode::duplex}, A::Toggle{}, A::RequestPermission{},
                                         A::OpenSettings{}, A::OpenAudioPermissionSettings{}, A::Stop{}};
    for (const auto& action : actions) {
        A::State state;
        // The route is set first because a reducer that reset the state would go unnoticed if the
        // state were still at its defaults.
        state.route = TevraAudioRoute("AirPods", true);
        const A::State before = state;
        EXPECT_TRUE(A().reduce(state, action, DependencyValues(DependencyContext::test)).isNone());
        EXPECT_EQ(state, before);
    }
    EXPECT_NE(A::Action(A::SelectMode{AudioUseMode::duplex}), A::Action(A::SelectMode{AudioUseMode::speaker}));
    // The loop above proves something only if equality looks at the route. These checks show that
    // a missing route and a route with another flag both compare as different.
    A::State withRoute, other;
    withRoute.route = TevraAudioRoute("AirPods", true);
    other.route = TevraAudioRoute("AirPods", false);
    EXPECT_NE(withRoute, A::State());
    EXPECT_NE(withRoute, other);
}

// Supplies a driver status port whose answers come from the test. Each call makes a stream, stores
// its continuation and suspends, so inspections[i] answers call i. The port captures the fixture,
// so stores built on it must not outlive the fixture; the tests keep them as locals.
struct DriverFixture : ::testing::Test {
    asio::io_context io;
    std::vector<platform::AsyncStream<std::vector<AudioDriverStatus>>::Continuation> inspections;

    DependencyValues dependencies() {
        DependencyValues values(DependencyContext::test);
        values.set<DriverStatusKey>(DriverStatusPort([this]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
            auto [stream, continuation] = platform::AsyncStream<std::vector<AudioDriverStatus>>::make();
            // Entries are not removed once answered, so an index keeps naming the same call.
            inspections.push_back(continuation);
            auto result = co_await stream.next();
            // If next() comes back without a value, the inspection answers with an empty list.
            co_return result.value_or(std::vector<AudioDriverStatus>{});
        }));
        return values;
    }
};

// The statuses built here differ only in kind, so the tests tell results apart by count and kind.
AudioDriverStatus ready(AudioDriverKind kind) { return AudioDriverStatus(kind, "42", "42", "42", true, std::nullopt); }

TEST_F(DriverFixture, RefreshShowsCheckingAndStoresTheResult) {
    Store<DriverStatusFeature> store(DriverStatusFeature::State{}, DriverStatusFeature(), dependencies(),
                                     io.get_executor());
    store.send(DriverStatusFeature::Refresh{});
    // Once the loop is idle, the port has been called and waits for its answer. If no inspection
    // had started, at(0) below would throw.
    runUntilIdle(io);
    EXPECT_TRUE(store.state().checking);
    EXPECT_TRUE(store.state().drivers.empty());
    inspections.at(0).yield({ready(AudioDriverKind::microphone), ready(AudioDriverKind::speaker)});
    runUntilIdle(io);
    EXPECT_FALSE(store.state().checking);
    EXPECT_EQ(store.state().drivers.size(), 2u);
}

TEST_F(DriverFixture, ASupersededInspectionIsNeverApplied) {
    Store<DriverStatusFeature> store(DriverStatusFeature::State{}, DriverStatusFeature(), dependencies(),
                                     io.get_executor());
    store.send(DriverStatusFeature::Refresh{});
    // Lets the first inspection reach its stream before the second Refresh arrives. Without this
    // step the first could be superseded before it calls the port, and there would be no late
    // answer to test.
    runUntilIdle(io);
    store.send(DriverStatusFeature::Refresh{});
    runUntilIdle(io);
    ASSERT_EQ(inspections.size(), 2u);
    // The newer one answers first, the older one last: the older result must not replace it.
    inspections[1].yield({ready(AudioDriverKind::speaker)});
    runUntilIdle(io);
    // This result has two drivers and the newer one has a single driver, so a late overwrite would
    // show as size 2.
    inspections[0].yield({ready(AudioDriverKind::microphone), ready(AudioDriverKind::speaker)});
    runUntilIdle(io);
    ASSERT_EQ(store.state().drivers.size(), 1u);
    EXPECT_EQ(store.state().drivers[0].kind(), AudioDriverKind::speaker);
    EXPECT_FALSE(store.state().checking);
}

TEST_F(DriverFixture, CheckedWithoutRefreshAndThePlaceholderPort) {
    DriverStatusFeature::State state;
    state.checking = true;
    state.drivers = {ready(AudioDriverKind::microphone)};
    // Checked goes straight to the reducer with an empty list. It must clear checking and replace
    // the stored drivers, not add to them.
    EXPECT_TRUE(DriverStatusFeature().reduce(state, DriverStatusFeature::Checked{{}}, dependencies()).isNone());
    EXPECT_FALSE(state.checking);
    EXPECT_TRUE(state.drivers.empty());

    // DriverStatusKey is not set here, so the default port of the test context answers. It has to
    // complete by itself, since the test holds no continuation for it; otherwise checking would
    // stay true.
    Store<DriverStatusFeature> placeholder(DriverStatusFeature::State{}, DriverStatusFeature(),
                                           DependencyValues(DependencyContext::test), io.get_executor());
    placeholder.send(DriverStatusFeature::Refresh{});
    runUntilIdle(io);
    EXPECT_FALSE(placeholder.state().checking);
    EXPECT_TRUE(placeholder.state().drivers.empty());
}

TEST(RuntimeKeyTest, DefaultsAreInertAndLiveExecuteReportsTheMissingPort) {
    asio::io_context io;
    for (auto context : {DependencyContext::test, DependencyContext::live}) {
        DependencyValues values(context);
        AudioRuntimePort port = values.get<RuntimeKey>();
        EXPECT_FALSE(port.handlesConnectionTeardown);
        EXPECT_FALSE(port.executeOperation.has_value());
        // The outer optional tells that next() returned, the inner one what it returned. Filled
        // outside and empty inside means that the stream answered without a snapshot; a stream
        // that kept waiting would leave the outer one empty.
        std::optional<std::optional<RuntimeSnapshot>> first;
        bool threw = false;
        platform::Task<void>::start(io.get_executor(), [&]() -> asio::awaitable<void> {
            auto stream = port.snapshots();
            first = co_await stream.next();
            try {
                co_await port.execute(AudioCommand::prepare());
            } catch (const std::logic_error&) {
                threw = true;
            }
        });
        runUntilIdle(io);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->has_value());
        // The contexts differ only here: execute without a real port is silent under test but
        // throws std::logic_error when live.
        EXPECT_EQ(threw, context == DependencyContext::live);
    }
}

} // namespace
} // namespace jorvale::features
