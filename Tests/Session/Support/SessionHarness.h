#pragma once
// A receiving side for session tests: a real TLS listener on loopback with the session's link parameters, one
// MicSession per accepted connection on an io_context this thread drives, a manual continuous clock, a private
// keychain folder, a recording trace sink and handlers that record what the owner was told.
//
// The io_context (the session's strand and the main executor) runs only inside pump(), on the test thread, so
// the test reads the session's state between pumps without racing it. Time moves only when a test asks for it:
// eventually() waits for what the network and the other threads bring with the clock standing still, so no
// timer of the session fires however long a step takes on a busy machine (the session's short polls still
// look once per round, see HarnessClock); fastForward() moves the clock in steps (while the peer is silent,
// for timer-driven steps); eventuallyAsTimeRuns() moves it 1 ms per round while it waits (the pace of a live
// run, for a step where timers and the peer's answers must interleave, such as the probes of the pairing).

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "Platform/Foundation/ManualClock.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Network/NetworkListener.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Platform/Network/TLSIdentity.h"
#include "Platform/Security/FileKeychain.h"
#include "Shared/Networking/MicSession.h"
#include "Shared/Networking/MicTransport.h"
#include "Shared/Networking/NetworkSessionTransport.h"
#include "Shared/Protocol/ConnectionAdmission.h"
#include "Tests/Network/Support/TLSTestSupport.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing {

// The sessions' continuous clock: manual time that only the test moves. A sleep of at most kPollPeriod (the
// session's polls of a transport, a probe or a confirmation) also ends at the harness's next round while the time
// stands still, so a poll sees what the network brought without moving the time towards any deadline; a longer
// sleep (a timeout, a pause, a heartbeat) ends only when the time reaches it.
class HarnessClock final : public platform::Clock {
public:
    static constexpr Duration kPollPeriod = Duration::milliseconds(20);

    Instant now() const override { return time_.now(); }
    asio::awaitable<void> sleepUntil(Instant deadline) override {
        if (deadline - time_.now() > kPollPeriod) {
            co_await time_.sleepUntil(deadline);
            co_return;
        }
        co_await rounds_.sleepUntil(rounds_.now() + Duration::nanoseconds(1));
    }
    void advance(Duration duration) { time_.advance(duration); }
    // Ends the polls that began before this round.
    void round() { rounds_.advance(Duration::nanoseconds(1)); }

private:
    platform::ManualClock time_;
    platform::ManualClock rounds_;
};

class SessionHarness {
public:
    SessionHarness() {
        store = SecureStore(std::make_shared<platform::FileKeychain>(folder / "keychain"));
        serverIdentity = platform::TLSIdentity::fromPKCS12(makePKCS12("secret"), "secret");
        listener = platform::NetworkListener::make(MicTransport::parameters(serverIdentity), 0);
        listener->setNewConnectionHandler(
            [this](std::shared_ptr<platform::NetworkConnection> connection) { accepted.push_back(std::move(connection)); });
        listener->start(io.get_executor());
        eventually([&] { return listener->port().has_value(); });
    }

    ~SessionHarness() {
        for (auto& run : runs) run.task.cancel();
        eventually([&] {
            for (auto& run : runs) {
                if (!run.task.isFinished()) return false;
            }
            return true;
        });
        peers.clear();
        std::vector<std::weak_ptr<void>> released;
        listener->cancel();
        released.push_back(listener);
        listener.reset();
        for (auto& connection : accepted) {
            connection->cancel();
            released.push_back(connection);
        }
        accepted.clear();
        for (auto& run : runs) {
            released.push_back(run.transport);
            released.push_back(run.session);
        }
        runs.clear();
        for (const auto& weak : released) {
            eventually([&] { return weak.expired(); });
        }
        for (int round = 0; round < 2; ++round) {
            std::promise<void> drained;
            asio::post(platform::NetworkRuntime::executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        pump();
    }

    // MARK: Driving time and the io_context

    // One round: the polls that are waiting look again, then everything ready runs.
    void pump() {
        clock.round();
        io.restart();
        io.poll();
    }

    // Pumps until the predicate holds or `limit` of real time has passed; the clock stands still.
    template <typename Predicate>
    bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait(predicate, limit, Duration::zero());
    }

    // Pumps until the predicate holds or `limit` of real time has passed, moving the clock on by 1 ms each round
    // (about 1 ms of clock per real millisecond on a quiet machine, less on a busy one).
    template <typename Predicate>
    bool eventuallyAsTimeRuns(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait(predicate, limit, Duration::milliseconds(1));
    }

    // Moves the clock on in `step`s until the predicate holds or `limit` of clock time has passed.
    template <typename Predicate>
    bool fastForward(Predicate predicate, Duration limit, Duration step = Duration::milliseconds(25)) {
        const Instant end = clock.now() + limit;
        for (;;) {
            for (int i = 0; i < 3; ++i) {
                pump();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            if (predicate()) return true;
            if (clock.now() >= end) return false;
            clock.advance(step);
        }
    }

    // A deadline the code must meet between `earliest` and `latest` after `from`: the clock moves in `step`s as
    // fastForward moves it, but no further than `latest`; there it stands still while the predicate gets up to
    // `realLimit` of real time to hold, so the work that follows the deadline (a write over loopback, a close)
    // may take what a busy machine needs without the clock running past the bound meanwhile. Holding before
    // `earliest` is a failure too.
    template <typename Predicate>
    ::testing::AssertionResult holdsBetween(Predicate predicate, Instant from, Duration earliest, Duration latest,
                                            Duration step = Duration::milliseconds(25),
                                            std::chrono::milliseconds realLimit = std::chrono::seconds(20)) {
        const Instant last = from + latest;
        for (;;) {
            for (int i = 0; i < 3; ++i) {
                pump();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            if (predicate()) break;
            if (clock.now() >= last) {
                if (!eventually(predicate, realLimit)) {
                    return ::testing::AssertionFailure() << "did not hold " << latest.toMilliseconds()
                                                         << " ms after the start (the clock stood there for "
                                                         << realLimit.count() << " ms)";
                }
                break;
            }
            clock.advance(std::min(step, last - clock.now()));
        }
        const Duration at = clock.now() - from;
        if (at < earliest) {
            return ::testing::AssertionFailure() << "held " << at.toMilliseconds() << " ms after the start, before "
                                                 << earliest.toMilliseconds() << " ms";
        }
        return ::testing::AssertionSuccess() << "held " << at.toMilliseconds() << " ms after the start";
    }

    // MARK: Sessions

    MicSession::Dependencies dependencies() {
        MicSession::Dependencies d;
        d.executor = io.get_executor();
        d.mainExecutor = io.get_executor();
        d.transportQueue = io.get_executor();
        d.continuousClock = &clock;
        d.store = store;
        d.trace = [this](const StateTraceRecord& record) {
            std::lock_guard lock(traceMutex);
            traces.push_back(record);
        };
        d.tracingActive = TraceGate::fixed(tracingOn);
        d.verbose = [this] { return verboseTraces; };
        d.pipelines = SessionAudioPipelines::Dependencies::live(io.get_executor());
        d.pipelines.codec.continuousClock = &clock;
        d.pipelines.sendJob.continuousClock = &clock;
        d.pipelines.receiveJob.continuousClock = &clock;
        d.pipelines.trace = [](const StateTraceRecord&) {};
        d.pipelines.verbose = [] { return false; };
        return d;
    }

    struct Run {
        std::shared_ptr<MicSession> session;
        std::shared_ptr<SessionTransport> transport;
        platform::Task<void> task;
        std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
        std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    };

    std::shared_ptr<MicSession> makeSession() {
        MicSession::Configuration configuration;
        configuration.localName = "测试 Mac";
        configuration.switches = switches;
        configuration.waveform = waveform;
        MicSession::Dependencies d = dependencies();
        if (customizeDependencies) customizeDependencies(d);
        std::shared_ptr<MicSession> session = MicSession::create(configuration, std::move(d));
        SessionHandlers h = handlers(session);
        if (customizeHandlers) customizeHandlers(h);
        platform::Task<void> setting = platform::Task<void>::start(io.get_executor(), session->setHandlers(h));
        eventually([&] { return setting.isFinished(); });
        return session;
    }

    SessionHandlers handlers(const std::shared_ptr<MicSession>& session) {
        SessionHandlers h;
        std::weak_ptr<MicSession> weak = session;
        h.admitSession = [this, weak](AdmissionRequest request,
                                      std::optional<ResumeAdmission>) -> asio::awaitable<AdmissionDecision> {
            note("admitSession");
            auto owner = weak.lock();
            co_return admission.respond(request, owner ? owner->traceID() : std::string("gone"));
        };
        h.onTransportLoss = [this] { note("onTransportLoss"); };
        h.onClosing = [this] { note("onClosing"); };
        h.onPeerIdentified = [this](std::string name) { note("onPeerIdentified:" + name); };
        h.onPairing = [this](std::string, std::string code) {
            note("onPairing");
            pairingCodes.push_back(code);
        };
        h.onPairingVerifying = [this] { note("onPairingVerifying"); };
        h.onReady = [this]() -> asio::awaitable<void> {
            note("onReady");
            co_return;
        };
        h.onFormat = [this](std::uint32_t rate, std::uint64_t epoch) -> asio::awaitable<void> {
            note("onFormat:" + std::to_string(rate) + "/" + std::to_string(epoch));
            co_return;
        };
        h.onAudio = [this](AudioPacket packet) -> asio::awaitable<void> {
            audio.push_back(std::move(packet));
            co_return;
        };
        h.onStatus = [this](std::string status) { statuses.push_back(std::move(status)); };
        h.onStop = [this]() -> asio::awaitable<void> {
            note("onStop");
            co_return;
        };
        h.onDisconnect = [this]() -> asio::awaitable<void> {
            note("onDisconnect");
            co_return;
        };
        h.onBeforeDiagnosticClose = [this]() -> asio::awaitable<void> {
            note("onBeforeDiagnosticClose");
            co_return;
        };
        return h;
    }

    // Accepts the peer's connection and starts the session's run on it.
    Run& start(ScriptedMicPeer& peer, std::shared_ptr<MicSession> session = nullptr) {
        const std::size_t before = runs.size();
        (void)before;
        EXPECT_TRUE(eventually([&] { return !accepted.empty(); })) << "no connection accepted";
        Run run;
        run.session = session ? session : makeSession();
        run.transport = std::make_shared<NetworkSessionTransport>(accepted.front());
        accepted.pop_front();
        auto s = run.session;
        auto t = run.transport;
        auto error = run.error;
        auto finished = run.finished;
        auto body = [s, t, error, finished]() -> asio::awaitable<void> {
            try {
                co_await s->run(t, false, std::nullopt);
            } catch (...) {
                *error = std::current_exception();
            }
            *finished = true;
        };
        run.task = platform::Task<void>::start(io.get_executor(), std::move(body));
        runs.push_back(std::move(run));
        EXPECT_TRUE(eventually([&] { return peer.connected() || peer.ended(); }));
        return runs.back();
    }

    ScriptedMicPeer& connectPeer(ScriptedMicPeer::Options options = {}) {
        peers.push_back(std::make_unique<ScriptedMicPeer>(*listener->port(), std::move(options)));
        return *peers.back();
    }

    // Hello and admission, code shown, both ends approve, probes answered: the session reports ready. The three
    // probes are 100 ms apart, so time runs for that last step.
    bool pair(ScriptedMicPeer& peer, Run& run, std::optional<std::vector<std::string>> capabilities =
                                                   ScriptedMicPeer::fullCapabilities()) {
        if (!eventually([&] { return peer.count(ControlMessage::Kind::hello) == 1; })) return false;
        peer.send(peer.hello(capabilities));
        if (!eventually([&] { return run.session->pairing().phase.confirmation().has_value() || ready(); })) return false;
        if (!ready()) {
            confirm(run);
            ControlMessage approve;
            approve.kind = ControlMessage::Kind::approve;
            peer.send(approve);
        }
        return eventuallyAsTimeRuns([&] { return ready(); });
    }

    // A link-probe request from the peer, answered by the session: the session handles the frames of a connection
    // in the order they came, so once the reply is back every frame the peer sent before the request has been
    // handled, and every frame the session wrote before the reply has reached the peer. The marker an absence
    // is checked after (needs the link probe negotiated).
    bool roundTrip(ScriptedMicPeer& peer) {
        const std::uint64_t id = 0x7E57'0000 + ++roundTrips;
        ControlMessage request;
        request.kind = ControlMessage::Kind::ping;
        request.session = id;
        request.reason = std::string("link-probe-request");
        peer.send(request);
        const bool answered = eventually([&] {
            for (const auto& c : peer.controls()) {
                if (c.kind == ControlMessage::Kind::ping && c.session == id &&
                    c.reason == std::optional<std::string>("link-probe-reply")) {
                    return true;
                }
            }
            return false;
        });
        pump();
        return answered;
    }

    void confirm(Run& run) {
        auto s = run.session;
        platform::Task<void> confirming = platform::Task<void>::start(io.get_executor(), s->confirm());
        eventually([&] { return confirming.isFinished(); });
    }

    template <typename F>
    void onSession(Run& run, F body) {
        auto s = run.session;
        bool done = false;
        asio::post(s->strand(), [&] {
            body(*s);
            done = true;
        });
        eventually([&] { return done; });
    }

    bool ready() const { return count("onReady") > 0; }

    std::string error(const Run& run) const {
        if (!*run.error) return "";
        try {
            std::rethrow_exception(*run.error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "?";
    }

    void note(std::string event) { events.push_back(std::move(event)); }
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e == event ? 1 : 0;
        return n;
    }
    std::vector<StateTraceRecord> tracesOf(const std::string& machine, const std::string& event) {
        std::lock_guard lock(traceMutex);
        std::vector<StateTraceRecord> found;
        for (const auto& record : traces) {
            if (record.machine == machine && record.event == event) found.push_back(record);
        }
        return found;
    }

    TemporaryFolder folder;
    SecureStore store;
    HarnessClock clock;
    asio::io_context io;
    SessionSwitches switches;
    bool verboseTraces = false;
    // Read when a session is made.
    bool tracingOn = true;
    std::shared_ptr<AudioWaveformMonitor> waveform;
    // Applied to every session's handlers after the recording ones above.
    std::function<void(SessionHandlers&)> customizeHandlers;
    // Applied to every session's dependencies.
    std::function<void(MicSession::Dependencies&)> customizeDependencies;
    ConnectionAdmission admission{true};
    std::shared_ptr<const platform::TLSIdentity> serverIdentity;
    std::shared_ptr<platform::NetworkListener> listener;
    std::deque<std::shared_ptr<platform::NetworkConnection>> accepted;
    std::vector<std::unique_ptr<ScriptedMicPeer>> peers;
    std::deque<Run> runs;

    std::uint64_t roundTrips = 0;
    std::vector<std::string> events;
    std::vector<std::string> statuses;
    std::vector<std::string> pairingCodes;
    std::vector<AudioPacket> audio;
    std::mutex traceMutex;
    std::vector<StateTraceRecord> traces;

private:
    template <typename Predicate>
    bool wait(Predicate& predicate, std::chrono::milliseconds limit, Duration step) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pump();
            if (predicate()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            if (step > Duration::zero()) {
                clock.advance(step);
                std::this_thread::sleep_for(std::chrono::microseconds(800));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
};

} // namespace jorvale::testing
