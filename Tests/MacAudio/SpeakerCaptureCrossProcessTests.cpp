// The virtual speaker end to end across processes: the audio server runs as its own program with the
// speaker driver and the probe device loaded from their bundles, a player program plays a stamped signal
// into a device (and, as the broker stand-in, hands out a sealed ring of the same frames), and the capture
// in this process reads it back.
#include "Apps/macOS/Audio/SharedSpeakerBridge.h"
#include "Apps/macOS/Audio/SpeakerTapCapture.h"
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Foundation/CancellationError.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using platform::AudioHardwareClient;

constexpr const char* kSpeakerUID = "com.jorvale.speaker.device";

using testing::eventually;

int reap(pid_t pid, std::chrono::milliseconds limit) { return testing::waitForExit(pid, limit).value_or(-1); }

float code(std::uint64_t n) { return static_cast<float>(n % 65536 + 1) / 65536.0f; }

// The server program with a plug-in folder holding the speaker driver and the probe device.
class SpeakerServer {
public:
    SpeakerServer() : server_(folder_.path(), JORVALE_TEST_AUDIO_SERVER, plugIns(folder_.path())) {
        AudioHardwareClient::Options options;
        options.socketPath = server_.socket();
        options.startServer = false;
        client_ = std::make_unique<AudioHardwareClient>(options);
        eventually([&] { return client_->deviceForUID(kSpeakerUID) != 0; });
        defaults_ = std::make_unique<platform::UserDefaults>("speaker-test", folder_.path() / "defaults");
    }
    const std::string& socket() const { return server_.socket(); }
    AudioHardwareClient& client() { return *client_; }
    platform::UserDefaults& defaults() { return *defaults_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    pid_t play(const std::string& uid, double seconds, std::vector<std::string> extra = {}, int stdoutFD = -1) {
        std::vector<std::string> args{JORVALE_TEST_SPEAKER_PLAYER, "--socket", server_.socket(), "--device", uid,
                                      "--seconds", std::to_string(seconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto pid = testing::spawnProcess(args, stdoutFD);
        return pid ? *pid : -1;
    }

private:
    static std::string plugIns(const std::filesystem::path& folder) {
        const auto plugins = folder / "PlugIns";
        std::filesystem::create_directories(plugins);
        std::filesystem::create_directory_symlink(JORVALE_TEST_SPEAKER_DRIVER_BUNDLE, plugins / "TevraSpeaker.driver");
        std::filesystem::create_directory_symlink(JORVALE_TEST_SPEAKER_PROBE_BUNDLE, plugins / "SpeakerProbe.driver");
        return plugins.string();
    }

    testing::TempFolder folder_;
    testing::AudioServerProcess server_; // stopped after the client is gone
    std::unique_ptr<AudioHardwareClient> client_;
    std::unique_ptr<platform::UserDefaults> defaults_;
};

// Reads blocks until `frames` stamped frames were seen (or the time is up), checking each one.
struct Collected {
    std::vector<SpeakerCaptureBlock> blocks;
    std::string failure;
};

asio::awaitable<Collected> collect(std::shared_ptr<VirtualSpeakerCapture> capture, std::uint64_t frames,
                                   std::chrono::milliseconds limit, platform::Clock& clock) {
    Collected out;
    std::uint64_t stamped = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stamped < frames && std::chrono::steady_clock::now() < deadline) {
        SpeakerCaptureRead r = co_await capture->readForSend(480, true, true, AudioCaptureRetry::Window::short_, true);
        if (r.kind == SpeakerCaptureRead::Kind::wait) {
            co_await clock.sleepFor(std::min(r.waitFor, Duration::milliseconds(20)));
            continue;
        }
        if (r.kind == SpeakerCaptureRead::Kind::expired) continue;
        const Instant now = clock.now();
        if (!(r.captured.expiresAt > now) || r.captured.expiresAt > now + Duration::milliseconds(80)) {
            out.failure = "a block expires outside the next 80 ms";
        }
        for (std::size_t i = 0; i < r.captured.samples.size(); i += 2) {
            if (r.captured.samples[i] != 0.0f) ++stamped;
        }
        out.blocks.push_back(std::move(r.captured));
    }
    co_return out;
}

// Every stamped frame must be the one played at its device frame − 512, and blocks continue each other.
// A silent frame is what the server plays for a player that missed its cycle (a loaded machine), never a
// wrong one.
std::string checkLoopback(const std::vector<SpeakerCaptureBlock>& blocks) {
    std::optional<std::uint64_t> next;
    bool started = false;
    for (const auto& b : blocks) {
        if (!b.deviceInputFrame) return "a block without a device frame";
        if (next && *b.deviceInputFrame != *next) return "blocks do not continue each other";
        for (std::size_t j = 0; j < b.frames(); ++j) {
            const float left = b.samples[2 * j];
            const std::uint64_t f = *b.deviceInputFrame + j;
            if (left == 0.0f && b.samples[2 * j + 1] == 0.0f) continue;
            started = true;
            if (f < 512 || left != code(f - 512) || b.samples[2 * j + 1] != -code(f - 512)) {
                return "frame " + std::to_string(f) + " holds " + std::to_string(left) + ", not what was played at " +
                       std::to_string(f - 512);
            }
        }
        next = *b.deviceInputFrame + b.frames();
    }
    return started ? "" : "nothing was captured";
}

std::uint32_t bufferFrames(SpeakerServer& server, AudioObjectID device) {
    AudioObjectPropertyAddress fsiz{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
    std::uint32_t frames = 0;
    std::uint32_t size = sizeof frames;
    if (server.client().getPropertyData(device, &fsiz, 0, nullptr, &size, &frames) != 0) return 0;
    return frames;
}

bool setBufferFrames(SpeakerServer& server, AudioObjectID device, std::uint32_t frames) {
    AudioObjectPropertyAddress fsiz{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
    if (server.client().setPropertyData(device, &fsiz, 0, nullptr, sizeof frames, &frames) != 0) return false;
    return eventually([&] { return bufferFrames(server, device) == frames; });
}

VirtualSpeakerCapture::Dependencies dependencies(SpeakerServer& server) {
    VirtualSpeakerCapture::Dependencies d;
    d.hardware = &server.client();
    d.defaults = &server.defaults();
    return d;
}

TEST(SpeakerCaptureCrossProcessTests, ControlToolListsTheSpeakerDevice) {
    SpeakerServer server;
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    auto pid = testing::spawnProcess({JORVALE_TEST_AUDIOCTL, "--socket", server.socket(), "--no-start", "list"}, pipes[1]);
    ::close(pipes[1]);
    ASSERT_TRUE(pid);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipes[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipes[0]);
    EXPECT_EQ(reap(*pid, 10s), 0);
    EXPECT_NE(output.find(kSpeakerUID), std::string::npos) << output;
}

// Watches the device's input timeline from this process. A server that fell more than two cycles behind
// (a loaded machine) skips the lost cycles and the sample time jumps, as after a hardware overload; a
// positioned capture then rightly stops giving device frames.
struct TimelineWitness {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> jumped{false};
    static OSStatus io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                       AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<TimelineWitness*>(data);
        if (in == nullptr || in->mNumberBuffers == 0 || inputTime == nullptr || inputTime->mSampleTime < 0) return 0;
        const auto first = static_cast<std::uint64_t>(inputTime->mSampleTime);
        const std::uint64_t expected = self->next.load(std::memory_order_relaxed);
        if (expected != 0 && first != expected) self->jumped.store(true, std::memory_order_release);
        self->next.store(first + in->mBuffers[0].mDataByteSize / 8, std::memory_order_relaxed);
        return 0;
    }
};

TEST(SpeakerCaptureCrossProcessTests, CaptureReadsWhatAnotherProcessPlayedFiveHundredTwelveFramesLater) {
    SpeakerServer server;
    server.defaults().setBool("enableSpeakerCaptureSourceFrames", true);
    server.defaults().setInteger("speakerHALBufferFrames", 256);
    // The device already runs at the profile's size, so the capture's clock sees one unbroken timeline.
    AudioObjectID device = server.client().deviceForUID(kSpeakerUID);
    ASSERT_TRUE(setBufferFrames(server, device, 256));
    // The device at the capture's rate and the player running first: the audio server's first cycle of a
    // device stamps its input before sample 0, which a positioned capture takes as a broken timeline.
    double wanted = 48000;
    AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(server.client().setPropertyData(device, &rateAddress, 0, nullptr, sizeof wanted, &wanted), 0);
    ASSERT_TRUE(eventually([&] {
        double r = 0;
        std::uint32_t rs = sizeof r;
        return server.client().getPropertyData(device, &rateAddress, 0, nullptr, &rs, &r) == 0 && r == 48000;
    }));
    testing::IOThread io;
    // A run whose timeline the server broke by skipping lost cycles proves nothing about the positions:
    // it is run again (up to three times). On an unbroken timeline every block must be positioned.
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        pid_t player = server.play(kSpeakerUID, 5);
        ASSERT_GT(player, 0);
        AudioObjectPropertyAddress goin{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_TRUE(eventually([&] {
            std::uint32_t running = 0;
            std::uint32_t runningSize = sizeof running;
            return server.client().getPropertyData(device, &goin, 0, nullptr, &runningSize, &running) == 0 &&
                   running == 1;
        }));
        TimelineWitness witness;
        AudioDeviceIOProcID watch = nullptr;
        ASSERT_EQ(server.client().createIOProcID(device, &TimelineWitness::io, &witness, &watch), 0);
        ASSERT_EQ(server.client().startIOProc(device, watch), 0);
        ASSERT_TRUE(eventually([&] { return witness.next.load() != 0; }));
        auto capture = VirtualSpeakerCapture::create(io.executor(), {}, dependencies(server));
        ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
        ASSERT_EQ(io.outcome(capture->applyBufferProfile()), "ok");
        Collected c = io.await(collect(capture, 48000, 8s, platform::SystemContinuousClock::shared()));
        ASSERT_EQ(io.outcome(capture->stop()), "ok");
        EXPECT_EQ(server.client().stopIOProc(device, watch), 0);
        EXPECT_EQ(server.client().destroyIOProcID(device, watch), 0);
        EXPECT_EQ(reap(player, 10s), 0);
        const std::string loopback = checkLoopback(c.blocks);
        if (witness.jumped.load() && loopback != "" && attempt < 3) continue;
        EXPECT_EQ(c.failure, "");
        EXPECT_EQ(loopback, "");
        break;
    }
    EXPECT_EQ(bufferFrames(server, device), 256u); // nothing was changed, nothing restored
}

std::vector<AudioObjectID> aggregates(AudioHardwareClient& client) {
    AudioObjectPropertyAddress a{kJVHardwarePropertyAggregateDeviceList, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID ids[16] = {};
    std::uint32_t size = sizeof ids;
    if (client.getPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids) != 0) return {};
    return std::vector<AudioObjectID>(ids, ids + size / 4);
}

// One run of the tap path: whether the tap was verified and read, and what the capture read.
struct TapRun {
    bool activated = false;
    Collected collected;
};

TapRun runTapCapture() {
    TapRun run;
    SpeakerServer server;
    server.defaults().setBool("enableVirtualSpeakerDeviceTap", true);
    server.defaults().setInteger("speakerHALBufferFrames", 256);
    AudioObjectID device = server.client().deviceForUID(kSpeakerUID);
    double rate = 48000;
    AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    EXPECT_EQ(server.client().setPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
    EXPECT_TRUE(setBufferFrames(server, device, 256));
    pid_t player = server.play(kSpeakerUID, 5);
    EXPECT_GT(player, 0);
    EXPECT_TRUE(eventually([&] {
        double r = 0;
        std::uint32_t size = sizeof r;
        return server.client().getPropertyData(device, &nsrt, 0, nullptr, &size, &r) == 0 && r == 48000;
    }));
    testing::IOThread io;
    auto capture = VirtualSpeakerCapture::create(io.executor(), {}, dependencies(server));
    EXPECT_TRUE(capture->enablesDeviceTap());
    EXPECT_EQ(io.outcome(capture->start(false, false)), "ok");
    EXPECT_EQ(io.outcome(capture->prepareDeviceTap()), "ok");
    // The sender's order: the tap is built in the background, then the preparation discards what was
    // captured so far (taking over the tap once it is ready).
    EXPECT_TRUE(eventually([&] {
        io.outcome(capture->discard());
        return io.await(capture->probe()).hasDeviceTap;
    }));
    EXPECT_EQ(io.outcome(capture->applyBufferProfile()), "ok");
    run.collected = io.await(collect(capture, 48000, 8s, platform::SystemContinuousClock::shared()));
    // Verified and read; an overloaded cycle may have retired it since, and then the reads went on from
    // the device input (the frame check covers that hand-off too).
    auto probe = io.await(capture->probe());
    run.activated = probe.sharedHandoffActive || probe.continuing;
    EXPECT_EQ(probe.hasDeviceTap, probe.sharedHandoffActive);
    EXPECT_EQ(io.outcome(capture->stop()), "ok");
    EXPECT_TRUE(aggregates(server.client()).empty());
    EXPECT_EQ(reap(player, 10s), 0);
    return run;
}

TEST(SpeakerCaptureCrossProcessTests, CaptureThroughAProcessTapReadsThePlayedFramesAtTheirDeviceFrames) {
    // A tap whose first block a loaded machine spoilt is rightly refused; such a run is tried again.
    TapRun run;
    for (int attempt = 0; attempt < 3 && !run.activated; ++attempt) {
        run = runTapCapture();
        EXPECT_EQ(run.collected.failure, "");
        EXPECT_EQ(checkLoopback(run.collected.blocks), "");
    }
    EXPECT_TRUE(run.activated) << "the tap was never verified and activated";
}

TEST(SpeakerCaptureCrossProcessTests, ATapOwnerKilledWithSigkillLeavesNoTapBehind) {
    SpeakerServer server;
    AudioObjectID device = server.client().deviceForUID(kSpeakerUID);
    double rate = 48000;
    AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(server.client().setPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
    ASSERT_TRUE(eventually([&] {
        double r = 0;
        std::uint32_t size = sizeof r;
        return server.client().getPropertyData(device, &nsrt, 0, nullptr, &size, &r) == 0 && r == 48000;
    }));
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    pid_t owner = server.play(kSpeakerUID, 30, {"--tap", "yes"}, pipes[1]);
    ::close(pipes[1]);
    ASSERT_GT(owner, 0);
    std::string output;
    char buffer[256];
    while (output.find("tapped") == std::string::npos) {
        ssize_t n = ::read(pipes[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipes[0]);
    ASSERT_NE(output.find("tapped"), std::string::npos) << output;
    EXPECT_EQ(aggregates(server.client()).size(), 1u);
    ::kill(owner, SIGKILL);
    EXPECT_EQ(reap(owner, 10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return aggregates(server.client()).empty(); }));
    AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID ids[16] = {};
    std::uint32_t size = sizeof ids;
    ASSERT_EQ(server.client().getPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), 0);
    for (std::uint32_t i = 0; i < size / 4; ++i) {
        AudioObjectPropertyAddress klass{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0};
        AudioClassID c = 0;
        std::uint32_t cs = sizeof c;
        server.client().getPropertyData(ids[i], &klass, 0, nullptr, &cs, &c);
        EXPECT_NE(c, static_cast<AudioClassID>(kAudioAggregateDeviceClassID));
    }
}

TEST(SpeakerCaptureCrossProcessTests, CaptureStartMovesTheDeviceTo48kHzThroughAConfigurationChange) {
    SpeakerServer server;
    AudioObjectID device = server.client().deviceForUID(kSpeakerUID);
    AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    // Another client of the server watches the rate.
    AudioHardwareClient::Options options;
    options.socketPath = server.socket();
    options.startServer = false;
    AudioHardwareClient watcher(options);
    std::atomic<int> reports{0};
    auto listener = std::make_shared<const platform::AudioObjectPropertyListenerBlock>(
        [&](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) { ++reports; });
    ASSERT_EQ(watcher.addPropertyListener(device, &nsrt, std::nullopt, listener), 0);
    double rate = 0;
    std::uint32_t size = sizeof rate;
    ASSERT_EQ(server.client().getPropertyData(device, &nsrt, 0, nullptr, &size, &rate), 0);
    ASSERT_EQ(rate, 44100.0); // every load starts at 44.1 kHz
    testing::IOThread io;
    auto capture = VirtualSpeakerCapture::create(io.executor(), {}, dependencies(server));
    ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
    ASSERT_EQ(server.client().getPropertyData(device, &nsrt, 0, nullptr, &size, &rate), 0);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_TRUE(eventually([&] { return reports.load() >= 1; }));
    AudioObjectPropertyAddress format{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
    AudioStreamBasicDescription f{};
    size = sizeof f;
    ASSERT_EQ(server.client().getPropertyData(device, &format, 0, nullptr, &size, &f), 0);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    ASSERT_EQ(io.outcome(capture->stop()), "ok");
    watcher.removePropertyListener(device, &nsrt, listener);
}

TEST(SpeakerCaptureCrossProcessTests, BufferSizeTheCaptureChangedIsRestoredAtStop) {
    struct Case {
        std::int64_t setting;
        std::uint32_t during;
        std::uint32_t changedMeanwhile; // 0: nobody else changes the size
        std::uint32_t after;
    };
    // 300 is no profile: the capture runs at 128 frames and still puts the old size back. A size someone
    // else set while the capture ran is left alone.
    for (const Case& c : {Case{128, 128, 0, 384}, Case{512, 512, 0, 384}, Case{300, 128, 0, 384},
                          Case{256, 256, 1024, 1024}}) {
        SCOPED_TRACE(c.setting);
        SpeakerServer server;
        server.defaults().setInteger("speakerHALBufferFrames", c.setting);
        AudioObjectID device = server.client().deviceForUID(kSpeakerUID);
        ASSERT_TRUE(setBufferFrames(server, device, 384));
        testing::IOThread io;
        auto capture = VirtualSpeakerCapture::create(io.executor(), {}, dependencies(server));
        ASSERT_EQ(io.outcome(capture->start(false, false)), "ok");
        ASSERT_EQ(io.outcome(capture->applyBufferProfile()), "ok");
        EXPECT_TRUE(eventually([&] { return bufferFrames(server, device) == c.during; }));
        EXPECT_EQ(io.await(capture->probe()).nextCaptureSample, std::nullopt);
        if (c.changedMeanwhile != 0) {
            ASSERT_TRUE(setBufferFrames(server, device, c.changedMeanwhile));
            // Any set of the size now fails, so a stop that tried to restore it would fail too.
            platform::audioserver::Fault refuse;
            refuse.kind = platform::audioserver::Fault::Kind::propertyStatus;
            refuse.target = kSpeakerUID;
            refuse.selector = kAudioDevicePropertyBufferFrameSize;
            refuse.operation = platform::audioserver::Fault::Operation::set;
            ASSERT_EQ(server.client().injectFault(refuse), 0);
        }
        ASSERT_EQ(io.outcome(capture->stop()), "ok");
        ASSERT_EQ(server.client().clearFaults(), 0);
        EXPECT_TRUE(eventually([&] { return bufferFrames(server, device) == c.after; }));
    }
}

TEST(SpeakerCaptureCrossProcessTests, StalledBrokerRingHandsOffToTheDeviceInputAtTheExactNextFrame) {
    SpeakerServer server;
    const std::string broker = (server.folder() / "run" / "broker.sock").string();
    ::setenv("JORVALE_SPEAKER_BROKER_SOCKET", broker.c_str(), 1);
    auto hash = speakerbridge::codeHashOfFile(JORVALE_TEST_SPEAKER_PLAYER);
    ASSERT_TRUE(hash);
    server.defaults().setBool("enableSpeakerSharedBridgeTrial", true);
    server.defaults().setString("speakerSharedBridgeBrokerCDHash", *hash);
    server.defaults().setInteger("speakerHALBufferFrames", 256);

    pid_t player = server.play(kSpeakerProbeDeviceUID, 6,
                               {"--broker", broker, "--probe", kSpeakerProbeDeviceUID, "--stall-after", "24000"});
    ASSERT_GT(player, 0);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(broker); }));

    testing::IOThread io;
    auto configuration = SharedSpeakerBridge::makeSenderConfiguration(server.defaults(), io.executor(), dependencies(server));
    EXPECT_EQ(configuration.route, SpeakerRouteTarget::sharedMixTrial);
    ASSERT_TRUE(configuration.hasOpenFunction);
    auto source = configuration.captureFactory();
    auto capture = std::dynamic_pointer_cast<VirtualSpeakerCapture>(source);
    ASSERT_TRUE(capture);
    ASSERT_EQ(io.outcome(capture->start(false, true)), "ok");
    ASSERT_EQ(io.outcome(capture->applyBufferProfile()), "ok");
    ASSERT_EQ(io.outcome(capture->promotePreparedSharedPCM()), "ok");
    auto before = io.await(capture->probe());
    ASSERT_TRUE(before.sharedHandoffActive) << "the broker's ring was not activated";

    Collected c = io.await(collect(capture, 72000, 10s, platform::SystemContinuousClock::shared()));
    EXPECT_EQ(c.failure, "");
    auto after = io.await(capture->probe());
    EXPECT_TRUE(after.continuing) << "the stalled ring was not retired";
    // Across the hand-off: every frame is the next one, none missing, none repeated.
    std::string failure;
    std::optional<std::uint64_t> next;
    for (const auto& b : c.blocks) {
        for (std::size_t j = 0; j < b.frames() && failure.empty(); ++j) {
            const std::uint64_t f = *b.deviceInputFrame + j;
            if (next && f != *next) failure = "device frame " + std::to_string(f) + " follows " + std::to_string(*next - 1);
            const bool silent = b.samples[2 * j] == 0.0f && b.samples[2 * j + 1] == 0.0f;
            if (!silent && b.samples[2 * j] != code(f - 512)) {
                failure = "frame " + std::to_string(f) + " is not the played one";
            }
            next = f + 1;
        }
    }
    EXPECT_EQ(failure, "");
    EXPECT_GT(c.blocks.size(), 60u);
    ASSERT_EQ(io.outcome(capture->stop()), "ok");
    EXPECT_EQ(reap(player, 15s), 0);
    ::unsetenv("JORVALE_SPEAKER_BROKER_SOCKET");
}

} // namespace
} // namespace jorvale
