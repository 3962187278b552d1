// The control kinds and audio frames a paired session takes or refuses, over a transport in memory.
#include "Shared/Networking/MicSession.h"

#include <gtest/gtest.h>

#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/Session/Support/MemorySessionTransport.h"
#include "Tests/Session/Support/SessionHarness.h"

namespace jorvale {
namespace {

using testing::MemorySessionTransport;
using testing::SessionHarness;
using testing::frameBytes;
using K = ControlMessage::Kind;

// Sets only the kind and the epoch; whatever a test does not add by hand reaches the session as
// absent.
ControlMessage control(K kind, std::optional<std::uint64_t> session = std::nullopt) {
    ControlMessage message;
    message.kind = kind;
    message.session = session;
    return message;
}

// Leaves out the link probes, so a pairing is confirmed without probe answers from the test. With
// probes offered the phase stays at probing, which the last refusal row relies on. `erase` needs
// the entry to be present in the offer.
std::vector<std::string> everythingButProbes() {
    std::vector<std::string> caps = SessionCapabilities::offer(SessionSwitches{});
    caps.erase(std::find(caps.begin(), caps.end(), "link-probe-v1"));
    return caps;
}

// One paired session per case.
class PairedSession {
public:
    // Leaves the identity confirmed on both ends. The order matters: the session writes first, the
    // peer's hello leads to a confirmation, the harness confirms locally, and approve is the
    // peer's half. Failures are only recorded, since the fatal ASSERT macros do not work in
    // constructors.
    explicit PairedSession(SessionHarness& harness, std::vector<std::string> capabilities = everythingButProbes())
        : h(harness) {
        session = h.makeSession();
        // The coroutine takes copies of the shared pointers and not `this`, so a run that outlasts
        // this object still has a place for its error and its finished flag.
        auto s = session;
        auto t = transport;
        auto e = error;
        auto f = finished;
        auto body = [s, t, e, f]() -> asio::awaitable<void> {
            try {
                // An exception is stored before the finished flag is set, so a test that waits for
                // the flag can read the error right away.
                co_await s->run(t, false, std::nullopt);
            } catch (...) {
                *e = std::current_exception();
            }
            *f = true;
        };
        task = platform::Task<void>::start(h.io.get_executor(), std::move(body));
        SessionHarness::Run run;
        run.session = session;
        run.transport = transport;
        run.task = task;
        run.error = error;
        run.finished = finished;
        // The run must be in the harness's list before the handshake goes on, because the
        // confirmation below is given for the last entry.
        h.runs.push_back(run);
        EXPECT_TRUE(h.eventually([&] { return !transport->writtenFrames().empty(); }));
        ControlMessage hello = control(K::hello);
        hello.publicKey = key.publicKey().x963Representation();
        // The signature covers the exporter value of this transport, which ties the device key to
        // the connection. The key is new for each object, so each case pairs as a different
        // device.
        hello.signature = key.signature(transport->pairingExporter());
        hello.capabilities = std::move(capabilities);
        push(hello);
        EXPECT_TRUE(h.eventually([&] { return session->pairing().phase.confirmation().has_value(); }));
        h.confirm(h.runs.back());
        push(control(K::approve));
        EXPECT_TRUE(h.eventually([&] { return session->pairing().isIdentityConfirmed(); }));
    }

    // Frame kind 1 carries control messages; the tests use 2 for microphone audio and 3 for
    // speaker audio.
    void push(const ControlMessage& message) { transport->push(frameBytes(1, message.encodedBytes())); }
    void pushFrame(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
        transport->push(frameBytes(kind, payload));
    }
    // Lets the session take everything pushed so far: it returns once the session handled every frame and asks
    // for the next read (or its run ended), then runs what those frames left ready on the io_context.
    void settle() {
        EXPECT_TRUE(h.eventually([&] { return *finished || transport->awaitingRead(); })) << "the session stopped reading";
        h.pump();
    }
    // Empty when no error is stored, which holds for a run still going as well as for one that
    // ended normally. A thrown object not derived from `std::exception` gives a question mark, so
    // it cannot pass for a normal end.
    std::string errorText() const {
        if (!*error) return "";
        try {
            std::rethrow_exception(*error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "?";
    }
    // Decodes the control frames from the start of the run each time and keeps those of one kind
    // in order. Counts are therefore cumulative, and a test that waits for one more has to compare
    // with an earlier count.
    std::vector<ControlMessage> written(K kind) const {
        std::vector<ControlMessage> list;
        for (const auto& [frameKind, payload] : transport->writtenFrames()) {
            if (frameKind != 1) continue;
            ControlMessage message = ControlMessage::decode(std::span<const std::uint8_t>(payload));
            if (message.kind == kind) list.push_back(message);
        }
        return list;
    }
    // Runs the session's own `send` as a task and drives the harness until it is over. A null
    // result means no exception, so `EXPECT_FALSE` checks that sending worked. It suits sends that
    // need nothing more from the peer, because the test cannot push a message while this waits.
    std::exception_ptr send(ControlMessage message) {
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

    SessionHarness& h;
    std::shared_ptr<MemorySessionTransport> transport = std::make_shared<MemorySessionTransport>();
    std::shared_ptr<MicSession> session;
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    platform::Task<void> task;
    platform::P256SigningKey key = platform::P256SigningKey::generate();
};

AudioCodecConfiguration micCodec(std::uint32_t rate = 48'000) {
    return ALACCodec::makeEncoder(rate, 1, ALACBlockDuration::tenMilliseconds)->configuration();
}

ControlMessage format(std::uint64_t epoch, std::uint32_t rate = 48'000, bool codec = true) {
    ControlMessage message = control(K::format, epoch);
    message.rate = rate;
    message.channels = 1;
    // A refused rate such as 22,050 gets a 48,000 Hz configuration, so the message can still be
    // built and the session meets the bad value in `rate`. Without a codec the message announces a
    // PCM stream.
    if (codec) message.codec = micCodec(rate == 44'100 ? rate : 48'000);
    return message;
}

ControlMessage speakerStart(std::uint64_t epoch, std::uint32_t rate = 48'000, std::uint8_t channels = 2) {
    ControlMessage message = control(K::speakerStart, epoch);
    message.rate = rate;
    message.channels = channels;
    return message;
}

// Builds 48 bytes by hand, with the session in bytes 8 to 15 and the rate in bytes 20 to 23, high
// byte first; 44,100 becomes 00 00 AC 44. The refusal messages below quote these two values.
std::vector<std::uint8_t> pcmMicrophone(std::uint64_t session, std::uint32_t rate) {
    std::vector<std::uint8_t> bytes{'J', 'V', 'L', 'E', 1, 1, 0, 4};
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(session >> shift));
    for (int i = 0; i < 4; ++i) bytes.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(rate >> shift));
    for (int i = 0; i < 8; ++i) bytes.push_back(0);
    for (int i = 0; i < 16; ++i) bytes.push_back(0);
    return bytes;
}

std::vector<std::uint8_t> alacMicrophone(std::uint64_t epoch, std::uint32_t sequence = 0) {
    auto encoder = ALACCodec::makeEncoder(48'000, 1, ALACBlockDuration::tenMilliseconds);
    PipelineAudioBlock block;
    block.epoch = epoch;
    block.sequence = sequence;
    // 480 frames are 10 ms at 48,000 Hz, so the index advances by one block per sequence number:
    // 0, 480, 960.
    block.frameIndex = 480ull * sequence;
    block.rate = 48'000;
    block.channels = 1;
    block.samples.assign(480, 0.25f);
    return encoder->encodeInWorker(block, std::nullopt).encoded();
}

class MicSessionControlTests : public ::testing::Test {
protected:
    SessionHarness h;
};

// Each script breaks a rule after a normal pairing, and the run must end with exactly the given
// message. This sets these cases apart from the stale stops and confirmations that other tests
// show to be ignored.
TEST_F(MicSessionControlTests, RefusalsEndTheRunWithTheirMessage) {
    struct Row {
        const char* name;
        std::function<void(PairedSession&)> script;
        std::string message;
        std::vector<std::string> capabilities = everythingButProbes();
    };
    ControlMessage withoutSession = format(1);
    withoutSession.session.reset();
    ControlMessage mediaPort = speakerStart(4);
    mediaPort.mediaPort = 5000;
    ControlMessage readyWithoutCodec = control(K::speakerReady, 4);
    ControlMessage progress = control(K::speakerProgress, 4);
    // No audio has been sent in this case, so even one played frame is too many.
    progress.playedFrames = 1;
    ControlMessage receipt = control(K::speakerReceipt, 4);
    // 0 is refused even though the amount sent is also 0, so not exceeding the sent audio is not
    // enough for a receipt to be valid.
    receipt.receivedThrough = 0;
    ControlMessage stopped = control(K::sessionAudioStopped, 3);
    const std::vector<Row> rows{
        {"format at 22,050 Hz", [](PairedSession& p) { p.push(format(1, 22'050)); },
         "音频格式不受支持或尚未确认身份"},
        {"format without session", [&](PairedSession& p) { p.push(withoutSession); }, "音频格式不受支持或尚未确认身份"},
        {"format while a speaker epoch is open",
         [](PairedSession& p) {
             p.push(speakerStart(4));
             p.push(format(1));
         },
         "音频格式不受支持或尚未确认身份"},
        {"codecReady for an epoch never configured", [](PairedSession& p) { p.push(control(K::codecReady, 8)); },
         "ALAC配置确认不合法"},
        {"speakerStart at 44,100 Hz", [](PairedSession& p) { p.push(speakerStart(4, 44'100)); },
         "扬声器格式不受支持、模式冲突或尚未确认身份"},
        {"speakerStart mono", [](PairedSession& p) { p.push(speakerStart(4, 48'000, 1)); },
         "扬声器格式不受支持、模式冲突或尚未确认身份"},
        {"speakerStart epoch 0", [](PairedSession& p) { p.push(speakerStart(0)); },
         "扬声器格式不受支持、模式冲突或尚未确认身份"},
        {"speakerStart with a media port", [&](PairedSession& p) { p.push(mediaPort); }, "媒体数据报能力未协商"},
        {"second speakerStart",
         [](PairedSession& p) {
             p.push(speakerStart(4));
             p.push(speakerStart(5));
         },
         "已有扬声器会话"},
        {"speakerReady without codec",
         [&](PairedSession& p) {
             p.push(speakerStart(4));
             p.push(readyWithoutCodec);
         },
         "ALAC扬声器配置缺失"},
        {"progress beyond the frames sent",
         [&](PairedSession& p) {
             p.push(speakerStart(4));
             p.push(progress);
         },
         "播放进度超过实际提交传输的音频"},
        {"receipt of 0 frames",
         [&](PairedSession& p) {
             p.push(speakerStart(4));
             p.push(receipt);
         },
         "接收额度超过实际提交传输的音频"},
        {"duplexStart without duplex", [](PairedSession& p) { p.push(control(K::duplexStart, 2)); },
         "无线音频能力未协商", std::vector<std::string>{"audio-alac-s24-v1"}},
        {"duplexStart epoch 0", [](PairedSession& p) { p.push(control(K::duplexStart, 0)); }, "无线音频会话标识无效"},
        {"admission result", [](PairedSession& p) { p.push(control(K::admissionResult)); }, "接入状态回应顺序不合法"},
        {"sessionEnd without resume", [](PairedSession& p) { p.push(control(K::sessionEnd)); }, "会话控制未协商",
         std::vector<std::string>{"audio-alac-s24-v1"}},
        {"stop receipt without audioFailed", [&](PairedSession& p) { p.push(stopped); }, "无效的音频停止回执。"},
        {"second hello", [](PairedSession& p) { p.push(control(K::hello)); }, "设备身份校验失败"},
        {"PCM microphone packet of another stream",
         [](PairedSession& p) {
             p.push(format(8));
             p.settle();
             // The stop names epoch 99, so the gate keeps epoch 8, and the error lists both sides:
             // 9/44100 from the packet and 8/48000 from the gate.
             p.push(control(K::stop, 99));
             p.pushFrame(2, pcmMicrophone(9, 44'100));
         },
         "麦克风会话或采样率不匹配：包 9/44100，当前 8/48000"},
        {"PCM microphone packet with an empty gate", [](PairedSession& p) { p.pushFrame(2, pcmMicrophone(9, 44'100)); },
         "麦克风会话或采样率不匹配：包 9/44100，当前 无/无"},
        {"mono ALAC of an epoch not announced",
         [](PairedSession& p) {
             p.push(format(5));
             p.settle();
             p.pushFrame(2, alacMicrophone(7));
         },
         "ALAC麦克风epoch未协商"},
        {"mono ALAC in a speaker frame",
         [](PairedSession& p) {
             p.push(format(5));
             p.settle();
             // The epoch is the announced one; the frame kind alone is wrong, because this mono
             // packet belongs in kind 2.
             p.pushFrame(3, alacMicrophone(5));
         },
         "ALAC帧不合法或能力未协商"},
        {"four-byte microphone payload", [](PairedSession& p) { p.pushFrame(2, {1, 2, 3, 4}); }, "麦克风音频帧格式不合法"},
        // Confirmed on both ends but its probes unanswered: the link is not ready for a duplex yet.
        {"duplexStart while the link is probed",
         [](PairedSession& p) {
             // The identity is confirmed, but the probes have no answers yet. A failed ASSERT
             // leaves just this lambda, not the test.
             ASSERT_EQ(p.session->pairing().phase.value(), PairingStateMachine::Phase::Case::probing);
             p.push(control(K::duplexStart, 2));
         },
         "无线音频能力未协商", SessionCapabilities::offer(SessionSwitches{})},
    };
    for (const Row& row : rows) {
        PairedSession paired(h, row.capabilities);
        row.script(paired);
        EXPECT_TRUE(h.eventually([&] { return *paired.finished; })) << row.name;
        EXPECT_EQ(paired.errorText(), row.message) << row.name;
        // The rows share one harness, so the ended session has to give up its admission before the
        // next row's device pairs.
        h.admission.finish(paired.session->traceID(), true);
    }
}

// Follows the microphone gate: PCM is turned down, a new format replaces the open stream, and a
// stop closes it. An epoch that leaves the gate is kept as retired, which lets late packets be
// told from those of an unknown stream.
TEST_F(MicSessionControlTests, MicrophoneStreamsOpenRetireAndStop) {
    PairedSession p(h);
    // A PCM stream is answered with a stop and leaves its epoch retired.
    p.push(format(1, 48'000, false));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::stop).size() == 1; }));
    EXPECT_EQ(p.written(K::stop)[0].reason, std::optional<std::string>("对端不支持ALAC，PCM尚未通过保底验收"));
    EXPECT_EQ(p.session->microphoneGate().retiredEpoch, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(p.session->microphoneGate().epoch);

    p.push(format(5, 44'100));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::codecReady).size() == 1; }));
    // No stop comes first: the new format itself moves the gate from 5 to 6, and 5 replaces 1 as
    // the retired epoch.
    p.push(format(6));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::codecReady).size() == 2; }));
    EXPECT_EQ(p.session->microphoneGate().epoch, std::optional<std::uint64_t>(6));
    EXPECT_EQ(p.session->microphoneGate().retiredEpoch, std::optional<std::uint64_t>(5));
    // Late packets of the retired stream are dropped without a word; the stop of another epoch is ignored.
    p.pushFrame(2, alacMicrophone(5));
    p.push(control(K::stop, 5));
    // Ignored input leaves no reply to wait for, so the checks below mean something only once the
    // session has read it all.
    p.settle();
    EXPECT_FALSE(*p.finished) << p.errorText();
    EXPECT_EQ(h.count("onStop"), 0u);
    EXPECT_EQ(p.session->microphoneGate().epoch, std::optional<std::uint64_t>(6));
    // codecReady for the retired decoder epoch is ignored.
    p.push(control(K::codecReady, 5));
    // Without an epoch the stop applies to the stream that is open, here 6, and the owner is
    // called once.
    p.push(control(K::stop));
    ASSERT_TRUE(h.eventually([&] { return h.count("onStop") == 1; }));
    EXPECT_FALSE(p.session->microphoneGate().epoch);
    EXPECT_EQ(h.statuses.back(), "收到停止麦克风请求，保留设备连接");
    EXPECT_FALSE(*p.finished) << p.errorText();
}

// The microphone has to be stopped before a duplex can start. A start that comes too early is
// dropped without ending the run, so epoch 2 can be asked for again afterwards.
TEST_F(MicSessionControlTests, DuplexControlsFollowTheirEpoch) {
    std::vector<ControlMessage> told;
    PairedSession p(h);
    p.push(format(3));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::codecReady).size() == 1; }));
    // Not applicable while a microphone stream is open: the owner is not told.
    p.push(control(K::duplexStart, 2));
    p.settle();
    EXPECT_FALSE(p.session->duplexEpoch());
    p.push(control(K::stop));
    ASSERT_TRUE(h.eventually([&] { return h.count("onStop") == 1; }));
    p.push(control(K::duplexStart, 2));
    ASSERT_TRUE(h.eventually([&] { return p.session->duplexEpoch() == std::optional<std::uint64_t>(2); }));
    // A stop of another duplex epoch clears nothing; the matching one clears it.
    p.push(control(K::duplexStop, 9));
    p.settle();
    EXPECT_EQ(p.session->duplexEpoch(), std::optional<std::uint64_t>(2));
    p.push(control(K::duplexStop, 2));
    ASSERT_TRUE(h.eventually([&] { return !p.session->duplexEpoch(); }));
    EXPECT_FALSE(*p.finished) << p.errorText();
}

// The receipt says whether the owner's verified stop worked; a stop that fails is answered, not thrown.
TEST_F(MicSessionControlTests, AudioStopIsAnsweredWithAReceipt) {
    // With no owner callback the receipt still reports success, the same as with a callback that
    // returns normally.
    enum class Owner { none, stops, fails };
    for (const Owner owner : {Owner::none, Owner::stops, Owner::fails}) {
        SCOPED_TRACE(static_cast<int>(owner));
        const bool fail = owner == Owner::fails;
        // Set before `PairedSession` is built, because its constructor creates and starts the
        // session.
        h.customizeHandlers = [owner](SessionHandlers& handlers) {
            if (owner == Owner::none) return;
            handlers.onVerifiedAudioStop = [owner]() -> asio::awaitable<void> {
                if (owner == Owner::fails) throw MicError("停止失败");
                // `co_return` makes this lambda a coroutine, so the exception above surfaces when
                // the stop is awaited and not when the handler is called.
                co_return;
            };
        };
        PairedSession p(h);
        p.push(control(K::sessionAudioStop, 12));
        ASSERT_TRUE(h.eventually([&] { return p.written(K::sessionAudioStopped).size() == 1; }));
        const ControlMessage receipt = p.written(K::sessionAudioStopped)[0];
        EXPECT_EQ(receipt.session, std::optional<std::uint64_t>(12));
        EXPECT_EQ(receipt.audioFailed, std::optional<bool>(fail));
        EXPECT_FALSE(*p.finished) << p.errorText();
        h.admission.finish(p.session->traceID(), true);  // leaves the service free for the next row's peer
    }
    h.customizeHandlers = nullptr;
}

// `send` does more than write: a microphone stop also closes the matching local stream, and
// speaker messages are checked against the open speaker epoch before anything goes out.
TEST_F(MicSessionControlTests, OutgoingControlsPrepareTheirKind) {
    PairedSession p(h);
    p.push(format(5));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::codecReady).size() == 1; }));

    // A stop of another epoch leaves the stream open but still reports and writes.
    EXPECT_FALSE(p.send(control(K::stop, 9)));
    EXPECT_EQ(p.session->microphoneGate().epoch, std::optional<std::uint64_t>(5));
    EXPECT_EQ(h.statuses.back(), "发送停止麦克风请求，保留设备连接");
    EXPECT_EQ(p.written(K::stop).size(), 1u);
    // A stop without a session closes the open stream.
    EXPECT_FALSE(p.send(control(K::stop)));
    EXPECT_FALSE(p.session->microphoneGate().epoch);
    EXPECT_FALSE(p.session->rxCodecEpoch());

    // A speaker stop for an epoch that is not open writes nothing and succeeds.
    const std::size_t writes = p.transport->writtenFrames().size();
    // The frame count is compared with one taken just before, because the pairing and the earlier
    // stops have already written frames.
    EXPECT_FALSE(p.send(control(K::speakerStop, 4)));
    EXPECT_EQ(p.transport->writtenFrames().size(), writes);

    // A speaker readiness for an epoch that is not open is refused.
    std::exception_ptr refused = p.send(control(K::speakerReady, 4));
    std::string text;
    try {
        // Only a `MicError` fills `text`; with another type it stays empty and the comparison
        // below fails.
        std::rethrow_exception(refused);
    } catch (const MicError& e) {
        text = e.message();
    } catch (...) {
    }
    EXPECT_EQ(text, "扬声器会话已结束");
}

// Readiness is an exchange: the session adds its codec to the outgoing message, and `send` returns
// once the peer has answered codecReady for the same epoch.
TEST_F(MicSessionControlTests, SpeakerReadinessWaitsForTheCodecConfirmation) {
    PairedSession p(h);
    p.push(speakerStart(4));
    ASSERT_TRUE(h.eventually([&] { return p.session->speakerGate().epoch == std::optional<std::uint64_t>(4); }));
    auto s = p.session;
    auto result = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    // Started as its own task and not through `PairedSession::send`, which would wait for the end
    // of a send that needs a codecReady pushed in the meantime.
    auto body = [s, result, done]() -> asio::awaitable<void> {
        ControlMessage ready = control(K::speakerReady, 4);
        ready.rate = 48'000;
        ready.channels = 2;
        try {
            co_await s->send(ready, 0);
        } catch (...) {
            *result = std::current_exception();
        }
        *done = true;
    };
    platform::Task<void>::start(h.io.get_executor(), std::move(body));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::speakerReady).size() == 1; }));
    const ControlMessage sent = p.written(K::speakerReady)[0];
    // The message was handed over without a codec, so this configuration was filled in by the
    // session.
    ASSERT_TRUE(sent.codec);
    EXPECT_EQ(sent.codec->channels, 2u);
    EXPECT_EQ(sent.codec->codec, ALACBlockDuration(ALACBlockDuration::speakerAligned1280).rawValue());
    EXPECT_FALSE(*done);
    p.push(control(K::codecReady, 4));
    ASSERT_TRUE(h.eventually([&] { return *done; }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(p.session->confirmedCodecEpoch(), std::optional<std::uint64_t>(4));

    // Without a confirmation the readiness fails after 2 s and its pipelines are already stopped.
    p.push(control(K::speakerStop, 4));
    // The old epoch has to be closed before the next start, because a second speakerStart while
    // one is open ends the run.
    ASSERT_TRUE(h.eventually([&] { return !p.session->speakerGate().epoch; }));
    p.push(speakerStart(6));
    ASSERT_TRUE(h.eventually([&] { return p.session->speakerGate().epoch == std::optional<std::uint64_t>(6); }));
    *done = false;
    auto unconfirmed = [s, result, done]() -> asio::awaitable<void> {
        try {
            co_await s->send(control(K::speakerReady, 6), 0);
        } catch (...) {
            *result = std::current_exception();
        }
        *done = true;
    };
    // Read before the task starts, so the whole wait is measured: on the harness clock the failure
    // has to fall between 2 s and 2.1 s after this instant.
    const Instant asked = h.clock.now();
    platform::Task<void>::start(h.io.get_executor(), std::move(unconfirmed));
    ASSERT_TRUE(h.holdsBetween([&] { return *done; }, asked, Duration::seconds(2), Duration::milliseconds(2'100),
                               Duration::milliseconds(20)));
    std::string text;
    try {
        std::rethrow_exception(*result);
    } catch (const MicError& e) {
        text = e.message();
    } catch (...) {
    }
    EXPECT_EQ(text, "ALAC解码配置未确认");
    EXPECT_FALSE(p.session->txCodecEpoch());

    // The speaker stream ends and a microphone stream opens and stops; the phone's late confirmation of speaker
    // epoch 6 is still stale, not a protocol fault.
    p.push(control(K::speakerStop, 6));
    ASSERT_TRUE(h.eventually([&] { return !p.session->speakerGate().epoch; }));
    // The baseline is needed because `written` returns the confirmations of the whole run.
    const std::size_t confirmations = p.written(K::codecReady).size();
    p.push(format(3));
    ASSERT_TRUE(h.eventually([&] { return p.written(K::codecReady).size() == confirmations + 1; }));
    p.push(control(K::stop));
    ASSERT_TRUE(h.eventually([&] { return h.count("onStop") == 1; }));
    // Epochs 6 and 3 were both in use during this run, so their late confirmations are ignored. An
    // epoch never configured, like 8 in the refusal table, ends the run.
    p.push(control(K::codecReady, 6));
    p.push(control(K::codecReady, 3));
    p.settle();
    EXPECT_FALSE(*p.finished) << p.errorText();
}

TEST_F(MicSessionControlTests, SendAfterTheEndIsRefusedAsClosed) {
    PairedSession p(h);
    // Pushing no bytes ends the run. A send after that fails with the closed message and not with
    // the error of some earlier step.
    p.transport->push({});
    ASSERT_TRUE(h.eventually([&] { return *p.finished; }));
    std::exception_ptr failure = p.send(control(K::approve));
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const MicError& e) {
        text = e.message();
    } catch (...) {
    }
    EXPECT_EQ(text, "连接已关闭");
}

// The refusal ends the run with an exception, yet the trace of the control must still be closed by
// exactly one end record, marked as rejected.
TEST_F(MicSessionControlTests, RefusedControlLeavesOneRejectedTrace) {
    PairedSession p(h);
    p.push(control(K::admissionResult));
    ASSERT_TRUE(h.eventually([&] { return *p.finished; }));
    const auto ends = h.tracesOf("transport.control", "receive.end.admissionResult");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends.front().outcome, StateTraceOutcome::rejected);
    EXPECT_EQ(ends.front().reason, "controlRejected");
    EXPECT_EQ(ends.front().frequency, StateTraceFrequency::control);
    // Outside verbose mode, a format writes neither of its records.
    EXPECT_TRUE(h.tracesOf("transport.control", "receive.request.format").empty());
}

// With tracing off not even a verbose run's refusals reach the trace: every site tests the gate first.
TEST_F(MicSessionControlTests, TracingOffLeavesNoTraceEvenWhenVerbose) {
    // Both switches are set before pairing, so records written during the handshake would be
    // caught as well.
    h.tracingOn = false;
    h.verboseTraces = true;
    PairedSession p(h);
    p.push(control(K::admissionResult));
    ASSERT_TRUE(h.eventually([&] { return *p.finished; }));
    // The lock keeps the list from changing while it is read. Each record found fails the test
    // with its machine and event, which points to the place that wrote it.
    std::lock_guard lock(h.traceMutex);
    for (const auto& record : h.traces) ADD_FAILURE() << record.machine << " " << record.event;
}

} // namespace
} // namespace jorvale
