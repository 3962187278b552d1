/*
 * Runs the virtual microphone output against an audio server inside the test process, with a
 * client connected over a socket in a temporary folder. A test starts the output, pushes packets
 * of a session to it, and reads the effect back through its snapshot, its progress, the recorded
 * traces and the device's sample rate. Faults set through the client make the device lag, fail or
 * vanish, while a counting clock shows when the output is waiting and can replace the waits. The
 * output borrows the client and the clock, so it is stopped and released first, then the client,
 * and the server stops last. The last test calls the IO proc directly on a playout, without server
 * or device.
 */
#include "Apps/macOS/Audio/VirtualMicOutput.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/Foundation/CancellationError.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Support/Eventually.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using platform::AudioHardwareClient;
using platform::AudioServer;
using platform::audioserver::Fault;

constexpr const char* kDevice = "com.jorvale.device";

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The system's continuous clock, counting the sleeps that pass through it. A test may script the sleeps
// instead (`script` gets each sleep's number, from 1, and runs in its place), and may set the time.
class CountingClock final : public platform::Clock {
public:
    // Once a test has set an instant, time stands still at it until the next setNow.
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return set_ ? *set_ : platform::SystemContinuousClock::shared().now();
    }
    void setNow(Instant instant) {
        std::lock_guard lock(mutex_);
        set_ = instant;
    }
    // The sleep is counted before it begins, so a test that sees the count rise knows the output
    // has reached its wait. A script runs inside the coroutine and the deadline is ignored, so a
    // script that blocks also blocks the thread the coroutine runs on. Without a script the real
    // clock does the waiting, even when a test has set the time.
    asio::awaitable<void> sleepUntil(Instant deadline) override {
        const int number = sleeps_.fetch_add(1) + 1;
        if (script) {
            script(number);
            co_return;
        }
        co_await platform::SystemContinuousClock::shared().sleepUntil(deadline);
    }
    int sleeps() const { return sleeps_.load(); }

    // Read without a lock, so it has to be set before the call that will sleep.
    std::function<void(int)> script;

private:
    std::atomic<int> sleeps_{0};
    mutable std::mutex mutex_;
    std::optional<Instant> set_;
};

// An audio server of the test's own (built-in output plus the microphone driver stand-in), a client
// on its socket, and the output under test wired to that client with a recording trace.
class VirtualMicOutputTests : public ::testing::Test {
protected:
    // The order matters: the client is told not to start a server itself, so ours must be running
    // before it connects. The device is looked up before a test can inject a fault that hides it.
    VirtualMicOutputTests() {
        AudioServer::Config config;
        config.socketPath = folder_.path() / "run" / "audio.sock";
        config.plugInDirectory = JORVALE_TEST_PLUGIN_DIR;
        config.storageDirectory = folder_.path() / "storage";
        server_ = std::make_unique<AudioServer>(config);
        server_->start();
        client_ = makeClient();
        device_ = client_->deviceForUID(kDevice);
        output_ = makeOutput();
    }

    // Faults go first, because a destroy that is still made to fail would leave the IO proc and
    // its playout behind after the stop. The output holds a plain pointer to the client, so it is
    // released before the client, and the server stops when both are gone.
    ~VirtualMicOutputTests() override {
        client_->clearFaults();
        if (output_) io_.await(output_->stop());
        output_.reset();
        client_.reset();
        server_->stop();
    }

    // Each call gives a separate connection to the same server. Tests use a second one to change
    // or watch the device from outside the output.
    std::unique_ptr<AudioHardwareClient> makeClient() {
        AudioHardwareClient::Options options;
        options.socketPath = server_->config().socketPath.string();
        options.startServer = false;
        return std::make_unique<AudioHardwareClient>(options);
    }

    // The dependencies point into the fixture, and the trace callback captures it, so the output
    // must not outlive the fixture.
    std::shared_ptr<VirtualMicOutput> makeOutput() {
        VirtualMicOutput::Dependencies d;
        d.hardware = client_.get();
        d.clock = &clock_;
        d.tracingActive = TraceGate::fixed(true);
        d.trace = [this](const StateTraceRecord& record) {
            // The output calls this from the thread it runs on while the test thread may be
            // reading the list.
            std::lock_guard lock(traceMutex_);
            traces_.push_back(record);
        };
        return VirtualMicOutput::create(io_.executor(), d);
    }

    std::vector<StateTraceRecord> traces() {
        std::lock_guard lock(traceMutex_);
        return traces_;
    }

    // By default a fault covers every selector and operation, but only on the microphone device.
    // The assertion leaves just this helper, so a test goes on after a failed injection, though it
    // is marked as failed.
    void inject(Fault::Kind kind, std::uint32_t lagMS = 0, OSStatus status = 0,
                AudioObjectPropertySelector selector = kAudioObjectPropertySelectorWildcard,
                Fault::Operation operation = Fault::Operation::any) {
        Fault f;
        f.kind = kind;
        f.target = kDevice;
        f.lagMS = lagMS;
        f.status = status;
        f.selector = selector;
        f.operation = operation;
        ASSERT_EQ(client_->injectFault(f), 0);
    }

    // If the read fails, the test is marked as failed and the result is 0, which matches no rate
    // in use here.
    double deviceRate() {
        auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
        double rate = 0;
        std::uint32_t size = sizeof rate;
        EXPECT_EQ(client_->getPropertyData(device_, &address, 0, nullptr, &size, &rate), 0);
        return rate;
    }

    // Success means that the server accepted the write, not that the new rate already shows.
    // Callers therefore wait on deviceRate() afterwards.
    void setDeviceRate(double rate) {
        auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
        ASSERT_EQ(client_->setPropertyData(device_, &address, 0, nullptr, sizeof rate, &rate), 0);
    }

    template <typename F>
    static bool eventually(F condition) {
        return jorvale::testing::eventually(std::move(condition));
    }

    // The samples are one constant value, since these tests count frames and do not examine the
    // sound. The sequence number is left at its default.
    static AudioPacket packet(std::uint64_t session, std::uint64_t index, std::uint32_t rate, std::size_t count,
                              float value = 0.25f) {
        AudioPacket p;
        p.session = session;
        p.sampleIndex = index;
        p.sampleRate = rate;
        p.samples.assign(count, value);
        return p;
    }

    // The message of the error that `work` throws, "ok" or "cancelled".
    std::string micErrorOf(asio::awaitable<void> work) { return io_.outcome(std::move(work)); }

    // Members are destroyed from the bottom up, so the clock and the folder outlast everything
    // that uses them.
    CountingClock clock_;
    testing::TempFolder folder_;
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<AudioHardwareClient> client_;
    AudioObjectID device_ = 0;
    testing::IOThread io_;
    std::mutex traceMutex_;
    std::vector<StateTraceRecord> traces_;
    std::shared_ptr<VirtualMicOutput> output_;
};

TEST_F(VirtualMicOutputTests, StartsAtTheStreamRateAndRendersPushedAudioIntoTheDevice) {
    ASSERT_NE(device_, 0u);
    io_.await(output_->start(44100, 7));
    EXPECT_EQ(deviceRate(), 44100.0);
    // 20 packets of 1,000 frames are about 454 ms at 44.1 kHz. That is more than the 13,230 frames
    // the output wants at this rate, so real audio gets to play.
    for (std::uint64_t i = 0; i < 20; ++i) io_.await(output_->push(packet(7, i * 1000, 44100, 1000)));
    ASSERT_TRUE(eventually([&] { return io_.await(output_->snapshot()).original > 0; }));
    auto progress = io_.await(output_->progress(7));
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->received, 20'000u);
    EXPECT_GT(progress->rendered, 0u);
    EXPECT_FALSE(progress->configurationChanged);
    auto snapshot = io_.await(output_->snapshot());
    EXPECT_EQ(snapshot.packets, 20u);
    EXPECT_EQ(snapshot.frames, 20'000u);
    // Each rendered frame is counted once: as waiting, as original audio or as missing.
    EXPECT_EQ(snapshot.rendered, snapshot.waiting + snapshot.original + snapshot.missing);
}

TEST_F(VirtualMicOutputTests, DeviceAlreadyAtTheRateIsNotWritten) {
    // Writing the rate would fail; a start at the device's own rate must not try.
    inject(Fault::Kind::propertyStatus, 0, static_cast<OSStatus>(JV_FOURCC('n', 'o', 'p', 'e')),
           kAudioDevicePropertyNominalSampleRate, Fault::Operation::set);
    ASSERT_EQ(deviceRate(), 48000.0);
    EXPECT_EQ(micErrorOf(output_->start(48000, 1)), "ok");
    // This start needs another rate, so it has to write it, and the status of the failed write
    // ends up in the message.
    EXPECT_EQ(micErrorOf(output_->start(44100, 2)),
              "设置虚拟设备采样率失败：" + std::to_string(static_cast<OSStatus>(JV_FOURCC('n', 'o', 'p', 'e'))));
    EXPECT_FALSE(io_.await(output_->progress(2)).has_value()) << "a failed start leaves the output idle";
}

TEST_F(VirtualMicOutputTests, RateThatLagsIsWaitedForByPollingAndStartReturnsAtTheFirstPollThatSeesIt) {
    // The new rate shows only 600 ms after it is written.
    inject(Fault::Kind::configurationLag, 600);
    // The first two polls come at once, long before the rate shows; the third sleep lasts until it has shown.
    auto other = makeClient();
    // Sleeps 1 and 2 return at once, so their polls still find the old rate. Sleep 3 blocks until
    // the second client reads 44,100, so the poll after it must succeed. This fixes the number of
    // polls however fast the machine is.
    clock_.script = [&](int number) {
        if (number < 3) return;
        ASSERT_TRUE(eventually([&] {
            auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
            double rate = 0;
            std::uint32_t size = sizeof rate;
            return other->getPropertyData(device_, &address, 0, nullptr, &size, &rate) == 0 && rate == 44100.0;
        }));
    };
    auto began = std::chrono::steady_clock::now();
    io_.await(output_->start(44100, 1));
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 600ms) << "the rate cannot show earlier";
    EXPECT_EQ(clock_.sleeps(), 3) << "two polls saw the old rate, the third the new one";
    EXPECT_TRUE(io_.await(output_->progress(1)).has_value());
}

TEST_F(VirtualMicOutputTests, RateThatNeverTakesFailsAfterAboutOneSecond) {
    // No script is set here, so the sleeps take real time: 20 * 50 ms is the 1,000 ms checked
    // below.
    inject(Fault::Kind::configurationNever);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(micErrorOf(output_->start(44100, 1)), "虚拟麦克风采样率未就绪");
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(clock_.sleeps(), 20) << "twenty 50 ms sleeps, nineteen polls after them";
    EXPECT_GE(took, 1000ms);
    EXPECT_FALSE(io_.await(output_->progress(1)).has_value());
    // The start failed before there was a playout, so the snapshot has no counters to show.
    EXPECT_EQ(io_.await(output_->snapshot()), VirtualMicOutput::Snapshot{});
}

TEST_F(VirtualMicOutputTests, StopDuringTheRateWaitWinsAndLeavesNoPlayout) {
    inject(Fault::Kind::configurationNever);
    auto pending = io_.start(output_->start(44100, 1));
    // Waiting for the first sleep makes sure the stop arrives in the middle of the start and not
    // before it.
    ASSERT_TRUE(eventually([&] { return clock_.sleeps() >= 1; })) << "in the rate wait";
    io_.await(output_->stop());
    EXPECT_EQ(pending.get(), "cancelled");
    EXPECT_FALSE(io_.await(output_->progress(1)).has_value());
    // A packet for the cancelled session must find nothing to go into. If the start had carried on
    // after the stop, the packet would be counted.
    io_.await(output_->push(packet(1, 0, 44100, 100)));
    EXPECT_EQ(io_.await(output_->snapshot()).packets, 0u);
}

TEST_F(VirtualMicOutputTests, MissingDeviceIsReportedWithTheInstallHint) {
    inject(Fault::Kind::deviceRemoved);
    EXPECT_EQ(micErrorOf(output_->start(48000, 1)), "未找到虚拟麦克风，请安装 Jorvale.driver 并重启 Mac");
}

TEST_F(VirtualMicOutputTests, RefusesRatesWithoutA32BitTarget) {
    // Zero and the first rate above the maximum are both refused before any playout exists.
    EXPECT_EQ(micErrorOf(output_->start(0, 1)), "音频缓冲分配失败");
    EXPECT_EQ(micErrorOf(output_->start(VirtualMicOutput::kMaximumRate + 1, 1)), "音频缓冲分配失败");
    // The target is 300 ms of frames: 48,000 * 300 / 1,000 = 14,400 and 44,100 * 300 / 1,000 =
    // 13,230. At the maximum rate it comes to 4,294,967, which is 2^32 / 1,000 rounded down.
    EXPECT_EQ(VirtualMicOutput::targetFrames(VirtualMicOutput::kMaximumRate), 4'294'967u);
    EXPECT_EQ(VirtualMicOutput::targetFrames(48000), 14'400u);
    EXPECT_EQ(VirtualMicOutput::targetFrames(44100), 13'230u);
}

// While the IO proc cannot be destroyed, the device may still call it with its playout. The output
// therefore keeps the playout and refuses a new start until a destroy succeeds.
TEST_F(VirtualMicOutputTests, FailedDestroyRetainsThePlayoutAndBlocksStartUntilAStopSucceeds) {
    io_.await(output_->start(48000, 3));
    io_.await(output_->push(packet(3, 0, 48000, 480)));
    inject(Fault::Kind::ioProcDestroyFails, 0, static_cast<OSStatus>(JV_FOURCC('n', 'o', 'p', 'e')));
    // The stop does not throw when the destroy fails. The failure shows only in the trace and in
    // the starts refused afterwards.
    io_.await(output_->stop());
    auto recorded = traces();
    // The start before it left no record, so the failed detach is the only one.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], StateTraceRecord("mac.microphone", "detach.failed", "attached", "retained",
                                            StateTraceOutcome::failed, "ioProcDestroyFailed", StateTraceContext(),
                                            StateTraceFields(), StateTraceFrequency::control, std::nullopt));
    EXPECT_FALSE(io_.await(output_->progress(3)).has_value()) << "the epoch ends even so";
    EXPECT_EQ(io_.await(output_->snapshot()).packets, 1u) << "the retained playout still answers";

    EXPECT_EQ(micErrorOf(output_->start(48000, 4)), "上一轮虚拟麦克风尚未释放");
    EXPECT_EQ(traces().size(), 2u) << "the start's own stop tried again";

    ASSERT_EQ(client_->clearFaults(), 0);
    // This start first stops what was retained. With the fault gone that works, and the new
    // session can begin.
    io_.await(output_->start(48000, 4));
    EXPECT_TRUE(io_.await(output_->progress(4)).has_value());
    // A detach that succeeds adds no record, so the count stays at the two failures.
    EXPECT_EQ(traces().size(), 2u);
}

TEST_F(VirtualMicOutputTests, PacketsOfAnotherSessionOrRateAreDroppedAndRateMismatchesCounted) {
    io_.await(output_->start(48000, 5));
    // The wrong session is dropped without being counted. Only a packet of the right session at
    // the wrong rate raises the mismatch count, which is why it is 1 and not 2.
    io_.await(output_->push(packet(6, 0, 48000, 480)));
    io_.await(output_->push(packet(5, 0, 44100, 480)));
    auto s = io_.await(output_->snapshot());
    EXPECT_EQ(s.packets, 0u);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.rateMismatches, 1u) << "never played at the wrong speed";
    io_.await(output_->push(packet(5, 0, 48000, 480)));
    s = io_.await(output_->snapshot());
    EXPECT_EQ(s.packets, 1u);
    EXPECT_EQ(s.frames, 480u);
}

// Offered packets are not awaited: they are queued on the output's strand and checked like pushed ones, so a
// read that follows them sees every one.
TEST_F(VirtualMicOutputTests, OfferedPacketsAreTakenBeforeALaterReadAndCheckedLikePushedOnes) {
    io_.await(output_->start(48000, 5));
    output_->offer(packet(6, 0, 48000, 480));
    output_->offer(packet(5, 0, 44100, 480));
    // The ten packets follow on from each other, 480 frames apart. Had they overtaken one another
    // on the way, some could have been counted as late.
    for (std::uint64_t i = 0; i < 10; ++i) output_->offer(packet(5, i * 480, 48000, 480));
    auto s = io_.await(output_->snapshot());
    EXPECT_EQ(s.packets, 10u);
    EXPECT_EQ(s.frames, 4'800u);
    EXPECT_EQ(s.rateMismatches, 1u);
    EXPECT_EQ(s.late, 0u);
}

TEST_F(VirtualMicOutputTests, SnapshotAfterStopIsFrozenUntilTheNextStart) {
    io_.await(output_->start(48000, 1));
    const Instant first = platform::SystemContinuousClock::shared().now();
    // The clock is pinned before the first packet so that the gap to the second is exactly 37 ms,
    // however long the calls between them take.
    clock_.setNow(first);
    io_.await(output_->push(packet(1, 0, 48000, 480)));
    clock_.setNow(first + Duration::milliseconds(37));
    io_.await(output_->push(packet(1, 480, 48000, 480)));
    // The device renders in real time and does not follow the pinned clock, so this wait still
    // ends.
    ASSERT_TRUE(eventually([&] { return io_.await(output_->snapshot()).rendered > 0; }));
    io_.await(output_->stop());
    auto frozen = io_.await(output_->snapshot());
    EXPECT_EQ(frozen.packets, 2u);
    EXPECT_EQ(frozen.frames, 960u);
    EXPECT_GT(frozen.rendered, 0u) << "the playout's counters as they were at the stop";
    EXPECT_EQ(frozen.rendered, frozen.waiting + frozen.original + frozen.missing);
    EXPECT_EQ(frozen.maximumReceiveGapMS, 37.0);
    EXPECT_TRUE(testing::staysFalse([&] { return !(io_.await(output_->snapshot()) == frozen); }, 30ms));
    io_.await(output_->start(48000, 2));
    // A new start begins with fresh counters and no longer shows the frozen ones.
    EXPECT_EQ(io_.await(output_->snapshot()).packets, 0u);
}

TEST_F(VirtualMicOutputTests, ConfigurationChangeIsReportedOnlyWhileTheDeviceStillDiffers) {
    io_.await(output_->start(48000, 1));
    EXPECT_FALSE(io_.await(output_->progress(2)).has_value()) << "another epoch";

    // The changes come from another client, as if some other program had altered the device.
    auto other = makeClient();
    auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
    double rate = 44100;
    ASSERT_EQ(other->setPropertyData(device_, &address, 0, nullptr, sizeof rate, &rate), 0);
    // Each change has to show before the next one is written. Otherwise the device might never
    // have left 48,000 and the check below would prove nothing.
    ASSERT_TRUE(eventually([&] { return deviceRate() == 44100.0; }));
    rate = 48000;
    ASSERT_EQ(other->setPropertyData(device_, &address, 0, nullptr, sizeof rate, &rate), 0);
    ASSERT_TRUE(eventually([&] { return deviceRate() == 48000.0; }));
    // However late the notifications of the two changes reach the actor, the device is at the stream rate
    // again, so no report shows a change.
    EXPECT_TRUE(testing::staysFalse(
        [&] {
            // A missing report counts as a failure too, so the check cannot pass because the
            // session has ended.
            auto back = io_.await(output_->progress(1));
            return !back.has_value() || back->configurationChanged;
        },
        100ms))
        << "the device is at the stream rate again";

    rate = 44100;
    ASSERT_EQ(other->setPropertyData(device_, &address, 0, nullptr, sizeof rate, &rate), 0);
    ASSERT_TRUE(eventually([&] { return deviceRate() == 44100.0; }));
    bool changed = false;
    ASSERT_TRUE(eventually([&] {
        auto p = io_.await(output_->progress(1));
        // The report that shows the change also clears it, so the result is kept in a variable
        // outside the loop.
        changed = changed || (p && p->configurationChanged);
        return changed;
    }));
    // The device is still at 44,100 here. The flag therefore stands for a change not yet reported,
    // not for the difference as such.
    auto cleared = io_.await(output_->progress(1));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(cleared->configurationChanged) << "the flag is cleared by the report";
}

TEST_F(VirtualMicOutputTests, RestartIOKeepsTheJitterBufferAndRestoresTheRate) {
    io_.await(output_->start(48000, 9));
    // 40 * 480 = 19,200 frames, more than the target of 14,400, so the buffer holds real audio
    // when the restart comes.
    for (std::uint64_t i = 0; i < 40; ++i) io_.await(output_->push(packet(9, i * 480, 48000, 480)));
    setDeviceRate(44100);
    ASSERT_TRUE(eventually([&] { return deviceRate() == 44100.0; }));
    // A restart for a session that is not the current one is cancelled and leaves session 9 as it
    // was.
    EXPECT_EQ(micErrorOf(output_->restartIO(8)), "cancelled");
    io_.await(output_->restartIO(9));
    EXPECT_EQ(deviceRate(), 48000.0);
    auto s = io_.await(output_->snapshot());
    EXPECT_EQ(s.packets, 40u) << "counters survive the restart";
    // Taken after the restart, so any growth from here on comes from the IO that was started
    // again.
    std::uint64_t before = s.rendered;
    EXPECT_TRUE(eventually([&] { return io_.await(output_->snapshot()).rendered > before; })) << "renders again";
}

TEST_F(VirtualMicOutputTests, StopDuringARestartRateWaitCancelsTheRestart) {
    io_.await(output_->start(48000, 9));
    setDeviceRate(44100);
    ASSERT_TRUE(eventually([&] { return deviceRate() == 44100.0; }));
    // Injected only after the device has moved to 44,100. Set earlier, it would have held back
    // that change as well.
    inject(Fault::Kind::configurationNever);
    // The wait is recognised by a rise over this count, so sleeps from before the restart cannot
    // be mistaken for it.
    const int before = clock_.sleeps();
    auto pending = io_.start(output_->restartIO(9));
    ASSERT_TRUE(eventually([&] { return clock_.sleeps() > before; })) << "in the rate wait";
    io_.await(output_->stop());
    EXPECT_EQ(pending.get(), "cancelled");
    EXPECT_FALSE(io_.await(output_->progress(9)).has_value());
}

// The IO proc alone, without a device.
TEST(VirtualMicIOProcTests, RendersStereoBuffersAndZeroesEveryOtherLayout) {
    // The test owns the playout, so it is destroyed only after the last call that uses it.
    JVPlayout* playout = jv_playout_create(48000, 16);
    ASSERT_NE(playout, nullptr);
    // 9.0 marks samples nobody has written, so a zero afterwards proves that the IO proc wrote it.
    std::vector<float> stereo(1024, 9.0f); // 4,096 bytes
    std::vector<float> quad(64, 9.0f);
    // AudioBufferList declares room for one buffer only. The second is added behind it, with the
    // alignment the list needs.
    alignas(AudioBufferList) unsigned char storage[sizeof(AudioBufferList) + sizeof(AudioBuffer)];
    auto* list = reinterpret_cast<AudioBufferList*>(storage);
    list->mNumberBuffers = 2;
    AudioBuffer* buffers = list->mBuffers;
    // A four-channel buffer cannot take the stereo playout, so it is filled with zeroes. It comes
    // first, to show that the proc goes on to the stereo buffer behind it.
    buffers[0] = {4, static_cast<std::uint32_t>(quad.size() * sizeof(float)), quad.data()};
    buffers[1] = {2, static_cast<std::uint32_t>(stereo.size() * sizeof(float)), stereo.data()};

    EXPECT_EQ(jv_virtual_io(1, nullptr, nullptr, nullptr, list, nullptr, playout), 0);
    for (float v : quad) ASSERT_EQ(v, 0.0f);
    for (float v : stereo) ASSERT_EQ(v, 0.0f) << "prebuffering renders silence";
    // 1,024 stereo samples are 512 frames. The 16 frames of the four-channel buffer are not
    // counted, but the silence of the prebuffering is.
    EXPECT_EQ(jv_playout_rendered(playout), 512u);

    // Without a buffer list, or without a playout, the proc still returns 0, and the rendered
    // count does not move.
    EXPECT_EQ(jv_virtual_io(1, nullptr, nullptr, nullptr, nullptr, nullptr, playout), 0);
    EXPECT_EQ(jv_virtual_io(1, nullptr, nullptr, nullptr, list, nullptr, nullptr), 0);
    EXPECT_EQ(jv_playout_rendered(playout), 512u);
    jv_playout_destroy(playout);
}

} // namespace
} // namespace jorvale
