/*
 * Lets a test drive a MacSpeakerSender by hand: the sender's coroutines move on only when the test
 * pumps the io_context, and time passes only when it advances the manual clock. make() builds the
 * sender around the fakes, so its requests land in their vectors, while optional failures, delays
 * and hooks shape the replies. Messages for the sender go in through deliver() or deliverLater(),
 * and its reactions are read back from the fakes, the callback vectors or snapshot(). Values that
 * make() copies have to be set before it is called.
 */
#pragma once
// A world for the speaker sender on a manual clock: a session, a route client and a capture of our own that
// record what the sender asks of them and answer what a test scripts, one io_context for the sender's strand
// and the main executor, and the owner's callbacks collected in order.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "Apps/macOS/Audio/MacSpeakerSender.h"
#include "Platform/Foundation/ManualClock.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing {

inline Duration ms(std::int64_t v) { return Duration::milliseconds(v); }

// Answers without suspending, except where a test sets a duration: then the reply waits on the
// manual clock and arrives only once the test moves time. The fields are public and read at each
// call, so a script can change in the middle of a stream.
class FakeSenderSession final : public SpeakerSenderSession {
public:
    explicit FakeSenderSession(platform::ManualClock& clock) : clock_(clock) {}
    Capabilities capabilities{false, false, false, 480};
    LinkQualityMonitor monitor;
    Health state{true, true, false, 0, false};
    std::vector<ControlMessage> sent;
    // Filled together with `sent`, so the same index gives a message and the clock time it was
    // sent at.
    std::vector<Instant> sentAt;
    std::vector<SpeakerPacket> audio;
    std::function<void(const ControlMessage&)> onSend;
    // Checked before `audioError`, so with both set the sender sees a MicError with this text. It
    // stays set and fails each later send until the test resets it.
    std::optional<std::string> audioFailure;
    std::exception_ptr audioError;  // thrown as it is, for errors other than MicError
    Duration sendTakes = Duration::zero();  // clock time a send of audio takes
    bool stallMeansLoss = false;
    // Raised before the wait and `stallAnswers` after it, so while one question is still being
    // judged the two differ by one. A test can use that to act in the middle of a judgement.
    int stallQuestions = 0;
    Duration stallQuestionTakes = Duration::zero();  // clock time the session takes to judge a stall
    int stallAnswers = 0;
    int abandoned = 0;
    std::vector<std::pair<std::uint64_t, DiagnosticAudioCounters::Values>> diagnostics;

    const std::string& traceID() const override { return id_; }
    const void* identity() const override { return this; }
    asio::awaitable<Capabilities> speakerCapabilities() override { co_return capabilities; }
    asio::awaitable<std::optional<ALACBlockDuration>> shorterDuplexSpeakerDuration() override {
        co_return std::nullopt;
    }
    asio::awaitable<LinkQualityMonitor> linkQualityMonitor() override { co_return monitor; }
    asio::awaitable<Health> health() override { co_return state; }
    // The message is recorded before the hook runs, so a hook that looks at `sent` finds it there.
    // The hook gets the coroutine's own copy and not the vector element, so further sends it sets
    // off cannot invalidate its argument through a reallocation. It runs inside the sender's call,
    // so a reply has to be queued with deliverLater() and not run to its end there.
    asio::awaitable<void> send(ControlMessage message) override {
        sent.push_back(message);
        sentAt.push_back(clock_.now());
        if (onSend) onSend(message);
        co_return;
    }
    // Failures are thrown before anything is recorded, so `audio` holds only packets whose send
    // succeeded.
    asio::awaitable<void> sendSpeakerAudio(SpeakerPacket packet, std::optional<Instant>) override {
        if (audioFailure) throw MicError(*audioFailure);
        if (audioError) std::rethrow_exception(audioError);
        // The packet joins `audio` only after this wait. With 20 ms set, a send begun at 100 ms
        // shows up when the clock reaches 120 ms, and reportProgress() does not count it before
        // then.
        if (sendTakes > Duration::zero()) co_await clock_.sleepUntil(clock_.now() + sendTakes);
        audio.push_back(std::move(packet));
        co_return;
    }
    asio::awaitable<bool> speakerStallIndicatesTransportLoss(Instant) override {
        ++stallQuestions;
        if (stallQuestionTakes > Duration::zero()) co_await clock_.sleepUntil(clock_.now() + stallQuestionTakes);
        ++stallAnswers;
        co_return stallMeansLoss;
    }
    asio::awaitable<void> abandonTransport() override {
        ++abandoned;
        co_return;
    }
    void submitDiagnostics(std::uint64_t epoch, const DiagnosticAudioCounters::Values& values) override {
        diagnostics.emplace_back(epoch, values);
    }
    std::size_t count(ControlMessage::Kind kind) const {
        std::size_t n = 0;
        for (const auto& m : sent) n += m.kind == kind ? 1 : 0;
        return n;
    }
    // Returns copies, so the result stays valid while `sent` keeps growing.
    std::vector<ControlMessage> of(ControlMessage::Kind kind) const {
        std::vector<ControlMessage> out;
        for (const auto& m : sent) {
            if (m.kind == kind) out.push_back(m);
        }
        return out;
    }

private:
    platform::ManualClock& clock_;
    std::string id_ = "fake-session";
};

// Each step is logged by name in `calls` before any scripted failure is thrown, so a test can
// check the order of steps and also sees the one that failed.
class FakeSenderRoute final : public SpeakerSenderRoute {
public:
    std::vector<std::string> calls;
    std::optional<std::string> prepareFailure;
    std::optional<std::string> checkFailure;
    std::optional<std::string> restoration;
    // Becomes the value of `restoration` at each stop(). Left empty, it makes stop() clear a
    // restoration failure that was set earlier.
    std::optional<std::string> stopLeavesRestoration;
    // The writing end of the latest failure stream, empty until the sender asks for one. Tests
    // report route failures through it, and the world's destructor finishes it.
    std::optional<RouteFailureFeed> feed;
    std::optional<std::pair<std::string, std::filesystem::path>> pending;

    asio::awaitable<void> prepare(bool recoverOnly) override {
        calls.push_back(recoverOnly ? "prepare(recover)" : "prepare");
        if (prepareFailure) throw MicError(*prepareFailure);
        co_return;
    }
    asio::awaitable<void> check() override {
        calls.push_back("check");
        if (checkFailure) throw MicError(*checkFailure);
        co_return;
    }
    asio::awaitable<void> activate() override {
        calls.push_back("activate");
        co_return;
    }
    asio::awaitable<RouteFailureStream> activeFailures() override {
        calls.push_back("activeFailures");
        // Each call makes a new stream and replaces `feed`, so what a test feeds afterwards
        // reaches the newest stream and not an earlier one.
        auto [stream, f] = RouteFailureStream::make([] {});
        feed = f;
        co_return std::move(stream);
    }
    asio::awaitable<void> stop() override {
        calls.push_back("stop");
        restoration = stopLeavesRestoration;
        co_return;
    }
    asio::awaitable<std::optional<std::string>> restorationFailure() override { co_return restoration; }
    asio::awaitable<void> keepRestorationPending(std::string text, std::filesystem::path journal) override {
        calls.push_back("keepRestorationPending");
        // The first text is kept when a restoration failure is already there, while `pending`
        // below takes the latest text and journal path each time.
        if (!restoration) restoration = text;
        pending = std::make_pair(text, journal);
        co_return;
    }
    // Compares whole strings: count("prepare") leaves out the recovery form, which is logged as
    // "prepare(recover)".
    std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

// A capture that behaves like a real-time source: once started it gathers 48 frames per millisecond of clock
// time; reads answer a block when enough frames are queued (expiring 80 ms after the read) and a 1 ms wait
// otherwise; discard() empties the queue. Scripted answers go first; `silent` gathers nothing and
// `extraQueued` frames are reported on top of the queue without being readable.
class FakeSenderCapture final : public SpeakerCaptureSource {
public:
    explicit FakeSenderCapture(platform::ManualClock& clock) : clock_(clock) {}
    // Holds the calls that change the capture's state. Reads go to `reads` instead, and queue
    // queries are not logged.
    std::vector<std::string> calls;
    bool silent = false;
    std::uint64_t extraQueued = 0;
    std::deque<SpeakerCaptureRead> script;
    bool waitWhenUnscripted = false;
    std::optional<std::string> stopFailure;
    std::optional<std::string> startFailure;
    // Handed out by the next discardExpired() and then zeroed, so one setting is counted once.
    std::uint64_t expiredOnWait = 0;
    std::vector<std::tuple<std::uint32_t, bool, bool>> reads;  // frames, gaps, discard-before-read
    int stops = 0;
    Duration stopTakes = Duration::zero();  // clock time a stop takes

    // The total number of frames gathered, computed from the clock at each call and not
    // accumulated. Part milliseconds are cut off by the integer division: 2.5 ms after the start
    // gives 2 * 48 = 96 frames. The result is never below `consumed_`, so the unsigned subtraction
    // `produced() - consumed_` cannot wrap. Before a start, or while `silent`, it equals
    // `consumed_` and the queue is empty.
    std::uint64_t produced() const {
        if (!startedAt_ || silent) return consumed_;
        return std::max(consumed_, static_cast<std::uint64_t>((clock_.now() - *startedAt_).toNanoseconds() / 1'000'000 * 48));
    }
    // The arguments become part of the logged name: "start(headroom,shared)" with both set,
    // "start(-,-)" with neither. A scripted failure leaves `startedAt_` as it was, so a first
    // start that fails gathers no frames.
    asio::awaitable<void> start(bool headroom, bool shared) override {
        calls.push_back(std::string("start(") + (headroom ? "headroom" : "-") + "," + (shared ? "shared" : "-") + ")");
        if (startFailure) throw MicError(*startFailure);
        startedAt_ = clock_.now();
        co_return;
    }
    // Goes through the two-argument form, so it is logged once and with "-" in the second place.
    asio::awaitable<void> start(bool headroom) override { co_await start(headroom, false); }
    asio::awaitable<void> discard() override {
        calls.push_back("discard");
        // Marks all that was gathered as consumed. The next block then starts at a higher device
        // frame, which leaves a visible jump in the coordinates.
        consumed_ = produced();
        co_return;
    }
    asio::awaitable<void> promotePreparedSharedPCM() override {
        calls.push_back("promote");
        co_return;
    }
    asio::awaitable<void> prepareDeviceTap() override {
        calls.push_back("prepareDeviceTap");
        co_return;
    }
    asio::awaitable<void> applyBufferProfile() override {
        calls.push_back("applyBufferProfile");
        co_return;
    }
    asio::awaitable<std::uint64_t> queuedFrames() override { co_return produced() - consumed_ + extraQueued; }
    asio::awaitable<std::uint64_t> trim(std::uint32_t) override { co_return 0; }
    asio::awaitable<std::uint64_t> discardExpired() override {
        const std::uint64_t n = expiredOnWait;
        expiredOnWait = 0;
        co_return n;
    }
    asio::awaitable<CreditRecoveryDrops> discardOnCreditRecovery() override { co_return CreditRecoveryDrops{}; }
    asio::awaitable<std::string> diagnostics() override { co_return "fake capture"; }
    asio::awaitable<std::optional<SpeakerCaptureBlock>> read(std::uint32_t, bool) override { co_return std::nullopt; }
    // A scripted answer is returned as it is and leaves `consumed_` alone, so the clock-driven
    // queue keeps growing behind the script. The unnamed flag and the retry window have no effect,
    // and `discardBefore` is only recorded: nothing is dropped for it.
    asio::awaitable<SpeakerCaptureRead> readForSend(std::uint32_t frames, bool gaps, bool, AudioCaptureRetry::Window,
                                                    bool discardBefore) override {
        reads.emplace_back(frames, gaps, discardBefore);
        if (!script.empty()) {
            SpeakerCaptureRead next = std::move(script.front());
            script.pop_front();
            co_return next;
        }
        // A block is handed out whole or not at all. For 480 frames the queue needs 10 ms of clock
        // time; at 9 ms it holds 432 and the reader is told to wait.
        if (waitWhenUnscripted || produced() - consumed_ < frames) {
            co_return SpeakerCaptureRead::wait(Duration::milliseconds(1));
        }
        SpeakerCaptureBlock block;
        // Two samples for each frame, so 480 frames fill 960 floats.
        block.samples.assign(static_cast<std::size_t>(frames) * 2, 0.5f);
        block.expiresAt = clock_.now() + Duration::milliseconds(80);
        // The position before this read, so consecutive reads of 480 frames are stamped 0, 480,
        // 960 and follow on from each other.
        block.deviceInputFrame = consumed_;
        consumed_ += frames;
        co_return SpeakerCaptureRead::block(std::move(block));
    }
    // Counted and logged before the wait and the failure, so `stops` also includes a stop that is
    // still running or that threw.
    asio::awaitable<void> stop() override {
        ++stops;
        calls.push_back("stop");
        if (stopTakes > Duration::zero()) co_await clock_.sleepUntil(clock_.now() + stopTakes);
        if (stopFailure) throw MicError(*stopFailure);
        co_return;
    }

private:
    platform::ManualClock& clock_;
    std::optional<Instant> startedAt_;
    std::uint64_t consumed_ = 0;
};

// Owns everything the sender touches and captures `this` in the functions it passes on, so it has
// to stay at one address for as long as the sender lives. The sender's work runs on the test's own
// thread, inside pump().
class SenderWorld {
public:
    // Members are destroyed in reverse order, so the io_context outlives the sender, the fakes and
    // the clock declared below it. Likewise `folder` has to come before `defaults` and `journal`,
    // whose paths are built from it.
    asio::io_context io;
    platform::ManualClock clock;
    TemporaryFolder folder;
    platform::UserDefaults defaults{"com.jorvale.test.sender", folder.path() / "defaults"};
    std::shared_ptr<FakeSenderSession> session = std::make_shared<FakeSenderSession>(clock);
    std::shared_ptr<FakeSenderRoute> route = std::make_shared<FakeSenderRoute>();
    std::vector<std::shared_ptr<FakeSenderCapture>> captures;
    std::vector<StateTraceRecord> traces;
    std::vector<std::string> lines;
    std::vector<SpeakerSenderPhase> phases;
    std::vector<std::pair<std::string, bool>> states;
    std::vector<SpeakerMetrics> metrics;
    std::vector<bool> failureReports;
    // What the failure callback answers to the sender. It is read at the moment of the call, so a
    // test can change it after make().
    bool ownerTakesOver = false;
    bool verboseRun = false;
    bool isApp = false;
    // Copied into the dependencies by make(), so replacing the pointer later does not reach a
    // sender that already exists.
    std::shared_ptr<SpeakerCaptureAuthorization> authorization = SpeakerCaptureAuthorization::authorized();
    std::filesystem::path journal = folder.path() / "OutputRoute" / "lease.json";
    std::shared_ptr<MacSpeakerSender> sender;
    // Where the sender's continuity evidence goes; absent: the standard source.
    std::optional<ContinuityEvidence::Source> continuityEvidence;

    SenderWorld() {
        defaults.setInteger("speakerHALBufferFrames", 0);
    }
    // Ends what still runs, so that no task is left suspended when the io_context goes.
    ~SenderWorld() {
        // A test that never called make() has nothing to stop.
        if (!sender) return;
        // Stopping may send messages. With the hook gone they cannot queue new deliveries, or call
        // into test locals that no longer exist.
        session->onSend = nullptr;
        if (route->feed) route->feed->finish();
        run(sender->stop("扬声器已停止", false, false));
        // Moves time on after the stop, so that coroutines sleeping for up to 50 ms can wake and
        // end.
        advance(ms(50));
    }

    // Call it once the copied options are set. Values reached through a lambda, such as
    // `verboseRun`, `isApp` and `journal`, are read when the sender asks for them and may change
    // later.
    void make() {
        MacSpeakerSender::Dependencies d;
        // Strand work and main-executor callbacks share one io_context, so a single pump() runs
        // both and no locking is needed.
        d.executor = io.get_executor();
        d.mainExecutor = io.get_executor();
        d.clock = &clock;
        d.defaults = &defaults;
        d.trace = [this](const StateTraceRecord& r) { traces.push_back(r); };
        d.tracingActive = TraceGate::fixed(true);
        d.verbose = [this] { return verboseRun; };
        d.isApp = [this] { return isApp; };
        d.console = [this](const std::string& line) { lines.push_back(line); };
        d.authorization = authorization;
        d.leaseJournal = [this] { return journal; };
        // A fixed time keeps records that contain it the same from run to run.
        d.timestamp = [] { return std::string("2026-12-26T21:00:00Z"); };
        if (continuityEvidence) d.continuityEvidence = *continuityEvidence;
        // Runs each time the sender asks for a capture. The test's hook prepares the object before
        // the sender sees it, so even a failure of the first start can be scripted. `captures`
        // keeps a reference to each one, so a capture the sender has dropped can still be
        // examined.
        auto factory = [this]() -> std::shared_ptr<SpeakerCaptureSource> {
            auto capture = std::make_shared<FakeSenderCapture>(clock);
            if (configureCapture) configureCapture(*capture);
            captures.push_back(capture);
            return capture;
        };
        sender = MacSpeakerSender::make(route, factory, std::move(d));
        MacSpeakerSender::Callbacks callbacks;
        callbacks.onPhase = [this](SpeakerSenderPhase p) { phases.push_back(p); };
        callbacks.onState = [this](std::string text, bool active) { states.emplace_back(text, active); };
        callbacks.onMetrics = [this](SpeakerMetrics m) { metrics.push_back(m); };
        callbacks.onSenderFailure = [this](const MacSpeakerSender::SessionRef&, bool lost) {
            failureReports.push_back(lost);
            return ownerTakesOver;
        };
        run(sender->setCallbacks(callbacks));
    }
    std::function<void(FakeSenderCapture&)> configureCapture;
    // The newest capture. The sender has to have asked for one already, since back() on an empty
    // vector is undefined.
    FakeSenderCapture& capture() { return *captures.back(); }

    // Runs what is ready without moving time. An io_context that runs out of work is marked
    // stopped, and poll() would then return at once without running anything, hence the restart
    // before each pass.
    void pump() {
        for (int i = 0; i < 4; ++i) {
            io.restart();
            io.poll();
        }
    }
    // Moves time on in steps, running everything due after each.
    void advance(Duration total, Duration step = Duration::milliseconds(1)) {
        const Instant end = clock.now() + total;
        // Lets queued coroutines reach their sleeps before time moves. Otherwise one that has not
        // run yet would compute its wake time from the later clock.
        pump();
        while (clock.now() < end) {
            // The last step is shortened so the clock lands exactly on the end: 12 ms in steps of
            // 5 ms moves by 5, 5 and 2.
            clock.advance(std::min(step, end - clock.now()));
            pump();
        }
    }
    template <typename P>
    bool advanceUntil(P predicate, Duration limit, Duration step = Duration::milliseconds(1)) {
        // The predicate is tried before time moves and again after the last step, so a condition
        // met right at the limit still counts. Steps are not shortened here: with a limit of 12 ms
        // and steps of 5 ms the clock can end at 15.
        const Instant end = clock.now() + limit;
        pump();
        while (!predicate()) {
            if (clock.now() >= end) return false;
            clock.advance(step);
            pump();
        }
        return true;
    }

    // Runs one awaitable to its end (pumping, without moving time); its error, if any.
    template <typename T>
    std::exception_ptr run(asio::awaitable<T> work) {
        bool done = false;
        std::exception_ptr error;
        // The trailing pack takes the result of any T, or none for void, and drops it. Only the
        // error is kept, which is why snapshot() spawns its own coroutine.
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, auto&&...) {
            error = e;
            done = true;
        });
        for (int i = 0; i < 1000 && !done; ++i) pump();
        EXPECT_TRUE(done) << "the call did not end without time moving";
        return error;
    }
    // Starts one awaitable and leaves it running; `done` and `error` report its end.
    struct Pending {
        bool done = false;
        std::exception_ptr error;
    };
    template <typename T>
    std::shared_ptr<Pending> begin(asio::awaitable<T> work) {
        // Shared with the completion handler, so the record stays valid whether the test drops it
        // first or the work ends first.
        auto pending = std::make_shared<Pending>();
        asio::co_spawn(io, std::move(work), [pending](std::exception_ptr e, auto&&...) {
            pending->error = e;
            pending->done = true;
        });
        // Carries the work to its first real wait, so its early effects are visible as soon as
        // begin() returns.
        pump();
        return pending;
    }

    // Turns the result of run() into text to compare: empty for success, the plain message for a
    // MicError. The "other: " prefix keeps a different exception from passing as a MicError with
    // the same text.
    static std::string message(const std::exception_ptr& error) {
        if (!error) return "";
        try {
            std::rethrow_exception(error);
        } catch (const MicError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }

    ControlMessage start(std::uint64_t epoch) const {
        ControlMessage m;
        m.kind = ControlMessage::Kind::speakerStart;
        m.session = epoch;
        return m;
    }
    ControlMessage progress(std::uint64_t epoch, std::uint64_t played) const {
        ControlMessage m;
        m.kind = ControlMessage::Kind::speakerProgress;
        m.session = epoch;
        m.playedFrames = played;
        return m;
    }
    ControlMessage receipt(std::uint64_t epoch, std::uint64_t through) const {
        ControlMessage m;
        m.kind = ControlMessage::Kind::speakerReceipt;
        m.session = epoch;
        m.receivedThrough = through;
        return m;
    }
    // Without `failed` the field stays empty, which the receiver can tell apart from an explicit
    // false.
    ControlMessage peerStop(std::uint64_t epoch, std::optional<bool> failed = std::nullopt) const {
        ControlMessage m;
        m.kind = ControlMessage::Kind::speakerStop;
        m.session = epoch;
        m.audioFailed = failed;
        return m;
    }
    std::exception_ptr deliver(const ControlMessage& m) { return run(sender->receive(m, session)); }
    // Only queues the delivery; the next pump runs it. This is the form to use inside a session
    // hook, where the io_context is already being polled. An error from receive() is dropped, so
    // use deliver() to check for one.
    void deliverLater(const ControlMessage& m) {
        asio::co_spawn(io, sender->receive(m, session), asio::detached);
    }

    MacSpeakerSender::Snapshot snapshot() {
        std::optional<MacSpeakerSender::Snapshot> out;
        auto body = [this]() -> asio::awaitable<MacSpeakerSender::Snapshot> { co_return co_await sender->snapshot(); };
        asio::co_spawn(io, body(), [&](std::exception_ptr, MacSpeakerSender::Snapshot s) { out = s; });
        for (int i = 0; i < 100 && !out; ++i) pump();
        return *out;
    }
    // Takes a new snapshot at each call, which pumps the io_context, so asking for the phase also
    // runs other work that is ready.
    SpeakerSendMachine::Phase phase() { return snapshot().flow.phase; }

    // A peer that acknowledges readiness at once and then reports fresh progress every `every` of clock time
    // (played = what was sent so far).
    bool peerPlays = true;
    // Replaces any earlier hook. Only the first ready message is answered, with zero played frames
    // for the epoch it names; a test that wants a later epoch acknowledged too has to reset
    // `acknowledged_`.
    void installAcknowledgingPeer() {
        session->onSend = [this](const ControlMessage& m) {
            if (m.kind == ControlMessage::Kind::speakerReady && !acknowledged_) {
                acknowledged_ = true;
                deliverLater(progress(*m.session, 0));
            }
        };
    }
    void reportProgress(std::uint64_t epoch) {
        std::uint64_t sent = 0;
        for (const auto& p : session->audio) {
            // The end of the furthest packet, whatever the order: packets of 480 frames at 0 and
            // 480 give 960. Packets of other epochs are left out.
            if (p.epoch == epoch) sent = std::max<std::uint64_t>(sent, p.frameIndex + p.frameCount());
        }
        // With `peerPlays` off the reports keep arriving but stay at zero, which imitates a peer
        // that is connected but plays nothing.
        if (!peerPlays) sent = 0;
        deliverLater(progress(epoch, sent));
    }
    // A receipt for everything the epoch sent so far.
    void reportReceipt(std::uint64_t epoch) {
        std::uint64_t sent = 0;
        for (const auto& p : session->audio) {
            if (p.epoch == epoch) sent = std::max<std::uint64_t>(sent, p.frameIndex + p.frameCount());
        }
        // Before the first packet there is nothing to confirm, so no receipt goes out.
        if (sent > 0) deliverLater(receipt(epoch, sent));
    }
    // Advances in 5 ms steps, with a progress report every 10 ms, until the predicate holds.
    template <typename P>
    bool playUntil(std::uint64_t epoch, P predicate, Duration limit) {
        const Instant end = clock.now() + limit;
        int tick = 0;
        pump();
        while (!predicate()) {
            if (clock.now() >= end) return false;
            clock.advance(Duration::milliseconds(5));
            // Every second step of 5 ms sends a report, queued before the pump so that it is
            // handled at the same clock time. The first one goes out 10 ms after the call.
            if (++tick % 2 == 0) reportProgress(epoch);
            pump();
        }
        return true;
    }
    bool acknowledged_ = false;
};

} // namespace jorvale::testing
