// A session over a transport in memory: faults of the link that a real socket cannot be made to show on cue.
#include "Shared/Networking/MicSession.h"

#include <gtest/gtest.h>

#include "Tests/Session/Support/MemorySessionTransport.h"
#include "Tests/Session/Support/SessionHarness.h"

namespace jorvale {
namespace {

using testing::MemorySessionTransport;
using testing::SessionHarness;
using testing::frameBytes;
using K = ControlMessage::Kind;

// One run at a time goes through this fixture. launch() makes a session and runs it on the
// transport as a coroutine on the harness's io context, and that coroutine reports back through
// the shared error and finished flags. A test that needs another run must replace the transport
// and reset both flags before it launches again.
class MicSessionFaultTests : public ::testing::Test {
protected:
    SessionHarness h;
    std::shared_ptr<MemorySessionTransport> transport = std::make_shared<MemorySessionTransport>();
    std::shared_ptr<MicSession> session;
    // The outer pointer is shared with the running coroutine, which fills the inner one. A null
    // inner pointer means that the run has thrown nothing so far, so read it together with
    // finished.
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    platform::Task<void> task;
    // One key for the life of the fixture, so that a second run in the same test meets the same
    // peer. LogicalSessionNoticesNeedResume relies on this to meet an already trusted peer in its
    // second row.
    platform::P256SigningKey peerKey = platform::P256SigningKey::generate();

    // Cancelling is not enough by itself: the loop has to be driven until the coroutine has
    // unwound, while the harness it runs on still exists. After a run that has already ended,
    // finished is true and the wait has nothing left to do.
    ~MicSessionFaultTests() override {
        task.cancel();
        h.eventually([&] { return *finished; });
    }

    // Runs the session on the transport without waiting for anything.
    void launch() {
        session = h.makeSession();
        // The coroutine gets its own copies of the shared pointers instead of reading them through
        // the fixture, so a test may later put a new transport or session into the members without
        // changing what an earlier run works on.
        auto s = session;
        auto t = transport;
        auto e = error;
        auto f = finished;
        auto body = [s, t, e, f]() -> asio::awaitable<void> {
            try {
                co_await s->run(t, false, std::nullopt);
            } catch (...) {
                *e = std::current_exception();
            }
            *f = true;
        };
        // A lambda coroutine reaches its captures through the closure object, not through its own
        // frame, so the closure has to outlive the run. It is therefore moved into the task
        // instead of being left as a local of this function.
        task = platform::Task<void>::start(h.io.get_executor(), std::move(body));
    }

    // Runs the session and waits for its hello.
    void start() {
        launch();
        // A frame appears in writtenFrames() even while its send is held back, so this also
        // succeeds when holdSends(true) was set beforehand. ASSERT macros return from the
        // enclosing function, which is why this helper and pair() return void.
        ASSERT_TRUE(h.eventually([&] { return !transport->writtenFrames().empty(); }));
    }

    // Frame kind 1 carries control messages. Audio kinds are pushed as raw frames by the tests
    // that need them.
    void push(const ControlMessage& message) { transport->push(frameBytes(1, message.encodedBytes())); }

    // A peer without link probes pairs as soon as both ends approved.
    void pairWithoutProbes() { pair(false); }

    // A peer with link probes answers every probe request as soon as it is written, so the probes of the
    // pairing come back within a poll or two and the link scores well.
    void pairWithProbes() { pair(true); }

    // Plays the peer's half of the pairing and confirms the local half through the harness. The
    // order matters: the code appears in answer to the hello, and the confirmation needs that code
    // to be on show. It expects start() to have run and no earlier pairing code to be left in the
    // harness.
    void pair(bool probes) {
        ControlMessage hello;
        hello.kind = K::hello;
        hello.name = "内存手机";
        hello.publicKey = peerKey.publicKey().x963Representation();
        // The signature covers the exporter value of this very transport, so a hello cannot be
        // prepared once and reused on another transport.
        hello.signature = peerKey.signature(transport->pairingExporter());
        hello.capabilities = std::vector<std::string>{"audio-alac-s24-v1", "speaker-pcm-v2", "duplex-audio-v1",
                                                      "speaker-deadline-v1", "speaker-receipt-v1",
                                                      "connection-admission-v1"};
        // This one capability decides which way the session takes after both approvals: with it,
        // readiness waits for probe answers and the loop below has to supply them.
        if (probes) hello.capabilities->push_back("link-probe-v1");
        push(hello);
        ASSERT_TRUE(h.eventually([&] { return !h.pairingCodes.empty(); }));
        h.confirm(runRef());
        ControlMessage approve;
        approve.kind = K::approve;
        push(approve);
        if (!probes) {
            ASSERT_TRUE(h.eventually([&] { return h.ready(); }));
            return;
        }
        std::size_t scanned = 0;
        // The limit is in the harness's clock, which fastForward moves. A link that does not
        // become ready thus fails the assertion after 5 s of session time instead of looping
        // forever.
        const Instant end = h.clock.now() + Duration::seconds(5);
        while (!h.ready()) {
            ASSERT_LT(h.clock.now(), end);
            // Wakes up early for a new frame, so a probe is answered within about one 10 ms step
            // and counts as quick. Running into the 200 ms limit is no failure, which is why the
            // result is dropped: the outer loop simply looks again.
            h.fastForward([&] { return h.ready() || transport->writtenFrames().size() > scanned; },
                          Duration::milliseconds(200), Duration::milliseconds(10));
            const auto frames = transport->writtenFrames();
            // scanned outlives the rounds of the outer loop, so each request is answered once. If
            // 4 frames were seen and 6 are there now, only those at index 4 and 5 are looked at.
            for (; scanned < frames.size(); ++scanned) {
                if (frames[scanned].first != 1) continue;
                ControlMessage request = ControlMessage::decode(std::span<const std::uint8_t>(frames[scanned].second));
                // Plain heartbeats and probe messages share the ping kind, and the reason text
                // tells them apart. Answering anything but a request would put replies on the link
                // that nobody asked for.
                if (request.kind != K::ping || request.reason != std::optional<std::string>("link-probe-request")) {
                    continue;
                }
                ControlMessage reply;
                reply.kind = K::ping;
                reply.session = request.session;
                reply.reason = std::string("link-probe-reply");
                push(reply);
            }
        }
    }

    // launch() does not register its run with the harness, but h.confirm() wants a harness record.
    // This builds one on demand and reuses it while the session is the same; after a relaunch the
    // session differs and a new record is added. The record shares the fixture's finished and
    // error objects, so both see the same outcome.
    SessionHarness::Run& runRef() {
        if (h.runs.empty() || h.runs.back().session != session) {
            SessionHarness::Run run;
            run.session = session;
            run.transport = transport;
            run.task = task;
            run.finished = finished;
            run.error = error;
            h.runs.push_back(run);
        }
        return h.runs.back();
    }

    // An exception_ptr can be read only by rethrowing it. The result is empty when nothing was
    // thrown, and "?" for something not derived from std::exception.
    std::string errorText() const {
        if (!*error) return "";
        try {
            std::rethrow_exception(*error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "?";
    }

    // Sends from a coroutine of its own, beside the running session, and drives the loop until
    // that send is over. A null result means that no exception came out of it.
    std::exception_ptr sendNow(ControlMessage message) {
        auto s = session;
        auto result = std::make_shared<std::exception_ptr>();
        auto done = std::make_shared<bool>(false);
        auto body = [s, message, result, done]() -> asio::awaitable<void> {
            try {
                co_await s->send(message, 0);
            } catch (...) {
                *result = std::current_exception();
            }
            *done = true;
        };
        platform::Task<void>::start(h.io.get_executor(), std::move(body));
        h.eventually([&] { return *done; });
        return *result;
    }
};

// deadlineMS is text because the fields of a trace are compared as strings.
struct OverdueWriteRow {
    const char* name;
    bool linkProbes;
    const char* deadlineMS;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages in place of a
// dump of the struct's bytes.
void PrintTo(const OverdueWriteRow& row, std::ostream* os) { *os << row.name; }

class MicSessionOverdueWriteTests : public MicSessionFaultTests,
                                    public ::testing::WithParamInterface<OverdueWriteRow> {};

// Once paired, a link without probe samples keeps the 3 s deadline; three quick probes shorten it to 2 s.
INSTANTIATE_TEST_SUITE_P(Rows, MicSessionOverdueWriteTests,
                         ::testing::Values(OverdueWriteRow{"WithoutLinkSamples", false, "3000"},
                                           OverdueWriteRow{"AfterThreeQuickProbes", true, "2000"}),
                         [](const ::testing::TestParamInfo<OverdueWriteRow>& info) { return info.param.name; });

// Sends are held only after the pairing is complete, so the stuck frame is the first one written
// afterwards and the deadline in force is the one the pairing has led to.
TEST_P(MicSessionOverdueWriteTests, OverdueWriteEndsTheTransportOnce) {
    start();
    if (GetParam().linkProbes) {
        pairWithProbes();
    } else {
        pairWithoutProbes();
    }
    // The next heartbeat (a plain ping, or a probe) never completes.
    transport->holdSends(true);
    // The held frame will be recorded at exactly this index, which is how its size is found again
    // below.
    const std::size_t before = transport->writtenFrames().size();
    // Six seconds cover the wait for the next heartbeat, about 1 s, and the longer of the two
    // deadlines, 3 s.
    ASSERT_TRUE(h.fastForward([&] { return *finished; }, Duration::seconds(6), Duration::milliseconds(50)));
    const auto deadline = h.tracesOf("transport.send", "deadlineExceeded");
    ASSERT_EQ(deadline.size(), 1u);
    EXPECT_EQ(deadline.front().fields.at("frameKind"), "1");
    EXPECT_EQ(deadline.front().fields.at("deadlineMS"), GetParam().deadlineMS);
    ASSERT_GT(transport->writtenFrames().size(), before);
    // The trace counts the whole frame, 5 bytes of framing plus the payload: a payload of 40 bytes
    // would be reported as "45".
    EXPECT_EQ(deadline.front().fields.at("bytes"),
              std::to_string(5 + transport->writtenFrames()[before].second.size()));
    EXPECT_EQ(h.count("onTransportLoss"), 1u);
    EXPECT_TRUE(session->endedByTransportLoss());
    EXPECT_TRUE(transport->isCancelled());
}

TEST_F(MicSessionFaultTests, ConnectionNeverReadyEndsAfterFifteenSeconds) {
    transport->neverReady();
    const Instant begun = h.clock.now();
    // launch() and not start(), because start() waits for a hello and none is written before the
    // connection is ready.
    launch();
    // The run must still be going shortly before 15 s and be over by 15.3 s. The extra 300 ms are
    // three steps of the 100 ms in which the clock is moved.
    ASSERT_TRUE(h.holdsBetween([&] { return *finished; }, begun, Duration::seconds(15), Duration::milliseconds(15'300),
                               Duration::milliseconds(100)));
    EXPECT_EQ(errorText(), "建立 TLS/TCP 连接超时（preparing）");
    EXPECT_TRUE(transport->writtenFrames().empty());
}

TEST_F(MicSessionFaultTests, EveryReadAsksForAtMost64KiB) {
    start();
    pairWithoutProbes();
    const std::vector<std::int64_t> limits = transport->readLimits();
    // Without this check an empty list would let the loop below pass without having tested
    // anything. The expected limit is 64 × 1,024 = 65,536 bytes.
    ASSERT_FALSE(limits.empty());
    for (std::int64_t limit : limits) EXPECT_EQ(limit, 65'536);
}

TEST_F(MicSessionFaultTests, SecondRunIsRefusedWithoutDisturbingTheFirst) {
    start();
    // The first run is still waiting for the peer's hello at this point, so the session is busy
    // although nothing is paired yet.
    auto other = std::make_shared<MemorySessionTransport>();
    auto s = session;
    auto refused = std::make_shared<std::string>();
    auto body = [s, other, refused]() -> asio::awaitable<void> {
        try {
            co_await s->run(other, false, std::nullopt);
        } catch (const MicError& e) {
            *refused = e.message();
        }
    };
    platform::Task<void>::start(h.io.get_executor(), std::move(body));
    ASSERT_TRUE(h.eventually([&] { return !refused->empty(); }));
    EXPECT_EQ(*refused, "已有设备连接或正在清理");
    // The refused call ends the transport it was handed, while the first run's transport stays
    // open.
    EXPECT_TRUE(other->isCancelled());
    EXPECT_FALSE(transport->isCancelled());
    EXPECT_FALSE(*finished);
}

TEST_F(MicSessionFaultTests, RefusedReceiptAndDuplexChecksAreStaleEpochErrors) {
    h.verboseTraces = true;
    start();
    pairWithoutProbes();
    ControlMessage receipt;
    receipt.kind = K::speakerReceipt;
    // Nothing in this test has opened an epoch 9, so both messages refer to one the session does
    // not have. They are refused inside send(), and the caller gets the exception while the run
    // itself goes on.
    receipt.session = 9;
    receipt.receivedThrough = 480;
    ControlMessage ready;
    ready.kind = K::duplexMicrophoneReady;
    ready.session = 9;
    for (const ControlMessage& message : {receipt, ready}) {
        std::exception_ptr failure = sendNow(message);
        bool stale = false;
        try {
            std::rethrow_exception(failure);
        } catch (const SessionStaleEpochError& e) {
            // The error must also name the epoch that was asked for, not merely have the right
            // type.
            stale = e.epoch() == std::optional<std::uint64_t>(9);
        } catch (...) {
        }
        EXPECT_TRUE(stale) << message.kind.rawValue();
    }
    const auto ends = h.tracesOf("transport.control", "send.end.speakerReceipt");
    ASSERT_EQ(ends.size(), 1u);
    // A refused receipt is traced as ignored: it is an outdated message, not a failure of the
    // link.
    EXPECT_EQ(ends.front().outcome, StateTraceOutcome::ignored);
    EXPECT_FALSE(*finished);
}

TEST_F(MicSessionFaultTests, MalformedControlEndsTheRunWithOneTrace) {
    start();
    // The frame itself is well formed and its payload is an empty JSON object, so what fails is
    // the decoding of the message, not the framing. The run ends, but as a fault of the peer's
    // data and not as a transport loss.
    transport->push(frameBytes(1, std::vector<std::uint8_t>{'{', '}'}));
    ASSERT_TRUE(h.eventually([&] { return *finished; }));
    const auto decode = h.tracesOf("transport.control", "receive.decode");
    ASSERT_EQ(decode.size(), 1u);
    EXPECT_EQ(decode.front().reason, "malformedControl");
    EXPECT_FALSE(session->endedByTransportLoss());
}

TEST_F(MicSessionFaultTests, AudioBeforeIdentityIsRefused) {
    struct Row {
        std::uint8_t kind;
        std::vector<std::uint8_t> payload;
        const char* message;
    };
    std::vector<std::uint8_t> alac(40, 0);
    // The first two rows differ in this byte alone, and it decides which refusal is given: with 3
    // the frame is judged against the negotiated capabilities, with 0 the missing identity is
    // reported.
    alac[4] = 3;
    const std::vector<Row> rows{
        {2, alac, "ALAC帧不合法或能力未协商"},
        {2, std::vector<std::uint8_t>(40, 0), "麦克风设备身份尚未确认"},
        {3, std::vector<std::uint8_t>(40, 0), "扬声器帧不合法或尚未确认身份"},
    };
    for (const Row& row : rows) {
        // Each refusal ends its run, so every row gets a new transport and start() makes a new
        // session. finished must be cleared before that, or the wait for the end would succeed at
        // once on the previous row's value.
        transport = std::make_shared<MemorySessionTransport>();
        *finished = false;
        *error = nullptr;
        start();
        transport->push(frameBytes(row.kind, row.payload));
        ASSERT_TRUE(h.eventually([&] { return *finished; }));
        EXPECT_EQ(errorText(), row.message);
    }
}

TEST_F(MicSessionFaultTests, CancelledRunIsNoTransportLoss) {
    start();
    pairWithoutProbes();
    task.cancel();
    ASSERT_TRUE(h.eventually([&] { return *finished; }));
    EXPECT_TRUE(transport->isCancelled());
    EXPECT_FALSE(session->endedByTransportLoss());
    EXPECT_EQ(h.count("onTransportLoss"), 0u);
    // A cancelled run passes through the same "failed" trace as a real failure. The outcome field
    // is what marks it as cancelled, and onDisconnect is still reported once.
    const auto failed = h.tracesOf("connection.run", "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.front().outcome, StateTraceOutcome::cancelled);
    EXPECT_EQ(h.count("onDisconnect"), 1u);
}

TEST_F(MicSessionFaultTests, CancelledWhileItsHelloIsUnsentEndsAtOnce) {
    // Must come before start(): the hello is then recorded as written, but its send does not
    // complete, and the cancellation hits the session in the middle of that write.
    transport->holdSends(true);
    start();
    task.cancel();
    // These five seconds are real time. eventually() does not move the session's clock, so the end
    // must come from the cancellation and cannot come from a write deadline running out.
    ASSERT_TRUE(h.eventually([&] { return *finished; }, std::chrono::seconds(5)));
    EXPECT_TRUE(transport->isCancelled());
    EXPECT_EQ(session->lifecycle().phase, ConnectionRunMachine::Phase::idle());
    bool cancelled = false;
    try {
        std::rethrow_exception(*error);
    } catch (const platform::CancellationError&) {
        cancelled = true;
    } catch (...) {
    }
    EXPECT_TRUE(cancelled) << errorText();
}

TEST_F(MicSessionFaultTests, HeartbeatsWithoutProbesArePlainPings) {
    start();
    pairWithoutProbes();
    // Counts afresh over all written frames at each call. The kind is checked first, since only
    // kind 1 can be decoded as a control message.
    auto pings = [&] {
        std::size_t n = 0;
        for (const auto& [kind, payload] : transport->writtenFrames()) {
            if (kind == 1 && ControlMessage::decode(std::span<const std::uint8_t>(payload)).kind == K::ping) ++n;
        }
        return n;
    };
    ASSERT_TRUE(h.fastForward([&] { return pings() >= 4; }, Duration::seconds(6)));
    // A peer that never answers a plain ping is no loss.
    EXPECT_FALSE(*finished);
    // Four pings have gone unanswered by now and the count is still zero: misses are counted for
    // probes, which this peer did not offer.
    EXPECT_EQ(session->missedHeartbeats(), 0);
}

TEST_F(MicSessionFaultTests, LogicalSessionNoticesNeedResume) {
    struct Row {
        const char* name;
        bool resume;
        std::size_t expected;
    };
    for (const Row& row : {Row{"without resume", false, 0}, Row{"with resume", true, 1}}) {
        transport = std::make_shared<MemorySessionTransport>();
        *finished = false;
        *error = nullptr;
        // Gives up the admission held by the previous row's session, so that the next peer is not
        // refused as a second one. It has to precede start(), which replaces session and with it
        // the trace ID. In the first row there is no session yet.
        h.admission.finish(session ? session->traceID() : std::string(), true);
        start();
        ControlMessage hello;
        hello.kind = K::hello;
        hello.publicKey = peerKey.publicKey().x963Representation();
        hello.signature = peerKey.signature(transport->pairingExporter());
        hello.capabilities = std::vector<std::string>{"audio-alac-s24-v1"};
        // The two rows differ in these capabilities alone, so the notice counted at the end
        // depends on them.
        if (row.resume) {
            hello.capabilities->push_back("connection-admission-v1");
            hello.capabilities->push_back("session-resume-v1");
        }
        push(hello);
        ControlMessage approve;
        approve.kind = K::approve;
        // The approval is queued right behind the hello, without waiting for a code, so the peer's
        // side is settled before the local confirmation.
        push(approve);
        // The second row's peer is already trusted from the first, so it may be ready without a confirmation.
        ASSERT_TRUE(h.eventually([&] {
            return session->pairing().phase.confirmation().has_value() || session->pairing().isIdentityConfirmed();
        })) << row.name;
        if (!session->pairing().isIdentityConfirmed()) h.confirm(runRef());
        ASSERT_TRUE(h.eventually([&] { return session->pairing().isIdentityConfirmed(); })) << row.name;
        auto s = session;
        bool done = false;
        auto body = [s, &done]() -> asio::awaitable<void> {
            co_await s->endLogicalSession();
            done = true;
        };
        platform::Task<void>::start(h.io.get_executor(), std::move(body));
        ASSERT_TRUE(h.eventually([&] { return done; })) << row.name;
        std::size_t ends = 0;
        for (const auto& [kind, payload] : transport->writtenFrames()) {
            if (kind == 1 && ControlMessage::decode(std::span<const std::uint8_t>(payload)).kind == K::sessionEnd) ++ends;
        }
        EXPECT_EQ(ends, row.expected) << row.name;
        // endLogicalSession() is followed by an explicit cancel, and the run has to be over before
        // the next row reuses the shared flags.
        task.cancel();
        ASSERT_TRUE(h.eventually([&] { return *finished; }));
    }
}

TEST(MicSessionConstructionTests, UnreadableSigningKeyNamesTheCause) {
    SessionHarness h;
    // Seven bytes where a key needs 32. They are stored before create() runs, so create() finds an
    // existing item that it cannot use; it reports the account and the expected length instead of
    // quietly making a new key.
    const std::vector<std::uint8_t> garbage(7, 0xEE);
    h.store.save(garbage, SecureStore::signingKeyAccount);
    MicSession::Configuration configuration;
    configuration.switches = SessionSwitches{};
    std::string message;
    try {
        MicSession::create(configuration, h.dependencies());
    } catch (const MicError& e) {
        message = e.message();
    }
    EXPECT_EQ(message, "本机配对签名密钥无法读取：钥匙串项目 signing-key 的长度不对（应为 32 字节）");
}

// Both sessions draw on one harness and therefore on one key store, so what they have in common
// comes from the store and the rest belongs to each session.
TEST(MicSessionConstructionTests, SessionsHaveTheirOwnIdentityAndStrand) {
    SessionHarness h;
    auto first = h.makeSession();
    auto second = h.makeSession();
    EXPECT_NE(first->traceID(), second->traceID());
    EXPECT_NE(first->strand(), second->strand());
    // The signing key is made once and reused.
    EXPECT_EQ(first->identity().publicKey(), second->identity().publicKey());
}

} // namespace
} // namespace jorvale
