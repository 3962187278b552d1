/*
 * Runs the application feature in a Store against a scripted runtime and checks the state, the
 * commands the runtime received and the trace records. Store and effects share one io_context that
 * the tests turn by hand: send() puts in an action and runs the loop until idle, so expectations
 * see the effects' results. Table tests rebuild the runtime first and the store second for each
 * row, because the store's dependencies come from that runtime. The last test needs no store and
 * checks texts and flags computed from a state alone.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "Shared/AppCore/Sources/Features/AudioAppFeature.h"
#include "Tests/Features/FeatureTestSupport.h"

namespace jorvale::features {
namespace {

using App = AudioAppFeature;
using C = ConnectionFeature;
using testing::runUntilIdle;
using testing::ScriptedRuntime;
using testing::testUUID;

// The leading :: picks GoogleTest, since testing alone names the support namespace here. Members
// are destroyed in reverse order, so the store goes before the runtime and the loop it was built
// on.
struct AppFixture : ::testing::Test {
    asio::io_context io;
    ScriptedRuntime runtime;
    std::unique_ptr<Store<App>> store;

    // The store cancels its tasks; running the loop lets the suspended ones end.
    void TearDown() override {
        // Table tests also call this by hand at the start of a row, and the first row has no store
        // yet; reset() on an empty pointer does nothing.
        store.reset();
        runUntilIdle(io);
    }

    // setup edits the state before the store exists, so it leaves no trace record and starts no
    // effect. A null setup keeps the fresh mac state.
    void make(std::function<void(App::State&)> setup = nullptr) {
        App::State state(AudioPlatform::mac);
        if (setup) setup(state);
        store = std::make_unique<Store<App>>(state, App(), testing::testDependencies(runtime), io.get_executor());
    }
    void send(App::Action action) {
        // Tests that must look at the state between a step and its effects call store->send
        // themselves, without this run of the loop.
        store->send(std::move(action));
        runUntilIdle(io);
    }
    const App::State& state() const { return store->state(); }
    // Starts the service: appeared, prepare completes.
    void start() {
        send(App::Appeared{});
        runUntilIdle(io);
    }
};

// To be taken, a snapshot needs a revision above the one in the state; an equal one counts as
// stale.
RuntimeSnapshot snapshot(std::uint64_t revision, std::optional<UUID> commandID, ConnectionPhase phase) {
    RuntimeSnapshot s;
    s.revision = revision;
    s.commandID = commandID;
    s.connection = phase;
    s.listening = true;
    return s;
}

TEST_F(AppFixture, AppearedObservesAndPreparesWithOneTrace) {
    make();
    // Sent to the store directly, because the fixture's send() would run the loop and prepare
    // would be finished before the checks below.
    store->send(App::Appeared{});
    // The trace is delivered within the step, before any effect ran.
    EXPECT_EQ(runtime.events("app.control"), std::vector<std::string>{"intent.appeared"});
    EXPECT_TRUE(runtime.operations.empty());
    ASSERT_TRUE(state().pending);
    EXPECT_EQ(state().pending->command, AudioCommand::prepare());
    EXPECT_EQ(state().commandID, testUUID(1));
    runUntilIdle(io);
    EXPECT_EQ(runtime.operationNames(), std::vector<std::string>{"prepare"});
    EXPECT_EQ(runtime.subscribers.size(), 1u);
    EXPECT_FALSE(state().pending);  // prepare completed
    // commandID outlives pending: it stays after completion, and later snapshots are matched
    // against it.
    EXPECT_EQ(state().commandID, testUUID(1));
    // prepare has ended, but the observation goes on until Shutdown cancels it.
    EXPECT_EQ(store->running(cancelID(App::CancelIDs::observation)), 1u);
}

// One row per step of the application feature after a started service: the state set up, the action,
// what the state must show, the operations the runtime must have received, and the app.control trace.
struct StepRow {
    const char* name;
    // May be null, and so may expect. A null expect skips the state check, while operations and
    // traces are still compared in full and in order.
    std::function<void(App::State&)> setup;
    App::Action action;
    std::function<void(const App::State&)> expect;
    std::vector<std::string> operations;
    std::vector<std::string> traces;  // events of "app.control" records of this step
};

TEST_F(AppFixture, StepsByAction) {
    // started is set by hand instead of sending Appeared, so the lists in the rows hold no prepare
    // operation and none of its records.
    auto pairing = [](App::State& s) {
        s.started = true;
        s.connection.phase = ConnectionPhase::pairing;
        s.connection.pairingCode = "123456";
        s.connection.listening = true;
    };
    auto peers = [](App::State& s) {
        s.started = true;
        s.connection.peers = {AudioPeer("busy", "Busy", AudioPeerAvailability::occupied, AudioPeerPlatform::mac),
                              AudioPeer("free", "Free", AudioPeerAvailability::available, AudioPeerPlatform::mac)};
    };
    // An action without effect still leaves a record: selecting the occupied peer runs no
    // operation but is traced as control.event. An unlisted peer does become intent.connect, yet
    // on mac no operation follows. Confirming keeps the pairing code and stays in waitingForPeer
    // even after the command itself completed. Started audio likewise stays in preparing, since
    // the completion of startAudio does not by itself mean running.
    const std::vector<StepRow> rows{
        {"confirm pairing begins confirmPairing", pairing, App::Connection{C::ConfirmPairing{}},
         [](const App::State& s) {
             EXPECT_EQ(s.connection.phase, ConnectionPhase::waitingForPeer);
             EXPECT_EQ(s.connection.pairingCode, std::optional<std::string>("123456"));
         },
         {"confirmPairing"}, {"intent.confirmPairing", "command.completed"}},
        {"disconnect while pairing", pairing, App::Connection{C::Disconnect{}},
         [](const App::State& s) { EXPECT_FALSE(s.connection.pairingCode); }, {"disconnect"}, {"intent.disconnect", "command.completed"}},
        {"dismiss devices outside connecting: no intent", nullptr, App::Connection{C::DismissDevices{}},
         [](const App::State& s) { EXPECT_FALSE(s.pending); }, {}, {"connection.dismissDevices"}},
        {"dismiss devices while connecting disconnects",
         [](App::State& s) {
             // Dismissing the device list is a disconnect while connecting is under way; in the
             // row before, with a fresh state, it is a traced event without a command.
             s.started = true;
             s.connection.phase = ConnectionPhase::connecting;
         },
         App::Connection{C::DismissDevices{}}, nullptr, {"disconnect"}, {"intent.disconnect", "command.completed"}},
        {"select an occupied peer: nothing", peers, App::Connection{C::SelectPeer{"busy"}}, nullptr, {},
         {"control.event"}},
        {"select an unlisted peer: connect intent (ignored on mac)", peers, App::Connection{C::SelectPeer{"other"}},
         nullptr, {}, {"intent.connect"}},
        {"toggle service while listening pauses",
         [](App::State& s) {
             s.started = true;
             s.connection.listening = true;
         },
         App::Connection{C::ToggleService{}}, nullptr, {"pauseService"}, {"intent.toggleService", "command.completed"}},
        {"diagnostics actions never reach the machine", nullptr, App::Diagnostics{DiagnosticsFeature::ShowSettings{}},
         [](const App::State& s) { EXPECT_TRUE(s.diagnostics.showingSettings); }, {},
         {"diagnostics.showSettings"}},
        {"settings failure is shown", nullptr,
         App::SettingsFailed{AudioFailure(AudioFailure::Kind::audio, "打不开")},
         [](const App::State& s) { EXPECT_EQ(s.failure->message, "打不开"); }, {}, {"settings.failed"}},
        {"toggle audio on mac in duplex starts audio",
         [](App::State& s) {
             s.started = true;
             s.connection.phase = ConnectionPhase::ready;
             s.audio.mode = AudioUseMode::duplex;
             s.audio.supportsDuplex = true;
         },
         App::Audio{AudioFeature::Toggle{}}, [](const App::State& s) { EXPECT_EQ(s.audio.phase, AudioPhase::preparing); },
         {"startAudio"}, {"intent.toggleAudio", "command.completed"}},
        {"a completion for another id changes nothing",
         [](App::State& s) {
             // Command 90 is pending and 91 reports its end. The record is written, but pending
             // has to stay, or a late completion would clear a newer command.
             s.started = true;
             s.pending = AudioOperation{testUUID(90), AudioCommand::prepare()};
             s.commandID = testUUID(90);
         },
         App::CommandFinished{testUUID(91), std::nullopt}, [](const App::State& s) { EXPECT_TRUE(s.pending); }, {},
         {"command.completed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Ends the previous row's tasks before their runtime is replaced. The new runtime then
        // starts with empty lists, so operations and events do not add up over the rows.
        TearDown();
        runtime = ScriptedRuntime();
        make(row.setup);
        send(row.action);
        if (row.expect) row.expect(state());
        EXPECT_EQ(runtime.operationNames(), row.operations);
        EXPECT_EQ(runtime.events("app.control"), row.traces);
    }
}

TEST_F(AppFixture, SettingsFailureTraceIsFailedOthersAccepted) {
    make();
    send(App::SettingsFailed{AudioFailure(AudioFailure::Kind::audio, "x")});
    send(App::Connection{C::CheckPeer{"p", true}});
    ASSERT_EQ(runtime.records.size(), 2u);
    EXPECT_EQ(runtime.records[0].outcome, StateTraceOutcome::failed);
    EXPECT_EQ(runtime.records[1].outcome, StateTraceOutcome::accepted);
    // The peer check reaches the runtime through its own list of checks, with ID and flag
    // unchanged.
    EXPECT_EQ(runtime.checks, (std::vector<std::pair<std::string, bool>>{{"p", true}}));
}

TEST_F(AppFixture, SnapshotPresentationFields) {
    struct Row {
        const char* name;
        std::optional<UUID> stateID;
        std::uint64_t revision;
        std::optional<UUID> snapshotID;
        AppLifecycle lifecycle;
        // Covers the pairing code, peer name and audio route.
        bool takesPresentation;
        // Covers detail and events, which do not depend on the command ID.
        bool takesDiagnostics;
    };
    // The state is at revision 3. With revision 5 and IDs 7 against 8 the snapshot belongs to
    // another command, so code, name and route are held back while the diagnostics still go in.
    // When one side has no ID there is nothing to contradict, and both parts are taken. Revision 3
    // against 3 is stale, and a terminated application takes neither part, even at revision 5.
    const std::vector<Row> rows{
        {"no command id yet", std::nullopt, 5, testUUID(7), AppLifecycle::active, true, true},
        {"same command id", testUUID(7), 5, testUUID(7), AppLifecycle::active, true, true},
        {"other command id", testUUID(7), 5, testUUID(8), AppLifecycle::active, false, true},
        // Mended: a snapshot without an id does not freeze what the user must see (the pairing code).
        {"snapshot without an id", testUUID(7), 5, std::nullopt, AppLifecycle::active, true, true},
        {"stale revision", std::nullopt, 3, std::nullopt, AppLifecycle::active, false, false},
        {"terminated", std::nullopt, 5, std::nullopt, AppLifecycle::terminated, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        runtime = ScriptedRuntime();
        make([&](App::State& s) {
            s.started = true;
            s.revision = 3;
            s.commandID = row.stateID;
            s.lifecycle = row.lifecycle;
            // State and snapshot are both in pairing because a code is removed in ready, which
            // would make the pairing code check fail for another reason.
            s.connection.phase = ConnectionPhase::pairing;
        });
        RuntimeSnapshot s = snapshot(row.revision, row.snapshotID, ConnectionPhase::pairing);
        s.pairingCode = "482913";
        s.peerName = "小明的 iPhone";
        s.audioRoute = TevraAudioRoute("扬声器", false);
        s.detail = "正在配对";
        s.events = {"已连接"};
        send(App::RuntimeUpdated{s});
        EXPECT_EQ(state().connection.pairingCode.has_value(), row.takesPresentation);
        EXPECT_EQ(state().connection.peerName == "小明的 iPhone", row.takesPresentation);
        EXPECT_EQ(state().audio.route.has_value(), row.takesPresentation);
        EXPECT_EQ(state().diagnostics.detail == "正在配对", row.takesDiagnostics);
        EXPECT_EQ(state().diagnostics.events.size(), row.takesDiagnostics ? 1u : 0u);
    }
}

TEST_F(AppFixture, SnapshotTracesAndDeviceList) {
    make([](App::State& s) {
        s.started = true;
        s.connection.phase = ConnectionPhase::connecting;
        s.connection.showingDevices = true;
    });
    send(App::RuntimeUpdated{snapshot(1, std::nullopt, ConnectionPhase::pairing)});
    EXPECT_FALSE(state().connection.showingDevices);
    EXPECT_EQ(state().connection.phase, ConnectionPhase::pairing);
    // The move from connecting to pairing makes this one record; the two snapshots that follow
    // must leave the count at one.
    EXPECT_EQ(runtime.events("app.control"), std::vector<std::string>{"runtime.snapshot"});
    // The same values again: accepted without transition and without effects, so not traced.
    send(App::RuntimeUpdated{snapshot(2, std::nullopt, ConnectionPhase::pairing)});
    EXPECT_EQ(runtime.events("app.control").size(), 1u);
    // A stale revision: ignored and not traced.
    send(App::RuntimeUpdated{snapshot(1, std::nullopt, ConnectionPhase::ready)});
    EXPECT_EQ(runtime.events("app.control").size(), 1u);
}

// The device list closes only when a snapshot moves the connection into pairing or ready.
TEST_F(AppFixture, DeviceListClosesOnlyOnEnteringPairingOrReady) {
    struct Row {
        const char* name;
        ConnectionPhase before;
        ConnectionPhase snapshot;
        bool showingAfter;
    };
    // What counts is entering the phase: ready to ready and pairing to pairing keep the list open,
    // and so does a move to connecting, which is neither of the two.
    const std::vector<Row> rows{
        {"connecting to pairing", ConnectionPhase::connecting, ConnectionPhase::pairing, false},
        {"connecting to ready", ConnectionPhase::connecting, ConnectionPhase::ready, false},
        {"ready stays ready", ConnectionPhase::ready, ConnectionPhase::ready, true},
        {"pairing stays pairing", ConnectionPhase::pairing, ConnectionPhase::pairing, true},
        {"idle to connecting", ConnectionPhase::idle, ConnectionPhase::connecting, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        runtime = ScriptedRuntime();
        make([&](App::State& s) {
            s.started = true;
            s.connection.phase = row.before;
            s.connection.showingDevices = true;
        });
        // Revision 1 is new to a rebuilt store; without the rebuild, the second row would be
        // dropped as stale.
        send(App::RuntimeUpdated{snapshot(1, std::nullopt, row.snapshot)});
        EXPECT_EQ(state().connection.showingDevices, row.showingAfter);
    }
}

// Opening system settings runs outside the machine: a failure is shown, the operation fields stay.
TEST_F(AppFixture, AFailingSettingsCommandIsShownAsAnAudioFailure) {
    struct Row {
        const char* name;
        // An exception_ptr lets one table carry unrelated types: a std::runtime_error becomes an
        // audio failure with its what() text, while an AudioFailure passes through as it is.
        std::exception_ptr error;
        AudioFailure expected;
    };
    const std::vector<Row> rows{
        {"general error", std::make_exception_ptr(std::runtime_error("打不开设置")),
         AudioFailure(AudioFailure::Kind::audio, "打不开设置")},
        {"audio failure unchanged", std::make_exception_ptr(AudioFailure(AudioFailure::Kind::recovery, "不允许")),
         AudioFailure(AudioFailure::Kind::recovery, "不允许")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        runtime = ScriptedRuntime();
        runtime.failures[AudioCommand::Kind::openSystemSettings] = row.error;
        make([](App::State& s) {
            s.started = true;
            // A known ID makes it visible that the settings command does not take the place of the
            // current command.
            s.commandID = testUUID(40);
        });
        send(App::Audio{AudioFeature::OpenSettings{}});
        ASSERT_EQ(runtime.executed.size(), 1u);
        EXPECT_EQ(runtime.executed[0], AudioCommand::openSystemSettings());
        ASSERT_TRUE(state().failure);
        EXPECT_EQ(*state().failure, row.expected);
        EXPECT_EQ(state().commandID, testUUID(40));
        EXPECT_FALSE(state().pending);
        EXPECT_EQ(runtime.events("app.control").back(), "settings.failed");
    }
}

TEST_F(AppFixture, LeftOverPairingCodeIsRemovedOutsidePairing) {
    make([](App::State& s) {
        s.started = true;
        s.connection.phase = ConnectionPhase::pairing;
    });
    RuntimeSnapshot s = snapshot(1, std::nullopt, ConnectionPhase::ready);
    // The snapshot itself brings a code along with ready, so the code has to be judged by the new
    // phase and not simply copied.
    s.pairingCode = "111111";
    send(App::RuntimeUpdated{s});
    EXPECT_EQ(state().connection.phase, ConnectionPhase::ready);
    EXPECT_FALSE(state().connection.pairingCode);
}

TEST_F(AppFixture, ObservedSnapshotsReachTheStateAndAnEndedStreamIsAFailure) {
    make();
    start();
    ASSERT_EQ(runtime.subscribers.size(), 1u);
    // Carries the state's own command ID, so the pairing code is not held back as belonging to
    // another command.
    RuntimeSnapshot s = snapshot(1, state().commandID, ConnectionPhase::pairing);
    s.pairingCode = "246810";
    // Goes through the observation started by Appeared, unlike the tests that send RuntimeUpdated
    // themselves.
    runtime.publish(s);
    runUntilIdle(io);
    EXPECT_EQ(state().connection.pairingCode, std::optional<std::string>("246810"));
    // Mended: the runtime stops publishing while the application is active; stale state is not shown.
    runtime.finishSnapshots();
    runUntilIdle(io);
    ASSERT_TRUE(state().failure);
    EXPECT_EQ(*state().failure, App::snapshotsEndedFailure());
    // An ended stream counts as a failed runtime: besides setting the failure it moves the phase,
    // so the last one received, pairing, does not stay.
    EXPECT_EQ(state().connection.phase, ConnectionPhase::failed);
    EXPECT_EQ(runtime.events("app.control").back(), "runtime.failed");
}

TEST_F(AppFixture, ShutdownCancelsObservationWithoutReportingAFailure) {
    make();
    start();
    send(App::Shutdown{});
    EXPECT_EQ(state().lifecycle, AppLifecycle::terminated);
    EXPECT_EQ(store->running(cancelID(App::CancelIDs::observation)), 0u);
    // With the observation gone, the end of the stream reaches nobody. Were it reported, failure
    // would be set and runtime.failed would be the last record, as in the test above.
    runtime.finishSnapshots();
    runUntilIdle(io);
    EXPECT_FALSE(state().failure);
    EXPECT_EQ(runtime.events("app.control").back(), "command.completed");
}

TEST_F(AppFixture, CommandErrorsBecomeFailuresByCommand) {
    struct Row {
        const char* name;
        std::function<void(App::State&)> setup;
        App::Action action;
        // Has to be the command the row's action leads to. Otherwise nothing fails, and the ASSERT
        // on failure stops the test.
        AudioCommand::Kind kind;
        std::exception_ptr error;
        AudioFailure expected;
    };
    // canStart() on mac asks for a ready connection in supported duplex, so the state is set up
    // that way for Toggle to reach startAudio.
    auto ready = [](App::State& s) {
        s.started = true;
        s.connection.phase = ConnectionPhase::ready;
        s.connection.listening = true;
        s.audio.mode = AudioUseMode::duplex;
        s.audio.supportsDuplex = true;
    };
    auto running = [](App::State& s) {
        s.started = true;
        s.connection.phase = ConnectionPhase::ready;
        s.audio.phase = AudioPhase::running;
    };
    // The command decides the kind of a general error: 设备忙 from startAudio is an audio failure,
    // 停不下 from stopAudio a recovery failure. An AudioFailure keeps its own kind and message.
    const std::vector<Row> rows{
        {"general error on startAudio", ready, App::Audio{AudioFeature::Toggle{}}, AudioCommand::Kind::startAudio,
         std::make_exception_ptr(std::runtime_error("设备忙")), AudioFailure(AudioFailure::Kind::audio, "设备忙")},
        {"general error on stopAudio", running, App::Audio{AudioFeature::Stop{}}, AudioCommand::Kind::stopAudio,
         std::make_exception_ptr(std::runtime_error("停不下")), AudioFailure(AudioFailure::Kind::recovery, "停不下")},
        {"audio failure passes unchanged", ready, App::Connection{C::Disconnect{}}, AudioCommand::Kind::disconnect,
         std::make_exception_ptr(AudioFailure(AudioFailure::Kind::connection, "断了")),
         AudioFailure(AudioFailure::Kind::connection, "断了")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        runtime = ScriptedRuntime();
        runtime.failures[row.kind] = row.error;
        make(row.setup);
        send(row.action);
        ASSERT_TRUE(state().failure);
        EXPECT_EQ(*state().failure, row.expected);
        EXPECT_FALSE(state().pending);
    }
}

TEST_F(AppFixture, ANewCommandCancelsTheOneInFlightWhichReportsNothing) {
    // Keeps confirmPairing from finishing until release(), so the second command finds it in
    // flight.
    runtime.held = {AudioCommand::Kind::confirmPairing};
    make([](App::State& s) {
        s.started = true;
        s.connection.phase = ConnectionPhase::pairing;
        s.connection.pairingCode = "1";
    });
    send(App::Connection{C::ConfirmPairing{}});
    // Copied now, since the next send puts another operation into pending.
    const UUID first = state().pending->id;
    send(App::Connection{C::Disconnect{}});  // a closing command replaces it
    const UUID second = state().pending->id;
    EXPECT_NE(first, second);
    runtime.release();
    runUntilIdle(io);
    // Only the disconnect's completion was applied.
    EXPECT_FALSE(state().pending);
    EXPECT_EQ(state().connection.phase, ConnectionPhase::disconnected);
    int completions = 0;
    // Adds 1 per match, as the comparison turns into an int. Two completions would mean that the
    // cancelled confirmPairing still reported.
    for (const auto& event : runtime.events("app.control")) completions += event == "command.completed";
    EXPECT_EQ(completions, 1);
}

TEST(AudioAppPresentationTest, TitleSubtitleConnectedAndCanStart) {
    struct Row {
        const char* name;
        std::function<void(App::State&)> setup;
        std::string title;
        std::string subtitle;
        bool connected;
        bool canStart;
    };
    // Shared by the rows where mac has nothing more specific to say, among them a failed
    // connection without a failure message.
    const std::string macIdle = "在移动设备上打开 Jorvale，选择这台 Mac。";
    // Several conditions can hold at once, so the rows pin which one speaks: cleanup shows the
    // failure's message under its own title, a microphone wait hides a failure, and stopping wins
    // over missing system audio. connected is true in pairing, waitingForPeer and ready, and false
    // in connecting, reconnecting, releasing and failed. In ready on mac, canStart also needs
    // duplex mode with support and nothing pending.
    const std::vector<Row> rows{
        {"fresh", nullptr, "服务已暂停", macIdle, false, false},
        {"listening", [](App::State& s) { s.connection.listening = true; }, "等待你的 iPhone 或 iPad", macIdle, false,
         false},
        {"cleanup with failure",
         [](App::State& s) {
             s.cleanupRequired = true;
             s.failure = AudioFailure(AudioFailure::Kind::recovery, "恢复失败");
         },
         "请在 Mac 恢复音频", "恢复失败", false, false},
        {"microphone wait hides the failure",
         [](App::State& s) {
             s.permissionWait = {AudioPermissionWait::microphone, AudioPermissionWait::localNetwork};
             s.failure = AudioFailure(AudioFailure::Kind::audio, "x");
         },
         "等待麦克风权限", "允许使用麦克风后会继续开启音频。", false, false},
        {"stopping while the system audio is gone",
         [](App::State& s) {
             s.audio.phase = AudioPhase::stopping;
             s.audioSystemAvailable = false;
         },
         "正在停止", "正在结束音频并恢复声音设备。", false, false},
        {"running duplex on mac",
         [](App::State& s) {
             s.connection.phase = ConnectionPhase::ready;
             s.audio.phase = AudioPhase::running;
             s.audio.mode = AudioUseMode::duplex;
         },
         "正在接收麦克风", "在通话或录音 App 中选择“Jorvale · 无线麦克风”作为输入。", true, false},
        {"waiting with code",
         [](App::State& s) {
             // The code decides between the two waiting texts: while it is kept, the other device
             // has yet to confirm; without it, the link is being checked.
             s.connection.phase = ConnectionPhase::waitingForPeer;
             s.connection.pairingCode = "1";
         },
         "等待另一台设备确认", "本机已确认，请在另一台设备上完成确认。", true, false},
        {"waiting without code", [](App::State& s) { s.connection.phase = ConnectionPhase::waitingForPeer; },
         "正在验证连接", "配对码已确认，正在检查双向连接。", true, false},
        {"failed without failure", [](App::State& s) { s.connection.phase = ConnectionPhase::failed; }, "连接未成功",
         macIdle, false, false},
        {"connecting", [](App::State& s) { s.connection.phase = ConnectionPhase::connecting; }, "正在连接",
         "正在建立连接，请稍候。", false, false},
        {"pairing", [](App::State& s) { s.connection.phase = ConnectionPhase::pairing; }, "核对配对码",
         "请确认另一台设备上显示的数字完全一致。", true, false},
        {"ready microphone on mac cannot start", [](App::State& s) { s.connection.phase = ConnectionPhase::ready; },
         "已准备好", "在移动设备上选择麦克风或扬声器，然后开启。", true, false},
        {"ready duplex with support can start",
         [](App::State& s) {
             s.connection.phase = ConnectionPhase::ready;
             s.audio.mode = AudioUseMode::duplex;
             s.audio.supportsDuplex = true;
         },
         "已准备好", "在移动设备上选择麦克风或扬声器，然后开启。", true, true},
        {"ready duplex while pending",
         [](App::State& s) {
             s.connection.phase = ConnectionPhase::ready;
             s.audio.mode = AudioUseMode::duplex;
             s.audio.supportsDuplex = true;
             // The one difference from the row before, and enough to turn canStart off.
             s.pending = AudioOperation{testUUID(1), AudioCommand::prepare()};
         },
         "已准备好", "在移动设备上选择麦克风或扬声器，然后开启。", true, false},
        {"reconnecting", [](App::State& s) { s.connection.phase = ConnectionPhase::reconnecting; }, "正在重新连接",
         "正在重新选择网络路径。", false, false},
        {"releasing", [](App::State& s) { s.connection.phase = ConnectionPhase::releasing; }, "正在断开连接",
         "正在结束连接并恢复音频设备。", false, false},
        {"interrupted", [](App::State& s) { s.audio.phase = AudioPhase::interrupted; }, "音频已中断",
         "通话、网络或声音设备发生变化，准备好后可手动重新开启。", false, false},
        {"phone ready speaker",
         [](App::State& s) {
             // On a phone, speaker mode can start although the row does not set supportsDuplex,
             // which duplex on mac needs.
             s.platform = AudioPlatform::phone;
             s.connection.phase = ConnectionPhase::ready;
             s.audio.mode = AudioUseMode::speaker;
         },
         "扬声器已就绪", "通过本机扬声器播放电脑声音。", true, true},
        {"running speaker on mac",
         [](App::State& s) {
             // The running texts depend on the mode: the duplex row above gives the microphone
             // title, speaker gives the playback title.
             s.connection.phase = ConnectionPhase::ready;
             s.audio.phase = AudioPhase::running;
             s.audio.mode = AudioUseMode::speaker;
         },
         "正在播放电脑声音", "停止后会恢复 Mac 原来的声音输出。", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        App::State state(AudioPlatform::mac);
        if (row.setup) row.setup(state);
        EXPECT_EQ(state.title(), row.title);
        EXPECT_EQ(state.subtitle(), row.subtitle);
        EXPECT_EQ(state.connected(), row.connected);
        EXPECT_EQ(state.canStart(), row.canStart);
    }
}

} // namespace
} // namespace jorvale::features
