// The speaker capture against an audio server in this process (real IO threads, real sockets) with the
// speaker driver and the probe device loaded from their bundles: start and stop failures, reads and their
// errors, expiry, the status line, the hand-off timeline, the trial bridge's handshake and the tap
// acquisition.
#include "Apps/macOS/Audio/SharedSpeakerBridge.h"
#include "Apps/macOS/Audio/SpeakerCaptureWakeTimer.h"
#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using platform::AudioHardwareClient;
using platform::audioserver::Fault;

// The faults injected for the speaker are aimed at this UID; the bridge tests aim theirs at the
// probe device's UID.
constexpr const char* kSpeakerUID = "com.jorvale.speaker.device";

// Polls `done` every 5 ms from the calling thread. A predicate with side effects, such as one that
// reads from the capture, therefore runs many times, and a slow predicate can stretch the wait
// past `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more try after the deadline, so the predicate is asked at least once, even with a limit
    // of zero or when the last sleep ran past the deadline.
    return done();
}

// An audio server in this process with the speaker driver (and, when asked, the probe device).
class SpeakerHost {
public:
    // The bundles are linked into the plug-in folder before the server starts on it. Without
    // drivers the folder still exists but is empty, which gives a running server that has no
    // speaker device.
    explicit SpeakerHost(bool withDrivers = true) {
        const auto plugins = folder_.path() / "PlugIns";
        std::filesystem::create_directories(plugins);
        if (withDrivers) {
            std::filesystem::create_directory_symlink(JORVALE_TEST_SPEAKER_DRIVER_BUNDLE, plugins / "TevraSpeaker.driver");
            std::filesystem::create_directory_symlink(JORVALE_TEST_SPEAKER_PROBE_BUNDLE, plugins / "SpeakerProbe.driver");
        }
        platform::AudioServer::Config config;
        // Socket, plug-ins, storage and defaults lie in this host's own temporary folder, so hosts
        // made one after another share no state.
        config.socketPath = folder_.path() / "run" / "audio.sock";
        config.plugInDirectory = plugins;
        config.storageDirectory = folder_.path() / "storage";
        server_ = std::make_unique<platform::AudioServer>(config);
        server_->start();
        AudioHardwareClient::Options options;
        options.socketPath = config.socketPath.string();
        // The server above is already running, so the client is told not to start one and just
        // connects to its socket.
        options.startServer = false;
        client_ = std::make_unique<AudioHardwareClient>(options);
        defaults_ = std::make_unique<platform::UserDefaults>("capture-test", folder_.path() / "defaults");
        // Source frames are on for every host; the status line test switches them off again for
        // its first round.
        defaults_->setBool("enableSpeakerCaptureSourceFrames", true);
    }
    // The client goes while its server still runs, and the server stops after that. The folder is
    // the first member and so is destroyed last, when nothing uses its socket or storage.
    ~SpeakerHost() {
        client_.reset();
        server_->stop();
    }
    AudioHardwareClient& client() { return *client_; }
    platform::UserDefaults& defaults() { return *defaults_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // Hands out plain pointers to objects the host owns, so the host must outlive each capture
    // made from them. The tests declare the host before the capture for that reason.
    VirtualSpeakerCapture::Dependencies dependencies() {
        VirtualSpeakerCapture::Dependencies d;
        d.hardware = client_.get();
        d.defaults = defaults_.get();
        return d;
    }
    // Gives 0 when no such device exists, which the bridge fixture checks before it goes on.
    AudioObjectID device(const char* uid = kSpeakerUID) { return client_->deviceForUID(uid); }

private:
    testing::TempFolder folder_;
    std::unique_ptr<platform::AudioServer> server_;
    std::unique_ptr<AudioHardwareClient> client_;
    std::unique_ptr<platform::UserDefaults> defaults_;
};

// Covers three ways a start can end badly: no device at all, a device whose configuration change
// never happens, and a stop that comes while the start is still waiting.
TEST(VirtualSpeakerCaptureTests, StartFailsWithTheUsersTextWhenTheDeviceCannotServe) {
    {
        SpeakerHost host(false);
        testing::IOThread io;
        auto capture = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
        EXPECT_EQ(io.outcome(capture->start(false, false)), "未找到虚拟扬声器，请安装 TevraSpeaker.driver");
    }
    SpeakerHost host;
    // The fault stays in force to the end of the test, so the second capture's start hangs in the
    // same rate polls as the first one's.
    Fault never;
    never.kind = Fault::Kind::configurationNever;
    never.target = kSpeakerUID;
    ASSERT_EQ(host.client().injectFault(never), 0);
    testing::IOThread io;
    auto capture = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(io.outcome(capture->start(false, false)), "扬声器采样率切换超时");
    // A lower bound alone: it shows that the start kept polling for the new rate for a while and
    // did not give up at the first wrong answer.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 450ms);

    // A stop during the rate polls ends the start with a cancellation. A fresh capture knows its device only
    // once its start found it; the start then polls the rate until the stop.
    auto polling = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
    EXPECT_EQ(io.await(polling->status()).device, 0u);
    // The start runs on the io thread while this thread watches the status, which is what lets the
    // stop arrive in the middle of it.
    auto running = io.start(polling->start(false, false));
    ASSERT_TRUE(eventually([&] { return io.await(polling->status()).device != 0; }));
    EXPECT_EQ(io.outcome(polling->stop()), "ok");
    // The stop itself succeeds; it is the interrupted start that reports the cancellation, not the
    // timeout text of the first capture.
    EXPECT_EQ(running.get(), "cancelled");
}

// A stop that cannot remove its IO proc must fail and keep its queue, since a proc that is still
// registered may still be using it. A later stop then finishes the job.
TEST(VirtualSpeakerCaptureTests, AnIOProcThatCannotBeDestroyedKeepsTheCaptureUntilALaterStop) {
    SpeakerHost host;
    testing::IOThread io;
    auto capture = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
    ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
    Fault fails;
    fails.kind = Fault::Kind::ioProcDestroyFails;
    fails.target = kSpeakerUID;
    fails.status = kAudioHardwareIllegalOperationError;
    ASSERT_EQ(host.client().injectFault(fails), 0);
    // The text carries both statuses: stopping the proc gave 0, and only the destroy failed, with
    // the status set in the fault.
    EXPECT_EQ(io.outcome(capture->stop()),
              "扬声器采集回调仍待注销（stop 0，destroy " + std::to_string(kAudioHardwareIllegalOperationError) +
                  "），请重试恢复");
    EXPECT_TRUE(io.await(capture->probe()).hasQueue);
    // The fault has to go before the retry, or the second stop would meet the same destroy error.
    ASSERT_EQ(host.client().clearFaults(), 0);
    EXPECT_EQ(io.outcome(capture->stop()), "ok");
    EXPECT_FALSE(io.await(capture->probe()).hasQueue);
}

// Folds a read into one string so that results and errors compare alike: "wait", "read" for every
// other kind, or the text of a MicError. Other exceptions pass through. The capture is taken by
// value, so the coroutine keeps it alive until it ends.
asio::awaitable<std::string> readMessage(std::shared_ptr<VirtualSpeakerCapture> capture, std::uint32_t frames,
                                         bool gaps) {
    try {
        auto r = co_await capture->readForSend(frames, gaps, false, AudioCaptureRetry::Window::short_, false);
        co_return r.kind == SpeakerCaptureRead::Kind::wait ? "wait" : "read";
    } catch (const MicError& e) {
        co_return e.message();
    }
}

TEST(VirtualSpeakerCaptureTests, ReadsCheckTheBlockSizeTheBacklogAndTheEnd) {
    SpeakerHost host;
    testing::IOThread io;
    auto capture = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
    ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
    ASSERT_EQ(io.outcome(capture->discard()), "ok");
    // The two sizes just outside the range are refused and 3,840 frames is accepted, which is 80
    // ms at 48 kHz. The third check excludes just the size error, because whether enough frames
    // have arrived by then depends on timing.
    EXPECT_EQ(io.await(readMessage(capture, 0, true)), "不支持的扬声器采集块长");
    EXPECT_EQ(io.await(readMessage(capture, 3841, true)), "不支持的扬声器采集块长");
    EXPECT_NE(io.await(readMessage(capture, 3840, true)), "不支持的扬声器采集块长");

    // Nothing read for longer than the queue holds: it overflowed, and what it holds has expired. The queue
    // holds 80 ms and keeps its oldest samples when full, so once it has dropped 20 ms more, what it holds was
    // captured over 80 ms ago.
    ASSERT_EQ(io.outcome(capture->discard()), "ok");
    // The drop counter counts samples, not frames: 20 ms at 48 kHz is 960 frames, times 2 channels
    // gives 1,920 samples.
    constexpr std::uint64_t kTwentyMillisecondsOfSamples = 960 * 2;
    ASSERT_TRUE(eventually([&] { return io.await(capture->status()).droppedSamples >= kTwentyMillisecondsOfSamples; }));
    // With gaps not allowed, the overflow is an error. It does not end the capture, though: the
    // reads that follow use the same one without a new start.
    EXPECT_EQ(io.await(readMessage(capture, 480, false)), "扬声器采集积压超过 80 ms，已停止");
    // With the last argument true, the read reports the expiry as a result of its own together
    // with the number of frames lost. The block reads below pass false and poll until a block
    // comes.
    auto expired =
        io.await(capture->readForSend(480, true, false, AudioCaptureRetry::Window::short_, true));
    EXPECT_EQ(expired.kind, SpeakerCaptureRead::Kind::expired);
    EXPECT_GT(expired.expiredFrames, 0u);
    // With gaps allowed, a block after an overflow says how much was lost before it.
    auto readBlock = [&] {
        SpeakerCaptureRead next;
        eventually([&] {
            next = io.await(capture->readForSend(480, true, false, AudioCaptureRetry::Window::short_, false));
            return next.kind == SpeakerCaptureRead::Kind::block;
        });
        return next;
    };
    auto first = readBlock();
    ASSERT_EQ(first.kind, SpeakerCaptureRead::Kind::block);
    // The queue overflows again after that read.
    const std::uint64_t droppedBefore = io.await(capture->status()).droppedSamples;
    // This waits for a rise over the count taken after the first block, so the loss looked for
    // below cannot be the overflow from before that read.
    ASSERT_TRUE(eventually([&] { return io.await(capture->status()).droppedSamples > droppedBefore; }));
    std::uint64_t lost = 0;
    // The queue keeps its oldest frames, so the gap lies behind what it already held, up to 3,840
    // frames or 8 blocks of 480. The loss is reported by the first block after the gap, hence a
    // loop and not a single read. Its 40 blocks cover 19,200 frames, five times the queue.
    for (int i = 0; i < 40 && lost == 0; ++i) lost = readBlock().captured.droppedBefore;
    EXPECT_GT(lost, 0u);

    ASSERT_EQ(io.outcome(capture->stop()), "ok");
    // The block size is valid here, so the text can come only from the stopped state.
    EXPECT_EQ(io.await(readMessage(capture, 480, true)), "扬声器采集已结束");
}

// Runs with source frames off and then on. The setting goes into the defaults before the capture
// is created, and each round has a host of its own, so nothing carries over.
TEST(VirtualSpeakerCaptureTests, StatusLineNamesTheDeviceInputFrameOnlyWithAClock) {
    for (bool positioned : {false, true}) {
        SCOPED_TRACE(positioned);
        SpeakerHost host;
        host.defaults().setBool("enableSpeakerCaptureSourceFrames", positioned);
        testing::IOThread io;
        auto capture = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
        ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
        ASSERT_EQ(io.outcome(capture->discard()), "ok");
        const std::string line = io.await(capture->diagnostics());
        // A search backwards from position 0 can match only at the start, so this checks that the
        // line begins with the field.
        EXPECT_EQ(line.rfind("IOBufferFrames=", 0), 0u) << line;
        EXPECT_NE(line.find(" callbackFrames="), std::string::npos);
        EXPECT_NE(line.find(" status=0 queueFrames="), std::string::npos);
        const std::string tail = positioned ? " nextDeviceInputFrame=unavailable" : " preparationDropped=";
        EXPECT_NE(line.find(tail), std::string::npos) << line;
        // Without source frames the field must be absent altogether; "unavailable" is what it says
        // when they are on but no frame is known.
        if (!positioned) {
            EXPECT_EQ(line.find("nextDeviceInputFrame"), std::string::npos);
        }
        ASSERT_EQ(io.outcome(capture->stop()), "ok");
    }
}

// Like readMessage, turns both outcomes into a string: "lookback 512" for a timeline that was
// granted, or the text of the error.
asio::awaitable<std::string> timelineMessage(std::shared_ptr<VirtualSpeakerCapture> capture, std::uint32_t lookback) {
    try {
        auto t = co_await capture->handoffTimeline(lookback);
        co_return "lookback " + std::to_string(t.inputLookbackFrames);
    } catch (const MicError& e) {
        co_return e.message();
    }
}

// A lookback is accepted only if it can be checked against the running device. Not started, a
// value that does not match and a latency that cannot be read all give the same error text.
TEST(VirtualSpeakerCaptureTests, HandoffTimelineRequiresTheDevicesInputLatency) {
    SpeakerHost host;
    testing::IOThread io;
    auto capture = VirtualSpeakerCapture::create(io.executor(), {}, host.dependencies());
    EXPECT_EQ(io.await(timelineMessage(capture, 512)), "扬声器采集的输入回看无法核对"); // not started
    ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
    EXPECT_EQ(io.await(timelineMessage(capture, 512)), "lookback 512");
    EXPECT_EQ(io.await(timelineMessage(capture, 256)), "扬声器采集的输入回看无法核对");
    // The same call with 512 succeeded a moment ago, so the refusal under this fault shows that
    // the latency is read again on each call and not remembered from the earlier one.
    Fault latency;
    latency.kind = Fault::Kind::propertyStatus;
    latency.target = kSpeakerUID;
    latency.selector = kAudioDevicePropertyLatency;
    ASSERT_EQ(host.client().injectFault(latency), 0);
    EXPECT_EQ(io.await(timelineMessage(capture, 512)), "扬声器采集的输入回看无法核对");
    ASSERT_EQ(io.outcome(capture->stop()), "ok");
}

// ---------------------------------------------------------------------------------------------------
// The trial bridge against a broker stand-in in this process

struct BrokerScript {
    // The defaults together describe a handshake that succeeds: a challenge of 48 characters and
    // one nonzero generation in both replies. The tests fill the fields by position, so their
    // order matters.
    std::size_t challengeLength = 48;
    std::uint64_t generation = 9;
    // Sent with the ring. It must equal the generation of the arm reply, or the bridge gives no
    // lease.
    std::uint64_t attachGeneration = 9;
    // Slept after the arm request has been read, so the connection is already counted while the
    // client waits for its answer.
    std::chrono::milliseconds armDelay{0};
};

// Listens on a Unix socket and answers from one thread, one connection after another. An arm
// request gets a challenge and a generation; the request after it gets a generation and the
// descriptor of a new ring.
class FakeBroker {
public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread reaches its first poll.
    FakeBroker(const std::filesystem::path& path, BrokerScript script) : path_(path), script_(script) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts as zeros and the copy leaves its last byte alone, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { run(); });
    }
    // The thread looks at the flag between connections, at least every 20 ms while idle, so the
    // join returns once an open connection has been closed by its peer. The path is unlinked so
    // that the next broker in the same test can bind it again.
    ~FakeBroker() {
        exit_ = true;
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    // Counts accepted connections, not requests: a full handshake on one connection counts as 1.
    int connections() const { return connections_.load(); }

private:
    // A message is a length of four bytes, lowest byte first, followed by the JSON text. A body of
    // 300 bytes (0x12C) starts with 2C 01 00 00. A passFD of -1 sends no descriptor.
    static bool send(int fd, const nlohmann::json& m, int passFD) {
        const std::string body = m.dump();
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
        frame += body;
        return jorvale::platform::audioserver::sendPacket(fd, frame, passFD);
    }
    void run() {
        while (!exit_) {
            // The short timeout is what lets the loop notice the exit flag when nobody connects.
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            for (;;) {
                std::uint8_t header[4];
                // MSG_WAITALL waits for the full header, as a stream may deliver it in pieces.
                // Anything shorter means that the peer closed or failed, and ends this connection.
                if (::recv(fd, header, 4, MSG_WAITALL) != 4) break;
                // Puts the length together in the byte order send() uses: 2C 01 00 gives 0x2C +
                // 0x01 * 256 = 300.
                const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16);
                std::string body(size, '\0');
                if (::recv(fd, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) break;
                auto request = nlohmann::json::parse(body);
                if (request["action"] == "arm") {
                    std::this_thread::sleep_for(script_.armDelay);
                    send(fd, {{"status", "ok"}, {"challenge", std::string(script_.challengeLength, 'c')},
                              {"generation", script_.generation}},
                         -1);
                } else {
                    // Sealing has to be allowed at creation, or adding seals later fails. The size
                    // is set first, because the seals then forbid both shrinking and growing, so a
                    // mapping of the ring cannot lose its pages.
                    int memfd = ::memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                    (void)::ftruncate(memfd, JV_SHARED_PCM_RING_BYTES);
                    ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
                    // The receiver gets a descriptor of its own, so closing this one afterwards
                    // leaves the ring open on the other side.
                    send(fd, {{"status", "ok"}, {"generation", script_.attachGeneration}}, memfd);
                    ::close(memfd);
                }
            }
            ::close(fd);
        }
    }

    std::filesystem::path path_;
    BrokerScript script_;
    int listener_ = -1;
    // Written by the test's thread and read by the broker's; the connection count goes the other
    // way.
    std::atomic<bool> exit_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Turns an empty lease into an error, so that "ok" from a task started in the background proves
// that there was a lease. The probe and the requirement are copied into the coroutine; the client
// must outlive it.
asio::awaitable<void> acquireOrFail(AudioObjectID probe, std::string requirement, AudioHardwareClient* client) {
    auto lease = co_await SharedSpeakerBridge::acquire(probe, requirement, *client,
                                                       platform::SystemContinuousClock::shared());
    if (!lease) throw MicError("no lease");
}

// Gives each bridge test a server with both drivers, a socket path for its broker, published
// through the environment, and the probe device running at 48 kHz.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = host_.folder() / "broker.sock";
        ::setenv("JORVALE_SPEAKER_BROKER_SOCKET", broker_.c_str(), 1);
        // The broker runs inside this process, so the requirement that it satisfies is built from
        // the hash of the test's own executable.
        requirement_ = *speakerbridge::requirementForHash(speakerbridge::codeHashOfFile("/proc/self/exe"));
        probe_ = host_.device(kSpeakerProbeDeviceUID);
        ASSERT_NE(probe_, 0u);
        double rate = 48000;
        AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(host_.client().setPropertyData(probe_, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
        // A set that returns 0 only means that the change was accepted, so the setup waits until
        // the device reports the rate. The player below computes its periods from 48,000.
        ASSERT_TRUE(eventually([&] {
            double r = 0;
            std::uint32_t size = sizeof r;
            return host_.client().getPropertyData(probe_, &nsrt, 0, nullptr, &size, &r) == 0 && r == 48000;
        }));
    }
    // The variable belongs to the whole process, so it is removed before other tests run.
    void TearDown() override { ::unsetenv("JORVALE_SPEAKER_BROKER_SOCKET"); }

    // Runs the acquisition on the io thread and blocks this thread until it ends. An empty
    // reference means that no lease was given.
    SharedSpeakerPCMLeaseRef acquire(const std::string& requirement) {
        return io_.await(SharedSpeakerBridge::acquire(probe_, requirement, host_.client(),
                                                      platform::SystemContinuousClock::shared()));
    }

    // Declared first and so destroyed last: the io thread is gone before the client and the server
    // are.
    SpeakerHost host_;
    testing::IOThread io_;
    std::filesystem::path broker_;
    std::string requirement_;
    AudioObjectID probe_ = 0;
};

TEST_F(BridgeTest, HandshakeGrantsTheChallengeToTheProbeAndLeasesASealedRing) {
    // An empty script means the defaults, a handshake with nothing wrong in it.
    FakeBroker broker(broker_, {});
    auto lease = acquire(requirement_);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->generation, 9u);
    EXPECT_GE(lease->fd, 0);
    // The descriptor and the generation from the lease must be enough to open the ring as a
    // capture input.
    auto input = SharedSpeakerCaptureInput::open(lease->fd, lease->generation, platform::SystemContinuousClock::shared());
    EXPECT_TRUE(input);
    // The probe holds the grant.
    AudioObjectPropertyAddress grant{kSpeakerProbeGrantSelector, kAudioObjectPropertyScopeGlobal, 0};
    JVStringRef text = nullptr;
    std::uint32_t size = sizeof text;
    ASSERT_EQ(host_.client().getPropertyData(probe_, &grant, 0, nullptr, &size, &text), 0);
    // The text carries its own length. It is copied into a std::string before the release below,
    // because the caller owns the returned reference and must not use it afterwards.
    auto json = nlohmann::json::parse(std::string(text->utf8, text->byteCount));
    jv_string_release(text);
    EXPECT_EQ(json["device"], kSpeakerProbeDeviceUID);
    // The challenge the probe holds is the very one the broker sent, 48 times 'c'.
    EXPECT_EQ(json["challenge"], std::string(48, 'c'));
}

// A broker that misbehaves costs the caller only the lease: the acquisition returns empty and does
// not throw.
TEST_F(BridgeTest, AnyHandshakeFaultGivesNoLeaseAndNoError) {
    struct Case {
        const char* name;
        BrokerScript script;
    };
    // The values are the challenge length, the arm generation, the attach generation and the
    // delay. Lengths 47 and 49 lie on either side of the accepted 48. In the zero case both
    // generations agree, so it is the zero that is refused and not a mismatch.
    const Case cases[] = {
        {"challenge of 47", {47, 9, 9, 0ms}},
        {"challenge of 49", {49, 9, 9, 0ms}},
        {"generation 0", {48, 0, 0, 0ms}},
        {"attach of another generation", {48, 9, 10, 0ms}},
        {"arm answered after 700 ms", {48, 9, 9, 700ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(broker_, c.script);
        EXPECT_FALSE(acquire(requirement_));
        // The broker was reached, so the refusal came from the handshake, and there was no second
        // try. In the 700 ms case the caller has given up while the worker may still be waiting,
        // hence the wait below.
        EXPECT_EQ(broker.connections(), 1);
        // The next acquisition may run once the worker is done.
        ASSERT_TRUE(eventually([] { return !SharedSpeakerBridge::openInFlight(); }));
    }
}

// Two refusals that come from the client's side although the broker's script has no fault. The
// connection count is checked for the second one, where the probe is busy.
TEST_F(BridgeTest, BrokerOfAnotherExecutableOrABusyProbeIsNeverUsed) {
    FakeBroker broker(broker_, {});
    EXPECT_FALSE(acquire("cdhash H\"0000000000000000000000000000000000000000\""));
    // The probe as the default output: the broker is never contacted.
    AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(host_.client().setPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, sizeof probe_, &probe_), 0);
    // The first acquisition's worker must be finished before the count is taken. Otherwise a late
    // connection of its own could be counted against the second, or the second could be refused
    // merely because one is still in flight.
    ASSERT_TRUE(eventually([] { return !SharedSpeakerBridge::openInFlight(); }));
    const int before = broker.connections();
    EXPECT_FALSE(acquire(requirement_));
    EXPECT_EQ(broker.connections(), before);
}

// The arm delay of 300 ms holds the first acquisition in flight. Waiting for its connection makes
// sure that it has begun before the second one is tried.
TEST_F(BridgeTest, ASecondAcquisitionWhileOneRunsReturnsNoneAtOnce) {
    FakeBroker broker(broker_, {48, 9, 9, 300ms});
    auto first = io_.start(acquireOrFail(probe_, requirement_, &host_.client()));
    ASSERT_TRUE(eventually([&] { return broker.connections() == 1; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(acquire(requirement_));
    // Well under the 300 ms of the arm delay, so the second caller cannot have waited for the
    // first. The first still gets its lease.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_EQ(first.get(), "ok");
}

// A promotion that fails its check is not an error for the caller: both rounds expect "ok", and
// only the hand-off flag tells them apart.
TEST_F(BridgeTest, ARingIsPromotedOnlyWhenTheProbesInputLatencyChecksOut) {
    for (bool latencyFails : {false, true}) {
        SCOPED_TRACE(latencyFails);
        // An acquisition from the round before would make this one return without a ring.
        ASSERT_TRUE(eventually([] { return !SharedSpeakerBridge::openInFlight(); }));
        FakeBroker broker(broker_, {});
        host_.defaults().setBool("enableSpeakerSharedBridgeTrial", true);
        // The requirement begins with cdhash H" which is 9 characters, so the 40 characters from
        // position 9 are the bare hash that the setting wants.
        host_.defaults().setString("speakerSharedBridgeBrokerCDHash", requirement_.substr(9, 40));
        auto configuration =
            SharedSpeakerBridge::makeSenderConfiguration(host_.defaults(), io_.executor(), host_.dependencies());
        auto capture = std::dynamic_pointer_cast<VirtualSpeakerCapture>(configuration.captureFactory());
        ASSERT_EQ(io_.outcome(capture->start(false, true)), "ok");
        // Injected after the start, so that the start runs undisturbed and the promotion is the
        // step that meets the unreadable latency.
        if (latencyFails) {
            Fault latency;
            latency.kind = Fault::Kind::propertyStatus;
            latency.target = kSpeakerProbeDeviceUID;
            latency.selector = kAudioDevicePropertyLatency;
            ASSERT_EQ(host_.client().injectFault(latency), 0);
        }
        ASSERT_EQ(io_.outcome(capture->promotePreparedSharedPCM()), "ok");
        EXPECT_EQ(io_.await(capture->probe()).sharedHandoffActive, !latencyFails);
        ASSERT_EQ(host_.client().clearFaults(), 0);
        ASSERT_EQ(io_.outcome(capture->stop()), "ok");
    }
}

// A player in this process on the probe device: frame n of the output carries n + 1 on the left. It is also
// the witness of the machine's load on the device's cycles. It counts the jumps of the device's timelines:
// when the server's IO thread falls behind it skips the lost cycles (as after a hardware overload), and the
// capture then rightly refuses frames across the jump. And it counts its own stalls (more than one and a
// half periods between two of its cycles): a proc of this process held up that long is close to the point
// where the client skips the cycles it can no longer deliver in time, which the capture's proc, on a thread
// of its own, meets in the same way.
struct ProbePlayer {
    // The output frame after the last one written; 0 stands for no cycle yet, so the first cycle
    // cannot count as a jump.
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> inputEnd{0}; // the device input frame after the latest one delivered
    std::atomic<std::uint64_t> jumps{0};
    std::atomic<std::uint64_t> stalls{0};
    std::chrono::steady_clock::time_point lastCycle; // the proc's thread only
    // Called once per device cycle. It checks its own timing first, then follows the input
    // timeline, then fills the output, so a cycle without output still moves the input's end
    // forward.
    static OSStatus io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                       AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
        auto* self = static_cast<ProbePlayer*>(data);
        const auto now = std::chrono::steady_clock::now();
        if (out != nullptr && out->mNumberBuffers > 0) {
            // A frame is two floats, 8 bytes. A buffer of 4,096 bytes is 512 frames, or about
            // 10.67 ms, so a gap of more than 16 ms counts as a stall. The 64-bit product is
            // needed, as 512 * 1,000,000,000 does not fit in 32 bits.
            const auto period = std::chrono::nanoseconds(std::int64_t{out->mBuffers[0].mDataByteSize / 8} * 1'000'000'000 / 48'000);
            // A default time point means that there was no earlier cycle to measure from.
            if (self->lastCycle != std::chrono::steady_clock::time_point{} && now - self->lastCycle > period * 3 / 2) {
                self->stalls.fetch_add(1, std::memory_order_relaxed);
            }
        }
        self->lastCycle = now;
        // A negative sample time is skipped, since the conversion to an unsigned frame number
        // needs a value from 0 up.
        if (in != nullptr && in->mNumberBuffers > 0 && inputTime != nullptr && inputTime->mSampleTime >= 0) {
            const auto start = static_cast<std::uint64_t>(inputTime->mSampleTime);
            const std::uint64_t previous = self->inputEnd.load(std::memory_order_relaxed);
            // On an unbroken timeline each buffer starts exactly where the last one ended; any
            // other start is a jump.
            if (previous != 0 && start != previous) self->jumps.fetch_add(1, std::memory_order_relaxed);
            self->inputEnd.store(start + in->mBuffers[0].mDataByteSize / 8, std::memory_order_release);
        }
        if (out == nullptr || out->mNumberBuffers == 0 || out->mBuffers[0].mData == nullptr) return 0;
        auto* samples = static_cast<float*>(out->mBuffers[0].mData);
        const auto first = static_cast<std::uint64_t>(outputTime->mSampleTime);
        const std::uint32_t frames = out->mBuffers[0].mDataByteSize / 8;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The left channel runs from 1 to 65,536 and starts over: frame 65,535 carries 65,536
            // and frame 65,536 carries 1. It is never 0, so it differs from silence, and a float
            // holds each of these values exactly.
            samples[2 * i] = static_cast<float>((first + i) % 65536 + 1);
            samples[2 * i + 1] = 0.5f;
        }
        const std::uint64_t previous = self->written.load(std::memory_order_relaxed);
        // Input and output jumps share one counter, so one skipped cycle may add two. The test
        // asks only whether the count changed.
        if (previous != 0 && first != previous) self->jumps.fetch_add(1, std::memory_order_relaxed);
        self->written.store(first + frames, std::memory_order_release);
        return 0;
    }
};

// Text for failure messages. The device frame and the first sample are left out when the read has
// none.
std::string describe(const SpeakerCaptureRead& read) {
    std::string text = "kind " + std::to_string(static_cast<int>(read.kind));
    if (read.captured.deviceInputFrame) text += ", device frame " + std::to_string(*read.captured.deviceInputFrame);
    if (!read.captured.samples.empty()) text += ", first sample " + std::to_string(read.captured.samples[0]);
    text += ", wait " + std::to_string(read.waitFor.toNanoseconds()) + " ns";
    return text;
}

// What the two reads of the stalled ring must give: empty when they did, else what they gave instead.
std::string stalledRingFailure(bool readyFallback, std::uint64_t source, const SpeakerCaptureRead& first,
                               const SpeakerCaptureRead& second, const VirtualSpeakerCapture::Probe& probe) {
    // A ring frame maps to the device input frame 512 later. With a source of 20,000, the first
    // block must report device frame 20,512. A block without a device frame compares unequal and
    // fails too.
    if (first.kind != SpeakerCaptureRead::Kind::block || first.captured.deviceInputFrame != source + 512) {
        return "the first read gave " + describe(first) + ", not the block at device frame " +
               std::to_string(source + 512);
    }
    // The second block has to follow the first without a gap, now from the device input. With a
    // source of 20,000 that is device frame 20,992, and its first sample is 20,480 + 1 = 20,481.
    // The sample value shows which frame really came, apart from the reported position.
    if (readyFallback) {
        if (second.kind != SpeakerCaptureRead::Kind::block || !probe.continuing ||
            second.captured.deviceInputFrame != source + 480 + 512 || second.captured.samples.empty() ||
            second.captured.samples[0] != static_cast<float>((source + 480) % 65536 + 1)) {
            return "the second read gave " + describe(second) + (probe.continuing ? "" : ", not continuing") +
                   ", not the device input's block at device frame " + std::to_string(source + 480 + 512) +
                   " starting with " + std::to_string((source + 480) % 65536 + 1);
        }
    } else if (second.kind != SpeakerCaptureRead::Kind::wait || second.waitFor > Duration::milliseconds(32) ||
               !probe.sharedHandoffActive) {
        return "the second read gave " + describe(second) + (probe.sharedHandoffActive ? "" : ", hand-off ended") +
               ", not a wait of at most 32 ms with the hand-off still active";
    }
    return "";
}

TEST_F(BridgeTest, StalledRingRetiresAtOnceWhenTheDeviceInputIsReadyAndReadyFallbackIsOn) {
    ProbePlayer player;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(host_.client().createIOProcID(probe_, &ProbePlayer::io, &player, &proc), 0);
    // Every way out of the test (a failed assertion included) stops the player and the capture, so no
    // proc of theirs posts work onto the test's queue once it is gone.
    std::shared_ptr<VirtualSpeakerCapture> capture;
    // Declared after the player and the capture, so it runs before either is destroyed. The
    // capture is stopped first and the player's proc is removed after it.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        if (capture) (void)io_.outcome(capture->stop());
        capture.reset();
        host_.client().stopIOProc(probe_, proc);
        host_.client().destroyIOProcID(probe_, proc);
    }};
    ASSERT_EQ(host_.client().startIOProc(probe_, proc), 0);
    for (bool readyFallback : {true, false}) {
        SCOPED_TRACE(readyFallback);
        // An attempt is made again only when the machine disturbed it: a jump of the device's timeline or a
        // stalled cycle, or this thread held up past the windows the capture honours (the device input's
        // queue full, frames older than the capture keeps them, the stall window over). An undisturbed
        // attempt must give exactly the expected reads.
        std::string failure;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 5) << "every attempt was disturbed by the machine's load; the last gave: " << failure;
            // The counters run on for the whole test, so an attempt compares its own before and
            // after instead of testing for zero.
            const std::uint64_t disturbancesBefore = player.jumps.load() + player.stalls.load();
            int fd = ::memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            ASSERT_EQ(::ftruncate(fd, JV_SHARED_PCM_RING_BYTES), 0);
            ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
            auto* ring = static_cast<JVSharedPCMRing*>(
                ::mmap(nullptr, JV_SHARED_PCM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            // Unmaps and closes at the end of each attempt, also when an assertion leaves it
            // early.
            struct RingMapping {
                JVSharedPCMRing* ring;
                int fd;
                ~RingMapping() {
                    ::munmap(ring, JV_SHARED_PCM_RING_BYTES);
                    ::close(fd);
                }
            } mapping{ring, fd};
            // The ring must read as running before the capture is handed its descriptor; the rest
            // of the new memory is still zero.
            ring->state = JVSharedPCMStateRunning;
            VirtualSpeakerCapture::Options options;
            options.deviceUID = kSpeakerProbeDeviceUID;
            options.requiresSourceFrames = true;
            options.prefersReadySharedFallback = readyFallback;
            // Takes the place of the bridge's handshake. The lease gets a duplicate descriptor, so
            // the close in RingMapping does not take the ring away from it.
            options.openSharedPCM = [fd](AudioObjectID) -> asio::awaitable<SharedSpeakerPCMLeaseRef> {
                co_return std::make_shared<SharedSpeakerPCMLease>(::dup(fd), 1, nullptr);
            };
            capture = VirtualSpeakerCapture::create(io_.executor(), options, host_.dependencies());
            ASSERT_EQ(io_.outcome(capture->start(false, true)), "ok");
            // Frame numbers run on across attempts, so this waits mainly in the first one. It also
            // keeps the subtractions from `end` below far above zero.
            ASSERT_TRUE(eventually([&] { return player.inputEnd.load() > 20'000; }));
            // Throws away what was queued since the start, so the queue has its full room when the
            // hand-off begins.
            ASSERT_EQ(io_.outcome(capture->discard()), "ok");
            ASSERT_EQ(io_.outcome(capture->promotePreparedSharedPCM()), "ok");
            ASSERT_TRUE(io_.await(capture->probe()).sharedHandoffActive);
            // The device input gathers fresh frames: every frame from `kept` on came after the discard, so
            // the capture's queue holds it until the queue (3,840 frames, not read during the hand-off) is
            // full, after which the newest fall off. The blocks below end 240 frames before `end`.
            const std::uint64_t kept = player.inputEnd.load();
            // If `kept` is 30,000 and `end` 31,680, the source is 29,968. The ring's block then
            // covers device frames 30,480 to 30,959 and the fallback 30,960 to 31,439. Both lie
            // after `kept`, so the queue still has them.
            ASSERT_TRUE(eventually([&] { return player.inputEnd.load() >= kept + 1'200 + 480; }));
            const std::uint64_t end = player.inputEnd.load();
            const auto ended = std::chrono::steady_clock::now();
            // Stays 840 frames below the queue's 3,840, about 17 ms, to leave room for what
            // arrives while the reads run.
            const bool queueFull = end - kept > 3'000;
            bool late = false;
            if (queueFull) {
                failure = "the device input's queue filled before the reads";
            } else {
                // The broker publishes one block of frames whose device frames the input already holds,
                // together with the next block's, then stalls.
                const std::uint64_t source = end - 1'200 - 512;
                std::vector<float> block(2 * 480);
                for (std::uint32_t i = 0; i < 480; ++i) {
                    block[2 * i] = static_cast<float>((source + i) % 65536 + 1);
                    block[2 * i + 1] = 0.5f;
                }
                // Just one block is written, so the first read empties the ring and the second one
                // meets the stall.
                JVSharedPCMWriter writer{ring, 0, 0};
                ASSERT_NE(jv_shared_pcm_write(&writer, source, block.data(), nullptr, 480), 0u);
                const auto reading = std::chrono::steady_clock::now();
                // A read may throw when the machine was held up, for instance over expired frames.
                // Catching it makes that a failure text, which is judged below like any other.
                try {
                    auto first =
                        io_.await(capture->readForSend(480, true, true, AudioCaptureRetry::Window::short_, false));
                    auto second =
                        io_.await(capture->readForSend(480, true, true, AudioCaptureRetry::Window::short_, false));
                    // Taken before the stop, because the flags it is checked for describe the
                    // hand-off as the second read left it.
                    auto probe = io_.await(capture->probe());
                    failure = stalledRingFailure(readyFallback, source, first, second, probe);
                } catch (const std::exception& e) {
                    failure = std::string("a read failed: ") + e.what();
                }
                const auto read = std::chrono::steady_clock::now();
                // The fallback's frames were captured at most about 20 ms before `end` was seen and are kept
                // 80 ms; the stall window after the first read is 32 ms.
                late = read - ended > 40ms || read - reading > 32ms;
            }
            ASSERT_EQ(io_.outcome(capture->stop()), "ok");
            capture.reset();
            // Read after the reads and the stop, so a disturbance at any point of the attempt
            // counts.
            const bool disturbedCycles = player.jumps.load() + player.stalls.load() != disturbancesBefore;
            // A right answer is accepted even from a disturbed attempt; the disturbance matters
            // only as the excuse for a wrong one.
            if (failure.empty()) break;
            if (!queueFull && !late && !disturbedCycles) {
                // Not fatal: it fails the test and ends the attempts for this setting, and the
                // other setting still gets its turn.
                ADD_FAILURE() << failure;
                break;
            }
            std::cout << "attempt " << attempt + 1 << " disturbed ("
                      << (disturbedCycles ? "timeline jump or stalled cycle" : late ? "late" : "queue full")
                      << "): " << failure << std::endl;
        }
    }
}

// The switch alone chooses the trial route; the hash decides only whether that route can open a
// broker.
TEST(SharedSpeakerBridgeTests, TrialConfigurationNeedsAWellFormedBrokerHash) {
    testing::TempFolder folder;
    platform::UserDefaults defaults("bridge-test", folder.path());
    testing::IOThread io;
    auto standard = SharedSpeakerBridge::makeSenderConfiguration(defaults, io.executor());
    EXPECT_EQ(standard.route, SpeakerRouteTarget::standard);
    defaults.setBool("enableSpeakerSharedBridgeTrial", true);
    struct Case {
        const char* hash;
        bool opens;
    };
    // Accepted are exactly 40 lower-case hex digits. The second entry has an upper-case letter at
    // the end and the third has 39 digits. Both still give the trial route and a capture, but no
    // function to open the ring.
    for (const Case& c : {Case{"0123456789abcdef0123456789abcdef01234567", true},
                          Case{"0123456789abcdef0123456789abcdef0123456A", false},
                          Case{"0123456789abcdef0123456789abcdef0123456", false}}) {
        SCOPED_TRACE(c.hash);
        defaults.setString("speakerSharedBridgeBrokerCDHash", c.hash);
        auto trial = SharedSpeakerBridge::makeSenderConfiguration(defaults, io.executor());
        EXPECT_EQ(trial.route, SpeakerRouteTarget::sharedMixTrial);
        EXPECT_EQ(trial.hasOpenFunction, c.opens);
        auto capture = std::dynamic_pointer_cast<VirtualSpeakerCapture>(trial.captureFactory());
        ASSERT_TRUE(capture);
        // Holds for each of the three hashes, so a malformed one does not bring the tap back as a
        // substitute.
        EXPECT_FALSE(capture->enablesDeviceTap());
    }
}

// ---------------------------------------------------------------------------------------------------
// Tap acquisition with an injected build

TEST(SpeakerTapAcquisitionTests, OneSlotPerProcessUntilTheTapIsTakenOrTornDown) {
    SpeakerHost host;
    testing::IOThread io;
    std::atomic<bool> release{false};
    // Stands in for building a tap. It holds the queue until the test releases it, then asks
    // whether the result is still wanted, and marks the capture with 41 so that the test can
    // recognise it.
    auto slowStart = [&](SpeakerTapCapture& capture, const std::string&, const std::function<bool()>& requested) {
        while (!release) std::this_thread::sleep_for(1ms);
        if (!requested()) throw platform::CancellationError();
        capture.tap = 41;
    };
    platform::SerialQueue tapQueue(io.executor(), "com.jorvale.speaker.tap-open");
    auto first = SpeakerTapAcquisition::make(kSpeakerUID, slowStart, tapQueue.executor(), host.client(),
                                             platform::SystemContinuousClock::shared());
    ASSERT_TRUE(first);
    // The slot is taken by make() itself, not by a finished build, so a second acquisition is
    // refused while the first still waits.
    EXPECT_FALSE(SpeakerTapAcquisition::make(kSpeakerUID, slowStart, tapQueue.executor(), host.client(),
                                             platform::SystemContinuousClock::shared()));
    // Asking does not wait for the build, which is certain to be unfinished because it has not
    // been released.
    EXPECT_EQ(first->takeIfReady().kind, SpeakerTapAcquisition::ResultKind::pending);
    release = true;
    SpeakerTapAcquisition::Result result;
    ASSERT_TRUE(eventually([&] {
        result = first->takeIfReady();
        return result.kind != SpeakerTapAcquisition::ResultKind::pending;
    }));
    ASSERT_EQ(result.kind, SpeakerTapAcquisition::ResultKind::ready);
    EXPECT_EQ(result.capture->tap, 41u);
    // Checked at once, without polling: taking the tap frees the slot in the same call. After a
    // failed or cancelled build the slot is freed by the teardown, so those checks have to wait.
    EXPECT_FALSE(SpeakerTapAcquisition::slotTaken());

    // A build that fails is logged and torn down; the slot is free again.
    auto failing = SpeakerTapAcquisition::make(
        kSpeakerUID, [](SpeakerTapCapture&, const std::string&, const std::function<bool()>&) {
            // A status other than 0 makes check() throw, which ends the build as a failed one.
            SpeakerTapCapture::check(kAudioHardwareBadDeviceError, "创建虚拟扬声器 Tap");
        },
        tapQueue.executor(), host.client(), platform::SystemContinuousClock::shared());
    ASSERT_TRUE(failing);
    ASSERT_TRUE(eventually([&] { return failing->takeIfReady().kind == SpeakerTapAcquisition::ResultKind::unavailable; }));
    EXPECT_TRUE(eventually([] { return !SpeakerTapAcquisition::slotTaken(); }));

    // A cancelled build is abandoned.
    release = false;
    auto cancelled = SpeakerTapAcquisition::make(kSpeakerUID, slowStart, tapQueue.executor(), host.client(),
                                                 platform::SystemContinuousClock::shared());
    ASSERT_TRUE(cancelled);
    // The cancellation comes before the release, so the build is sure to find that it is no longer
    // requested and leaves without setting a tap.
    cancelled->cancel();
    release = true;
    EXPECT_TRUE(eventually([] { return !SpeakerTapAcquisition::slotTaken(); }));
    EXPECT_EQ(cancelled->takeIfReady().kind, SpeakerTapAcquisition::ResultKind::unavailable);
}

// The same timer serves for several sleeps in a row, until a cancellation retires it for good.
TEST(SpeakerCaptureWakeTimerTests, SleepsUntilItsDeadlineAndRetiresOnCancellation) {
    testing::IOThread io;
    SpeakerCaptureWakeTimer timer(io.executor());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(io.outcome(timer.sleep(Duration::milliseconds(20))), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms);
    // A sleep of zero ends normally, and it shows that the timer can be used again after one that
    // ran out.
    EXPECT_EQ(io.outcome(timer.sleep(Duration::zero())), "ok");

    // The long sleep is cancelled while it waits on the timer: the task marks that it goes to sleep, and
    // nothing between the mark and the timer's wait suspends, so once the io thread has run a step after
    // the mark the task is parked in that wait.
    std::atomic<bool> asleep{false};
    // The lambda captures nothing and takes references as parameters. It is a temporary that is
    // gone before the coroutine ends, so captures would dangle, while the timer and the flag live
    // as long as the test.
    auto task = platform::Task<void>::start(
        io.executor(), [](SpeakerCaptureWakeTimer& t, std::atomic<bool>& mark) -> asio::awaitable<void> {
            mark = true;
            co_await t.sleep(Duration::seconds(30));
        }(timer, asleep));
    ASSERT_TRUE(eventually([&] { return asleep.load(); }));
    // An empty coroutine that has to pass through the io thread: when it is done, the step that
    // set the mark is over as well.
    ASSERT_EQ(io.outcome([]() -> asio::awaitable<void> { co_return; }()), "ok");
    const auto cancelledAt = std::chrono::steady_clock::now();
    task.cancel();
    // The task is passed by value, so the coroutine that waits for it holds a handle of its own.
    EXPECT_EQ(io.outcome([](platform::Task<void> t) -> asio::awaitable<void> { co_await t.value(); }(task)),
              "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
    EXPECT_TRUE(timer.cancelled());
    const auto again = std::chrono::steady_clock::now();
    // The cancelled timer stays cancelled: a new sleep of 30 s ends at once with the same outcome
    // and does not wait.
    EXPECT_EQ(io.outcome(timer.sleep(Duration::seconds(30))), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
}

} // namespace
} // namespace jorvale
